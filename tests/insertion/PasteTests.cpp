#include <map>
#include <string>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTimer>

#include "insertion/AccessibilityServices.h"
#include "insertion/DesktopFixture.h"
#include "insertion/PasteService.h"
#include "support/TestSupport.h"
#include "targetapp/XTestKeyboard.h"

using namespace quillet;
using quillet::test::Desktop;
using quillet::test::Toolkit;
using Clipboard = std::map<std::string, QByteArray>;

namespace {

// A small image with one half-transparent pixel among opaque ones, encoded once as PNG. The
// restore test compares these encoded bytes, so decoding and encoding the picture again on the way
// would show up as a difference.
QByteArray pngImage() {
    QImage image(4, 3, QImage::Format_ARGB32);
    image.fill(QColor(200, 30, 90, 255));
    image.setPixelColor(1, 1, QColor(0, 0, 255, 128));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Runs the paste to its end on the shared desktop, for at most 15 seconds. An empty optional means
// that no result came, which callers check before they look at the outcome.
std::optional<PasteResult> paste(const std::string& text, const InputTarget& target,
                                 double restoreDelay = 1.0, std::stop_token stop = {}) {
    return test::runTask(
        PasteService::paste(Desktop::shared().pastePlatform(), text, target, restoreDelay, stop),
        std::chrono::seconds(15));
}

// Focuses `field`, empties it and returns the target captured there.
std::optional<InputTarget> prepare(const char* field, Toolkit toolkit = Toolkit::qt) {
    Desktop& desktop = Desktop::shared();
    // Just "line" and "editor" are emptied. "sink", "password" and "other" keep what they hold, so
    // a test on those has to compare with the text from before or search for its own words.
    if (std::string(field) == "line" || std::string(field) == "editor") {
        if (!desktop.app(toolkit).setText(field, "")) {
            return std::nullopt;
        }
    }
    // The focus has to be in place before the capture below, which takes no field name and records
    // what is focused.
    if (!desktop.focus(field, toolkit)) {
        return std::nullopt;
    }
    const auto capture = AccessibilityServices::captureContext(desktop.reader(), false);
    return capture ? std::optional(capture->target) : std::nullopt;
}

// The clipboard as another program reads it now.
Clipboard foreignView() {
    // A failed read yields a made-up type name, so it cannot be mistaken for an empty clipboard.
    return Desktop::shared().target->clipboard().value_or(Clipboard{{"<unreadable>", {}}});
}

// The clipboard as another program reads it once it shows what `wanted` accepts. The reader learns
// of a new clipboard owner through its own event queue, so a read right after a write may still
// describe the previous owner; waits a generous bound, then returns the last read.
template <typename Wanted> Clipboard foreignViewOnce(Wanted wanted) {
    // Reads first and waits afterwards, so a clipboard that is already right costs no delay. After
    // five seconds the last view is returned even if `wanted` refused it, so the caller still has
    // to check what it gets.
    QElapsedTimer clock;
    clock.start();
    Clipboard view = foreignView();
    while (!wanted(view) && clock.elapsed() < 5000) {
        test::spinFor(std::chrono::milliseconds(20));
        view = foreignView();
    }
    return view;
}

// True when the view contains these entries with equal bytes; further types in the view are
// ignored. An empty `entries` therefore accepts any view, and a caller that wants an empty
// clipboard must test for that itself.
bool holdsEvery(const Clipboard& view, const Clipboard& entries) {
    for (const auto& [type, bytes] : entries) {
        if (!view.count(type) || view.at(type) != bytes) {
            return false;
        }
    }
    return true;
}

// One kind of previous clipboard contents: the types the writer offers with their bytes, and a
// name that becomes part of the test name.
struct RestoreCase {
    const char* name;
    Clipboard previous;
};
// GoogleTest calls this to print the parameter, which keeps raw image bytes out of the messages.
void PrintTo(const RestoreCase& c, std::ostream* out) {
    *out << c.name;
}

class PasteRestore : public ::testing::TestWithParam<std::tuple<Toolkit, RestoreCase>> {};

// Takes the clipboard as seen by another program before the paste and expects the same view after
// it, with the dictation in the field in between.
TEST_P(PasteRestore, ConfirmedInsertionGivesThePreviousClipboardBackExactly) {
    QUILLET_REQUIRE_DESKTOP();
    const auto& [toolkit, c] = GetParam();
    Desktop& desktop = Desktop::shared();
    ASSERT_TRUE(desktop.writer->setClipboard(c.previous));
    // What the writer offers as another program sees it (Qt adds the legacy text forms); read once
    // the reader has caught up with the writer's ownership.
    const Clipboard before = foreignViewOnce([&](const Clipboard& view) {
        // For the "Empty" case holdsEvery() is true of any view, so the second half waits until
        // the contents left by an earlier test are gone.
        return holdsEvery(view, c.previous) && (!c.previous.empty() || view.empty());
    });
    // The wait above can run out without success, so the starting state is checked here; otherwise
    // a wrong `before` could match an equally wrong clipboard later on.
    for (const auto& [type, bytes] : c.previous) {
        EXPECT_EQ(before.count(type) ? before.at(type) : QByteArray("<missing>"), bytes) << type;
    }
    const auto target = prepare("line", toolkit);
    ASSERT_TRUE(target);

    const auto result = paste("口述したテキスト", *target);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, PasteResult(PasteOutcome::confirmed));
    EXPECT_EQ(desktop.app(toolkit).text("line"), "口述したテキスト");
    // Compared with `before` and not with c.previous, because the view also holds the text forms
    // Qt adds. The comparison is of whole maps, so an extra type left by the paste fails as well
    // as a missing one.
    EXPECT_EQ(foreignViewOnce([&](const Clipboard& view) { return view == before; }), before);
}

// Two toolkits times five contents give ten tests. The custom type passes its length of 10
// explicitly because its first byte is zero: taken as a C string it would end there and be empty.
// With "Empty" there is nothing to give back, and the dictation must not remain.
INSTANTIATE_TEST_SUITE_P(
    Contents, PasteRestore,
    ::testing::Combine(
        ::testing::Values(Toolkit::qt, Toolkit::gtk),
        ::testing::Values(
            RestoreCase{"PlainText", {{"text/plain", "previous words\nsecond line"}}},
            RestoreCase{"HtmlWithText",
                        {{"text/html", "<b>bold</b> &amp; more"}, {"text/plain", "bold & more"}}},
            RestoreCase{"Image", {{"image/png", pngImage()}}},
            RestoreCase{"CustomType",
                        {{"application/x-quillet-test", QByteArray("\x00\x01\xff binary", 10)}}},
            RestoreCase{"Empty", {}})),
    [](const auto& info) {
        // Joins the toolkit's name and the case's name, which keeps the ten names distinct.
        return test::toolkitName(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

// The foreign write is armed in the target before the paste and triggered by the paste itself, so
// it falls between insertion and restore without relying on a timer.
TEST(PasteService, ForeignWriteDuringTheWaitWinsOverTheRestore) {
    QUILLET_REQUIRE_DESKTOP();
    Desktop& desktop = Desktop::shared();
    ASSERT_TRUE(desktop.writer->setClipboard({{"text/plain", "old contents"}}));
    const auto target = prepare("line");
    ASSERT_TRUE(target);
    // Another program writes the clipboard after the target pasted but before we could confirm.
    ASSERT_TRUE(desktop.target->command("clipafterpaste text/plain " + QByteArray("foreign").toBase64()));

    const auto result = paste("dictation", *target);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, PasteResult(PasteOutcome::confirmed));
    EXPECT_EQ(desktop.target->text("line"), "dictation");
    // The exact map shows both that the old contents were not put back over the foreign text and
    // that no type of the dictation is left.
    EXPECT_EQ(foreignView(), (Clipboard{{"text/plain", "foreign"}}));
}

// Without a readable value the insertion cannot be confirmed, although the text does arrive. The
// dictation then stays on the clipboard, where the user can still paste it by hand.
TEST(PasteService, FieldWithoutValueEndsUnconfirmedWithTheDictationLeftOnTheClipboard) {
    QUILLET_REQUIRE_DESKTOP();
    Desktop& desktop = Desktop::shared();
    ASSERT_TRUE(desktop.writer->setClipboard({{"text/plain", "old contents"}}));
    const auto target = prepare("sink");
    ASSERT_TRUE(target);
    // prepare() does not empty "sink", so the expected text is built on what is there now.
    const std::string sinkBefore = desktop.target->text("sink").value_or("?");

    QElapsedTimer clock;
    clock.start();
    const auto result = paste("dictation", *target, 0.0);
    const qint64 elapsed = clock.elapsed();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, PasteResult(PasteOutcome::sentUnconfirmed));
    EXPECT_GE(elapsed, 500) << "a restore delay below 0.5 s still waits 0.5 s";
    EXPECT_EQ(desktop.target->text("sink"), sinkBefore + "dictation");
    const Clipboard now = foreignView();
    ASSERT_TRUE(now.count("text/plain"));
    EXPECT_EQ(now.at("text/plain"), "dictation");
}

class PasteRefusals : public ::testing::TestWithParam<Toolkit> {};

// Tries one paste into a password field and two into a field that has lost the focus. The
// clipboard is compared after each attempt, so a failure points to the refusal that changed it.
TEST_P(PasteRefusals, LeaveTheClipboardAndTheFieldsUntouched) {
    QUILLET_REQUIRE_DESKTOP();
    const Toolkit toolkit = GetParam();
    Desktop& desktop = Desktop::shared();
    test::TargetAppProcess& app = desktop.app(toolkit);
    ASSERT_TRUE(desktop.writer->setClipboard({{"text/plain", "keep me"}}));
    // Waits until the reader sees "keep me"; a view of the previous owner taken as `before` would
    // make the later comparisons fail for no fault of the paste.
    const Clipboard before = foreignViewOnce([](const Clipboard& view) {
        return holdsEvery(view, {{"text/plain", "keep me"}});
    });

    const auto password = prepare("password", toolkit);
    ASSERT_TRUE(password);
    ASSERT_TRUE(password->isSecure);
    EXPECT_EQ(paste("secret", *password), PasteResult(PasteError::secureField));
    EXPECT_EQ(foreignView(), before);

    // Focus moved to another field of the same window, then to another window.
    const auto line = prepare("line", toolkit);
    ASSERT_TRUE(line);
    // prepare() serves here to move the focus and its captured target is dropped: the paste still
    // aims at `line`. It also empties "editor", which the check for an empty editor below relies
    // on.
    for (const char* elsewhere : {"editor", "other"}) {
        ASSERT_TRUE(prepare(elsewhere, toolkit));
        EXPECT_EQ(paste("misplaced", *line), PasteResult(PasteError::targetChanged)) << elsewhere;
        EXPECT_EQ(foreignView(), before) << elsewhere;
    }
    EXPECT_EQ(app.text("line"), "");
    EXPECT_EQ(app.text("editor"), "");
    // "other" is not emptied by prepare(), so the test searches for the misplaced words instead of
    // expecting no text.
    EXPECT_EQ(app.text("other").value_or("?").find("misplaced"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Toolkits, PasteRefusals, ::testing::Values(Toolkit::qt, Toolkit::gtk),
                         [](const auto& info) { return test::toolkitName(info.param); });

// Uses "sink" because it offers no value to confirm the insertion by: the paste is then still
// waiting when the stop request comes, and not already finished.
TEST(PasteService, CancellationDuringTheWaitKeepsTheDictationOnTheClipboard) {
    QUILLET_REQUIRE_DESKTOP();
    Desktop& desktop = Desktop::shared();
    ASSERT_TRUE(desktop.writer->setClipboard({{"text/plain", "old contents"}}));
    const auto target = prepare("sink");
    ASSERT_TRUE(target);
    std::stop_source stop;
    // The request comes after 120 ms of a paste given a 2.0 s delay. The timer runs on the main
    // loop, which runTask keeps going while the paste waits.
    QTimer::singleShot(120, [&] { stop.request_stop(); });
    const auto result = paste("cancelled dictation", *target, 2.0, stop.get_token());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, PasteResult(PasteCancelled{}));
    EXPECT_EQ(foreignView().count("text/plain") ? foreignView().at("text/plain") : QByteArray(),
              "cancelled dictation");
}

// A terminal emulator reads Control+V as a control character for its program (here `cat`, which then
// waits for the next character literally); its paste shortcut is Shift+Control+V. A VTE terminal
// reports the terminal role, and shows the pasted text on its screen, which accessibility reads.
TEST(PasteService, TerminalGetsTheTerminalPasteShortcut) {
    QUILLET_REQUIRE_DESKTOP();
    Desktop& desktop = Desktop::shared();
    ASSERT_TRUE(desktop.writer->setClipboard({{"text/plain", "old contents"}}));
    QProcess terminal;
    terminal.start(QStringLiteral("sakura"), {QStringLiteral("--config-file"),
                                              QDir::temp().filePath(QStringLiteral("quillet-sakura.conf")),
                                              QStringLiteral("-e"), QStringLiteral("cat")});
    ASSERT_TRUE(terminal.waitForStarted(5000));
    // The terminal's window comes up, takes the focus, and reports a focused terminal screen.
    std::optional<CaptureResult> capture;
    QElapsedTimer clock;
    clock.start();
    // Polls for up to 20 seconds, since the start of the process says nothing about when its
    // window appears or takes the focus.
    while (clock.elapsed() < 20000) {
        capture = AccessibilityServices::captureContext(desktop.reader(), false);
        // The three conditions rule out different early states: another application still in
        // front, a terminal window without a focused element, and a focused element that is not
        // the terminal screen.
        if (capture && capture->target.processIdentifier == terminal.processId() &&
            capture->target.focusedElementHash != 0 &&
            AccessibilityServices::focusedIsTerminal(desktop.reader())) {
            break;
        }
        // Drops a capture that did not qualify, so that after the last round the assertion below
        // fails instead of pasting into the wrong window.
        capture.reset();
        test::spinFor(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(capture) << "the terminal never showed a focused terminal screen";

    const auto result = paste("terminal words", capture->target);
    // The result is already in hand, so the terminal is ended before the assertions, which may
    // leave the test early.
    terminal.kill();
    terminal.waitForFinished(3000);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, PasteResult(PasteOutcome::confirmed));
}

// xterm binds no key to the clipboard (Control+Shift+V reaches its program as ^V) and has no
// accessibility: the dictation goes in through the primary selection with Shift+Insert, and both
// selections are given back once xterm has read it.
TEST(PasteService, XtermPastesThePrimarySelectionAndBothSelectionsComeBack) {
    QUILLET_REQUIRE_DESKTOP();
    Desktop& desktop = Desktop::shared();
    using Selection = test::TargetAppProcess::Selection;
    ASSERT_TRUE(desktop.writer->setClipboard({{"text/plain", "old contents"}}));
    ASSERT_TRUE(desktop.writer->setClipboard({{"text/plain", "old selection"}}, Selection::primary));
    test::TemporaryDirectory directory;
    const QString received = QString::fromStdString((directory.path() / "received").string());
    QProcess terminal;
    // Raw mode: every byte the terminal sends reaches the file as it comes, a ^V included.
    terminal.start(QStringLiteral("xterm"), {QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                                             QStringLiteral("stty raw -echo; exec cat > \"$0\""), received});
    ASSERT_TRUE(terminal.waitForStarted(5000));
    std::optional<CaptureResult> capture;
    ASSERT_TRUE(test::waitFor(
        [&] {
            capture = AccessibilityServices::captureContext(desktop.reader(), false);
            return capture && capture->target.processIdentifier == terminal.processId() &&
                   QFile::exists(received);
        },
        std::chrono::seconds(20)))
        << "xterm never became the frontmost application";

    const auto result = paste("terminal words", capture->target);
    std::string typed;
    const bool arrived = test::waitFor(
        [&] {
            QFile file(received);
            typed = file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
            return !typed.empty();
        },
        std::chrono::seconds(10));
    const auto clipboard = desktop.writer->clipboard();
    const auto primary = desktop.writer->clipboard(Selection::primary);
    terminal.kill();
    terminal.waitForFinished(3000);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, PasteResult(PasteOutcome::confirmed));
    EXPECT_TRUE(arrived);
    EXPECT_EQ(typed, "terminal words");
    ASSERT_TRUE(clipboard && primary);
    EXPECT_EQ(clipboard->at("text/plain"), "old contents");
    EXPECT_EQ(primary->at("text/plain"), "old selection");
}

// A locked recording is finished by pressing the hotkey, so the paste happens with it held; other
// modifiers held by the user would turn Control+V into another shortcut.
class PasteWithHeldKey : public ::testing::TestWithParam<const char*> {};

// Presses a real modifier, pastes while it is down, and checks two sides: the field got exactly
// the dictation, and the key is down again afterwards as the user left it.
TEST_P(PasteWithHeldKey, StillPastesExactlyTheDictation) {
    QUILLET_REQUIRE_DESKTOP();
    Desktop& desktop = Desktop::shared();
    ASSERT_TRUE(desktop.writer->setClipboard({{"text/plain", "old contents"}}));
    const auto target = prepare("line");
    ASSERT_TRUE(target);

    test::XTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.press(GetParam()));
    // Leaves 50 ms for the key press to take effect, so that the paste starts with the modifier
    // already held.
    test::spinFor(std::chrono::milliseconds(50));
    const auto result = paste("held key text", *target);
    // Must be read before the release on the next line, after which the key would be up whatever
    // the paste did.
    const bool stillHeld = keyboard.isDown(GetParam());
    // Released ahead of the assertions, because a failing ASSERT returns at once and a key left
    // down would disturb the tests that follow.
    keyboard.release(GetParam());

    ASSERT_TRUE(result);
    EXPECT_EQ(*result, PasteResult(PasteOutcome::confirmed));
    EXPECT_EQ(desktop.target->text("line"), "held key text");
    EXPECT_TRUE(stillHeld) << "the user's key must be down again after the paste";
}

// The key names serve as test names too, where GoogleTest accepts just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modifiers, PasteWithHeldKey,
                         ::testing::Values("Alt_R", "Alt_L", "Super_L", "Shift_L", "Control_R"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
