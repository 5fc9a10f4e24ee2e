#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/AudioFormat.h"

namespace quillet::platform {

// A failure of the recognizer platform, with the text the user may see.
class SpeechPlatformError : public std::runtime_error {
public:
    explicit SpeechPlatformError(const std::string& description)
        : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

// The audio an analysis runs over: converted buffers in capture order, unbounded. The producer pushes
// from the audio thread (`yield`) and ends it (`finish`); the analysis thread pops. `cancel` wakes the
// consumer at once and drops what is queued.
class AnalyzerInputStream {
public:
    void yield(AudioPcmBufferPtr buffer);
    void finish();
    void cancel();

    // Blocks until a buffer, the end of the stream (nullptr) or a cancel (nullptr).
    AudioPcmBufferPtr next();
    // Everything queued now, without waiting (may be empty); `ended` tells whether the stream is over.
    std::vector<AudioPcmBufferPtr> drain(bool& ended);
    bool isCancelled() const;
    // Finished or cancelled (queued buffers may remain after a finish).
    bool isEnded() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<AudioPcmBufferPtr> m_items;
    bool m_finished = false;
    bool m_cancelled = false;
};

// One recognition result: the text so far of one segment, volatile until `isFinal`.
struct TranscriptionResult {
    std::string text;
    bool isFinal = false;
};

// The transcriber's results in order. The analysis publishes and ends it (with or without an error);
// the result task pops.
class TranscriptionResultStream {
public:
    void publish(TranscriptionResult result);
    void finish(std::exception_ptr error = nullptr);

    // Blocks until a result, or nothing at the end; rethrows the error the stream ended with.
    std::optional<TranscriptionResult> next();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<TranscriptionResult> m_items;
    bool m_finished = false;
    std::exception_ptr m_error;
};

// One on-device or local-server recognizer for one recording, in one language. The operations block
// and are called from background threads; `start` runs the analysis for the whole recording on the
// thread that calls it. Failures are thrown as SpeechPlatformError.
class SpeechAnalyzer {
public:
    virtual ~SpeechAnalyzer() = default;

    // Biases recognition towards these phrases (the user's words).
    virtual void setContext(const std::vector<std::string>& contextualStrings) = 0;
    // The format the recognizer takes, chosen with the microphone's format in mind; nothing when none.
    virtual std::optional<AudioFormat> bestAvailableAudioFormat(const AudioFormat& considering) = 0;
    virtual void prepareToAnalyze(const AudioFormat& format) = 0;
    // Runs the analysis over `input` until it ends or the analysis is cancelled, publishing to
    // `results()`, which ends when this returns.
    virtual void start(std::shared_ptr<AnalyzerInputStream> input) = 0;
    virtual std::shared_ptr<TranscriptionResultStream> results() = 0;
    // Waits until the analysis has turned everything it was given into final results and ended;
    // returns at once when the analysis was never started.
    virtual void finalizeAndFinishThroughEndOfInput() = 0;
    // Ends the analysis now, abandoning what is not yet recognized.
    virtual void cancelAndFinishNow() = 0;
};

// Which recognizer serves a language, and where a server backend listens.
struct SpeechRecognizerChoice {
    enum class Backend { none, pocketSphinx, embedded, whisperServer, openAiServer };
    Backend backend = Backend::none;
    std::string serverUrl; // "http://127.0.0.1:8080" for the server backends
    std::string model;     // the "model" field of the OpenAI-style request
    // The one host outside this machine the user allows servers on (the language model's allowed
    // host); empty: loopback only.
    std::string allowedHost;
    // The embedded backend's model: the id of a catalogued LanguageAsset (model/LanguageAsset.h), or
    // empty with `modelFolder` set to a folder of the user's own.
    std::string assetId;
    std::string modelFolder;
};

// The choice for a locale identifier ("ja_JP", "en_US") when the user has stored none: Japanese and
// English on the embedded recognizer with the catalogue's default model, every other language on
// nothing until a server is configured.
SpeechRecognizerChoice defaultSpeechRecognizerChoice(const std::string& localeIdentifier);

// The recognizer inventory of the platform: creation of analyzers and the check that what a language
// needs is in place. Shared by all recordings; thread-safe.
class SpeechPlatform {
public:
    virtual ~SpeechPlatform() = default;

    // Throws SpeechPlatformError, with a text telling the user what to set up, when the recognizer for
    // this locale cannot run (no backend chosen, model files missing, server not answering).
    virtual void checkAssets(const std::string& localeIdentifier) = 0;
    // The recognizer that serves this locale now: a passed checkAssets holds for this choice only, so a
    // changed backend or server is checked anew. Platforms without a user's choice give the default.
    virtual SpeechRecognizerChoice recognizerChoice(const std::string& localeIdentifier) {
        return defaultSpeechRecognizerChoice(localeIdentifier);
    }
    // Checks again that the recognizer of a passed checkAssets still runs, within about a second and
    // without sending audio; throws SpeechPlatformError as checkAssets does. Called before each
    // recording, so that a server that stopped is reported before the user speaks. Nothing to check by
    // default: what was installed stays installed.
    virtual void checkStillReady(const std::string& localeIdentifier) {}
    // A new analyzer for one recording; throws SpeechPlatformError when none can be made.
    virtual std::unique_ptr<SpeechAnalyzer> makeAnalyzer(const std::string& localeIdentifier) = 0;
    // Loads what the first recording in this locale would otherwise wait for, and nothing else.
    virtual void prewarm(const std::string& localeIdentifier) {}
};

} // namespace quillet::platform
