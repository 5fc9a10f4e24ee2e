// The speech path's speed targets: the audio-thread cost of one buffer, the time from starting capture
// to the first buffer from the microphone, and the time PocketSphinx needs to finish an utterance.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "platform/linux/audio/AudioConverterSoxr.h"
#include "platform/linux/audio/AudioEnginePulse.h"
#include "platform/linux/speech/SpeechPlatformLinux.h"
#include "speech/SpeechAssetManager.h"
#include "speech/SpeechService.h"

using namespace std::chrono_literals;
using quillet::SpeechAssetManager;
using quillet::SpeechService;
using quillet::SpeechStep;
using namespace quillet::platform;

namespace {

// An engine whose tap the benchmark calls itself, as the audio thread would.
class ManualEngine final : public AudioEngine {
public:
    explicit ManualEngine(AudioFormat format)
        : m_format(format) {}
    AudioFormat inputFormat() override { return m_format; }
    // Size and format are ignored, so what deliver is given must already match inputFormat.
    void installTap(uint32_t, AudioFormat, TapBlock block) override {
        std::lock_guard guard(mutex);
        tap = std::move(block);
    }
    void removeTap() override {
        std::lock_guard guard(mutex);
        tap = nullptr;
    }
    void prepare() override {}
    std::optional<std::string> start() override { return std::nullopt; }
    void stop() override {}
    bool isRunning() override { return true; }
    int addConfigurationChangeObserver(ConfigurationChangeHandler) override { return 1; }
    void removeConfigurationChangeObserver(int) override {}

    // Calls the tap on the caller's thread and under the lock, so the time of this call is the
    // cost the audio thread would bear. Without a tap the buffer is dropped.
    void deliver(const AudioPcmBuffer& buffer) {
        std::lock_guard guard(mutex);
        if (tap)
            tap(buffer);
    }

    std::mutex mutex;
    TapBlock tap;

private:
    AudioFormat m_format;
};

// Engines made by the benchmark, the real libsoxr converters.
class BenchAudioSystem final : public AudioSystem {
public:
    // The factory is called anew for each engine, which lets a benchmark note the address of the
    // one it has to feed.
    explicit BenchAudioSystem(std::function<std::unique_ptr<AudioEngine>()> makeEngine)
        : m_makeEngine(std::move(makeEngine)) {}
    std::unique_ptr<AudioEngine> makeEngine() override { return m_makeEngine(); }
    std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override {
        return AudioConverterSoxr::create(from, to);
    }

private:
    std::function<std::unique_ptr<AudioEngine>()> m_makeEngine;
};

// Takes the converted audio and drops it.
class DiscardingAnalyzer final : public SpeechAnalyzer {
public:
    void setContext(const std::vector<std::string>&) override {}
    // Asks for 16 kHz mono whatever the source is, so a 48 kHz stereo engine makes the service
    // convert each buffer.
    std::optional<AudioFormat> bestAvailableAudioFormat(const AudioFormat&) override {
        return AudioFormat{16000, 1};
    }
    void prepareToAnalyze(const AudioFormat&) override {}
    // Returns only when the input ends, so it occupies its calling thread for the whole recording.
    // Reading on keeps the converted audio from piling up, and finishing the results then lets
    // their reader end.
    void start(std::shared_ptr<AnalyzerInputStream> input) override {
        while (input->next()) {
        }
        m_results->finish();
    }
    std::shared_ptr<TranscriptionResultStream> results() override { return m_results; }
    // Nothing to do: the loop in start closes the results itself once the input has ended.
    void finalizeAndFinishThroughEndOfInput() override {}
    // Closes the results without waiting for the input. start may close them a second time when
    // its loop ends.
    void cancelAndFinishNow() override { m_results->finish(); }

private:
    // Shared, so a reader that still holds the stream can outlive the analyzer.
    std::shared_ptr<TranscriptionResultStream> m_results = std::make_shared<TranscriptionResultStream>();
};

class DiscardingPlatform final : public SpeechPlatform {
public:
    // Returns at once, so benchmarks on this platform need no speech model installed.
    void checkAssets(const std::string&) override {}
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const std::string&) override {
        return std::make_unique<DiscardingAnalyzer>();
    }
};

// Runs the event loop until the task is done or the timeout has passed; an empty result means
// timeout. The inner lambda captures nothing because a coroutine's captures would not live in its
// frame, while its parameters do.
template <typename T> std::optional<T> await(QCoro::Task<T> task, std::chrono::milliseconds timeout = 30s) {
    std::optional<T> result;
    bool done = false;
    auto runner = [](QCoro::Task<T> inner, std::optional<T>& out, bool& finished) -> QCoro::Task<> {
        out = co_await inner;
        finished = true;
    };
    runner(std::move(task), result, done);
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < timeout.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return result;
}

// A task without a value has nothing to put into an optional, so it is wrapped in one that returns
// true. False therefore means that the time ran out.
bool await(QCoro::Task<> task, std::chrono::milliseconds timeout = 30s) {
    auto wrapped = [](QCoro::Task<> inner) -> QCoro::Task<bool> {
        co_await inner;
        co_return true;
    };
    return await(wrapped(std::move(task)), timeout).value_or(false);
}

AudioPcmBuffer tone(AudioFormat format, uint32_t frames) {
    AudioPcmBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    // A sine of 0.05 radians per frame, about 382 Hz at 48 kHz. Adding c shifts each channel by
    // one radian, so the channels differ and mixing them down is real work.
    for (uint32_t c = 0; c < format.channelCount; ++c)
        for (uint32_t f = 0; f < frames; ++f)
            buffer.floatChannelData(c)[f] = 0.3f * float(std::sin(0.05 * f + c));
    return buffer;
}

} // namespace

// One 1024-frame buffer at 48 kHz stereo through consume: lock, conversion to 16 kHz mono, push, level.
static void BM_ConsumePerBuffer(benchmark::State& state) {
    DiscardingPlatform platform;
    SpeechAssetManager assets(platform);
    ManualEngine* engine = nullptr;
    BenchAudioSystem audio([&engine] {
        auto made = std::make_unique<ManualEngine>(AudioFormat{48000, 2});
        engine = made.get();
        return made;
    });
    auto service = std::make_shared<SpeechService>(audio, platform, assets);
    service->startCapture();
    std::string locale = "en_US";
    std::vector<std::string> phrases;
    // Compared with the optional itself, so a timeout, which leaves it empty, is caught here as
    // well as a failed step.
    if (await(service->prepareAnalyzer(std::move(locale), std::move(phrases))) != SpeechStep{}) {
        state.SkipWithError("preparation failed");
        return;
    }
    // Built once before the loop, so that computing the sine is not measured.
    const AudioPcmBuffer buffer = tone(AudioFormat{48000, 2}, 1024);
    int sinceEvents = 0;
    for (auto _ : state) {
        engine->deliver(buffer);
        // Pausing and resuming the timer costs time too, so it is done once per 512 buffers, about
        // 11 s of sound, and not for each one.
        if (++sinceEvents == 512) {
            // The level deliveries queue up on the main thread; let them run outside the measurement.
            state.PauseTiming();
            QCoreApplication::processEvents();
            sinceEvents = 0;
            state.ResumeTiming();
        }
    }
    // Awaited here, while the audio system, platform and assets that the service was given still
    // exist.
    await(service->cancel());
}
BENCHMARK(BM_ConsumePerBuffer)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// From startCapture to the first buffer from the session's virtual microphone (kept fed with silence).
static void BM_CaptureStart(benchmark::State& state) {
    const char* fifo = std::getenv("QUILLET_TEST_MIC_FIFO");
    if (!fifo || !std::getenv("PULSE_SERVER")) {
        state.SkipWithError("needs the test session's PulseAudio (scripts/session)");
        return;
    }
    std::atomic<bool> feeding = true;
    // Opening a FIFO for writing blocks until a reader has it open, so this runs on its own
    // thread. 160 samples every 10 ms make about 16000 a second; a failed write ends the feeding.
    std::thread feeder([&] {
        const int fd = ::open(fifo, O_WRONLY);
        std::vector<int16_t> silence(160);
        while (feeding && fd >= 0) {
            if (::write(fd, silence.data(), silence.size() * 2) < 0)
                break;
            std::this_thread::sleep_for(10ms);
        }
        if (fd >= 0)
            ::close(fd);
    });
    DiscardingPlatform platform;
    SpeechAssetManager assets(platform);
    BenchAudioSystem audio([] { return std::make_unique<AudioEnginePulse>(); });
    for (auto _ : state) {
        // A new service for each iteration, so that every start includes making and opening an
        // engine.
        auto service = std::make_shared<SpeechService>(audio, platform, assets);
        bool heard = false;
        // No analyzer is prepared here; the first level report is the sign that a buffer has come
        // through.
        service->onLevel = [&](double) { heard = true; };
        QElapsedTimer clock;
        clock.start();
        service->startCapture();
        while (!heard && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        // Taken before stopInput, so that closing the stream is not counted.
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        service->stopInput();
    }
    // Must be cleared before the join, because the feeder leaves its loop only on this flag or a
    // failed write.
    feeding = false;
    feeder.join();
}
BENCHMARK(BM_CaptureStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// PocketSphinx: the time finish takes once a 5 s utterance has been heard, without and with phrases.
static void BM_PocketSphinxFinish(benchmark::State& state) {
    SpeechPlatformLinux platform(
        std::make_shared<quillet::platform::LocalHttpClient>(), [](const std::string&) {
            return SpeechRecognizerChoice{SpeechRecognizerChoice::Backend::pocketSphinx, {}, {}, {}, {}, {}};
        });
    SpeechAssetManager assets(platform);
    // 5.3 s of recorded speech, 16 kHz mono.
    std::ifstream file(
        "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0890.wav",
        std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> speech;
    // Skips the 44 bytes of a plain WAV header and reads 16-bit samples; an odd last byte is
    // ignored. Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5.
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        int16_t s;
        std::memcpy(&s, bytes.data() + i, 2);
        speech.push_back(float(s) / 32768.0f);
    }
    ManualEngine* engine = nullptr;
    BenchAudioSystem audio([&engine] {
        auto made = std::make_unique<ManualEngine>(AudioFormat{16000, 1});
        engine = made.get();
        return made;
    });
    for (auto _ : state) {
        auto service = std::make_shared<SpeechService>(audio, platform, assets);
        service->startCapture();
        std::string locale = "en_US";
        // Argument 1: with the user's words mixed into the language model.
        std::vector<std::string> phrases;
        if (state.range(0) == 1)
            phrases = {"Quillet", "Wordloom"};
        if (await(service->prepareAnalyzer(std::move(locale), std::move(phrases))) != SpeechStep{}) {
            state.SkipWithError("preparation failed");
            return;
        }
        // Spoken in real time, as a microphone would deliver it.
        const auto begin = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < speech.size(); at += 1024) {
            const auto frames = uint32_t(std::min<std::size_t>(1024, speech.size() - at));
            AudioPcmBuffer buffer(AudioFormat{16000, 1}, frames);
            buffer.setFrameLength(frames);
            // One channel only, so the samples can be copied as they are, without splitting.
            std::copy_n(speech.begin() + std::ptrdiff_t(at), frames, buffer.floatChannelData(0));
            engine->deliver(buffer);
            // Deadlines run from begin, so delays do not add up: the first buffer ends at 64 ms,
            // the second at 128 ms.
            std::this_thread::sleep_until(begin +
                                          std::chrono::microseconds(int64_t((at + frames) * 1e6 / 16000)));
            QCoreApplication::processEvents();
        }
        // Only finish is timed. The seconds spent speaking stay out because the benchmark reports
        // manual time.
        QElapsedTimer clock;
        clock.start();
        auto transcript = await(service->finish());
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        const std::string* text = transcript ? std::get_if<std::string>(&*transcript) : nullptr;
        // An empty text is an error here, since giving up early would otherwise pass for a fast
        // finish.
        if (!text || text->empty())
            state.SkipWithError("nothing recognized");
    }
}
// The count is fixed because each iteration plays the speech in real time: five take at least 26 s
// for each argument.
BENCHMARK(BM_PocketSphinxFinish)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The application object comes first, since the benchmarks turn its event loop. Initialize then
// takes the benchmark library's own options out of argv.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
