/*
 * Checks how the asset manager decides whether a recognizer can be used, and what its failures
 * say. The caching tests drive the manager over a fake platform whose failures are set by hand and
 * whose counters show which checks really ran. The last test puts the manager on the Linux
 * platform and looks at the wording of actual failures. Each request goes through one helper that
 * runs the asynchronous call to its end and hands back the failure text, or nothing on success.
 */
#include <gtest/gtest.h>

#include "SpeechFakes.h"
#include "platform/linux/speech/SpeechPlatformLinux.h"
#include "speech/SpeechAssetManager.h"
#include "speech/SpeechServiceError.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using quillet::SpeechAssetManager;
using quillet::SpeechServiceError;
using quillet::platform::SpeechPlatformLinux;
using quillet::platform::SpeechRecognizerChoice;
using namespace quillet::test;

namespace {

// The failure's description `ensureInstalled` ends with, or nothing.
std::optional<std::string> installationError(SpeechAssetManager& manager, const std::string& locale) {
    // The result is nested: the outer optional is empty when the task did not end within 5 s, the
    // inner one when the installation succeeded.
    auto outcome = runTask(manager.ensureInstalled(locale), 5s);
    EXPECT_TRUE(outcome) << "ensureInstalled did not end";
    // A timeout comes back as "no error" here, so the expectation above is what makes the test
    // fail in that case.
    return outcome.value_or(std::nullopt);
}

// The line break at the end belongs to the sentence: the detail follows on a new line, and an
// empty detail still leaves the break.
const std::string kFixedSentence = "音声認識モデルを導入できませんでした。ネット接続を確認してください。\n";

} // namespace

TEST(SpeechServiceError, Descriptions) {
    EXPECT_EQ(SpeechServiceError::modelInstallationFailed("X").description(), kFixedSentence + "X");
    EXPECT_EQ(SpeechServiceError::modelInstallationFailed("").description(), kFixedSentence);
    EXPECT_EQ(SpeechServiceError::noInput().description(), "利用できるマイクがありません。");
    EXPECT_EQ(SpeechServiceError::unsupportedFormat().description(),
              "音声認識で使える音声形式がありません。");
}

TEST(SpeechAssetManager, AsksThePlatformOncePerLocaleAndRetriesAfterAFailure) {
    FakeSpeechPlatform platform;
    // The manager works on this same platform object, so failures set on it later take effect, and
    // the platform has to outlive the manager.
    SpeechAssetManager manager(platform);
    EXPECT_FALSE(installationError(manager, "en_US"));
    EXPECT_FALSE(installationError(manager, "en_US"));
    EXPECT_EQ(platform.assetChecks, 1);

    platform.assetFailure = "X";
    auto error = installationError(manager, "ja_JP");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, kFixedSentence + "X");
    platform.assetFailure.reset();
    EXPECT_FALSE(installationError(manager, "ja_JP"));
    // One check for en_US, whose second request was answered from memory, then a failed and a
    // repeated one for ja_JP: 1 + 2 = 3.
    EXPECT_EQ(platform.assetChecks, 3) << "a failed check is not remembered";
}

// A passed check holds for the recognizer it checked: another backend or server for the same locale is
// checked in full, and a recognizer found ready is checked again quickly on every later request.
TEST(SpeechAssetManager, RemembersTheRecognizerByBackendAndServerAndChecksItAgainQuickly) {
    using Backend = SpeechRecognizerChoice::Backend;
    FakeSpeechPlatform platform;
    SpeechAssetManager manager(platform);
    struct Step {
        const char* name;
        SpeechRecognizerChoice choice;
        // What the quick check is made to report during this step; empty lets it pass.
        std::optional<std::string> readinessFailure;
        bool fails;
        int assetChecks; // in total, after the step
        // Also a running total. A step raises one of the two counters by one: this one for a
        // remembered recognizer, the other for a new one.
        int readinessChecks;
    } steps[] = {
        {"embedded, first", {Backend::pocketSphinx, {}, {}, {}, {}, {}}, {}, false, 1, 0},
        {"embedded, again", {Backend::pocketSphinx, {}, {}, {}, {}, {}}, {}, false, 1, 1},
        {"a server now", {Backend::whisperServer, "http://127.0.0.1:8080", {}, {}, {}, {}}, {}, false, 2, 1},
        {"the same server",
         {Backend::whisperServer, "http://127.0.0.1:8080", {}, {}, {}, {}},
         {},
         false,
         2,
         2},
        {"another port", {Backend::whisperServer, "http://127.0.0.1:8081", {}, {}, {}, {}}, {}, false, 3, 2},
        {"another API there",
         {Backend::openAiServer, "http://127.0.0.1:8081", {}, {}, {}, {}},
         {},
         false,
         4,
         2},
        {"that server stopped",
         {Backend::openAiServer, "http://127.0.0.1:8081", {}, {}, {}, {}},
         "down",
         true,
         4,
         3},
        {"back: a full check",
         {Backend::openAiServer, "http://127.0.0.1:8081", {}, {}, {}, {}},
         {},
         false,
         5,
         3},
    };
    // The order of the rows matters, since platform, manager and counters carry over. When the
    // server stops, the quick check fails (4 full, 3 quick) and the recognizer is forgotten, so
    // the same choice next gets a full check (5 full, 3 quick).
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        platform.choice = step.choice;
        platform.readinessFailure = step.readinessFailure;
        const auto error = installationError(manager, "en_US");
        EXPECT_EQ(bool(error), step.fails);
        if (error) {
            EXPECT_EQ(*error, kFixedSentence + *step.readinessFailure);
        }
        EXPECT_EQ(platform.assetChecks, step.assetChecks);
        EXPECT_EQ(platform.readinessChecks, step.readinessChecks);
    }
}

TEST(SpeechAssetManager, TellsWhatToSetUpWhenARecognizerIsMissing) {
    struct Case {
        const char* name;
        std::string locale;
        SpeechRecognizerChoice choice;
        std::filesystem::path model;
        // Text the detail after the fixed sentence has to contain, such as the package to install.
        std::string mentions;
    } cases[] = {
        {"PocketSphinx model files missing",
         "en_US",
         {SpeechRecognizerChoice::Backend::pocketSphinx, {}, {}, {}, {}, {}},
         "/nonexistent/model",
         "pocketsphinx-en-us"},
        {"no recognizer for Japanese", "ja_JP", {}, {}, "whisper-server"},
        {"PocketSphinx chosen for Japanese",
         "ja_JP",
         {SpeechRecognizerChoice::Backend::pocketSphinx, {}, {}, {}, {}, {}},
         {},
         "英語しか"},
        {"server not answering",
         "ja_JP",
         {SpeechRecognizerChoice::Backend::whisperServer, "http://127.0.0.1:9", {}, {}, {}, {}},
         {},
         "接続できません"},
        {"not an http URL",
         "ja_JP",
         {SpeechRecognizerChoice::Backend::openAiServer, "file:///etc/passwd", {}, {}, {}, {}},
         {},
         "URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh platform and manager for each row, so no remembered check can hide a failure.
        SpeechPlatformLinux platform(std::make_shared<quillet::platform::LocalHttpClient>(),
                                     [choice = c.choice](const std::string&) { return choice; }, c.model);
        SpeechAssetManager manager(platform);
        auto error = installationError(manager, c.locale);
        ASSERT_TRUE(error);
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(error->rfind(kFixedSentence, 0), 0u) << "modelInstallationFailed: " << *error;
        // The search begins behind the fixed sentence, so the hint has to come from the platform's
        // own message.
        EXPECT_NE(error->find(c.mentions, kFixedSentence.size()), std::string::npos) << *error;
    }
    // No model path is passed, unlike in the rows above, so this depends on the model being
    // installed on the machine that runs the test.
    SpeechPlatformLinux installed(
        std::make_shared<quillet::platform::LocalHttpClient>(), [](const std::string&) {
            return SpeechRecognizerChoice{SpeechRecognizerChoice::Backend::pocketSphinx, {}, {}, {}, {}, {}};
        });
    SpeechAssetManager manager(installed);
    EXPECT_FALSE(installationError(manager, "en_US")) << "the model of pocketsphinx-en-us is installed";
}
