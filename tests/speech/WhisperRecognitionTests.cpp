// The embedded whisper.cpp recognizer with the real Whisper checkpoints from the hub: the conversion
// and its failures, recognition over the Japanese and English sets, live text and cancelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "PulseTestServer.h"
#include "model/LanguageAsset.h"
#include "platform/linux/http/LocalHttpClient.h"
#include "platform/linux/speech/SpeechAnalyzerWhisper.h"
#include "platform/linux/speech/SpeechPlatformLinux.h"
#include "platform/linux/speech/WhisperModelConverter.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using namespace quillet::platform;
using namespace quillet::test;

namespace {

// The character and word error rates the default models make on the sets (bench_recognition_accuracy:
// base 5.3% in Japanese, base.en 3.7% in English), plus a margin for a different thread count's
// rounding.
constexpr double kJapaneseErrorBound = 0.08;
constexpr double kEnglishErrorBound = 0.05;
// A dictation decoded in pieces while it arrives (below).
constexpr double kPiecewiseErrorBound = 0.18;

bool required() {
    return std::getenv("QUILLET_TEST_SESSION") != nullptr;
}

// The model's folder in the test model cache, fetched from the hub when missing; empty when that
// failed.
std::filesystem::path modelFolder(const std::string& id) {
    const quillet::LanguageAsset* asset = quillet::findLanguageAsset(id);
    if (!asset)
        return {};
    std::string command = std::string(QUILLET_SOURCE_DIR) + "/scripts/fetch-test-model " + asset->repository +
                          " " + asset->revision;
    for (const quillet::LanguageAssetFile& file : asset->files)
        command += " " + file.path;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    char line[4096] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    if (pclose(pipe) != 0 || !read)
        return {};
    std::string folder = line;
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r'))
        folder.pop_back();
    return folder;
}

#define MODEL_OR_SKIP(variable, id)                                                                          \
    const std::filesystem::path variable = modelFolder(id);                                                  \
    if (variable.empty()) {                                                                                  \
        if (required())                                                                                      \
            FAIL() << "could not fetch " << id << " from the hub";                                           \
        GTEST_SKIP() << "no model " << id;                                                                   \
    }

AudioPcmBufferPtr bufferOf(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    auto buffer = std::make_shared<AudioPcmBuffer>(AudioFormat{16000, 1}, uint32_t(count));
    buffer->setFrameLength(uint32_t(count));
    std::copy_n(samples.begin() + std::ptrdiff_t(from), count, buffer->floatChannelData(0));
    return buffer;
}

// The final text of a whole recording given at once.
std::string recognize(const std::filesystem::path& model, const std::string& language,
                      const std::vector<float>& samples) {
    SpeechAnalyzerWhisper analyzer(model, language);
    analyzer.setContext({});
    analyzer.prepareToAnalyze({16000, 1});
    auto input = std::make_shared<AnalyzerInputStream>();
    for (std::size_t at = 0; at < samples.size(); at += 1600)
        input->yield(bufferOf(samples, at, std::min<std::size_t>(1600, samples.size() - at)));
    input->finish();
    analyzer.start(input);
    std::string text;
    while (auto result = analyzer.results()->next())
        if (result->isFinal)
            text += result->text;
    return text;
}

// The set's first `count` Japanese sentences read one after the other, and what was said.
std::pair<std::vector<float>, std::string> japaneseDictation(std::size_t count) {
    std::vector<float> speech;
    std::string spoken;
    for (std::size_t i = 0; i < count; ++i) {
        const RecognitionSample sample = japaneseSample(japaneseSentences()[i]);
        speech.insert(speech.end(), sample.speech.begin(), sample.speech.end());
        spoken += sample.transcript;
    }
    return {std::move(speech), std::move(spoken)};
}

std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// A folder that is not a whole Whisper checkpoint gives a text naming the problem, and neither the
// converted model nor a part of it stays behind.
TEST(WhisperModelConversion, DamagedSourcesGiveAClearErrorAndLeaveNothingBehind) {
    MODEL_OR_SKIP(source, "whisper-tiny");
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        const char* expected;
    };
    auto truncate = [](const std::filesystem::path& file, std::uintmax_t size) {
        std::filesystem::resize_file(file, size);
    };
    auto write = [](const std::filesystem::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    const Case cases[] = {
        {"weights missing", [](const auto& f) { std::filesystem::remove(f / "model.safetensors"); },
         "model.safetensors がありません"},
        {"weights cut off", [&](const auto& f) { truncate(f / "model.safetensors", 4u << 20); },
         "途中で切れています"},
        {"weights shorter than their header", [&](const auto& f) { truncate(f / "model.safetensors", 100); },
         "壊れています"},
        {"weights not safetensors",
         [&](const auto& f) { write(f / "model.safetensors", std::string(64, 'x')); }, "壊れています"},
        {"vocabulary not JSON", [&](const auto& f) { write(f / "vocab.json", "{\"a\": "); },
         "vocab.json が壊れています"},
        {"configuration without the width",
         [&](const auto& f) { write(f / "config.json", "{\"vocab_size\": 51865}"); }, "config.json に"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory folder;
        for (const std::string& file : WhisperModelConverter::sourceFiles())
            std::filesystem::copy_file(source / file, folder.path() / file);
        c.damage(folder.path());
        const std::vector<std::string> before = filesIn(folder.path());
        try {
            WhisperModelConverter::ensureConverted(folder.path());
            ADD_FAILURE() << "converted a damaged checkpoint";
        } catch (const SpeechPlatformError& error) {
            EXPECT_NE(error.description().find(c.expected), std::string::npos) << error.description();
        }
        EXPECT_EQ(filesIn(folder.path()), before);
    }
}

// A catalogued model counts as there once its installer marked it installed; it is converted then,
// and a recording gets an analyzer for it. Before, the check says it is not installed.
TEST(WhisperModelConversion, AnInstalledCataloguedModelIsConvertedOnItsCheck) {
    MODEL_OR_SKIP(source, "whisper-tiny");
    const quillet::LanguageAsset* asset = quillet::findLanguageAsset("whisper-tiny");
    ASSERT_NE(asset, nullptr);
    TemporaryDirectory root;
    SpeechRecognizerChoice choice;
    choice.backend = SpeechRecognizerChoice::Backend::embedded;
    choice.assetId = "whisper-tiny";
    SpeechPlatformLinux platform(
        std::make_shared<LocalHttpClient>(), [&](const std::string&) { return choice; }, {}, root.path());

    const std::filesystem::path folder = quillet::installedFolder(*asset, root.path());
    std::filesystem::create_directories(folder);
    for (const std::string& file : WhisperModelConverter::sourceFiles())
        std::filesystem::create_symlink(source / file, folder / file);
    // Files without the installer's mark are a download in progress.
    try {
        platform.checkAssets("ja_JP");
        ADD_FAILURE() << "a model without installed.json passed";
    } catch (const SpeechPlatformError& error) {
        EXPECT_NE(error.description().find("まだ導入されていません"), std::string::npos)
            << error.description();
    }
    EXPECT_THROW(platform.makeAnalyzer("ja_JP"), SpeechPlatformError);

    std::ofstream(folder / "installed.json") << "{}";
    ASSERT_NO_THROW(platform.checkAssets("ja_JP"));
    EXPECT_TRUE(std::filesystem::is_regular_file(WhisperModelConverter::convertedPath(folder)));
    EXPECT_NE(platform.makeAnalyzer("ja_JP"), nullptr);
}

TEST(WhisperRecognition, JapaneseSetStaysWithinItsMeasuredRate) {
    MODEL_OR_SKIP(folder, "whisper-base");
    const std::filesystem::path model = WhisperModelConverter::ensureConverted(folder);
    double characters = 0, errors = 0;
    for (const std::string& sentence : japaneseSentences()) {
        const RecognitionSample sample = japaneseSample(sentence);
        const std::string text = recognize(model, "ja", sample.speech);
        const double count = double(normalizedCharacters(sentence).size());
        characters += count;
        errors += characterErrorRate(sentence, text) * count;
        std::printf("%s | %s\n", sentence.c_str(), text.c_str());
    }
    EXPECT_LE(errors / characters, kJapaneseErrorBound);
}

TEST(WhisperRecognition, EnglishSetStaysWithinItsMeasuredRate) {
    MODEL_OR_SKIP(folder, "whisper-base-en");
    const std::filesystem::path model = WhisperModelConverter::ensureConverted(folder);
    double words = 0, errors = 0;
    auto score = [&](const RecognitionSample& sample) {
        const std::string text = recognize(model, "en", sample.speech);
        std::istringstream in(normalizedWords(sample.transcript));
        double count = 0;
        for (std::string word; in >> word;)
            ++count;
        words += count;
        errors += wordErrorRate(sample.transcript, text) * count;
    };
    for (const std::string& voice : recognitionVoices()) {
        for (const std::string& sentence : dictationSentences())
            score(synthesizedSample(sentence, voice, false));
        for (const std::string& command : dictationCommands())
            score(synthesizedSample(command, voice, true));
    }
    for (const auto& [file, transcript] : recordedClips())
        score(recordedSample(recordedClipDirectory() / file, transcript));
    EXPECT_LE(errors / words, kEnglishErrorBound);
}

// A long dictation, given a little faster than spoken, is decoded in pieces cut at its pauses while
// the input still comes; the pieces join into the whole text. The silence held after the last word
// adds nothing to it (whisper wrote "早速は" over it, or one of the user's words again and again).
TEST(WhisperRecognition, ALongDictationInPiecesAndTheSilenceAfterItAddNothing) {
    MODEL_OR_SKIP(folder, "whisper-base");
    const std::filesystem::path model = WhisperModelConverter::ensureConverted(folder);
    auto [speech, spoken] = japaneseDictation(5);
    speech.resize(speech.size() + 3 * 16000, 0.0f);

    SpeechAnalyzerWhisper analyzer(model, "ja");
    analyzer.setContext({"クイレット", "田中", "高橋"});
    analyzer.prepareToAnalyze({16000, 1});
    auto input = std::make_shared<AnalyzerInputStream>();
    std::thread analysis([&] { analyzer.start(input); });
    // Four times as fast as spoken: the analysis sees the recording grow, whatever the machine's load.
    for (std::size_t at = 0; at < speech.size(); at += 6400) {
        input->yield(bufferOf(speech, at, std::min<std::size_t>(6400, speech.size() - at)));
        std::this_thread::sleep_for(100ms);
    }
    input->finish();
    std::string text;
    while (auto result = analyzer.results()->next())
        if (result->isFinal)
            text = result->text;
    analysis.join();
    // Where the pieces are cut depends on how fast the machine decodes, and the words at a cut come out
    // differently (one sentence in five badly heard under load: 14%); a sentence lost would cost more.
    EXPECT_LE(characterErrorRate(spoken, text), kPiecewiseErrorBound) << text;
    const std::u32string heard = normalizedCharacters(text);
    const std::u32string said = normalizedCharacters(spoken);
    ASSERT_GE(heard.size(), 4u) << text;
    EXPECT_EQ(heard.substr(heard.size() - 4), said.substr(said.size() - 4)) << text;
}

// While the user speaks, live texts arrive; the final text comes once the input ends. A cancel in the
// middle of a decode ends the analysis without a final text.
TEST(WhisperRecognition, LiveTextWhileSpeakingThenTheFinalTextAndACancelEndsAtOnce) {
    MODEL_OR_SKIP(folder, "whisper-tiny");
    const std::filesystem::path model = WhisperModelConverter::ensureConverted(folder);
    const auto [speech, spoken] = japaneseDictation(4);

    {
        SpeechAnalyzerWhisper analyzer(model, "ja");
        analyzer.setContext({"田中"});
        analyzer.prepareToAnalyze({16000, 1});
        auto input = std::make_shared<AnalyzerInputStream>();
        std::thread analysis([&] { analyzer.start(input); });
        // Half the speech, then wait for a live text before giving the rest.
        const std::size_t half = speech.size() / 2;
        for (std::size_t at = 0; at < half; at += 1600)
            input->yield(bufferOf(speech, at, std::min<std::size_t>(1600, half - at)));
        auto first = analyzer.results()->next();
        ASSERT_TRUE(first);
        EXPECT_FALSE(first->isFinal);
        EXPECT_FALSE(first->text.empty());
        for (std::size_t at = half; at < speech.size(); at += 1600)
            input->yield(bufferOf(speech, at, std::min<std::size_t>(1600, speech.size() - at)));
        input->finish();
        std::optional<TranscriptionResult> last;
        while (auto result = analyzer.results()->next())
            last = result;
        analysis.join();
        ASSERT_TRUE(last);
        EXPECT_TRUE(last->isFinal);
        // The tiny model's rate on the set is about 21%.
        EXPECT_LE(characterErrorRate(spoken, last->text), 0.5) << last->text;
    }

    {
        SpeechAnalyzerWhisper analyzer(model, "ja");
        analyzer.setContext({});
        analyzer.prepareToAnalyze({16000, 1});
        auto input = std::make_shared<AnalyzerInputStream>();
        for (std::size_t at = 0; at < speech.size(); at += 1600)
            input->yield(bufferOf(speech, at, std::min<std::size_t>(1600, speech.size() - at)));
        auto analysis = std::async(std::launch::async, [&] { analyzer.start(input); });
        // The open recording is being decoded for its live text when the cancel comes.
        auto first = analyzer.results()->next();
        ASSERT_TRUE(first);
        analyzer.cancelAndFinishNow();
        ASSERT_EQ(analysis.wait_for(60s), std::future_status::ready);
        bool final = false;
        while (auto result = analyzer.results()->next())
            final = final || result->isFinal;
        EXPECT_FALSE(final);
    }
}
