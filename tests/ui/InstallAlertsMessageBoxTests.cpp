/*
 * Drives the modal alert from inside its own event loop. Each test queues a polling timer and then
 * makes the blocking run() call; the timer finds the box, checks its texts and controls, and
 * clicks a button. That click ends the modal loop, and the returned response is then compared with
 * what was pressed. The timer has to be queued first, because nothing after run() executes while
 * the box is open.
 */
#include <functional>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "ui/InstallAlertsMessageBox.h"

namespace quillet::test {
namespace {

// Waits (from the event loop the modal box runs) for the box to be on screen, then hands it to
// `answer`. A box that never shows fails the test; one left open is closed so the test cannot hang.
void answerTheBox(std::function<void(QMessageBox&)> answer) {
    auto* poll = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(poll, &QTimer::timeout, poll, [poll, clock, answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->isVisible()) {
            // Deletion is deferred because this lambda belongs to the timer's connection and is
            // still running. The timer stops before the answer, so events handled during the click
            // cannot start a second answer.
            poll->deleteLater();
            poll->stop();
            answer(*box);
            // A failed ASSERT inside the answer returns from that lambda alone, before its click,
            // so the box can still be open here. done(0) ends the modal loop and lets run()
            // return.
            if (box->isVisible()) {
                ADD_FAILURE() << "the answer left the box open";
                box->done(0);
            }
        } else if (clock->elapsed() > 20000) {
            poll->stop();
            poll->deleteLater();
            ADD_FAILURE() << "the alert never showed";
        }
    });
    poll->start(20);
}

QAbstractButton* buttonTitled(QMessageBox& box, const QString& title) {
    for (QAbstractButton* button : box.buttons()) {
        if (button->text() == title) {
            return button;
        }
    }
    return nullptr;
}

TEST(InstallAlertsMessageBox, ShowsTheOfferAndReportsTheButtonAndTheCheckBox) {
    InstallAlert offer;
    offer.title = "Quillet をアプリケーションフォルダに移しますか？";
    offer.text = "移すと「/opt」に入れて、Quillet を開き直します。";
    // The response numbers the buttons in this order: 移す is 0 and 移さない is 1.
    offer.buttons = {"移す", "移さない"};
    offer.suppressionTitle = "今後は聞かない";

    struct Case {
        const char* press;
        bool tick;
        InstallAlertResponse expected;
    } cases[] = {
        {"移す", false, {.button = 0, .suppressed = false}},
        {"移さない", true, {.button = 1, .suppressed = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.press);
        // Capturing by reference works because run() returns after the box has closed, while offer
        // and c are still alive.
        answerTheBox([&](QMessageBox& box) {
            EXPECT_EQ(box.text().toStdString(), offer.title);
            EXPECT_EQ(box.informativeText().toStdString(), offer.text);
            EXPECT_EQ(box.buttons().size(), 2);
            ASSERT_NE(box.defaultButton(), nullptr);
            EXPECT_EQ(box.defaultButton()->text(), QStringLiteral("移す"));
            ASSERT_NE(box.escapeButton(), nullptr);
            EXPECT_EQ(box.escapeButton()->text(), QStringLiteral("移さない"));
            ASSERT_NE(box.checkBox(), nullptr);
            EXPECT_EQ(box.checkBox()->text(), QStringLiteral("今後は聞かない"));
            EXPECT_FALSE(box.checkBox()->isChecked());
            box.checkBox()->setChecked(c.tick);
            QAbstractButton* button = buttonTitled(box, QString::fromUtf8(c.press));
            ASSERT_NE(button, nullptr);
            button->click();
        });
        const InstallAlertResponse response = InstallAlertsMessageBox().run(offer);
        EXPECT_EQ(response.button, c.expected.button);
        EXPECT_EQ(response.suppressed, c.expected.suppressed);
    }
}

TEST(InstallAlertsMessageBox, AnAlertWithoutButtonsHasOneDefaultButtonAndAFailureShowsItsDetails) {
    InstallAlert failure;
    failure.title = "アプリケーションフォルダに移せませんでした";
    failure.text = "ファイルマネージャで Quillet フォルダを移してから開き直してください。";
    failure.detail = "「/opt/Quillet」にコピーできませんでした（No space left on device）";

    answerTheBox([&](QMessageBox& box) {
        // Besides "Show Details…", which only unfolds the detail.
        int answers = 0;
        for (QAbstractButton* button : box.buttons()) {
            // A button with ActionRole adds 0 and one with another role adds 1, so a details
            // button beside one closing button gives 1.
            answers += box.buttonRole(button) == QMessageBox::ActionRole ? 0 : 1;
        }
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(box.checkBox(), nullptr);
        EXPECT_EQ(box.detailedText().toStdString(), failure.detail);
        ASSERT_NE(box.defaultButton(), nullptr);
        box.defaultButton()->click();
    });
    const InstallAlertResponse response = InstallAlertsMessageBox().run(failure);
    EXPECT_EQ(response.button, 0);
    EXPECT_FALSE(response.suppressed);
}

} // namespace
} // namespace quillet::test
