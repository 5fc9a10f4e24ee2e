#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "insertion/AccessibilityServices.h"
#include "insertion/PasteService.h"
#include "support/TestSupport.h"
#include "targetapp/TargetAppProcess.h"

namespace quillet::test {

// The toolkits the target application is built with; each exposes itself to accessibility its own way.
enum class Toolkit { qt, gtk };

// How a toolkit's target names itself (WM_CLASS, and so bundle identifier and application name).
const char* applicationName(Toolkit toolkit);
std::string toolkitName(Toolkit toolkit);

// The real desktop: the session's X server, window manager and accessibility bus, our X11 and AT-SPI
// backends, and the target applications: the Qt one typed into, its GTK 3 twin, and a second Qt one
// that plays "another program" writing the clipboard. Started once per test binary.
class Desktop {
public:
    static Desktop& shared();

    // Focuses `field` of a target and waits until accessibility reports it focused.
    ::testing::AssertionResult focus(const char* field, Toolkit toolkit = Toolkit::qt);
    // The same for another running target application.
    ::testing::AssertionResult focus(TargetAppProcess& app, const char* field);
    // Starts another instance of a target application.
    static std::unique_ptr<TargetAppProcess> start(Toolkit toolkit);
    TargetAppProcess& app(Toolkit toolkit) { return toolkit == Toolkit::gtk ? *gtkTarget : *target; }

    AccessibilityPlatform reader() { return {frontmost.get(), accessibility.get()}; }
    PastePlatform pastePlatform() {
        return {reader(), pasteboard.get(), keystrokes.get(), primarySelection.get()};
    }

    std::unique_ptr<platform::FrontmostApplication> frontmost;
    std::unique_ptr<platform::Accessibility> accessibility;
    std::unique_ptr<platform::Pasteboard> pasteboard;
    std::unique_ptr<platform::Pasteboard> primarySelection;
    std::unique_ptr<platform::KeystrokeSynthesizer> keystrokes;
    std::unique_ptr<TargetAppProcess> writer;
    std::unique_ptr<TargetAppProcess> target;
    std::unique_ptr<TargetAppProcess> gtkTarget;
};

// Fails (inside the test session) or skips (outside it) when there is no display.
#define QUILLET_REQUIRE_DESKTOP()                                                                            \
    do {                                                                                                     \
        QUILLET_REQUIRE_DISPLAY();                                                                           \
        ASSERT_TRUE(::quillet::test::Desktop::shared().target->isReady());                                   \
        ASSERT_TRUE(::quillet::test::Desktop::shared().gtkTarget->isReady());                                \
    } while (false)

} // namespace quillet::test
