#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "permissions/PrivateAccessibilityBus.h"
#include "platform/linux/permissions/PermissionsLinux.h"
#include "speech/PulseTestServer.h"
#include "support/TestSupport.h"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;
using platform::PermissionPane;
using platform::PermissionReading;
using platform::PermissionsLinux;

// A recognizer inventory whose check passes or fails as the test says, and remembers what it was asked.
class FakeSpeechPlatform final : public platform::SpeechPlatform {
public:
    // The locale is stored before the failure is thrown, so asked() is right after a failed check
    // as well. The mutex is shared with fail() and asked(), which lets the check run on another
    // thread than the test's.
    void checkAssets(const std::string& localeIdentifier) override {
        std::lock_guard guard(m_mutex);
        m_asked = localeIdentifier;
        if (m_failure) {
            throw platform::SpeechPlatformError(*m_failure);
        }
    }
    std::unique_ptr<platform::SpeechAnalyzer> makeAnalyzer(const std::string&) override { return nullptr; }

    // The failure stays in force for later checks until this is called again; std::nullopt makes
    // them pass.
    void fail(std::optional<std::string> failure) {
        std::lock_guard guard(m_mutex);
        m_failure = std::move(failure);
    }
    std::string asked() {
        std::lock_guard guard(m_mutex);
        return m_asked;
    }

private:
    std::mutex m_mutex;
    std::optional<std::string> m_failure;
    std::string m_asked;
};

// Reads until `done` holds for a reading, for at most `timeout`; the last reading either way.
PermissionReading readUntil(PermissionsLinux& permissions,
                            const std::function<bool(const PermissionReading&)>& done,
                            std::chrono::milliseconds timeout = 20s) {
    QElapsedTimer clock;
    clock.start();
    PermissionReading reading = permissions.read("en_US");
    // The condition is tested before the clock, so a reading that already fits returns without
    // waiting. Running out of time is not reported here: the caller gets the last reading and has
    // to assert on it. With the default 20 s and 50 ms between readings that is at most about 400
    // rounds.
    while (!done(reading) && clock.elapsed() < timeout.count()) {
        processEventsFor(50ms);
        reading = permissions.read("en_US");
    }
    return reading;
}

// An empty part is found in any text, which the X11 cases below use for their empty notes.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(PermissionsLinux, MicrophoneNeedsAServerWithASourceThatIsNotAMonitor) {
    FakeSpeechPlatform speech;
    {
        // The directory exists but holds no socket named native, so the connection has nothing to
        // reach.
        TemporaryDirectory nowhere;
        PermissionsLinux permissions(
            speech, {.audioServer = "unix:" + (nowhere.path() / "native").string(), .accessibilityBus = {}});
        const PermissionReading reading = permissions.read("en_US");
        EXPECT_FALSE(reading.status.mic);
        // The fragment tells an unreachable server from one that answers but has no microphone,
        // which gets a different note below.
        EXPECT_TRUE(contains(reading.note(PermissionPane::microphone), "音声サーバー"))
            << reading.note(PermissionPane::microphone);
    }

    PulseTestServer pulse;
    ASSERT_TRUE(pulse.running());
    PermissionsLinux permissions(speech, {.audioServer = pulse.server(), .accessibilityBus = {}});
    PermissionReading reading = permissions.read("en_US");
    EXPECT_FALSE(reading.status.mic) << "a server without sources";
    EXPECT_TRUE(contains(reading.note(PermissionPane::microphone), "マイクが見つかりません"))
        << reading.note(PermissionPane::microphone);

    // PulseAudio gives each sink a monitor source, so the server now lists a source although
    // nothing can record a voice.
    pulse.addSink("speaker");
    reading = permissions.read("en_US");
    EXPECT_FALSE(reading.status.mic) << "the monitor of an output is not a microphone";

    pulse.addSource("mic", 16000, 1);
    // The new source may not show in the first reading, so this polls instead of reading once.
    reading = readUntil(permissions, [](const PermissionReading& r) { return r.status.mic; });
    EXPECT_TRUE(reading.status.mic);
    EXPECT_EQ(reading.note(PermissionPane::microphone), "");

    pulse.removeSource("mic");
    reading = readUntil(permissions, [](const PermissionReading& r) { return !r.status.mic; });
    EXPECT_FALSE(reading.status.mic) << "the microphone went away";
}

// The bus starts with its switch off. The test then turns it on from outside, turns it off, has
// the request turn it on, and finally makes sure that requests for other panes leave it alone.
TEST(PermissionsLinux, AccessibilityFollowsTheBusSwitchAndTheRequestThrowsIt) {
    FakeSpeechPlatform speech;
    PrivateAccessibilityBus bus;
    ASSERT_TRUE(bus.running());
    PermissionsLinux permissions(speech, {.audioServer = {}, .accessibilityBus = bus.address()});

    PermissionReading reading = permissions.read("en_US");
    EXPECT_FALSE(reading.status.ax);
    EXPECT_TRUE(contains(reading.note(PermissionPane::accessibility), "起動し直すまで"))
        << "says that applications already running need a restart: "
        << reading.note(PermissionPane::accessibility);

    // Switched on elsewhere (another program, the desktop's settings).
    bus.setEnabled(true);
    // setEnabled changes the service object directly and sends no D-Bus signal, so the reader can
    // learn of the change only by asking the bus again.
    reading = readUntil(permissions, [](const PermissionReading& r) { return r.status.ax; });
    EXPECT_TRUE(reading.status.ax);
    // Unlike the microphone's, this note is not empty once the permission is there: the advice to
    // restart applications still applies.
    EXPECT_TRUE(contains(reading.note(PermissionPane::accessibility), "起動し直す"))
        << reading.note(PermissionPane::accessibility);

    // Off again, then switched on by the request.
    bus.setEnabled(false);
    // The off state has to be seen before the request. Otherwise the wait below could end on the
    // state left from the step before and prove nothing about the request.
    ASSERT_FALSE(permissions.read("en_US").status.ax);
    permissions.request(PermissionPane::accessibility);
    reading = readUntil(permissions, [](const PermissionReading& r) { return r.status.ax; });
    EXPECT_TRUE(reading.status.ax);
    // This looks at the service's own flag, so it shows that the write arrived at the bus and not
    // just that the reader says so.
    EXPECT_TRUE(bus.enabled());

    // The other requests switch nothing.
    bus.setEnabled(false);
    for (PermissionPane pane :
         {PermissionPane::microphone, PermissionPane::speechRecognition, PermissionPane::listenEvent}) {
        permissions.request(pane);
    }
    // A write that must not happen cannot be waited for, so a stray one gets 300 ms to arrive
    // before the switch is checked.
    spinFor(300ms);
    EXPECT_FALSE(bus.enabled());
}

TEST(PermissionsLinux, AccessibilityWithoutTheBusLauncherOrWithoutABus) {
    FakeSpeechPlatform speech;
    // The daemon runs and accepts connections, but nobody owns org.a11y.Bus on it. The second half
    // has no daemon at all, and the two notes must differ: one names the package at-spi2-core, the
    // other D-Bus.
    PrivateAccessibilityBus empty(/*serve=*/false);
    ASSERT_TRUE(empty.running());
    PermissionsLinux withoutLauncher(speech, {.audioServer = {}, .accessibilityBus = empty.address()});
    PermissionReading reading = withoutLauncher.read("en_US");
    EXPECT_FALSE(reading.status.ax);
    EXPECT_TRUE(contains(reading.note(PermissionPane::accessibility), "at-spi2-core"))
        << reading.note(PermissionPane::accessibility);

    TemporaryDirectory nowhere;
    PermissionsLinux withoutBus(
        speech, {.audioServer = {}, .accessibilityBus = "unix:path=" + (nowhere.path() / "bus").string()});
    reading = withoutBus.read("en_US");
    EXPECT_FALSE(reading.status.ax);
    EXPECT_TRUE(contains(reading.note(PermissionPane::accessibility), "D-Bus"))
        << reading.note(PermissionPane::accessibility);
    withoutBus.request(PermissionPane::accessibility); // nothing to send it on: no crash
}

TEST(PermissionsLinux, SpeechIsThePlatformsOwnCheckForTheLanguage) {
    FakeSpeechPlatform speech;
    PermissionsLinux permissions(speech, {.audioServer = {}, .accessibilityBus = {}});
    PermissionReading reading = permissions.read("ja_JP");
    EXPECT_TRUE(reading.status.speech);
    EXPECT_EQ(speech.asked(), "ja_JP");
    EXPECT_EQ(reading.note(PermissionPane::speechRecognition), "");

    // The text of the thrown error must come back unchanged as the note. Reading with another
    // locale than before also shows that the first answer is not reused.
    speech.fail("音声認識サーバーが応答しません。");
    reading = permissions.read("en_US");
    EXPECT_FALSE(reading.status.speech);
    EXPECT_EQ(speech.asked(), "en_US");
    EXPECT_EQ(reading.note(PermissionPane::speechRecognition), "音声認識サーバーが応答しません。");
}

TEST(PermissionsLinux, InputMonitoringNeedsAnX11SessionWithXInput2) {
    QUILLET_REQUIRE_DISPLAY();
    // Copied before the cases change DISPLAY, and after the display requirement, because a
    // std::string must not be built from a null pointer.
    const std::string display = std::getenv("DISPLAY");
    struct Case {
        const char* name;
        std::optional<std::string> sessionType;
        std::optional<std::string> waylandDisplay;
        std::optional<std::string> xDisplay;
        bool listen;
        const char* note; // a part of the note
    };
    // std::nullopt means the variable is not set. The two Wayland cases keep the working display,
    // so only the session variables can turn listening off there; each of the two is enough by
    // itself.
    const Case cases[] = {
        {"an X11 session", "x11", std::nullopt, display, true, ""},
        {"no session type said", std::nullopt, std::nullopt, display, true, ""},
        {"a Wayland session", "wayland", std::nullopt, display, false, "Wayland"},
        {"a Wayland display", std::nullopt, "wayland-0", display, false, "Wayland"},
        {"no display", "x11", std::nullopt, std::nullopt, false, "DISPLAY"},
        {"a display nobody serves", "x11", std::nullopt, ":977", false, "XInput 2"},
    };
    FakeSpeechPlatform speech;
    // One reader serves all cases and is built before the variables change, so read() has to look
    // at the environment on each call.
    PermissionsLinux permissions(speech, {.audioServer = {}, .accessibilityBus = {}});
    for (const Case& c : cases) {
        // All three variables are set in each case, so nothing of the real session mixes into the
        // result.
        ScopedEnvironment type("XDG_SESSION_TYPE", c.sessionType);
        ScopedEnvironment wayland("WAYLAND_DISPLAY", c.waylandDisplay);
        ScopedEnvironment x("DISPLAY", c.xDisplay);
        const PermissionReading reading = permissions.read("en_US");
        EXPECT_EQ(reading.status.listen, c.listen) << c.name;
        EXPECT_TRUE(contains(reading.note(PermissionPane::listenEvent), c.note))
            << c.name << ": " << reading.note(PermissionPane::listenEvent);
        // Needed beside the check above, which an empty c.note passes with any text: the note must
        // be empty exactly when listening is possible.
        EXPECT_EQ(reading.note(PermissionPane::listenEvent).empty(), c.listen) << c.name;
    }
}

// The desktop's settings programs, as scripts that write down how they were started.
class SettingsPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"gnome-control-center", "systemsettings"}) {
            const std::filesystem::path script = m_bin.path() / program;
            // The temporary stream closes at the end of this statement, so the script is complete
            // before it can be run. Started with the argument sound, it appends a line ending in
            // "gnome-control-center sound". The shell has an absolute path and echo is built into
            // it, so the scripts also work when PATH holds nothing but this directory.
            std::ofstream(script) << "#!/bin/sh\necho \"$0 $*\" >> '" << started().string() << "'\n";
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        }
    }
    std::filesystem::path started() const { return m_bin.path() / "started.txt"; }
    // The lines written so far, once `count` are there (or after the wait).
    std::vector<std::string> waitForStarts(std::size_t count) const {
        std::vector<std::string> lines;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 15000) {
            // Each round reads the file from the beginning, so lines of the round before must go
            // or they would count twice. A file not yet created just gives no lines.
            lines.clear();
            std::ifstream file(started());
            for (std::string line; std::getline(file, line);) {
                lines.push_back(line);
            }
            // After 15 s without enough lines the shorter list is returned, so callers assert the
            // size before they index.
            if (lines.size() >= count) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return lines;
    }

    TemporaryDirectory m_bin;
    FakeSpeechPlatform m_speech;
};

TEST_F(SettingsPrograms, OpenTheDesktopsOwnPageWhereItHasOne) {
    // With only the scripts' directory on PATH, no real settings program can open during the test.
    ScopedEnvironment path("PATH", m_bin.path().string());
    ScopedEnvironment desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    PermissionsLinux permissions(m_speech, {.audioServer = {}, .accessibilityBus = {}});
    EXPECT_FALSE(permissions.openSettings(PermissionPane::speechRecognition)) << "no desktop has such a page";
    EXPECT_FALSE(permissions.openSettings(PermissionPane::listenEvent));
    ASSERT_TRUE(permissions.openSettings(PermissionPane::microphone));
    std::vector<std::string> lines = waitForStarts(1);
    // Exactly one line also shows that the two refused panes above started nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(contains(lines[0], "gnome-control-center sound")) << lines[0];
    ASSERT_TRUE(permissions.openSettings(PermissionPane::accessibility));
    // The scripts append, so the first start is still in the file and the new one is at index 1.
    lines = waitForStarts(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(contains(lines[1], "gnome-control-center universal-access")) << lines[1];
}

TEST_F(SettingsPrograms, KdeGetsItsOwnProgramAndNoProgramMeansNoPage) {
    {
        // Both scripts are on PATH, so the desktop variable has to decide which one runs.
        ScopedEnvironment path("PATH", m_bin.path().string());
        ScopedEnvironment desktop("XDG_CURRENT_DESKTOP", "KDE");
        PermissionsLinux permissions(m_speech, {.audioServer = {}, .accessibilityBus = {}});
        ASSERT_TRUE(permissions.openSettings(PermissionPane::accessibility));
        const std::vector<std::string> lines = waitForStarts(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(contains(lines[0], "systemsettings kcm_access")) << lines[0];
    }
    // No desktop is set for this part: without a program the answer must be false on whatever
    // desktop the tests run.
    TemporaryDirectory emptyBin;
    ScopedEnvironment path("PATH", emptyBin.path().string());
    PermissionsLinux permissions(m_speech, {.audioServer = {}, .accessibilityBus = {}});
    for (PermissionPane pane : {PermissionPane::microphone, PermissionPane::speechRecognition,
                                PermissionPane::accessibility, PermissionPane::listenEvent}) {
        EXPECT_FALSE(permissions.openSettings(pane));
    }
}

} // namespace
} // namespace quillet::test
