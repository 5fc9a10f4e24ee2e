#pragma once

#include <functional>

#include <QWidget>

#include "install/UpdateUserDriver.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTextBrowser;

namespace quillet {

// The update window: the version found with its release notes and the choices インストール /
// あとで通知 / この版をスキップ, then the download's progress, the outcome or an error. One window, reused
// for every step of a session and hidden when the session ends. Everything from the feed (the version,
// the release notes) is shown as plain text, never as markup; a notes link opens in the user's
// browser, never inside Quillet. A download can be cancelled.
//
// Main thread only.
class UpdateWindow final : public QWidget, public UpdateUserDriver {
    Q_OBJECT

public:
    explicit UpdateWindow(QWidget* parent = nullptr);
    ~UpdateWindow() override;

    bool hasImmediateFocus() const override;
    void showChecking() override;
    void showOffer(const Offer& offer, std::function<void(Choice)> reply) override;
    void showUpToDate(const std::string& currentShortVersion) override;
    void showDownloading(std::function<void()> cancel) override;
    void showDownloadProgress(std::int64_t received, std::int64_t total) override;
    void showInstalling() override;
    void showError(const std::string& message) override;
    void dismiss() override;

    // For tests.
    QString headline() const;
    QString message() const;
    QString notes() const;
    QPushButton* installButton() const { return m_install; }
    QPushButton* laterButton() const { return m_later; }
    QPushButton* skipButton() const { return m_skip; }
    QPushButton* closeButton() const { return m_close; }
    QPushButton* cancelButton() const { return m_cancel; }
    QProgressBar* progressBar() const { return m_progress; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    enum class Buttons { none, offer, offerWithoutInstall, download, close };

    void present(const QString& headline, const QString& message, Buttons buttons);
    void answer(Choice choice);

    QLabel* m_headline;
    QLabel* m_message;
    QTextBrowser* m_notes;
    QPushButton* m_notesLink;
    QProgressBar* m_progress;
    QPushButton* m_install;
    QPushButton* m_later;
    QPushButton* m_skip;
    QPushButton* m_close;
    QPushButton* m_cancel;
    QUrl m_notesUrl;
    bool m_downloading = false;
    std::function<void(Choice)> m_reply;
    std::function<void()> m_cancelDownload;
};

} // namespace quillet
