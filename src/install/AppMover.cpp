#include "install/AppMover.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QString>

#include "common/AppIdentity.h"
#include "common/DesktopEntry.h"
#include "common/Localization.h"
#include "common/Logging.h"
#include "install/InstallAlerts.h"
#include "platform/KeyValueStore.h"

namespace quillet::AppMover {

namespace {

namespace fs = std::filesystem;
using InstallLocationPolicy::Plan;

constexpr const char* kSuppressionTitle = "今後は聞かない";

// Looks at the path itself and does not follow a link, so a dangling link counts as existing. A
// path that cannot be inspected yields an unknown status, which counts as absent.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Equal once standardized, or the same folder reached through a link.
bool sameLocation(const fs::path& a, const fs::path& b) {
    // The textual comparison comes first because it needs nothing on disk. The check below can
    // recognise a link, but it reports an error when the folders do not exist, and that error is
    // taken as "different".
    if (a.lexically_normal() == b.lexically_normal()) {
        return true;
    }
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

// Fills the two placeholders by position, the path first and the reason second, so each format
// passed in has to keep that order.
InstallFailure failure(std::string_view japaneseFormat, const fs::path& path, const std::string& reason) {
    return {localizedFormat(japaneseFormat, {path.string(), reason})};
}

std::string desktopFileName() {
    return std::string(kBundleIdentifier) + ".desktop";
}

std::string iconFileName() {
    return std::string(kBundleIdentifier) + ".svg";
}

// The folder's own desktop entry with its Exec line pointing at the folder's AppRun: the entry the
// package installs is the one template, whatever the folder is called.
std::optional<std::string> menuEntryText(const fs::path& folder) {
    std::ifstream file(folder / "share" / "applications" / desktopFileName());
    if (!file) {
        return std::nullopt;
    }
    std::string text;
    std::string line;
    while (std::getline(file, line)) {
        // TryExec names a program that must be present for the entry to be shown. The template's
        // value does not follow the rewritten Exec line, so it is left out.
        if (line.rfind("TryExec=", 0) == 0) {
            continue;
        }
        // The test is anchored at the start of the line and the whole line is replaced. Each Exec
        // line in the file is treated this way, including one in a later group of the entry.
        if (line.rfind("Exec=", 0) == 0) {
            line = "Exec=" + desktopEntryExecArgument((folder / "AppRun").string());
        }
        text += line;
        text += '\n';
    }
    return text;
}

// QSaveFile writes to a temporary file and renames it over the target on commit, so a menu reading
// the entry sees the old text or the new one, never half of it. An error from creating the folder
// is not examined here, because opening the file then fails.
bool writeAtomically(const fs::path& path, const std::string& text) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    QSaveFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace

Services Services::forThisProcess(platform::KeyValueStore& defaults, InstallAlerts& alerts) {
    Services services;
    services.running = AppBundle::current();
    // For the other forms the build number stays unset, and offerMoveIfNeeded returns before it
    // would need it.
    if (services.running.form == AppBundle::Form::portableFolder) {
        services.currentBuild = buildNumber(services.running.location);
    }
    services.home = QDir::homePath().toStdString();
    services.destinations = InstallLocationPolicy::linuxDestinations();
    services.userDataFolder =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString();
    services.systemDataFolder = "/usr/local/share";
    // Both are kept as plain pointers, so the store and the alerts have to outlive the Services
    // object.
    services.defaults = &defaults;
    services.alerts = &alerts;
    // A folder that does not exist also answers false here, since access fails on it.
    services.isWritable = [](const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; };
    services.moveToTrash = [](const fs::path& path) -> std::optional<std::string> {
        // Qt 6.4 creates the trash folder but not the data folder above it; when that one is missing
        // (a fresh home without ~/.local/share) it moves the file into the working directory instead.
        QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
        QFile file(QString::fromStdString(path.string()));
        if (file.moveToTrash()) {
            return std::nullopt;
        }
        return file.errorString().toStdString();
    };
    services.relaunch = [](const fs::path& folder) {
        // Not being able to start the shell changes nothing: this copy ends either way, as the user
        // asked, and the other copy can be started by hand.
        if (!startRelaunch(folder)) {
            qCWarning(lcInstall, "could not start the relaunch of %s", folder.c_str());
        }
        QCoreApplication::quit();
    };
    return services;
}

bool offerMoveIfNeeded(Services& services) {
    // The package manager's copy is replaced by apt, and a build tree is no copy to move.
    if (services.running.form != AppBundle::Form::portableFolder) {
        return false;
    }
    const fs::path source = services.running.location;
    if (services.defaults->boolValue(kPromptSuppressedKey)) {
        return false;
    }
    if (InstallLocationPolicy::isInApplications(source, services.home, services.destinations)) {
        return false;
    }
    const bool translocated = InstallLocationPolicy::isTranslocated(source);
    qCInfo(lcInstall, "launched outside Applications translocated=%d", translocated ? 1 : 0);
    if (translocated) {
        // Linux runs a copy where it lies and keeps no record of where a marked path came from.
        showManualMoveAlert(services);
        return false;
    }

    const fs::path dest = InstallLocationPolicy::destination(
        services.home, pathExists, services.isWritable(services.destinations.systemFolder),
        services.destinations);
    // Only a copy of Quillet is ever opened or replaced there: anything else of that name is the
    // user's, and stays as it is.
    if (pathExists(dest)) {
        if (const std::optional<std::string> mismatch = shippedLayoutMismatch(dest)) {
            qCInfo(lcInstall, "not moved: %s is no copy of Quillet (%s)", dest.c_str(), mismatch->c_str());
            showManualMoveAlert(services,
                                localizedFormat("「%@」には Quillet ではないファイルかフォルダがある"
                                                "ため、置き換えませんでした。",
                                                {dest.string()}));
            return false;
        }
    }
    const Plan plan = InstallLocationPolicy::plan(services.currentBuild, pathExists(dest), buildNumber(dest));
    // Only the files the package put in the folder are moved: a copy unpacked loose into a folder of
    // the user's (Downloads itself, say) would otherwise take everything beside it along.
    if (plan != Plan::openExisting) {
        if (const std::optional<std::string> mismatch = shippedLayoutMismatch(source)) {
            qCInfo(lcInstall, "not moved: %s is not the folder as shipped (%s)", source.c_str(),
                   mismatch->c_str());
            showManualMoveAlert(services,
                                localizedFormat("「%@」には Quillet のもの以外のファイルもあるため、自動では"
                                                "移せません。",
                                                {source.string()}));
            return false;
        }
    }

    const std::string folder = dest.parent_path().string();
    InstallAlert alert;
    if (plan == Plan::openExisting) {
        alert.title = localized("アプリケーションフォルダの Quillet を開きますか？");
        alert.text =
            localizedFormat("「%@」に同じか新しい版の Quillet が入っています。いま開いているのはそれとは"
                            "別の、アプリケーションフォルダの外にあるコピーです。外のコピーでは、新しい版"
                            "への自動更新がうまくいきません。",
                            {folder});
        alert.buttons = {localized("アプリケーションフォルダの方を開く")};
    } else {
        alert.title = localized("Quillet をアプリケーションフォルダに移しますか？");
        alert.text =
            localizedFormat("アプリケーションフォルダの外（「ダウンロード」など）に置いたままだと、新しい"
                            "版への自動更新がうまくいきません。移すと「%@」に入れて、Quillet を開き直し"
                            "ます。",
                            {folder});
        alert.buttons = {localized("移す")};
    }
    alert.buttons.push_back(localized("移さない"));
    alert.suppressionTitle = localized(kSuppressionTitle);

    const InstallAlertResponse response = services.alerts->run(alert);
    if (response.suppressed) {
        services.defaults->setBool(kPromptSuppressedKey, true);
    }
    if (response.button != 0) {
        return false;
    }
    if (plan == Plan::openExisting) {
        relaunch(dest, services);
        return true;
    }
    if (const std::optional<InstallFailure> failed = install(source, dest, plan == Plan::replace, services)) {
        qCCritical(lcInstall, "move failed %s", failed->description.c_str());
        showFailureAlert(*failed, services);
        return false;
    }
    if (!registerMenuEntry(dest, services)) {
        qCInfo(lcInstall, "could not add %s to the application menu", dest.c_str());
    }
    services.defaults->setBool(kReregisterLoginItemKey, true);
    relaunch(dest, services);
    return true;
}

std::optional<InstallFailure> install(const fs::path& source, const fs::path& dest, bool replacing,
                                      Services& services) {
    const bool same = sameLocation(source, dest);
    if (!same) {
        if (const std::optional<std::string> mismatch = shippedLayoutMismatch(source)) {
            return failure("「%@」は Quillet のフォルダそのものではありません（%@）", source, *mismatch);
        }
        if (replacing) {
            if (const std::optional<std::string> mismatch = shippedLayoutMismatch(dest)) {
                return failure("「%@」は Quillet のコピーではないため、置き換えません（%@）", dest,
                               *mismatch);
            }
        } else if (pathExists(dest)) {
            return InstallFailure{localizedFormat("「%@」には別のファイルがあります。", {dest.string()})};
        }
        std::error_code error;
        fs::create_directories(dest.parent_path(), error);
        if (error) {
            return failure("フォルダ「%@」を作れませんでした（%@）", dest.parent_path(), error.message());
        }
        // Copied under a hidden name beside the destination (so the final rename stays on one file
        // system), and put in place only when complete: a failure on the way leaves nothing behind.
        // (Appended rather than "." + name: GCC 12 at -O3 warns falsely, -Wrestrict, on a prepended literal.)
        std::string stagingName = ".";
        stagingName += dest.filename().string() + ".partial-" + std::to_string(::getpid());
        const fs::path staging = dest.parent_path() / stagingName;
        fs::remove_all(staging, error);
        fs::copy(source, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        if (error) {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            return failure("「%@」にコピーできませんでした（%@）", dest, error.message());
        }
        if (replacing) {
            if (const std::optional<std::string> trashFailure = services.moveToTrash(dest)) {
                std::error_code ignored;
                fs::remove_all(staging, ignored);
                return failure("「%@」をゴミ箱に移せませんでした（%@）", dest, *trashFailure);
            }
        }
        fs::rename(staging, dest, error);
        if (error) {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            return failure("「%@」に置けませんでした（%@）", dest, error.message());
        }
    }
    // Linux file managers and browsers set no quarantine mark on downloads: nothing to clear.
    qCInfo(lcInstall, "no quarantine attribute to remove from %s on this system", dest.c_str());
    if (!same) {
        if (const std::optional<std::string> trashFailure = services.moveToTrash(source)) {
            qCInfo(lcInstall, "could not trash the original copy %s", trashFailure->c_str());
        }
    }
    return std::nullopt;
}

bool registerMenuEntry(const fs::path& folder, const Services& services) {
    // Compared through sameLocation, so a folder reached through a link to the system-wide place
    // still gets the system-wide menu entry.
    const bool system = sameLocation(folder, InstallLocationPolicy::systemDestination(services.destinations));
    const fs::path data = system ? services.systemDataFolder : services.userDataFolder;
    // An empty base would turn the paths below into relative ones and write the entry into the
    // working directory.
    if (data.empty()) {
        return false;
    }
    const std::optional<std::string> entry = menuEntryText(folder);
    // The entry is written before the icon, so a false result can mean that the entry is there but
    // its icon is not.
    if (!entry || !writeAtomically(data / "applications" / desktopFileName(), *entry)) {
        return false;
    }
    const fs::path icon = data / "icons" / "hicolor" / "scalable" / "apps" / iconFileName();
    std::error_code error;
    fs::create_directories(icon.parent_path(), error);
    // Overwriting is needed for a second move, where the icon of the earlier one is already
    // present and would otherwise count as an error. The call also resets the error left by
    // creating the folder.
    fs::copy_file(folder / "share" / "icons" / "hicolor" / "scalable" / "apps" / iconFileName(), icon,
                  fs::copy_options::overwrite_existing, error);
    return !error;
}

void relaunch(const fs::path& folder, Services& services) {
    services.relaunch(folder);
}

void showManualMoveAlert(Services& services, const std::string& reason) {
    InstallAlert alert;
    alert.title = localized("Quillet をアプリケーションフォルダに入れてください");
    // The reason leads the text, where it is read, rather than behind the details button.
    alert.text =
        reason +
        localized("アプリケーションフォルダの外に置いたままだと、新しい版への自動更新がうまくいきません。"
                  "Quillet を終了し、ファイルマネージャで Quillet フォルダをアプリケーションフォルダ"
                  "（ホームフォルダの「Applications」）に移してから開き直してください。");
    alert.suppressionTitle = localized(kSuppressionTitle);
    if (services.alerts->run(alert).suppressed) {
        services.defaults->setBool(kPromptSuppressedKey, true);
    }
}

void showFailureAlert(const InstallFailure& failed, Services& services) {
    InstallAlert alert;
    alert.title = localized("アプリケーションフォルダに移せませんでした");
    alert.text = localized("ファイルマネージャで Quillet フォルダをアプリケーションフォルダ（ホームフォルダの"
                           "「Applications」）に移してから開き直してください。");
    // The text above tells the user how to move the folder by hand, while the technical reason
    // from install goes into the detail. The answer to this alert is not used.
    alert.detail = failed.description;
    services.alerts->run(alert);
}

} // namespace quillet::AppMover
