#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quillet {

// The time a RestartQueue's items fall due by: the steady clock in the application. A test gives the
// queue a clock of its own to measure the recovery budget without waiting for it.
class RestartClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~RestartClock() = default;

    virtual TimePoint now() = 0;
    // Blocks the queue's thread until `due` by this clock or until `changed` is notified, whichever
    // comes first (spurious returns are allowed). `guard` holds the queue's lock on entry and on return.
    virtual void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& guard,
                           TimePoint due) = 0;

    // The steady clock, shared by every queue that is given no clock of its own.
    static std::shared_ptr<RestartClock> steady();
};

// A serial queue with delayed work items, on one thread of its own. Items run one after another in
// the order of their due time (submission order for equal times). Destroying the queue drops the items
// that have not started; destroying it from one of its own items is allowed (the thread then finishes
// that item and ends by itself), which matters because an item may hold the last reference to the
// queue's owner.
class RestartQueue {
public:
    explicit RestartQueue(std::string label, std::shared_ptr<RestartClock> clock = RestartClock::steady());
    ~RestartQueue();
    RestartQueue(const RestartQueue&) = delete;
    RestartQueue& operator=(const RestartQueue&) = delete;

    void post(std::chrono::milliseconds delay, std::function<void()> work);
    const std::string& label() const { return m_label; }

private:
    struct State;
    std::string m_label;
    std::shared_ptr<State> m_state;
};

} // namespace quillet
