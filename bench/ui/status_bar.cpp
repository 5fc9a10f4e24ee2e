// The floating status bar's cost while it animates (one frame: a step of the animation and a paint of
// the whole window), and what Quillet's main thread costs once the bar is hidden again.
//
// Run it on a display (scripts/session build/bench/ui/bench_status_bar) or, without one, on Qt's
// offscreen platform, which paints into the same raster images.

#include <chrono>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include "dictation/ControllerRig.h"
#include "support/TestSupport.h"
#include "ui/FloatingBarRules.h"
#include "ui/FloatingBarView.h"
#include "ui/FloatingPanelController.h"

namespace {

using namespace std::chrono_literals;
namespace Rules = quillet::FloatingBarRules;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One frame while recording: the animation step and a paint of the 560 x 68 window with its level
// bars, as the 30 fps timer does it.
void BM_RecordingFrame(benchmark::State& state) {
    quillet::test::ControllerRig rig;
    quillet::FloatingPanelController panel(rig.model());
    panel.show();
    rig.press(0);
    if (!rig.waitUntil([&] { return rig.model().state() == quillet::FlowState::recording(); })) {
        state.SkipWithError("the rig never started recording");
        return;
    }
    quillet::FloatingBarView& view = panel.panel();
    QImage frame(view.size() * view.devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
    Rules::BarAnimation animation;
    double level = 0;
    const double before = cpuSeconds();
    for (auto _ : state) {
        level = level > 0.9 ? 0.1 : level + 0.07;
        animation = Rules::advance(animation, quillet::FlowState::Kind::recording, level);
        benchmark::DoNotOptimize(animation);
        frame.fill(Qt::transparent);
        view.render(&frame);
        benchmark::ClobberMemory();
    }
    const double perFrame = (cpuSeconds() - before) / static_cast<double>(state.iterations());
    // The share of one core that 30 such frames a second take.
    state.counters["core_percent_at_30fps"] = perFrame * 30.0 * 100.0;
    rig.release(1.0);
    rig.drain();
}
BENCHMARK(BM_RecordingFrame)->Unit(benchmark::kMicrosecond);

// The animation step alone (a pure function of the previous step, the state and the level).
void BM_Advance(benchmark::State& state) {
    Rules::BarAnimation animation;
    double level = 0;
    for (auto _ : state) {
        level = level > 0.9 ? 0.1 : level + 0.07;
        animation = Rules::advance(animation, quillet::FlowState::Kind::recording, level);
        benchmark::DoNotOptimize(animation);
    }
}
BENCHMARK(BM_Advance)->Unit(benchmark::kNanosecond);

// After a dictation the bar fades out and its timer stops: the event loop then spins for two seconds
// and the process's processor time over them is reported (ideally next to nothing).
void BM_IdleWithTheBarHidden(benchmark::State& state) {
    quillet::test::ControllerRig rig;
    quillet::FloatingPanelController panel(rig.model());
    panel.show();
    rig.dictate();
    if (!rig.waitUntil([&] { return panel.alpha() < Rules::kHiddenOpacity && !panel.panel().animating(); },
                       10s)) {
        state.SkipWithError("the bar never went away");
        return;
    }
    for (auto _ : state) {
        const double before = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        QTimer::singleShot(2s, &loop, &QEventLoop::quit);
        loop.exec();
        const double used = cpuSeconds() - before;
        state.SetIterationTime(static_cast<double>(wall.elapsed()) / 1000.0);
        state.counters["cpu_ms_per_second_idle"] =
            used * 1000.0 / (static_cast<double>(wall.elapsed()) / 1000.0);
        state.counters["bar_timer_running"] = panel.panel().animating() ? 1 : 0;
    }
}
BENCHMARK(BM_IdleWithTheBarHidden)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
