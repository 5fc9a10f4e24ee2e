#include "dictation/AppModel.h"

#include <algorithm>
#include <set>
#include <thread>

#include <QMetaObject>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include "common/Async.h"
#include "common/Localization.h"
#include "common/Logging.h"
#include "insertion/AccessibilityServices.h"
#include "insertion/InsertionSpacingPolicy.h"
#include "insertion/PasteService.h"
#include "refinement/PolishedTextValidator.h"
#include "refinement/PromptBuilder.h"
#include "refinement/TextPostProcessor.h"
#include "text/UnicodeText.h"

// Coroutines here follow the GCC 12 rules of common/Async.h: every task is made into a named variable
// before it is awaited, and every co_return returns a named local.

namespace quillet {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSettingsKey = "settings";
constexpr const char* kOnboardingCompletedKey = "onboardingCompleted";
constexpr const char* kReregisterLoginItemKey = "reregisterLoginItemAfterMove";

constexpr const char* kMicrophoneChangedText =
    "マイクが切り替わったため録音を取り消しました。もう一度お試しください。";

long long millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The focus snapshot of a recording start and the moment it was finished.
struct Snapshot {
    std::optional<CaptureResult> capture;
    Clock::time_point at;
};

std::function<Snapshot()> snapshotJob(AccessibilityPlatform platform, bool includeText) {
    return [platform, includeText] {
        Snapshot snapshot;
        snapshot.capture = AccessibilityServices::captureContext(platform, includeText);
        snapshot.at = Clock::now();
        return snapshot;
    };
}

std::function<SpeechStep()> startCaptureJob(std::shared_ptr<SpeechService> service) {
    return [service] { return service->startCapture(); };
}

std::function<std::optional<CaptureResult>()> captureJob(AccessibilityPlatform platform) {
    return [platform] { return AccessibilityServices::captureContext(platform, false); };
}

const std::string* failureText(const SpeechStep& step) {
    const auto* failure = std::get_if<SpeechFailure>(&step);
    return failure ? &failure->description : nullptr;
}

bool isLockedPhase(const RecordingPhase& phase) {
    if (const auto* starting = std::get_if<RecordingPhase::Starting>(&phase.value)) {
        return starting->locked;
    }
    if (const auto* recording = std::get_if<RecordingPhase::Recording>(&phase.value)) {
        return recording->locked;
    }
    return false;
}

bool isRecordingOrStarting(const RecordingPhase& phase, RecordingGeneration generation) {
    return phase.generation() == generation &&
           (std::holds_alternative<RecordingPhase::Starting>(phase.value) ||
            std::holds_alternative<RecordingPhase::Recording>(phase.value));
}

// The model hub's address, or a mirror's, as the user wrote it into the settings file ("modelHub");
// read once at start.
constexpr const char* kModelHubKey = "modelHub";

std::unique_ptr<LanguageAssetInstaller> makeAssetInstaller(platform::Platform& platform) {
    if (!platform.downloads)
        return nullptr;
    std::string hub;
    if (std::optional<std::string> stored = platform.defaults->data(kModelHubKey))
        hub = *stored;
    return std::make_unique<LanguageAssetInstaller>(
        *platform.downloads, [hub] { return hub; }, defaultModelsRoot());
}

std::string localeIdentifier(RecognitionLanguage language) {
    return language == RecognitionLanguage::english ? "en_US" : "ja_JP";
}

} // namespace

AppModel::AppModel(platform::Platform& platform, std::filesystem::path historyFile, Delay delay,
                   QObject* parent)
    : QObject(parent)
    , m_platform(platform)
    , m_delay(delay ? std::move(delay)
                    : Delay([](std::chrono::milliseconds duration) { return sleepFor(duration); }))
    , m_settings(WordloomSettings::load(platform.defaults->data(kSettingsKey), platform.preferredLanguages))
    , m_historyPersistence(std::move(historyFile))
    , m_speechAssets(*platform.speech, makeAssetInstaller(platform))
    , m_polishing(platform.languageModel)
    , m_eventTap(platform.makeKeyboardTap) {
    // The tap's actions reach handle() only while this object exists: the connection dies with it.
    connect(&m_eventTap, &EventTapController::actionsDelivered, this,
            [this](const std::vector<HotkeyAction>& actions) { handle(actions); });

    // Called on the download's thread; the queued call dies with this object.
    m_speechAssets.setProgressHandler([this](const AssetInstallationProgress&) {
        QMetaObject::invokeMethod(this, &AppModel::assetInstallationChanged, Qt::QueuedConnection);
    });
    if (!m_platform.defaults->boolValue(kOnboardingCompletedKey)) {
        m_showsOnboarding = true;
    }
    if (HistoryPolicy::shouldLoadStoredHistory(m_settings.historyEnabled)) {
        loadStoredHistory(QPointer<AppModel>(this), m_historyRevision);
    } else {
        storeHistory(QPointer<AppModel>(this), m_historyPersistence, std::nullopt);
    }
}

AppModel::~AppModel() = default;

// Start-up ---------------------------------------------------------------------------------------------

void AppModel::start() {
    if (m_platform.defaults->boolValue(kReregisterLoginItemKey)) {
        m_platform.defaults->remove(kReregisterLoginItemKey);
        if (m_settings.launchAtLogin) {
            m_platform.loginItem->registerItem(); // a failure here is not reported
        }
    }
    m_platform.audio->setPreferredSource(m_settings.microphone);
    m_eventTap.hotkey = m_settings.hotkey;
    m_eventTap.start();

    // Loading the language model costs memory and a core for seconds: only when it will be used.
    if (m_settings.polishingEnabled) {
        [](AppModel* self, RecognitionLanguage language) -> QCoro::Task<> {
            QCoro::Task<> warming = self->m_polishing.prewarm(language);
            co_await std::move(warming);
        }(this, m_settings.language);
    }
    prewarmSpeech(localeIdentifier(m_settings.language));

    m_platform.permissions->requestMicrophoneAccess();
    m_platform.permissions->requestSpeechRecognitionAuthorization();

    QPointer<AppModel> weak(this);
    m_platform.sleep->setWillSleepHandler([weak] {
        if (!weak) {
            return;
        }
        QMetaObject::invokeMethod(
            weak.data(),
            [weak] {
                if (weak) {
                    weak->resetAfterSystemInterruption();
                }
            },
            Qt::QueuedConnection);
    });
    m_sleepObserved = true;
}

QCoro::Task<> AppModel::loadStoredHistory(QPointer<AppModel> self, std::uint64_t revision) {
    QCoro::Task<WordloomHistory> loading = self->m_historyPersistence.loadStored();
    WordloomHistory loaded = co_await std::move(loading);
    if (!self || !self->m_settings.historyEnabled || self->m_historyRevision != revision) {
        co_return;
    }
    self->setHistory(std::move(loaded));
}

// Hotkey actions and the three requests -------------------------------------------------------------

void AppModel::handle(const std::vector<HotkeyAction>& actions) {
    for (HotkeyAction action : actions) {
        switch (action) {
        case HotkeyAction::startRecording:
            requestStart(false);
            break;
        case HotkeyAction::startLockedRecording:
            requestStart(true);
            break;
        case HotkeyAction::cancelRecording:
            requestCancel();
            break;
        case HotkeyAction::finishRecording:
        case HotkeyAction::finishLockedRecording:
            requestFinish();
            break;
        }
    }
}

void AppModel::requestStart(bool locked) {
    const std::optional<RecordingCommand> command = m_lifecycle.requestStart(locked);
    if (!command || command->kind != RecordingCommand::Kind::start) {
        return;
    }
    const RecordingGeneration g = command->generation;
    setState(FlowState::starting());
    setPartialText({});
    setLevel(0);
    m_languages[g] = m_settings.language;

    auto service = std::make_shared<SpeechService>(*m_platform.audio, *m_platform.speech, m_speechAssets);
    // The service stops calling these once it is cancelled or finished, so none checks the generation.
    QPointer<AppModel> weak(this);
    service->onPartialText = [weak](const std::string& text) {
        if (weak) {
            weak->setPartialText(text);
        }
    };
    service->onLevel = [weak](double value) {
        if (weak) {
            weak->setLevel(value);
        }
    };
    service->onInterruption = [weak] {
        if (weak) {
            weak->requestCancel();
            weak->showFailure(localized(kMicrophoneChangedText));
        }
    };
    m_services[g] = service;
    m_startTasks[g] = std::stop_source();
    startRecordingTask(weak, g, locked, std::move(service));
    finishAtMaximumLength(weak, g, m_delay);
}

// Waited in short steps rather than at once, so that no more than one step of waiting outlives a
// recording that ended sooner.
QCoro::Task<> AppModel::finishAtMaximumLength(QPointer<AppModel> self, RecordingGeneration generation,
                                              Delay delay) {
    constexpr std::chrono::milliseconds step = std::chrono::seconds(5);
    for (std::chrono::milliseconds waited{0}; waited < SpeechService::kMaximumRecordingLength;
         waited += step) {
        QCoro::Task<bool> waiting = delay(step);
        const bool finished = co_await std::move(waiting);
        (void)finished; // an interrupted wait counts as finished
        if (!self || !isRecordingOrStarting(self->m_lifecycle.phase(), generation)) {
            co_return;
        }
    }
    self->m_endedAtMaximumLength = generation;
    // As a release would: the held key or the lock belongs to no recording any more, and the next
    // press starts a new one.
    self->m_eventTap.clearKeyTracking();
    self->requestFinish();
}

QCoro::Task<> AppModel::startRecordingTask(QPointer<AppModel> self, RecordingGeneration generation,
                                           bool locked, std::shared_ptr<SpeechService> service) {
    if (!self) {
        co_return;
    }
    QCoro::Task<> starting = self->beginRecording(generation, locked, std::move(service));
    co_await std::move(starting);
}

void AppModel::requestCancel() {
    const std::optional<RecordingCommand> command = m_lifecycle.requestCancel();
    if (!command || command->kind != RecordingCommand::Kind::cancel) {
        return;
    }
    const RecordingGeneration g = command->generation;
    if (auto task = m_startTasks.find(g); task != m_startTasks.end()) {
        task->second.request_stop();
    }
    std::shared_ptr<SpeechService> service;
    if (auto found = m_services.find(g); found != m_services.end()) {
        service = found->second;
    }
    removeEntries(g);
    setPartialText({});
    setLevel(0);
    setState(FlowState::idle());
    cancelAndDiscard(std::move(service), g);
}

void AppModel::requestFinish() {
    const RecordingPhase before = m_lifecycle.phase();
    const std::optional<RecordingCommand> command = m_lifecycle.requestFinish();
    if (!command || command->kind != RecordingCommand::Kind::finish) {
        return;
    }
    const RecordingGeneration g = command->generation;
    setState(FlowState::processing());
    if (std::holds_alternative<RecordingPhase::Recording>(before.value)) {
        if (auto found = m_services.find(g); found != m_services.end()) {
            finalize(g, found->second);
        }
    }
    // From `starting` the start task finds the finalizing phase once the recognizer is ready and
    // finalizes the recording itself.
}

void AppModel::resetAfterSystemInterruption() {
    m_eventTap.clearKeyTracking();
    requestCancel();
}

void AppModel::applyHotkeyChange() {
    resetAfterSystemInterruption();
    m_eventTap.hotkey = m_settings.hotkey;
    m_eventTap.start();
}

QCoro::Task<> AppModel::cancelAndDiscard(std::shared_ptr<SpeechService> service,
                                         RecordingGeneration generation) {
    const TaskScope running(*this);
    if (service) {
        QCoro::Task<> cancelling = service->cancel();
        co_await std::move(cancelling);
    }
    QCoro::Task<> discarding = m_polishing.discardPrepared(generation);
    co_await std::move(discarding);
}

QCoro::Task<> AppModel::discardPrepared(RecordingGeneration generation) {
    const TaskScope running(*this);
    QCoro::Task<> discarding = m_polishing.discardPrepared(generation);
    co_await std::move(discarding);
}

// Recording start ----------------------------------------------------------------------------------------

QCoro::Task<> AppModel::beginRecording(RecordingGeneration g, bool locked, std::shared_ptr<SpeechService> s) {
    const TaskScope running(*this);
    std::stop_token stop;
    if (auto task = m_startTasks.find(g); task != m_startTasks.end()) {
        stop = task->second.get_token();
    }
    const auto cancelService = [](std::shared_ptr<SpeechService> service) -> QCoro::Task<> {
        QCoro::Task<> cancelling = service->cancel();
        co_await std::move(cancelling);
    };

    // Take the focus snapshot beside the microphone start.
    const Clock::time_point t0 = Clock::now();
    const bool deepContext = m_settings.deepContextEnabled;
    QFuture<Snapshot> snapshotTask = onThreadOfItsOwn(snapshotJob(accessibilityPlatform(), deepContext));

    // Start the microphone; the start sound once it runs.
    QFuture<SpeechStep> capturing = onThreadOfItsOwn(startCaptureJob(s));
    const SpeechStep started = co_await capturing;
    const Clock::time_point t1 = Clock::now();
    if (!std::holds_alternative<std::monostate>(started)) {
        if (const std::string* failure = failureText(started); failure && !stop.stop_requested()) {
            fail(g, *failure);
        }
        Snapshot dropped = co_await snapshotTask;
        (void)dropped;
        co_return;
    }
    if (stop.stop_requested()) {
        QCoro::Task<> cancelling = cancelService(s);
        co_await std::move(cancelling);
        Snapshot dropped = co_await snapshotTask;
        (void)dropped;
        co_return;
    }
    if (isStarting(g) && m_state.kind == FlowState::Kind::starting) {
        setState(isLockedPhase(m_lifecycle.phase()) ? FlowState::locked() : FlowState::recording());
        playSound("Tink");
    }

    // Where the text will go: refuse an unknown target or a password field.
    Snapshot snapshot = co_await snapshotTask;
    const Clock::time_point t2 = Clock::now();
    if (stop.stop_requested()) {
        QCoro::Task<> cancelling = cancelService(s);
        co_await std::move(cancelling);
        co_return;
    }
    if (!snapshot.capture) {
        fail(g, localized("入力先を確認できませんでした。"));
        co_return;
    }
    if (snapshot.capture->target.isSecure) {
        fail(g, localized("パスワード欄では録音しません。"));
        co_return;
    }

    // Keep the target for the insertion; the language of this recording.
    const CaptureResult capture = *snapshot.capture;
    m_targets[g] = capture;
    RecognitionLanguage language = m_settings.language;
    if (auto found = m_languages.find(g); found != m_languages.end()) {
        language = found->second;
    }

    // Prepare a language-model session with this target's instructions while the user speaks.
    if (std::optional<std::string> instructions = polishingPrompt(capture, language)) {
        QCoro::Task<> preparing = m_polishing.prepare(*instructions, g);
        co_await std::move(preparing);
        if (stop.stop_requested()) {
            QCoro::Task<> discarding = discardPrepared(g);
            co_await std::move(discarding);
            QCoro::Task<> cancelling = cancelService(s);
            co_await std::move(cancelling);
            co_return;
        }
    }

    // The recognizer's contextual strings: the user's words, in dictionary order, spoken side first.
    std::vector<std::string> contextualStrings;
    for (const DictionaryEntry& entry : m_settings.dictionary) {
        if (!entry.spoken.empty()) {
            contextualStrings.push_back(entry.spoken);
        }
        if (!entry.replacement.empty()) {
            contextualStrings.push_back(entry.replacement);
        }
    }

    // Prepare the recognizer for the language with those words.
    QCoro::Task<SpeechStep> preparingAnalyzer =
        s->prepareAnalyzer(localeIdentifier(language), std::move(contextualStrings), stop);
    const SpeechStep prepared = co_await std::move(preparingAnalyzer);
    if (!std::holds_alternative<std::monostate>(prepared)) {
        QCoro::Task<> cancelling = cancelService(s);
        co_await std::move(cancelling);
        if (const std::string* failure = failureText(prepared); failure && !stop.stop_requested()) {
            fail(g, *failure);
        }
        co_return;
    }
    // A cancel that arrived while the recognizer was being prepared.
    if (stop.stop_requested()) {
        QCoro::Task<> cancelling = cancelService(s);
        co_await std::move(cancelling);
        co_return;
    }

    // The start's timing record.
    qCInfo(lcTiming, "開始 マイク %lldms 入力先 %lldms 認識の準備 %lldms", millisecondsBetween(t0, t1),
           millisecondsBetween(t0, snapshot.at), millisecondsBetween(t2, Clock::now()));

    // Recording proper: or, when the key was released during the start, straight on to finalization.
    if (isStarting(g)) {
        m_lifecycle.didStart(g);
        if (m_state.kind == FlowState::Kind::starting) {
            playSound("Tink");
        }
        setState(isLockedPhase(m_lifecycle.phase()) ? FlowState::locked() : FlowState::recording());
    } else if (isFinalizing(g)) {
        QCoro::Task<> finalizing = finalize(g, s);
        co_await std::move(finalizing);
    } else {
        QCoro::Task<> cancelling = cancelService(s);
        co_await std::move(cancelling);
    }
    (void)locked; // the lifecycle's phase carries the locked flag, which a second press may have set
}

// Finalization ------------------------------------------------------------------------------------------

QCoro::Task<> AppModel::finalize(RecordingGeneration g, std::shared_ptr<SpeechService> s) {
    const TaskScope running(*this);
    // Show that the recording is being processed.
    setState(FlowState::processing());
    playSound("Pop");
    const Clock::time_point tStart = Clock::now();
    RecognitionLanguage language = m_settings.language;
    if (auto found = m_languages.find(g); found != m_languages.end()) {
        language = found->second;
    }

    const auto closingSteps = [this, g] {
        removeEntries(g);
        if (isFinalizing(g)) {
            m_lifecycle.complete(g);
        }
        discardPrepared(g);
    };

    // The final transcript.
    QCoro::Task<SpeechTranscript> finishing = s->finish();
    const SpeechTranscript transcript = co_await std::move(finishing);
    if (const auto* failure = std::get_if<SpeechFailure>(&transcript)) {
        showLateFailure(g, failure->description);
        closingSteps();
        co_return;
    }
    // A transcript abandoned because the service was cancelled reads as nothing heard.
    const std::string raw =
        std::holds_alternative<std::string>(transcript) ? std::get<std::string>(transcript) : std::string();

    // Clean the transcript; nothing left of it is a failure.
    const std::vector<DictionaryEntry> dictionary = m_settings.dictionary;
    const bool spokenPunctuation = m_settings.spokenPunctuationEnabled;
    const std::string cleaned = TextPostProcessor::process(raw, dictionary, spokenPunctuation, language);
    const Clock::time_point tPost = Clock::now();
    if (cleaned.empty()) {
        showLateFailure(g, localized("音声を認識できませんでした。"));
        closingSteps();
        co_return;
    }
    // The target captured at the start; gone when the recording was cancelled meanwhile.
    const auto target = m_targets.find(g);
    if (target == m_targets.end()) {
        showLateFailure(g, localized("入力先が不明です。"));
        closingSteps();
        co_return;
    }
    const CaptureResult snapshot = target->second;

    // Polish the cleaned text unless it is too short or polishing is off for this target; the rewrite
    // replaces it only when the validator accepts it.
    std::string finalText = cleaned;
    std::optional<std::string> notice;
    const bool longEnough =
        static_cast<int64_t>(text::graphemeLength(cleaned)) >= m_settings.skipPolishingBelowCharacters;
    if (longEnough) {
        if (std::optional<std::string> instructions = polishingPrompt(snapshot, language)) {
            QCoro::Task<PolishingOutcome> polishing =
                m_polishing.polish(cleaned, *instructions, language, g, m_settings.polishingTimeoutSeconds);
            const PolishingOutcome outcome = co_await std::move(polishing);
            switch (outcome.kind) {
            case PolishingOutcome::Kind::polished: {
                m_shownPolishingFailure.reset();
                const std::string rewritten =
                    TextPostProcessor::process(outcome.text, dictionary, spokenPunctuation, language);
                if (std::optional<std::string> accepted = PolishedTextValidator::accepted(
                        cleaned, rewritten, language, *m_platform.tokenizer)) {
                    finalText = *accepted;
                } else if (!text::canonicallyEqual(rewritten, cleaned)) {
                    notice = localized("清書結果が元の発話から離れたため生文字を使用");
                }
                break;
            }
            case PolishingOutcome::Kind::unavailable:
                // A model that is missing stays missing for every dictation until the user acts: the
                // failure is shown once, and the text goes in unpolished without a word after that.
                if (m_shownPolishingFailure != outcome.text) {
                    notice = localizedFormat("清書できませんでした: %@", {outcome.text});
                    m_shownPolishingFailure = outcome.text;
                }
                break;
            case PolishingOutcome::Kind::timedOut:
                notice = localized("清書が時間切れのため生文字を使用");
                break;
            }
        }
    }

    if (m_endedAtMaximumLength == g) {
        const std::string limit = localized("録音が最大の長さに達しました。");
        notice = notice ? localizedFormat("%1$@・%2$@", {limit, *notice}) : limit;
    }

    // Cancelled while polishing: nothing is inserted or shown.
    if (!isFinalizing(g)) {
        closingSteps();
        co_return;
    }

    // Insert the text into the captured target, spaced from the text the caret follows.
    const Clock::time_point tPaste = Clock::now();
    const std::string inserted =
        InsertionSpacingPolicy::spaced(finalText, snapshot.context.textBeforeCaret, language);
    QCoro::Task<PasteResult> pasting = PasteService::paste(pastePlatform(), inserted, snapshot.target,
                                                           m_settings.pasteboardRestoreDelaySeconds);
    const PasteResult pasted = co_await std::move(pasting);
    if (const auto* error = std::get_if<PasteError>(&pasted)) {
        showLateFailure(g, description(*error));
        closingSteps();
        co_return;
    }
    if (!std::holds_alternative<PasteOutcome>(pasted)) {
        closingSteps(); // the paste was abandoned; nothing to show
        co_return;
    }
    const PasteOutcome outcome = std::get<PasteOutcome>(pasted);

    // The finalization's timing record.
    qCInfo(lcTiming, "認識 %lldms 清書 %lldms 貼付 %lldms 文字数 %lld", millisecondsBetween(tStart, tPost),
           millisecondsBetween(tPost, tPaste), millisecondsBetween(tPaste, Clock::now()),
           static_cast<long long>(text::graphemeLength(cleaned)));

    // Record the dictation in the history.
    if (m_settings.historyEnabled) {
        ++m_historyRevision;
        HistoryItem item;
        item.id = Uuid::random();
        item.date = Date::now();
        item.applicationName = snapshot.context.applicationName;
        item.rawText = cleaned;
        item.polishedText = finalText;
        WordloomHistory updated = m_history;
        updated.add(std::move(item), m_settings.historyLimit);
        setHistory(std::move(updated));
        persistHistory();
    }

    // Show the inserted text and the outcome. A cancel during the paste went unnoticed and the text was
    // inserted; but once a newer recording has started, this one's success must not replace what that
    // recording shows.
    if (!isLatest(g)) {
        closingSteps();
        co_return;
    }
    setPartialText(finalText);
    const std::string message = localized(
        outcome == PasteOutcome::confirmed ? "入力を確認しました" : "入力を送信しました（成否は未確認）");
    const std::string shown = notice ? localizedFormat("%1$@・%2$@", {message, *notice}) : message;
    setState(FlowState::success(shown));

    // Keep the success on display; the lifecycle stays finalizing meanwhile, so a new press starts nothing.
    QCoro::Task<bool> waiting = m_delay(kSuccessDisplay);
    const bool waited = co_await std::move(waiting);
    (void)waited; // an interrupted wait counts as finished
    if (m_state.isSuccess()) {
        setState(FlowState::idle());
        setPartialText({});
    }
    closingSteps();
}

void AppModel::fail(RecordingGeneration g, const std::string& message) {
    if (!m_lifecycle.fail(g)) {
        return;
    }
    std::shared_ptr<SpeechService> service;
    if (auto found = m_services.find(g); found != m_services.end()) {
        service = found->second;
    }
    cancelAndDiscard(std::move(service), g);
    removeEntries(g); // the start task is the caller: it is not cancelled
    showFailure(message);
}

void AppModel::showLateFailure(RecordingGeneration generation, const std::string& message) {
    if (isLatest(generation)) {
        showFailure(message);
    }
}

bool AppModel::isLatest(RecordingGeneration generation) const {
    return m_lifecycle.nextGeneration() == generation;
}

void AppModel::showFailure(const std::string& message) {
    setState(FlowState::failure(message));
    clearFailureLater(QPointer<AppModel>(this), m_delay);
}

QCoro::Task<> AppModel::clearFailureLater(QPointer<AppModel> self, Delay delay) {
    QCoro::Task<bool> waiting = delay(kFailureDisplay);
    const bool waited = co_await std::move(waiting);
    (void)waited; // an interrupted wait counts as finished
    if (self && self->m_state.isFailure()) {
        self->setState(FlowState::idle());
    }
}

void AppModel::playSound(const std::string& name) {
    if (m_settings.playSounds) {
        m_platform.sounds->play(name);
    }
}

void AppModel::pasteHistory(const HistoryItem& item) {
    pasteHistoryTask(item);
}

QCoro::Task<> AppModel::pasteHistoryTask(HistoryItem item) {
    const TaskScope running(*this);
    QFuture<std::optional<CaptureResult>> capturing = onThreadOfItsOwn(captureJob(accessibilityPlatform()));
    const std::optional<CaptureResult> snapshot = co_await capturing;
    if (!snapshot) {
        co_return;
    }
    QCoro::Task<PasteResult> pasting = PasteService::paste(
        pastePlatform(), item.polishedText, snapshot->target, m_settings.pasteboardRestoreDelaySeconds);
    const PasteResult pasted = co_await std::move(pasting);
    (void)pasted; // a re-insert fails silently
}

// Settings and history --------------------------------------------------------------------------------

void AppModel::setSettings(const WordloomSettings& settings) {
    const WordloomSettings previous = m_settings;
    m_settings = settings;
    emit settingsChanged();
    settingsDidChange(previous);
}

void AppModel::updateSettings(const std::function<void(WordloomSettings&)>& edit) {
    WordloomSettings edited = m_settings;
    edit(edited);
    setSettings(edited);
}

void AppModel::settingsDidChange(const WordloomSettings& previous) {
    persistSettings();
    if (m_settings.microphone != previous.microphone) {
        m_platform.audio->setPreferredSource(m_settings.microphone); // from the next recording on
    }
    if (m_settings.language != previous.language) {
        const bool wasIdle = !m_lifecycle.isBusy();
        if (wasIdle) {
            setState(FlowState::preparing());
        }
        switchLanguage(m_settings.language, wasIdle);
    }
    if (HistoryPolicy::shouldDeleteStoredHistory(previous.historyEnabled, m_settings.historyEnabled)) {
        ++m_historyRevision;
        setHistory({});
        storeHistory(QPointer<AppModel>(this), m_historyPersistence, std::nullopt);
    }
}

QCoro::Task<> AppModel::switchLanguage(RecognitionLanguage language, bool wasIdle) {
    const TaskScope running(*this);
    // The other language's model is not needed now; its partial file is resumed when it is.
    m_speechAssets.cancelRecognizerDownloadsExcept(localeIdentifier(language));
    QCoro::Task<std::optional<std::string>> installing =
        m_speechAssets.ensureInstalled(localeIdentifier(language));
    const std::optional<std::string> failure = co_await std::move(installing);
    if (failure) {
        if (m_settings.language == language && !m_lifecycle.isBusy()) {
            showFailure(*failure);
        }
        co_return;
    }
    QCoro::Task<> warming = m_polishing.prewarm(language);
    co_await std::move(warming);
    if (m_settings.language == language && wasIdle && !m_lifecycle.isBusy() &&
        m_state.kind == FlowState::Kind::preparing) {
        setState(FlowState::idle());
    }
}

// The current language's recognizer is downloaded at start when it is missing, so that the first
// recording does not wait, then the chosen language model's files when polishing is on (after the
// recognizer's: the first recording needs that one first). A failure is left to whatever needs the
// model, which shows it.
QCoro::Task<> AppModel::prewarmSpeech(std::string localeIdentifier) {
    const TaskScope running(*this);
    std::optional<std::string> failure;
    if (m_speechAssets.recognizerAsset(localeIdentifier)) {
        std::string locale = localeIdentifier;
        QCoro::Task<std::optional<std::string>> installing =
            m_speechAssets.ensureInstalled(std::move(locale));
        failure = co_await std::move(installing);
    }
    if (!failure)
        SpeechService::prewarm(*m_platform.audio, *m_platform.speech, localeIdentifier);
    const LanguageAsset* languageModel = findLanguageAsset(chosenLanguageModel());
    if (m_settings.polishingEnabled && languageModel &&
        languageModel->kind == LanguageAsset::Kind::languageModel &&
        !m_speechAssets.isInstalled(*languageModel)) {
        std::string id = languageModel->id;
        QCoro::Task<std::optional<std::string>> installing =
            m_speechAssets.ensureAssetInstalled(std::move(id));
        const std::optional<std::string> failed = co_await std::move(installing);
        // The warm-up at start found no model; now that there is one, load it before the first
        // dictation needs it.
        if (!failed) {
            QCoro::Task<> warming = m_polishing.prewarm(m_settings.language);
            co_await std::move(warming);
        }
    }
}

std::optional<int> AppModel::preparingPercent() const {
    const LanguageAsset* asset = m_speechAssets.recognizerAsset(localeIdentifier(m_settings.language));
    if (!asset)
        return std::nullopt;
    const std::optional<AssetInstallationProgress> progress = m_speechAssets.progress(asset->id);
    if (!progress || !progress->running)
        return std::nullopt;
    return progress->percent();
}

void AppModel::installAsset(const std::string& assetId) {
    installInBackground(assetId);
}

QCoro::Task<> AppModel::installInBackground(std::string assetId) {
    const TaskScope running(*this);
    std::string id = assetId;
    QCoro::Task<std::optional<std::string>> installing = m_speechAssets.ensureAssetInstalled(std::move(id));
    const std::optional<std::string> failure = co_await std::move(installing);
    emit assetInstallationChanged();
    if (failure && !m_lifecycle.isBusy()) {
        showFailure(localizedFormat("モデルを導入できませんでした。\n%@", {*failure}));
    }
}

void AppModel::persistSettings() {
    m_platform.defaults->setData(kSettingsKey, m_settings.encoded());
    noteSave(m_platform.defaults->lastWriteKept(), m_settingsSaveFailureShown,
             "設定を保存できませんでした。");
}

void AppModel::noteSave(bool kept, bool& failureShown, const char* failureText) {
    if (kept) {
        failureShown = false;
        return;
    }
    // Once until a save succeeds again, and never in the middle of a dictation (the log has each).
    const bool quiet = m_state.kind == FlowState::Kind::idle || m_state.kind == FlowState::Kind::success ||
                       m_state.kind == FlowState::Kind::failure;
    if (!failureShown && quiet) {
        failureShown = true;
        showFailure(localized(failureText));
    }
}

void AppModel::persistHistory() {
    std::optional<std::vector<HistoryItem>> items;
    if (m_settings.historyEnabled) {
        items = m_history.items;
    }
    storeHistory(QPointer<AppModel>(this), m_historyPersistence, std::move(items));
}

QCoro::Task<> AppModel::storeHistory(QPointer<AppModel> self, HistoryPersistence& persistence,
                                     std::optional<std::vector<HistoryItem>> items) {
    // Refers only to the persistence, which outlives its jobs, and to the items it carries.
    QCoro::Task<bool> storing = persistence.store(std::move(items));
    const bool stored = co_await std::move(storing);
    if (self) {
        self->noteSave(stored, self->m_historySaveFailureShown, "履歴を保存できませんでした。");
    }
}

void AppModel::clearHistory() {
    ++m_historyRevision;
    setHistory({});
    persistHistory();
}

void AppModel::setLaunchAtLogin(bool enabled) {
    const bool changed =
        enabled ? m_platform.loginItem->registerItem() : m_platform.loginItem->unregisterItem();
    if (!changed) {
        // The login item's own sentence when it says why, in place of the general one.
        const std::string reason = m_platform.loginItem->failureReason();
        showFailure(reason.empty() ? localized("ログイン時の起動を変更できませんでした。") : reason);
        return;
    }
    updateSettings([enabled](WordloomSettings& settings) { settings.launchAtLogin = enabled; });
}

std::optional<std::string> AppModel::polishingPrompt(const CaptureResult& capture,
                                                     RecognitionLanguage language) const {
    return quillet::polishingPrompt(m_settings, capture, language);
}

// Observable fields --------------------------------------------------------------------------------------

void AppModel::setState(FlowState state) {
    // Several steps set the state they expect (recording once the microphone runs and again once the
    // recognizer is ready): observers hear of a change, not of each assignment.
    if (state == m_state) {
        return;
    }
    m_state = std::move(state);
    emit stateChanged();
}

void AppModel::setPartialText(std::string text) {
    m_partialText = std::move(text);
    emit partialTextChanged();
}

void AppModel::setLevel(double level) {
    m_level = level;
    emit levelChanged();
}

void AppModel::setHistory(WordloomHistory history) {
    m_history = std::move(history);
    emit historyChanged();
}

void AppModel::setShowsSettings(bool shows) {
    m_showsSettings = shows;
    emit showsSettingsChanged();
}

void AppModel::setShowsOnboarding(bool shows) {
    m_showsOnboarding = shows;
    emit showsOnboardingChanged();
}

void AppModel::completeOnboarding() {
    m_platform.defaults->setBool(kOnboardingCompletedKey, true);
    setShowsOnboarding(false);
}

std::vector<platform::RunningApplication> AppModel::runningApplications() const {
    return m_platform.workspace->runningApplications();
}

std::vector<platform::AudioSource> AppModel::microphones() const {
    return m_platform.audio->sources();
}

// Helpers ---------------------------------------------------------------------------------------------

void AppModel::removeEntries(RecordingGeneration generation) {
    if (m_endedAtMaximumLength == generation) {
        m_endedAtMaximumLength.reset();
    }
    m_services.erase(generation);
    m_targets.erase(generation);
    m_startTasks.erase(generation);
    m_languages.erase(generation);
}

bool AppModel::isFinalizing(RecordingGeneration generation) const {
    return m_lifecycle.phase() == RecordingPhase::finalizing(generation);
}

bool AppModel::isStarting(RecordingGeneration generation) const {
    const auto* starting = std::get_if<RecordingPhase::Starting>(&m_lifecycle.phase().value);
    return starting && starting->generation == generation;
}

std::size_t AppModel::liveGenerationCount() const {
    std::set<RecordingGeneration> generations;
    for (const auto& [g, _] : m_services) {
        generations.insert(g);
    }
    for (const auto& [g, _] : m_targets) {
        generations.insert(g);
    }
    for (const auto& [g, _] : m_startTasks) {
        generations.insert(g);
    }
    for (const auto& [g, _] : m_languages) {
        generations.insert(g);
    }
    return generations.size();
}

bool AppModel::hasEntriesFor(RecordingGeneration generation) const {
    return m_services.contains(generation) || m_targets.contains(generation) ||
           m_startTasks.contains(generation) || m_languages.contains(generation);
}

AccessibilityPlatform AppModel::accessibilityPlatform() const {
    return AccessibilityPlatform{m_platform.workspace.get(), m_platform.accessibility.get()};
}

PastePlatform AppModel::pastePlatform() const {
    return PastePlatform{accessibilityPlatform(), m_platform.pasteboard.get(), m_platform.keystrokes.get(),
                         m_platform.primarySelection.get()};
}

} // namespace quillet
