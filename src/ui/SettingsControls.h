#pragma once

#include <string>
#include <string_view>

#include <QString>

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
// A one-line field whose placeholder and accessible name are `label`.
QLineEdit* field(std::string_view label, QWidget* parent = nullptr);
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
