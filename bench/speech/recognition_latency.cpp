// Key release -> final text with PocketSphinx: speech is delivered in real time through the speech
// service (capture format conversion included) and the time finish() takes is measured, for 5 s
// utterances whose source alternates between 48 kHz stereo and 8 kHz mono (so every recording is the
// first after a change of source), with and without the user's word list. Prints p50 and p95.
// With --whisper and a model folder, the embedded whisper.cpp recognizer instead, in English or (with
// --japanese) on Open JTalk's Japanese, for utterances of about 5 s and 20 s from a 48 kHz stereo
// source; the live texts that arrived while speaking are counted as well.
//
//   bench_recognition_latency [recordings] [--whisper DIR [--japanese]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "PulseTestServer.h"
#include "platform/AudioSystem.h"
#include "platform/linux/audio/AudioConverterSoxr.h"
#include "platform/linux/http/LocalHttpClient.h"
#include "platform/linux/speech/SpeechPlatformLinux.h"
#include "platform/linux/speech/WhisperModelConverter.h"
#include "speech/SpeechAssetManager.h"
#include "speech/SpeechService.h"

using namespace std::chrono_literals;
using namespace quillet::platform;
using quillet::SpeechAssetManager;
using quillet::SpeechService;

namespace {

// An engine whose tap the benchmark calls itself, as the audio thread would.
class ManualEngine;

// Engines made by the benchmark, converters of the capture path.
class ManualAudio final : public quillet::platform::AudioSystem {
public:
    // The factory runs on each makeEngine call, so the caller can build the engine in the format
    // of the current utterance and note its address.
    explicit ManualAudio(std::function<std::unique_ptr<AudioEngine>()> make)
        : m_make(std::move(make)) {}
    std::unique_ptr<AudioEngine> makeEngine() override { return m_make(); }
    std::unique_ptr<quillet::platform::AudioConverter> makeConverter(const AudioFormat& from,
                                                                     const AudioFormat& to) override {
        return quillet::platform::AudioConverterSoxr::create(from, to);
    }

private:
    std::function<std::unique_ptr<AudioEngine>()> m_make;
};

// No audio device is touched: prepare, start and stop do nothing and isRunning stays true. Sound
// moves only when the benchmark calls deliver.
class ManualEngine final : public AudioEngine {
public:
    explicit ManualEngine(AudioFormat format)
        : m_format(format) {}
    AudioFormat inputFormat() override { return m_format; }
    // The requested buffer size and format are ignored. Buffers reach the tap just as deliver gets
    // them, so the caller must build them in the format that inputFormat reports.
    void installTap(uint32_t, AudioFormat, TapBlock block) override {
        std::lock_guard guard(mutex);
        tap = std::move(block);
    }
    // Takes the lock that deliver holds during a tap call, so when this returns no call is still
    // running and later buffers are dropped.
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
    // The tap runs with the mutex held. A tap that installed or removed a tap on this same engine
    // would deadlock, since std::mutex is not recursive.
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

// Lets plain code wait for a coroutine by turning the Qt event loop until the task has finished.
// The result is empty if 60 s pass first.
template <typename T> std::optional<T> await(QCoro::Task<T> task) {
    std::optional<T> result;
    bool done = false;
    // Everything comes in as a parameter and nothing is captured: a coroutine keeps its parameters
    // in its own frame, while captures would go away with the lambda object.
    auto runner = [](QCoro::Task<T> inner, std::optional<T>& out, bool& finished) -> QCoro::Task<> {
        out = co_await inner;
        finished = true;
    };
    runner(std::move(task), result, done);
    QElapsedTimer clock;
    clock.start();
    // With a time limit processEvents does not wait for events; the pause keeps this thread from
    // taking a core from the recognizer (whisper's two threads on the one core left took 30x longer).
    while (!done && clock.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // When the task completes inside processEvents, this pause still runs before done is
        // checked, so a measured latency includes about 1 ms of it.
        std::this_thread::sleep_for(1ms);
    }
    return result;
}

struct Utterance {
    std::vector<float> samples; // interleaved
    AudioFormat format;
    // The text that was spoken, against which the recognized text is scored.
    std::string transcript;
};

// Nearest rank on a sorted copy; values must not be empty. With 20 values, p = 0.5 gives 0.5 * 19
// + 0.5 = 10, so index 10; p = 0.95 gives 18.55, cut to index 18; p = 1.0 gives 19.5, cut to 19,
// the maximum.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int recordings = 20;
    std::filesystem::path whisperFolder;
    bool japanese = false;
    for (int i = 1; i < argc; ++i) {
        // The folder is taken with ++i, so the loop does not read it again as the number of
        // recordings.
        if (std::strcmp(argv[i], "--whisper") == 0 && i + 1 < argc)
            whisperFolder = argv[++i];
        else if (std::strcmp(argv[i], "--japanese") == 0)
            japanese = true;
        else
            recordings = std::atoi(argv[i]);
    }
    using namespace quillet::test;
    std::vector<std::pair<std::string, std::vector<Utterance>>> sets;
    const std::string locale = japanese ? "ja_JP" : "en_US";
    SpeechRecognizerChoice choice{SpeechRecognizerChoice::Backend::pocketSphinx, {}, {}};
    if (whisperFolder.empty()) {
        // About 5 s each: two sentences.
        const std::string first = dictationSentences()[0] + " " + dictationSentences()[1];
        const std::string second = dictationSentences()[5] + " " + dictationSentences()[8];
        int rate = 0;
        // synthesize writes the voice's sample rate to rate and the next call overwrites it, so
        // each voice is converted before the next one is made.
        const auto slt = synthesize(first, "slt", &rate);
        const Utterance stereo{convertAudio(slt, rate, 1, 48000, 2), {48000, 2}, first};
        const auto kal = synthesize(second, "kal", &rate);
        const Utterance phone{convertAudio(kal, rate, 1, 8000, 1), {8000, 1}, second};
        std::printf("utterances: %.1f s (48 kHz stereo), %.1f s (8 kHz mono)\n",
                    double(stereo.samples.size()) / 2 / 48000, double(phone.samples.size()) / 8000);
        // The order gives the alternation: even recordings take the stereo utterance, odd ones the
        // mono one.
        sets.push_back({"5 s", {stereo, phone}});
    } else {
        choice =
            SpeechRecognizerChoice{SpeechRecognizerChoice::Backend::embedded, {}, {}, {}, {}, whisperFolder};
        // Done before the platform exists, so that work on the model folder falls neither into the
        // prewarm nor into a recording.
        quillet::platform::WhisperModelConverter::ensureConverted(whisperFolder);
        // Sentences joined until the utterance is about `seconds` long, from 48 kHz stereo.
        auto utterance = [&](std::size_t from, double seconds) {
            std::string text;
            std::vector<float> speech;
            // Stops at the first sentence end at or past seconds - 1. For 5 s and sentences of 2.5
            // s each, 2.5 is below 4.0 and a second one is added; 5.0 is not, and the loop ends.
            // The modulo below starts the list again when it runs out.
            for (std::size_t i = from; double(speech.size()) / 16000 < seconds - 1.0; ++i) {
                RecognitionSample sample;
                if (japanese) {
                    // Nothing is resampled on this branch, so the sample must already be 16 kHz
                    // mono, as the length check and the final conversion assume.
                    sample = japaneseSample(japaneseSentences()[i % japaneseSentences().size()]);
                } else {
                    int rate = 0;
                    const std::string& sentence = dictationSentences()[i % dictationSentences().size()];
                    sample.transcript = sentence;
                    sample.speech = synthesize(sentence, "slt", &rate);
                    // The sentences are joined into one array, which works only if they share one
                    // rate.
                    if (rate != 16000)
                        sample.speech = convertAudio(sample.speech, rate, 1, 16000, 1);
                }
                // Japanese sentences are joined without a space; the others get one between them
                // but none at the start.
                text += (text.empty() || japanese ? "" : " ") + sample.transcript;
                speech.insert(speech.end(), sample.speech.begin(), sample.speech.end());
            }
            return Utterance{convertAudio(speech, 16000, 1, 48000, 2), {48000, 2}, text};
        };
        for (double seconds : {5.0, 20.0}) {
            // Starting at sentences 0 and 7 gives the two recordings different openings.
            std::vector<Utterance> utterances = {utterance(0, seconds), utterance(7, seconds)};
            std::printf("utterances of %.0f s: %.1f s, %.1f s\n", seconds,
                        double(utterances[0].samples.size()) / 2 / 48000,
                        double(utterances[1].samples.size()) / 2 / 48000);
            sets.push_back({std::to_string(int(seconds)) + " s", std::move(utterances)});
        }
    }

    // The locale argument is ignored: whichever language is asked for gets the recognizer chosen
    // above.
    SpeechPlatformLinux platform(std::make_shared<quillet::platform::LocalHttpClient>(),
                                 [choice](const std::string&) { return choice; });
    SpeechAssetManager assets(platform);
    // Runs once; the recordings of all sets then share this platform and its assets.
    platform.prewarm(locale);
    for (const auto& [setName, utterances] : sets) {
        for (int withPhrases = 0; withPhrases < 2; ++withPhrases) {
            std::vector<double> latencies;
            double errors = 0;
            int partials = 0;
            double spoken = 0;
            for (int i = 0; i < recordings; ++i) {
                const Utterance& utterance = utterances[std::size_t(i) % utterances.size()];
                // Not owned. The factory below sets it when the service asks for an engine, and it
                // is valid only as long as that engine's owner keeps it.
                ManualEngine* engine = nullptr;
                ManualAudio audio([&] {
                    auto made = std::make_unique<ManualEngine>(utterance.format);
                    engine = made.get();
                    return made;
                });
                auto service = std::make_shared<SpeechService>(audio, platform, assets);
                service->onPartialText = [&](const std::string&) { ++partials; };
                // Capture starts before the recognizer is prepared, but the first buffer is
                // delivered only after preparation has succeeded, so no speech is waiting when
                // recognition begins.
                service->startCapture();
                std::string localeIdentifier = locale;
                std::vector<std::string> phrases;
                if (withPhrases)
                    phrases = japanese ? std::vector<std::string>{"クイレット", "田中", "高橋"}
                                       : std::vector<std::string>{"Quillet", "Wordloom", "Petrova"};
                const auto prepared =
                    await(service->prepareAnalyzer(std::move(localeIdentifier), std::move(phrases)));
                // An empty optional means that the wait timed out; an alternative other than
                // monostate means that preparation itself failed.
                if (!prepared || !std::holds_alternative<std::monostate>(*prepared)) {
                    std::printf("preparation failed\n");
                    return 1;
                }
                const uint32_t channels = utterance.format.channelCount;
                const auto frames = utterance.samples.size() / channels;
                const auto rateHz = utterance.format.sampleRate;
                spoken += double(frames) / rateHz;
                const auto begin = std::chrono::steady_clock::now();
                for (std::size_t at = 0; at < frames; at += 1024) {
                    const auto count = uint32_t(std::min<std::size_t>(1024, frames - at));
                    AudioPcmBuffer buffer(utterance.format, count);
                    buffer.setFrameLength(count);
                    // Splits the interleaved samples into one array per channel. In stereo with at
                    // = 1024, frame 3 of channel 1 comes from (1024 + 3) * 2 + 1 = 2055.
                    for (uint32_t c = 0; c < channels; ++c)
                        for (uint32_t f = 0; f < count; ++f)
                            buffer.floatChannelData(c)[f] = utterance.samples[(at + f) * channels + c];
                    engine->deliver(buffer);
                    // Each deadline is counted from begin, so a late wake-up does not push back
                    // the buffers after it. The first 1024 frames end at 21.3 ms at 48 kHz and at
                    // 128 ms at 8 kHz.
                    std::this_thread::sleep_until(
                        begin + std::chrono::microseconds(int64_t(double(at + count) * 1e6 / rateHz)));
                    // Lets work queued for this thread, such as live texts, run between buffers
                    // instead of piling up until finish.
                    QCoreApplication::processEvents();
                }
                // This is the key release: the last buffer has been delivered and its playing time
                // has passed.
                QElapsedTimer clock;
                clock.start();
                const auto finished = await(service->finish());
                const std::string* text = finished ? std::get_if<std::string>(&*finished) : nullptr;
                latencies.push_back(double(clock.nsecsElapsed()) / 1e6);
                std::printf("  recording %2d: %.0f ms | %s\n", i, latencies.back(),
                            text ? text->c_str() : "");
                // A timeout or an error from finish is scored as an empty text and its latency is
                // kept, so failed recordings still count in the averages.
                errors += japanese ? characterErrorRate(utterance.transcript, text ? *text : std::string())
                                   : wordErrorRate(utterance.transcript, text ? *text : std::string());
            }
            // The error rate is the mean of the rates per recording, so a short utterance weighs
            // as much as a long one.
            std::printf("%s, %s: release -> final text p50 %.0f ms, p95 %.0f ms, max %.0f ms; %s errors "
                        "%.1f%%; %.1f live texts per second spoken\n",
                        setName.c_str(), withPhrases ? "with word list" : "no word list",
                        percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(latencies, 1.0),
                        japanese ? "character" : "word", 100 * errors / recordings, partials / spoken);
        }
    }
    return 0;
}
