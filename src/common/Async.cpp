#include "common/Async.h"

namespace quillet {

QCoro::Task<bool> sleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
    co_await QCoro::sleepFor(duration);
    co_return !stop.stop_requested();
}

SerialExecutor::SerialExecutor(const QString& label)
    : m_label(label) {
    // One thread, never expiring, so that the order of jobs is the order of submission: QThreadPool
    // queues jobs of equal priority first in, first out.
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);
    m_pool.setObjectName(label);
}

SerialExecutor::~SerialExecutor() {
    m_pool.waitForDone();
}

void SerialExecutor::waitForIdle() {
    m_pool.waitForDone();
}

} // namespace quillet
