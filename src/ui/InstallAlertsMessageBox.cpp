/*
 * Shows one install alert as a modal message box, blocks until it is answered, and reports which
 * button was clicked, by its position in the alert's list, and whether the check box was ticked.
 */
#include "ui/InstallAlertsMessageBox.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include "common/AppIdentity.h"

namespace quillet {

InstallAlertResponse InstallAlertsMessageBox::run(const InstallAlert& alert) {
    QMessageBox box;
    box.setIcon(alert.detail.empty() ? QMessageBox::Question : QMessageBox::Warning);
    box.setWindowTitle(QString::fromLatin1(kApplicationName));
    box.setText(QString::fromStdString(alert.title));
    box.setInformativeText(QString::fromStdString(alert.text));
    if (!alert.detail.empty()) {
        box.setDetailedText(QString::fromStdString(alert.detail));
    }
    // Filled in the order of alert.buttons, so an index found here after exec() is also the
    // caller's index. An alert without buttons gets a lone OK, which answers as 0.
    std::vector<QAbstractButton*> buttons;
    if (alert.buttons.empty()) {
        buttons.push_back(box.addButton(QMessageBox::Ok));
    } else {
        for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
            buttons.push_back(box.addButton(QString::fromStdString(alert.buttons[i]),
                                            i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
        }
    }
    box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    // With a single button, front and back are the same one, so Enter and Escape give the same
    // answer.
    box.setEscapeButton(buttons.back());
    if (alert.suppressionTitle) {
        box.setCheckBox(new QCheckBox(QString::fromStdString(*alert.suppressionTitle), &box));
    }
    // Asked before anything else of Quillet is on screen: the box must come to the front by itself.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();

    InstallAlertResponse response;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) {
            response.button = static_cast<int>(i);
        }
    }
    // checkBox() is null when the alert has no suppression title, which reads as not suppressed.
    response.suppressed = box.checkBox() && box.checkBox()->isChecked();
    return response;
}

} // namespace quillet
