// Focus capture and paste against the real desktop: run inside scripts/session, e.g.
//   scripts/session build/bench/insertion/bench_paste_desktop
// Reports the median of the per-operation times as the counter "median_ms": the focus snapshot (with
// and without text), and the time from posting the paste keystroke to the confirmed insertion (the
// previous clipboard restored).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include "insertion/AccessibilityServices.h"
#include "insertion/PasteService.h"
#include "platform/linux/atspi/AccessibilityAtspi.h"
#include "platform/linux/x11/FrontmostApplicationX11.h"
#include "platform/linux/x11/InjectedKeyLedger.h"
#include "platform/linux/x11/KeystrokeSynthesizerX11.h"
#include "platform/linux/x11/PasteboardX11.h"
#include "targetapp/TargetAppProcess.h"

namespace {

using namespace quillet;
using Clock = std::chrono::steady_clock;

// The one set of real platform services and the one target application that all benchmarks here
// share. AccessibilityServices and PasteService receive plain pointers into this object, so it has
// to outlive every capture and paste. Members are destroyed in reverse order, so the target goes
// first, while the services still exist.
struct Desktop {
    platform::FrontmostApplicationX11 frontmost;
    platform::AccessibilityAtspi accessibility;
    platform::PasteboardX11 pasteboard;
    platform::KeystrokeSynthesizerX11 keystrokes{std::make_shared<platform::InjectedKeyLedger>()};
    test::TargetAppProcess target{QStringLiteral(QUILLET_TARGETAPP)};

    AccessibilityPlatform reader() { return {&frontmost, &accessibility}; }
};
// Benchmark functions receive only a State, so they reach the shared services through this
// pointer. main sets it before the benchmarks run and clears it afterwards; it is null at any
// other time.
Desktop* desktop = nullptr;

// Keeps the Qt event loop turning for the whole duration instead of sleeping, so that events
// arriving meanwhile are handled.
void spin(std::chrono::milliseconds duration) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// Takes its own copy to sort. With an even count it returns the upper of the two middle values:
// for 40 samples that is index 20, the 21st smallest.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Focuses the line edit and waits until accessibility reports it.
std::optional<InputTarget> focusLine() {
    // Asks for the focus again on every attempt and gives it 50 ms to show up, so a target that
    // never gets it costs at least 5 s before nullopt is returned.
    for (int attempt = 0; attempt < 100; ++attempt) {
        desktop->target.focus("line");
        spin(std::chrono::milliseconds(50));
        const auto capture = AccessibilityServices::captureContext(desktop->reader(), false);
        // The focus counts only when the snapshot names the target's own process and a text field
        // that is not secure; another window's text field would otherwise pass.
        if (capture && capture->target.processIdentifier == desktop->target.processIdentifier() &&
            capture->target.focusedRole == "AXTextField" && !capture->target.isSecure) {
            return capture->target;
        }
        // On the last attempt, prints what did have the focus. If no capture succeeded at all,
        // nothing is printed.
        if (attempt == 99 && capture) {
            fprintf(stderr, "capture: pid %d (target %lld) role '%s' window '%s'\n",
                    capture->target.processIdentifier, desktop->target.processIdentifier(),
                    capture->target.focusedRole.c_str(), capture->context.windowTitle.c_str());
        }
    }
    return std::nullopt;
}

// The argument selects the snapshot without text (0) or with it (1). The field is filled first, so
// that there is text to read in the second case.
void BM_FocusCapture(benchmark::State& state) {
    const bool includeText = state.range(0) != 0;
    desktop->target.setText("line", "some words around the caret of a line edit");
    if (!focusLine()) {
        state.SkipWithError("the target never got the focus");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto capture = AccessibilityServices::captureContext(desktop->reader(), includeText);
        benchmark::DoNotOptimize(capture);
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    state.counters["median_ms"] = median(samples);
}
BENCHMARK(BM_FocusCapture)->Arg(0)->Arg(1)->Iterations(40)->Unit(benchmark::kMillisecond);

// The focus and the target are established once; every iteration then pastes into that same
// InputTarget.
void BM_PasteKeystrokeToConfirmed(benchmark::State& state) {
    const auto target = [] {
        desktop->target.setText("line", "");
        return focusLine();
    }();
    if (!target) {
        state.SkipWithError("the target never got the focus");
        return;
    }
    PastePlatform platform{desktop->reader(), &desktop->pasteboard, &desktop->keystrokes};
    std::vector<double> samples;
    int unconfirmed = 0;
    for (auto _ : state) {
        // The previous iteration's text is removed with the timer paused. The median does not
        // depend on that timer, as its samples are measured by hand from the keystroke.
        state.PauseTiming();
        desktop->target.setText("line", "");
        state.ResumeTiming();
        Clock::time_point posted{};
        bool done = false;
        std::optional<PasteResult> result;
        // The lambda captures nothing and takes all it needs as parameters, which are kept in the
        // coroutine's frame across suspension. The pointers refer to locals of this iteration, so
        // the loop below must not be left before done is set, which happens after the result is
        // stored.
        [](PastePlatform p, InputTarget t, Clock::time_point* posted, bool* done,
           std::optional<PasteResult>* result) -> QCoro::Task<> {
            *result = co_await PasteService::paste(p, "benchmark dictation", t, 1.0, {},
                                                   [posted] { *posted = Clock::now(); });
            *done = true;
        }(platform, *target, &posted, &done, &result);
        while (!done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        }
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
        // A paste with any other outcome still contributes its time, so read the median together
        // with this count, out of 30.
        if (!result || *result != PasteResult(PasteOutcome::confirmed))
            ++unconfirmed;
    }
    state.counters["median_ms"] = median(samples);
    state.counters["unconfirmed"] = unconfirmed;
}
BENCHMARK(BM_PasteKeystrokeToConfirmed)->Iterations(30)->Unit(benchmark::kMillisecond);

} // namespace

// The Desktop is declared after the QApplication and therefore destroyed before it. Without a
// display or a ready target the program exits with 1 and runs no benchmark.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (!std::getenv("DISPLAY")) {
        return 1;
    }
    Desktop instance;
    desktop = &instance;
    if (!instance.target.isReady()) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    desktop = nullptr;
    return 0;
}
