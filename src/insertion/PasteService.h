#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "insertion/AccessibilityServices.h"
#include "insertion/PasteError.h"
#include "insertion/PasteOutcome.h"
#include "model/CaptureResult.h"
#include "platform/KeystrokeSynthesizer.h"
#include "platform/Pasteboard.h"

namespace quillet {

// The facilities one insertion uses; process-wide objects that outlive the call.
struct PastePlatform {
    AccessibilityPlatform accessibility;
    platform::Pasteboard* pasteboard = nullptr;
    platform::KeystrokeSynthesizer* keystrokes = nullptr;
    // The PRIMARY selection, for terminals that paste only that (Shift+Insert); none: they get the
    // terminal shortcut for the clipboard.
    platform::Pasteboard* primarySelection = nullptr;
};

// The calling task was cancelled during a wait; the pasteboard keeps the dictated text.
struct PasteCancelled {
    bool operator==(const PasteCancelled&) const = default;
};

using PasteResult = std::variant<PasteOutcome, PasteError, PasteCancelled>;

// Inserts text into the captured target the way a user would: the text on the pasteboard, then
// Command-V (Control+V here). Refuses without accessibility, in a password field, or when the focus
// is no longer the captured target (checked again after the previous pasteboard was copied, right
// before the keystroke); restores the previous pasteboard once the text is confirmed to have arrived
// and nobody else wrote to the pasteboard meanwhile, provided it could be copied whole within
// kSnapshotTimeLimit and kSnapshotSizeLimit. A terminal that pastes only the primary selection gets the
// text in both selections and Shift+Insert; its reading the primary selection confirms the paste, and
// both selections are given back.
namespace PasteService {

inline constexpr double kMinimumConfirmationWindow = 0.5; // seconds
inline constexpr int kPollIntervalMilliseconds = 50;
// The bounds of the copy of the previous clipboard; past them it is not restored.
inline constexpr std::chrono::milliseconds kSnapshotTimeLimit{2000};
inline constexpr size_t kSnapshotSizeLimit = size_t{64} << 20;

// Starts and resumes on the main thread, where the pasteboard lives: the main loop must stay free to
// serve the clipboard to the target while it pastes. Every accessibility read runs on a background
// thread and is awaited, since the target answers those reads only after it has finished pasting.
// `onKeystrokePosted`, when given, is called right after the keystroke is posted (for measurements).
QCoro::Task<PasteResult> paste(PastePlatform platform, std::string text, InputTarget target,
                               double restoreDelay, std::stop_token stop = {},
                               std::function<void()> onKeystrokePosted = {});

} // namespace PasteService

} // namespace quillet
