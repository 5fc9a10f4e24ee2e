// The model run inside the process, through the polishing service as the controller uses it, with a
// small real checkpoint converted by the engine itself; and the converter's refusals of bad files.

#include <gtest/gtest.h>

#include <fstream>

#include <QProcess>

#include "model/LanguageAsset.h"
#include "platform/linux/llm/GgufConverter.h"
#include "platform/linux/llm/LanguageModelLlama.h"
#include "platform/linux/llm/LanguageModelLoader.h"
#include "polishing/PolishingTestSupport.h"
#include "refinement/PromptBuilder.h"

namespace quillet::test {
namespace {

namespace fs = std::filesystem;
using platform::LanguageModelLlama;
using namespace std::chrono_literals;

const char* const kCheckpointFiles[] = {"config.json", "model.safetensors", "tokenizer.json",
                                        "tokenizer_config.json"};

// The smallest catalogued checkpoint in the shared test cache (fetched on first use). The engine
// converts it there once; later tests load the converted file.
fs::path smallCheckpoint() {
    const LanguageAsset* asset = findLanguageAsset("smollm2-135m-instruct");
    EXPECT_NE(asset, nullptr);
    if (!asset) {
        return {};
    }
    QStringList arguments = {QString::fromStdString(asset->repository),
                             QString::fromStdString(asset->revision)};
    for (const char* file : kCheckpointFiles) {
        arguments << QString::fromLatin1(file);
    }
    QProcess fetch;
    fetch.start(QStringLiteral(QUILLET_SOURCE_DIR "/scripts/fetch-test-model"), arguments);
    EXPECT_TRUE(fetch.waitForFinished(600'000)) << "fetching the test model did not end";
    EXPECT_EQ(fetch.exitCode(), 0) << fetch.readAllStandardError().toStdString();
    return fs::path(fetch.readAllStandardOutput().trimmed().toStdString());
}

std::shared_ptr<LanguageModelLlama> smallModel() {
    LanguageModelLlama::Options options;
    options.model = smallCheckpoint();
    options.threads = 2; // the rest of the suite runs beside it
    return std::make_shared<LanguageModelLlama>(std::move(options));
}

const std::string kInstructions(PromptBuilder::englishBaseInstruction);
constexpr auto english = RecognitionLanguage::english;

// A limit no healthy run reaches, even beside the rest of the suite: these tests are about which work
// is done, not how fast.
constexpr double kGenerousLimit = 90;
constexpr auto kGenerousWait = 120s;

PolishingOutcome polishWith(PolishingService& service, const std::string& text,
                            const std::string& instructions, std::uint64_t generation,
                            double limit = kGenerousLimit) {
    std::optional<PolishingOutcome> outcome =
        runTask(service.polish(text, instructions, english, generation, limit), kGenerousWait);
    EXPECT_TRUE(outcome.has_value()) << "polish did not end";
    return outcome.value_or(PolishingOutcome::unavailable("<hung>"));
}

TEST(EmbeddedModelTest, APreparedSessionOnlyReadsTheUtteranceAndTheSameDictationGivesTheSameText) {
    const auto model = smallModel();
    PolishingService service(model);
    ASSERT_TRUE(runTask(service.prepare(kInstructions, 5)));
    ASSERT_TRUE(waitFor([&] { return model->finishedWarmUps() == 1; }, kGenerousWait));

    const std::string text = "um so the meeting is at three i mean four";
    const PolishingOutcome first = polishWith(service, text, kInstructions, 5);
    ASSERT_EQ(first.kind, PolishingOutcome::Kind::polished) << kindName(first);
    EXPECT_FALSE(first.text.empty());
    // The rewrite alone: no echoed tag, nothing after it on further lines.
    EXPECT_EQ(first.text.find("utterance>"), std::string::npos) << first.text;
    EXPECT_EQ(first.text.find('\n'), std::string::npos) << first.text;
    const LanguageModelLlama::RequestStatistics prepared = model->lastRequest();
    EXPECT_GT(prepared.reusedTokens, 200) << "the instructions were evaluated again";
    EXPECT_LT(prepared.evaluatedTokens, 40) << "more than the utterance was read";

    // Another recording with the same instructions: the service makes a new session, and the engine
    // still holds these instructions; the answer is the same.
    const PolishingOutcome second = polishWith(service, text, kInstructions, 6);
    EXPECT_EQ(second, first);
    EXPECT_EQ(model->lastRequest().reusedTokens, prepared.reusedTokens);
}

// Instructions with no worked examples to play as turns are one system message, prepared and reused
// the same way.
TEST(EmbeddedModelTest, InstructionsWithoutExamplesArePreparedAndReusedToo) {
    const auto model = smallModel();
    PolishingService service(model);
    const std::string rules = kInstructions.substr(0, kInstructions.find("\nExamples:"));
    ASSERT_LT(rules.size(), kInstructions.size());
    ASSERT_TRUE(runTask(service.prepare(rules, 5)));
    ASSERT_TRUE(waitFor([&] { return model->finishedWarmUps() == 1; }, kGenerousWait));

    const PolishingOutcome outcome = polishWith(service, "is the office open on monday", rules, 5);

    ASSERT_EQ(outcome.kind, PolishingOutcome::Kind::polished) << kindName(outcome);
    EXPECT_NE(outcome.text.find("office"), std::string::npos) << outcome.text;
    const LanguageModelLlama::RequestStatistics statistics = model->lastRequest();
    EXPECT_GT(statistics.reusedTokens, 100) << "the instructions were evaluated again";
    EXPECT_LT(statistics.evaluatedTokens, 40) << "more than the utterance was read";
}

TEST(EmbeddedModelTest, ChangedInstructionsAreEvaluatedAfresh) {
    const auto model = smallModel();
    PolishingService service(model);
    ASSERT_TRUE(runTask(service.prepare(kInstructions, 5)));
    ASSERT_TRUE(waitFor([&] { return model->finishedWarmUps() == 1; }, kGenerousWait));

    const std::string changed = kInstructions + "\n\nAdditional writing instructions:\nBe formal.";
    const PolishingOutcome outcome = polishWith(service, "hi tom i will send the file tomorrow", changed, 5);

    ASSERT_EQ(outcome.kind, PolishingOutcome::Kind::polished) << kindName(outcome);
    const LanguageModelLlama::RequestStatistics statistics = model->lastRequest();
    EXPECT_EQ(statistics.reusedTokens, 0);
    EXPECT_GT(statistics.evaluatedTokens, 200);
    // The prepared session was dropped: the same generation finds nothing prepared any more.
    EXPECT_EQ(runTask(service.takePrepared(kInstructions, 5)).value_or(nullptr), nullptr);
}

// A long utterance, so that reading it and answering (at most about twice its length, even when the
// copied runs are checked many tokens a step) takes seconds on any machine.
std::string longUtterance() {
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "so we need to move the boxes from the kitchen to the garage before the truck comes ";
    }
    return text;
}

TEST(EmbeddedModelTest, AStopEndsGenerationAtOnce) {
    const auto model = smallModel();
    const std::shared_ptr<platform::LanguageModelSession> session = model->makeSession(kInstructions);
    std::stop_source stop;
    const QFuture<platform::LanguageModelResponse> answer =
        session->respond(PromptBuilder::wrapUtterance(longUtterance(), english), stop.get_token());
    ASSERT_TRUE(waitFor([&] { return model->generatedTokens() >= 3 || answer.isFinished(); }, kGenerousWait));
    ASSERT_FALSE(answer.isFinished()) << "the answer ended before the stop could be tested";

    QElapsedTimer clock;
    clock.start();
    stop.request_stop();
    ASSERT_TRUE(waitFor([&] { return answer.isFinished(); }, kGenerousWait));

    // One step of a 135M model takes tens of milliseconds; a second leaves room for a loaded machine.
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_FALSE(answer.result().content.has_value());
    EXPECT_TRUE(model->lastRequest().aborted);
    EXPECT_LT(model->lastRequest().generatedTokens, 300);
}

TEST(EmbeddedModelTest, TheTimeLimitHoldsAndTheEngineIsFreeAfterIt) {
    const auto model = smallModel();
    PolishingService service(model);
    // Loaded first, so that the limit falls in the generation rather than in loading the model.
    const PolishingOutcome loaded = polishWith(service, "hello there", kInstructions, 1);
    ASSERT_EQ(loaded.kind, PolishingOutcome::Kind::polished) << kindName(loaded);

    QElapsedTimer clock;
    clock.start();
    const PolishingOutcome limited = polishWith(service, longUtterance(), kInstructions, 2, 1.0);
    const qint64 elapsed = clock.elapsed();
    EXPECT_EQ(limited.kind, PolishingOutcome::Kind::timedOut) << kindName(limited);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 4000);
    // The request still running at the limit was stopped, not left to finish its answer.
    ASSERT_TRUE(waitFor([&] { return model->lastRequest().aborted; }, kGenerousWait));
    EXPECT_LT(clock.elapsed(), 6000);

    // The engine is free again: the next dictation is answered as before.
    const PolishingOutcome next = polishWith(service, "hello there", kInstructions, 3);
    EXPECT_EQ(next, loaded);
}

TEST(EmbeddedModelTest, ACatalogedModelNotYetInstalledSaysSoInPlainWords) {
    TemporaryDirectory root;
    platform::LanguageModelSetting setting;
    // Files but no installer's marker: a download in progress or an interrupted one is never read.
    const LanguageAsset& asset = languageModelAssets().front();
    fs::create_directories(installedFolder(asset, root.path()));
    std::ofstream(installedFolder(asset, root.path()) / "config.json") << "{}";
    PolishingService service(platform::makeEmbeddedLanguageModel(setting, root.path()));

    const PolishingOutcome outcome = polishWith(service, "hello there", kInstructions, 1);

    EXPECT_EQ(outcome.kind, PolishingOutcome::Kind::unavailable);
    EXPECT_NE(outcome.text.find("まだダウンロードされていません"), std::string::npos) << outcome.text;
}

void copyPrefix(const fs::path& from, const fs::path& to, std::uintmax_t bytes) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (bytes > 0 && in) {
        in.read(buffer.data(), std::streamsize(std::min<std::uintmax_t>(bytes, buffer.size())));
        out.write(buffer.data(), in.gcount());
        bytes -= std::uintmax_t(in.gcount());
    }
}

TEST(GgufConverterTest, RefusesBadCheckpointsWithAClearErrorAndLeavesNoFile) {
    const fs::path source = smallCheckpoint();
    ASSERT_FALSE(source.empty());
    const std::uintmax_t weightsSize = fs::file_size(source / "model.safetensors");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* errorPart;
    };
    const Case cases[] = {
        {"truncatedWeights",
         [&](const fs::path& folder) {
             copyPrefix(source / "model.safetensors", folder / "model.safetensors", weightsSize / 2);
         },
         "途中で切れています"},
        {"weightsThatAreText",
         [](const fs::path& folder) {
             std::ofstream(folder / "model.safetensors") << "<html>Not Found</html>";
         },
         "safetensors 形式ではない"},
        {"missingTokenizer", [](const fs::path& folder) { fs::remove(folder / "tokenizer.json"); },
         "tokenizer.json がありません"},
        {"anotherArchitecture",
         [](const fs::path& folder) {
             std::ofstream(folder / "config.json") << R"({"architectures": ["GPT2LMHeadModel"]})";
         },
         "GPT2LMHeadModel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory folder;
        for (const char* file : kCheckpointFiles) {
            if (std::string_view(file) != "model.safetensors") {
                fs::copy_file(source / file, folder.path() / file);
            }
        }
        fs::create_symlink(source / "model.safetensors", folder.path() / "model.safetensors");
        if (c.name == std::string_view("truncatedWeights") ||
            c.name == std::string_view("weightsThatAreText")) {
            fs::remove(folder.path() / "model.safetensors");
        }
        c.spoil(folder.path());

        const std::optional<std::string> error =
            platform::convertCheckpointToGguf(folder.path(), folder.path() / "converted-model.gguf");

        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(c.errorPart), std::string::npos) << *error;
        std::vector<fs::path> left;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder.path())) {
            if (entry.path().filename().string().starts_with("converted-model")) {
                left.push_back(entry.path());
            }
        }
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

// A folder of the user's own with a GGUF file in it is run as it is; here one with 8-bit weights.
TEST(GgufConverterTest, AFolderWithAGgufFileIsRunDirectly) {
    const fs::path source = smallCheckpoint();
    ASSERT_FALSE(source.empty());
    TemporaryDirectory folder;
    const std::optional<std::string> error = platform::convertCheckpointToGguf(
        source, folder.path() / "smollm2-q8_0.gguf", platform::GgufWeights::q8_0);
    ASSERT_FALSE(error.has_value()) << *error;
    EXPECT_LT(fs::file_size(folder.path() / "smollm2-q8_0.gguf"),
              fs::file_size(source / "model.safetensors") * 6 / 10);
    LanguageModelLlama::Options options;
    options.model = folder.path();
    options.threads = 2;
    const auto model = std::make_shared<LanguageModelLlama>(options);
    PolishingService service(model);

    const PolishingOutcome outcome = polishWith(service, "is the office open on monday", kInstructions, 1);

    ASSERT_EQ(outcome.kind, PolishingOutcome::Kind::polished) << kindName(outcome);
    EXPECT_NE(outcome.text.find("office"), std::string::npos) << outcome.text;
    EXPECT_FALSE(fs::exists(folder.path() / "converted-model.gguf")) << "the folder's own file was not used";
}

TEST(GgufConverterTest, AModelThatFailsToConvertIsReportedByTheEngine) {
    TemporaryDirectory folder;
    std::ofstream(folder.path() / "config.json") << R"({"architectures": ["LlamaForCausalLM"]})";
    std::ofstream(folder.path() / "model.safetensors") << "short";
    LanguageModelLlama::Options options;
    options.model = folder.path();
    PolishingService service(std::make_shared<LanguageModelLlama>(options));

    const PolishingOutcome outcome = polishWith(service, "hello there", kInstructions, 1);

    EXPECT_EQ(outcome.kind, PolishingOutcome::Kind::unavailable);
    EXPECT_NE(outcome.text.find("読み込めませんでした"), std::string::npos) << outcome.text;
}

} // namespace
} // namespace quillet::test
