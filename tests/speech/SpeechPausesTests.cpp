// Pauses and the bounds of speech, on synthetic recordings: tone bursts for the voice over a faint
// noise floor for the room.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/linux/speech/SpeechPauses.h"

using quillet::platform::SpeechPauses;

namespace {

constexpr std::size_t kRate = SpeechPauses::sampleRate;

std::size_t at(double seconds) {
    return std::size_t(seconds * kRate);
}

// Stretches of (seconds, loud?): loud ones a 220 Hz tone at about -20 dB, quiet ones noise at -65 dB.
std::vector<float> recording(std::initializer_list<std::pair<double, bool>> stretches) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.0005f);
    std::vector<float> audio;
    for (const auto& [seconds, loud] : stretches)
        for (std::size_t i = 0; i < at(seconds); ++i)
            audio.push_back(
                noise(random) +
                (loud ? 0.15f * float(std::sin(2 * M_PI * 220 * double(audio.size()) / kRate)) : 0.0f));
    return audio;
}

} // namespace

TEST(SpeechPauses, CutsInsideTheFirstLongEnoughPauseAfterTheShortestStretch) {
    struct Case {
        const char* name;
        std::vector<float> audio;
        double minimumBefore;
        double cutFrom, cutTo; // the cut lies within; both 0: no cut
    };
    const std::vector<Case> cases = {
        {"a pause between two stretches", recording({{2, true}, {0.6, false}, {2, true}}), 1, 2.0, 2.6},
        {"a breath too short to cut", recording({{2, true}, {0.15, false}, {2, true}}), 1, 0, 0},
        {"the first pause comes too early",
         recording({{1, true}, {0.6, false}, {2, true}, {0.6, false}, {1, true}}), 2, 3.6, 4.2},
        {"silence before the first speech is no pause", recording({{1.5, false}, {1, true}}), 0.5, 0, 0},
        // A word after a long silence is not yet a stretch long enough to cut after.
        {"silence before the speech does not count",
         recording({{3, false}, {0.5, true}, {0.6, false}, {2, true}}), 2, 0, 0},
        {"a pause at the end counts once it is long", recording({{3, true}, {0.6, false}}), 1, 3.4, 3.6},
        {"a pause at the end may still be a breath", recording({{3, true}, {0.4, false}}), 1, 0, 0},
        {"a pause cut short by speech", recording({{2, true}, {0.35, false}, {1, true}}), 1, 2.25, 2.36},
        {"noise alone never parts", recording({{5, false}}), 0, 0, 0},
        {"speech without a break", recording({{5, true}}), 0, 0, 0},
    };
    for (const Case& c : cases) {
        const SpeechPauses pauses(c.audio);
        const auto cut = pauses.cutAfter(0, at(c.minimumBefore), at(0.3), at(0.5));
        if (c.cutTo == 0) {
            EXPECT_FALSE(cut) << c.name << ": cut at " << double(*cut) / kRate;
            continue;
        }
        ASSERT_TRUE(cut) << c.name;
        EXPECT_GT(*cut, at(c.cutFrom)) << c.name;
        EXPECT_LT(*cut, at(c.cutTo)) << c.name;
    }
}

// The silence around the speech goes, a margin of it stays; a stretch without speech is empty, and a
// recording whose levels do not part is kept whole.
TEST(SpeechPauses, SpeechKeepsAMarginOfTheSilenceAroundIt) {
    const std::vector<float> audio =
        recording({{1, false}, {1, true}, {0.5, false}, {0.5, true}, {2, false}});
    const SpeechPauses pauses(audio);
    ASSERT_TRUE(pauses.distinct());
    const SpeechPauses::Span whole = pauses.speech(0, audio.size(), at(0.25));
    EXPECT_NEAR(double(whole.begin) / kRate, 0.75, 0.03);
    EXPECT_NEAR(double(whole.end) / kRate, 3.25, 0.03);
    EXPECT_NEAR(double(whole.speechEnd) / kRate, 3.0, 0.03);

    const SpeechPauses::Span tail = pauses.speech(at(3.1), audio.size(), at(0.25));
    EXPECT_EQ(tail.begin, tail.end);

    const SpeechPauses::Span inside = pauses.speech(at(1.5), at(1.8), at(0.25));
    EXPECT_EQ(inside.begin, at(1.5));
    EXPECT_EQ(inside.end, at(1.8));

    const std::vector<float> noise = recording({{3, false}});
    const SpeechPauses flat(noise);
    EXPECT_FALSE(flat.distinct());
    const SpeechPauses::Span kept = flat.speech(0, noise.size(), at(0.25));
    EXPECT_EQ(kept.begin, 0u);
    EXPECT_EQ(kept.end, noise.size());
    EXPECT_EQ(kept.speechEnd, noise.size());
}
