#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SpeechAnalyzer.h"
#include "platform/linux/speech/AnalysisRun.h"

namespace quillet::platform {

// A recognizer behind a local HTTP server: whisper.cpp's whisper-server (POST /inference) or an
// OpenAI-style server (POST /v1/audio/transcriptions). The audio so far is sent as a 16 kHz WAV: while
// the user speaks it is re-decoded at a bounded rate (one request at a time, at least
// `partialInterval` apart) for volatile results, and once more after the end of the input for the
// final text. The requests run on the analysis thread with an event loop of their own; a cancel aborts
// the request in flight.
class SpeechAnalyzerServer final : public SpeechAnalyzer {
public:
    enum class Api { whisperServer, openAi };

    struct Options {
        Api api = Api::whisperServer;
        std::string serverUrl; // "http://127.0.0.1:8080"
        std::string model;     // OpenAI-style "model" field
        std::string language;  // "ja", "en"
        std::chrono::milliseconds partialInterval{1000};
        std::chrono::milliseconds requestTimeout{60000};
    };

    explicit SpeechAnalyzerServer(Options options);
    ~SpeechAnalyzerServer() override;

    // Whether the server answers and has a model loaded; throws SpeechPlatformError saying what is
    // wrong otherwise. Blocks for at most `timeout`.
    static void checkServer(const Options& options,
                            std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // 16-bit PCM WAV of mono float samples.
    static std::string wavFile(const std::vector<float>& samples, int sampleRate);

    void setContext(const std::vector<std::string>& contextualStrings) override;
    std::optional<AudioFormat> bestAvailableAudioFormat(const AudioFormat& considering) override;
    void prepareToAnalyze(const AudioFormat& format) override;
    void start(std::shared_ptr<AnalyzerInputStream> input) override;
    std::shared_ptr<TranscriptionResultStream> results() override { return m_run.results(); }
    void finalizeAndFinishThroughEndOfInput() override;
    void cancelAndFinishNow() override;

private:
    struct Request;

    Options m_options;
    std::string m_prompt;
    AnalysisRun m_run;
};

} // namespace quillet::platform
