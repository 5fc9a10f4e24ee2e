/*
 * Turns the dictation state, the live transcript and the sound level into what the bar draws:
 * indicator, text, colours, bar heights, capsule and window position. The functions keep nothing
 * between calls; the animation is handed in and a new step handed back, so the caller must store
 * it. The switches over the state name every kind and have no default, which lets a compiler warn
 * when a new kind is left out.
 */
#include "ui/FloatingBarRules.h"

#include <algorithm>
#include <cmath>

#include "common/Localization.h"
#include "text/UnicodeText.h"
#include "ui/Palette.h"

namespace quillet::FloatingBarRules {

using Kind = FlowState::Kind;

Leading leadingFor(Kind kind) {
    switch (kind) {
    case Kind::success:
        return Leading::checkmark;
    case Kind::failure:
        return Leading::warning;
    case Kind::processing:
    case Kind::preparing:
        return Leading::pulsingDots;
    case Kind::idle:
    case Kind::starting:
    case Kind::recording:
    case Kind::locked:
        break;
    }
    return Leading::levelBars;
}

double indicatorWidth(Kind kind) {
    return kind == Kind::starting || kind == Kind::recording || kind == Kind::locked ? 44 : 22;
}

std::string message(const FlowState& state, const std::string& partialText,
                    std::optional<int> preparingPercent) {
    // A recognizer still being downloaded is what the start, the recording and its end wait for: the
    // bar says so rather than inviting speech it cannot show yet or a rewrite that has not begun.
    const bool waitingForDownload = preparingPercent && partialText.empty() &&
                                    (state.kind == Kind::starting || state.kind == Kind::recording ||
                                     state.kind == Kind::locked || state.kind == Kind::processing);
    // Kind::preparing is not among the waiting kinds, so it shows the plain text without a
    // percentage.
    if (waitingForDownload)
        return localizedFormat("準備中… %@%%", {std::to_string(*preparingPercent)});
    switch (state.kind) {
    case Kind::idle:
        return {};
    case Kind::starting:
    case Kind::preparing:
        return localized("準備中…");
    case Kind::processing:
        return localized("清書中…");
    case Kind::recording:
    case Kind::locked:
        if (!partialText.empty()) {
            // Counted in user-perceived characters, so a combined emoji is never split: of 55
            // characters, the 16th to the 55th remain.
            return text::graphemeSuffix(partialText, kPartialTextCharacters);
        }
        return state.kind == Kind::recording ? localized("話してください")
                                             : localized("話してください（もう一度押すと終了）");
    case Kind::success:
    case Kind::failure:
        return state.message;
    }
    return {};
}

QColor messageColor(const FlowState& state, const std::string& partialText) {
    switch (state.kind) {
    case Kind::failure:
        return BarStyle::failure();
    case Kind::starting:
    case Kind::preparing:
    case Kind::processing:
        return BarStyle::subtext();
    case Kind::recording:
    case Kind::locked:
        return partialText.empty() ? BarStyle::subtext() : BarStyle::text();
    case Kind::idle:
    case Kind::success:
        break;
    }
    return BarStyle::text();
}

Elision elisionFor(const FlowState& state, const std::string& partialText) {
    const bool live = (state.kind == Kind::recording || state.kind == Kind::locked) && !partialText.empty();
    return live ? Elision::head : Elision::end;
}

std::string accessibleName(const FlowState& state) {
    return localizedFormat("Quillet: %@", {state.label()});
}

StateReaction reactionTo(const FlowState& state) {
    switch (state.kind) {
    // The two outcomes leave by themselves; the kinds that break out of the switch stay visible
    // until another state arrives.
    case Kind::success:
        return {true, kSuccessHide};
    case Kind::failure:
        return {true, kFailureHide};
    case Kind::idle:
        return {false, std::nullopt};
    case Kind::starting:
    case Kind::recording:
    case Kind::locked:
    case Kind::processing:
    case Kind::preparing:
        break;
    }
    return {true, std::nullopt};
}

BarAnimation advance(const BarAnimation& animation, Kind kind, double level) {
    BarAnimation next = animation;
    // The phase counts seconds of animation, provided that this runs kFramesPerSecond times a
    // second.
    next.phase += 1.0 / kFramesPerSecond;
    // A level that is not a number (a broken meter) counts as silence rather than poisoning the bars.
    const double heard = std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : 0.0;
    // Outside a recording, 0.05 keeps every target under the 0.12 floor below, so the bars settle
    // level at 0.12.
    const double amplitude = kind == Kind::recording || kind == Kind::locked ? heard : 0.05;
    for (int i = 0; i < BarAnimation::kBarCount; ++i) {
        // The middle bar (i = 4) gets the full amplitude and the outer ones (0 and 8) get 0.2 of
        // it.
        const double falloff = 1.0 - std::abs(i - 4) / 5.0;
        // Swings between 0.5 and 1; the 1.3 per bar shifts neighbours out of step, so the row
        // ripples.
        const double wobble = 0.75 + 0.25 * std::sin(1.3 * i + 9 * next.phase);
        const double target = std::max(0.12, wobble * falloff * amplitude);
        // Closes 35% of the gap on each step, so a bar eases in without overshooting: from 0.15
        // towards 1 it goes to 0.4475, then to about 0.641.
        next.bars[i] += (target - next.bars[i]) * 0.35;
    }
    return next;
}

double barHeight(double value) {
    // The resting value 0.12 gives about 5 pixels and 1 gives 20, which is kIndicatorHeight.
    return value * 17 + 3;
}

double dotOpacity(double phase, int index) {
    // Each dot trails the one before it by 0.9 radians, or 0.18 of a phase second, and stays at
    // 0.35 while its sine is negative.
    return 0.35 + 0.65 * std::max(0.0, std::sin(5 * phase - 0.9 * index));
}

QRectF capsuleRect(double indicatorWidth, double messageWidth) {
    // Without a message the row spacing goes too. The widest case, 44 + 12 + 450 plus 36 of
    // padding, is 542 and still fits the 560 panel.
    const double content =
        indicatorWidth + (messageWidth > 0 ? kRowSpacing + std::min(messageWidth, kMessageMaximumWidth) : 0);
    const double width = std::max(kCapsuleMinimumWidth, kLeadingPadding + content + kTrailingPadding);
    return {(kPanelSize.width() - width) / 2, (kPanelSize.height() - kCapsuleHeight) / 2, width,
            kCapsuleHeight};
}

std::optional<QPoint> panelOrigin(QPoint mouse, const std::vector<ScreenArea>& screensPrimaryFirst,
                                  QSize panel) {
    if (screensPrimaryFirst.empty()) {
        return std::nullopt;
    }
    // Matches the whole screen, so a mouse resting on a dock still finds its screen, while the
    // position comes from the available area.
    const auto under =
        std::find_if(screensPrimaryFirst.begin(), screensPrimaryFirst.end(),
                     [mouse](const ScreenArea& screen) { return screen.geometry.contains(mouse); });
    const QRect area = (under != screensPrimaryFirst.end() ? *under : screensPrimaryFirst.front()).available;
    // Qt's y axis runs downward: "32 above the bottom" is the bottom edge minus the margin and the height.
    const int x = static_cast<int>(std::lround(area.x() + area.width() / 2.0 - 0.5 * panel.width()));
    // Top plus height is used because QRect::bottom() is one pixel less. An available area of 1920
    // x 1080 at the origin puts the default panel at (680, 980).
    const int y = area.y() + area.height() - kBottomMargin - panel.height();
    return QPoint(x, y);
}

} // namespace quillet::FloatingBarRules
