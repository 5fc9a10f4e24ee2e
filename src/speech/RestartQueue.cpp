#include "speech/RestartQueue.h"

#include <map>
#include <thread>

#include <pthread.h>

namespace quillet {

namespace {

class SteadyRestartClock final : public RestartClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& guard,
                   TimePoint due) override {
        changed.wait_until(guard, due);
    }
};

} // namespace

std::shared_ptr<RestartClock> RestartClock::steady() {
    static const auto clock = std::make_shared<SteadyRestartClock>();
    return clock;
}

struct RestartQueue::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<RestartClock::TimePoint, std::function<void()>> items;
    bool closed = false;
    std::shared_ptr<RestartClock> clock;
    std::thread thread;
};

RestartQueue::RestartQueue(std::string label, std::shared_ptr<RestartClock> clock)
    : m_label(std::move(label))
    , m_state(std::make_shared<State>()) {
    m_state->clock = std::move(clock);
    // The thread owns a reference to the state, so it can outlive the queue object.
    m_state->thread = std::thread([state = m_state, name = m_label.substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        std::unique_lock guard(state->mutex);
        while (!state->closed) {
            if (state->items.empty()) {
                state->changed.wait(guard);
                continue;
            }
            // A copy, not the map's key: the wait re-reads its deadline after waking, and the item may
            // be gone by then (the destructor clears the map).
            const RestartClock::TimePoint due = state->items.begin()->first;
            if (due > state->clock->now()) {
                state->clock->waitUntil(state->changed, guard, due);
                continue;
            }
            auto first = state->items.begin();
            auto work = std::move(first->second);
            state->items.erase(first);
            guard.unlock();
            work();
            work = nullptr; // release what the item captured before taking the lock again
            guard.lock();
        }
    });
}

RestartQueue::~RestartQueue() {
    {
        std::lock_guard guard(m_state->mutex);
        m_state->closed = true;
        m_state->items.clear();
    }
    m_state->changed.notify_all();
    if (m_state->thread.get_id() == std::this_thread::get_id())
        m_state->thread.detach();
    else
        m_state->thread.join();
}

void RestartQueue::post(std::chrono::milliseconds delay, std::function<void()> work) {
    {
        std::lock_guard guard(m_state->mutex);
        if (m_state->closed)
            return;
        m_state->items.emplace(m_state->clock->now() + delay, std::move(work));
    }
    m_state->changed.notify_all();
}

} // namespace quillet
