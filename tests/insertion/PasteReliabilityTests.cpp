/*
 * Pastes into the real target window over and over while the target's delay and a competing
 * clipboard writer vary at random, and counts what went wrong. A round puts known text on the
 * clipboard, empties the field, sets the delay, may schedule a foreign write, runs the paste, then
 * reads back field and clipboard. The three texts carry the round number, so a leftover from an
 * earlier round cannot pass for this one's. Failures are tallied rather than asserted inside the
 * loop, so that the summary is printed before the final checks.
 */
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <QTimer>

#include "insertion/AccessibilityServices.h"
#include "insertion/DesktopFixture.h"
#include "insertion/PasteService.h"
#include "support/TestSupport.h"

using namespace quillet;
using quillet::test::Desktop;

namespace {

// Rounds per run. Each takes about a third of a second; QUILLET_PASTE_ROUNDS=200 runs the long form.
constexpr int kDefaultRounds = 40;

// Text that is not a number gives 0 from atoi, and zero or a negative value is raised to 1, so the
// test runs at least one round.
int rounds() {
    if (const char* value = std::getenv("QUILLET_PASTE_ROUNDS")) {
        return std::max(1, std::atoi(value));
    }
    return kDefaultRounds;
}

// Rounds against the real target with a random delay before it reads the clipboard (it is busy for
// 0-400 ms) and, in about a third of the rounds, another program writing the clipboard at a random
// moment. What must never happen: the old clipboard pasted in place of the dictation, or the previous
// contents lost although nobody else wrote.
TEST(PasteReliability, RandomLagAndForeignWritesNeverPasteOldContentsOrLoseThem) {
    QUILLET_REQUIRE_DESKTOP();
    Desktop& desktop = Desktop::shared();
    ASSERT_TRUE(desktop.target->setText("line", ""));
    ASSERT_TRUE(desktop.focus("line"));
    // Captured once and reused for all rounds: the focus has to stay in "line" throughout, or the
    // paste would be refused and counted under otherFailures.
    const auto capture = AccessibilityServices::captureContext(desktop.reader(), false);
    ASSERT_TRUE(capture);

    // The fixed seed repeats the same draws in each run with the same standard library; the real
    // timing of the processes still varies.
    std::mt19937 random(5);
    std::uniform_int_distribution<int> lagMs(0, 400);
    std::uniform_int_distribution<int> percent(0, 99);
    int oldPasted = 0, lostPrevious = 0, confirmed = 0, unconfirmed = 0, foreignRounds = 0,
        unconfirmedWithoutForeign = 0, otherFailures = 0;
    const int total = rounds();
    for (int round = 0; round < total; ++round) {
        const std::string previous = "old-" + std::to_string(round);
        const std::string dictation = "dict-" + std::to_string(round);
        const std::string foreign = "foreign-" + std::to_string(round);
        ASSERT_TRUE(desktop.writer->setClipboard({{"text/plain", QByteArray::fromStdString(previous)}}));
        ASSERT_TRUE(desktop.target->setText("line", ""));
        ASSERT_TRUE(desktop.target->command("lag " + QByteArray::number(lagMs(random))));

        // Of the values 0 to 99, the 33 from 0 to 32 select a foreign write.
        const bool foreignWrite = percent(random) < 33;
        // Starts out true when no write is planned, so the wait after the paste ends at once.
        bool foreignDone = !foreignWrite;
        if (foreignWrite) {
            ++foreignRounds;
            // The callback refers to locals of this round, so the round must not end before it has
            // run. The foreignDone loop below sees to that when the paste finishes before the
            // timer fires.
            QTimer::singleShot(lagMs(random), [&] {
                desktop.writer->post("setclip text/plain " + QByteArray::fromStdString(foreign).toBase64());
                foreignDone = true;
            });
        }
        const auto result =
            test::runTask(PasteService::paste(desktop.pastePlatform(), dictation, capture->target, 1.0),
                          std::chrono::seconds(10));
        while (!foreignDone) {
            test::spinFor(std::chrono::milliseconds(10));
        }
        const std::string field = desktop.target->text("line").value_or("<unreadable>");
        const auto clipboard = desktop.target->clipboard().value_or(std::map<std::string, QByteArray>{});
        const std::string clipText =
            clipboard.count("text/plain") ? clipboard.at("text/plain").toStdString() : "";

        // Looks for the old text anywhere in the field, so old contents mixed with the dictation
        // count too.
        if (field.find(previous) != std::string::npos) {
            ++oldPasted;
        }
        // Covers a paste that gave no result in ten seconds as well as one that ended in something
        // other than a PasteOutcome. The clipboard is not judged in such a round.
        if (!result || !std::holds_alternative<PasteOutcome>(*result)) {
            ++otherFailures;
            continue;
        }
        if (std::get<PasteOutcome>(*result) == PasteOutcome::confirmed) {
            ++confirmed;
            // With a foreign write the clipboard may rightly hold the other program's text, so the
            // loss is counted just for rounds without one.
            if (!foreignWrite && clipText != previous) {
                ++lostPrevious;
            }
        } else {
            ++unconfirmed;
            // Tracked apart because a foreign write can excuse a missing confirmation, while a lag
            // of up to 400 ms alone must not, given the 1.0 s passed to the paste.
            unconfirmedWithoutForeign += foreignWrite ? 0 : 1;
        }
    }
    std::cout << "paste reliability: " << total << " rounds, " << confirmed << " confirmed, " << unconfirmed
              << " unconfirmed (" << unconfirmedWithoutForeign << " without a foreign write), "
              << foreignRounds << " with a foreign write; old contents pasted: " << oldPasted
              << ", previous contents lost: " << lostPrevious << ", refused or timed out: " << otherFailures
              << std::endl;
    RecordProperty("rounds", total);
    RecordProperty("oldPasted", oldPasted);
    RecordProperty("lostPrevious", lostPrevious);
    EXPECT_EQ(oldPasted, 0);
    EXPECT_EQ(lostPrevious, 0);
    EXPECT_EQ(otherFailures, 0);
    EXPECT_EQ(unconfirmedWithoutForeign, 0);
}

} // namespace
