/*
 * Builds the one desktop the insertion tests share and moves the keyboard focus to a named field
 * of a target application. The first call to shared() creates the backends and starts the targets.
 * focus() sends a target the command, then polls captureContext until process, window title,
 * element kind and a repeated reading agree. Since the targets outlive a test, text and focus left
 * by one are still there for the next.
 */
#include "insertion/DesktopFixture.h"

#include <QElapsedTimer>

#include "platform/linux/atspi/AccessibilityAtspi.h"
#include "platform/linux/x11/FrontmostApplicationX11.h"
#include "platform/linux/x11/InjectedKeyLedger.h"
#include "platform/linux/x11/KeystrokeSynthesizerX11.h"
#include "platform/linux/x11/PasteboardX11.h"
#include "support/TestSupport.h"

namespace quillet::test {

Desktop& Desktop::shared() {
    // The lambda runs once, on the first call; nothing here deletes the object, so backends and
    // targets stay usable until the process ends.
    static Desktop* desktop = [] {
        auto* d = new Desktop;
        d->frontmost = std::make_unique<platform::FrontmostApplicationX11>();
        d->accessibility = std::make_unique<platform::AccessibilityAtspi>();
        d->pasteboard = std::make_unique<platform::PasteboardX11>();
        d->primarySelection =
            std::make_unique<platform::PasteboardX11>(platform::PasteboardX11::Selection::primary);
        d->keystrokes = std::make_unique<platform::KeystrokeSynthesizerX11>(
            std::make_shared<platform::InjectedKeyLedger>());
        // The writer first, so that the main target's windows are mapped last and start out active.
        d->writer = std::make_unique<TargetAppProcess>(QStringLiteral(QUILLET_TARGETAPP));
        // Readiness is not checked here: QUILLET_REQUIRE_DESKTOP asserts it for both toolkits'
        // targets.
        d->gtkTarget = start(Toolkit::gtk);
        d->target = start(Toolkit::qt);
        return d;
    }();
    return *desktop;
}

// CaptureTests compares this with the captured bundle identifier and application name, so it must
// change together with what the targets report.
const char* applicationName(Toolkit toolkit) {
    return toolkit == Toolkit::gtk ? "QuilletGtkTarget" : "QuilletTarget";
}

// Becomes part of parameterized test names, where GoogleTest accepts only ASCII letters, digits
// and underscores.
std::string toolkitName(Toolkit toolkit) {
    return toolkit == Toolkit::gtk ? "Gtk" : "Qt";
}

std::unique_ptr<TargetAppProcess> Desktop::start(Toolkit toolkit) {
    if (toolkit == Toolkit::gtk) {
        // The GTK target is a script handed to the Python interpreter; the Qt one is an executable
        // of its own.
        return std::make_unique<TargetAppProcess>(QStringLiteral(QUILLET_SYSTEM_PYTHON),
                                                  QStringList{QStringLiteral(QUILLET_GTK_TARGETAPP)});
    }
    return std::make_unique<TargetAppProcess>(QStringLiteral(QUILLET_TARGETAPP));
}

::testing::AssertionResult Desktop::focus(const char* field, Toolkit toolkit) {
    return focus(app(toolkit), field);
}

::testing::AssertionResult Desktop::focus(TargetAppProcess& app, const char* field) {
    TargetAppProcess* target = &app;
    if (!target->focus(field)) {
        return ::testing::AssertionFailure() << "the target did not take the focus command";
    }
    const std::string name = field;
    const std::string wantedWindow = name == "other" ? "Quillet Target Other" : "Quillet Target";
    // Which element kind each field reads as, so that a focus still lingering on the previous field
    // is not taken for the new one.
    auto isWanted = [&](const InputTarget& t) {
        if (name == "password" || name == "pin")
            return t.isSecure && t.focusedElementHash != 0;
        if (name == "editor")
            return t.focusedRole == "AXTextArea";
        // Even an empty role passes here; the hash test in the loop is what demands a focused
        // element.
        if (name == "sink")
            return t.focusedRole != "AXTextArea" && t.focusedRole != "AXTextField";
        // A password field has the role AXTextField too, so without the isSecure test a focus
        // lingering there would pass for "line".
        return t.focusedRole == "AXTextField" && !t.isSecure;
    };
    // Activation goes through the window manager and the accessibility bus; both answer a moment later.
    QElapsedTimer clock;
    clock.start();
    std::optional<CaptureResult> capture;
    // The limit is checked only between rounds, so a slow capture can carry the wait past 8
    // seconds.
    while (clock.elapsed() < 8000) {
        capture = AccessibilityServices::captureContext(reader(), false);
        if (capture && capture->target.processIdentifier == target->processIdentifier() &&
            capture->target.focusedElementHash != 0 &&
            capture->context.windowTitle.rfind(wantedWindow, 0) == 0 && isWanted(capture->target)) {
            // The focus is where we asked if the same element stays focused after a moment.
            spinFor(std::chrono::milliseconds(30));
            const auto again = AccessibilityServices::captureContext(reader(), false);
            // Compares the whole target, so a title that changed within the 30 ms also sends the
            // loop round again.
            if (again && again->target == capture->target) {
                return ::testing::AssertionSuccess();
            }
        }
        if (!target->focus(field)) {
            return ::testing::AssertionFailure() << "the target did not take the focus command";
        }
        spinFor(std::chrono::milliseconds(50));
    }
    // Reports the last reading taken; if that one failed, the pid shows as -1 and the hash as 0.
    return ::testing::AssertionFailure()
           << "focus never reached " << field << " (frontmost pid "
           << (capture ? capture->target.processIdentifier : -1) << ", target pid "
           << target->processIdentifier() << ", window \"" << (capture ? capture->context.windowTitle : "")
           << "\", role \"" << (capture ? capture->target.focusedRole : "") << "\", hash "
           << (capture ? capture->target.focusedElementHash : 0) << ")";
}

} // namespace quillet::test
