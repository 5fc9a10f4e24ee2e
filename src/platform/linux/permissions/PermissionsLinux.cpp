#include "platform/linux/permissions/PermissionsLinux.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include "common/Localization.h"
#include "platform/linux/audio/AudioSystemPulse.h"
#include "platform/linux/x11/KeyboardEventTapX11.h"

namespace quillet::platform {

namespace {

const QString kA11yService = QStringLiteral("org.a11y.Bus");
const QString kA11yPath = QStringLiteral("/org/a11y/bus");
const QString kA11yInterface = QStringLiteral("org.a11y.Status");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// The bus launcher answers in milliseconds; a bus that does not answer within this is as good as off.
constexpr int kBusTimeoutMs = 2000;

// A desktop's settings program and the page it opens for each pane (nothing: it has none).
struct SettingsProgram {
    const char* program;
    const char* desktop; // as it appears in XDG_CURRENT_DESKTOP
    std::array<const char*, 4> pages;
};

// In PermissionPane order: microphone, speech recognition, accessibility, input monitoring.
constexpr std::array<SettingsProgram, 3> kSettingsPrograms{{
    {"gnome-control-center", "GNOME", {"sound", nullptr, "universal-access", nullptr}},
    {"systemsettings", "KDE", {"kcm_pulseaudio", nullptr, "kcm_access", nullptr}},
    {"systemsettings5", "KDE", {"kcm_pulseaudio", nullptr, "kcm_access", nullptr}},
}};

bool isWaylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

} // namespace

struct PermissionsLinux::Impl {
    SpeechPlatform& speech;
    std::string audioServer;
    // Empty for the session bus; otherwise the name of the private connection made for `Options`.
    QString privateBusName;
    QDBusConnection bus{QString()};

    Impl(SpeechPlatform& speechPlatform, Options options)
        : speech(speechPlatform)
        , audioServer(std::move(options.audioServer)) {
        if (options.accessibilityBus.empty()) {
            bus = QDBusConnection::sessionBus();
            return;
        }
        static std::atomic<int> counter{0};
        privateBusName = QStringLiteral("quillet-permissions-%1").arg(++counter);
        bus = QDBusConnection::connectToBus(QString::fromStdString(options.accessibilityBus), privateBusName);
    }

    ~Impl() {
        if (!privateBusName.isEmpty()) {
            QDBusConnection::disconnectFromBus(privateBusName);
        }
    }

    bool readMicrophone(std::string& note) const {
        switch (AudioSystemPulse::findMicrophone(audioServer)) {
        case AudioSystemPulse::Microphone::present:
            return true;
        case AudioSystemPulse::Microphone::none:
            note =
                localized("マイクが見つかりません。マイクをつなぎ、音声の設定で入力装置を選んでください。");
            return false;
        case AudioSystemPulse::Microphone::unreachable:
            break;
        }
        note = localized("音声サーバー（PulseAudio または PipeWire）に接続できません。音声サーバーを起動して"
                         "ください。");
        return false;
    }

    bool readSpeech(const std::string& localeIdentifier, std::string& note) const {
        try {
            speech.checkAssets(localeIdentifier);
            return true;
        } catch (const SpeechPlatformError& error) {
            note = error.description();
        } catch (...) {
            note = localized("音声認識の準備を確認できませんでした。");
        }
        return false;
    }

    bool readAccessibility(std::string& note) const {
        if (!bus.isConnected()) {
            note =
                localized("D-Bus のセッションバスに接続できません。アクセシビリティ（AT-SPI）は使えません。");
            return false;
        }
        QDBusMessage get = QDBusMessage::createMethodCall(kA11yService, kA11yPath, kPropertiesInterface,
                                                          QStringLiteral("Get"));
        get << kA11yInterface << QStringLiteral("IsEnabled");
        const QDBusMessage reply = bus.call(get, QDBus::Block, kBusTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            note = localized("アクセシビリティのバス（AT-SPI）が見つかりません。パッケージ at-spi2-core "
                             "をインストールしてください。");
            return false;
        }
        const bool enabled = reply.arguments().front().value<QDBusVariant>().variant().toBool();
        // Applications register on the bus when they start: those started while it was off stay
        // unreadable until they are started again.
        note = enabled
                   ? localized("有効にする前に起動していたアプリは、起動し直すと読み取れるようになります。")
                   : localized("「許可する」でアクセシビリティ（AT-SPI）を有効にします。それより前に"
                               "起動していたアプリは、起動し直すまで読み取れません。");
        return enabled;
    }

    static bool readKeyEvents(std::string& note) {
        if (isWaylandSession()) {
            note = localized("Wayland のセッションでは、ほかのアプリを使用中に押したキー（グローバルキー）は"
                             "まだ検知できません。ログイン画面で X11（Xorg）のセッションを選んでください。");
            return false;
        }
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            note = localized("X ディスプレイがありません（DISPLAY が設定されていません）。");
            return false;
        }
        if (!KeyboardEventTapX11::rawKeyEventsReadable()) {
            note = localized("X サーバーに接続できないか、X サーバーが XInput 2 に対応していないため、"
                             "キーを検知できません。");
            return false;
        }
        return true;
    }

    void enableAccessibility() const {
        QDBusMessage set = QDBusMessage::createMethodCall(kA11yService, kA11yPath, kPropertiesInterface,
                                                          QStringLiteral("Set"));
        set << kA11yInterface << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
        // Sent without waiting: the next reading shows whether it took.
        bus.send(set);
    }
};

PermissionsLinux::PermissionsLinux(SpeechPlatform& speech, Options options)
    : d(std::make_unique<Impl>(speech, std::move(options))) {}

PermissionsLinux::~PermissionsLinux() = default;

PermissionReading PermissionsLinux::read(const std::string& localeIdentifier) {
    PermissionReading reading;
    reading.status.mic = d->readMicrophone(reading.note(PermissionPane::microphone));
    reading.status.speech = d->readSpeech(localeIdentifier, reading.note(PermissionPane::speechRecognition));
    reading.status.ax = d->readAccessibility(reading.note(PermissionPane::accessibility));
    reading.status.listen = Impl::readKeyEvents(reading.note(PermissionPane::listenEvent));
    return reading;
}

void PermissionsLinux::request(PermissionPane pane) {
    // The only facility a desktop switches on at a program's request; the others are set up by the user
    // (a microphone, a recognizer, an X11 session) and the settings page or the row's note says how.
    if (pane == PermissionPane::accessibility) {
        d->enableAccessibility();
    }
}

bool PermissionsLinux::openSettings(PermissionPane pane) {
    const std::string_view desktops =
        std::getenv("XDG_CURRENT_DESKTOP") ? std::getenv("XDG_CURRENT_DESKTOP") : "";
    const auto index = static_cast<std::size_t>(pane);
    // The running desktop's own program first, then any that is installed.
    for (const bool ownDesktopOnly : {true, false}) {
        for (const SettingsProgram& candidate : kSettingsPrograms) {
            const char* page = candidate.pages[index];
            if (!page || (ownDesktopOnly && desktops.find(candidate.desktop) == std::string_view::npos)) {
                continue;
            }
            const QString path = QStandardPaths::findExecutable(QString::fromLatin1(candidate.program));
            if (!path.isEmpty() && QProcess::startDetached(path, {QString::fromLatin1(page)})) {
                return true;
            }
        }
    }
    return false;
}

} // namespace quillet::platform
