#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "dictation/EventTapController.h"
#include "dictation/FlowState.h"
#include "dictation/HotkeyStateMachine.h"
#include "dictation/RecordingLifecycle.h"
#include "insertion/AccessibilityServices.h"
#include "insertion/PasteService.h"
#include "model/CaptureResult.h"
#include "model/RecognitionLanguage.h"
#include "platform/Platform.h"
#include "refinement/PolishingService.h"
#include "speech/SpeechAssetManager.h"
#include "speech/SpeechService.h"
#include "storage/HistoryPersistence.h"
#include "storage/HistoryStore.h"
#include "storage/WordloomHistory.h"
#include "storage/WordloomSettings.h"

namespace quillet {

// The dictation controller: one per process, made at launch and kept until exit. It owns the hotkey
// listener, the recording lifecycle, the polishing service, the settings and the history, and one
// speech service per live recording, and runs every dictation from key press to insertion.
//
// Threads: every member is touched on the main thread only. The slow platform calls (microphone start,
// focus snapshot) run as detached background tasks and are awaited; late steps of a recording are
// guarded by its generation, not by locks. The observable fields notify when they are assigned (the state
// only when it changes), on the main thread.
//
// Lifetime: borrows the platform's facilities, which outlive it. Destroy it only when no dictation is
// in progress and no display timer runs (the process never destroys it).
class AppModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(quillet::WordloomSettings settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(quillet::WordloomHistory history READ history NOTIFY historyChanged)
    Q_PROPERTY(quillet::FlowState state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString partialText READ partialTextString NOTIFY partialTextChanged)
    Q_PROPERTY(double level READ level NOTIFY levelChanged)
    Q_PROPERTY(bool showsSettings READ showsSettings WRITE setShowsSettings NOTIFY showsSettingsChanged)
    Q_PROPERTY(
        bool showsOnboarding READ showsOnboarding WRITE setShowsOnboarding NOTIFY showsOnboardingChanged)

public:
    // Waits on a monotonic clock; true when the wait ran to its end. Injected so that the 1.2 s success
    // display and the 2 s failure display can run on a virtual clock.
    using Delay = std::function<QCoro::Task<bool>(std::chrono::milliseconds)>;

    static constexpr std::chrono::milliseconds kSuccessDisplay{1200};
    static constexpr std::chrono::milliseconds kFailureDisplay{2000};

    explicit AppModel(platform::Platform& platform, std::filesystem::path historyFile = HistoryStore::url(),
                      Delay delay = {}, QObject* parent = nullptr);
    ~AppModel() override;

    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // Called once after construction: login item after a move, the hotkey listener, warm-ups, the
    // permission prompts and the sleep notice.
    void start();

    // The hotkey listener's actions, in order.
    void handle(const std::vector<HotkeyAction>& actions);
    void requestStart(bool locked);
    void requestCancel();
    void requestFinish();
    // System sleep, and the first half of a hotkey change: forget the held keys, cancel the dictation.
    void resetAfterSystemInterruption();
    // The settings window's reaction to a new hotkey: reset, then listen for the new key.
    void applyHotkeyChange();

    QCoro::Task<> beginRecording(RecordingGeneration generation, bool locked,
                                 std::shared_ptr<SpeechService> service);
    QCoro::Task<> finalize(RecordingGeneration generation, std::shared_ptr<SpeechService> service);
    void fail(RecordingGeneration generation, const std::string& message);
    void showFailure(const std::string& message);
    void playSound(const std::string& name);
    // Inserts a history item again into whatever is focused now; silent on every failure.
    void pasteHistory(const HistoryItem& item);

    void persistSettings();
    void persistHistory();
    void setLaunchAtLogin(bool enabled);
    // The settings window's clear-all action.
    void clearHistory();

    // The instructions for polishing a recording made in `language` into `capture`'s target, or
    // nothing when it must not be polished.
    std::optional<std::string> polishingPrompt(const CaptureResult& capture,
                                               RecognitionLanguage language) const;

    const WordloomSettings& settings() const { return m_settings; }
    // Assigns the settings and runs the settings observer with the previous value.
    void setSettings(const WordloomSettings& settings);
    // Edits one or more fields in place; the observer runs once afterwards.
    void updateSettings(const std::function<void(WordloomSettings&)>& edit);
    const WordloomHistory& history() const { return m_history; }
    const FlowState& state() const { return m_state; }
    const std::string& partialText() const { return m_partialText; }
    QString partialTextString() const { return QString::fromStdString(m_partialText); }
    double level() const { return m_level; }
    bool showsSettings() const { return m_showsSettings; }
    void setShowsSettings(bool shows);
    bool showsOnboarding() const { return m_showsOnboarding; }
    void setShowsOnboarding(bool shows);
    // The first-run window's 完了: stores that the first run is complete, whatever is still missing, so
    // that later launches do not open the window, and clears showsOnboarding.
    void completeOnboarding();

    // What the settings window offers: the applications with a window now, the microphones there are.
    std::vector<platform::RunningApplication> runningApplications() const;
    std::vector<platform::AudioSource> microphones() const;

    // Read-only views for the shell and for tests.
    const RecordingLifecycle& lifecycle() const { return m_lifecycle; }
    EventTapController& eventTap() { return m_eventTap; }
    PolishingService& polishing() { return m_polishing; }
    // The recognizer and language-model files: installed state, downloads, removal (the model pickers).
    SpeechAssetManager& speechAssets() { return m_speechAssets; }
    // The percentage of the current language's recognizer download while one runs (準備中… 42%).
    std::optional<int> preparingPercent() const;
    // Starts installing a catalogued asset in the background; its progress is announced by
    // assetInstallationChanged, a failure is shown as the failure state while no recording runs.
    void installAsset(const std::string& assetId);
    // The recognizer the settings choose for a locale now.
    platform::SpeechRecognizerChoice recognizerChoice(const std::string& localeIdentifier) const;
    // Chooses the embedded recognizer for a locale: a catalogued model (`assetId`) or a folder of the
    // user's own (`folder`), stored under "speechRecognizers". Nothing is downloaded here (a picker
    // walked with the arrow keys chooses every entry on its way): the picker's ダウンロード does it, or
    // the next start or recording.
    void chooseEmbeddedRecognizer(const std::string& localeIdentifier, const std::string& assetId,
                                  const std::string& folder);
    // The embedded language model the settings file names ([languageModel] model: a catalogued id or
    // the user's own file), and the choice of one (backend=embedded), which the engine reads at start.
    std::string chosenLanguageModel() const;
    void chooseEmbeddedLanguageModel(const std::string& assetIdOrPath);
    std::uint64_t historyRevision() const { return m_historyRevision; }
    // How many generations have an entry in any of the four per-recording maps.
    std::size_t liveGenerationCount() const;
    bool hasEntriesFor(RecordingGeneration generation) const;
    // Start tasks, finalizations, cancellations, discards, re-inserts and language switches still
    // running.
    int runningTasks() const { return m_runningTasks; }

signals:
    void settingsChanged();
    void historyChanged();
    void stateChanged();
    void partialTextChanged();
    void levelChanged();
    void showsSettingsChanged();
    void showsOnboardingChanged();
    // A language asset's download moved on, ended or was removed.
    void assetInstallationChanged();

private:
    // Counts a running coroutine of the controller for as long as it lives in the coroutine's frame.
    class TaskScope {
    public:
        explicit TaskScope(AppModel& model)
            : m_count(model.m_runningTasks) {
            ++m_count;
        }
        ~TaskScope() { --m_count; }
        TaskScope(const TaskScope&) = delete;
        TaskScope& operator=(const TaskScope&) = delete;

    private:
        int& m_count;
    };

    void setState(FlowState state);
    void setPartialText(std::string text);
    void setLevel(double level);
    void setHistory(WordloomHistory history);
    void settingsDidChange(const WordloomSettings& previous);
    void removeEntries(RecordingGeneration generation);
    // The failure of a finalization that may have been cancelled meanwhile: shown unless a newer
    // recording has started since, whose display it would overwrite.
    void showLateFailure(RecordingGeneration generation, const std::string& message);
    bool isLatest(RecordingGeneration generation) const;
    bool isFinalizing(RecordingGeneration generation) const;
    bool isStarting(RecordingGeneration generation) const;
    PastePlatform pastePlatform() const;
    AccessibilityPlatform accessibilityPlatform() const;

    QCoro::Task<> cancelAndDiscard(std::shared_ptr<SpeechService> service, RecordingGeneration generation);
    QCoro::Task<> discardPrepared(RecordingGeneration generation);
    QCoro::Task<> prewarmSpeech(std::string localeIdentifier);
    QCoro::Task<> installInBackground(std::string assetId);
    QCoro::Task<> switchLanguage(RecognitionLanguage language, bool wasIdle);
    QCoro::Task<> pasteHistoryTask(HistoryItem item);
    static QCoro::Task<> loadStoredHistory(QPointer<AppModel> self, std::uint64_t revision);
    static QCoro::Task<> startRecordingTask(QPointer<AppModel> self, RecordingGeneration generation,
                                            bool locked, std::shared_ptr<SpeechService> service);
    static QCoro::Task<> clearFailureLater(QPointer<AppModel> self, Delay delay);
    static QCoro::Task<> finishAtMaximumLength(QPointer<AppModel> self, RecordingGeneration generation,
                                               Delay delay);
    static QCoro::Task<> storeHistory(QPointer<AppModel> self, HistoryPersistence& persistence,
                                      std::optional<std::vector<HistoryItem>> items);
    // Shows `failureText` when a save of the settings or the history was not kept, once until one of
    // that kind is kept again (`failureShown`).
    void noteSave(bool kept, bool& failureShown, const char* failureText);

    platform::Platform& m_platform;
    const Delay m_delay;

    // Observable fields.
    WordloomSettings m_settings;
    WordloomHistory m_history;
    FlowState m_state = FlowState::idle();
    std::string m_partialText;
    double m_level = 0;
    bool m_showsSettings = false;
    bool m_showsOnboarding = false;

    HistoryPersistence m_historyPersistence;
    bool m_settingsSaveFailureShown = false;
    bool m_historySaveFailureShown = false;
    SpeechAssetManager m_speechAssets;
    PolishingService m_polishing;
    EventTapController m_eventTap;
    RecordingLifecycle m_lifecycle;
    std::map<RecordingGeneration, std::shared_ptr<SpeechService>> m_services;
    std::map<RecordingGeneration, CaptureResult> m_targets;
    // The handle of each start task: what requestCancel uses to cancel it.
    std::map<RecordingGeneration, std::stop_source> m_startTasks;
    std::map<RecordingGeneration, RecognitionLanguage> m_languages;
    // The recording that was ended by SpeechService::kMaximumRecordingLength, until its entries go.
    std::optional<RecordingGeneration> m_endedAtMaximumLength;
    // The polishing failure last shown, until a dictation is polished again: not repeated meanwhile.
    std::optional<std::string> m_shownPolishingFailure;
    bool m_sleepObserved = false;
    int m_runningTasks = 0;
    std::uint64_t m_historyRevision = 0;
};

} // namespace quillet
