/*
 * Checks which PulseAudio source a recording comes from for a given choice of microphone. A
 * private server gets two sources, a default and an output, and the list offered is compared with
 * them. For each choice a new engine records, and the server itself is asked which source is in
 * use, so the result does not rest on the audio code's own word.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PulseTestServer.h"
#include "platform/linux/audio/AudioSystemPulse.h"
#include "support/TestSupport.h"

// The microphone the user picks in the settings, against a PulseAudio server of the test's own: the
// list the picker offers, and the source a recording is then made from.
namespace quillet::test {
namespace {

using namespace std::chrono_literals;
using platform::AudioSource;
using platform::AudioSystemPulse;

// A stream appears or disappears on the server some time after start() or stop(), so its state is
// polled for up to 10 seconds.
bool eventually(const std::function<bool()>& done) {
    return waitFor(done, 10s);
}

TEST(MicrophoneChoice, TheChosenMicrophoneIsRecordedWhileItIsThereAndTheDefaultOtherwise) {
    PulseTestServer server;
    if (!server.running()) {
        // With this variable set a missing server is a failure; otherwise the test is skipped.
        if (std::getenv("QUILLET_TEST_SESSION") != nullptr) {
            FAIL() << "no PulseAudio server could be started";
        }
        GTEST_SKIP() << "pulseaudio is not available";
    }
    server.addSource("mic", 16000, 1);
    server.setDefaultSource("mic");
    server.addSource("headset", 48000, 2);
    server.addSink("speaker");
    AudioSystemPulse audio(server.server());

    // Microphones only: the output's monitor is not one.
    std::vector<std::string> names;
    for (const AudioSource& source : audio.sources()) {
        names.push_back(source.name);
        EXPECT_FALSE(source.description.empty()) << source.name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"headset", "mic"}));

    struct Row {
        const char* chosen;
        const char* recorded;
    };
    // "unplugged" does not exist and "speaker.monitor" is no microphone, so both fall back to the
    // default.
    for (const Row row : {Row{"headset", "headset"}, Row{"", "mic"}, Row{"unplugged", "mic"},
                          Row{"speaker.monitor", "mic"}}) {
        SCOPED_TRACE(row.chosen);
        audio.setPreferredSource(row.chosen);
        auto engine = audio.makeEngine();
        ASSERT_TRUE(engine->inputFormat().isUsable());
        engine->installTap(1024, engine->inputFormat(), [](const platform::AudioPcmBuffer&) {});
        engine->prepare();
        ASSERT_EQ(engine->start(), std::nullopt);
        EXPECT_TRUE(
            eventually([&] { return server.recordingSources() == std::vector<std::string>{row.recorded}; }));
        engine->stop();
        engine->removeTap();
        engine.reset();
        // Waiting for the old stream to go keeps the next row from seeing it.
        ASSERT_TRUE(eventually([&] { return server.recordingSources().empty(); }));
    }
}

} // namespace
} // namespace quillet::test
