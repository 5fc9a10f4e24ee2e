#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <QUrl>

namespace quillet {

// The update windows as the updater drives them: what was found, the user's choice, the download's
// progress and the outcome. The updater decides what to show and when; the driver only presents it
// and reports the user's answers. Main thread only.
class UpdateUserDriver {
public:
    enum class Choice { install, remindLater, skipVersion };

    struct Offer {
        std::string shortVersion;        // the new version, for display
        std::string currentShortVersion; // the running one
        std::string releaseNotes;        // plain text, possibly empty
        QUrl releaseNotesLink;           // possibly empty
        // False for a copy the package manager installed (or a build tree): the window shows `note`,
        // which says how the new version is installed there, and offers no install button.
        bool installable = true;
        std::string note;
    };

    virtual ~UpdateUserDriver() = default;

    // Whether Quillet has a window the user is working in: a scheduled update may then show at once.
    virtual bool hasImmediateFocus() const = 0;
    // A user-initiated check has started.
    virtual void showChecking() = 0;
    // An update is offered; `reply` is called once with the user's choice (closing the window is
    // remindLater). A second call replaces the first offer.
    virtual void showOffer(const Offer& offer, std::function<void(Choice)> reply) = 0;
    // A user-initiated check found nothing newer than `currentShortVersion`.
    virtual void showUpToDate(const std::string& currentShortVersion) = 0;
    // The archive's download has started; calling `cancel` (at most once, while the download runs)
    // stops it, and the session then ends without an error.
    virtual void showDownloading(std::function<void()> cancel) = 0;
    // The download's progress; `total` is -1 when not known.
    virtual void showDownloadProgress(std::int64_t received, std::int64_t total) = 0;
    // The archive is checked and being unpacked; nothing can be cancelled any more.
    virtual void showInstalling() = 0;
    // Something went wrong; `message` is a localized sentence for the user.
    virtual void showError(const std::string& message) = 0;
    // The session is over: close whatever is shown.
    virtual void dismiss() = 0;
};

} // namespace quillet
