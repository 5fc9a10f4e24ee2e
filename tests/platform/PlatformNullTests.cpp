// The stand-ins for facilities that cannot start: the caller's path stays intact, failures say what is
// missing, and nothing else happens.

#include <gtest/gtest.h>

#include "platform/PlatformNull.h"
#include "text/UnicodeText.h"

namespace quillet::platform {
namespace {

TEST(PlatformNull, AudioHasNoMicrophoneAndSaysWhy) {
    AudioSystemNull withReason("音声サーバーがありません。");
    AudioSystemNull generic;
    // Both objects go through the base interface, so the given reason and the built-in one have to
    // pass the same checks.
    for (AudioSystem* audio : {static_cast<AudioSystem*>(&withReason), static_cast<AudioSystem*>(&generic)}) {
        const std::unique_ptr<AudioEngine> engine = audio->makeEngine();
        ASSERT_NE(engine, nullptr);
        EXPECT_FALSE(engine->inputFormat().isUsable());
        // The tap is accepted without an error, and its callback fails the test if a buffer is
        // ever delivered. The refusal is reported by start() alone.
        engine->installTap(1024, AudioFormat{16000, 1}, [](const AudioPcmBuffer&) { FAIL() << "a buffer"; });
        engine->prepare();
        const std::optional<std::string> failure = engine->start();
        ASSERT_TRUE(failure.has_value()) << "a Null engine must not report a started capture";
        EXPECT_FALSE(failure->empty());
        EXPECT_FALSE(engine->isRunning());
        EXPECT_EQ(audio->makeConverter(AudioFormat{48000, 2}, AudioFormat{16000, 1}), nullptr);
    }
    // A reason given to the constructor comes back word for word. The built-in text below only has
    // to contain the phrase, so its wording may change around it.
    EXPECT_EQ(withReason.makeEngine()->start(), "音声サーバーがありません。");
    EXPECT_NE(generic.makeEngine()->start()->find("マイクを使用できません"), std::string::npos);
}

TEST(PlatformNull, SpeechRefusesEveryLanguageWithTheReason) {
    SpeechPlatformNull speech("音声認識がありません。");
    for (const char* locale : {"en_US", "ja_JP"}) {
        SCOPED_TRACE(locale);
        // A try block instead of EXPECT_THROW, because the description inside the exception is
        // checked too.
        try {
            speech.checkAssets(locale);
            ADD_FAILURE() << "the asset check passed";
        } catch (const SpeechPlatformError& error) {
            EXPECT_EQ(error.description(), "音声認識がありません。");
        }
        EXPECT_THROW(speech.makeAnalyzer(locale), SpeechPlatformError);
        // Unlike the two calls above, prewarm() must not throw: an exception here would end the
        // test as a failure.
        speech.prewarm(locale);
    }
}

TEST(PlatformNull, TokenizerCoversTheTextInWhiteSpaceAndOtherRuns) {
    struct Case {
        const char* text;
        std::vector<std::string> segments;
    };
    // Runs are split only where white space begins or ends, so Japanese text without spaces stays
    // whole. The third text gives five tokens, starting at 0, 5, 7, 12 and 13. The ideographic
    // space U+3000 counts as white space.
    const Case cases[] = {
        {"", {}},
        {"会議は4時から", {"会議は4時から"}},
        {"hello  world 😀です", {"hello", "  ", "world", " ", "😀です"}},
        {" 先頭と末尾\u3000", {" ", "先頭と末尾", "\u3000"}},
    };
    const StringTokenizerNull tokenizer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const icu::UnicodeString text = text::toUnicode(c.text);
        std::vector<std::string> segments;
        // Counts UTF-16 units, as UnicodeString does, so the emoji counts as two. Each token must
        // start where the previous one ended and the sum must equal the length, which rules out
        // gaps and overlaps.
        int32_t covered = 0;
        for (const StringToken& token : tokenizer.tokens(text, StringTokenizer::Transcription::include)) {
            EXPECT_EQ(token.location, covered);
            EXPECT_EQ(token.latinTranscription, std::nullopt);
            covered += token.length;
            segments.push_back(text::toUtf8(text.tempSubString(token.location, token.length)));
        }
        EXPECT_EQ(covered, text.length());
        EXPECT_EQ(segments, c.segments);
    }
}

TEST(PlatformNull, DesktopFacilitiesDoNothingAndReportFailure) {
    KeystrokeSynthesizerNull keystrokes;
    EXPECT_FALSE(keystrokes.postKeystroke(KeystrokeSynthesizer::keyCodeV, KeystrokeSynthesizer::commandFlag));

    KeyboardEventTapNull tap;
    EXPECT_FALSE(tap.create([](const KeyboardTapEvent&) { FAIL() << "an event"; }));

    PasteboardNull pasteboard;
    // The text is dropped without an error. The item count then reads as nullopt, not 0, which
    // keeps "cannot tell" apart from an empty clipboard.
    pasteboard.setString("消えない？");
    EXPECT_EQ(pasteboard.itemCount(), std::nullopt);
    EXPECT_EQ(pasteboard.dataForType(0, "text/plain"), std::nullopt);

    AccessibilityNull accessibility;
    EXPECT_FALSE(accessibility.isProcessTrusted());
    // An element is handed out even though the process is not trusted; the failure shows only when
    // an attribute is read.
    const AccessibilityElement application = accessibility.createApplication(1234);
    ASSERT_NE(application, nullptr);
    EXPECT_EQ(accessibility.copyAttributeValue(application, "AXFocusedUIElement").status,
              AccessibilityReadResult::failure);

    EXPECT_EQ(FrontmostApplicationNull().frontmostApplication(), std::nullopt);
    LoginItemNull loginItem;
    EXPECT_FALSE(loginItem.registerItem()) << "a registration that did not happen must not read as done";
}

TEST(PlatformNull, KeyValueStoreKeepsValuesInMemory) {
    KeyValueStoreNull store;
    EXPECT_EQ(store.data("settings"), std::nullopt);
    EXPECT_FALSE(store.boolValue("onboardingCompleted"));

    // The explicit length 8 takes in the seven characters of JSON and the NUL after them. A store
    // that treated the value as a C string would return 7 bytes and fail below.
    store.setData("settings", std::string("{\"a\":1}\0", 8));
    store.setBool("onboardingCompleted", true);
    store.setData("flagAsData", std::string("true"));
    EXPECT_EQ(store.data("settings"), std::string("{\"a\":1}\0", 8));
    EXPECT_TRUE(store.boolValue("onboardingCompleted"));
    EXPECT_FALSE(store.boolValue("flagAsData")) << "data is not a boolean";
    EXPECT_EQ(store.data("onboardingCompleted"), std::nullopt) << "a boolean is not data";

    // Setting nullopt erases the entry, and remove() does the same for the boolean; both keys then
    // read as if never set.
    store.setData("settings", std::nullopt);
    store.remove("onboardingCompleted");
    EXPECT_EQ(store.data("settings"), std::nullopt);
    EXPECT_FALSE(store.boolValue("onboardingCompleted"));
}

} // namespace
} // namespace quillet::platform
