#include "common/Async.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

namespace quillet {

QCoro::Task<bool> sleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
    // A coarse timer (Qt's default, and QCoro's) may fire up to 5 % late or early: the 1.2 s and 2 s
    // displays would drift by a tenth of a second.
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    timer.start(duration);
    co_await qCoro(&timer).waitForTimeout();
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
