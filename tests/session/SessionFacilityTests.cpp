/*
 * Exercises the ties to a Linux desktop session: the autostart entry and its Exec value, logind's
 * sleep signal, and the short sounds. Temporary folders stand in for the user's config and data
 * folders, and the test process itself plays logind on the session bus. The fullest check
 * registers a script, takes the raw Exec value back out of the written entry, runs it in a shell,
 * and asks GLib about the entry before and after the script is removed. With QUILLET_TEST_SESSION
 * set, a missing bus is a failure instead of a skip, and the sounds must play.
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

// A file that cannot be opened reads as an empty string, so it shows up as a failed comparison in
// the caller, not as an exception.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Spins the event loop until `done` holds, at most 10 s.
template <typename F> void waitFor(F done) {
    // Returns in silence when the time runs out, so the caller has to check the condition itself
    // afterwards.
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000)
        quillet::test::processEventsFor(std::chrono::milliseconds(10));
}

} // namespace

// Two layers of escaping follow one another. Inside the quotes, a double quote, backtick, dollar
// sign or backslash gets a backslash in front; then the entry format doubles each backslash. So $
// becomes \$ and then \\$, and a single backslash becomes two and then four. A percent sign is
// doubled, since a single one starts a field code such as %f.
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

TEST(DesktopEntry, PlainPathsHoldNothingAShellOrAParserReadsAsSpecial) {
    for (const char* plain :
         {"/usr/bin/quillet", "/opt/Quillet-1.2_b+c,d:e@f/AppRun", "/home/u/ダウンロード/Quillet/quillet"}) {
        EXPECT_TRUE(desktopEntryPlainPath(plain)) << plain;
    }
    // Beyond shell and entry syntax, an empty path, a relative one and broken UTF-8 are refused
    // too: the byte ff does not occur in UTF-8, and e3 81 is a three-byte character cut after two.
    for (const char* special : {"",        "relative/quillet",
                                "/a b",    "/a$(x)",
                                "/a`x`",   "/a\"b",
                                "/a\\b",   "/a\nb",
                                "/a\tb",   "/$HOME/q",
                                "/100%/q", "~/q",
                                "/a;b",    "/a&b",
                                "/a|b",    "/a'b",
                                "/a*",     "/a?",
                                "/a#b",    "/a=b",
                                "/a\xff",  "/a\xe3\x81"}) {
        EXPECT_FALSE(desktopEntryPlainPath(special)) << special;
    }
}

namespace {

// The raw value of `key` in the entry, as a session starter that hands it to `sh -c` reads it.
std::string rawValue(const std::string& entry, const std::string& key) {
    // The leading newline ties the key to the start of a line; without it, Exec would also match
    // inside TryExec. A key on the very first line would not be found, but the group header stands
    // there.
    const size_t start = entry.find("\n" + key + "=");
    if (start == std::string::npos) {
        return {};
    }
    // The 2 skips the newline and the equals sign. If no newline follows the value, substr clamps
    // the huge length to the rest of the entry.
    const size_t from = start + key.size() + 2;
    return entry.substr(from, entry.find('\n', from) - from);
}

// The folder is where a relative touch INJECTED would leave its file, so the caller knows where to
// look. With && the command does not run if cd fails, and the result is then not 0.
int runShell(const std::string& command, const std::filesystem::path& folder) {
    const std::string line = "cd '" + folder.string() + "' && " + command;
    return std::system(line.c_str());
}

// GLib's own reading of the entry: whether a session that goes through GLib would start it.
bool glibAccepts(const std::filesystem::path& entry) {
    // The entry's path goes in as an argument, apart from the Python text. A missing python3 or
    // Gio binding also counts as not accepted.
    const std::string line = "/usr/bin/python3 -c \"import sys, gi; gi.require_version('Gio', '2.0'); "
                             "from gi.repository import Gio; "
                             "sys.exit(0 if Gio.DesktopAppInfo.new_from_filename(sys.argv[1]) else 1)\" '" +
                             entry.string() + "'";
    return std::system(line.c_str()) == 0;
}

} // namespace

// Each program path, however hostile, gives an entry whose Exec starts exactly that program when a
// shell runs the raw value, runs nothing else, and is taken by GLib; TryExec makes the entry lapse
// once the program is gone.
TEST(LoginItemXdgAutostart, TheEntryStartsTheProgramAndNothingElseWhateverItsPath) {
    struct Case {
        const char* name;
        std::string folder; // under the test's folder
        bool throughLink;
    };
    const Case cases[] = {
        {"plain", "plain/bin", false},
        {"Japanese", "ダウンロード/Quillet", false},
        {"space", "Quillet dir/bin", true},
        {"command substitution", "x$(touch INJECTED)", true},
        {"backticks", "x`touch INJECTED`", true},
        {"double quote", "x\"y", true},
        {"backslash", "x\\y", true},
        {"newline", "x\ny", true},
        {"tab", "x\ty", true},
        {"variable", "$HOME", true},
        {"percent", "100%", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory tmp;
        const std::filesystem::path folder = tmp.path() / "programs" / c.folder;
        std::filesystem::create_directories(folder);
        const std::filesystem::path program = folder / "quillet";
        // Appends, so that a second start would leave two lines and fail the comparison with one.
        // The temporary stream is closed at the end of the statement, before the script is run.
        std::ofstream(program) << "#!/bin/sh\necho started >> \"" << (tmp.path() / "started").string()
                               << "\"\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(tmp.path() / "cwd");

        LoginItemXdgAutostart item(program, tmp.path() / "config", tmp.path() / "data");
        ASSERT_TRUE(item.registerItem()) << item.failureReason();
        const std::string entry = readFile(item.entryPath());
        const std::string exec = rawValue(entry, "Exec");
        EXPECT_EQ(rawValue(entry, "TryExec"), exec) << entry;
        EXPECT_EQ(rawValue(entry, "Icon"), "org.quillet.Quillet") << entry;
        // Exec holds the bare path without quotes. In the space row the program lies under
        // "Quillet dir/bin", so the entry has to name the link, whose path avoids that folder.
        EXPECT_EQ(exec, (c.throughLink ? item.launcherPath() : program).string()) << entry;
        if (c.throughLink) {
            EXPECT_EQ(std::filesystem::read_symlink(item.launcherPath()), program);
        }

        EXPECT_EQ(runShell(exec, tmp.path() / "cwd"), 0) << exec;
        EXPECT_EQ(readFile(tmp.path() / "started"), "started\n") << "the program did not start";
        EXPECT_FALSE(std::filesystem::exists(tmp.path() / "cwd" / "INJECTED")) << "another command ran";
        EXPECT_TRUE(glibAccepts(item.entryPath())) << entry;

        std::filesystem::remove(program);
        // In a linked case the link is still there but leads nowhere, so TryExec no longer finds a
        // program. The acceptance checked above shows that this refusal comes from the removal.
        EXPECT_FALSE(glibAccepts(item.entryPath())) << "an entry for a removed program is still started";

        ASSERT_TRUE(item.unregisterItem());
        EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
        // symlink_status looks at the link itself. The program is gone by now, so exists would
        // follow a leftover link to nothing and report false, hiding it.
        EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(item.launcherPath())));
    }
}

TEST(LoginItemXdgAutostart, RefusesAndSaysWhyWhenNoPlainPathCanBeMade) {
    test::TemporaryDirectory tmp;
    const std::filesystem::path program = tmp.path() / "a b" / "quillet";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";

    // The program's path has a space and needs the link, but the link would lie under this data
    // folder, whose name is no more plain; that leaves no path fit for Exec.
    LoginItemXdgAutostart hostileDataHome(program, tmp.path() / "config", tmp.path() / "data $(x)");
    EXPECT_FALSE(hostileDataHome.registerItem());
    EXPECT_EQ(hostileDataHome.failureReason(), "パスに使えない文字があり、ログイン時に起動できません。");
    EXPECT_FALSE(std::filesystem::exists(hostileDataHome.entryPath()));

    // Something of the user's own where the link would go is never replaced.
    std::filesystem::create_directories(tmp.path() / "data" / "Quillet");
    std::ofstream(tmp.path() / "data" / "Quillet" / "quillet-at-login") << "mine";
    LoginItemXdgAutostart occupied(program, tmp.path() / "config", tmp.path() / "data");
    EXPECT_FALSE(occupied.registerItem());
    EXPECT_FALSE(occupied.failureReason().empty());
    EXPECT_EQ(readFile(tmp.path() / "data" / "Quillet" / "quillet-at-login"), "mine");
    EXPECT_FALSE(std::filesystem::exists(occupied.entryPath()));
}

TEST(LoginItemXdgAutostart, RegisterWritesTheEntryAndUnregisterRemovesIt) {
    test::TemporaryDirectory config;
    LoginItemXdgAutostart item("/opt/Quillet/bin/quillet", config.path(), config.path() / "data");
    EXPECT_EQ(item.entryPath(), config.path() / "autostart" / "org.quillet.Quillet.desktop");
    EXPECT_TRUE(item.unregisterItem()) << "nothing to remove is a success";

    ASSERT_TRUE(item.registerItem());
    const std::string text = readFile(item.entryPath());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=/opt/Quillet/bin/quillet\n"), std::string::npos) << text;
    ASSERT_TRUE(item.registerItem()) << "registering again rewrites the entry";

    ASSERT_TRUE(item.unregisterItem());
    EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
}

TEST(LoginItemXdgAutostart, FollowsXdgConfigHomeAndFailsWhereItCannotWrite) {
    test::TemporaryDirectory home;
    {
        test::ScopedEnvironment xdg("XDG_CONFIG_HOME", (home.path() / "xdg").string());
        LoginItemXdgAutostart item("/usr/bin/quillet");
        EXPECT_EQ(item.entryPath(), home.path() / "xdg" / "autostart" / "org.quillet.Quillet.desktop");
    }
    {
        // The XDG base directory rules have a relative path ignored, so the folder falls back to
        // .config under HOME.
        test::ScopedEnvironment xdg("XDG_CONFIG_HOME", "relative/is/ignored");
        test::ScopedEnvironment homeVariable("HOME", home.path().string());
        LoginItemXdgAutostart item("/usr/bin/quillet");
        EXPECT_EQ(item.entryPath(), home.path() / ".config" / "autostart" / "org.quillet.Quillet.desktop");
    }
    // A plain file where the autostart folder should be.
    std::ofstream(home.path() / "autostart") << "x";
    LoginItemXdgAutostart blocked("/usr/bin/quillet", home.path());
    EXPECT_FALSE(blocked.registerItem());
}

TEST(SystemSleepLogind, PrepareForSleepStartingCallsTheHandlerOnly) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (std::getenv("QUILLET_TEST_SESSION"))
            FAIL() << "the test session has no bus";
        GTEST_SKIP() << "no session bus";
    }
    // The test plays logind on the session bus.
    ASSERT_TRUE(bus.registerService("org.freedesktop.login1"));
    SystemSleepLogind sleep(bus);
    ASSERT_TRUE(sleep.isObserving());
    int notices = 0;
    sleep.setWillSleepHandler([&] { ++notices; });

    const auto send = [&](bool starting) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1",
                                                         "org.freedesktop.login1.Manager", "PrepareForSleep");
        signal << starting;
        ASSERT_TRUE(bus.send(signal));
    };
    send(true);
    waitFor([&] { return notices >= 1; });
    EXPECT_EQ(notices, 1);
    // One sender's signals arrive in order, so the resume notice is delivered before the second
    // true. The expected count goes 1, 1, 2.
    send(false); // after resuming
    send(true);
    waitFor([&] { return notices >= 2; });
    EXPECT_EQ(notices, 2) << "the resume signal is not a sleep";
    // sessionBus returns a connection shared by the whole process, so without this the name would
    // stay claimed for later tests.
    bus.unregisterService("org.freedesktop.login1");
}

TEST(SystemSleepLogind, WithoutABusNothingHappens) {
    QDBusConnection none = QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "quillet-no-bus");
    SystemSleepLogind sleep(none);
    EXPECT_FALSE(sleep.isObserving());
    sleep.setWillSleepHandler([] {});
    QDBusConnection::disconnectFromBus("quillet-no-bus");
}

TEST(SoundsCanberra, PlaysTheProjectsSoundsAndSkipsTheRest) {
    SoundsCanberra sounds;
    EXPECT_TRUE(std::filesystem::exists(SoundsCanberra::defaultDirectory() / "tink.wav"));
    // Playing needs a sound server, so it is demanded just where one can be expected; the refusals
    // below are checked everywhere.
    if (std::getenv("PULSE_SERVER") || std::getenv("QUILLET_TEST_SESSION")) {
        EXPECT_TRUE(sounds.playNow("Tink"));
        EXPECT_TRUE(sounds.playNow("Pop"));
    }
    EXPECT_FALSE(sounds.playNow("Basso")) << "no such sound";
    test::TemporaryDirectory empty;
    SoundsCanberra missing(empty.path());
    EXPECT_FALSE(missing.playNow("Tink"));
    missing.play("Pop"); // silently skipped
}
