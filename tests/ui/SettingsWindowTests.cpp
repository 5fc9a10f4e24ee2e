// Before Qt: GLib's `signals` member clashes with Qt's macro.
#include <atspi/atspi.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWheelEvent>

#include <QProcess>
#include <QSettings>

#include "ApplicationShell.h"
#include "WindowOpener.h"
#include "common/Version.h"
#include "dictation/ControllerRig.h"
#include "endtoend/QuilletProcess.h"
#include "install/SoftwareUpdater.h"
#include "install/UpdaterModel.h"
#include "storage/WordloomHistory.h"
#include "support/TestSupport.h"
#include "ui/FloatingBarView.h"
#include "ui/FloatingPanelController.h"
#include "ui/ModelPicker.h"
#include "ui/SettingsWindow.h"

// The settings window driven the way assistive technology drives it: controls found by their
// accessible names and worked through Qt's accessibility interfaces (the ones the AT-SPI bridge
// serves), or by keys sent to them, over the controller rig. What the window wrote is checked in the
// stored settings record and in the controller's reaction.
namespace quillet::test {
namespace {

using namespace std::chrono_literals;

// The visible accessible objects under `root` that `matches`, in tree order.
std::vector<QAccessibleInterface*> findIf(QAccessibleInterface* root,
                                          const std::function<bool(QAccessibleInterface*)>& matches) {
    // An invisible node ends the visit of its whole subtree, so controls on a hidden settings page
    // are not found. A null root, such as a window that does not exist, gives an empty list.
    std::vector<QAccessibleInterface*> found;
    // A std::function and not auto, because the lambda has to call itself by name.
    std::function<void(QAccessibleInterface*)> visit = [&](QAccessibleInterface* node) {
        if (node == nullptr || node->state().invisible) {
            return;
        }
        if (matches(node)) {
            found.push_back(node);
        }
        for (int i = 0; i < node->childCount(); ++i) {
            visit(node->child(i));
        }
    };
    visit(root);
    return found;
}

// Those with `name` (and `role`, unless it is NoRole).
std::vector<QAccessibleInterface*> findAll(QAccessibleInterface* root, const QString& name,
                                           QAccessible::Role role = QAccessible::NoRole) {
    // Names are compared exactly. A label and the control beside it can carry the same name, and
    // the role is what tells them apart.
    return findIf(root, [&](QAccessibleInterface* node) {
        return node->text(QAccessible::Name) == name && (role == QAccessible::NoRole || node->role() == role);
    });
}

// One settings window with the model and shell behind it. Call open() before root(), all(),
// control(), picker() or labelOf(), which look into the window that it creates. The elements these
// return belong to Qt and last as long as their widgets.
class Scene {
public:
    // Without a history the rig gets nullopt, which is not the same as an empty list.
    explicit Scene(std::optional<std::vector<HistoryItem>> history = std::nullopt)
        : rig({}, std::move(history))
        , shell(rig.model()) {}

    // Without a section the window keeps the one last selected. The short run of the event loop
    // lets the window appear and lay itself out, as the lookups skip what is invisible.
    SettingsWindow& open(std::optional<SettingsSection> section = std::nullopt) {
        shell.windowOpener().showSettings(section);
        SettingsWindow* window = shell.windowOpener().settingsWindow();
        processEventsFor(50ms);
        return *window;
    }
    QAccessibleInterface* root() {
        return QAccessible::queryAccessibleInterface(shell.windowOpener().settingsWindow());
    }
    std::vector<QAccessibleInterface*> all(const char* name, QAccessible::Role role = QAccessible::NoRole) {
        return findAll(root(), QString::fromUtf8(name), role);
    }
    // The one visible control named `name`; fails the test when there is not exactly one.
    QAccessibleInterface* control(const char* name, QAccessible::Role role = QAccessible::NoRole) {
        // The expectation does not stop the test. With several matches the first is returned and
        // with none null, so a caller that dereferences the result asserts on it first.
        const std::vector<QAccessibleInterface*> found = all(name, role);
        EXPECT_EQ(found.size(), 1u) << "controls named " << name;
        return found.empty() ? nullptr : found.front();
    }
    // The picker a visible label names: on Linux Qt gives a combo box its current text as the name,
    // and the label reaches it through the labelled-by relation, as AT-SPI clients see it.
    QComboBox* picker(const char* label) {
        // Follows the relations of each visible label with this text and takes the first combo box
        // among them. What a relation means is not checked, only the role at its other end.
        for (QAccessibleInterface* title : all(label, QAccessible::StaticText)) {
            for (const auto& [other, relation] : title->relations()) {
                if (other->role() == QAccessible::ComboBox) {
                    return qobject_cast<QComboBox*>(other->object());
                }
            }
        }
        ADD_FAILURE() << "no picker labelled " << label;
        return nullptr;
    }
    // Waits for `count` visible controls named `name`: rows come and go as the settings change.
    std::vector<QAccessibleInterface*> waitFor(std::size_t count, const char* name,
                                               QAccessible::Role role = QAccessible::NoRole) {
        // A timeout is not reported here: the list is read again and returned as it is, so callers
        // compare its size. Within Scene this name hides the free waitFor().
        waitUntil([&] { return all(name, role).size() == count; });
        return all(name, role);
    }
    // Null passes through, and a node backed by another widget class also gives null.
    template <typename Widget> Widget* widget(QAccessibleInterface* node) {
        return node == nullptr ? nullptr : qobject_cast<Widget*>(node->object());
    }

    // The visible label whose buddy is `control`.
    const QLabel* labelOf(const QWidget* control) {
        // Goes by the buddy relation, so it also confirms that the label belongs to the control
        // and does not merely stand near it.
        for (const QLabel* label : shell.windowOpener().settingsWindow()->findChildren<QLabel*>()) {
            if (label->buddy() == control && label->isVisible()) {
                return label;
            }
        }
        return nullptr;
    }
    // What the controller stored, read back as at the next launch.
    WordloomSettings stored() { return WordloomSettings::load(rig.world().data["settings"], {"en-US"}); }
    bool waitUntil(const std::function<bool()>& done) { return rig.waitUntil(done, 20s); }

    // Declared before the shell, whose constructor takes the rig's model; the rig is therefore
    // built first and destroyed last.
    ControllerRig rig;
    ApplicationShell shell;
};

// The assertions leave only this helper. The test goes on after a failure here, so callers still
// check or wait for the effect.
void act(QAccessibleInterface* node, const QString& action) {
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->actionInterface(), nullptr);
    ASSERT_TRUE(node->actionInterface()->actionNames().contains(action))
        << node->text(QAccessible::Name).toStdString() << ": " << action.toStdString();
    node->actionInterface()->doAction(action);
}
void press(QAccessibleInterface* node) {
    act(node, QAccessibleActionInterface::pressAction());
}
void toggle(QAccessibleInterface* node) {
    act(node, QAccessibleActionInterface::toggleAction());
}
// Replaces the whole text through the accessibility interface, with no focus and no key events.
void setText(QAccessibleInterface* node, const QString& text) {
    ASSERT_NE(node, nullptr);
    node->setText(QAccessible::Value, text);
}
// Sent straight to the widget, so the target needs neither the focus nor an active window.
void key(QWidget* target, int code) {
    QKeyEvent down(QEvent::KeyPress, code, Qt::NoModifier);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, code, Qt::NoModifier);
    QApplication::sendEvent(target, &up);
}
// Walks the picker with the arrow keys until it shows `item`.
void choose(QComboBox* picker, const QString& item) {
    ASSERT_NE(picker, nullptr);
    const int wanted = picker->findText(item);
    ASSERT_GE(wanted, 0) << item.toStdString();
    // Each step is a choice of its own and is stored as one, so a target two items away changes
    // the settings twice. The limit of 20 ends the loop when the picker stops moving, and the
    // assertion below then fails instead of the test hanging.
    for (int steps = 0; picker->currentIndex() != wanted && steps < 20; ++steps) {
        key(picker, wanted > picker->currentIndex() ? Qt::Key_Down : Qt::Key_Up);
    }
    ASSERT_EQ(picker->currentIndex(), wanted);
}

// Holds no Scene: each test builds its own in its body, after the display check, and can give it a
// history.
class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override { QUILLET_REQUIRE_DISPLAY(); }
};

TEST_F(SettingsWindowTest, TogglesWriteTheirFieldAndFollowChangesFromElsewhere) {
    // A pointer to member lets the same row read the field both from the stored record and from
    // the live settings.
    struct Row {
        const char* name;
        bool WordloomSettings::*field;
    };
    const Row rows[] = {
        {"開始音と終了音を鳴らす", &WordloomSettings::playSounds},
        {"端末内AIで清書する", &WordloomSettings::polishingEnabled},
        {"「まる」「てん」「かいぎょう」で記号・改行を入れる", &WordloomSettings::spokenPunctuationEnabled},
        {"Deep Contextを使う", &WordloomSettings::deepContextEnabled},
    };
    Scene scene;
    scene.open(SettingsSection::general);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QAccessibleInterface* box = scene.control(row.name, QAccessible::CheckBox);
        ASSERT_NE(box, nullptr);
        // The starting value is taken from the model, so the test does not depend on the defaults.
        const bool before = scene.rig.model().settings().*row.field;
        EXPECT_EQ(box->state().checked, before);
        toggle(box);
        ASSERT_TRUE(scene.waitUntil([&] { return scene.stored().*row.field != before; }));
        EXPECT_EQ(scene.rig.model().settings().*row.field, !before);
        EXPECT_EQ(box->state().checked, !before);
        // Changed by something else: the toggle shows it, and writes nothing back.
        scene.rig.model().updateSettings([&](WordloomSettings& settings) { settings.*row.field = before; });
        EXPECT_EQ(box->state().checked, before);
        // The update has stored this value itself. Had the box answered by writing its former
        // state, the record would read !before.
        EXPECT_EQ(scene.stored().*row.field, before);
    }
}

TEST_F(SettingsWindowTest, SteppersCannotLeaveTheirRangesAndShowTheirValueInTheLabel) {
    // Fields of different number types are read as double, so that one loop can compare them.
    // Comparing exactly is sound here, as the bounds and steps are whole numbers or halves, which
    // binary floating point holds without rounding.
    struct Row {
        const char* name;
        std::function<double(const WordloomSettings&)> field;
        double minimum, maximum, step;
        const char* textAtMaximum;
    };
    const Row rows[] = {
        {"短い発話は清書しない",
         [](const WordloomSettings& s) { return double(s.skipPolishingBelowCharacters); }, 0, 100, 1,
         "短い発話は清書しない: 100文字未満"},
        {"待ち時間の上限", [](const WordloomSettings& s) { return s.polishingTimeoutSeconds; }, 0.5, 15.0,
         0.5, "待ち時間の上限: 15.0秒"},
        {"貼り付け確認の待ち時間", [](const WordloomSettings& s) { return s.pasteboardRestoreDelaySeconds; },
         0.5, 10.0, 0.5, "貼り付け確認の待ち時間: 10.0秒"},
    };
    Scene scene;
    scene.open(SettingsSection::general);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QAccessibleInterface* stepper = scene.control(row.name, QAccessible::SpinBox);
        ASSERT_NE(stepper, nullptr);
        ASSERT_NE(stepper->valueInterface(), nullptr);
        auto* box = scene.widget<QAbstractSpinBox>(stepper);
        ASSERT_NE(box, nullptr);
        EXPECT_DOUBLE_EQ(stepper->valueInterface()->minimumValue().toDouble(), row.minimum);
        EXPECT_DOUBLE_EQ(stepper->valueInterface()->maximumValue().toDouble(), row.maximum);

        // Far beyond the range, to show clamping and not refusal: for the first row 1100 has to be
        // stored as 100, for the second 1015 as 15.0.
        stepper->valueInterface()->setCurrentValue(row.maximum + 1000);
        ASSERT_TRUE(scene.waitUntil([&] { return row.field(scene.stored()) == row.maximum; }))
            << row.field(scene.stored());
        // The label stands beside the stepper, which holds the value and its unit.
        const QLabel* label = scene.labelOf(box);
        ASSERT_NE(label, nullptr);
        // The label's text ends with a colon that the accessible name lacks: "短い発話は清書しない:", a
        // space and "100文字未満" make up the expected text.
        EXPECT_EQ((label->text() + QLatin1Char(' ') + box->text()).toStdString(), row.textAtMaximum);
        key(box, Qt::Key_Up);
        EXPECT_EQ(row.field(scene.stored()), row.maximum) << "stepping past the top";

        // The same at the other end: -1000 becomes 0 in the first row, and -999.5 becomes 0.5 in
        // the second.
        stepper->valueInterface()->setCurrentValue(row.minimum - 1000);
        ASSERT_TRUE(scene.waitUntil([&] { return row.field(scene.stored()) == row.minimum; }));
        key(box, Qt::Key_Down);
        EXPECT_EQ(row.field(scene.stored()), row.minimum) << "stepping past the bottom";
        key(box, Qt::Key_Up);
        // One step up from the bottom, 0 to 1 in the first row and 0.5 to 1.0 in the others. It
        // also shows that the key press before it left no hidden offset below the minimum.
        EXPECT_DOUBLE_EQ(row.field(scene.stored()), row.minimum + row.step);
        EXPECT_EQ(row.field(scene.rig.model().settings()), row.minimum + row.step);
    }
}

TEST_F(SettingsWindowTest, ANewHotkeyCancelsTheRecordingAndTheTapListensForIt) {
    Scene scene;
    scene.open(SettingsSection::general);
    auto* picker = scene.picker("録音キー");
    ASSERT_NE(picker, nullptr);
    QStringList names;
    for (int i = 0; i < picker->count(); ++i) {
        names.append(picker->itemText(i));
    }
    // The order matters further down: 左 Control directly follows 右 Control, so choosing it takes
    // one key press and makes one change.
    EXPECT_EQ(names, (QStringList{"fn", "右 Alt", "左 Alt", "右 Super", "左 Super", "右 Control",
                                  "左 Control", "右 Shift", "左 Shift"}));
    EXPECT_EQ(picker->currentText(), "右 Control");
    // The caption as written, followed by what is particular to this desktop.
    const QString caption =
        QStringLiteral("押している間だけ録音します。素早く2回押すと録音しっぱなし（もう一度押すと終了）。入力"
                       "メソッド（fcitx "
                       "や IBus）の切り替えに割り当てたキーとは別のキーを選んでください。");
    // The prefix ends with the line break, so a match means that text about this desktop comes
    // after the caption. The visible tree must hold exactly one such label.
    EXPECT_EQ(findIf(scene.root(),
                     [&](QAccessibleInterface* node) {
                         return node->role() == QAccessible::StaticText &&
                                node->text(QAccessible::Name).startsWith(caption + QLatin1Char('\n'));
                     })
                  .size(),
              1u);

    scene.rig.press(0);
    // The recording has to be running before the key is changed, or there would be nothing to
    // cancel.
    ASSERT_TRUE(scene.waitUntil([&] { return scene.rig.model().state() == FlowState::recording(); }))
        << scene.rig.describe();
    const int tapsBefore = scene.rig.world().tapsMade;
    choose(picker, "左 Control"); // the next item: one change
    EXPECT_EQ(scene.stored().hotkey, HotkeyChoice::leftControl);
    // Stored and live settings agree byte for byte, so the change left no field behind in memory.
    EXPECT_EQ(scene.rig.world().data["settings"], scene.rig.model().settings().encoded());
    EXPECT_EQ(scene.rig.model().eventTap().hotkey, HotkeyChoice::leftControl);
    // Exactly one new tap for one step of the picker; a second would mean that the same change was
    // applied twice.
    EXPECT_EQ(scene.rig.world().tapsMade, tapsBefore + 1) << "the tap is made again for the new key";
    // The recording of the old key was cancelled, not finished: nothing is inserted.
    EXPECT_NE(scene.rig.model().state(), FlowState::recording());
    // Whatever is still pending must finish first. An insertion that came late would otherwise
    // escape the check for an empty list.
    ASSERT_TRUE(scene.rig.drain()) << scene.rig.describe();
    EXPECT_TRUE(scene.rig.world().pasted.empty());
    // The cancelled dictation must not leave a generation running behind it.
    EXPECT_EQ(scene.rig.model().liveGenerationCount(), 0u);

    // The new key dictates (the rig presses the stored hotkey's flag).
    ASSERT_TRUE(scene.rig.dictate(10)) << scene.rig.describe();
    EXPECT_EQ(scene.rig.world().pasted.size(), 1u);
}

TEST_F(SettingsWindowTest, ALanguageSwitchShowsPreparingUntilTheModelIsWarm) {
    Scene scene;
    // Shown by hand, as the test reads the message on the floating panel as well as the model's
    // state.
    scene.shell.floatingPanel().show();
    scene.open(SettingsSection::general);
    auto* picker = scene.picker("言語");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentText(), "英語");
    // Held before the language is changed, so that preparation stops midway and the preparing
    // state lasts long enough to be seen.
    scene.rig.world().prepare.hold();
    choose(picker, "日本語");
    EXPECT_EQ(scene.stored().language, RecognitionLanguage::japanese);
    // True once the preparation has reached the hold; from then on the state cannot move to idle
    // until the release below.
    ASSERT_TRUE(scene.waitUntil([&] { return scene.rig.world().prepare.waiting(); }));
    EXPECT_EQ(scene.rig.model().state(), FlowState::preparing());
    EXPECT_TRUE(scene.waitUntil([&] {
        return scene.shell.floatingPanel().panel().shownMessage() == QStringLiteral("準備中…");
    })) << scene.shell.floatingPanel().panel().shownMessage().toStdString();
    scene.rig.world().prepare.release();
    EXPECT_TRUE(scene.waitUntil([&] { return scene.rig.model().state() == FlowState::idle(); }));
}

TEST_F(SettingsWindowTest, SwitchingHistoryOffDeletesTheHistoryFile) {
    Scene scene(std::vector<HistoryItem>{{Uuid::random(), Date::now(), "Mail", "raw", "polished"}});
    // The history is loaded in the background, so the test waits for it. Toggling earlier would
    // race with the load.
    ASSERT_TRUE(scene.waitUntil([&] { return scene.rig.model().history().items.size() == 1; }));
    // Makes sure that the file was there to begin with, or its absence later would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(scene.rig.historyFile()));
    scene.open(SettingsSection::general);
    QAccessibleInterface* box = scene.control("音声入力の履歴を保存", QAccessible::CheckBox);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->state().checked);
    toggle(box);
    ASSERT_TRUE(scene.waitUntil([&] { return !std::filesystem::exists(scene.rig.historyFile()); }));
    EXPECT_FALSE(scene.stored().historyEnabled);
    EXPECT_TRUE(scene.rig.model().history().items.empty());
}

TEST_F(SettingsWindowTest, LoginStartChangesOnlyWhenTheLoginItemDoes) {
    Scene scene;
    scene.open(SettingsSection::general);
    QAccessibleInterface* box = scene.control("ログイン時に起動", QAccessible::CheckBox);
    ASSERT_NE(box, nullptr);
    toggle(box);
    // The stored field is what is waited for; the count below then shows that the login item was
    // registered once on the way.
    ASSERT_TRUE(scene.waitUntil([&] { return scene.stored().launchAtLogin; }));
    EXPECT_EQ(scene.rig.world().registrations, 1);
    EXPECT_TRUE(box->state().checked);

    // The same flag makes the removal fail too: the next toggle asks for the login item to be
    // taken away and is refused.
    scene.rig.world().registerSucceeds = false;
    toggle(box);
    // The attempt is counted although it failed, which shows that the system was asked before the
    // setting was touched.
    EXPECT_EQ(scene.rig.world().unregistrations, 1);
    EXPECT_TRUE(box->state().checked) << "the toggle goes back to what is stored";
    EXPECT_TRUE(scene.stored().launchAtLogin);
    // The refusal reaches the user as the controller's failure state, with this text, besides the
    // box going back.
    EXPECT_EQ(scene.rig.model().state(), FlowState::failure("ログイン時の起動を変更できませんでした。"));
}

TEST_F(SettingsWindowTest, DictionaryRowsAreAddedEditedAndDeletedByIdentifier) {
    Scene scene;
    scene.open(SettingsSection::dictionary);
    QAccessibleInterface* add = scene.control("語を追加", QAccessible::Button);
    press(add);
    // Waits for the first entry before pressing again, so each press is seen to add one.
    ASSERT_TRUE(scene.waitUntil([&] { return scene.stored().dictionary.size() == 1; }));
    press(add);
    ASSERT_TRUE(scene.waitUntil([&] { return scene.stored().dictionary.size() == 2; }));
    // The widgets may appear later than the stored entries, so the fields are waited for
    // separately. Their order in the tree is the order of the entries.
    std::vector<QAccessibleInterface*> spoken = scene.waitFor(2, "読み", QAccessible::EditableText);
    std::vector<QAccessibleInterface*> replacement =
        scene.waitFor(2, "置き換え後（任意）", QAccessible::EditableText);
    ASSERT_EQ(spoken.size(), 2u);
    ASSERT_EQ(replacement.size(), 2u);

    // The second row is edited and the first left blank, so an edit that landed in the wrong entry
    // would show.
    setText(spoken[1], QStringLiteral("くいれっと"));
    setText(replacement[1], QStringLiteral("Quillet"));
    WordloomSettings stored = scene.stored();
    ASSERT_EQ(stored.dictionary.size(), 2u);
    // A blank entry stays blank; the other holds what was typed into its row.
    EXPECT_EQ(stored.dictionary[0].spoken, "");
    EXPECT_EQ(stored.dictionary[0].replacement, "");
    // Distinct identifiers that are not nil are what allows a row to find its entry after others
    // have been removed.
    EXPECT_NE(stored.dictionary[0].id, stored.dictionary[1].id);
    EXPECT_NE(stored.dictionary[0].id, Uuid());
    EXPECT_EQ(stored.dictionary[1].spoken, "くいれっと");
    EXPECT_EQ(stored.dictionary[1].replacement, "Quillet");
    const Uuid kept = stored.dictionary[1].id;

    std::vector<QAccessibleInterface*> deletes = scene.all("削除", QAccessible::Button);
    ASSERT_EQ(deletes.size(), 2u);
    // Deletes the row above the edited one. The remaining entry moves from index 1 to 0, so a row
    // tied to its index would now point at the wrong entry; the kept identifier shows which one
    // survived.
    press(deletes[0]);
    ASSERT_TRUE(scene.waitUntil([&] { return scene.stored().dictionary.size() == 1; }));
    EXPECT_EQ(scene.stored().dictionary[0].id, kept);
    EXPECT_EQ(scene.stored().dictionary[0].spoken, "くいれっと");
    // Looked up again, because the earlier list includes the field of the row that was deleted.
    spoken = scene.waitFor(1, "読み", QAccessible::EditableText);
    ASSERT_EQ(spoken.size(), 1u);
    EXPECT_EQ(spoken[0]->text(QAccessible::Value), QStringLiteral("くいれっと"));

    // Typing into a field while the list changes elsewhere keeps the row and what is typed.
    auto* field = scene.widget<QLineEdit>(spoken[0]);
    // Opened with no section, so the dictionary stays in view while the window comes to the front;
    // the field needs an active window to take the focus.
    scene.open();
    field->activateWindow();
    field->setFocus();
    ASSERT_TRUE(scene.waitUntil([&] { return field->hasFocus(); }));
    field->setText(QStringLiteral("くいれっとお"));
    // One update does both things that could disturb typing: it changes the text of the entry
    // being edited, and it adds an entry, which changes the list of rows.
    scene.rig.model().updateSettings([&](WordloomSettings& settings) {
        settings.dictionary[0].spoken = "elsewhere";
        settings.dictionary.push_back(DictionaryEntry{Uuid::random(), "other", ""});
    });
    spoken = scene.waitFor(2, "読み", QAccessible::EditableText);
    ASSERT_EQ(spoken.size(), 2u);
    EXPECT_TRUE(scene.widget<QLineEdit>(spoken[0])->hasFocus()) << "the focus stays in the row typed into";
    // The focused field keeps what was typed over the text "elsewhere" set from outside, while the
    // new row shows its own text.
    EXPECT_EQ(spoken[0]->text(QAccessible::Value), QStringLiteral("くいれっとお"));
    EXPECT_EQ(spoken[1]->text(QAccessible::Value), QStringLiteral("other"));
}

TEST_F(SettingsWindowTest, ApplicationStylesAreAddedEditedAndDeleted) {
    Scene scene;
    scene.open(SettingsSection::applications);
    press(scene.control("アプリ設定を追加", QAccessible::Button));
    ASSERT_TRUE(scene.waitUntil([&] { return scene.stored().applicationStyles.size() == 1; }));
    // The result is not needed; this waits until the row exists, so that control() below finds
    // each field once.
    scene.waitFor(1, "アプリ名", QAccessible::EditableText);
    // The identifier is random, so it is copied from the style under test. The comparison then
    // checks that the remaining fields have their blank or default values.
    EXPECT_EQ(scene.stored().applicationStyles[0],
              (ApplicationStyle{scene.stored().applicationStyles[0].id, {}, {}, {}}))
        << "a new style is blank";
    setText(scene.control("アプリ名", QAccessible::EditableText), QStringLiteral("Text Editor"));
    setText(scene.control("アプリの識別名", QAccessible::EditableText),
            QStringLiteral("org.gnome.TextEditor"));
    setText(scene.control("書き方の指示", QAccessible::EditableText), QStringLiteral("丁寧に"));
    toggle(scene.control("このアプリでは清書しない", QAccessible::CheckBox));
    // The box is worked last, after the three texts, so the copy taken next includes all four
    // edits.
    ASSERT_TRUE(scene.waitUntil([&] { return scene.stored().applicationStyles[0].skipsPolishing; }));
    const ApplicationStyle style = scene.stored().applicationStyles[0];
    EXPECT_EQ(style.applicationName, "Text Editor");
    EXPECT_EQ(style.bundleIdentifier, "org.gnome.TextEditor");
    EXPECT_EQ(style.instruction, "丁寧に");
    // Reads the style the way a dictation would, by the application's identifier, and so checks
    // the lookup as well as the record.
    EXPECT_EQ(scene.rig.model().settings().style(std::string("org.gnome.TextEditor")), style);

    press(scene.control("削除", QAccessible::Button));
    ASSERT_TRUE(scene.waitUntil([&] { return scene.stored().applicationStyles.empty(); }));
    EXPECT_TRUE(scene.waitFor(0, "アプリ名").empty());
}

TEST_F(SettingsWindowTest, CustomInstructionsAreWrittenAsTyped) {
    Scene scene;
    scene.open(SettingsSection::writing);
    QAccessibleInterface* editor = scene.control("Custom Instructions", QAccessible::EditableText);
    ASSERT_NE(editor, nullptr);
    auto* widget = scene.widget<QPlainTextEdit>(editor);
    ASSERT_NE(widget, nullptr);
    EXPECT_GE(widget->height(), 180);
    widget->setPlainText(QStringLiteral("です・ます調で。\n箇条書きは使わない。"));
    // Read without a wait, so typing has to be stored at once, with the line break and the
    // full-width characters unchanged.
    EXPECT_EQ(scene.stored().customInstructions, "です・ます調で。\n箇条書きは使わない。");
    scene.rig.model().updateSettings(
        [](WordloomSettings& settings) { settings.customInstructions = "短く。"; });
    // The other direction: a change made outside the window replaces the editor's text before
    // updateSettings() returns.
    EXPECT_EQ(widget->toPlainText(), QStringLiteral("短く。"));
}

TEST_F(SettingsWindowTest, HistorySearchCopyInsertAgainAndClear) {
    // The texts are chosen so that a query can match one field alone: "mail" occurs only as an
    // application name, "かいもの" only in a raw text.
    const std::vector<HistoryItem> items{
        {Uuid::random(), Date::now(), "Mail", "meeting notes um", "Meeting notes"},
        {Uuid::random(), Date::now(), "Notes", "かいものりすと", "買い物リスト"},
        {Uuid::random(), Date::now(), "TextEdit", "hello", "Hello there"},
    };
    Scene scene(items);
    ASSERT_TRUE(scene.waitUntil([&] { return scene.rig.model().history().items.size() == 3; }));
    scene.open(SettingsSection::history);
    QAccessibleInterface* search = scene.control("履歴を検索", QAccessible::EditableText);
    ASSERT_NE(search, nullptr);
    // Counts the copy buttons, one to each history item on show, after giving the window a moment
    // to rebuild its list.
    auto shown = [&] {
        processEventsFor(20ms);
        return scene.all("コピー", QAccessible::Button).size();
    };
    auto emptyNoticeShown = [&] { return scene.all("履歴はまだありません").size() == 1; };
    EXPECT_EQ(shown(), 3u);
    EXPECT_FALSE(emptyNoticeShown());
    // The caption: where, two spaces, and when in the interface's language (Japanese, whatever the
    // system's locale), short form.
    const QString when =
        QLocale(QLocale::Japanese, QLocale::Japan)
            .toString(QDateTime::fromMSecsSinceEpoch(qint64(items[0].date.unixTime() * 1000)).toLocalTime(),
                      QLocale::ShortFormat);
    // The three dates are practically equal and the short form may hide the difference, so the
    // application name is what makes this caption unique.
    EXPECT_EQ(scene.all(("Mail  " + when.toStdString()).c_str(), QAccessible::StaticText).size(), 1u);

    // A search text and the number of items that it has to leave on show, out of the three above.
    struct Query {
        const char* text;
        std::size_t shown;
    };
    const Query queries[] = {
        {"   ", 3},         // only spaces: everything
        {" \n\t", 3},       // white space and line breaks
        {"mail", 1},        // the application name, in any letter case
        {"  MEETING\n", 1}, // trimmed, then case-insensitive in the polished text
        {"かいもの", 1},    // the raw text
        {"e", 3},           //
        {"zzz", 0},         //
    };
    // "e" finds all three through different fields: "Meeting notes" in the first, the application
    // name "Notes" in the second, since its texts are Japanese, and "hello" in the third. The
    // field is overwritten each time, so no query builds on the one before.
    for (const Query& query : queries) {
        SCOPED_TRACE(query.text);
        setText(search, QString::fromUtf8(query.text));
        EXPECT_EQ(shown(), query.shown);
        // The empty notice also appears when a search finds nothing, not just when no history is
        // stored.
        EXPECT_EQ(emptyNoticeShown(), query.shown == 0);
    }

    setText(search, QStringLiteral("hello"));
    ASSERT_EQ(shown(), 1u);
    // A label's accessible name is its text, so the item is found by its polished form.
    QAccessibleInterface* text = scene.control("Hello there", QAccessible::StaticText);
    ASSERT_NE(text, nullptr);
    auto* label = scene.widget<QLabel>(text);
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    press(scene.control("コピー", QAccessible::Button));
    // The polished text is copied, not the raw "hello"; the capital letter and the second word
    // tell them apart.
    EXPECT_TRUE(scene.waitUntil(
        [&] { return QGuiApplication::clipboard()->text() == QStringLiteral("Hello there"); }));
    press(scene.control("もう一度入力", QAccessible::Button));
    ASSERT_TRUE(scene.waitUntil([&] { return scene.rig.world().pasted.size() == 1; }));
    EXPECT_EQ(scene.rig.world().pasted[0], "Hello there");

    // Clearing while the search is active leaves the empty notice, and nothing more to clear.
    QAccessibleInterface* clear = scene.control("履歴をすべて削除", QAccessible::Button);
    // Usable while the search hides two of the three items, as it acts on the stored history and
    // not on what is shown.
    EXPECT_FALSE(clear->state().disabled);
    press(clear);
    ASSERT_TRUE(scene.waitUntil([&] { return scene.rig.model().history().items.empty(); }));
    EXPECT_EQ(shown(), 0u);
    EXPECT_TRUE(emptyNoticeShown());
    EXPECT_TRUE(scene.control("履歴をすべて削除", QAccessible::Button)->state().disabled);
    // Clearing keeps the search text in place, so the notice above is seen with a query still
    // active.
    EXPECT_EQ(scene.shell.windowOpener().settingsWindow()->historyQuery(), QStringLiteral("hello"));
    // The file follows the model later, so it is waited for. No stored history and an empty one
    // both count as cleared.
    EXPECT_TRUE(scene.waitUntil([&] {
        const std::optional<std::vector<HistoryItem>> stored = scene.rig.storedItems();
        return !stored || stored->empty();
    }));
}

TEST_F(SettingsWindowTest, TheSidebarAndTheSelectionFollowEachOtherAcrossClosing) {
    Scene scene;
    SettingsWindow& window = scene.open();
    EXPECT_GE(window.minimumWidth(), 760);
    EXPECT_GE(window.minimumHeight(), 520);
    QAccessibleInterface* sidebar = scene.control("Quillet", QAccessible::List);
    ASSERT_NE(sidebar, nullptr);
    // Later steps go by position: row 1 is 辞書 and row 4 is 履歴.
    QStringList titles;
    for (int i = 0; i < sidebar->childCount(); ++i) {
        titles.append(sidebar->child(i)->text(QAccessible::Name));
    }
    EXPECT_EQ(titles, (QStringList{"一般", "辞書", "書き方", "アプリ", "履歴"}));
    EXPECT_EQ(scene.shell.windowOpener().settingsSection().value(), SettingsSection::general);
    // The アップデート group belongs to the general section, which makes it the mark of whether that
    // section is showing.
    EXPECT_EQ(scene.all("アップデート", QAccessible::Grouping).size(), 1u);

    // Selected through the sidebar, as assistive technology selects a row.
    toggle(sidebar->child(1));
    EXPECT_EQ(scene.shell.windowOpener().settingsSection().value(), SettingsSection::dictionary);
    processEventsFor(20ms);
    EXPECT_EQ(scene.all("音声認識と置き換えに使う語", QAccessible::Grouping).size(), 1u);
    EXPECT_TRUE(scene.all("アップデート", QAccessible::Grouping).empty()) << "one section at a time";
    // Unselecting the selected row leaves it selected.
    toggle(sidebar->child(1));
    processEventsFor(20ms);
    EXPECT_EQ(scene.shell.windowOpener().settingsSection().value(), SettingsSection::dictionary);
    // The interface may restore the row's highlight a little later than the section, hence a wait
    // and not a plain check.
    EXPECT_TRUE(scene.waitUntil([&] { return sidebar->child(1)->state().selected; }));

    window.close();
    SettingsWindow& again = scene.open();
    // The window is kept across closing, so the sidebar element found earlier can still be asked
    // below.
    EXPECT_EQ(&again, &window);
    EXPECT_EQ(scene.shell.windowOpener().settingsSection().value(), SettingsSection::dictionary);
    EXPECT_TRUE(sidebar->child(1)->state().selected);
    EXPECT_EQ(scene.all("音声認識と置き換えに使う語", QAccessible::Grouping).size(), 1u);

    // Selected from elsewhere: the sidebar follows.
    scene.shell.windowOpener().showSettings(SettingsSection::history);
    processEventsFor(20ms);
    // The section was set through the opener and not by a click, so this covers the direction from
    // the selection to the sidebar.
    EXPECT_TRUE(sidebar->child(4)->state().selected);
    EXPECT_EQ(scene.all("履歴", QAccessible::Grouping).size(), 1u);
}

TEST_F(SettingsWindowTest, TheUpdateSectionFollowsTheUpdateChecker) {
    Scene scene;
    scene.open(SettingsSection::general);
    UpdaterModel& updater = scene.shell.updater();
    QAccessibleInterface* automatic = scene.control("アップデートを自動で確認", QAccessible::CheckBox);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(automatic->state().checked, updater.automaticallyChecks());
    const bool before = updater.automaticallyChecks();
    toggle(automatic);
    // No wait on either side: the box and the model have to agree as soon as the call returns,
    // first from the box to the model and then back.
    EXPECT_EQ(updater.automaticallyChecks(), !before);
    updater.setAutomaticallyChecks(before);
    EXPECT_EQ(automatic->state().checked, before);

    QAccessibleInterface* checkNow = scene.control("いますぐ確認", QAccessible::Button);
    ASSERT_NE(checkNow, nullptr);
    // Compared with the model and not with a fixed value, because whether a check is possible
    // depends on the build.
    EXPECT_EQ(checkNow->state().disabled, !updater.canCheck());
    // The label "いまの版" and the value it labels, which carries the same name.
    QStringList versionTexts;
    for (QAccessibleInterface* version : scene.all("いまの版", QAccessible::StaticText)) {
        versionTexts.append(scene.widget<QLabel>(version)->text());
    }
    EXPECT_EQ(versionTexts, (QStringList{"いまの版", QString::fromUtf8(kShortVersion)}));
    // The notice is expected where the build has no feed URL; with a feed this step checks
    // nothing.
    if (QString::fromUtf8(kUpdateFeedUrl).isEmpty()) {
        EXPECT_EQ(
            scene.all("このビルドはアップデートを確認しません。新しい版は配布元から入れてください。").size(),
            1u);
    }
}

// 一般 opens on the dictation key; updates come last.
TEST_F(SettingsWindowTest, TheGeneralSectionStartsWithTheDictationKey) {
    Scene scene;
    scene.open(SettingsSection::general);
    // Tree order puts the groups in the order of the page, so the first and the last can be
    // compared directly. Hidden sections are not in the list.
    const std::vector<QAccessibleInterface*> groups = findIf(
        scene.root(), [](QAccessibleInterface* node) { return node->role() == QAccessible::Grouping; });
    ASSERT_GE(groups.size(), 2u);
    EXPECT_EQ(groups.front()->text(QAccessible::Name).toStdString(), "入力キー");
    EXPECT_EQ(groups.back()->text(QAccessible::Name).toStdString(), "アップデート");
    // No key of another system's keyboard is named.
    for (QLabel* label : scene.shell.windowOpener().settingsWindow()->findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("Command"))) << label->text().toStdString();
        EXPECT_FALSE(label->text().contains(QStringLiteral("xprop"))) << label->text().toStdString();
    }
}

// The wheel over a stepper or a picker scrolls the page; the control turns only once it has the focus.
TEST_F(SettingsWindowTest, TheWheelScrollsPastControlsWithoutTheFocus) {
    Scene scene;
    SettingsWindow& window = scene.open(SettingsSection::general);
    window.resize(760, 520); // low enough that the page scrolls
    processEventsFor(50ms);
    // Both controls are fetched after the resize, while the general section is showing; neither is
    // given the focus yet.
    auto* stepper =
        scene.widget<QAbstractSpinBox>(scene.control("短い発話は清書しない", QAccessible::SpinBox));
    QComboBox* language = scene.picker("言語");
    ASSERT_NE(stepper, nullptr);
    ASSERT_NE(language, nullptr);
    // One notch of the wheel, turned away from the user: Qt counts in eighths of a degree, so 120
    // stands for 15 degrees, and a positive value steps a focused control up. The event goes
    // straight to the control, whether or not it is scrolled into view.
    const auto wheel = [](QWidget* control) {
        const QPointF inside(control->width() / 2.0, control->height() / 2.0);
        QWheelEvent up(inside, control->mapToGlobal(inside), QPoint(), QPoint(0, 120), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(control, &up);
    };
    const int64_t skipBefore = scene.rig.model().settings().skipPolishingBelowCharacters;
    const RecognitionLanguage languageBefore = scene.rig.model().settings().language;
    // The casts give the list one element type, as the two controls are of different classes.
    for (QWidget* control : {static_cast<QWidget*>(stepper), static_cast<QWidget*>(language)}) {
        wheel(control);
    }
    processEventsFor(50ms);
    // Both values must be untouched: a wheel meant for scrolling could otherwise change a setting
    // without the user noticing.
    EXPECT_EQ(scene.rig.model().settings().skipPolishingBelowCharacters, skipBefore);
    EXPECT_EQ(scene.rig.model().settings().language, languageBefore);
    EXPECT_FALSE(stepper->hasFocus()) << "the wheel gave it the focus";

    // The control can take the focus only in the active window, so the window is activated first
    // and the focus is then waited for.
    window.activateWindow();
    stepper->setFocus();
    ASSERT_TRUE(scene.waitUntil([&] { return stepper->hasFocus(); }));
    wheel(stepper);
    // One notch makes one step, so the stored number rises by exactly 1. This also shows that the
    // earlier check did not pass merely because the event had no effect at all.
    EXPECT_TRUE(scene.waitUntil(
        [&] { return scene.rig.model().settings().skipPolishingBelowCharacters == skipBefore + 1; }));
}

// The default microphone, or one chosen by name and kept while it is unplugged.
TEST_F(SettingsWindowTest, TheMicrophonePickerStoresTheChosenSourceByName) {
    Scene scene;
    {
        // The rig's world is shared with other threads. The block ends the lock before the window
        // opens, so whatever reads the list then can take the mutex.
        std::lock_guard guard(scene.rig.world().mutex);
        // The source's name first, then the description that the picker shows.
        scene.rig.world().microphones = {{"alsa_input.pci.analog-stereo", "内蔵マイク"},
                                         {"alsa_input.usb-Yeti.analog-stereo", "Yeti Stereo Microphone"}};
    }
    scene.open(SettingsSection::general);
    QComboBox* microphone = scene.picker("マイク");
    ASSERT_NE(microphone, nullptr);
    QStringList items;
    for (int i = 0; i < microphone->count(); ++i) {
        items.append(microphone->itemText(i));
    }
    // The default leads the list and the sources follow in the order given.
    EXPECT_EQ(items, (QStringList{"既定のマイク", "内蔵マイク", "Yeti Stereo Microphone"}));
    EXPECT_EQ(microphone->currentText(), QStringLiteral("既定のマイク"));

    choose(microphone, "Yeti Stereo Microphone");
    // The source name is stored, not its description, and the next line shows that the choice is
    // also passed on to the audio side.
    EXPECT_EQ(scene.stored().microphone, "alsa_input.usb-Yeti.analog-stereo");
    EXPECT_EQ(scene.rig.world().preferredMicrophone, "alsa_input.usb-Yeti.analog-stereo");

    // Unplugged: still the choice, and said so; the default records meanwhile.
    {
        std::lock_guard guard(scene.rig.world().mutex);
        scene.rig.world().microphones.pop_back();
    }
    // Hidden and opened again, which is when the picker has to read the changed list. The combo
    // box itself is kept, so the pointer stays usable.
    scene.shell.windowOpener().settingsWindow()->hide();
    scene.open(SettingsSection::general);
    // An unplugged source no longer supplies a description, so the stored name is shown with the
    // note behind it.
    EXPECT_EQ(microphone->currentText(),
              QStringLiteral("alsa_input.usb-Yeti.analog-stereo（接続されていません）"));
    EXPECT_EQ(scene.stored().microphone, "alsa_input.usb-Yeti.analog-stereo");
    choose(microphone, "既定のマイク");
    // The default is stored as an empty name, so it goes on meaning the default and not the device
    // that is the default now.
    EXPECT_EQ(scene.stored().microphone, "");
    EXPECT_EQ(scene.rig.world().preferredMicrophone, "");
}

// A per-application style names its application by picking it among those running.
TEST_F(SettingsWindowTest, AnApplicationIsPickedAmongThoseRunning) {
    Scene scene;
    {
        std::lock_guard guard(scene.rig.world().mutex);
        // Process number, identifier and display name. In the first the identifier and the name
        // differ, in the second they are the same, which gives the two forms of menu text checked
        // below.
        scene.rig.world().runningApplications = {{101, std::string("featherpad"), std::string("FeatherPad")},
                                                 {102, std::string("XTerm"), std::string("XTerm")}};
    }
    scene.open(SettingsSection::applications);
    press(scene.control("アプリ設定を追加", QAccessible::Button));
    ASSERT_TRUE(scene.waitUntil([&] { return scene.stored().applicationStyles.size() == 1; }));
    const std::vector<QAccessibleInterface*> picks = scene.waitFor(1, "動いているアプリから選ぶ");
    ASSERT_EQ(picks.size(), 1u);
    auto* pick = scene.widget<QPushButton>(picks.front());
    ASSERT_NE(pick, nullptr);
    ASSERT_NE(pick->menu(), nullptr);
    // Emitted by hand to fill the menu as opening it would, without putting a popup on the screen.
    emit pick->menu()->aboutToShow();
    QStringList offered;
    for (QAction* item : pick->menu()->actions()) {
        offered.append(item->text());
    }
    // The identifier is added in brackets where it differs from the name; XTerm, where both are
    // the same, appears once.
    EXPECT_EQ(offered, (QStringList{"FeatherPad（featherpad）", "XTerm"}));
    pick->menu()->actions().front()->trigger();
    ASSERT_TRUE(scene.waitUntil(
        [&] { return scene.stored().applicationStyles[0].bundleIdentifier == "featherpad"; }));
    // One pick fills in both fields, the identifier waited for above and the name.
    EXPECT_EQ(scene.stored().applicationStyles[0].applicationName, "FeatherPad");
}

// Without an update feed the toggle is still the user's, and kept across launches.
TEST(SettingsUpdates, WithoutAFeedTheAutomaticCheckSettingPersists) {
    // A key-value store kept in memory. It outlives both updaters below, which makes it the part
    // that survives from one launch to the next.
    class MemoryStore final : public platform::KeyValueStore {
    public:
        std::optional<Bytes> data(const std::string& key) override {
            const auto found = values.find(key);
            return found == values.end() ? std::nullopt : std::optional(found->second);
        }
        // Storing nullopt removes the key, so a later read finds it absent and not empty.
        void setData(const std::string& key, const std::optional<Bytes>& data) override {
            if (data) {
                values[key] = *data;
            } else {
                values.erase(key);
            }
        }
        // An absent key gives false, just as a stored false does; only data() tells the two apart.
        bool boolValue(const std::string& key) override { return data(key) == Bytes("true"); }
        void setBool(const std::string& key, bool value) override {
            setData(key, Bytes(value ? "true" : "false"));
        }
        void remove(const std::string& key) override { values.erase(key); }
        std::map<std::string, Bytes> values;
    } store;
    {
        // The scope ends the first updater as quitting the program would. The updater gets a plain
        // pointer, so the store stays with the test.
        UpdaterModel updater(std::make_unique<NullSoftwareUpdater>(&store));
        // With nothing stored yet the check is on, so the false read at the end can only come from
        // the store.
        EXPECT_TRUE(updater.automaticallyChecks());
        updater.setAutomaticallyChecks(false);
    }
    UpdaterModel again(std::make_unique<NullSoftwareUpdater>(&store));
    EXPECT_FALSE(again.automaticallyChecks());
}

// The real program ------------------------------------------------------------------------------------

// A client of the AT-SPI bus as a screen reader is one: elements found by name among what is showing,
// and worked through their Action, Value, EditableText and Selection interfaces. Synchronous calls
// from the test's main thread, which is safe because they go to another process.
class AtspiClient {
public:
    using Ref = std::shared_ptr<AtspiAccessible>;

    AtspiClient() {
        // 0 means initialized now and 1 that it had been done before, which happens when a second
        // test in the same process makes a client.
        const int status = atspi_init();
        EXPECT_TRUE(status == 0 || status == 1) << "atspi_init " << status;
        // Limits a call to five seconds, so a program that stops answering fails a check instead
        // of blocking the test.
        atspi_set_timeout(5000, -1);
    }

    // Takes over the one reference that the caller owns and drops it with the last copy. Do not
    // wrap a pointer that is only borrowed. Null is allowed and gives an empty Ref.
    static Ref wrap(AtspiAccessible* node) {
        return Ref(node, [](AtspiAccessible* n) {
            if (n) {
                g_object_unref(n);
            }
        });
    }
    static std::string name(AtspiAccessible* node) {
        // Errors are not reported: an element that has gone away gives a null string and so an
        // empty name. The string belongs to the caller and is freed here.
        gchar* text = atspi_accessible_get_name(node, nullptr);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    }
    static bool has(AtspiAccessible* node, AtspiStateType state) {
        // The state set is a new object that has to be released. An element that no longer answers
        // counts as not having the state.
        AtspiStateSet* states = atspi_accessible_get_state_set(node);
        const bool result = states && atspi_state_set_contains(states, state);
        if (states) {
            g_object_unref(states);
        }
        return result;
    }
    static std::vector<Ref> children(AtspiAccessible* node) {
        std::vector<Ref> result;
        // A failed call gives a count below zero, so the loop is skipped and the list is empty. A
        // child that vanishes between the count and the request comes back null and is left out.
        const int count = atspi_accessible_get_child_count(node, nullptr);
        for (int i = 0; i < count; ++i) {
            if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr)) {
                result.push_back(wrap(child));
            }
        }
        return result;
    }

    // The application of process `pid`, read fresh (Qt's answers are not cached).
    Ref application(qint64 pid) {
        Ref desktop = wrap(atspi_get_desktop(0));
        for (const Ref& app : children(desktop.get())) {
            if (qint64(atspi_accessible_get_process_id(app.get(), nullptr)) == pid) {
                // With caching left on, the repeated queries of a waiting loop could be answered
                // from old names and states and never see the change.
                atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_NONE);
                return app;
            }
        }
        return nullptr;
    }

    // The showing descendants of `root` named `wanted` (with `role`, unless it is ATSPI_ROLE_INVALID).
    static std::vector<Ref> findAll(const Ref& root, const std::string& wanted,
                                    AtspiRole role = ATSPI_ROLE_INVALID) {
        std::vector<Ref> found;
        std::function<void(const Ref&, int)> visit = [&](const Ref& node, int depth) {
            // An element that is not showing ends the search below it, which keeps the hidden
            // sections out. The depth limit stops the walk should the tree lead back into itself.
            if (depth > 40 || !has(node.get(), ATSPI_STATE_SHOWING)) {
                return;
            }
            if (name(node.get()) == wanted &&
                (role == ATSPI_ROLE_INVALID || atspi_accessible_get_role(node.get(), nullptr) == role)) {
                found.push_back(node);
            }
            for (const Ref& child : children(node.get())) {
                visit(child, depth + 1);
            }
        };
        // Starts at the children, so the root itself is never among the results and its own state
        // is not asked for.
        for (const Ref& child : children(root.get())) {
            visit(child, 0);
        }
        return found;
    }

    // Actions are reached by position, so the name is looked up first and the first match is
    // performed. False means that there is no action interface, no such name, or that the call
    // failed.
    static bool doAction(const Ref& node, const std::string& wanted) {
        AtspiAction* action = atspi_accessible_get_action_iface(node.get());
        if (!action) {
            return false;
        }
        bool done = false;
        const int count = atspi_action_get_n_actions(action, nullptr);
        for (int i = 0; i < count && !done; ++i) {
            gchar* actionName = atspi_action_get_action_name(action, i, nullptr);
            if (actionName && wanted == actionName) {
                done = atspi_action_do_action(action, i, nullptr);
            }
            // Freed for each action looked at, including the one that matched; g_free() accepts
            // null.
            g_free(actionName);
        }
        g_object_unref(action);
        return done;
    }
    static bool setValue(const Ref& node, double value) {
        // The interface is a reference of its own, released after use. A control that offers no
        // Value interface gives false and not an error.
        AtspiValue* control = atspi_accessible_get_value_iface(node.get());
        const bool done = control && atspi_value_set_current_value(control, value, nullptr);
        if (control) {
            g_object_unref(control);
        }
        return done;
    }
    static bool setText(const Ref& node, const std::string& text) {
        // Replaces the whole contents. A label has no such interface and gives false, which is why
        // callers pick the field by its role.
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(node.get());
        const bool done = editable && atspi_editable_text_set_text_contents(editable, text.c_str(), nullptr);
        if (editable) {
            g_object_unref(editable);
        }
        return done;
    }
};

// Works on the real program in a process of its own. What it wrote is read from its settings file,
// so the checks wait for the file and not for an object in this process.
class SettingsOverAtspi : public ::testing::Test {
protected:
    void SetUp() override { QUILLET_REQUIRE_DISPLAY(); }

    static std::string settingsJson() {
        WordloomSettings settings({"en-US"});
        // Set explicitly, so that the program starts with a known key.
        settings.hotkey = HotkeyChoice::rightControl;
        return *settings.encoded();
    }
    // The stored record as the program's own store holds it, read fresh.
    static WordloomSettings stored(const QuilletProcess& quillet) {
        QSettings file(QString::fromStdString(quillet.settingsFile().string()), QSettings::IniFormat);
        return WordloomSettings::load(file.value("settings").toByteArray().toStdString(), {"en-US"});
    }
    // Waits for the program on the accessibility bus, starts it a second time (which hands over to the
    // running one), and gives the settings window that the running one then shows.
    AtspiClient::Ref showSettings(const QuilletProcess& quillet, AtspiClient& bus) {
        AtspiClient::Ref app;
        // The application reference is assigned inside the condition, so it is ready for use as
        // soon as the wait succeeds.
        if (!waitFor([&] { return (app = bus.application(quillet.processId())) != nullptr; })) {
            ADD_FAILURE() << "quillet is not on the accessibility bus";
            return nullptr;
        }
        QProcess second;
        second.start(QStringLiteral(QUILLET_BINARY), {});
        // The second process has to end by itself with success; one that stayed would mean that
        // two copies are running.
        EXPECT_TRUE(second.waitForFinished(30000));
        EXPECT_EQ(second.exitCode(), 0);
        AtspiClient::Ref window;
        // The window appears some time after the second process has ended. If it never does, the
        // result stays null and the calling test stops there and prints the log.
        waitFor([&] {
            for (const AtspiClient::Ref& top : AtspiClient::children(app.get())) {
                if (AtspiClient::name(top.get()) == "Quillet 設定" &&
                    AtspiClient::has(top.get(), ATSPI_STATE_SHOWING)) {
                    window = top;
                }
            }
            return window != nullptr;
        });
        return window;
    }
};

TEST_F(SettingsOverAtspi, ASecondStartShowsTheSettingsWhoseControlsWriteTheSettingsFile) {
    QuilletProcess quillet(settingsJson(), qEnvironmentVariable("PULSE_SERVER").toStdString());
    ASSERT_TRUE(quillet.isRunning()) << quillet.logText();
    AtspiClient bus;
    const AtspiClient::Ref window = showSettings(quillet, bus);
    ASSERT_NE(window, nullptr) << quillet.logText();
    // Waits until exactly one showing element matches. While there are none or several the result
    // is reset to null, so a match from an earlier round is not returned after a timeout.
    auto one = [&](const std::string& name, AtspiRole role = ATSPI_ROLE_INVALID) -> AtspiClient::Ref {
        AtspiClient::Ref found;
        waitFor([&] {
            const std::vector<AtspiClient::Ref> all = AtspiClient::findAll(window, name, role);
            found = all.size() == 1 ? all.front() : nullptr;
            return found != nullptr;
        });
        EXPECT_NE(found, nullptr) << name;
        return found;
    };

    // A toggle.
    AtspiClient::Ref sounds = one("開始音と終了音を鳴らす", ATSPI_ROLE_CHECK_BOX);
    ASSERT_NE(sounds, nullptr);
    // The box starts out checked, so the stored false below is the work of the action.
    EXPECT_TRUE(AtspiClient::has(sounds.get(), ATSPI_STATE_CHECKED));
    ASSERT_TRUE(AtspiClient::doAction(sounds, "Toggle"));
    EXPECT_TRUE(waitFor([&] { return !stored(quillet).playSounds; }));

    // A stepper, past its top.
    AtspiClient::Ref skip = one("短い発話は清書しない", ATSPI_ROLE_SPIN_BUTTON);
    ASSERT_NE(skip, nullptr);
    // 250 is past the top of 100 and has to arrive in the file as 100, clamped by the program and
    // not by this client.
    ASSERT_TRUE(AtspiClient::setValue(skip, 250));
    EXPECT_TRUE(waitFor([&] { return stored(quillet).skipPolishingBelowCharacters == 100; }))
        << stored(quillet).skipPolishingBelowCharacters;

    // The sidebar, then a list row added and typed into.
    AtspiClient::Ref sidebar = one("Quillet", ATSPI_ROLE_LIST);
    ASSERT_NE(sidebar, nullptr);
    // Qt 6.4 gives the list no Selection interface; its rows toggle their selection as an action.
    const std::vector<AtspiClient::Ref> rows = AtspiClient::children(sidebar.get());
    // The position is used just below, so the number of rows is fixed first and the name of row 1
    // is confirmed.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(AtspiClient::name(rows[1].get()), "辞書");
    ASSERT_TRUE(AtspiClient::doAction(rows[1], "Toggle"));
    AtspiClient::Ref add = one("語を追加", ATSPI_ROLE_PUSH_BUTTON);
    ASSERT_NE(add, nullptr);
    ASSERT_TRUE(AtspiClient::doAction(add, "Press"));
    // Waits for the entry to reach the file before its field is looked for.
    ASSERT_TRUE(waitFor([&] { return stored(quillet).dictionary.size() == 1; }));
    EXPECT_EQ(stored(quillet).dictionary[0].spoken, "") << "a new entry is blank";
    // The field, not the label beside it that carries the same name.
    AtspiClient::Ref spoken = one("読み", ATSPI_ROLE_TEXT);
    ASSERT_NE(spoken, nullptr);
    ASSERT_TRUE(AtspiClient::setText(spoken, "くいれっと"));
    EXPECT_TRUE(waitFor([&] {
        const WordloomSettings now = stored(quillet);
        return now.dictionary.size() == 1 && now.dictionary[0].spoken == "くいれっと";
    }));
    EXPECT_EQ(stored(quillet).dictionary[0].replacement, "");
    // The record is stored as a whole, so a change made from an old copy would bring back the
    // first values. The toggle and the stepper were worked before the dictionary and must still
    // hold.
    EXPECT_TRUE(stored(quillet).skipPolishingBelowCharacters == 100 && !stored(quillet).playSounds)
        << "each write keeps the others";
}

TEST_F(SettingsOverAtspi, HistorySearchAndClearingAllWhileSearching) {
    const std::vector<HistoryItem> items{
        {Uuid::random(), Date::now(), "Mail", "meeting notes", "Meeting notes."},
        {Uuid::random(), Date::now(), "Editor", "hello", "Hello."},
    };
    // The history is put in place before the program starts, in the form that the program itself
    // stores, so loading it is part of the test.
    QuilletProcess quillet(settingsJson(), qEnvironmentVariable("PULSE_SERVER").toStdString(),
                           {.settings = {}, .history = *WordloomHistory{items}.encoded()});
    AtspiClient bus;
    const AtspiClient::Ref window = showSettings(quillet, bus);
    ASSERT_NE(window, nullptr) << quillet.logText();
    auto count = [&](const std::string& name) { return AtspiClient::findAll(window, name).size(); };
    // Like the helper of the test before, but after a timeout with several matches it reports the
    // failure and returns the first.
    auto one = [&](const std::string& name, AtspiRole role = ATSPI_ROLE_INVALID) {
        std::vector<AtspiClient::Ref> found;
        waitFor([&] { return (found = AtspiClient::findAll(window, name, role)).size() == 1; });
        EXPECT_EQ(found.size(), 1u) << name;
        return found.empty() ? nullptr : found.front();
    };

    AtspiClient::Ref sidebar = one("Quillet", ATSPI_ROLE_LIST);
    ASSERT_NE(sidebar, nullptr);
    const std::vector<AtspiClient::Ref> rows = AtspiClient::children(sidebar.get());
    ASSERT_EQ(rows.size(), 5u);
    // Row 4 is 履歴. The list has no selection interface here, so the row's own action is used.
    ASSERT_TRUE(AtspiClient::doAction(rows[4], "Toggle"));
    AtspiClient::Ref search = one("履歴を検索", ATSPI_ROLE_TEXT);
    ASSERT_NE(search, nullptr);
    EXPECT_TRUE(waitFor([&] { return count("コピー") == 2; })) << "the stored history, loaded at start";

    ASSERT_TRUE(AtspiClient::setText(search, "   "));
    EXPECT_TRUE(waitFor([&] { return count("コピー") == 2; })) << "only spaces: everything";
    ASSERT_TRUE(AtspiClient::setText(search, "MAIL"));
    // Both conditions are tested in the same round, so a list caught halfway through its update
    // does not pass.
    EXPECT_TRUE(waitFor([&] { return count("コピー") == 1 && count("Meeting notes.") == 1; }));
    EXPECT_EQ(count("履歴はまだありません"), 0u);

    AtspiClient::Ref clear = one("履歴をすべて削除");
    ASSERT_NE(clear, nullptr);
    // Pressed while the search still hides the second item.
    ASSERT_TRUE(AtspiClient::doAction(clear, "Press"));
    EXPECT_TRUE(waitFor([&] { return count("履歴はまだありません") == 1 && count("コピー") == 0; }));
    // The item that the search had hidden is gone from the stored history too, so clearing is not
    // limited to what was on show.
    EXPECT_TRUE(waitFor([&] { return quillet.historyItems().empty(); }));
}

// The model pickers of 音声認識 and 清書: every catalogued model (the recognizers of the current
// language) with its download size, and a folder of the user's own, which is stored as the choice.
TEST_F(SettingsWindowTest, ModelPickersOfferTheCatalogueWithSizesAndAFolderOfTheUsersOwn) {
    Scene scene;
    scene.open(SettingsSection::general);
    // Recognizers are catalogued by language, so the current one decides which of them the first
    // picker has to offer.
    const std::string locale(scene.rig.model().settings().language.rawValue());
    struct Row {
        const char* label;
        std::vector<const LanguageAsset*> offered;
    };
    // Pointers into the catalogue and not copies; the rows below share them.
    std::vector<const LanguageAsset*> recognizers;
    for (const LanguageAsset& asset : speechRecognizerAssets()) {
        if (std::ranges::find(asset.localeIdentifiers, locale) != asset.localeIdentifiers.end())
            recognizers.push_back(&asset);
    }
    std::vector<const LanguageAsset*> languageModels;
    for (const LanguageAsset& asset : languageModelAssets())
        languageModels.push_back(&asset);
    for (const Row& row : {Row{"音声認識モデル", recognizers}, Row{"清書に使うモデル", languageModels}}) {
        SCOPED_TRACE(row.label);
        QComboBox* picker = scene.picker(row.label);
        ASSERT_NE(picker, nullptr);
        for (const LanguageAsset* asset : row.offered) {
            // The closing bracket is left out because more text may follow the size, hence the
            // match on the beginning. Both values are filled in by one call, so a percent sign
            // within a name is not taken for a placeholder.
            const QString item = QStringLiteral("%1（%2").arg(QString::fromStdString(asset->displayName),
                                                              ModelPicker::sizeText(asset->totalSize()));
            EXPECT_GE(picker->findText(item, Qt::MatchStartsWith), 0) << item.toStdString();
        }
        // The combo box sits directly inside its ModelPicker, where the folder chooser can be
        // replaced.
        auto* owner = dynamic_cast<ModelPicker*>(picker->parentWidget());
        ASSERT_NE(owner, nullptr);
        int asked = 0;
        // Replaces the folder dialog, which would wait for a user, and counts how often a folder
        // was asked for.
        owner->setFolderChooser([&asked] {
            ++asked;
            return QStringLiteral("/models/mine");
        });
        // A wheel turned over the page while the picker has no focus leaves it alone.
        QWheelEvent wheel(QPointF(5, 5), picker->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(picker, &wheel);
        // Turned towards the user, the wheel would move a focused picker from entry 0 to entry 1.
        EXPECT_EQ(picker->currentIndex(), 0);
        EXPECT_EQ(asked, 0);
        // To the last entry, as a keyboard user would: the picker then shows what was stored.
        const int folderEntry = picker->findText(QStringLiteral("フォルダーを選ぶ…"));
        ASSERT_EQ(folderEntry, picker->count() - 1);
        // Setting the index in code does not count as a choice by the user, so it neither stores
        // anything nor asks for a folder. The key press after it does, and lands on the last
        // entry.
        picker->setCurrentIndex(folderEntry - 1);
        key(picker, Qt::Key_Down);
        EXPECT_EQ(asked, 1);
    }
    // The recognizers are stored as one JSON object with an entry for each language. If the record
    // is missing, the empty text gives an empty object and the comparisons below fail without a
    // crash.
    const QJsonObject recognizerChoice =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(scene.rig.world().data["speechRecognizers"].value_or("")))
            .object()
            .value(QString::fromStdString(locale))
            .toObject();
    EXPECT_EQ(recognizerChoice.value(QStringLiteral("backend")).toString(), QStringLiteral("embedded"));
    EXPECT_EQ(recognizerChoice.value(QStringLiteral("folder")).toString(), QStringLiteral("/models/mine"));
    // The language model has one choice for all languages and is stored under separate keys.
    EXPECT_EQ(scene.rig.world().data["languageModel/backend"], std::optional<std::string>("embedded"));
    EXPECT_EQ(scene.rig.world().data["languageModel/modelFolder"], std::optional<std::string>("/models/mine"));
    // Emptied, since the folder takes the place of a model from the catalogue; both set at once
    // would leave the choice unclear.
    EXPECT_EQ(scene.rig.world().data["languageModel/assetId"], std::optional<std::string>(""));
    // The language model's picker shows the folder as the choice, and says so below.
    QComboBox* languageModel = scene.picker("清書に使うモデル");
    ASSERT_NE(languageModel, nullptr);
    EXPECT_EQ(languageModel->currentText(), QStringLiteral("フォルダー: /models/mine"));
    // The state line has a fixed name, and what it reports is in its description, so both are
    // matched. Exactly one is expected, as the recognizer's state line must not show the same
    // sentence.
    const auto states = findIf(scene.root(), [](QAccessibleInterface* node) {
        return node->text(QAccessible::Name) == QStringLiteral("モデルの状態") &&
               node->text(QAccessible::Description) ==
                   QStringLiteral("フォルダーのモデルを使います: /models/mine");
    });
    EXPECT_EQ(states.size(), 1u);
}

} // namespace
} // namespace quillet::test
