/*
 * Builds two settings pages that each edit a list of stored entries: words on one, per-application
 * writing rules on the other. showSettings compares the stored identifiers with those in m_shown
 * and either refreshes the fields in place or calls rebuild. In the other direction a control's
 * signal calls edit with the row's identifier, and edit changes the matching element through
 * AppModel::updateSettings. The helpers at the top serve both pages and carry the keyboard focus
 * and the text being typed across a rebuild.
 */
#include "SettingsEntryPages.h"

#include <algorithm>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "common/Localization.h"
#include "dictation/AppModel.h"
#include "ui/SettingsControls.h"

namespace quillet {

using namespace SettingsControls;

namespace {

// On this desktop an application is known by its window's WM_CLASS class name.
// clang-format off
constexpr const char* kBundleIdentifierTip = "アプリのウィンドウのクラス名（WM_CLASS）です。大文字と小文字を区別します。「動いているアプリから選ぶ」で、いま開いているアプリから選べます。";
// clang-format on

template <typename Element> bool sameIdentifiers(const std::vector<Element>& elements, const auto& rows) {
    // The four-iterator form also compares the lengths, so three elements against two rows give
    // false instead of reading past the end. Order counts too: the same identifiers in another
    // order do not match.
    return std::equal(elements.begin(), elements.end(), rows.begin(), rows.end(),
                      [](const Element& element, const auto& row) { return element.id == row.id; });
}

// Rows go away with deleteLater: the list changes from inside a row's own delete button. Their
// controls are cut off first: hiding a focused field ends its editing, which must not reach the page
// while it is making the rows again.
template <typename Row> void discard(std::vector<Row>& rows, const QObject* page) {
    for (Row& row : rows) {
        // The search goes through all nested widgets of the block. With a null signal and a null
        // slot, disconnect cuts every connection from the control to the page, lambdas included,
        // because those were connected with the page as their context.
        for (QWidget* control : row.block->template findChildren<QWidget*>()) {
            QObject::disconnect(control, nullptr, page, nullptr);
        }
        // Hidden at once, because the block lives on until the event loop deletes it and would
        // otherwise stand beside the new rows.
        row.block->hide();
        row.block->deleteLater();
    }
    rows.clear();
}

// Which field of which row had the keyboard focus, to give it back after the rows are made again.
struct FocusedField {
    // The identifier, not the position, so that the focus follows an element that moved in the
    // list.
    Uuid id;
    // Index into the list that the page's fields function returns; in a dictionary row 0 is spoken
    // and 1 is replacement.
    int field = -1;
    QString text;
    int cursor = 0;
};

// Looks for the focused widget among the line edits of each row. With the focus on a button, on a
// check box or nowhere, the result is empty.
template <typename Row, typename Fields>
std::optional<FocusedField> focusedField(const std::vector<Row>& rows, Fields fields) {
    const QWidget* focus = QApplication::focusWidget();
    for (const Row& row : rows) {
        const std::vector<QLineEdit*> edits = fields(row);
        for (int i = 0; i < int(edits.size()); ++i) {
            if (edits[i] == focus) {
                return FocusedField{row.id, i, edits[i]->text(), edits[i]->cursorPosition()};
            }
        }
    }
    return std::nullopt;
}

// Finds the remembered element among the new rows and focuses the field at the same index. If the
// element was deleted, no row matches and nothing is focused. Must get the same fields function as
// focusedField, or the index would point at another field.
template <typename Row, typename Fields>
void restoreFocus(const std::vector<Row>& rows, const std::optional<FocusedField>& focused, Fields fields) {
    if (!focused) {
        return;
    }
    for (const Row& row : rows) {
        if (row.id == focused->id) {
            // What is being typed stays, as in a field that was not made again.
            QLineEdit* edit = fields(row)[focused->field];
            if (edit->text() != focused->text) {
                // Quiet, because textChanged would send the text to the settings before the
                // rebuild has returned.
                const QSignalBlocker quiet(edit);
                edit->setText(focused->text);
            }
            edit->setFocus();
            // Comes last, because setText moves the cursor to the end of the text.
            edit->setCursorPosition(focused->cursor);
        }
    }
}

QGroupBox* section(std::string_view title, QWidget* page) {
    auto* box = new QGroupBox(text(title), page);
    box->setAccessibleName(box->title());
    return box;
}

} // namespace

// 辞書 ------------------------------------------------------------------------------------------------

SettingsDictionaryPage::SettingsDictionaryPage(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model) {
    auto* page = new QVBoxLayout(this);
    QGroupBox* box = section("音声認識と置き換えに使う語", this);
    page->addWidget(box);
    page->addStretch();
    auto* content = new QVBoxLayout(box);
    m_rows = new QVBoxLayout;
    content->addLayout(m_rows);
    QPushButton* add = button("語を追加", box);
    content->addWidget(add, 0, Qt::AlignLeft);
    // Focusing the new row counts on m_shown having been brought up to date before updateSettings
    // returns. The element is appended, so its row is the last one.
    connect(add, &QPushButton::clicked, this, [this] {
        m_model.updateSettings(
            [](WordloomSettings& settings) { settings.dictionary.push_back(DictionaryEntry{}); });
        if (!m_shown.empty()) {
            m_shown.back().spoken->setFocus();
        }
    });
    showSettings();
}

// Once the identifiers match, row i and element i belong together, so one index serves both lists.
// After a rebuild there is nothing left to refresh, since the new rows are made with the stored
// texts.
void SettingsDictionaryPage::showSettings() {
    const std::vector<DictionaryEntry>& entries = m_model.settings().dictionary;
    if (!sameIdentifiers(entries, m_shown)) {
        rebuild(entries);
        return;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        showText(*m_shown[i].spoken, qs(entries[i].spoken));
        showText(*m_shown[i].replacement, qs(entries[i].replacement));
    }
}

// Replaces all rows, in a fixed order: the focus is read while m_shown still holds the old fields,
// discard empties m_shown, the loop fills it again, and only then can restoreFocus find the new
// field.
void SettingsDictionaryPage::rebuild(const std::vector<DictionaryEntry>& entries) {
    constexpr auto fields = [](const Row& row) {
        return std::vector<QLineEdit*>{row.spoken, row.replacement};
    };
    const std::optional<FocusedField> focused = focusedField(m_shown, fields);
    discard(m_shown, this);
    for (const DictionaryEntry& entry : entries) {
        auto* block = new QWidget;
        auto* line = new QHBoxLayout(block);
        line->setContentsMargins(0, 0, 0, 0);
        QLineEdit* spoken = field("読み", block);
        QLineEdit* replacement = field("置き換え後（任意）", block);
        QPushButton* remove = button("削除", block);
        // Filled before the signals are connected; otherwise setting the stored text would count
        // as typing and be written back through edit.
        spoken->setText(qs(entry.spoken));
        replacement->setText(qs(entry.replacement));
        labelled(*line, spoken, 1);
        labelled(*line, replacement, 1);
        line->addWidget(remove);
        const Uuid id = entry.id;
        connect(spoken, &QLineEdit::textChanged, this, [this, id](const QString& value) {
            edit(id, [text = utf8(value)](DictionaryEntry& entry) { entry.spoken = text; });
        });
        connect(replacement, &QLineEdit::textChanged, this, [this, id](const QString& value) {
            edit(id, [text = utf8(value)](DictionaryEntry& entry) { entry.replacement = text; });
        });
        connect(spoken, &QLineEdit::editingFinished, this, &SettingsDictionaryPage::showSettings);
        connect(replacement, &QLineEdit::editingFinished, this, &SettingsDictionaryPage::showSettings);
        // Removes only the stored element; the row goes when showSettings next finds that the
        // identifiers differ.
        connect(remove, &QPushButton::clicked, this, [this, id] {
            m_model.updateSettings([id](WordloomSettings& settings) {
                std::erase_if(settings.dictionary, [id](const DictionaryEntry& e) { return e.id == id; });
            });
        });
        m_rows->addWidget(block);
        block->show(); // now, not when the layout gets round to it: the row is there for the next call
        m_shown.push_back({id, block, spoken, replacement});
    }
    restoreFocus(m_shown, focused, fields);
}

// Searches for the element at the moment of the change, so positions may have shifted since the
// row was made. An identifier that is no longer in the list changes nothing. The lambda captures
// by reference, so it may run only while this call lasts.
void SettingsDictionaryPage::edit(Uuid id, const std::function<void(DictionaryEntry&)>& change) {
    m_model.updateSettings([&](WordloomSettings& settings) {
        for (DictionaryEntry& entry : settings.dictionary) {
            if (entry.id == id) {
                change(entry);
                return;
            }
        }
    });
}

// アプリ ------------------------------------------------------------------------------------------------

SettingsApplicationsPage::SettingsApplicationsPage(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model) {
    auto* page = new QVBoxLayout(this);
    QGroupBox* box = section("アプリごとの書き方", this);
    page->addWidget(box);
    page->addStretch();
    auto* content = new QVBoxLayout(box);
    m_rows = new QVBoxLayout;
    content->addLayout(m_rows);
    QPushButton* add = button("アプリ設定を追加", box);
    content->addWidget(add, 0, Qt::AlignLeft);
    connect(add, &QPushButton::clicked, this, [this] {
        m_model.updateSettings(
            [](WordloomSettings& settings) { settings.applicationStyles.push_back(ApplicationStyle{}); });
        if (!m_shown.empty()) {
            m_shown.back().name->setFocus();
        }
    });
    showSettings();
}

void SettingsApplicationsPage::showSettings() {
    const std::vector<ApplicationStyle>& styles = m_model.settings().applicationStyles;
    if (!sameIdentifiers(styles, m_shown)) {
        rebuild(styles);
        return;
    }
    for (std::size_t i = 0; i < styles.size(); ++i) {
        showText(*m_shown[i].name, qs(styles[i].applicationName));
        showText(*m_shown[i].bundleIdentifier, qs(styles[i].bundleIdentifier));
        showText(*m_shown[i].instruction, qs(styles[i].instruction));
        showChecked(*m_shown[i].skipsPolishing, styles[i].skipsPolishing);
    }
}

// The menu belongs to the button and the button to the block, so both go away with the row. The
// callback is copied into the menu's handler, because this function returns before anything is
// chosen.
QPushButton* SettingsApplicationsPage::runningApplicationPicker(
    QWidget* block, std::function<void(const platform::RunningApplication&)> choose) {
    QPushButton* pick = button("動いているアプリから選ぶ", block);
    auto* menu = new QMenu(pick);
    pick->setMenu(menu);
    // Asked when the menu opens, so that it lists what runs now.
    connect(menu, &QMenu::aboutToShow, this, [this, menu, choose] {
        menu->clear();
        const std::vector<platform::RunningApplication> running = m_model.runningApplications();
        if (running.empty()) {
            menu->addAction(text("ウィンドウのあるアプリが見つかりません"))->setEnabled(false);
        }
        for (const platform::RunningApplication& application : running) {
            // An application without a name is listed by its identifier alone: the name Editor
            // with the identifier editor reads "Editor（editor）", while a missing name makes both
            // strings equal and gives just "editor".
            const std::string identifier = application.bundleIdentifier.value_or("");
            const std::string shown = application.localizedName.value_or(identifier);
            QAction* item = menu->addAction(shown == identifier
                                                ? qs(identifier)
                                                : qs(localizedFormat("%1$@（%2$@）", {shown, identifier})));
            // Takes a copy of the application, since the list it comes from is gone when this
            // handler returns and the click comes later.
            connect(item, &QAction::triggered, this, [choose, application] { choose(application); });
        }
    });
    return pick;
}

// Works in the same order as the dictionary page's rebuild. The remembered index is 0 for the
// name, 1 for the identifier and 2 for the instruction; the check box is not in the list, so its
// focus is not restored.
void SettingsApplicationsPage::rebuild(const std::vector<ApplicationStyle>& styles) {
    constexpr auto fields = [](const Row& row) {
        return std::vector<QLineEdit*>{row.name, row.bundleIdentifier, row.instruction};
    };
    const std::optional<FocusedField> focused = focusedField(m_shown, fields);
    discard(m_shown, this);
    for (const ApplicationStyle& style : styles) {
        auto* block = new QWidget;
        auto* lines = new QVBoxLayout(block);
        lines->setContentsMargins(0, 4, 0, 4);
        auto* names = new QHBoxLayout;
        QLineEdit* name = field("アプリ名", block);
        QLineEdit* bundleIdentifier = field("アプリの識別名", block);
        bundleIdentifier->setToolTip(text(kBundleIdentifierTip));
        labelled(*names, name, 1);
        labelled(*names, bundleIdentifier, 1);
        names->addWidget(runningApplicationPicker(
            block, [this, name, bundleIdentifier](const platform::RunningApplication& chosen) {
                // Set through the field, so that its textChanged handler stores the choice as if
                // it had been typed.
                bundleIdentifier->setText(qs(chosen.bundleIdentifier.value_or("")));
                // A name already entered is kept. One that is empty or only spaces is replaced by
                // the application's name, or by its identifier when it has none.
                if (name->text().trimmed().isEmpty()) {
                    name->setText(qs(chosen.localizedName.value_or(chosen.bundleIdentifier.value_or(""))));
                }
            }));
        lines->addLayout(names);
        auto* instructionLine = new QHBoxLayout;
        QLineEdit* instruction = field("書き方の指示", block);
        labelled(*instructionLine, instruction, 1);
        lines->addLayout(instructionLine);
        auto* options = new QHBoxLayout;
        QCheckBox* skipsPolishing = toggle("このアプリでは清書しない", block);
        QPushButton* remove = button("削除", block);
        options->addWidget(skipsPolishing);
        options->addStretch();
        options->addWidget(remove);
        lines->addLayout(options);
        // All four controls take their stored values before any signal is connected, so filling
        // them writes nothing to the settings.
        name->setText(qs(style.applicationName));
        bundleIdentifier->setText(qs(style.bundleIdentifier));
        instruction->setText(qs(style.instruction));
        skipsPolishing->setChecked(style.skipsPolishing);

        const Uuid id = style.id;
        connect(name, &QLineEdit::textChanged, this, [this, id](const QString& value) {
            edit(id, [text = utf8(value)](ApplicationStyle& style) { style.applicationName = text; });
        });
        connect(bundleIdentifier, &QLineEdit::textChanged, this, [this, id](const QString& value) {
            edit(id, [text = utf8(value)](ApplicationStyle& style) { style.bundleIdentifier = text; });
        });
        connect(instruction, &QLineEdit::textChanged, this, [this, id](const QString& value) {
            edit(id, [text = utf8(value)](ApplicationStyle& style) { style.instruction = text; });
        });
        for (QLineEdit* edit : {name, bundleIdentifier, instruction}) {
            connect(edit, &QLineEdit::editingFinished, this, &SettingsApplicationsPage::showSettings);
        }
        connect(skipsPolishing, &QCheckBox::toggled, this, [this, id](bool on) {
            edit(id, [on](ApplicationStyle& style) { style.skipsPolishing = on; });
        });
        connect(remove, &QPushButton::clicked, this, [this, id] {
            m_model.updateSettings([id](WordloomSettings& settings) {
                std::erase_if(settings.applicationStyles,
                              [id](const ApplicationStyle& s) { return s.id == id; });
            });
        });
        m_rows->addWidget(block);
        block->show();
        m_shown.push_back({id, block, name, bundleIdentifier, instruction, skipsPolishing});
    }
    restoreFocus(m_shown, focused, fields);
}

// Stops at the first style with this identifier. Without a match the styles stay as they are,
// though updateSettings is still called.
void SettingsApplicationsPage::edit(Uuid id, const std::function<void(ApplicationStyle&)>& change) {
    m_model.updateSettings([&](WordloomSettings& settings) {
        for (ApplicationStyle& style : settings.applicationStyles) {
            if (style.id == id) {
                change(style);
                return;
            }
        }
    });
}

} // namespace quillet
