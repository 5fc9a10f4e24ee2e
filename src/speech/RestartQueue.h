#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quillet {

// A serial queue with delayed work items, on one thread of its own. Items run one after another in
// the order of their due time (submission order for equal times). Destroying the queue drops the items
// that have not started; destroying it from one of its own items is allowed (the thread then finishes
// that item and ends by itself), which matters because an item may hold the last reference to the
// queue's owner.
class RestartQueue {
public:
    explicit RestartQueue(std::string label);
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
