#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QFuture>
#include <QFutureInterface>
#include <QPromise>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "dictation/AppModel.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

// Fakes of every platform facility the controller uses, and a rig that builds the controller over them.
// The fakes that stand for slow platform work (microphone start, focus snapshot, session warm-up,
// recognizer preparation, final transcript, polishing answer, paste) pass through a Gate, so that a
// test can hold a dictation at any of its waits, act, and let it go on.
namespace quillet::test {

// A point where a fake's call can be held. `hold()` arms it for the next arrival only: that call waits
// (on whatever thread it runs) until `release()`; every other call passes straight through.
class Gate {
public:
    void hold() {
        std::lock_guard guard(m_mutex);
        m_armed = true;
    }
    // Lets every held call go on, and disarms the gate.
    void release() {
        std::lock_guard guard(m_mutex);
        if (m_waiting > 0) {
            ++m_round;
            m_changed.notify_all();
        }
        m_armed = false;
    }
    void pass() {
        std::unique_lock guard(m_mutex);
        ++m_arrivals;
        if (!m_armed) {
            return;
        }
        m_armed = false;
        const uint64_t round = m_round;
        ++m_waiting;
        m_changed.wait(guard, [&] { return m_round != round; });
        --m_waiting;
    }
    bool waiting() const {
        std::lock_guard guard(m_mutex);
        return m_waiting > 0;
    }
    int arrivals() const {
        std::lock_guard guard(m_mutex);
        return m_arrivals;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    int m_waiting = 0;
    uint64_t m_round = 0; // advanced by every release that lets calls go
    int m_arrivals = 0;
};

// Everything the fakes share with the test. Knobs are read by the fakes at the moment of the call.
struct World {
    std::mutex mutex;
    Gate microphone, snapshot, prepare, recognizer, finishing, paste;

    // Microphone
    bool microphoneUsable = true;
    std::optional<std::string> microphoneStartFailure;
    int enginesMade = 0;
    int enginesRunning = 0;
    std::map<int, std::function<void()>> configurationObservers;
    int nextObserver = 1;

    // Recognizer
    std::string transcript = "hello world from the test";
    // Each microphone hears its own number (the n-th engine made belongs to recording generation n)
    // and the recognizer appends it to the transcript, so that every paste names its recording.
    bool numberTranscripts = false;
    std::optional<std::string> recognizerFailure;
    std::optional<std::string> assetFailure;
    std::optional<std::string> transcriptFailure;
    std::vector<std::vector<std::string>> contexts;

    // Focus and the text field
    bool hasFrontmost = true;
    bool secureField = false;
    bool trusted = true;
    int fieldIdentity = 1; // a new value is a new focused element
    std::string fieldValue;

    // Pasteboard and keystrokes
    std::vector<std::string> pasted; // the text of every posted paste
    std::string pasteboardText = "previous clipboard";
    int64_t changeCount = 0;

    // Language model
    bool holdAnswers = false;
    std::optional<std::string> modelFailure;
    std::vector<std::string> prompts;
    std::deque<std::shared_ptr<QPromise<platform::LanguageModelResponse>>> heldAnswers;

    std::vector<std::string> sounds;
    bool registerSucceeds = true;
    std::string loginItemFailureReason; // what the login item says after a failure
    bool writesKept = true;             // false: the settings store fails every write
    int registrations = 0;
    int unregistrations = 0;
    std::function<void()> sleepHandler;
    int tapsMade = 0;
    bool rightAltIsAltGr = false;                   // what the tap says of the layout's right Alt
    std::vector<platform::AudioSource> microphones; // what the audio system lists
    std::string preferredMicrophone;                // what the controller told it to use
    std::vector<platform::RunningApplication> runningApplications; // what the workspace lists
    std::function<void(const platform::KeyboardTapEvent&)> tapCallback;
    std::map<std::string, std::optional<Bytes>> data;
    std::map<std::string, bool> flags;
};

// Waits handed out by the controller, on a clock that moves only when the test says so.
class VirtualClock {
public:
    QCoro::Task<bool> wait(std::chrono::milliseconds duration) {
        QFutureInterface<void> promise;
        promise.reportStarted();
        QFuture<void> done = promise.future();
        m_waiters.push_back({m_now + duration, promise});
        co_await done;
        const bool finished = true;
        co_return finished;
    }
    // Moves the clock; the waits that are due end (their coroutines resume from the event loop).
    void advance(std::chrono::milliseconds by) {
        m_now += by;
        std::vector<Waiter> due;
        std::erase_if(m_waiters, [&](Waiter& w) {
            if (w.due <= m_now) {
                due.push_back(w);
                return true;
            }
            return false;
        });
        for (Waiter& w : due) {
            w.promise.reportFinished();
        }
    }
    std::size_t pending() const { return m_waiters.size(); }
    std::chrono::milliseconds now() const { return m_now; }

private:
    struct Waiter {
        std::chrono::milliseconds due;
        QFutureInterface<void> promise;
    };
    std::chrono::milliseconds m_now{0};
    std::vector<Waiter> m_waiters;
};

// The controller over the fakes, with the hotkey at right Control and settings chosen by the test.
class ControllerRig {
public:
    // `storedHistory`: written as the history file before the controller is made.
    explicit ControllerRig(std::function<void(WordloomSettings&)> configure = {},
                           std::optional<std::vector<HistoryItem>> storedHistory = std::nullopt,
                           std::function<void(World&)> prepareWorld = {});
    ~ControllerRig();

    World& world() { return *m_world; }
    AppModel& model() { return *m_model; }
    VirtualClock& clock() { return m_clock; }
    const std::vector<FlowState>& states() const { return m_states; }
    std::filesystem::path historyFile() const { return m_directory.path() / "history.json"; }
    // The items in the history file, or nothing when there is no file. Read directly rather than
    // through HistoryStore::read, which clears unfinished saves and so must run on the history
    // executor only: from the test thread it could delete the temporary file of a save in progress.
    std::optional<std::vector<HistoryItem>> storedItems() const;

    // One whole dictation held for `holdSeconds` from `at`, run until the controller rests again.
    bool dictate(double at = 0, double holdSeconds = 1.0);

    // Typing on the fake keyboard; `at` is the event time in seconds (the gesture rules read it).
    void press(double at);
    void release(double at);
    void escape(double at);
    void sleep();
    void loseMicrophone();

    // Spins the event loop until `done` holds; false after `timeout`.
    bool waitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Releases every gate and held answer and lets virtual time run until the controller is idle with
    // nothing of any recording left and every microphone closed.
    bool drain();
    bool quiet() const;
    // What keeps the controller from resting, for failure messages.
    std::string describe() const;
    void answerHeld(std::optional<std::string> failure = std::nullopt);

    static std::string lastMessage(const std::vector<FlowState>& states, FlowState::Kind kind);

private:
    std::shared_ptr<World> m_world = std::make_shared<World>();
    TemporaryDirectory m_directory;
    platform::Platform m_platform;
    VirtualClock m_clock;
    std::unique_ptr<AppModel> m_model;
    std::vector<FlowState> m_states;
};

} // namespace quillet::test
