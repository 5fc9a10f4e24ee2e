/*
 * Builds the labelled controls and text labels of a settings page and puts values into them
 * quietly. The factories localize a label and store it as the control's accessible name, which
 * labelled() later reads back for the visible text beside the control. An event filter redirects
 * wheel turns from unfocused controls to their parent. The overloads that show a value block the
 * control's signals for just the length of the call.
 */
#include "SettingsControls.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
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
    edit->setAccessibleName(text(label));
    return edit;
}

// The accessible name has to be set before this call, as it is copied once; a later change doesn't
// reach the visible label.
void labelled(QBoxLayout& line, QWidget* control, int stretch) {
    auto* title = new QLabel(control->accessibleName(), control->parentWidget());
    title->setBuddy(control);
    line.addWidget(title);
    line.addWidget(control, stretch);
}

QLocale interfaceLocale() {
    return QLocale(text("ja_JP"));
}

namespace {

class WheelPassesUnfocused final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) {
            return false;
        }
        // The cast holds because scrollPastUnlessFocused() installs this filter, and it accepts
        // only widgets.
        auto* control = static_cast<QWidget*>(watched);
        if (control->hasFocus() || control->parentWidget() == nullptr) {
            return false;
        }
        // Handed to the parent, from where it travels up to the scroll area like any unused wheel.
        QCoreApplication::sendEvent(control->parentWidget(), event);
        // True ends delivery here, so the control never sees the turn and its value stays put.
        return true;
    }
};

} // namespace

void scrollPastUnlessFocused(QWidget& control) {
    // Focus by click or Tab, not by the wheel passing over.
    control.setFocusPolicy(Qt::StrongFocus);
    // The control owns its filter, so both go together.
    control.installEventFilter(new WheelPassesUnfocused(&control));
}

QLabel* caption(const QString& content, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    // Scales the inherited size: 10 pt becomes 9 pt here, and 13 pt in heading().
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
    const QSignalBlocker quiet(toggle);
    toggle.setChecked(value);
}

void showIndex(QComboBox& picker, int index) {
    // An index of -1 clears the selection, equally without a signal.
    const QSignalBlocker quiet(picker);
    picker.setCurrentIndex(index);
}

void showText(QLineEdit& field, const QString& value) {
    // A value skipped because of focus isn't kept; the caller has to show it again later.
    if (field.text() == value || field.hasFocus()) {
        return;
    }
    const QSignalBlocker quiet(field);
    field.setText(value);
}

void showText(QPlainTextEdit& editor, const QString& value) {
    if (editor.toPlainText() == value || editor.hasFocus()) {
        return;
    }
    const QSignalBlocker quiet(editor);
    // Replacing the text also resets the cursor and the undo history, another reason to skip equal
    // text.
    editor.setPlainText(value);
}

} // namespace quillet::SettingsControls
