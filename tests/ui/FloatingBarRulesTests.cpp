/*
 * Feeds states, sound levels, sizes and screen rectangles to the floating bar's rule functions and
 * compares the results with fixed expectations, without opening a window. The table tests hold one
 * case per row and name the row when it fails. The animation has no hidden clock: advance() takes
 * the previous BarAnimation and returns the next, so the tests carry that value from call to call,
 * each call standing for 1/30 second. Numbers and texts are written out here, so a deliberate
 * change of a rule needs the matching row changed too.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/FlowState.h"
#include "ui/FloatingBarRules.h"
#include "ui/MenuIcon.h"
#include "ui/Palette.h"

namespace quillet {
namespace {

namespace Rules = FloatingBarRules;
using namespace std::chrono_literals;
using Kind = FlowState::Kind;

// One case of the state table: state and partial go in, the other fields are what must come out.
// Only the message and its colour depend on the partial transcript; the remaining answers are
// asked for with the state or its kind alone.
struct PresentationRow {
    FlowState state;
    std::string partial;
    std::string message;
    QColor colour;
    Rules::Leading leading;
    double indicatorWidth;
    // Whether the bar is to be visible, and after what time it hides again. An empty time means
    // that no hide is scheduled, as for the states that last until the next one.
    Rules::StateReaction reaction;
    std::string menuIcon;
};

TEST(FloatingBarRules, WhatEachStateShows) {
    // The letters run through the alphabet, so a cut at the wrong place gives a different text.
    // The last 40 of the 100 begin at index 60, which is an 'i' (60 % 26 = 8).
    const std::string hundred = [] {
        std::string text;
        for (int i = 0; i < 100; ++i) {
            text += std::string(1, static_cast<char>('a' + i % 26));
        }
        return text;
    }();
    // The emoji row has 45 letters and one thumb with a skin tone, 46 perceived characters, so 39
    // letters and the whole emoji remain. Counting bytes or code points would keep fewer letters.
    // The processing row carries a leftover transcript to show that it no longer appears.
    const std::vector<PresentationRow> rows = {
        {FlowState::idle(), "", "", BarStyle::text(), Rules::Leading::levelBars, 22, {false, {}}, "mic"},
        {FlowState::starting(),
         "",
         "準備中…",
         BarStyle::subtext(),
         Rules::Leading::levelBars,
         44,
         {true, {}},
         "waveform"},
        {FlowState::recording(),
         "",
         "話してください",
         BarStyle::subtext(),
         Rules::Leading::levelBars,
         44,
         {true, {}},
         "waveform"},
        {FlowState::recording(),
         "こんにちは",
         "こんにちは",
         BarStyle::text(),
         Rules::Leading::levelBars,
         44,
         {true, {}},
         "waveform"},
        // Only the last 40 characters of a long transcript, counted as user-perceived characters.
        {FlowState::recording(),
         hundred,
         hundred.substr(60),
         BarStyle::text(),
         Rules::Leading::levelBars,
         44,
         {true, {}},
         "waveform"},
        {FlowState::recording(),
         std::string(45, 'x') + "👍🏽",
         std::string(39, 'x') + "👍🏽",
         BarStyle::text(),
         Rules::Leading::levelBars,
         44,
         {true, {}},
         "waveform"},
        {FlowState::locked(),
         "",
         "話してください（もう一度押すと終了）",
         BarStyle::subtext(),
         Rules::Leading::levelBars,
         44,
         {true, {}},
         "waveform"},
        {FlowState::locked(),
         "ok",
         "ok",
         BarStyle::text(),
         Rules::Leading::levelBars,
         44,
         {true, {}},
         "waveform"},
        {FlowState::processing(),
         "left over",
         "清書中…",
         BarStyle::subtext(),
         Rules::Leading::pulsingDots,
         22,
         {true, {}},
         "ellipsis.circle"},
        // A language being made ready is not a recording that starts: no level bars, no recording symbol.
        {FlowState::preparing(),
         "",
         "準備中…",
         BarStyle::subtext(),
         Rules::Leading::pulsingDots,
         22,
         {true, {}},
         "ellipsis.circle"},
        {FlowState::success("入力しました"),
         "",
         "入力しました",
         BarStyle::text(),
         Rules::Leading::checkmark,
         22,
         {true, 1000ms},
         "mic"},
        {FlowState::failure("マイクが使えません"),
         "",
         "マイクが使えません",
         BarStyle::failure(),
         Rules::Leading::warning,
         22,
         {true, 2500ms},
         "mic"},
    };
    for (const PresentationRow& row : rows) {
        SCOPED_TRACE(row.state.label() + " / " + row.partial);
        EXPECT_EQ(Rules::message(row.state, row.partial), row.message);
        EXPECT_EQ(Rules::messageColor(row.state, row.partial), row.colour);
        EXPECT_EQ(Rules::leadingFor(row.state.kind), row.leading);
        EXPECT_EQ(Rules::indicatorWidth(row.state.kind), row.indicatorWidth);
        EXPECT_EQ(Rules::reactionTo(row.state), row.reaction);
        // False means that no update is waiting, so the symbol follows from the state alone.
        EXPECT_EQ(menuIconName(row.state, false), row.menuIcon);
    }
}

// Only the live transcript loses its head; a message keeps its beginning, where it says what happened.
// Screen readers hear the state's label, or the whole message.
TEST(FloatingBarRules, WhereTextIsCutAndWhatScreenReadersHear) {
    struct Row {
        FlowState state;
        std::string partial;
        Rules::Elision elision;
        std::string accessibleName;
    };
    // The head is cut only when a recording state has a transcript to show. With an empty one the
    // bar shows a prompt, which is cut at its end. The success row repeats its message as the
    // partial text, so the rule has to look at the state and not compare the texts.
    const std::vector<Row> rows = {
        {FlowState::recording(), "こんにちは", Rules::Elision::head, "Quillet: 録音中"},
        {FlowState::locked(), "ok", Rules::Elision::head, "Quillet: 固定録音中"},
        {FlowState::recording(), "", Rules::Elision::end, "Quillet: 録音中"},
        {FlowState::failure("設定ファイルの[languageModel]に指定してください。"), "left over",
         Rules::Elision::end, "Quillet: 設定ファイルの[languageModel]に指定してください。"},
        {FlowState::success("入力を確認しました"), "入力を確認しました", Rules::Elision::end,
         "Quillet: 入力を確認しました"},
        {FlowState::preparing(), "", Rules::Elision::end, "Quillet: 準備中"},
        {FlowState::idle(), "", Rules::Elision::end, "Quillet: 待機中"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state.label() + " / " + row.partial);
        EXPECT_EQ(Rules::elisionFor(row.state, row.partial), row.elision);
        EXPECT_EQ(Rules::accessibleName(row.state), row.accessibleName);
    }
}

TEST(FloatingBarRules, PaletteAndBarColours) {
    EXPECT_EQ(Wa::sumi().name(), "#2e2a2b");
    EXPECT_EQ(Wa::issen().name(), "#f5b1aa");
    EXPECT_EQ(Wa::usubeni().name(), "#f0908d");
    EXPECT_EQ(Wa::enji().name(), "#b94047");
    EXPECT_EQ(Wa::wakatake().name(), "#68be8d");
    // The tolerance leaves room for an alpha stored in eight bits: half a step of 1/255 is about
    // 0.002.
    EXPECT_NEAR(BarStyle::background().alphaF(), 0.92, 0.003);
    // rgb() leaves the alpha out, so this compares the colour alone.
    EXPECT_EQ(BarStyle::background().rgb(), Wa::sumi().rgb());
    EXPECT_NEAR(BarStyle::border().alphaF(), 0.18, 0.003);
    EXPECT_NEAR(BarStyle::text().alphaF(), 0.92, 0.003);
    EXPECT_NEAR(BarStyle::subtext().alphaF(), 0.62, 0.003);
    EXPECT_EQ(BarStyle::wave(), Wa::issen());
}

// The update arrow replaces the idle microphone and nothing else. Even a success that is still on
// display keeps its own symbol.
TEST(FloatingBarRules, UpdateSymbolOnlyWhileNothingIsDictated) {
    EXPECT_EQ(menuIconName(FlowState::idle(), true), "arrow.down.circle");
    EXPECT_EQ(menuIconName(FlowState::recording(), true), "waveform");
    EXPECT_EQ(menuIconName(FlowState::processing(), true), "ellipsis.circle");
    EXPECT_EQ(menuIconName(FlowState::success("x"), true), "mic");
}

TEST(FloatingBarRules, SymbolsAreDrawnFromTheProjectsOwnFiles) {
    for (const char* name : {"mic", "waveform", "ellipsis.circle", "arrow.down.circle"}) {
        const QIcon icon = menuIcon(name);
        ASSERT_FALSE(icon.isNull()) << name;
        // The pixmap need not come back in the size asked for, so the loops below use the size of
        // the image.
        const QImage image = icon.pixmap(22, 22).toImage();
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Counts the pixels that are more than half opaque. An icon can be non-null and
                // still paint nothing, which the null check above would not notice.
                inked += qAlpha(image.pixel(x, y)) > 128;
            }
        }
        EXPECT_GT(inked, 20) << name << " draws nothing";
    }
}

TEST(FloatingBarRules, AdvanceFollowsTheLevelCentreWeighted) {
    // From rest, a full level for a second: the middle bar rises towards 1, the outermost stay low.
    Rules::BarAnimation animation;
    for (int i = 0; i < 30; ++i) {
        animation = Rules::advance(animation, Kind::recording, 5.0); // above 1 counts as 1
    }
    // 30 steps of 1/30 second; the tolerance covers the rounding that adds up.
    EXPECT_NEAR(animation.phase, 1.0, 1e-9);
    EXPECT_GT(animation.bars[4], 0.5);
    EXPECT_LE(animation.bars[4], 1.0);
    EXPECT_LT(animation.bars[0], 0.25);
    EXPECT_LT(animation.bars[8], 0.25);
    Rules::BarAnimation clamped;
    Rules::BarAnimation atOne;
    // Two runs that differ only in the level have to give identical bars at every height, which
    // shows that the excess is cut off before it enters the animation. The locked state moves the
    // bars as a recording does.
    for (int i = 0; i < 10; ++i) {
        clamped = Rules::advance(clamped, Kind::locked, 7.0);
        atOne = Rules::advance(atOne, Kind::locked, 1.0);
    }
    EXPECT_EQ(clamped.bars, atOne.bars);

    // One exact step from the initial state: bar 4 at phase 1/30.
    const Rules::BarAnimation first = Rules::advance(Rules::BarAnimation{}, Kind::recording, 0.5);
    // The factor 1.0 is the weight of the middle bar and 0.5 is the level. sin(5.5) is about
    // -0.706, so the target is about 0.287, above the floor of 0.12. The bar goes 35 % of the way
    // from its initial 0.15 to the target and ends at about 0.198.
    const double target = std::max(0.12, (0.75 + 0.25 * std::sin(1.3 * 4 + 9.0 / 30)) * 1.0 * 0.5);
    EXPECT_NEAR(first.bars[4], 0.15 + (target - 0.15) * 0.35, 1e-12);

    // Outside a recording the level is ignored and every bar settles at 0.12 (about 5 px).
    for (const Kind kind : {Kind::idle, Kind::starting, Kind::processing, Kind::success, Kind::failure}) {
        // Each kind starts from the raised bars of the first loop, so the bars really have to come
        // down within the 90 steps, three seconds.
        Rules::BarAnimation settled = animation;
        for (int i = 0; i < 90; ++i) {
            settled = Rules::advance(settled, kind, 1.0);
        }
        for (const double bar : settled.bars) {
            EXPECT_NEAR(bar, 0.12, 0.001);
            EXPECT_NEAR(Rules::barHeight(bar), 5.04, 0.02);
        }
    }
    // A broken meter reads as silence.
    const Rules::BarAnimation broken = Rules::advance(Rules::BarAnimation{}, Kind::recording, std::nan(""));
    for (const double bar : broken.bars) {
        EXPECT_TRUE(std::isfinite(bar));
    }
}

TEST(FloatingBarRules, DotsPulseFromLeftToRight) {
    EXPECT_NEAR(Rules::dotOpacity(0, 0), 0.35, 1e-12);
    // sin(5·phase) peaks at phase π/10: the first dot is full, the later ones follow 0.9/5 s apart.
    const double peak = M_PI / 10;
    EXPECT_NEAR(Rules::dotOpacity(peak, 0), 1.0, 1e-12);
    EXPECT_NEAR(Rules::dotOpacity(peak + 0.18, 1), 1.0, 1e-12);
    EXPECT_NEAR(Rules::dotOpacity(peak + 0.36, 2), 1.0, 1e-12);
    // When the first dot is full, the second is at sin(π/2 - 0.9), about 0.62, and the third at
    // sin(π/2 - 1.8), about -0.23, so the opacity falls from left to right.
    EXPECT_LT(Rules::dotOpacity(peak, 2), Rules::dotOpacity(peak, 1));
}

TEST(FloatingBarRules, CapsuleSizes) {
    struct Row {
        double indicator;
        double text;
        double width;
    };
    const std::vector<Row> rows = {
        {22, 0, 180},    // nothing to say: the minimum width
        {44, 60, 180},   // 16 + 44 + 12 + 60 + 20 = 152, still the minimum
        {44, 200, 292},  // 16 + 44 + 12 + 200 + 20
        {22, 1000, 520}, // the text is cut at 450
        {44, 450, 542},  // the widest capsule fits the 560 window
    };
    for (const Row& row : rows) {
        // The width is the sum of padding, indicator, gap, text and padding, with the text limited
        // to 450 and the result to at least 180. For 22 and 1000 that is 16 + 22 + 12 + 450 + 20 =
        // 520.
        const QRectF capsule = Rules::capsuleRect(row.indicator, row.text);
        EXPECT_DOUBLE_EQ(capsule.width(), row.width) << row.indicator << " " << row.text;
        EXPECT_DOUBLE_EQ(capsule.height(), 44);
        // The capsule stays centred in the window whatever its width, so it grows to both sides.
        // The widest one, 542, leaves 9 on each side.
        EXPECT_DOUBLE_EQ(capsule.center().x(), 280);
        EXPECT_DOUBLE_EQ(capsule.center().y(), 34);
    }
}

TEST(FloatingBarRules, PlacementOnTheScreenUnderTheMouse) {
    // The first rectangle is the whole screen, the second the part that panels leave free. The
    // position comes from the second: on the laptop it is measured from 760, not from 800.
    const Rules::ScreenArea laptop{{0, 0, 1280, 800}, {0, 0, 1280, 760}};          // panel at the bottom
    const Rules::ScreenArea right{{1280, 0, 1920, 1080}, {1280, 32, 1920, 1048}};  // panel at the top
    const Rules::ScreenArea above{{0, -1080, 1920, 1080}, {0, -1080, 1920, 1080}}; // no panel
    struct Row {
        const char* name;
        QPoint mouse;
        std::vector<Rules::ScreenArea> screens;
        std::optional<QPoint> origin;
    };
    // The origin is the window's top left corner: half the window width, 280, left of the centre,
    // and the window height of 68 plus a margin of 32 above the lower edge. The first row gives
    // 640 - 280 = 360 and 660. The fallback row lists the right screen first and expects a place
    // on it, so the order of the list decides which screen is primary.
    const std::vector<Row> rows = {
        {"primary", {100, 100}, {laptop, right}, QPoint(360, 760 - 32 - 68)},
        {"secondary", {2000, 500}, {laptop, right}, QPoint(1280 + 960 - 280, 32 + 1048 - 32 - 68)},
        {"above, negative y", {10, -10}, {laptop, above}, QPoint(960 - 280, -32 - 68)},
        {"mouse on no screen: the primary", {5000, 5000}, {right, laptop}, QPoint(1960, 980)},
        {"no screen at all", {0, 0}, {}, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Rules::panelOrigin(row.mouse, row.screens), row.origin) << row.name;
    }
}

// A recording that waits for the recognizer's download says how far it has come, from its start to
// its end; text from the recognizer, and every other state, show as before.
TEST(FloatingBarRules, ARecordingWaitingForADownloadShowsItsPercentage) {
    struct Row {
        FlowState state;
        std::string partialText;
        // Empty when there is no progress to report; the state's usual text shows then.
        std::optional<int> percent;
        std::string expected;
    };
    // The percentage replaces even the prompt to speak, but never a transcript. Success and idle
    // are given one as well, to show that they ignore it.
    const Row rows[] = {
        {FlowState::starting(), "", 42, "準備中… 42%"},
        {FlowState::recording(), "", 42, "準備中… 42%"},
        {FlowState::locked(), "", 7, "準備中… 7%"},
        {FlowState::processing(), "", 99, "準備中… 99%"},
        {FlowState::starting(), "", std::nullopt, "準備中…"},
        {FlowState::recording(), "", std::nullopt, "話してください"},
        {FlowState::recording(), "こんにちは", 42, "こんにちは"},
        {FlowState::success("入力しました"), "", 42, "入力しました"},
        {FlowState::idle(), "", 42, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(Rules::message(row.state, row.partialText, row.percent), row.expected);
    }
}

} // namespace
} // namespace quillet
