#include <chrono>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include "insertion/AccessibilityServices.h"
#include "insertion/DesktopFixture.h"
#include "insertion/PasteService.h"
#include "support/TestSupport.h"

using namespace quillet;
using quillet::test::Desktop;

namespace {

// The previous clipboard belongs to a program that answers slowly, never, or with contents too large
// to keep: the paste must neither freeze the main loop nor wait past the copy's bounds, and the
// focus moving meanwhile must still stop the keystroke.
struct HostileCase {
    const char* name;
    int types;
    long size;       // bytes per type
    int delayMs;     // before each data answer; -1: never answers
    bool movesFocus; // activates the target's other window at the first data request
    PasteResult expected;
};
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

class HostileClipboard : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileClipboard, PasteStaysWithinTheCopyBoundsAndNeverFreezesTheMainLoop) {
    QUILLET_REQUIRE_DESKTOP();
    const HostileCase& c = GetParam();
    Desktop& desktop = Desktop::shared();
    ASSERT_TRUE(desktop.target->setText("line", ""));
    ASSERT_TRUE(desktop.focus("line"));
    const auto capture = AccessibilityServices::captureContext(desktop.reader(), false);
    ASSERT_TRUE(capture);
    const std::string otherBefore = desktop.target->text("other").value_or("?");

    QStringList arguments{QString::number(c.types), QString::number(c.size), QString::number(c.delayMs)};
    if (c.movesFocus) {
        arguments << QStringLiteral("--activate") << QStringLiteral("Quillet Target Other");
    }
    test::TargetAppProcess owner(QStringLiteral(QUILLET_CLIPBOARDOWNER), arguments);
    ASSERT_TRUE(owner.isReady());

    // The longest time the main loop went without running a 10 ms timer.
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longestStall = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestStall = std::max(longestStall, now - lastTick);
        lastTick = now;
    });
    ticker.start();
    const auto result =
        test::runTask(PasteService::paste(desktop.pastePlatform(), "hostile dictation", capture->target, 1.0),
                      std::chrono::seconds(60));
    const qint64 took = clock.elapsed();
    ticker.stop();
    std::cout << c.name << ": paste took " << took << " ms, longest main-loop stall " << longestStall << " ms"
              << std::endl;

    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected);
    EXPECT_LT(longestStall, 1000) << "the main loop froze";
    EXPECT_LT(took, 10000);
    if (c.expected == PasteResult(PasteOutcome::confirmed)) {
        EXPECT_EQ(desktop.target->text("line"), "hostile dictation");
        // Not copied whole, so not restored: the dictation stays on the clipboard.
        const auto view = desktop.target->clipboard().value_or(std::map<std::string, QByteArray>{});
        EXPECT_EQ(view.count("text/plain") ? view.at("text/plain") : QByteArray(), "hostile dictation");
    } else {
        EXPECT_EQ(desktop.target->text("line"), "");
        EXPECT_EQ(desktop.target->text("other"), otherBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, HostileClipboard,
    ::testing::Values(
        HostileCase{"NeverAnswersFortyTypes", 40, 16, -1, false, PasteOutcome::confirmed},
        HostileCase{"AnswersEachTypeAfterFiveSeconds", 40, 16, 5000, false, PasteOutcome::confirmed},
        HostileCase{"TwentyTypesOfFifteenMegabytes", 20, 15'000'000, 0, false, PasteOutcome::confirmed},
        HostileCase{"FocusMovesWhileTheClipboardIsCopied", 1, 16, 1500, true, PasteError::targetChanged}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
