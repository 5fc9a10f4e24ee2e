/*
 * Brings a bare X window with a chosen class to the front and checks the name and identifier that
 * FrontmostApplicationX11 reports for it. The names come from desktop entries written to two
 * temporary directories, which the XDG variables must point to before the first question is asked.
 * A window manager that honours _NET_ACTIVE_WINDOW has to be running; otherwise activation gives
 * up after ten seconds and the test fails. A table covers the ways to match a window to an entry,
 * and a separate test covers an entry that appears between two questions.
 */
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "platform/linux/x11/FrontmostApplicationX11.h"
#include "platform/linux/x11/XSupport.h"
#include "support/TestSupport.h"

// Xlib last: its macros (Bool, Status) break Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace quillet;
using namespace std::chrono_literals;

namespace {

// A bare top-level window of a made-up application, brought to the front through the window manager.
class ApplicationWindow {
public:
    // The window has its own display connection. If that cannot be opened, m_window stays None and
    // the destructor does nothing, but activate() needs an open display.
    ApplicationWindow(const char* instance, const char* wmClass, const char* gtkApplicationId)
        : m_display(XOpenDisplay(nullptr)) {
        if (!m_display)
            return;
        const Window root = DefaultRootWindow(m_display);
        m_window = XCreateSimpleWindow(m_display, root, 0, 0, 200, 100, 0, 0, 0);
        // XClassHint has non-const fields although XSetClassHint only reads them, hence the casts.
        // The class is set before the window is mapped, so whoever sees the window appear can
        // already read it.
        XClassHint hint{const_cast<char*>(instance), const_cast<char*>(wmClass)};
        XSetClassHint(m_display, m_window, &hint);
        // With nullptr the property is left off entirely, which differs from an empty one. The
        // length counts bytes without the terminating NUL, as format 8 expects.
        if (gtkApplicationId) {
            XChangeProperty(m_display, m_window, XInternAtom(m_display, "_GTK_APPLICATION_ID", False),
                            XInternAtom(m_display, "UTF8_STRING", False), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(gtkApplicationId),
                            static_cast<int>(std::char_traits<char>::length(gtkApplicationId)));
        }
        XMapRaised(m_display, m_window);
        // Waits until the server has handled the requests, so that other connections can see the
        // window and its properties from here on.
        XSync(m_display, False);
    }
    ~ApplicationWindow() {
        if (m_display) {
            XDestroyWindow(m_display, m_window);
            XCloseDisplay(m_display);
        }
    }

    // Asks the window manager to activate the window until it is the active one.
    bool activate() {
        // A request sent before the window manager has started or taken over the window may be
        // lost, so it is repeated about every 50 ms until the root window names this window, for
        // at most ten seconds.
        QElapsedTimer clock;
        clock.start();
        const Window root = DefaultRootWindow(m_display);
        const Atom active = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
        while (clock.elapsed() < 10'000) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = m_window;
            event.xclient.message_type = active;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2; // from a pager: not subject to focus-stealing prevention
            event.xclient.data.l[1] = CurrentTime;
            // Sent to the root window with these two masks, as the window manager specification
            // asks: the window manager is the client that selects substructure redirection there.
            XSendEvent(m_display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XSync(m_display, False);
            test::spinFor(50ms);
            if (activeWindow() == m_window)
                return true;
        }
        return false;
    }

private:
    // Returns None when the property is missing, has another type or holds no window, so the
    // caller simply tries again.
    Window activeWindow() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        Window window = None;
        // Xlib hands out format 32 data as an array of longs, the same size as a Window, so the
        // first element can be read as one even where a long has 64 bits.
        if (XGetWindowProperty(m_display, DefaultRootWindow(m_display),
                               XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                               &type, &format, &count, &remaining, &data) == Success &&
            data && count == 1)
            window = *reinterpret_cast<Window*>(data);
        // Xlib allocates a buffer even for a property of length zero, so it is freed whether or
        // not it was used.
        if (data)
            XFree(data);
        return window;
    }

    Display* m_display;
    Window m_window = None;
};

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the complete text is on disk
    // when the function returns.
    std::ofstream(path) << text;
}

// Desktop entries: one in the user's data home, the rest in a system data directory.
struct Entries {
    test::TemporaryDirectory home;
    test::TemporaryDirectory system;

    Entries() {
        // The two Japanese names differ only by a space, which shows whether the exact ja_JP key
        // or the plain ja key was chosen.
        writeFile(system.path() / "applications/editor.desktop",
                  "[Desktop Entry]\nType=Application\nName=Text Editor\nName[ja]=テキストエディタ\n"
                  "Name[ja_JP]=テキスト エディタ\nStartupWMClass=QuilletTestEditor\nExec=editor\n");
        writeFile(system.path() / "applications/org.example.Notes.desktop",
                  "[Desktop Entry]\nType=Application\nName=Notes\nName[ja]=ノート\n");
        writeFile(system.path() / "applications/vendor/quilletdraw.desktop", // id vendor-quilletdraw
                  "[Desktop Entry]\nType=Application\nName=Draw\n");
        // The system's half of a pair with one id. In the user's half \s stands for a space, and
        // the Name in the later action group must not replace the application's own.
        writeFile(system.path() / "applications/quillettool.desktop",
                  "[Desktop Entry]\nType=Application\nName=System Tool\n");
        // The user's own entry of the same id wins over the system's.
        writeFile(home.path() / "applications/quillettool.desktop",
                  "# edited\n[Desktop Entry]\nType=Application\nName=My\\sTool\n\n[Desktop Action "
                  "new]\nName=New\n");
        writeFile(system.path() / "applications/quilletgone.desktop",
                  "[Desktop Entry]\nType=Application\nName=Gone\n");
        // Hidden=true in the user's directory masks the system entry of the same id, so "Gone"
        // must not be shown.
        writeFile(home.path() / "applications/quilletgone.desktop", "[Desktop Entry]\nHidden=true\n");
    }
};

// The locale goes into LANG, and gtkApplicationId may be null for a window without that property.
struct NameCase {
    const char* name;
    const char* locale;
    const char* instance;
    const char* wmClass;
    const char* gtkApplicationId;
    const char* expected;
};
// Without this, GoogleTest prints the raw bytes of the struct, which are pointers that tell a
// reader nothing.
void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.name;
}

class ApplicationName : public ::testing::TestWithParam<NameCase> {
protected:
    void SetUp() override {
        QUILLET_REQUIRE_DISPLAY();
        platform::prepareXlib(); // windows of other clients may vanish while we read them
    }
};

TEST_P(ApplicationName, ComesFromTheDesktopEntry) {
    const NameCase& c = GetParam();
    Entries entries;
    test::ScopedEnvironment dataHome("XDG_DATA_HOME", entries.home.path().string());
    test::ScopedEnvironment dataDirs("XDG_DATA_DIRS", entries.system.path().string());
    // LC_ALL and LC_MESSAGES take precedence over LANG. They are unset so that the locale of the
    // case decides, whatever the machine running the tests has set.
    test::ScopedEnvironment all("LC_ALL", std::nullopt);
    test::ScopedEnvironment messages("LC_MESSAGES", std::nullopt);
    test::ScopedEnvironment lang("LANG", std::string(c.locale));

    ApplicationWindow window(c.instance, c.wmClass, c.gtkApplicationId);
    ASSERT_TRUE(window.activate());
    platform::FrontmostApplicationX11 frontmost;
    const auto application = frontmost.frontmostApplication();
    ASSERT_TRUE(application);
    EXPECT_EQ(application->localizedName, std::string(c.expected));
    // The identifier is the window's class in each case, even when the name was found through the
    // GTK id or the instance.
    EXPECT_EQ(application->bundleIdentifier, std::string(c.wmClass));
    // Asked again, the cached answer is the same.
    EXPECT_EQ(frontmost.frontmostApplication()->localizedName, std::string(c.expected));
}

// Each row leaves one way to a match. In GtkApplicationId no entry fits the class Notes-bin, only
// the GTK id. QuilletTool finds quillettool.desktop, so letter case does not matter. Draw2 fits
// nothing, but the instance vendor-quilletdraw is the id of vendor/quilletdraw.desktop. The last
// two rows end with the class itself.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplicationName,
    ::testing::Values(
        NameCase{"StartupWMClassJapanese", "ja_JP.UTF-8", "editor", "QuilletTestEditor", nullptr,
                 "テキスト エディタ"},
        NameCase{"StartupWMClassLanguageOnly", "ja", "editor", "QuilletTestEditor", nullptr,
                 "テキストエディタ"},
        NameCase{"StartupWMClassEnglish", "en_US.UTF-8", "editor", "QuilletTestEditor", nullptr,
                 "Text Editor"},
        NameCase{"StartupWMClassCLocale", "C", "editor", "QuilletTestEditor", nullptr, "Text Editor"},
        NameCase{"GtkApplicationId", "ja_JP.UTF-8", "notes-bin", "Notes-bin", "org.example.Notes", "ノート"},
        NameCase{"ClassAsDesktopIdUserEntryWins", "ja_JP.UTF-8", "tool", "QuilletTool", nullptr, "My Tool"},
        NameCase{"InstanceAsSubdirectoryId", "en_US.UTF-8", "vendor-quilletdraw", "Draw2", nullptr, "Draw"},
        NameCase{"HiddenEntryIsNoEntry", "en_US.UTF-8", "gone", "QuilletGone", nullptr, "QuilletGone"},
        NameCase{"NoEntryFallsBackToTheClass", "ja_JP.UTF-8", "mystery", "QuilletMystery", nullptr,
                 "QuilletMystery"}),
    [](const auto& info) { return std::string(info.param.name); });

// An application installed while we run is found at the next ask.
TEST(ApplicationNameCache, SeesAnEntryAddedLater) {
    QUILLET_REQUIRE_DISPLAY();
    platform::prepareXlib();
    Entries entries;
    test::ScopedEnvironment dataHome("XDG_DATA_HOME", entries.home.path().string());
    test::ScopedEnvironment dataDirs("XDG_DATA_DIRS", entries.system.path().string());
    test::ScopedEnvironment lang("LANG", std::string("en_US.UTF-8"));
    test::ScopedEnvironment all("LC_ALL", std::nullopt);

    ApplicationWindow window("late", "QuilletLate", nullptr);
    ASSERT_TRUE(window.activate());
    platform::FrontmostApplicationX11 frontmost;
    // The first question finds no entry and falls back to the class. The same object is asked
    // again below, so a remembered miss has to give way once the file exists.
    EXPECT_EQ(frontmost.frontmostApplication()->localizedName, std::string("QuilletLate"));
    writeFile(entries.home.path() / "applications/late.desktop",
              "[Desktop Entry]\nType=Application\nName=Late Arrival\nStartupWMClass=QuilletLate\n");
    EXPECT_EQ(frontmost.frontmostApplication()->localizedName, std::string("Late Arrival"));
}

} // namespace
