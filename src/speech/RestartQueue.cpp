#include "speech/RestartQueue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace quillet {

struct RestartQueue::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> items;
    bool closed = false;
    std::thread thread;
};

RestartQueue::RestartQueue(std::string label)
    : m_label(std::move(label))
    , m_state(std::make_shared<State>()) {
    // The thread owns a reference to the state, so it can outlive the queue object.
    m_state->thread = std::thread([state = m_state, name = m_label.substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        std::unique_lock guard(state->mutex);
        while (!state->closed) {
            if (state->items.empty()) {
                state->changed.wait(guard);
                continue;
            }
            auto first = state->items.begin();
            if (first->first > std::chrono::steady_clock::now()) {
                state->changed.wait_until(guard, first->first);
                continue;
            }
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
        m_state->items.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
    }
    m_state->changed.notify_all();
}

} // namespace quillet
