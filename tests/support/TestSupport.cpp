/*
 * Lets tests wait while the Qt event loop keeps running, and makes temporary changes that undo
 * themselves. The waiting functions share one pattern: check a condition or a clock, run one slice
 * of events, check again. A slice ends at its first batch of events or when its timer fires, so
 * the slice length bounds how late a check can be. The two classes change the file system or the
 * environment in the constructor and undo it in the destructor.
 */
#include "support/TestSupport.h"

#include <cstdlib>
#include <system_error>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace quillet::test {

void processEventsFor(std::chrono::milliseconds atMost) {
    // processEvents(flags, maxtime) never waits, so a loop over it spins a core; waiting for the next
    // event, with a timer as the latest one, leaves the machine to the code under test.
    QEventLoop loop;
    // At least 1 ms, because spinFor reads its clock twice: with 50 ms to spin it may see 49 in
    // the check and 51 in the subtraction, giving -1. Qt starts no timer for a negative interval,
    // and the wait below could then block without end.
    QTimer::singleShot(std::max<std::chrono::milliseconds>(atMost, std::chrono::milliseconds(1)), &loop,
                       [] {});
    loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

bool runTask(QCoro::Task<> task, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing: its closure dies with this statement, while parameters live on
    // in the coroutine frame.
    [](QCoro::Task<> inner, std::shared_ptr<bool> finished) -> QCoro::Task<> {
        co_await inner;
        *finished = true;
    }(std::move(task), done);
    QElapsedTimer clock;
    clock.start();
    while (!*done && clock.elapsed() < timeout.count()) {
        processEventsFor(std::chrono::milliseconds(20));
    }
    return *done;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // Checked after the condition, so a condition that already holds succeeds even with a zero
        // timeout.
        if (clock.elapsed() > timeout.count()) {
            return false;
        }
        processEventsFor(std::chrono::milliseconds(10));
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < duration.count()) {
        processEventsFor(std::chrono::milliseconds(duration.count() - clock.elapsed()));
    }
}

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillet-test-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters in place.
    if (!mkdtemp(pattern.data())) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    m_path = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // A test may have taken away its own access to the directory, which would stop the removal.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : m_name(std::move(name)) {
    // Copied before the change below, which may invalidate the pointer. An unset variable leaves
    // m_previous empty, so the destructor unsets it again.
    if (const char* previous = std::getenv(m_name.c_str())) {
        m_previous = previous;
    }
    if (value) {
        setenv(m_name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (m_previous) {
        setenv(m_name.c_str(), m_previous->c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

} // namespace quillet::test
