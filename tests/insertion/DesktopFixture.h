#pragma once

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "insertion/AccessibilityServices.h"
#include "insertion/PasteService.h"
#include "support/TestSupport.h"
#include "targetapp/TargetAppProcess.h"

namespace quillet::test {

// The real desktop: the session's X server, window manager and accessibility bus, our X11 and AT-SPI
// backends, and two instances of the target application (the one typed into, and a second one that
// plays "another program" writing the clipboard). Started once per test binary.
class Desktop {
public:
    static Desktop& shared();

    // Focuses `field` of the main target and waits until accessibility reports it focused.
    ::testing::AssertionResult focus(const char* field);

    AccessibilityPlatform reader() { return {frontmost.get(), accessibility.get()}; }
    PastePlatform pastePlatform() { return {reader(), pasteboard.get(), keystrokes.get()}; }

    std::unique_ptr<platform::FrontmostApplication> frontmost;
    std::unique_ptr<platform::Accessibility> accessibility;
    std::unique_ptr<platform::Pasteboard> pasteboard;
    std::unique_ptr<platform::KeystrokeSynthesizer> keystrokes;
    std::unique_ptr<TargetAppProcess> writer;
    std::unique_ptr<TargetAppProcess> target;
};

// Fails (inside the test session) or skips (outside it) when there is no display.
#define QUILLET_REQUIRE_DESKTOP()                                                                            \
    do {                                                                                                     \
        QUILLET_REQUIRE_DISPLAY();                                                                           \
        ASSERT_TRUE(::quillet::test::Desktop::shared().target->isReady());                                   \
    } while (false)

} // namespace quillet::test
