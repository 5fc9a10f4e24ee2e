// The repeats and loops whisper's decoder falls into, taken out of its text; dictation that merely
// looks alike stays as it was said.
#include <gtest/gtest.h>

#include "platform/linux/speech/WhisperText.h"

using namespace quillet::platform::whisper_text;

// A repeat may be cut short, follow one of the user's own phrases, or be no more than that phrase
// left hanging after a finished sentence; in these rows all three are dropped. The phrase in front
// of the first sentence stays, and so does a sentence that differs by a single word, as with
// "Then".
TEST(WhisperText, RepeatedSentencesGoAndDictationStays) {
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> phrases;
        const char* expected;
    };
    const Case cases[] = {
        {"資料を送ってください。資料を送ってください。", "", {}, "資料を送ってください。"},
        {"資料を送ってください。資料を", "", {}, "資料を送ってください。"},
        {"資料を送ってください。田中、資料を送ってください。", "", {"田中"}, "資料を送ってください。"},
        {"資料を送ってください。田中、資料を", "", {"クイレット", "田中"}, "資料を送ってください。"},
        {"資料を送ってください。田中、", "", {"田中"}, "資料を送ってください。"},
        // Without the word among the user's, "田中、" may be what was said.
        {"資料を送ってください。田中、", "", {}, "資料を送ってください。田中、"},
        {"田中、資料を送ってください。", "", {"田中"}, "田中、資料を送ってください。"},
        {"I went home. Then I went home.", " ", {}, "I went home. Then I went home."},
        {"Call Petrova. Petrova, call Petrova.", " ", {"Petrova"}, "Call Petrova. Petrova, call Petrova."},
        {"The report is done. Petrova,", " ", {"Petrova"}, "The report is done."},
        {"The report is done. The report is done.", " ", {}, "The report is done."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withoutRepeats(c.text, c.separator, c.phrases), c.expected) << c.text;
}

// Four copies of "田中、" shrink to one, and a long sentence said twice in a row shrinks as well.
// Short words doubled or tripled, such as "はいはい" or "so so so", are ordinary speech and must pass
// unchanged.
TEST(WhisperText, ALoopIsKeptOnce) {
    const std::pair<const char*, const char*> cases[] = {
        {"資料を送ってください。田中、田中、田中、田中、", "資料を送ってください。田中、"},
        {"高橋さんと一緒にランチに行きました高橋さんと一緒にランチに行きました",
         "高橋さんと一緒にランチに行きました"},
        {"はいはい、わかりました", "はいはい、わかりました"},
        {"so so so", "so so so"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(withoutLoop(text), expected) << text;
}

// The shorter the repeated block, the more copies it takes: six tokens count as a loop after two
// copies, while one or two tokens need four. Only the end matters, so the leading 9 does no harm.
TEST(WhisperText, ADecodeEndsOnceItsTokensLoop) {
    const std::pair<std::vector<int>, bool> cases[] = {
        {{9, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}, true},
        {{1, 2, 1, 2, 1, 2, 1, 2}, true},
        {{1, 2, 1, 2, 1, 2}, false},
        {{5, 5, 5, 5}, true},
        {{5, 5, 5}, false},
        {{1, 2, 3, 4, 5, 6, 7}, false},
        {{}, false},
    };
    for (const auto& [tokens, loops] : cases)
        EXPECT_EQ(endsInLoop(tokens), loops) << ::testing::PrintToString(tokens);
}
