#pragma once

#include <string>
#include <string_view>

#include <QLocale>
#include <QString>

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

// Small pieces shared by the settings window's pages: controls that carry their label as their
// accessible name (so that assistive technology and tests find them by it), and the ways a page shows a
// value in a control without the control reporting it back as the user's edit.
namespace quillet::SettingsControls {

QString text(std::string_view japaneseText); // the localized text as a QString
inline QString qs(const std::string& utf8) {
    return QString::fromStdString(utf8);
}
inline std::string utf8(const QString& text) {
    return text.toStdString();
}

QCheckBox* toggle(std::string_view label, QWidget* parent = nullptr);
QPushButton* button(std::string_view label, QWidget* parent = nullptr);
// A one-line field whose accessible name is `label`; the label itself goes beside it (labelled()).
QLineEdit* field(std::string_view label, QWidget* parent = nullptr);
// Adds `control` to `line` after a visible label of its accessible name, the label's buddy, so that
// the label stays in view while the control holds a value.
void labelled(QBoxLayout& line, QWidget* control, int stretch = 0);
// The locale the interface speaks: the language of its texts (Japanese unless a translation names its
// own under the key "ja_JP"), for the dates and numbers shown among them.
QLocale interfaceLocale();
// A spin box or picker under the pointer turns with the wheel only once it has the focus; otherwise
// the wheel scrolls the page it is on, so that scrolling past a control never changes a setting.
void scrollPastUnlessFocused(QWidget& control);
// Secondary-colour, small, wrapped text under a control.
QLabel* caption(const QString& text, QWidget* parent = nullptr);
// A section or page heading.
QLabel* heading(const QString& text, QWidget* parent = nullptr);

// Each shows `value` with the control's signals blocked, so that only the user's edits are written.
void showChecked(QCheckBox& toggle, bool value);
void showIndex(QComboBox& picker, int index);
// A field the user is typing in (it has the focus) keeps its text: a change from elsewhere reaches it
// when the focus leaves. An equal text is not set again, which would move the cursor.
void showText(QLineEdit& field, const QString& value);
void showText(QPlainTextEdit& editor, const QString& value);

} // namespace quillet::SettingsControls
