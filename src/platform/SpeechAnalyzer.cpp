/*
 * Implements two blocking queues that link threads: audio buffers flow into the analysis and
 * recognition results flow out. Each queue guards its items and end flags with its own mutex, and
 * every change of state wakes the waiters after the lock is released. Ending a stream normally
 * lets queued items be read first; cancelling the input discards them.
 */
#include "platform/SpeechAnalyzer.h"

namespace quillet::platform {

void AnalyzerInputStream::yield(AudioPcmBufferPtr buffer) {
    {
        std::lock_guard guard(m_mutex);
        // Buffers that arrive after the end are dropped, so the end stays final for the consumer.
        if (m_finished || m_cancelled)
            return;
        m_items.push_back(std::move(buffer));
    }
    m_changed.notify_all();
}

void AnalyzerInputStream::finish() {
    {
        std::lock_guard guard(m_mutex);
        m_finished = true;
    }
    m_changed.notify_all();
}

void AnalyzerInputStream::cancel() {
    {
        std::lock_guard guard(m_mutex);
        m_cancelled = true;
        m_items.clear();
    }
    m_changed.notify_all();
}

AudioPcmBufferPtr AnalyzerInputStream::next() {
    std::unique_lock guard(m_mutex);
    m_changed.wait(guard, [&] { return m_cancelled || m_finished || !m_items.empty(); });
    // An empty queue at this point means the stream has finished, since the wait has already
    // ended.
    if (m_cancelled || m_items.empty())
        return nullptr;
    auto buffer = std::move(m_items.front());
    m_items.pop_front();
    return buffer;
}

// Items and `ended` are read under one lock: when `ended` is true, no later `yield` can add to
// this batch.
std::vector<AudioPcmBufferPtr> AnalyzerInputStream::drain(bool& ended) {
    std::lock_guard guard(m_mutex);
    std::vector<AudioPcmBufferPtr> items(std::make_move_iterator(m_items.begin()),
                                         std::make_move_iterator(m_items.end()));
    m_items.clear();
    ended = m_finished || m_cancelled;
    return items;
}

bool AnalyzerInputStream::isCancelled() const {
    std::lock_guard guard(m_mutex);
    return m_cancelled;
}

bool AnalyzerInputStream::isEnded() const {
    std::lock_guard guard(m_mutex);
    return m_finished || m_cancelled;
}

void TranscriptionResultStream::publish(TranscriptionResult result) {
    {
        std::lock_guard guard(m_mutex);
        if (m_finished)
            return;
        m_items.push_back(std::move(result));
    }
    m_changed.notify_all();
}

void TranscriptionResultStream::finish(std::exception_ptr error) {
    {
        std::lock_guard guard(m_mutex);
        // The first call decides the outcome; a later one cannot add or replace an error.
        if (m_finished)
            return;
        m_finished = true;
        m_error = error;
    }
    m_changed.notify_all();
}

std::optional<TranscriptionResult> TranscriptionResultStream::next() {
    std::unique_lock guard(m_mutex);
    m_changed.wait(guard, [&] { return m_finished || !m_items.empty(); });
    // Queued results go out before the end is examined, so an error surfaces only after them, and
    // again on each further call.
    if (!m_items.empty()) {
        auto result = std::move(m_items.front());
        m_items.pop_front();
        return result;
    }
    if (m_error)
        std::rethrow_exception(m_error);
    return std::nullopt;
}

} // namespace quillet::platform
