// The speech service over a hand-driven audio engine and a scripted recognizer: levels, buffering,
// replay order, conversion, result texts, the stop/finish/cancel paths and microphone recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <QThreadPool>

#include "SpeechFakes.h"
#include "speech/SpeechAssetManager.h"
#include "speech/SpeechService.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using quillet::RestartClock;
using quillet::RestartQueue;
using quillet::SpeechAssetManager;
using quillet::SpeechCancelled;
using quillet::SpeechFailure;
using quillet::SpeechService;
using quillet::SpeechServiceError;
using quillet::SpeechStep;
using quillet::SpeechTranscript;
using quillet::platform::AudioFormat;
using quillet::platform::AudioPcmBuffer;
using quillet::platform::TranscriptionResult;
using namespace quillet::test;

namespace {

// FakeAnalyzer reports this format by default, so a test that captures in it has no resampler in
// the way and can compare samples exactly.
constexpr AudioFormat kMono16k{16000, 1};
// The format a fresh FakeAudioEngine::State starts with, so a test that leaves the engine's format
// alone captures in it.
constexpr AudioFormat kStereo48k{48000, 2};

// A service over a fake engine and a fake recognizer platform, with what the callbacks saw.
struct Rig {
    // Members are destroyed in reverse order, so the rig lets go of the service before the assets,
    // platform and audio system it was built from. The engine state is shared, so a test can hold
    // on to it after the rig is gone.
    std::shared_ptr<FakeAudioEngine::State> engine = std::make_shared<FakeAudioEngine::State>();
    TestAudioSystem audio{engine};
    FakeSpeechPlatform platform;
    SpeechAssetManager assets{platform};
    std::shared_ptr<SpeechService> service;
    std::vector<std::string> partials;
    std::vector<double> levels;
    int interruptions = 0;

    // Tests pass a simulated clock here to run the retry delays without waiting for them in real
    // time.
    explicit Rig(std::shared_ptr<RestartClock> clock = RestartClock::steady()) {
        service = std::make_shared<SpeechService>(audio, platform, assets, std::move(clock));
        service->onPartialText = [this](const std::string& text) {
            noteThread();
            partials.push_back(text);
        };
        service->onLevel = [this](double level) {
            noteThread();
            levels.push_back(level);
        };
        service->onInterruption = [this] {
            noteThread();
            ++interruptions;
        };
    }
    ~Rig() {
        // The callbacks hold a bare pointer to the rig. Cancelling first ends them before the
        // vectors they write to are destroyed, also when a failed ASSERT left the test early.
        runTask(service->cancel(), 5s);
        EXPECT_EQ(callsOffTheCreatingThread, 0) << "every callback runs on the thread that made the service";
    }

    // The callbacks run on the thread that created the service, never on the audio, result or restart
    // threads.
    void noteThread() {
        // Counts instead of failing on the spot, and the destructor reports the sum. The counter
        // is atomic because a wrong call would come from another thread.
        if (std::this_thread::get_id() != creatingThread)
            ++callsOffTheCreatingThread;
    }
    // Default member initializers run before the constructor's body, so the thread is recorded
    // before the first callback can be installed.
    const std::thread::id creatingThread = std::this_thread::get_id();
    std::atomic<int> callsOffTheCreatingThread = 0;

    // Installs a fake analyzer and returns it (owned by the service once prepared).
    FakeAnalyzer* nextAnalyzer() {
        // Call this before preparing. The returned pointer is good only while the service keeps
        // the analyzer, so tests that look at the results after finish hold their own reference to
        // its record.
        auto analyzer = std::make_unique<FakeAnalyzer>();
        FakeAnalyzer* raw = analyzer.get();
        // std::function needs a copyable target, and a lambda that owns a unique_ptr is not one,
        // hence the shared holder. The function gives the analyzer away once; a second call would
        // return null.
        auto holder = std::make_shared<std::unique_ptr<FakeAnalyzer>>(std::move(analyzer));
        platform.makeAnalyzerFunction = [holder] { return std::move(*holder); };
        return raw;
    }

    // A default SpeechStep is the success value. ASSERT inside a helper leaves just the helper, so
    // the calling test goes on after a failure here.
    void start() { ASSERT_EQ(service->startCapture(), SpeechStep{}); }

    void prepare(std::vector<std::string> context = {}) {
        // Two layers to check: the outer optional is empty when the task did not end in 5 s, the
        // inner step says how it ended.
        auto step = runTask(service->prepareAnalyzer("en_US", std::move(context)), 5s);
        ASSERT_TRUE(step);
        ASSERT_EQ(*step, SpeechStep{});
    }

    // The final text finish gives, or nothing (with a failure) when it gives something else or hangs.
    std::optional<std::string> finish() {
        auto transcript = runTask(service->finish(), 5s);
        if (!transcript) {
            // ADD_FAILURE rather than ASSERT, because the ASSERT macros return without a value and
            // cannot stand in a function that returns one.
            ADD_FAILURE() << "finish did not end";
            return std::nullopt;
        }
        if (const auto* text = std::get_if<std::string>(&*transcript))
            return *text;
        if (const auto* failure = std::get_if<SpeechFailure>(&*transcript))
            ADD_FAILURE() << "finish failed: " << failure->description;
        else
            ADD_FAILURE() << "finish was cancelled";
        return std::nullopt;
    }
};

// Tests the condition before the deadline, so one that already holds costs no wait. Predicates
// that lock the engine's state release it on return, which leaves the other threads free to move
// between two polls.
template <typename Predicate> bool eventually(Predicate done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Spins instead of sleeping: the service's callbacks run on this same thread, so a blocked
        // thread could not receive the results the predicate waits for.
        spinFor(10ms);
    }
    return true;
}

// A preparation running on its own; `ended` and `cancelled` tell how it ended.
struct Preparation {
    // Shared between the test and the coroutine, so the flags stay valid whichever of the two ends
    // first.
    bool ended = false;
    bool cancelled = false;
};

// A QCoro task starts at the call and runs on when the returned object is dropped, so callers
// ignore it. The parameters are taken by value because the coroutine's frame must own them after
// the caller has moved on.
QCoro::Task<> prepareInBackground(std::shared_ptr<SpeechService> service, std::vector<std::string> context,
                                  std::shared_ptr<Preparation> preparation) {
    std::string locale = "en_US";
    SpeechStep step = co_await service->prepareAnalyzer(std::move(locale), std::move(context));
    // Set before `ended`, which is the flag the tests wait for; by then this one has its final
    // value. A failure also ends with `cancelled` false.
    preparation->cancelled = std::holds_alternative<SpeechCancelled>(step);
    preparation->ended = true;
}

} // namespace

// The cases pin the scale as well as the measure: 0.05 gives 0.4, eight times the RMS, while full
// scale gives 1.0, so the level does not grow in proportion all the way up.
TEST(SpeechServiceLevel, FollowsTheRmsOfChannelZero) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        double level;
    } cases[] = {
        {"silence", std::vector<float>(1024, 0.0f), 0.0},
        {"full-scale square wave",
         [] {
             std::vector<float> s(1024);
             for (std::size_t i = 0; i < s.size(); ++i)
                 s[i] = i % 2 ? 1.0f : -1.0f;
             return s;
         }(),
         1.0},
        {"constant magnitude 0.05",
         [] {
             std::vector<float> s(1024);
             // One sample in three is negative, so the plain mean is only about 0.017 while the
             // RMS stays 0.05. Averaging without squaring would miss the expected 0.4.
             for (std::size_t i = 0; i < s.size(); ++i)
                 s[i] = i % 3 ? 0.05f : -0.05f;
             return s;
         }(),
         0.4},
        {"empty buffer", {}, 0.0},
    };
    for (const auto& c : cases) {
        AudioPcmBuffer buffer(kStereo48k, uint32_t(c.samples.size()));
        buffer.setFrameLength(uint32_t(c.samples.size()));
        std::copy(c.samples.begin(), c.samples.end(), buffer.floatChannelData(0));
        // Channel 1 is loud and must not count.
        std::fill(buffer.floatChannelData(1), buffer.floatChannelData(1) + c.samples.size(), 0.9f);
        // Checked before the value is read. The empty buffer belongs here too: it has a level,
        // 0.0, unlike a buffer without channels.
        ASSERT_TRUE(SpeechService::level(buffer).has_value()) << c.name;
        EXPECT_NEAR(*SpeechService::level(buffer), c.level, 1e-5) << c.name;
    }
    // With no channel there is nothing to measure, so the answer is no level rather than silence.
    EXPECT_FALSE(SpeechService::level(AudioPcmBuffer(AudioFormat{16000, 0}, 16)).has_value());
}

TEST(SpeechServiceConversion, OutputCapacityAndCopy) {
    // 1024 frames become 371.5 at 44.1 kHz and 341.3 at 48 kHz. The expected 373 and 343 are those
    // figures rounded up plus one spare frame.
    EXPECT_EQ(SpeechService::outputCapacity(1024, 44100, 16000), 373u);
    EXPECT_EQ(SpeechService::outputCapacity(1024, 48000, 16000), 343u);
    // 48 000 frames a second for 30 seconds.
    EXPECT_EQ(SpeechService::pendingLimit(48000), 1440000);

    AudioPcmBuffer source = constantBuffer(kStereo48k, 100, 0.25f);
    // The last frame of the second channel gets a value of its own, so a copy that took one
    // channel or stopped short would show.
    source.floatChannelData(1)[99] = -0.5f;
    auto copied = SpeechService::copy(source);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->frameLength(), 100u);
    EXPECT_EQ(copied->floatChannelData(1)[99], -0.5f);
    // Changes the source after the copy; shared sample memory would make the next check read 1.0.
    source.floatChannelData(0)[0] = 1.0f;
    EXPECT_EQ(copied->floatChannelData(0)[0], 0.25f) << "the copy is independent";
}

TEST(SpeechServiceCapture, PrewarmLoadsTheAudioSystemAndTheRecognizerOfTheLanguageInTheBackground) {
    auto engine = std::make_shared<FakeAudioEngine::State>();
    TestAudioSystem audio(engine);
    FakeSpeechPlatform platform;
    SpeechService::prewarm(audio, platform, "ja_JP");
    // Polled because the work happens on other threads, which is why the counter is atomic and
    // prewarmed() returns a copy made under its lock.
    EXPECT_TRUE(eventually([&] { return audio.enginesMade == 1 && !platform.prewarmed().empty(); }));
    EXPECT_EQ(platform.prewarmed(), std::vector<std::string>{"ja_JP"}) << "only the language asked for";
    // The background work uses the local audio system and platform, so the pool has to be idle
    // before they go out of scope.
    QThreadPool::globalInstance()->waitForDone();
}

TEST(SpeechServiceCapture, PendingAudioStopsAtThirtySecondsButLevelsKeepFlowing) {
    Rig rig;
    rig.engine->format = kStereo48k;
    rig.start();
    const AudioPcmBuffer buffer = constantBuffer(kStereo48k, 1024, 0.05f);
    // 1500 buffers of 1024 frames are 1 536 000 frames, 32 seconds at 48 kHz. No recognizer is
    // prepared, so nothing drains the pending audio and the limit is passed. After 1406 buffers
    // there are 1 439 744 frames, still below it.
    for (int i = 0; i < 1500; ++i)
        ASSERT_TRUE(deliver(*rig.engine, buffer));
    // 1407 buffers reach 1 440 768 frames: the one that crosses the limit is kept, the rest dropped.
    EXPECT_EQ(rig.service->pendingFrames(), 1407 * 1024);
    // The levels reach this thread only while it spins. Waiting for exactly 1500 shows that the
    // buffers dropped from the pending audio were metered too.
    EXPECT_TRUE(eventually([&] { return rig.levels.size() == 1500; }));
    EXPECT_NEAR(rig.levels.back(), 0.4, 1e-5);
}

TEST(SpeechServiceCapture, StartTwiceAfterStopWithoutInputOrWhenTheEngineFails) {
    {
        Rig rig;
        rig.start();
        // A second start is answered as cancelled and does not disturb the capture that is
        // running.
        EXPECT_EQ(rig.service->startCapture(), SpeechStep{SpeechCancelled{}});
        rig.service->stopInput();
        rig.service->stopInput(); // idempotent
        // A stopped service stays stopped: one service serves one recording.
        EXPECT_EQ(rig.service->startCapture(), SpeechStep{SpeechCancelled{}});
    }
    {
        Rig rig;
        // A rate and channel count of zero is how the engine reports that there is no microphone.
        rig.engine->format = AudioFormat{0, 0};
        EXPECT_EQ(rig.service->startCapture(), SpeechStep{SpeechFailure{"利用できるマイクがありません。"}});
        EXPECT_EQ(SpeechServiceError::noInput().description(), "利用できるマイクがありません。");
        EXPECT_FALSE(rig.engine->tap);
    }
    {
        Rig rig;
        // Just one start would fail, so a retry inside startCapture would succeed. The failure
        // below shows that the first start reports its error at once.
        rig.engine->startFailures = 1;
        EXPECT_EQ(rig.service->startCapture(), SpeechStep{SpeechFailure{"start failed"}})
            << "the engine's own text";
        EXPECT_FALSE(rig.engine->tap) << "the failed start undid its tap";
        EXPECT_TRUE(rig.engine->observers.empty());
        EXPECT_TRUE(rig.service->isStopped());
    }
}

TEST(SpeechServiceCapture, NothingIsStoredOrMeteredAfterStop) {
    Rig rig;
    rig.start();
    // A copy of the block outlives removeTap, which clears the one in the state. Calling it
    // directly gets past deliver(), which would find no tap and return false.
    auto tap = rig.engine->tap; // a buffer already on its way when the tap goes
    rig.service->stopInput();
    EXPECT_FALSE(rig.engine->tap);
    tap(constantBuffer(kStereo48k, 1024, 0.5f));
    // Time for a level to arrive if one had been posted by mistake; without it the empty list
    // would prove nothing.
    spinFor(50ms);
    EXPECT_EQ(rig.service->pendingFrames(), 0);
    EXPECT_TRUE(rig.levels.empty());
}

TEST(SpeechServiceRecognition, PendingAudioIsReplayedInCaptureOrderBeforeLiveAudio) {
    Rig rig;
    rig.engine->format = kMono16k; // the recognizer's own format: samples pass unchanged
    FakeAnalyzer* analyzer = rig.nextAnalyzer();
    auto record = analyzer->record;
    // Holds the preparation until the test lets it go. A shared_future is used because the hook is
    // a std::function and must be copyable. The wait has to happen off the test's thread, or
    // release below could not be reached.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    analyzer->onPrepare = [released] { released.wait(); };

    rig.start();
    std::vector<float> expected;
    auto send = [&](int index) {
        // A different constant for each buffer, so a lost, doubled or swapped one changes the
        // recorded sequence.
        const float value = float(index) / 1000.0f;
        ASSERT_TRUE(deliver(*rig.engine, constantBuffer(kMono16k, 160, value)));
        expected.insert(expected.end(), 160, value);
    };
    // Ten buffers before the preparation, ten while it is held and ten after it make 30 x 160 =
    // 4800 samples. They cover the stored audio, the audio arriving meanwhile and the live audio.
    for (int i = 0; i < 10; ++i)
        send(i);
    // Buffers keep arriving while the recognizer is being prepared.
    auto preparation = std::make_shared<Preparation>();
    prepareInBackground(rig.service, {"Quillet", "Wordloom"}, preparation);
    for (int i = 10; i < 20; ++i)
        send(i);
    release.set_value();
    ASSERT_TRUE(eventually([&] { return preparation->ended; }));
    EXPECT_FALSE(preparation->cancelled);
    for (int i = 20; i < 30; ++i)
        send(i);
    auto text = rig.finish();
    ASSERT_TRUE(text);
    std::lock_guard guard(record->mutex);
    // Exact equality is possible because capture and recognizer share one format and the values
    // are not resampled.
    EXPECT_EQ(record->audio, expected);
    EXPECT_EQ(record->context, (std::vector<std::string>{"Quillet", "Wordloom"}));
}

TEST(SpeechServiceRecognition, AFormatChangeBetweenBuffersRebuildsTheConverter) {
    Rig rig;
    rig.engine->format = kMono16k;
    auto record = rig.nextAnalyzer()->record;
    rig.start();
    rig.prepare();
    for (int i = 0; i < 10; ++i)
        deliver(*rig.engine, constantBuffer(kMono16k, 1600, 0.5f));
    // Only the buffers change format here; the engine still reports 16 kHz mono and posts no
    // notification. The service has to go by the format each buffer carries.
    for (int i = 0; i < 10; ++i)
        deliver(*rig.engine, constantBuffer(kStereo48k, 4800, 0.25f));
    for (int i = 0; i < 10; ++i)
        deliver(*rig.engine, constantBuffer(AudioFormat{8000, 1}, 800, 0.125f));
    ASSERT_TRUE(rig.finish());
    std::lock_guard guard(record->mutex);
    // 1 s at 16 kHz passes unchanged; 1 s at 48 kHz stereo and 1 s at 8 kHz mono become 16 000 mono
    // frames each, the last milliseconds of a format still in its resampler's filter included.
    EXPECT_NEAR(double(record->audio.size()), 48000.0, 4.0);
    ASSERT_GE(record->audio.size(), 40000u);
    EXPECT_FLOAT_EQ(record->audio[100], 0.5f);
    // Looks at the middle of the second stretch, half a second from either change of format, where
    // the resampler's filter has settled.
    EXPECT_NEAR(record->audio[16000 + 8000], 0.25f, 0.01f);
    EXPECT_NEAR(record->audio[32000 + 8000], 0.125f, 0.01f);
}

TEST(SpeechServiceRecognition, PartialAndFinalTextsFollowResultOrder) {
    Rig rig;
    rig.engine->format = kMono16k;
    FakeAnalyzer* analyzer = rig.nextAnalyzer();
    // The flag marks a final result. The fake publishes one entry after each buffer, so the four
    // deliveries below play the whole script and `finalResults` follows when the input ends.
    analyzer->script = {{"A", false}, {"AB", false}, {"AB1", true}, {"C", false}};
    analyzer->finalResults = {{"C2", true}};
    rig.start();
    rig.prepare();
    for (int i = 0; i < 4; ++i)
        deliver(*rig.engine, constantBuffer(kMono16k, 160, 0.1f));
    auto text = rig.finish();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "AB1C2");
    // A result that is not final is replaced by the next: A, AB and AB1 take each other's place.
    // AB1 is final and stays, so C is shown behind it until the final C2 replaces C.
    EXPECT_EQ(rig.partials, (std::vector<std::string>{"A", "AB", "AB1", "AB1C", "AB1C2"}));
}

// Whatever the recognizer, no control character but tab and line feed reaches the live or final text.
TEST(SpeechServiceRecognition, ControlCharactersOfAnyRecognizerNeverReachTheTexts) {
    using namespace std::string_literals;
    Rig rig;
    rig.engine->format = kMono16k;
    FakeAnalyzer* analyzer = rig.nextAnalyzer();
    // The s suffix keeps the zero byte inside the string; a plain literal would end there. The
    // second entry holds an escape, a delete and U+0085 as two UTF-8 bytes. Only the escape
    // character itself goes, so the printable [2J after it stays.
    analyzer->script = {{"ab\0c"s, false}, {"abc\x1B[2J\x7F\xC2\x85"s, true}};
    analyzer->finalResults = {{"\t1\r\n2\0"s, true}};
    rig.start();
    rig.prepare();
    for (int i = 0; i < 2; ++i)
        deliver(*rig.engine, constantBuffer(kMono16k, 160, 0.1f));
    auto text = rig.finish();
    ASSERT_TRUE(text);
    // The carriage return goes and the line feed stays, so a Windows line ending becomes a plain
    // one.
    EXPECT_EQ(*text, "abc[2J\t1\n2");
    EXPECT_EQ(rig.partials, (std::vector<std::string>{"abc", "abc[2J", "abc[2J\t1\n2"}));
}

TEST(SpeechServiceRecognition, FinishWithoutRecognizerOrBeforePreparationEndsGivesEmptyText) {
    {
        // Audio was captured but no recognizer was ever prepared: finish still ends, with an empty
        // text rather than a failure.
        Rig rig;
        rig.start();
        auto text = rig.finish();
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "");
    }
    {
        Rig rig;
        FakeAnalyzer* analyzer = rig.nextAnalyzer();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        analyzer->onPrepare = [released] { released.wait(); };
        rig.start();
        auto preparation = std::make_shared<Preparation>();
        prepareInBackground(rig.service, {}, preparation);
        // Gives the preparation time to reach the hook, so that finish meets one that is really
        // under way.
        spinFor(50ms);
        // The hook is still held here, so finish must return without waiting for the preparation
        // to end.
        auto text = rig.finish();
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "");
        // Released after finish on purpose: a preparation that completes late has to end as
        // cancelled and not revive the service.
        release.set_value();
        ASSERT_TRUE(eventually([&] { return preparation->ended; }));
        EXPECT_TRUE(preparation->cancelled);
    }
}

TEST(SpeechServiceRecognition, CancelAtEveryStageEndsEverythingWithoutLateCallbacks) {
    // The stages add up: capturing starts the engine, preparing also holds a preparation at its
    // hook, and streaming waits until the recognizer is running.
    enum class Stage { beforeCapture, capturing, preparing, streaming };
    for (Stage stage : {Stage::beforeCapture, Stage::capturing, Stage::preparing, Stage::streaming}) {
        SCOPED_TRACE(int(stage));
        Rig rig;
        rig.engine->format = kMono16k;
        FakeAnalyzer* analyzer = rig.nextAnalyzer();
        // One result goes out per buffer and the feeder sends at most one buffer a millisecond, so
        // 1000 results outlast both waits below and partial texts are still due when the cancel
        // comes.
        analyzer->script = std::vector<TranscriptionResult>(1000, TranscriptionResult{"x", false});
        auto record = analyzer->record;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        if (stage == Stage::preparing)
            analyzer->onPrepare = [released] { released.wait(); };
        auto preparation = std::make_shared<Preparation>();
        if (stage != Stage::beforeCapture)
            rig.start();
        if (stage == Stage::preparing || stage == Stage::streaming) {
            prepareInBackground(rig.service, {}, preparation);
            if (stage == Stage::streaming) {
                ASSERT_TRUE(eventually([&] { return preparation->ended; }));
            }
        }
        // Audio and results keep coming from another thread while the cancel runs.
        std::atomic<bool> feeding = true;
        std::thread feeder([&] {
            while (feeding) {
                // Without a tap, before capture or after the cancel, deliver returns false and the
                // feeder simply goes on.
                deliver(*rig.engine, constantBuffer(kMono16k, 160, 0.2f));
                std::this_thread::sleep_for(1ms);
            }
        });
        spinFor(30ms);
        // In the preparing stage the hook is still held, so cancel must end without the
        // preparation having returned.
        ASSERT_TRUE(runTask(rig.service->cancel(), 5s));
        // Counted as soon as cancel has ended. The feeder keeps running for another 100 ms, so a
        // callback let through afterwards would raise one of these numbers.
        const std::size_t partials = rig.partials.size();
        const std::size_t levels = rig.levels.size();
        release.set_value();
        spinFor(100ms);
        feeding = false;
        feeder.join();
        EXPECT_EQ(rig.partials.size(), partials) << "no partial text after cancel";
        EXPECT_EQ(rig.levels.size(), levels) << "no level after cancel";
        EXPECT_TRUE(rig.service->isStopped());
        if (stage == Stage::beforeCapture) {
            // A cancel that comes before capture is remembered: the later start is refused.
            EXPECT_EQ(rig.service->startCapture(), SpeechStep{SpeechCancelled{}});
        }
        if (stage == Stage::preparing || stage == Stage::streaming) {
            // The background preparation has to end as well, though nobody asks for its result any
            // more.
            EXPECT_TRUE(eventually([&] { return preparation->ended; }));
        }
    }
}

// Microphone change recovery ---------------------------------------------------------------------

TEST(SpeechServiceRecovery, AChangeThatKeepsTheFormatChangesNothing) {
    Rig rig;
    rig.start();
    postConfigurationChange(*rig.engine);
    spinFor(100ms);
    EXPECT_EQ(rig.engine->starts, 1);
    // Called directly, the attempt reports that it is done rather than asking for a retry, because
    // the input matches the running tap.
    EXPECT_EQ(rig.service->restartInput(), SpeechService::RestartResult::done);
}

TEST(SpeechServiceRecovery, UnpluggedMicrophoneComesBackWithinTheRetryBudget) {
    Rig rig;
    rig.start();
    {
        std::lock_guard guard(rig.engine->mutex);
        // Both fields change under the lock because restart attempts read the state from another
        // thread.
        rig.engine->format = AudioFormat{0, 0};
        rig.engine->running = false;
    }
    postConfigurationChange(*rig.engine);
    // At 50 ms apart this uses about six of the 60 retries, so the budget is far from spent when
    // the microphone returns.
    spinFor(300ms); // several retries, 50 ms apart
    EXPECT_FALSE(rig.engine->tap) << "no tap while there is no input";
    {
        std::lock_guard guard(rig.engine->mutex);
        // The new microphone has another format, so a tap in that format can only come from a
        // restart. `running` is left alone: the engine's own start has to set it.
        rig.engine->format = AudioFormat{44100, 1};
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(rig.engine->mutex);
        return rig.engine->running && rig.engine->tapFormat == AudioFormat{44100, 1};
    }));
    // Leaves time for an interruption from a retry that was still queued when the restart
    // succeeded.
    spinFor(100ms);
    EXPECT_EQ(rig.interruptions, 0);
    EXPECT_FALSE(rig.service->isStopped());
}

TEST(SpeechServiceRecovery, GivingUpCancelsAndInterruptsExactlyOnce) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> breakIt;
    } cases[] = {
        {"no input for longer than 60 retries",
         [](Rig& rig) {
             std::lock_guard guard(rig.engine->mutex);
             rig.engine->format = AudioFormat{0, 0};
             rig.engine->running = false;
         }},
        {"an engine that will not start",
         [](Rig& rig) {
             std::lock_guard guard(rig.engine->mutex);
             // The new format forces a restart, and 1000 failures are more than the retries can
             // use up, so no attempt succeeds.
             rig.engine->format = AudioFormat{44100, 1};
             rig.engine->startFailures = 1000;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.start();
        c.breakIt(rig);
        // A device change posts several notifications (device gone, default changed): several chains
        // of attempts, still one interruption.
        postConfigurationChange(*rig.engine);
        postConfigurationChange(*rig.engine);
        postConfigurationChange(*rig.engine);
        // This rig runs on the real clock: 60 retries of 50 ms take about 3 s, hence the longer
        // timeout.
        ASSERT_TRUE(eventually([&] { return rig.interruptions > 0; }, 10s));
        // A second chain of attempts that gave up on its own would add its interruption in this
        // time.
        spinFor(200ms);
        EXPECT_EQ(rig.interruptions, 1);
        EXPECT_TRUE(rig.service->isStopped());
        EXPECT_FALSE(rig.engine->tap);
        EXPECT_TRUE(rig.engine->observers.empty());
    }
}

TEST(SpeechServiceRecovery, TheNinthFormatChangeGivesUp) {
    Rig rig;
    rig.engine->format = AudioFormat{16000, 1};
    rig.start();
    for (int change = 1; change <= 9; ++change) {
        // Odd changes go to 48 kHz and even ones to 16 kHz. Capture starts at 16 kHz, so each
        // change differs from the format in use.
        const AudioFormat next{change % 2 ? 48000.0 : 16000.0, 1};
        {
            std::lock_guard guard(rig.engine->mutex);
            rig.engine->format = next;
        }
        postConfigurationChange(*rig.engine);
        if (change < 9) {
            // Waits for each restart before the next change. Two changes seen as one would bring
            // the format back to where it was and not count, and the ninth would no longer be the
            // ninth.
            ASSERT_TRUE(eventually([&] {
                std::lock_guard guard(rig.engine->mutex);
                return rig.engine->tapFormat == next && rig.engine->running;
            })) << "change "
                << change;
            EXPECT_EQ(rig.interruptions, 0);
        }
    }
    ASSERT_TRUE(eventually([&] { return rig.interruptions == 1; }));
    EXPECT_TRUE(rig.service->isStopped());
}

TEST(SpeechServiceRecovery, NoRestartOrInterruptionAfterStop) {
    Rig rig;
    rig.start();
    // Copied before finish, which takes the registration away; the copy stands for a handler the
    // engine had already begun to call.
    std::function<void()> observer = rig.engine->observers.begin()->second;
    ASSERT_TRUE(rig.finish());
    {
        std::lock_guard guard(rig.engine->mutex);
        rig.engine->format = AudioFormat{0, 0};
    }
    observer(); // a notification already on its way
    spinFor(300ms);
    EXPECT_EQ(rig.engine->starts, 1);
    EXPECT_EQ(rig.interruptions, 0);
}

TEST(SpeechServiceRecovery, AServiceReleasedBeforeItsRestartRunsIsLeftAlone) {
    auto rig = std::make_unique<Rig>();
    rig->start();
    // A weak reference shows whether the service is really gone without keeping it alive itself.
    std::weak_ptr<SpeechService> weak = rig->service;
    rig->service->scheduleRestart(100ms);
    auto engine = rig->engine;
    rig->service->stopInput();
    rig.reset();
    // The rig held the last reference, so the queued restart must not hold a strong one; otherwise
    // the service would live until the restart ran.
    EXPECT_TRUE(weak.expired());
    // Passes the 100 ms at which the restart was due. The state is held by its own shared pointer,
    // so the start count can still be read.
    spinFor(200ms);
    EXPECT_EQ(engine->starts, 1);
}

TEST(SpeechServiceRecovery, TheRetryBudgetHoldsForABurstOfNotifications) {
    // 60 retries 50 ms apart: a source that stays away is given up 3 s after it went, however many
    // notifications its removal posted. The clock is simulated, so the test takes no 3 s and the
    // figure is exact.
    for (int notifications : {1, 3, 8}) {
        SCOPED_TRACE(notifications);
        auto clock = std::make_shared<SimulatedRestartClock>();
        Rig rig(clock);
        rig.start();
        {
            std::lock_guard guard(rig.engine->mutex);
            rig.engine->format = AudioFormat{0, 0};
            rig.engine->running = false;
        }
        // Read before the notifications are posted, because the simulated time jumps ahead as soon
        // as the queue has something to wait for.
        const auto removed = clock->now();
        postConfigurationChange(*rig.engine, notifications);
        ASSERT_TRUE(eventually([&] { return rig.interruptions > 0; }, 10s));
        const auto budget = SpeechService::kRetryLimit * SpeechService::kRetryDelay;
        // 60 x 50 ms is 3000 ms, so the accepted range is 2950 to 3050 ms. If eight notifications
        // each drew on the budget separately, it would be spent after roughly 400 ms and fail
        // here.
        EXPECT_GE(clock->elapsedSince(removed), budget - SpeechService::kRetryDelay);
        EXPECT_LE(clock->elapsedSince(removed), budget + SpeechService::kRetryDelay);
        EXPECT_EQ(rig.interruptions, 1);
        EXPECT_TRUE(rig.service->isStopped());
    }
}

TEST(SpeechServiceRecovery, ANotificationDuringAnAttemptIsLookedAtAfterIt) {
    // The first attempt finds the input unchanged; a change posted while it runs must not be lost.
    Rig rig;
    // Capture starts before the hook is set, so the reads made by startCapture are not counted and
    // read number one belongs to an attempt.
    rig.start();
    std::promise<void> reading;
    std::promise<void> changed;
    std::shared_future<void> released = changed.get_future().share();
    std::atomic<int> reads = 0;
    {
        std::lock_guard guard(rig.engine->mutex);
        // The fake calls this hook after copying the format and releasing the lock. The held
        // attempt therefore goes on with the old format while the notifier is free to change it.
        rig.engine->onInputFormat = [&] {
            // The first read by an attempt waits until the format has changed behind its back.
            if (++reads == 1) {
                reading.set_value();
                released.wait();
            }
        };
    }
    std::thread notifier([&] {
        postConfigurationChange(*rig.engine);
        // The format may change only once the attempt has taken its reading; sooner, the first
        // attempt would see the new format and the test would prove nothing.
        reading.get_future().wait();
        {
            std::lock_guard guard(rig.engine->mutex);
            rig.engine->format = AudioFormat{44100, 1};
        }
        // Posted while the attempt is still held, and only then is it released. The attempt itself
        // finds nothing to do, so the restart below has to come from this second notification.
        postConfigurationChange(*rig.engine);
        changed.set_value();
    });
    notifier.join();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(rig.engine->mutex);
        return rig.engine->running && rig.engine->tapFormat == AudioFormat{44100, 1};
    }));
    EXPECT_EQ(rig.interruptions, 0);
}

TEST(RestartQueue, DestroyedWhileWaitingForALaterItemDropsIt) {
    // The queue's thread waits for an item an hour away when the queue goes: the item never runs and
    // the wait does not touch the item once it has been dropped (AddressSanitizer watches this).
    std::atomic<bool> lateRan = false;
    {
        RestartQueue queue("restart-test");
        // Posted first but due last. The item after it still runs at once, so the queue goes by
        // due time and not by order of posting.
        queue.post(std::chrono::hours(1), [&] { lateRan = true; });
        std::promise<void> ran;
        queue.post(0ms, [&] { ran.set_value(); });
        // Once the second item has run, the queue's thread is up and just the late item is left.
        // Leaving the scope must then end its wait, or the test would hang for an hour.
        ran.get_future().wait();
    }
    EXPECT_FALSE(lateRan);
}

TEST(SpeechServiceConversion, AnEmptyBufferNeverFlushesTheResampler) {
    // A zero-length buffer is an empty input to the resampler, which it takes for the end of the
    // stream; the next buffer then crashed inside it.
    const AudioFormat from = kStereo48k;
    auto converter = quillet::platform::AudioConverterSoxr::create(from, kMono16k);
    ASSERT_TRUE(converter);
    auto convert = [&](const AudioPcmBuffer& input) {
        AudioPcmBuffer output(kMono16k, SpeechService::outputCapacity(input.frameLength(), 48000, 16000));
        bool given = false;
        const auto status = converter->convert(output, [&](quillet::platform::AudioConverterInputStatus& s) {
            // std::exchange returns the old flag, so the first call offers the input and later
            // calls report that there is no more for now. The converter thus runs dry and does not
            // take the stream for ended.
            s = std::exchange(given, true) ? quillet::platform::AudioConverterInputStatus::noDataNow
                                           : quillet::platform::AudioConverterInputStatus::haveData;
            return given ? &input : nullptr;
        });
        return std::make_pair(status, output.frameLength());
    };
    EXPECT_EQ(convert(constantBuffer(from, 0, 0.0f)).first,
              quillet::platform::AudioConverterOutputStatus::inputRanDry);
    uint32_t frames = 0;
    for (int i = 0; i < 10; ++i)
        frames += convert(constantBuffer(from, 4800, 0.25f)).second;
    // 48 000 frames make 16 000 at 16 kHz. The bound is lower because this converter is not
    // drained and the resampler's filter may still hold some frames.
    EXPECT_GT(frames, 15000u) << "the stream goes on after the empty buffer";

    // Through the service, which does not hand the empty buffer on at all.
    Rig rig;
    rig.engine->format = kStereo48k;
    auto record = rig.nextAnalyzer()->record;
    rig.start();
    ASSERT_TRUE(deliver(*rig.engine, constantBuffer(kStereo48k, 0, 0.0f))) << "pending, then replayed";
    rig.prepare();
    for (int i = 0; i < 10; ++i) {
        // An empty buffer goes ahead of each full one, so the live path is tried as well as the
        // replay of the pending one above.
        deliver(*rig.engine, constantBuffer(kStereo48k, 0, 0.0f));
        deliver(*rig.engine, constantBuffer(kStereo48k, 4800, 0.25f));
    }
    ASSERT_TRUE(rig.finish());
    std::lock_guard guard(record->mutex);
    EXPECT_EQ(record->emptyBuffers, 0) << "only buffers with audio reach the recognizer";
    EXPECT_GT(record->audio.size(), 15000u);
}

// The audio server hands over what it has, often a few milliseconds at a time. Whatever the buffer
// sizes, every captured frame reaches the recognizer converted, the frames held before the recognizer
// was ready as well as the live ones: a tone keeps its length and its place in time.
TEST(SpeechServiceConversion, NoAudioIsLostWhateverTheBufferSizes) {
    struct Case {
        AudioFormat from;
        std::vector<uint32_t> sizes; // cycled through
    };
    // The sizes go down to a single frame, which at 48 kHz is a third of an output frame: rounding
    // buffer by buffer would lose or add audio. The 16 kHz case covers the path without
    // conversion.
    const Case cases[] = {
        {AudioFormat{8000, 1}, {80}},
        {AudioFormat{8000, 1}, {7, 41, 160, 3, 512}},
        {AudioFormat{44100, 2}, {441, 13, 1024}},
        {kStereo48k, {480, 1, 4800, 96}},
        {kMono16k, {160, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.sampleRate << " Hz, " << c.from.channelCount << " ch");
        Rig rig;
        rig.engine->format = c.from;
        auto record = rig.nextAnalyzer()->record;
        rig.start();
        const auto inputFrames = uint32_t(c.from.sampleRate * 2); // two seconds
        // Computed from the frame's place in the whole recording, so the tone runs on smoothly
        // across buffer borders whatever their sizes.
        const auto tone = [&](uint32_t frame) {
            return 0.5f * float(std::sin(2 * M_PI * 300.0 * double(frame) / c.from.sampleRate));
        };
        uint32_t at = 0;
        bool prepared = false;
        for (std::size_t i = 0; at < inputFrames; ++i) {
            // std::exchange makes this happen once, at the first buffer that begins half a second
            // or more into the recording.
            if (at >= inputFrames / 4 && !std::exchange(prepared, true))
                rig.prepare(); // a quarter of the audio waits for the recognizer
            // Trims the last buffer so that the total is exact. For 8 kHz with five sizes, 22
            // rounds of 723 frames give 15 906; then 7 and 41 follow and the 160 is cut to 46,
            // which makes 16 000.
            const uint32_t frames = std::min(c.sizes[i % c.sizes.size()], inputFrames - at);
            AudioPcmBuffer input(c.from, frames);
            input.setFrameLength(frames);
            for (uint32_t ch = 0; ch < c.from.channelCount; ++ch)
                for (uint32_t f = 0; f < frames; ++f)
                    input.floatChannelData(ch)[f] = tone(at + f);
            ASSERT_TRUE(deliver(*rig.engine, input));
            at += frames;
        }
        ASSERT_TRUE(rig.finish());
        std::lock_guard guard(record->mutex);
        const std::vector<float>& converted = record->audio;
        // The resampler's filter is drained when the recording ends: every frame is there, converted.
        EXPECT_NEAR(double(converted.size()), 32000.0, 2.0);
        // Besides sparing a pointless comparison, this protects the loop's bound: the size is
        // unsigned, and subtracting 400 from a smaller one would wrap to a huge number.
        if (converted.size() < 16000)
            continue;
        // A frame lost or doubled on the way shifts the tone from there on.
        double error = 0;
        // Leaves out 400 frames, 25 ms, at either end, where the filter sees the tone begin or
        // stop.
        for (std::size_t n = 400; n < converted.size() - 400; ++n) {
            const double expected = 0.5 * std::sin(2 * M_PI * 300.0 * double(n) / 16000.0);
            error = std::max(error, std::abs(double(converted[n]) - expected));
        }
        // One output frame of shift moves a 300 Hz tone by 0.118 radians, which is an error of up
        // to 0.059 at amplitude 0.5. The bound of 0.05 is just tight enough to catch it.
        EXPECT_LT(error, 0.05);
    }
}
