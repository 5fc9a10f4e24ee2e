#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <qcoro/qcorotask.h>

// Fails inside the test session (scripts/session always provides a display) and skips outside it
// when there is no display to test against.
#define QUILLET_REQUIRE_DISPLAY()                                                                            \
    do {                                                                                                     \
        if (!std::getenv("DISPLAY")) {                                                                       \
            if (std::getenv("QUILLET_TEST_SESSION"))                                                         \
                FAIL() << "the test session has no display";                                                 \
            GTEST_SKIP() << "no display";                                                                    \
        }                                                                                                    \
    } while (false)

namespace quillet::test {

// Handles the events that arrive within `atMost`, returning after the first batch (or when the time is
// up): a wait that leaves the processor to the code under test.
void processEventsFor(std::chrono::milliseconds atMost);

// Runs the event loop until `task` finishes or `timeout` passes. Gives the task's value, or nothing on
// timeout (the test should then fail: a hang is a bug).
template <typename T>
std::optional<T> runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Shared, so that a task still running after a timeout writes into live memory.
    struct State {
        std::optional<T> result;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    [](QCoro::Task<T> inner, std::shared_ptr<State> s) -> QCoro::Task<> {
        T value = co_await inner;
        s->result = std::move(value);
        s->done = true;
    }(std::move(task), state);
    QElapsedTimer clock;
    clock.start();
    while (!state->done && clock.elapsed() < timeout.count()) {
        processEventsFor(std::chrono::milliseconds(20));
    }
    return state->done ? std::move(state->result) : std::nullopt;
}

// The same for a task without a value: true when it finished in time.
bool runTask(QCoro::Task<> task, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs the event loop until `done` holds; false when `timeout` passed first. The bound is generous:
// it only matters when the awaited event never comes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Spins the event loop for `duration`.
void spinFor(std::chrono::milliseconds duration);

// A fresh directory under the system's temporary directory, removed with its contents at destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Sets an environment variable for the lifetime of the object, then restores the previous value.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

} // namespace quillet::test
