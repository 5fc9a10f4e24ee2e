#include "platform/linux/LinuxPlatform.h"

#include <cstdlib>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QGuiApplication>

#include "common/Localization.h"
#include "platform/PlatformNull.h"
#include "platform/PreferredLanguages.h"
#include "platform/linux/atspi/AccessibilityAtspi.h"
#include "platform/linux/audio/AudioSystemPulse.h"
#include "platform/linux/http/FileDownloaderQt.h"
#include "platform/linux/http/LocalHttpClient.h"
#include "platform/linux/llm/LanguageModelLoader.h"
#include "platform/linux/permissions/PermissionsLinux.h"
#include "platform/linux/session/LoginItemXdgAutostart.h"
#include "platform/linux/session/SoundsCanberra.h"
#include "platform/linux/session/SystemSleepLogind.h"
#include "platform/linux/speech/SpeechPlatformLinux.h"
#include "platform/linux/tokenizer/StringTokenizerMecab.h"
#include "platform/linux/x11/FrontmostApplicationX11.h"
#include "platform/linux/x11/InjectedKeyLedger.h"
#include "platform/linux/x11/KeyboardEventTapX11.h"
#include "platform/linux/x11/KeystrokeSynthesizerX11.h"
#include "platform/linux/x11/PasteboardX11.h"
#include "platform/linux/x11/XSupport.h"

namespace quillet::platform {

namespace {

void loadDesktop(Platform& platform) {
    if (const std::optional<std::string> problem = displayProblem()) {
        platform.missing.push_back(*problem +
                                   localized(" ホットキー、貼り付け、フォーカスの取得は使えません。"));
        platform.workspace = std::make_unique<FrontmostApplicationNull>();
        platform.pasteboard = std::make_unique<PasteboardNull>();
        platform.keystrokes = std::make_unique<KeystrokeSynthesizerNull>();
        platform.makeKeyboardTap = [] { return std::make_unique<KeyboardEventTapNull>(); };
        return;
    }
    // The synthesizer announces its events in the ledger; every tap skips exactly those.
    auto ledger = std::make_shared<InjectedKeyLedger>();
    platform.workspace = std::make_unique<FrontmostApplicationX11>();
    platform.keystrokes = std::make_unique<KeystrokeSynthesizerX11>(ledger);
    platform.makeKeyboardTap = [ledger] { return std::make_unique<KeyboardEventTapX11>(ledger); };
    // The clipboard is Qt's, which serves it only from a GUI application's event loop.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        platform.pasteboard = std::make_unique<PasteboardX11>();
        platform.primarySelection = std::make_unique<PasteboardX11>(PasteboardX11::Selection::primary);
    } else {
        platform.missing.push_back(
            localized("クリップボードを使えません（GUI アプリケーションとして起動していません）。"));
        platform.pasteboard = std::make_unique<PasteboardNull>();
    }
}

void loadAudio(Platform& platform, const std::string& server) {
    if (AudioSystemPulse::serverReachable(server)) {
        platform.audio = std::make_unique<AudioSystemPulse>(server);
        return;
    }
    const std::string reason =
        localized("マイクを使用できません。音声サーバー（PulseAudio または PipeWire）に"
                  "接続できませんでした。音声サーバーを起動してから Quillet を起動し直して"
                  "ください。");
    platform.missing.push_back(reason);
    platform.audio = std::make_unique<AudioSystemNull>(reason);
}

void loadAccessibility(Platform& platform) {
    if (QDBusConnection::sessionBus().isConnected()) {
        platform.accessibility = std::make_unique<AccessibilityAtspi>();
        return;
    }
    platform.missing.push_back(localized("D-Bus のセッションバスに接続できません。アクセシビリティ（AT-SPI）"
                                         "による入力欄の読み取りは使えません。"));
    platform.accessibility = std::make_unique<AccessibilityNull>();
}

void loadTokenizer(Platform& platform, const std::string& dictionary) {
    const std::string directory =
        dictionary.empty() ? StringTokenizerMecab::kNaistDictionaryDirectory : dictionary;
    auto tokenizer = std::make_unique<StringTokenizerMecab>(directory);
    if (tokenizer->isLoaded()) {
        platform.tokenizer = std::move(tokenizer);
        return;
    }
    platform.missing.push_back(
        localizedFormat("MeCab の辞書 %@ を読み込めません。パッケージ mecab-naist-jdic "
                        "をインストールしてください。日本語の清書は語の区切りなしで行います。",
                        {directory}));
    platform.tokenizer = std::make_unique<StringTokenizerNull>();
}

} // namespace

std::optional<std::string> displayProblem() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        return localized("X ディスプレイがありません（DISPLAY が設定されていません）。");
    }
    if (!displayReachable()) {
        return localizedFormat("X ディスプレイ %@ に接続できません。", {display});
    }
    return std::nullopt;
}

Platform loadLinuxPlatform(LinuxPlatformConfiguration configuration) {
    Platform platform;
    platform.defaults =
        configuration.defaults ? std::move(configuration.defaults) : std::make_unique<KeyValueStoreNull>();
    platform.preferredLanguages = preferredLanguages();

    loadDesktop(platform);
    loadAudio(platform, configuration.audioServer);
    loadAccessibility(platform);
    loadTokenizer(platform, configuration.tokenizerDictionary);

    // Each language's recognizer is checked when a recording needs it, and says then what is missing.
    SpeechPlatformLinux::ChoiceProvider choices =
        configuration.speechRecognizerChoice
            ? std::move(configuration.speechRecognizerChoice)
            : SpeechPlatformLinux::ChoiceProvider(defaultSpeechRecognizerChoice);
    // One client for every server Quillet talks to: the address rule, no proxy and no redirects hold
    // for all of them. The recognizers and the language model share it, and it lives as long as they do.
    auto http = std::make_shared<LocalHttpClient>();
    platform.speech = std::make_unique<SpeechPlatformLinux>(http, std::move(choices));
    // Needs nothing of this machine to start; an engine that is missing or not allowed answers every
    // request with what to set up.
    platform.languageModel = makeLanguageModel(configuration.languageModel, http, configuration.settingsFile);
    platform.downloads = std::make_unique<FileDownloaderQt>();

    // Each of these fails quietly on its own: no system bus or no logind means no sleep notice, a
    // sound that cannot be played is skipped.
    platform.sleep = std::make_unique<SystemSleepLogind>();
    platform.loginItem =
        std::make_unique<LoginItemXdgAutostart>(QCoreApplication::applicationFilePath().toStdString());
    platform.sounds = std::make_unique<SoundsCanberra>();
    // No prompts at start-up; the first-run window reads each facility and reports what is missing in its
    // own row, so nothing here falls back.
    PermissionsLinux::Options permissions;
    permissions.audioServer = configuration.audioServer;
    platform.permissions = std::make_unique<PermissionsLinux>(*platform.speech, std::move(permissions));
    return platform;
}

} // namespace quillet::platform
