/*
 * Takes the update window through the steps of an update and checks what the user sees and which
 * answer comes back. Each test calls the window's show functions directly, presses its buttons
 * with click() and looks at the result at once, without running an event loop. Offers come from
 * one shared builder. A last test, apart from the window, checks that Qt can use TLS.
 */
#include <optional>

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSslSocket>

#include "ui/UpdateWindow.h"

namespace quillet::test {
namespace {

using Choice = UpdateUserDriver::Choice;

// The notes carry tags so that a test can tell text shown as written from rendered markup. An
// offer that is not installable also has a note, whose "apt" is looked for in the window's
// message.
UpdateUserDriver::Offer offer(bool installable = true) {
    UpdateUserDriver::Offer offer;
    offer.shortVersion = "0.43";
    offer.currentShortVersion = "0.42";
    offer.releaseNotes = "<b>Faster</b> <script>alert(1)</script>";
    offer.installable = installable;
    if (!installable) {
        offer.note = "apt で入れてください";
    }
    return offer;
}

// Each row gets a new window, so no answer or visibility carries over. Installing keeps the window
// open for the progress that follows, while the other two choices close it.
TEST(UpdateWindow, OffersTheNewVersionAndReportsTheChoice) {
    const struct {
        const char* button;
        Choice choice;
        bool staysOpen;
    } rows[] = {
        {"install", Choice::install, true},
        {"later", Choice::remindLater, false},
        {"skip", Choice::skipVersion, false},
    };
    for (const auto& row : rows) {
        UpdateWindow window;
        std::optional<Choice> chosen;
        int answers = 0;
        window.showOffer(offer(), [&](Choice choice) {
            chosen = choice;
            ++answers;
        });
        EXPECT_TRUE(window.isVisible());
        EXPECT_NE(window.message().indexOf(QStringLiteral("0.43")), -1) << window.message().toStdString();
        EXPECT_NE(window.message().indexOf(QStringLiteral("0.42")), -1);
        EXPECT_EQ(window.notes(), QStringLiteral("<b>Faster</b> <script>alert(1)</script>"))
            << "the notes are shown as text, never as markup";
        EXPECT_FALSE(window.installButton()->isHidden());
        EXPECT_FALSE(window.laterButton()->isHidden());
        EXPECT_FALSE(window.skipButton()->isHidden());
        QPushButton* button = std::string(row.button) == "install" ? window.installButton()
                              : std::string(row.button) == "later" ? window.laterButton()
                                                                   : window.skipButton();
        button->click();
        EXPECT_EQ(chosen, row.choice) << row.button;
        EXPECT_EQ(window.isVisible(), row.staysOpen) << row.button;
        // After "install" the window is still open, and closing an unanswered offer counts as
        // "later". The count must stay at 1, so closing an answered one must not send a second
        // choice.
        window.close();
        EXPECT_EQ(answers, 1) << row.button << ": one answer per offer";
    }
}

// What the feed says is text: a version written as markup shows as written, in every label.
TEST(UpdateWindow, FeedTextIsNeverRenderedAsMarkup) {
    UpdateWindow window;
    UpdateUserDriver::Offer markup = offer();
    markup.shortVersion = "<h1><font color=red>SECURITY FIX</font></h1>";
    window.showOffer(markup, [](Choice) {});
    EXPECT_NE(window.message().indexOf(QStringLiteral("<font color=red>")), -1);
    // findChildren searches the whole tree, hidden labels included. QLabel's default format
    // guesses whether text is rich, so a new label fails here until it is set to plain text.
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
}

// No button is pressed here: closing the window is itself the answer, so whoever made the offer
// still gets a reply.
TEST(UpdateWindow, ClosingTheOfferIsLaterAndAPackagedCopyHasNoInstallButton) {
    UpdateWindow window;
    std::optional<Choice> chosen;
    window.showOffer(offer(false), [&](Choice choice) { chosen = choice; });
    EXPECT_TRUE(window.installButton()->isHidden());
    EXPECT_NE(window.message().indexOf(QStringLiteral("apt")), -1);
    window.close();
    EXPECT_EQ(chosen, Choice::remindLater);
}

// One window goes through the whole sequence, and each step starts from the state the one before
// it left, so the order of the calls matters.
TEST(UpdateWindow, ShowsProgressOutcomeAndErrors) {
    UpdateWindow window;
    window.showChecking();
    EXPECT_TRUE(window.isVisible());
    window.showOffer(offer(), [](Choice) {});
    window.installButton()->click();
    window.showDownloadProgress(512 * 1024, 1024 * 1024);
    EXPECT_FALSE(window.progressBar()->isHidden());
    EXPECT_TRUE(window.installButton()->isHidden()) << "no second install while downloading";
    // Compares the share of the bar's maximum, not its raw value, so the bar may use a scale of
    // its own: 512 KiB of 1024 KiB is 0.5, with 0.01 left for rounding.
    EXPECT_NEAR(double(window.progressBar()->value()) / window.progressBar()->maximum(), 0.5, 0.01);

    // A window the user closed during the download stays closed until the next step.
    window.close();
    window.showDownloadProgress(768 * 1024, 1024 * 1024);
    EXPECT_FALSE(window.isVisible());

    // A download started with a way to cancel it shows the cancel button, and only then.
    int cancelled = 0;
    // The download so far began without showDownloading, so there was nothing to cancel with.
    EXPECT_TRUE(window.cancelButton()->isHidden());
    // This is the step that opens the closed window again, as a progress report alone has just
    // been shown not to.
    window.showDownloading([&] { ++cancelled; });
    window.showDownloadProgress(0, 1024 * 1024);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.cancelButton()->isHidden());
    // Cancelling both calls the callback, once, and closes the window.
    window.cancelButton()->click();
    EXPECT_EQ(cancelled, 1);
    EXPECT_FALSE(window.isVisible());

    // An error opens the window again after the cancel, replaces the message entirely and puts the
    // progress bar away.
    window.showError("ダウンロードできませんでした。");
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.message(), QStringLiteral("ダウンロードできませんでした。"));
    EXPECT_FALSE(window.closeButton()->isHidden());
    EXPECT_TRUE(window.progressBar()->isHidden());
    window.closeButton()->click();
    EXPECT_FALSE(window.isVisible());

    window.showUpToDate("0.42");
    EXPECT_NE(window.message().indexOf(QStringLiteral("0.42")), -1);
    window.dismiss();
    EXPECT_FALSE(window.isVisible());
}

// The feed and the archives are fetched over HTTPS: Qt's TLS backend must load on this system.
TEST(UpdateNetwork, TlsIsAvailable) {
    // Makes no connection, so it also works offline; on failure the message names the backend Qt
    // chose.
    EXPECT_TRUE(QSslSocket::supportsSsl()) << QSslSocket::activeBackend().toStdString();
}

} // namespace
} // namespace quillet::test
