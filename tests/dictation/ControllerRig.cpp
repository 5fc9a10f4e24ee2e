/*
 * Builds a whole dictation controller on fake platform services, so that tests can drive it by key
 * events, sleep and microphone loss and watch what it pastes and shows. The fakes keep nearly all
 * their data in one shared World: a test sets failures and answers there beforehand and reads the
 * effects afterwards. Some fakes stop at a gate of the World, which lets a test hold a dictation
 * at a chosen wait. The rig's constructor installs the fakes, seeds settings and history, and
 * starts the model. Time in key events is made up and the model's delays run on the rig's own
 * clock, which drain moves on until everything is at rest.
 */
#include "ControllerRig.h"

#include "support/TestSupport.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include "model/HotkeyChoice.h"

namespace quillet::test {

namespace {

using namespace platform;

// An engine without hardware. Whether it runs is counted in the World, and quiet() takes the rig
// to be at rest only once that count is back to zero.
class FakeEngine final : public AudioEngine {
public:
    FakeEngine(std::shared_ptr<World> world, int number)
        : m_world(std::move(world))
        , m_number(number) {}
    // Stopping here takes a running engine out of enginesRunning even if its owner drops it
    // without calling stop().
    ~FakeEngine() override { stop(); }

    // A lost microphone shows itself as a format with zero rate and zero channels, not as an
    // error.
    AudioFormat inputFormat() override {
        std::lock_guard guard(m_world->mutex);
        return m_world->microphoneUsable ? AudioFormat{16000, 1} : AudioFormat{0, 0};
    }
    void installTap(uint32_t, AudioFormat, TapBlock block) override {
        std::lock_guard guard(m_tapMutex);
        m_tap = std::move(block);
    }
    void removeTap() override {
        std::lock_guard guard(m_tapMutex);
        m_tap = nullptr;
    }
    void prepare() override {}
    std::optional<std::string> start() override {
        // The gate comes before the mutex: while a start is held here, the test thread can still
        // lock the World, as loseMicrophone does. The failure is read after the gate, so one set
        // during the hold still counts.
        m_world->microphone.pass();
        std::lock_guard guard(m_world->mutex);
        if (m_world->microphoneStartFailure) {
            return m_world->microphoneStartFailure;
        }
        // A second start of a running engine must not count twice, since stop() takes off only
        // one.
        if (!m_running) {
            m_running = true;
            ++m_world->enginesRunning;
        }
        // Marks the recording with its engine's number by sending one buffer whose samples all
        // have that value. FakeAnalyzer reads the number back and adds it to the transcript, so a
        // test can tell which recording a text came from.
        if (m_world->numberTranscripts) {
            AudioPcmBuffer buffer(AudioFormat{16000, 1}, 160);
            buffer.setFrameLength(160);
            std::fill(buffer.floatChannelData(0), buffer.floatChannelData(0) + 160, float(m_number));
            // The World's mutex is already held at this point, so the order is World first, then
            // tap. Code that takes both must keep this order or two threads can block each other.
            std::lock_guard tapGuard(m_tapMutex);
            if (m_tap) {
                m_tap(buffer);
            }
        }
        return std::nullopt;
    }
    void stop() override {
        std::lock_guard guard(m_world->mutex);
        if (m_running) {
            m_running = false;
            --m_world->enginesRunning;
        }
    }
    bool isRunning() override {
        std::lock_guard guard(m_world->mutex);
        return m_running;
    }
    // Observers are kept in the World and not in the engine, so that loseMicrophone can reach
    // those of all engines. The returned id is the key for removal; removing an unknown id does
    // nothing.
    int addConfigurationChangeObserver(ConfigurationChangeHandler handler) override {
        std::lock_guard guard(m_world->mutex);
        const int id = m_world->nextObserver++;
        m_world->configurationObservers[id] = std::move(handler);
        return id;
    }
    void removeConfigurationChangeObserver(int registration) override {
        std::lock_guard guard(m_world->mutex);
        m_world->configurationObservers.erase(registration);
    }

private:
    std::shared_ptr<World> m_world;
    const int m_number;
    // Guarded by the World's mutex, together with the count it stands for.
    bool m_running = false;
    std::mutex m_tapMutex; // held while the tap runs, so that removeTap waits for it
    TapBlock m_tap;
};

// Copies the first channel sample by sample, with no resampling or mixing whatever the two formats
// say. This keeps the number that FakeEngine puts into its samples intact.
class CopyingConverter final : public AudioConverter {
public:
    CopyingConverter(AudioFormat from, AudioFormat to)
        : m_from(from)
        , m_to(to) {}
    const AudioFormat& inputFormat() const override { return m_from; }
    const AudioFormat& outputFormat() const override { return m_to; }
    AudioConverterOutputStatus convert(AudioPcmBuffer& output, const InputBlock& input) override {
        AudioConverterInputStatus status = AudioConverterInputStatus::noDataNow;
        const AudioPcmBuffer* buffer = input(status);
        // No buffer means no input for now: the output is emptied and the caller is told that the
        // input ran dry, whatever status the block set.
        if (!buffer) {
            output.setFrameLength(0);
            return AudioConverterOutputStatus::inputRanDry;
        }
        // Bounded by both buffers: 160 input frames with room for 100 give 100 copied frames.
        const uint32_t frames = std::min(buffer->frameLength(), output.frameCapacity());
        std::memcpy(output.floatChannelData(0), buffer->floatChannelData(0), frames * sizeof(float));
        output.setFrameLength(frames);
        return AudioConverterOutputStatus::haveData;
    }

private:
    AudioFormat m_from, m_to;
};

class FakeAudioSystem final : public AudioSystem {
public:
    explicit FakeAudioSystem(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}
    std::vector<AudioSource> sources() override {
        std::lock_guard guard(m_world->mutex);
        return m_world->microphones;
    }
    void setPreferredSource(const std::string& name) override {
        std::lock_guard guard(m_world->mutex);
        m_world->preferredMicrophone = name;
    }
    std::unique_ptr<AudioEngine> makeEngine() override {
        // Recordings make their engine on the main thread, in generation order; the warm-up makes one
        // on a background thread, which hears nothing.
        const bool forRecording = QThread::currentThread() == QCoreApplication::instance()->thread();
        // The warm-up's engine keeps 0. The count is raised before it is read, so recordings get
        // 1, 2, 3 and so on, and the warm-up never shifts their numbers.
        int number = 0;
        {
            std::lock_guard guard(m_world->mutex);
            if (forRecording) {
                number = ++m_world->enginesMade;
            }
        }
        return std::make_unique<FakeEngine>(m_world, number);
    }
    std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) override {
        return std::make_unique<CopyingConverter>(from, to);
    }

private:
    std::shared_ptr<World> m_world;
};

// A recognizer that hears nothing and answers the world's transcript once its input has ended.
class FakeAnalyzer final : public SpeechAnalyzer {
public:
    explicit FakeAnalyzer(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}

    void setContext(const std::vector<std::string>& strings) override {
        std::lock_guard guard(m_world->mutex);
        m_world->contexts.push_back(strings);
    }
    // Accepts whatever format it is offered, so a recording is never turned down for its format.
    std::optional<AudioFormat> bestAvailableAudioFormat(const AudioFormat& considering) override {
        return considering;
    }
    // The recognizer wait of a dictation. A failure is thrown only after the gate opens, so a test
    // can hold the preparation first and let it fail afterwards.
    void prepareToAnalyze(const AudioFormat&) override {
        m_world->recognizer.pass();
        std::lock_guard guard(m_world->mutex);
        if (m_world->recognizerFailure) {
            throw SpeechPlatformError(*m_world->recognizerFailure);
        }
    }
    // Runs on the caller's thread and returns only when the input has ended or was cancelled. The
    // input is stored first, because cancelAndFinishNow can end the loop below only through it.
    void start(std::shared_ptr<AnalyzerInputStream> input) override {
        {
            std::lock_guard guard(m_mutex);
            m_input = input;
            m_running = true;
        }
        int heard = 0;
        while (AudioPcmBufferPtr buffer = input->next()) {
            // Takes the number from the first sample of the first buffer that has frames. Adding
            // 0.5 rounds to the nearest whole number: 2.0 becomes 2.5 and is cut to 2, and 1.9999
            // also gives 2. Buffers of silence leave it at 0, so the search goes on.
            if (heard == 0 && buffer->frameLength() > 0) {
                heard = int(buffer->floatChannelData(0)[0] + 0.5f);
            }
        }
        // A cancelled recognition ends its results with neither text nor error; the transcript and
        // its failure are for input that ended normally.
        if (!input->isCancelled()) {
            std::optional<std::string> failure;
            std::string text;
            {
                std::lock_guard guard(m_world->mutex);
                failure = m_world->transcriptFailure;
                text = m_world->transcript;
                // With the transcript "hello" and the second recording's engine, the text becomes
                // "hello 2".
                if (m_world->numberTranscripts) {
                    text += " " + std::to_string(heard);
                }
            }
            if (failure) {
                m_results->finish(std::make_exception_ptr(SpeechPlatformError(*failure)));
            } else {
                m_results->publish({text, true});
                m_results->finish();
            }
        } else {
            m_results->finish();
        }
        // Cleared only after the results are finished, so that whoever waits in
        // finalizeAndFinishThroughEndOfInput finds them complete on return.
        std::lock_guard guard(m_mutex);
        m_running = false;
        m_changed.notify_all();
    }
    std::shared_ptr<TranscriptionResultStream> results() override { return m_results; }
    // The transcript wait of a dictation. The gate is passed without m_mutex, so start() can still
    // finish meanwhile. After that it waits for start() to end, which needs the input stream to be
    // ended or cancelled; if start() is not running, the wait is over at once.
    void finalizeAndFinishThroughEndOfInput() override {
        m_world->finishing.pass();
        std::unique_lock guard(m_mutex);
        m_changed.wait(guard, [&] { return !m_running; });
    }
    void cancelAndFinishNow() override {
        // The stream is copied under the lock but cancelled outside it, so the thread that this
        // wakes in start() can take m_mutex. Before start() there is no stream and nothing to
        // cancel.
        std::shared_ptr<AnalyzerInputStream> input;
        {
            std::lock_guard guard(m_mutex);
            input = m_input;
        }
        if (input) {
            input->cancel();
        }
    }

private:
    std::shared_ptr<World> m_world;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_running = false;
    std::shared_ptr<AnalyzerInputStream> m_input;
    std::shared_ptr<TranscriptionResultStream> m_results = std::make_shared<TranscriptionResultStream>();
};

class FakeSpeechPlatform final : public SpeechPlatform {
public:
    explicit FakeSpeechPlatform(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}
    // Passes unless the World carries an asset failure, which is thrown with its text.
    void checkAssets(const std::string&) override {
        std::lock_guard guard(m_world->mutex);
        if (m_world->assetFailure) {
            throw SpeechPlatformError(*m_world->assetFailure);
        }
    }
    std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const std::string&) override {
        return std::make_unique<FakeAnalyzer>(m_world);
    }

private:
    std::shared_ptr<World> m_world;
};

// A handle of the fake accessibility tree: an application with one focused window and one focused
// field. Handles are made anew for every query, so two handles of the same field are different
// objects; hash() is what makes them comparable. The identity matters only for fields.
struct Element final : AccessibilityElementHandle {
    enum Kind { application, window, field } kind;
    int identity = 0;
    explicit Element(Kind k, int id = 0)
        : kind(k)
        , identity(id) {}
};

class FakeAccessibility final : public Accessibility {
public:
    explicit FakeAccessibility(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}

    // The paste wait of a dictation sits at this permission check. The trust flag is read after
    // the gate, so a change made during the hold takes effect.
    bool isProcessTrusted() override {
        m_world->paste.pass();
        std::lock_guard guard(m_world->mutex);
        return m_world->trusted;
    }
    bool isProcessTrustedWithPrompt() override { return false; }
    AccessibilityElement createApplication(int32_t) override {
        return std::make_shared<Element>(Element::application);
    }
    AccessibilityReadResult copyAttributeValue(const AccessibilityElement& element,
                                               std::string_view attribute) override {
        // The cast is unchecked: callers may pass only handles that came from this fake, and no
        // null ones.
        const auto& e = static_cast<const Element&>(*element);
        std::lock_guard guard(m_world->mutex);
        const auto ok = [](AccessibilityValue value) {
            return AccessibilityReadResult{AccessibilityReadResult::success, std::move(value)};
        };
        if (e.kind == Element::application) {
            if (attribute == "AXFocusedWindow") {
                return ok(AccessibilityElement(std::make_shared<Element>(Element::window)));
            }
            if (attribute == "AXFocusedUIElement") {
                // Carries the identity current at this moment. A test that changes fieldIdentity
                // between two queries makes the focus appear to have moved to another field.
                return ok(
                    AccessibilityElement(std::make_shared<Element>(Element::field, m_world->fieldIdentity)));
            }
        } else if (e.kind == Element::window) {
            if (attribute == "AXTitle") {
                return ok(std::string("メモ"));
            }
        } else {
            if (attribute == "AXRole") {
                return ok(std::string(m_world->secureField ? "AXSecureTextField" : "AXTextField"));
            }
            // A secure field gives its role but not its value; the query falls through to noValue
            // below, as do attributes that are not handled here.
            if (attribute == "AXValue" && !m_world->secureField) {
                return ok(m_world->fieldValue);
            }
        }
        return {AccessibilityReadResult::noValue, {}};
    }
    AccessibilityReadResult copyParameterizedAttributeValue(const AccessibilityElement&, std::string_view,
                                                            const AccessibilityValue&) override {
        return {AccessibilityReadResult::attributeUnsupported, {}};
    }
    // Derived from the identity, not the address: two handles of field 3 both give 1003.
    // Applications and windows all share 1, which no field with an identity of zero or more can
    // reach.
    int64_t hash(const AccessibilityElement& element) override {
        const auto& e = static_cast<const Element&>(*element);
        return e.kind == Element::field ? 1000 + e.identity : 1;
    }

private:
    std::shared_ptr<World> m_world;
};

class FakeWorkspace final : public FrontmostApplication {
public:
    explicit FakeWorkspace(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}
    // The focus snapshot wait of a dictation. With hasFrontmost off there is no application in
    // front, which the tests use to make the snapshot fail.
    std::optional<RunningApplication> frontmostApplication() override {
        m_world->snapshot.pass();
        std::lock_guard guard(m_world->mutex);
        if (!m_world->hasFrontmost) {
            return std::nullopt;
        }
        return RunningApplication{4242, std::string("org.example.Editor"), std::string("エディタ")};
    }
    std::vector<RunningApplication> runningApplications() override {
        std::lock_guard guard(m_world->mutex);
        return m_world->runningApplications;
    }

private:
    std::shared_ptr<World> m_world;
};

// A pasteboard that always holds one plain text item, even when its text is empty. Every write or
// clear raises the change count, so clearing and then setting a string counts as two changes.
class FakePasteboard final : public Pasteboard {
public:
    explicit FakePasteboard(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}
    std::optional<int> itemCount() override { return 1; }
    std::vector<std::string> types(int) override { return {"text/plain"}; }
    std::optional<Bytes> dataForType(int, const std::string&) override {
        std::lock_guard guard(m_world->mutex);
        return m_world->pasteboardText;
    }
    void clearContents() override {
        std::lock_guard guard(m_world->mutex);
        m_world->pasteboardText.clear();
        ++m_world->changeCount;
    }
    void setString(const std::string& text) override {
        std::lock_guard guard(m_world->mutex);
        m_world->pasteboardText = text;
        ++m_world->changeCount;
    }
    void writeObjects(const std::vector<PasteboardItem>& items) override {
        std::lock_guard guard(m_world->mutex);
        // Keeps only the data of the first entry of the first item; no items, or a first item
        // without entries, leaves empty text.
        m_world->pasteboardText = items.empty() || items[0].entries.empty() ? "" : items[0].entries[0].second;
        ++m_world->changeCount;
    }
    int64_t changeCount() override {
        std::lock_guard guard(m_world->mutex);
        return m_world->changeCount;
    }

private:
    std::shared_ptr<World> m_world;
};

// Control+V into the fake field: the pasteboard's text is appended to the field's value.
class FakeKeystrokes final : public KeystrokeSynthesizer {
public:
    explicit FakeKeystrokes(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}
    // Any key code and flags count as a paste. The text lands in fieldValue, where
    // FakeAccessibility reads it back as AXValue, and in pasted, where tests count the insertions.
    // A value of "ab" and a pasteboard of "cd" give "abcd" and one entry "cd".
    bool postKeystroke(uint16_t, uint64_t) override {
        std::lock_guard guard(m_world->mutex);
        m_world->fieldValue += m_world->pasteboardText;
        m_world->pasted.push_back(m_world->pasteboardText);
        return true;
    }

private:
    std::shared_ptr<World> m_world;
};

class FakeTokenizer final : public StringTokenizer {
public:
    // Treats the whole text as one token, with its length in UTF-16 units as ICU counts them.
    // Empty text has no tokens.
    std::vector<StringToken> tokens(const icu::UnicodeString& text, Transcription) const override {
        if (text.isEmpty()) {
            return {};
        }
        return {StringToken{0, text.length(), std::nullopt}};
    }
};

class FakeSession final : public LanguageModelSession {
public:
    explicit FakeSession(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}
    // The polishing preparation wait of a dictation; it has no way to fail.
    void prewarm() override { m_world->prepare.pass(); }
    // Answers at once, or parks the promise in the World until answerHeld completes it. The stop
    // token is ignored, so a cancelled request can still get an answer late, which is what tests
    // of late results need.
    QFuture<LanguageModelResponse> respond(std::string prompt, std::stop_token) override {
        auto promise = std::make_shared<QPromise<LanguageModelResponse>>();
        promise->start();
        QFuture<LanguageModelResponse> future = promise->future();
        std::lock_guard guard(m_world->mutex);
        m_world->prompts.push_back(prompt);
        if (m_world->holdAnswers) {
            m_world->heldAnswers.push_back(promise);
            return future;
        }
        // Finishing under the lock is harmless to callers: the future has not been handed out yet,
        // so no continuation can run inside finish().
        promise->addResult(answerFor(prompt, m_world->modelFailure));
        promise->finish();
        return future;
    }

    // The utterance itself: a rewrite that changes nothing.
    static LanguageModelResponse answerFor(const std::string& prompt,
                                           const std::optional<std::string>& failure) {
        if (failure) {
            return LanguageModelResponse::failure(*failure);
        }
        std::string text = prompt;
        for (const auto& [open, close] : {std::pair<std::string, std::string>{"<utterance>", "</utterance>"},
                                          std::pair<std::string, std::string>{"<発話>", "</発話>"}}) {
            // The size check keeps the subtraction below from wrapping around. For
            // "<utterance>hi</utterance>" the total is 25, the opening 11 and the closing 12, so 2
            // characters from position 11 remain: "hi". A prompt without an opening mark comes
            // back unchanged.
            if (text.rfind(open, 0) == 0 && text.size() >= open.size() + close.size()) {
                text = text.substr(open.size(), text.size() - open.size() - close.size());
            }
        }
        return LanguageModelResponse::answer(text);
    }

private:
    std::shared_ptr<World> m_world;
};

class FakeModel final : public LanguageModel {
public:
    explicit FakeModel(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}
    std::shared_ptr<LanguageModelSession> makeSession(std::string) override {
        return std::make_shared<FakeSession>(m_world);
    }

private:
    std::shared_ptr<World> m_world;
};

// Leaves the callback in the World, where press, release and escape call it directly on the test's
// thread. A tap made later replaces the callback, and tapsMade lets a test see that this happened.
class FakeTap final : public KeyboardEventTap {
public:
    explicit FakeTap(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}
    ~FakeTap() override { invalidate(); }
    bool create(Callback callback) override {
        ++m_world->tapsMade;
        m_world->tapCallback = std::move(callback);
        return true;
    }
    void setEnabled(bool) override {}
    void invalidate() override {}
    bool rightOptionIsLevel3Shift() override { return m_world->rightAltIsAltGr; }

private:
    std::shared_ptr<World> m_world;
};

class FakeSleep final : public SystemSleep {
public:
    explicit FakeSleep(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}
    void setWillSleepHandler(std::function<void()> handler) override {
        m_world->sleepHandler = std::move(handler);
    }

private:
    std::shared_ptr<World> m_world;
};

class FakeLoginItem final : public LoginItem {
public:
    explicit FakeLoginItem(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}
    // Counts the attempt whether or not it succeeds; registerSucceeds decides the result of
    // registering and unregistering alike.
    bool registerItem() override {
        ++m_world->registrations;
        return m_world->registerSucceeds;
    }
    bool unregisterItem() override {
        ++m_world->unregistrations;
        return m_world->registerSucceeds;
    }
    std::string failureReason() const override { return m_world->loginItemFailureReason; }

private:
    std::shared_ptr<World> m_world;
};

class FakeSounds final : public Sounds {
public:
    explicit FakeSounds(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}
    void play(std::string_view name) override { m_world->sounds.emplace_back(name); }

private:
    std::shared_ptr<World> m_world;
};

// Settings storage in two maps, one for data and one for flags. With writesKept off, setData drops
// the write and lastWriteKept reports it, while flags are still stored.
class FakeDefaults final : public KeyValueStore {
public:
    explicit FakeDefaults(std::shared_ptr<World> world)
        : m_world(std::move(world)) {}
    std::optional<Bytes> data(const std::string& key) override {
        auto found = m_world->data.find(key);
        return found == m_world->data.end() ? std::nullopt : found->second;
    }
    void setData(const std::string& key, const std::optional<Bytes>& value) override {
        if (!m_world->writesKept) {
            return;
        }
        // Writing no value removes the key, so a later read finds it missing.
        if (value) {
            m_world->data[key] = value;
        } else {
            m_world->data.erase(key);
        }
    }
    // A flag that was never set reads as false.
    bool boolValue(const std::string& key) override {
        auto found = m_world->flags.find(key);
        return found != m_world->flags.end() && found->second;
    }
    void setBool(const std::string& key, bool value) override { m_world->flags[key] = value; }
    bool lastWriteKept() override { return m_world->writesKept; }
    // Clears the key from both maps, since the same name may be used in either.
    void remove(const std::string& key) override {
        m_world->flags.erase(key);
        m_world->data.erase(key);
    }

private:
    std::shared_ptr<World> m_world;
};

} // namespace

ControllerRig::ControllerRig(std::function<void(WordloomSettings&)> configure,
                             std::optional<std::vector<HistoryItem>> storedHistory,
                             std::function<void(World&)> prepareWorld) {
    // Each fake shares ownership of the World, so it stays alive for as long as any fake does.
    std::shared_ptr<World> w = m_world;
    m_platform.audio = std::make_unique<FakeAudioSystem>(w);
    m_platform.speech = std::make_unique<FakeSpeechPlatform>(w);
    m_platform.tokenizer = std::make_unique<FakeTokenizer>();
    m_platform.accessibility = std::make_unique<FakeAccessibility>(w);
    m_platform.workspace = std::make_unique<FakeWorkspace>(w);
    m_platform.pasteboard = std::make_unique<FakePasteboard>(w);
    m_platform.keystrokes = std::make_unique<FakeKeystrokes>(w);
    m_platform.makeKeyboardTap = [w] { return std::make_unique<FakeTap>(w); };
    m_platform.languageModel = std::make_shared<FakeModel>(w);
    m_platform.sleep = std::make_unique<FakeSleep>(w);
    m_platform.loginItem = std::make_unique<FakeLoginItem>(w);
    m_platform.sounds = std::make_unique<FakeSounds>(w);
    m_platform.permissions = std::make_unique<Permissions>();
    m_platform.defaults = std::make_unique<FakeDefaults>(w);
    m_platform.preferredLanguages = {"en-US"};

    // Starts from the defaults for the preferred languages and then fixes what the tests depend
    // on. With a threshold of 0 no transcript is too short to be polished. configure runs
    // afterwards and can override any of it.
    WordloomSettings settings = WordloomSettings::load(std::nullopt, m_platform.preferredLanguages);
    settings.hotkey = HotkeyChoice::rightControl;
    settings.language = RecognitionLanguage::english;
    settings.skipPolishingBelowCharacters = 0;
    if (configure) {
        configure(settings);
    }
    // Settings and the onboarding flag are stored before the model is made, so that it finds them
    // when it reads its defaults.
    w->data["settings"] = settings.encoded();
    w->flags["onboardingCompleted"] = true;
    // No stored history writes no file, while an empty list writes a file without items; the model
    // can meet either case.
    if (storedHistory) {
        HistoryStore::save(WordloomHistory{*storedHistory}.encoded(), historyFile());
    }
    // Runs last before the model exists, so it can still change anything above that lives in the
    // World, the encoded settings included.
    if (prepareWorld) {
        prepareWorld(*w);
    }

    // The model's delays wait on the rig's clock and not on real time, so they end only when that
    // clock is advanced.
    m_model = std::make_unique<AppModel>(m_platform, historyFile(),
                                         [this](std::chrono::milliseconds d) { return m_clock.wait(d); });
    // Connected before start(), so that state changes made while starting are recorded as well.
    QObject::connect(m_model.get(), &AppModel::stateChanged,
                     [this] { m_states.push_back(m_model->state()); });
    m_model->start();
}

ControllerRig::~ControllerRig() {
    // Opens the gates and answers held requests first; a job still blocked at a gate would keep
    // the wait for the thread pool from ending.
    drain();
    m_model.reset();
    // Detached jobs borrow the fakes (the recognizer warm-up among them): let them end first.
    QThreadPool::globalInstance()->waitForDone();
}

// One complete dictation. The key is released only after the recording state is reached; if that
// never happens, it returns false with the key still down. On true the controller is idle again
// and the results can be checked.
bool ControllerRig::dictate(double at, double holdSeconds) {
    press(at);
    if (!waitUntil([this] { return m_model->state() == FlowState::recording(); })) {
        return false;
    }
    release(at + holdSeconds);
    return drain();
}

// Reads the hotkey from the model's current settings, so it follows a change of key. The time is
// in seconds and must not be negative: 2.5 becomes 2500000000 nanoseconds. Hold lengths come from
// these stamps alone, so a release at 0.05 after a press at 0 is a quick tap however long the test
// really took.
void ControllerRig::press(double at) {
    m_world->tapCallback(KeyboardTapEvent{KeyboardTapEvent::flagsChanged, 0,
                                          m_model->settings().hotkey.flagMask(),
                                          static_cast<uint64_t>(at * 1e9)});
}

// No flags set means that no modifier is down, which releases whichever hotkey was pressed.
void ControllerRig::release(double at) {
    m_world->tapCallback(
        KeyboardTapEvent{KeyboardTapEvent::flagsChanged, 0, 0, static_cast<uint64_t>(at * 1e9)});
}

void ControllerRig::escape(double at) {
    m_world->tapCallback(KeyboardTapEvent{KeyboardTapEvent::keyDown, KeyboardTapEvent::keyCodeEscape, 0,
                                          static_cast<uint64_t>(at * 1e9)});
    m_world->tapCallback(KeyboardTapEvent{KeyboardTapEvent::keyUp, KeyboardTapEvent::keyCodeEscape, 0,
                                          static_cast<uint64_t>(at * 1e9)});
}

void ControllerRig::sleep() {
    m_world->sleepHandler();
}

// The microphone is marked unusable before any observer runs, so an observer that asks for the
// input format already sees the loss.
void ControllerRig::loseMicrophone() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard guard(m_world->mutex);
        m_world->microphoneUsable = false;
        // Handlers are copied and called after the lock is gone: one of them may add or remove
        // observers, which would change the map during this loop.
        for (auto& [id, observer] : m_world->configurationObservers) {
            observers.push_back(observer);
        }
    }
    for (auto& observer : observers) {
        observer();
    }
}

// Reads the file itself and not the model's history, so it shows what was really saved. A missing
// file gives no value, which differs from a file with an empty list.
std::optional<std::vector<HistoryItem>> ControllerRig::storedItems() const {
    std::ifstream in(historyFile(), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return WordloomHistory::load(bytes).items;
}

// Keeps the event loop running in slices of 5 ms, since the controller needs it to make progress.
// The condition is asked again after each slice and before the deadline is judged, so one that
// became true in the last slice still counts.
bool ControllerRig::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        test::processEventsFor(std::chrono::milliseconds(5));
    }
    return true;
}

void ControllerRig::answerHeld(std::optional<std::string> failure) {
    std::deque<std::shared_ptr<QPromise<LanguageModelResponse>>> held;
    std::vector<std::string> prompts;
    {
        std::lock_guard guard(m_world->mutex);
        // Takes all held promises in one step, so none is completed twice, and calling this with
        // nothing held does nothing.
        held.swap(m_world->heldAnswers);
        prompts = m_world->prompts;
    }
    // Completed outside the lock, because a continuation of the future may run inside finish() and
    // call back into a fake. Every held request gets the answer to the latest prompt, not to its
    // own.
    for (auto& promise : held) {
        promise->addResult(FakeSession::answerFor(prompts.empty() ? "" : prompts.back(), failure));
        promise->finish();
    }
}

// At rest means that nothing is left that could still change a result: no busy lifecycle, live
// generation, running task, running microphone or pending delay, and a state back at idle, so that
// no message is still showing.
bool ControllerRig::quiet() const {
    std::lock_guard guard(m_world->mutex);
    return !m_model->lifecycle().isBusy() && m_model->liveGenerationCount() == 0 &&
           m_model->runningTasks() == 0 && m_model->state() == FlowState::idle() &&
           m_world->enginesRunning == 0 && m_clock.pending() == 0;
}

// Lists the values that quiet() depends on, for a test's failure message, so that a controller
// that does not settle shows what it is stuck on.
std::string ControllerRig::describe() const {
    std::lock_guard guard(m_world->mutex);
    const auto g = m_model->lifecycle().phase().generation();
    return "phase of " + (g ? std::to_string(*g) : std::string("none")) + " (index " +
           std::to_string(m_model->lifecycle().phase().value.index()) + "), state " +
           std::to_string(int(m_model->state().kind)) + " " + m_model->state().message + ", tasks " +
           std::to_string(m_model->runningTasks()) + ", generations " +
           std::to_string(m_model->liveGenerationCount()) + ", microphones " +
           std::to_string(m_world->enginesRunning) + ", waits " + std::to_string(m_clock.pending());
}

// The condition does work of its own: each pass frees whatever is held and then checks for rest.
// It repeats because work set free in one pass can start new delays that only a later pass can
// end.
bool ControllerRig::drain() {
    return waitUntil([this] {
        for (Gate* gate : {&m_world->microphone, &m_world->snapshot, &m_world->prepare, &m_world->recognizer,
                           &m_world->finishing, &m_world->paste}) {
            gate->release();
        }
        {
            std::lock_guard guard(m_world->mutex);
            // Must come before answerHeld: a request made after this is answered directly, and one
            // parked earlier is picked up just below, so none is left behind. Holding does not
            // come back by itself; a test that goes on must set it again.
            m_world->holdAnswers = false;
        }
        answerHeld();
        if (m_clock.pending() > 0) {
            // Jumps 2.5 seconds of the rig's clock per pass, so a 6 second delay takes three
            // passes and no such real wait.
            m_clock.advance(std::chrono::milliseconds(2500));
        }
        return quiet();
    });
}

// Searches from the newest state back, so an earlier message of the same kind is hidden by a later
// one. Without any state of that kind the result is empty, which tests read as nothing shown.
std::string ControllerRig::lastMessage(const std::vector<FlowState>& states, FlowState::Kind kind) {
    for (auto it = states.rbegin(); it != states.rend(); ++it) {
        if (it->kind == kind) {
            return it->message;
        }
    }
    return {};
}

} // namespace quillet::test
