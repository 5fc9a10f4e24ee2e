#include "insertion/PasteService.h"

#include <algorithm>
#include <chrono>

#include <QLoggingCategory>

#include "common/Async.h"
#include "common/Logging.h"
#include "insertion/PasteShortcutPolicy.h"
#include "insertion/PasteboardPolicy.h"

namespace quillet::PasteService {

namespace {

struct TargetCheck {
    bool sameTarget = false;
    bool terminal = false; // pastes with Shift added
    std::optional<std::string> before;
};

struct KeystrokeDone {
    platform::KeystrokeSynthesizer* keystrokes;
    ~KeystrokeDone() { keystrokes->keystrokeDone(); }
};

} // namespace

QCoro::Task<PasteResult> paste(PastePlatform platform, std::string text, InputTarget target,
                               double restoreDelay, std::stop_token stop,
                               std::function<void()> onKeystrokePosted) {
    using Clock = std::chrono::steady_clock;
    const AccessibilityPlatform reader = platform.accessibility;

    const auto isTrusted = [reader] { return reader.accessibility->isProcessTrusted(); };
    const bool trusted = co_await runDetached(isTrusted);
    if (!trusted) {
        const auto prompt = [reader] { reader.accessibility->isProcessTrustedWithPrompt(); };
        co_await runDetached(prompt);
        co_return PasteError::notTrusted;
    }
    if (target.isSecure) {
        co_return PasteError::secureField;
    }
    // Named jobs rather than temporaries inside co_await: GCC 12 destroys a temporary lambda with
    // non-trivial captures twice when it appears in a co_await expression.
    auto checkTarget = [reader, target] {
        TargetCheck result;
        const std::optional<CaptureResult> now = AccessibilityServices::captureContext(reader, false);
        result.sameTarget = now && now->target == target;
        if (result.sameTarget) {
            result.before = AccessibilityServices::focusedValue(reader);
            result.terminal = PasteShortcutPolicy::usesTerminalPaste(
                AccessibilityServices::focusedIsTerminal(reader), target.bundleIdentifier);
        }
        return result;
    };
    // A first look at the application only, so that a target already gone costs no clipboard copy.
    // The full look at the focused element is a round of accessibility calls (15-40 ms in a busy
    // window) on the way from key release to text: it is made once, last.
    auto sameApplication = [reader, target] {
        const std::optional<platform::RunningApplication> now = reader.workspace->frontmostApplication();
        return now && now->processIdentifier == target.processIdentifier &&
               now->bundleIdentifier == target.bundleIdentifier;
    };
    const bool applicationStays = co_await runDetached(std::move(sameApplication));
    if (!applicationStays) {
        co_return PasteError::targetChanged;
    }

    co_await platform.pasteboard->settle();
    // Bounded: a clipboard owner that answers slowly or never, or contents too large to hold, cost at
    // most the limits; the dictation is then pasted and the previous contents are not restored.
    const std::optional<std::vector<platform::PasteboardItem>> snapshot =
        co_await platform.pasteboard->snapshot(kSnapshotTimeLimit, kSnapshotSizeLimit);
    // A terminal that pastes only the primary selection gets the dictation there too; what the user
    // had selected is kept the same way as the clipboard and given back with it.
    platform::Pasteboard* const primary = PasteShortcutPolicy::pastesPrimarySelection(target.bundleIdentifier)
                                              ? platform.primarySelection
                                              : nullptr;
    std::optional<std::vector<platform::PasteboardItem>> primarySnapshot;
    if (primary) {
        co_await primary->settle();
        primarySnapshot = co_await primary->snapshot(kSnapshotTimeLimit, kSnapshotSizeLimit);
    }

    // The last thing before the keystroke: the focus may have moved while the clipboard was copied.
    const TargetCheck check = co_await runDetached(std::move(checkTarget));
    if (!check.sameTarget) {
        co_return PasteError::targetChanged;
    }
    platform.pasteboard->clearContents();
    platform.pasteboard->setString(text);
    const int64_t written = platform.pasteboard->changeCount();
    int64_t primaryWritten = 0;
    int64_t primaryReadsBefore = 0;
    if (primary) {
        primary->clearContents();
        primary->setString(text);
        primaryWritten = primary->changeCount();
        primaryReadsBefore = primary->textReads();
    }

    // Terminal emulators take Control+V as a control character for their program and paste with
    // Shift+Control+V; those that bind no key to the clipboard paste the primary selection with
    // Shift+Insert.
    if (primary) {
        platform.keystrokes->postKeystroke(platform::KeystrokeSynthesizer::keyCodeInsert,
                                           platform::KeystrokeSynthesizer::shiftFlag);
    } else {
        const uint64_t flags = platform::KeystrokeSynthesizer::commandFlag |
                               (check.terminal ? platform::KeystrokeSynthesizer::shiftFlag : 0);
        platform.keystrokes->postKeystroke(platform::KeystrokeSynthesizer::keyCodeV, flags);
    }
    const auto posted = Clock::now();
    // Whatever ends the wait below, the application has then acted on the keystroke or never will.
    const KeystrokeDone keystrokeDone{platform.keystrokes};
    if (onKeystrokePosted) {
        onKeystrokePosted();
    }
    const auto window = std::chrono::duration<double>(std::max(restoreDelay, kMinimumConfirmationWindow));
    const auto deadline = posted + std::chrono::duration_cast<Clock::duration>(window);

    const auto readValue = [reader] { return AccessibilityServices::focusedValue(reader); };
    for (;;) {
        const std::optional<std::string> after = co_await runDetached(readValue);
        // Such a terminal exposes no text to read back; that it was handed the selection after the
        // keystroke is the sign that it pasted.
        const bool confirmed =
            (check.before && after && *after != *check.before && after->find(text) != std::string::npos) ||
            (primary && primary->textReads() > primaryReadsBefore);
        if (confirmed) {
            const bool stillOurs = platform.pasteboard->changeCount() == written;
            if (snapshot && PasteboardPolicy::shouldRestoreOriginal(true, stillOurs)) {
                platform.pasteboard->clearContents();
                platform.pasteboard->writeObjects(*snapshot);
            }
            if (primary && primarySnapshot &&
                PasteboardPolicy::shouldRestoreOriginal(true, primary->changeCount() == primaryWritten)) {
                primary->clearContents();
                primary->writeObjects(*primarySnapshot);
            }
            qCDebug(lcInsertion, "paste confirmed %lld ms after the keystroke, previous contents %s",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - posted).count()),
                    !snapshot   ? "not restored (not copied whole)"
                    : stillOurs ? "restored"
                                : "left to the newer writer");
            co_return PasteOutcome::confirmed;
        }
        if (Clock::now() >= deadline) {
            co_return PasteOutcome::sentUnconfirmed;
        }
        if (!co_await sleepFor(std::chrono::milliseconds(kPollIntervalMilliseconds), stop)) {
            co_return PasteCancelled{};
        }
    }
}

} // namespace quillet::PasteService
