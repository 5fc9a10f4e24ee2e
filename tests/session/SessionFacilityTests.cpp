/*
 * Checks the Linux session services: autostart entry, sleep notice and sounds, along with the
 * quoting of a program path for a desktop entry. The file tests work in temporary directories, so
 * the user's own autostart folder is not touched. The sleep test takes logind's name on the
 * session bus and sends the signal itself. What the machine may lack, a bus or a sound server, is
 * tested where present; setting QUILLET_TEST_SESSION makes it required.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>

#include "common/DesktopEntry.h"
#include "platform/linux/session/LoginItemXdgAutostart.h"
#include "platform/linux/session/SoundsCanberra.h"
#include "platform/linux/session/SystemSleepLogind.h"
#include "support/TestSupport.h"

using namespace quillet;
using namespace quillet::platform;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened reads as an empty string, so a missing entry shows up in the text
// checks that follow.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Spins the event loop until `done` holds, at most 10 s.
template <typename F> void waitFor(F done) {
    // Running out of time is not reported here; the expectation after the call has to catch it.
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000)
        quillet::test::processEventsFor(std::chrono::milliseconds(10));
}

} // namespace

// Two layers of escaping add up. Quoting puts a backslash before a quote, dollar sign, backtick or
// backslash, and the desktop file's string rules then double every backslash. One backslash in the
// path thus becomes two and then four. A percent sign is doubled because a single one starts a
// field code.
TEST(DesktopEntry, ExecArgumentIsQuotedAndEscaped) {
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/quillet", R"("/usr/bin/quillet")"},
        {"/home/a b/Quillet/AppRun", R"("/home/a b/Quillet/AppRun")"},
        {R"(/opt/q"u$o`te/x)", R"("/opt/q\\"u\\$o\\`te/x")"},
        {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
        {"/opt/100%/quillet", R"("/opt/100%%/quillet")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopEntryExecArgument(c.path), c.exec) << c.path;
    }
}

TEST(LoginItemXdgAutostart, RegisterWritesTheEntryAndUnregisterRemovesIt) {
    test::TemporaryDirectory config;
    LoginItemXdgAutostart item("/opt/Quillet dir/bin/quillet", config.path());
    EXPECT_EQ(item.entryPath(), config.path() / "autostart" / "org.quillet.Quillet.desktop");
    // Nothing has been registered yet, so this covers the call with neither entry nor folder in
    // place.
    EXPECT_TRUE(item.unregisterItem()) << "nothing to remove is a success";

    ASSERT_TRUE(item.registerItem());
    const std::string text = readFile(item.entryPath());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    // The line feeds on both sides make the match a whole line, so a key that merely ends in the
    // same words would not do.
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/Quillet dir/bin/quillet\"\n"), std::string::npos) << text;
    ASSERT_TRUE(item.registerItem()) << "registering again rewrites the entry";

    ASSERT_TRUE(item.unregisterItem());
    EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
}

TEST(LoginItemXdgAutostart, FollowsXdgConfigHomeAndFailsWhereItCannotWrite) {
    test::TemporaryDirectory home;
    {
        // No directory is passed, so the path comes from the environment. The item is built and
        // asked while the variable is set.
        test::ScopedEnvironment xdg("XDG_CONFIG_HOME", (home.path() / "xdg").string());
        LoginItemXdgAutostart item("/usr/bin/quillet");
        EXPECT_EQ(item.entryPath(), home.path() / "xdg" / "autostart" / "org.quillet.Quillet.desktop");
    }
    {
        // The XDG rules accept absolute paths only. A relative value counts as unset, which leads
        // to .config under HOME.
        test::ScopedEnvironment xdg("XDG_CONFIG_HOME", "relative/is/ignored");
        test::ScopedEnvironment homeVariable("HOME", home.path().string());
        LoginItemXdgAutostart item("/usr/bin/quillet");
        EXPECT_EQ(item.entryPath(), home.path() / ".config" / "autostart" / "org.quillet.Quillet.desktop");
    }
    // A plain file where the autostart folder should be.
    std::ofstream(home.path() / "autostart") << "x";
    // The entry would have to go below a path that is no directory. That fails for root as well,
    // whom permission bits would not stop.
    LoginItemXdgAutostart blocked("/usr/bin/quillet", home.path());
    EXPECT_FALSE(blocked.registerItem());
}

TEST(SystemSleepLogind, PrepareForSleepStartingCallsTheHandlerOnly) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // With this variable set a missing bus is a failure. Otherwise the test would be skipped
        // unnoticed in a run meant to include it.
        if (std::getenv("QUILLET_TEST_SESSION"))
            FAIL() << "the test session has no bus";
        GTEST_SKIP() << "no session bus";
    }
    // The test plays logind on the session bus.
    ASSERT_TRUE(bus.registerService("org.freedesktop.login1"));
    // Created after the name is taken, so the observer meets a bus on which logind's name already
    // has an owner.
    SystemSleepLogind sleep(bus);
    ASSERT_TRUE(sleep.isObserving());
    int notices = 0;
    sleep.setWillSleepHandler([&] { ++notices; });

    // ASSERT_TRUE needs a function returning void, and on failure it leaves the lambda, not the
    // test.
    const auto send = [&](bool starting) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1",
                                                         "org.freedesktop.login1.Manager", "PrepareForSleep");
        signal << starting;
        ASSERT_TRUE(bus.send(signal));
    };
    send(true);
    waitFor([&] { return notices >= 1; });
    EXPECT_EQ(notices, 1);
    send(false); // after resuming
    // The resume signal gives no event to wait for, so another sleep signal follows and the wait
    // ends at the second notice.
    send(true);
    waitFor([&] { return notices >= 2; });
    EXPECT_EQ(notices, 2) << "the resume signal is not a sleep";
    bus.unregisterService("org.freedesktop.login1");
}

TEST(SystemSleepLogind, WithoutABusNothingHappens) {
    // Connecting to a socket that does not exist yields a connection object that is not connected.
    // Qt keeps it under the given name, which the last line needs to drop it again.
    QDBusConnection none = QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "quillet-no-bus");
    SystemSleepLogind sleep(none);
    EXPECT_FALSE(sleep.isObserving());
    sleep.setWillSleepHandler([] {});
    QDBusConnection::disconnectFromBus("quillet-no-bus");
}

TEST(SoundsCanberra, PlaysTheProjectsSoundsAndSkipsTheRest) {
    SoundsCanberra sounds;
    EXPECT_TRUE(std::filesystem::exists(SoundsCanberra::defaultDirectory() / "tink.wav"));
    // Playing needs a sound server, so success is expected only where the environment points to
    // one. The checks for unknown names further down need none.
    if (std::getenv("PULSE_SERVER") || std::getenv("QUILLET_TEST_SESSION")) {
        EXPECT_TRUE(sounds.playNow("Tink"));
        EXPECT_TRUE(sounds.playNow("Pop"));
    }
    EXPECT_FALSE(sounds.playNow("Basso")) << "no such sound";
    test::TemporaryDirectory empty;
    SoundsCanberra missing(empty.path());
    EXPECT_FALSE(missing.playNow("Tink"));
    // play reports nothing to its caller, so the test can show no more than that the call returns.
    missing.play("Pop"); // silently skipped
}
