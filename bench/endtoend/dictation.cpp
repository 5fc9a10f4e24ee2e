// Whole dictations into the target application's line field, through Quillet's own binary: run inside
// scripts/session, e.g.
//   scripts/session build/bench/endtoend/bench_dictation
// Each iteration holds the hotkey, plays one sentence into the microphone and releases. Counters are
// medians over the iterations, in milliseconds:
//   press_to_recording  the key press (XTest) until Quillet logs that it records, seen from outside;
//   microphone          Quillet's own record of the microphone start (when the start sound plays);
//   recognizer_ready    its record of the recognizer's preparation (0 when prewarmed);
//   recognition         release until the final transcript (the recognizer's finish and clean-up);
//   polish, paste       its records of the rewrite (off here) and of the paste up to its confirmation;
//   release_to_text     the key release until the text is read back from the field through
//                       accessibility, seen from outside;
//   own_overhead        release_to_text minus recognition: everything after the recognizer's answer.
// The first dictation after start-up is reported on its own as first_recognizer_ready, for a first
// press right at start-up and for one 3 s later.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <vector>

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "PulseTestServer.h"
#include "QuilletProcess.h"
#include "targetapp/TargetAppProcess.h"
#include "targetapp/XTestKeyboard.h"

namespace {

using namespace quillet::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSentence = "the weather is nice today";
constexpr const char* kSettings = R"({"hotkey":"rightControl","language":"en_US","polishingEnabled":false})";

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The numbers of the last log line from `after` on that matches `pattern`.
std::vector<double> recordNumbers(QuilletProcess& quillet, size_t after, const std::regex& pattern) {
    const auto& log = quillet.log();
    for (size_t i = log.size(); i > after; --i) {
        std::smatch match;
        if (std::regex_search(log[i - 1], match, pattern)) {
            std::vector<double> numbers;
            for (size_t g = 1; g < match.size(); ++g) {
                numbers.push_back(std::stod(match[g].str()));
            }
            return numbers;
        }
    }
    return {};
}

void Dictation(benchmark::State& state) {
    if (!std::getenv("QUILLET_TEST_SESSION")) {
        state.SkipWithError("run inside scripts/session");
        return;
    }
    PulseTestServer pulse;
    FifoFeeder& microphone = pulse.addSource("mic", 16000, 1);
    pulse.setDefaultSource("mic");
    XTestKeyboard keyboard;
    TargetAppProcess app(QStringLiteral(QUILLET_TARGETAPP));
    int rate = 0;
    const std::vector<float> speech = synthesize(kSentence, "slt", &rate);
    const std::vector<float> trail(16000 * 3 / 10, 0.0f);
    QuilletProcess quillet(kSettings, pulse.server());
    if (!app.isReady() || !quillet.waitForLog("Quillet is running")) {
        state.SkipWithError("the target application or Quillet did not start");
        return;
    }
    app.focus("line");
    // The argument: how long the user waits after start-up before the first press. The recognizer is
    // prewarmed at start, so a first press after it is done pays nothing; one at once waits for it.
    spinFor(std::chrono::milliseconds(state.range(0)));

    const std::regex startRecord("開始 マイク (\\d+)ms 入力先 (\\d+)ms 認識の準備 (\\d+)ms");
    const std::regex endRecord("認識 (\\d+)ms 清書 (\\d+)ms 貼付 (\\d+)ms");
    std::vector<double> pressToRecording, microphoneStart, recognizerReady, recognition, polish, paste,
        releaseToText, ownOverhead;
    double firstRecognizerReady = -1;
    for (auto _ : state) {
        app.setText("line", "");
        const size_t start = quillet.log().size();
        const Clock::time_point pressed = Clock::now();
        keyboard.press("Control_R");
        if (!quillet.waitForLog("state: 録音中", start)) {
            state.SkipWithError("no recording");
            break;
        }
        pressToRecording.push_back(millisecondsSince(pressed));
        microphone.play(speech);
        microphone.play(trail);
        while (!microphone.idle()) {
            processEventsFor(5ms);
        }
        const size_t beforeRelease = quillet.log().size();
        const Clock::time_point released = Clock::now();
        keyboard.release("Control_R");
        std::string text;
        while (millisecondsSince(released) < 20000) {
            text = app.text("line").value_or("");
            if (!text.empty()) {
                break;
            }
        }
        const double toText = millisecondsSince(released);
        if (!quillet.waitForLog("state: 待機中", beforeRelease)) {
            state.SkipWithError("Quillet did not come back to idle");
            break;
        }
        const std::vector<double> begun = recordNumbers(quillet, start, startRecord);
        const std::vector<double> ended = recordNumbers(quillet, beforeRelease, endRecord);
        if (begun.size() != 3 || ended.size() != 3 || text.empty()) {
            state.SkipWithError("a dictation without its timing records or its text");
            break;
        }
        if (firstRecognizerReady < 0) {
            firstRecognizerReady = begun[2];
        }
        microphoneStart.push_back(begun[0]);
        recognizerReady.push_back(begun[2]);
        recognition.push_back(ended[0]);
        polish.push_back(ended[1]);
        paste.push_back(ended[2]);
        releaseToText.push_back(toText);
        ownOverhead.push_back(toText - ended[0]);
    }
    state.counters["press_to_recording"] = median(pressToRecording);
    state.counters["microphone"] = median(microphoneStart);
    state.counters["recognizer_ready"] = median(recognizerReady);
    state.counters["first_recognizer_ready"] = firstRecognizerReady;
    state.counters["recognition"] = median(recognition);
    state.counters["polish"] = median(polish);
    state.counters["paste"] = median(paste);
    state.counters["release_to_text"] = median(releaseToText);
    state.counters["own_overhead"] = median(ownOverhead);
}
BENCHMARK(Dictation)->ArgName("first_press_after_ms")->Arg(0)->Arg(3000)->Iterations(15)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
