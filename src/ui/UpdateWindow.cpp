/*
 * Shows an update session one step at a time in a single reused window. The functions that start a
 * step go through present, which clears the previous step, chooses the buttons, drops callbacks
 * that no longer apply and brings the window forward; the caller then adds what is particular to
 * its step, such as notes or a progress bar. User choices travel back through two stored
 * callbacks, m_reply for an offer and m_cancelDownload for a download, each emptied before it is
 * called so that it runs at most once.
 */
#include "UpdateWindow.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "common/Localization.h"
#include "ui/WindowKeys.h"

namespace quillet {

namespace {

QString ui(std::string_view text) {
    return QString::fromStdString(localized(text));
}

} // namespace

// Qt::Window keeps this a separate top-level window even when it has a parent. The widgets are
// created once and live as long as the window; later steps only change their text and visibility.
UpdateWindow::UpdateWindow(QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_headline(new QLabel(this))
    , m_message(new QLabel(this))
    , m_notes(new QTextBrowser(this))
    , m_notesLink(new QPushButton(ui("リリースノートをブラウザで開く"), this))
    , m_progress(new QProgressBar(this))
    , m_install(new QPushButton(ui("インストール"), this))
    , m_later(new QPushButton(ui("あとで通知"), this))
    , m_skip(new QPushButton(ui("この版をスキップ"), this))
    , m_close(new QPushButton(ui("閉じる"), this))
    , m_cancel(new QPushButton(ui("キャンセル"), this)) {
    setWindowTitle(ui("Quillet のアップデート"));
    setMinimumWidth(480);
    // Escape is the close button: "later" for an offer, hiding the window during a download.
    WindowKeys::closeOnEscape(*this);
    QFont bold = m_headline->font();
    bold.setBold(true);
    // Relative to the label's own font: 10 points become 12.
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    m_headline->setFont(bold);
    m_message->setWordWrap(true);
    // The version in the message comes from the feed: text, never markup.
    m_headline->setTextFormat(Qt::PlainText);
    m_message->setTextFormat(Qt::PlainText);
    // The notes come from the network: shown as text, with no link followed inside the window.
    m_notes->setOpenLinks(false);
    m_notes->setOpenExternalLinks(false);
    m_notes->setMinimumHeight(160);
    // A range of 0 to 0 makes the bar a busy indicator without a percentage.
    m_progress->setRange(0, 0);
    m_install->setDefault(true);

    // All five buttons share one row; hidden ones take no space, so each step shows just its own.
    // The stretch keeps the skip button apart at the left.
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_skip);
    buttons->addStretch();
    buttons->addWidget(m_later);
    buttons->addWidget(m_install);
    buttons->addWidget(m_close);
    buttons->addWidget(m_cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_headline);
    layout->addWidget(m_message);
    layout->addWidget(m_notes, 1);
    layout->addWidget(m_notesLink, 0, Qt::AlignLeft);
    layout->addWidget(m_progress);
    layout->addStretch();
    layout->addLayout(buttons);

    // The window stays open after this answer, ready for the next step, whereas the later and skip
    // buttons hide it.
    connect(m_install, &QPushButton::clicked, this, [this] { answer(Choice::install); });
    connect(m_later, &QPushButton::clicked, this, [this] {
        answer(Choice::remindLater);
        hide();
    });
    connect(m_skip, &QPushButton::clicked, this, [this] {
        answer(Choice::skipVersion);
        hide();
    });
    // Needs no answer: this button appears only in steps for which present has already dropped the
    // reply.
    connect(m_close, &QPushButton::clicked, this, &QWidget::hide);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // Taken out first, like an answer: the updater ends the session, which dismisses the window.
        std::function<void()> cancel = std::move(m_cancelDownload);
        m_cancelDownload = nullptr;
        hide();
        if (cancel) {
            cancel();
        }
    });
    connect(m_notesLink, &QPushButton::clicked, this, [this] {
        if (m_notesUrl.isValid()) {
            QDesktopServices::openUrl(m_notesUrl);
        }
    });
    // The empty headline makes present set the initial visibility of the widgets without showing
    // the window.
    present({}, {}, Buttons::none);
}

UpdateWindow::~UpdateWindow() = default;

// Asks about the whole application, so another of its windows being active counts too.
bool UpdateWindow::hasImmediateFocus() const {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void UpdateWindow::showChecking() {
    present(ui("アップデートを確認しています…"), {}, Buttons::none);
    // Has to come after present, which hides the bar.
    m_progress->setRange(0, 0);
    m_progress->show();
}

void UpdateWindow::showOffer(const Offer& offer, std::function<void(Choice)> reply) {
    // Can be stored before present because both offer layouts keep the reply. A previous reply
    // still unanswered is replaced without being called.
    m_reply = std::move(reply);
    QString message = QString::fromStdString(localizedFormat(
        "Quillet %@ を利用できます（いまの版は %@）。", {offer.shortVersion, offer.currentShortVersion}));
    if (!offer.note.empty()) {
        message += QStringLiteral("\n") + QString::fromStdString(offer.note);
    }
    present(ui("Quillet の新しい版があります"), message,
            offer.installable ? Buttons::offer : Buttons::offerWithoutInstall);
    // Filled in after present, which clears the notes and hides their link.
    m_notes->setPlainText(QString::fromStdString(offer.releaseNotes));
    m_notes->setVisible(!offer.releaseNotes.empty());
    m_notesUrl = offer.releaseNotesLink;
    m_notesLink->setVisible(m_notesUrl.isValid() && !m_notesUrl.isEmpty());
    // The size set by present did not yet include the notes and the link.
    adjustSize();
}

void UpdateWindow::showUpToDate(const std::string& currentShortVersion) {
    present(ui("Quillet は最新版です"),
            QString::fromStdString(
                localizedFormat("お使いの Quillet %@ が最新の版です。", {currentShortVersion})),
            Buttons::close);
}

void UpdateWindow::showDownloading(std::function<void()> cancel) {
    present(ui("新しい版をダウンロードしています…"), {}, Buttons::download);
    // Both members are set after present, since it resets m_downloading. The bar itself stays
    // hidden until the first progress report.
    m_cancelDownload = std::move(cancel);
    m_downloading = true;
}

void UpdateWindow::showDownloadProgress(std::int64_t received, std::int64_t total) {
    // Presented once per download: a window the user closed meanwhile stays closed.
    if (!m_downloading) {
        // Reached when progress arrives without showDownloading before it; there is then no cancel
        // callback, hence no cancel button.
        present(ui("新しい版をダウンロードしています…"), {}, Buttons::none);
        m_downloading = true;
    }
    if (total > 0) {
        // In kibibytes, so that archives above 2 GiB would still fit the bar's int range.
        m_progress->setRange(0, static_cast<int>(total / 1024) + 1);
        m_progress->setValue(static_cast<int>(std::min(received, total) / 1024));
    } else {
        // The total is unknown or zero, so the bar only shows activity.
        m_progress->setRange(0, 0);
    }
    if (m_downloading) {
        // Showing a child widget does not show a hidden window, so later reports leave a closed
        // window closed.
        m_progress->setVisible(true);
    }
}

// Offers no buttons, and present discards the cancel callback, so the download can no longer be
// cancelled from here.
void UpdateWindow::showInstalling() {
    present(ui("新しい版をインストールしています…"),
            ui("署名を確かめ、いまの版と入れ替えます。終わると Quillet が再起動します。"), Buttons::none);
    m_progress->setRange(0, 0);
    m_progress->show();
}

void UpdateWindow::showError(const std::string& message) {
    present(ui("アップデートできませんでした"), QString::fromStdString(message), Buttons::close);
}

// Drops the reply uncalled, and hides instead of closing because closeEvent would answer "later".
void UpdateWindow::dismiss() {
    m_reply = nullptr;
    hide();
}

QString UpdateWindow::headline() const {
    return m_headline->text();
}
QString UpdateWindow::message() const {
    return m_message->text();
}
QString UpdateWindow::notes() const {
    return m_notes->toPlainText();
}

void UpdateWindow::closeEvent(QCloseEvent* event) {
    // Closing the offer is "later"; closing during a download only hides the window.
    answer(Choice::remindLater);
    QWidget::closeEvent(event);
}

// Resets everything first, so callers must add notes, progress and the downloading flag
// afterwards. An empty headline leaves the window's own visibility alone.
void UpdateWindow::present(const QString& headline, const QString& message, Buttons buttons) {
    m_downloading = false;
    m_headline->setText(headline);
    m_message->setText(message);
    m_message->setVisible(!message.isEmpty());
    m_notes->clear();
    m_notes->hide();
    m_notesLink->hide();
    m_progress->hide();
    m_install->setVisible(buttons == Buttons::offer);
    m_later->setVisible(buttons == Buttons::offer || buttons == Buttons::offerWithoutInstall);
    m_skip->setVisible(buttons == Buttons::offer || buttons == Buttons::offerWithoutInstall);
    m_close->setVisible(buttons == Buttons::close);
    m_cancel->setVisible(buttons == Buttons::download);
    // A callback outlives this call only if the new step has buttons for it, so a stale one cannot
    // be triggered from a later step.
    if (buttons != Buttons::download) {
        m_cancelDownload = nullptr;
    }
    if (buttons != Buttons::offer && buttons != Buttons::offerWithoutInstall) {
        m_reply = nullptr;
    }
    if (!headline.isEmpty()) {
        // Each step's own size: a short message after the notes does not keep their height.
        adjustSize();
        show();
        raise();
        activateWindow();
    }
}

void UpdateWindow::answer(Choice choice) {
    // Taken out first: the answer may start the next step, which shows something else here.
    std::function<void(Choice)> reply = std::move(m_reply);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly; a second
    // answer to the same offer then does nothing.
    m_reply = nullptr;
    if (reply) {
        reply(choice);
    }
}

} // namespace quillet
