/*
 * Makes the settings pages' labelled controls and writes values into them. The show functions
 * block the control's signals while they set a value, so handlers connected to an edit run for the
 * user's changes and not for a page refreshing itself.
 */
#include "SettingsControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "common/Localization.h"

namespace quillet::SettingsControls {

QString text(std::string_view japaneseText) {
    return QString::fromStdString(localized(japaneseText));
}

QCheckBox* toggle(std::string_view label, QWidget* parent) {
    auto* box = new QCheckBox(text(label), parent);
    box->setAccessibleName(box->text());
    return box;
}

QPushButton* button(std::string_view label, QWidget* parent) {
    auto* push = new QPushButton(text(label), parent);
    push->setAccessibleName(push->text());
    return push;
}

QLineEdit* field(std::string_view label, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setPlaceholderText(text(label));
    edit->setAccessibleName(edit->placeholderText());
    // The placeholder goes once something is typed; the tooltip still tells which field it is.
    edit->setToolTip(edit->placeholderText());
    return edit;
}

QLabel* caption(const QString& content, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    label->setWordWrap(true);
    // A palette role instead of a fixed colour, so the caption follows a change of theme.
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    return label;
}

QLabel* heading(const QString& content, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.3);
    label->setFont(font);
    return label;
}

void showChecked(QCheckBox& toggle, bool value) {
    // The blocker restores the earlier state when it goes out of scope, so signals flow again as
    // soon as the function returns.
    const QSignalBlocker quiet(toggle);
    toggle.setChecked(value);
}

void showIndex(QComboBox& picker, int index) {
    const QSignalBlocker quiet(picker);
    picker.setCurrentIndex(index);
}

void showText(QLineEdit& field, const QString& value) {
    // Both tests come before the blocker: a field left alone keeps its cursor and selection, which
    // setText() would reset.
    if (field.text() == value || field.hasFocus()) {
        return;
    }
    const QSignalBlocker quiet(field);
    field.setText(value);
}

void showText(QPlainTextEdit& editor, const QString& value) {
    // Skipping an equal text also keeps the editor's undo history, which setPlainText() clears.
    if (editor.toPlainText() == value || editor.hasFocus()) {
        return;
    }
    const QSignalBlocker quiet(editor);
    editor.setPlainText(value);
}

} // namespace quillet::SettingsControls
