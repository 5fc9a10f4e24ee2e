// Capture from a real PulseAudio server with virtual microphones, conversion, and the real PocketSphinx
// recognizer on recorded and synthesized speech.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "PulseTestServer.h"
#include "SpeechFakes.h"
#include "platform/linux/audio/AudioEnginePulse.h"
#include "platform/linux/speech/SpeechAnalyzerPocketSphinx.h"
#include "platform/linux/speech/SpeechPlatformLinux.h"
#include "speech/SpeechAssetManager.h"
#include "speech/SpeechService.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using quillet::SpeechAssetManager;
using quillet::SpeechService;
using quillet::SpeechStep;
using quillet::platform::AudioEnginePulse;
using quillet::platform::SpeechAnalyzerPocketSphinx;
using quillet::platform::SpeechPlatformLinux;
using quillet::platform::SpeechRecognizerChoice;
using namespace quillet::test;

namespace {

const std::filesystem::path kTestData = "/usr/share/pocketsphinx/test/data/librivox";
// The word error rates measured on the part of the recognition set below (8.5%, and 6.1% for the
// 8 kHz voice; 10.3% and 6.1% with the stock language weight), plus a margin. With the cepstral mean
// carried from one recording to the next, the 8 kHz voice alone made 65% errors.
constexpr double kSetErrorBound = 0.11;
constexpr double kEightKilohertzErrorBound = 0.12;

struct Clip {
    std::string file;
    std::string transcript;
};

const std::vector<Clip>& librivoxClips() {
    static const std::vector<Clip> clips = {
        {"sense_and_sensibility_01_austen_64kb-0870.wav",
         "and mister john dashwood had then leisure to consider how much there might be prudently in his "
         "power to do "
         "for them"},
        {"sense_and_sensibility_01_austen_64kb-0880.wav", "he was not an ill disposed young man"},
        {"sense_and_sensibility_01_austen_64kb-0890.wav",
         "unless to be rather cold hearted and rather selfish is to be ill disposed"},
        {"sense_and_sensibility_01_austen_64kb-0920.wav",
         "had he married a more a amiable woman he might have been made still more respectable than he was"},
        {"sense_and_sensibility_01_austen_64kb-0930.wav", "he might even have been made amiable himself"},
    };
    return clips;
}

SpeechRecognizerChoice pocketSphinx(const std::string&) {
    return {SpeechRecognizerChoice::Backend::pocketSphinx, {}, {}, {}, {}, {}};
}

// The session must provide what these tests need; outside it they may skip.
bool required() {
    return std::getenv("QUILLET_TEST_SESSION") != nullptr;
}

// A platform whose asset check takes a while, as a first download would.
class SlowPlatform final : public quillet::platform::SpeechPlatform {
public:
    explicit SlowPlatform(quillet::platform::SpeechPlatform& inner)
        : m_inner(inner) {}
    void checkAssets(const std::string& locale) override {
        std::this_thread::sleep_for(1500ms);
        m_inner.checkAssets(locale);
    }
    std::unique_ptr<quillet::platform::SpeechAnalyzer> makeAnalyzer(const std::string& locale) override {
        return m_inner.makeAnalyzer(locale);
    }

private:
    quillet::platform::SpeechPlatform& m_inner;
};

// Decodes samples (16 kHz mono) directly, without capture.
std::string recognize(const std::vector<float>& samples, const std::vector<std::string>& context = {}) {
    SpeechAnalyzerPocketSphinx analyzer;
    analyzer.setContext(context);
    analyzer.prepareToAnalyze({16000, 1});
    auto input = std::make_shared<quillet::platform::AnalyzerInputStream>();
    for (std::size_t at = 0; at < samples.size(); at += 1024) {
        const auto frames = uint32_t(std::min<std::size_t>(1024, samples.size() - at));
        auto buffer = std::make_shared<quillet::platform::AudioPcmBuffer>(
            quillet::platform::AudioFormat{16000, 1}, frames);
        buffer->setFrameLength(frames);
        std::copy_n(samples.begin() + std::ptrdiff_t(at), frames, buffer->floatChannelData(0));
        input->yield(buffer);
    }
    input->finish();
    analyzer.start(input);
    std::string text;
    auto results = analyzer.results();
    while (auto result = results->next())
        if (result->isFinal)
            text += result->text;
    return text;
}

// One recording through the whole chain: capture from the server's default source, conversion,
// recognition. Returns the final text and the partial texts.
struct Recording {
    std::string text;
    std::vector<std::string> partials;
};

Recording record(PulseTestServer& server, const std::string& source, const std::vector<float>& speech,
                 SpeechAssetManager& assets, quillet::platform::SpeechPlatform& platform,
                 std::vector<std::string> context = {}) {
    Recording recording;
    TestAudioSystem audio([s = server.server()] { return std::make_unique<AudioEnginePulse>(s); });
    auto service = std::make_shared<SpeechService>(audio, platform, assets);
    service->onPartialText = [&](const std::string& text) { recording.partials.push_back(text); };
    EXPECT_EQ(service->startCapture(), SpeechStep{});
    server.feeder(source).play(speech);
    EXPECT_EQ(runTask(service->prepareAnalyzer("en_US", std::move(context)), 20s), SpeechStep{});
    while (!server.feeder(source).idle())
        spinFor(20ms);
    spinFor(300ms); // the trailing silence, so the end of the last word is heard
    auto text = transcriptText(runTask(service->finish(), 20s));
    EXPECT_TRUE(text);
    recording.text = text.value_or("");
    return recording;
}

} // namespace

TEST(PocketSphinx, RecognizesTheRecordedClipsWithinTheErrorBound) {
    double errors = 0;
    double words = 0;
    for (const Clip& clip : librivoxClips()) {
        const std::string text = recognize(readAudioFile(kTestData / clip.file));
        const double count = double(std::count(clip.transcript.begin(), clip.transcript.end(), ' ') + 1);
        errors += wordErrorRate(clip.transcript, text) * count;
        words += count;
        std::cout << "[ wer ] " << clip.file << ": " << text << '\n';
    }
    std::cout << "[ wer ] librivox " << errors / words << '\n';
    EXPECT_LE(errors / words, 0.35);
}

TEST(PocketSphinx, TheUsersWordsPullRecognitionTowardsThem) {
    const std::string sentence = "please send the quillet notes to wordloom before friday";
    int rate = 0;
    const auto speech = synthesize(sentence, &rate);
    ASSERT_EQ(rate, 16000);
    const std::string plain = recognize(speech);
    const std::string biased = recognize(speech, {"Quillet", "Wordloom", "quillet notes"});
    std::cout << "[ bias ] without: " << plain << "\n[ bias ] with: " << biased << '\n';
    EXPECT_LT(wordErrorRate(sentence, biased), wordErrorRate(sentence, plain));
    EXPECT_LE(wordErrorRate(sentence, biased), 0.2);
    EXPECT_EQ(SpeechAnalyzerPocketSphinx::pronunciation("quillet"), "K W IH L EH T");

    // General sentences stay as they were.
    double plainErrors = 0;
    double biasedErrors = 0;
    for (int index : {3, 4}) {
        const Clip& clip = librivoxClips()[std::size_t(index)];
        const auto audio = readAudioFile(kTestData / clip.file);
        plainErrors += wordErrorRate(clip.transcript, recognize(audio));
        biasedErrors +=
            wordErrorRate(clip.transcript, recognize(audio, {"Quillet", "Wordloom", "quillet notes"}));
    }
    std::cout << "[ bias ] general WER without " << plainErrors / 2 << ", with " << biasedErrors / 2 << '\n';
    EXPECT_LE(biasedErrors, plainErrors + 0.1);
}

// Word errors over part of the recognition set, one decoder reused in an order that changes voice and
// source format (8 kHz mono, 48 kHz stereo) from one recording to the next. The bound is the measured
// rate plus a margin; the mean carried from the recording before gave about twice the errors.
TEST(PocketSphinx, TheRecognitionSetStaysWithinItsMeasuredErrorRate) {
    std::vector<RecognitionSample> set;
    for (const std::string& voice : recognitionVoices()) {
        for (std::size_t i : {0, 2, 6})
            set.push_back(synthesizedSample(dictationSentences()[i], voice, false));
        for (std::size_t i : {0, 3})
            set.push_back(synthesizedSample(dictationCommands()[i], voice, true));
    }
    // Interleaved: every recording follows one of another voice.
    std::vector<RecognitionSample> ordered;
    for (std::size_t step = 0; step < 5; ++step)
        for (std::size_t voice = 0; voice < 5; ++voice)
            ordered.push_back(set[voice * 5 + (step + voice) % 5]);
    double errors = 0;
    double words = 0;
    double eightKilohertzErrors = 0;
    double eightKilohertzWords = 0;
    for (const RecognitionSample& sample : ordered) {
        const std::string text = recognize(sample.speech);
        const double count = double(std::count(sample.transcript.begin(), sample.transcript.end(), ' ') + 1);
        const double e = wordErrorRate(sample.transcript, text) * count;
        errors += e;
        words += count;
        if (sample.group.starts_with("kal ") || sample.group == "kal") {
            eightKilohertzErrors += e;
            eightKilohertzWords += count;
        }
        std::cout << "[ wer ] " << sample.name << " -> " << text << '\n';
    }
    std::cout << "[ wer ] set " << errors / words << ", 8 kHz voice "
              << eightKilohertzErrors / eightKilohertzWords << '\n';
    EXPECT_LE(errors / words, kSetErrorBound);
    EXPECT_LE(eightKilohertzErrors / eightKilohertzWords, kEightKilohertzErrorBound);
}

// The reused decoder starts every recording afresh: the same audio gives the same text whatever was
// recognized before it (an 8 kHz voice, a different speaker).
TEST(PocketSphinx, ARecordingIsNotShapedByTheRecordingsBefore) {
    const RecognitionSample probes[] = {
        recordedSample(recordedClipDirectory() / recordedClips()[4].first, recordedClips()[4].second),
        synthesizedSample(dictationCommands()[0], "kal16", true),
        synthesizedSample(dictationSentences()[4], "awb", false),
    };
    const RecognitionSample before[] = {
        synthesizedSample(dictationSentences()[8], "kal", false),
        synthesizedSample(dictationSentences()[8], "slt", false),
    };
    for (const RecognitionSample& probe : probes) {
        SCOPED_TRACE(probe.name);
        std::vector<std::string> texts;
        for (const RecognitionSample& previous : before) {
            recognize(previous.speech);
            texts.push_back(recognize(probe.speech));
        }
        std::cout << "[ leak ] " << texts[0] << " | " << texts[1] << '\n';
        EXPECT_EQ(texts[0], texts[1]);
    }
}

// Prewarm loads the embedded model only for a language that uses it.
TEST(SpeechPlatformLinuxPrewarm, LoadsOnlyWhatTheLanguageUses) {
    // A model folder of its own, so that decoders other tests left in the pool do not count.
    TemporaryDirectory directory;
    const auto stock = SpeechAnalyzerPocketSphinx::defaultModelDirectory();
    for (const char* part : {"en-us", "en-us.lm.bin", "cmudict-en-us.dict"})
        std::filesystem::create_symlink(stock / part, directory.path() / part);
    struct Case {
        std::string locale;
        SpeechRecognizerChoice::Backend backend;
        std::size_t loaded;
    };
    const Case cases[] = {
        {"ja_JP", SpeechRecognizerChoice::Backend::pocketSphinx, 0},
        {"ja_JP", SpeechRecognizerChoice::Backend::whisperServer, 0},
        {"en_US", SpeechRecognizerChoice::Backend::whisperServer, 0},
        {"en_US", SpeechRecognizerChoice::Backend::none, 0},
        {"en_US", SpeechRecognizerChoice::Backend::pocketSphinx, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        SpeechPlatformLinux platform(
            std::make_shared<quillet::platform::LocalHttpClient>(),
            [&](const std::string&) {
                return SpeechRecognizerChoice{c.backend, "http://127.0.0.1:9", {}, {}, {}, {}};
            },
            directory.path());
        platform.prewarm(c.locale);
        EXPECT_EQ(SpeechAnalyzerPocketSphinx::idleDecoders(directory.path()), c.loaded);
    }
}

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.running()) {
            if (required())
                FAIL() << "no PulseAudio server could be started";
            GTEST_SKIP() << "pulseaudio is not available";
        }
    }

    PulseTestServer server;
    SpeechPlatformLinux platform{std::make_shared<quillet::platform::LocalHttpClient>(), pocketSphinx};
    SpeechAssetManager assets{platform};
};

TEST_F(PulseCapture, RecordedAndSynthesizedSpeechEndToEnd) {
    server.addSource("mic", 16000, 1, 3.0);
    server.setDefaultSource("mic");
    struct Case {
        std::string name;
        std::vector<float> speech;
        std::string transcript;
    };
    std::vector<Case> cases;
    for (int index : {3, 4})
        cases.push_back({librivoxClips()[std::size_t(index)].file,
                         readAudioFile(kTestData / librivoxClips()[std::size_t(index)].file),
                         librivoxClips()[std::size_t(index)].transcript});
    int rate = 0;
    const std::string synthesized = "the meeting starts at nine tomorrow morning";
    cases.push_back({"flite", synthesize(synthesized, &rate), synthesized});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording recording = record(server, "mic", c.speech, assets, platform);
        std::cout << "[ capture ] " << c.name << ": " << recording.text << '\n';
        EXPECT_LE(wordErrorRate(c.transcript, recording.text), 0.35) << recording.text;
        ASSERT_FALSE(recording.partials.empty());
        EXPECT_EQ(recording.partials.back(), recording.text) << "the last partial is the final text";
    }
}

TEST_F(PulseCapture, SpeechBeforeTheRecognizerIsReadyIsNotLost) {
    server.addSource("mic", 16000, 1, 3.0);
    server.setDefaultSource("mic");
    SlowPlatform slow(platform);
    SpeechAssetManager slowAssets(slow);
    // The whole clip is spoken (at three times real time) before the 1.5 s preparation ends.
    const Clip& clip = librivoxClips()[4];
    const Recording recording = record(server, "mic", readAudioFile(kTestData / clip.file), slowAssets, slow);
    EXPECT_LE(wordErrorRate(clip.transcript, recording.text), 0.35) << recording.text;
    EXPECT_EQ(normalizedWords(recording.text).substr(0, 8), "he might") << recording.text;
}

// The user plugs a headset (48 kHz stereo), switches to a phone line (8 kHz mono) and back; each first
// recording after a switch is recognized as well as any other.
TEST_F(PulseCapture, TheFirstRecordingAfterTheSourceChangedIsRecognized) {
    server.addSource("headset", 48000, 2, 3.0);
    server.addSource("phone", 8000, 1, 3.0);
    struct Step {
        std::string source;
        std::string voice;
        std::string sentence;
        int rate;
        int channels;
    };
    const Step steps[] = {
        {"headset", "slt", dictationSentences()[6], 48000, 2},
        {"phone", "kal", dictationSentences()[2], 8000, 1},
        {"headset", "rms", dictationSentences()[5], 48000, 2},
    };
    double errors = 0;
    double words = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.source);
        server.setDefaultSource(step.source);
        int rate = 0;
        const auto voice = synthesize(step.sentence, step.voice, &rate);
        const auto speech = convertAudio(voice, rate, 1, step.rate, step.channels);
        const Recording recording = record(server, step.source, speech, assets, platform);
        const double count = double(std::count(step.sentence.begin(), step.sentence.end(), ' ') + 1);
        const double rateOfErrors = wordErrorRate(step.sentence, recording.text);
        std::cout << "[ switch ] " << step.source << ": " << recording.text << " (" << rateOfErrors << ")\n";
        // Repeated runs recognize all three without an error. Where the speech starts, which capture
        // timing moves by a few milliseconds, moves a sentence's errors by a word or two: the margin.
        // Audio lost on the way from the audio server to the recognizer gave up to 7 errors in the
        // phone line's 8 words.
        EXPECT_LE(rateOfErrors, 0.34) << recording.text;
        errors += rateOfErrors * count;
        words += count;
    }
    // The decoder state carried across recordings gave 0.30 here.
    EXPECT_LE(errors / words, 0.2);
}

// Microphone changes against the real server: a scripted recognizer records what reached it.
class PulseRecovery : public PulseCapture {
protected:
    void SetUp() override {
        PulseCapture::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        service = std::make_shared<SpeechService>(pulseAudio, fakes, fakeAssets);
        service->onInterruption = [this] { ++interruptions; };
        auto analyzer = std::make_unique<FakeAnalyzer>();
        received = analyzer->record;
        auto holder = std::make_shared<std::unique_ptr<FakeAnalyzer>>(std::move(analyzer));
        fakes.makeAnalyzerFunction = [holder] { return std::move(*holder); };
    }
    void TearDown() override {
        if (service)
            runTask(service->cancel(), 5s);
    }

    void start() {
        ASSERT_EQ(service->startCapture(), SpeechStep{});
        ASSERT_EQ(runTask(service->prepareAnalyzer("en_US", {}), 5s), SpeechStep{});
    }

    // Whether audio near `value` (a constant tone) reached the recognizer.
    bool heard(float value) {
        std::lock_guard guard(received->mutex);
        return std::count_if(received->audio.begin(), received->audio.end(),
                             [&](float s) { return std::abs(s - value) < 0.01f; }) > 1600;
    }

    template <typename Predicate> bool eventually(Predicate done, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            spinFor(20ms);
        }
        return true;
    }

    TestAudioSystem pulseAudio{[this] { return std::make_unique<AudioEnginePulse>(server.server()); }};
    FakeSpeechPlatform fakes;
    SpeechAssetManager fakeAssets{fakes};
    std::shared_ptr<SpeechService> service;
    std::shared_ptr<FakeAnalyzer::Record> received;
    int interruptions = 0;
};

TEST_F(PulseRecovery, SwitchingTheDefaultSourceMidRecordingKeepsListening) {
    server.addSource("mic", 16000, 1);
    server.setDefaultSource("mic");
    server.addSource("headset", 48000, 2);
    start();
    server.feeder("mic").play(std::vector<float>(16000, 0.5f));
    ASSERT_TRUE(eventually([&] { return heard(0.5f); }));
    server.setDefaultSource("headset");
    spinFor(200ms);
    server.feeder("headset").play(std::vector<float>(2 * 48000, 0.25f));
    EXPECT_TRUE(eventually([&] { return heard(0.25f); })) << "the headset is heard after the switch";
    EXPECT_EQ(interruptions, 0);
}

TEST_F(PulseRecovery, ASourceRemovedAndBroughtBackWithinTheBudgetKeepsTheRecording) {
    server.addSource("mic", 16000, 1);
    server.setDefaultSource("mic");
    start();
    server.removeSource("mic");
    spinFor(500ms);
    server.addSource("mic2", 44100, 1);
    server.setDefaultSource("mic2");
    server.feeder("mic2").play(std::vector<float>(44100, 0.3f));
    EXPECT_TRUE(eventually([&] { return heard(0.3f); }));
    EXPECT_EQ(interruptions, 0);
    EXPECT_FALSE(service->isStopped());
}

TEST_F(PulseRecovery, ASourceThatStaysAwayEndsTheRecordingOnce) {
    server.addSource("mic", 16000, 1);
    server.setDefaultSource("mic");
    start();
    server.removeSource("mic");
    ASSERT_TRUE(eventually([&] { return interruptions > 0; }, 10s));
    spinFor(300ms);
    EXPECT_EQ(interruptions, 1);
    EXPECT_TRUE(service->isStopped());
    auto text = transcriptText(runTask(service->finish(), 5s));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "");
    EXPECT_EQ(interruptions, 1) << "never after stop";
}

// A monitor (what the speakers play) made the default source is never taken for the microphone: the
// best microphone is recorded from instead, and the stream returns to the default once it is one.
TEST_F(PulseRecovery, AMonitorMadeDefaultIsNotRecordedFrom) {
    server.addSource("mic", 16000, 1);
    server.addSink("speaker");
    server.setDefaultSource("speaker.monitor");
    start();
    EXPECT_TRUE(eventually([&] { return server.recordingSources() == std::vector<std::string>{"mic"}; }));
    server.feeder("mic").play(std::vector<float>(16000, 0.5f));
    EXPECT_TRUE(eventually([&] { return heard(0.5f); })) << "the microphone is recorded";

    // Made default during the recording.
    server.addSource("headset", 48000, 2);
    server.setDefaultSource("headset");
    EXPECT_TRUE(eventually([&] { return server.recordingSources() == std::vector<std::string>{"headset"}; }));
    server.setDefaultSource("speaker.monitor");
    EXPECT_TRUE(eventually([&] {
        const auto sources = server.recordingSources();
        return sources.size() == 1 && sources[0] != "speaker.monitor";
    }));
    server.feeder("headset").play(std::vector<float>(2 * 48000, 0.25f));
    server.feeder("mic").play(std::vector<float>(16000, 0.25f));
    EXPECT_TRUE(eventually([&] { return heard(0.25f); }));
    EXPECT_NE(server.recordingSources(), std::vector<std::string>{"speaker.monitor"});
    EXPECT_EQ(interruptions, 0);
}

TEST_F(PulseRecovery, AMonitorAloneIsNoMicrophone) {
    server.addSink("speaker");
    server.setDefaultSource("speaker.monitor");
    AudioEnginePulse engine(server.server());
    EXPECT_FALSE(engine.inputFormat().isUsable());
}

TEST_F(PulseRecovery, TheAudioServerGoneAndBackResumesCapture) {
    server.addSource("mic", 16000, 1);
    server.setDefaultSource("mic");
    start();
    server.feeder("mic").play(std::vector<float>(16000, 0.5f));
    ASSERT_TRUE(eventually([&] { return heard(0.5f); }));
    server.restart();
    ASSERT_TRUE(server.running());
    server.addSource("mic", 16000, 1);
    server.setDefaultSource("mic");
    server.feeder("mic").play(std::vector<float>(16000, 0.4f));
    EXPECT_TRUE(eventually([&] { return heard(0.4f); })) << "capture resumed on the new connection";
    EXPECT_EQ(interruptions, 0);
}
