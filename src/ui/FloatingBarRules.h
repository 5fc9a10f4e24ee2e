#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QSize>

#include "dictation/FlowState.h"

// What the floating status bar shows and when, as plain functions of the controller's observable
// values, so that every rule can be checked without a window. The widget (FloatingBarView) and its
// owner (FloatingPanelController) only apply these.
namespace quillet::FloatingBarRules {

// The window: a fixed 560 x 68 area with the capsule centred in it, so the capsule's width can follow
// its text without the window moving or resizing.
inline constexpr QSize kPanelSize{560, 68};
inline constexpr double kCapsuleHeight = 44;
inline constexpr double kCapsuleMinimumWidth = 180;
inline constexpr double kLeadingPadding = 16;
inline constexpr double kTrailingPadding = 20;
inline constexpr double kRowSpacing = 12;
inline constexpr double kIndicatorHeight = 20;
inline constexpr double kMessageMaximumWidth = 450;
inline constexpr double kMessageFontPixels = 14;
// Distance of the window's lower edge above the bottom of the screen's available area.
inline constexpr int kBottomMargin = 32;
// Characters of the live transcript that are shown (its end).
inline constexpr std::size_t kPartialTextCharacters = 40;

inline constexpr std::chrono::milliseconds kFadeIn{150};
inline constexpr std::chrono::milliseconds kFadeOut{250};
inline constexpr std::chrono::milliseconds kSuccessHide{1000};
inline constexpr std::chrono::milliseconds kFailureHide{2500};
inline constexpr int kFramesPerSecond = 30;
// Below this opacity the bar counts as hidden: a fade-in places it anew, a fade-out orders it out.
inline constexpr double kHiddenOpacity = 0.01;

enum class Leading { levelBars, pulsingDots, checkmark, warning };

Leading leadingFor(FlowState::Kind kind);
// 44 while a recording starts or runs, 22 otherwise.
double indicatorWidth(FlowState::Kind kind);
// The text after the indicator (UTF-8, already localized); empty in idle.
// `preparingPercent`: how far the recognizer's download has come while one runs; shown as 準備中… with
// the percentage while a recording starts, runs without text yet, or ends waiting for it.
std::string message(const FlowState& state, const std::string& partialText,
                    std::optional<int> preparingPercent = std::nullopt);
QColor messageColor(const FlowState& state, const std::string& partialText);
// Where a text wider than the bar is cut. The live transcript loses its oldest words, at its head, so
// that the newest stay in view; every other text keeps its beginning, where a message says what
// happened, and loses its end (and the whole text goes to a desktop notification as well).
enum class Elision { head, end };
Elision elisionFor(const FlowState& state, const std::string& partialText);
// What the bar is called on the accessibility bus, which screen readers speak on each change: the
// application and the state's label (a success or failure message in full).
std::string accessibleName(const FlowState& state);

// What a new (different) state does to the bar's visibility.
struct StateReaction {
    bool visible = false;                               // fade in, or fade out
    std::optional<std::chrono::milliseconds> hideAfter; // then fade out after this, unless a new state comes
    bool operator==(const StateReaction&) const = default;
};
StateReaction reactionTo(const FlowState& state);

// The animation's view state and one step of it (1/30 s).
struct BarAnimation {
    static constexpr int kBarCount = 9;
    std::array<double, kBarCount> bars{0.15, 0.15, 0.15, 0.15, 0.15, 0.15, 0.15, 0.15, 0.15};
    double phase = 0;
};
BarAnimation advance(const BarAnimation& animation, FlowState::Kind kind, double level);
// A level bar's height in pixels for its value.
double barHeight(double value);
// The opacity of pulsing dot `index` (0, 1, 2).
double dotOpacity(double phase, int index);

// The capsule inside the window, for an indicator width and the message's drawn width (0 when empty).
QRectF capsuleRect(double indicatorWidth, double messageWidth);

// One screen as the placement sees it.
struct ScreenArea {
    QRect geometry;  // the whole screen
    QRect available; // without panels and docks
};
// The window's top-left corner: centred on the available area of the screen under the mouse (else the
// primary screen, the first entry), its lower edge 32 pixels above that area's bottom. Nothing when
// there is no screen at all.
std::optional<QPoint> panelOrigin(QPoint mouse, const std::vector<ScreenArea>& screensPrimaryFirst,
                                  QSize panel = kPanelSize);

} // namespace quillet::FloatingBarRules
