#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/SpeechAnalyzer.h"
#include "platform/linux/http/LocalHttpClient.h"
#include "platform/linux/speech/AnalysisRun.h"

namespace quillet::platform {

// A recognizer behind a local HTTP server: whisper.cpp's whisper-server (POST /inference) or an
// OpenAI-style server (POST /v1/audio/transcriptions), reached through the application's HTTP client
// and its address rule. While the user speaks, the recent audio is re-decoded at a bounded rate (one
// request at a time, at least `partialInterval` apart) for volatile results; after the end of the input
// the whole recording is decoded once more for the final text. The requests block the analysis thread
// (never the network thread); a cancel aborts the request in flight.
//
// The live decodes cover at most `partialWindow` of audio: once the audio since the window's start
// grows past it, the window is closed at its quietest moment, its text kept, and a new window begins
// there. So each live request uploads a bounded amount however long the recording runs, while the
// volatile text still shows everything said so far.
class SpeechAnalyzerServer final : public SpeechAnalyzer {
public:
    enum class Api { whisperServer, openAi };

    struct Options {
        Api api = Api::whisperServer;
        std::string serverUrl;   // "http://127.0.0.1:8080"
        std::string allowedHost; // the one host off this machine the user allows; empty: loopback only
        std::string model;       // OpenAI-style "model" field
        std::string language;    // "ja", "en"
        std::chrono::milliseconds partialInterval{1000};
        std::chrono::milliseconds partialWindow{30000};
        std::chrono::milliseconds requestTimeout{60000};
    };

    SpeechAnalyzerServer(Options options, std::shared_ptr<LocalHttpClient> http);
    ~SpeechAnalyzerServer() override;

    // Throws SpeechPlatformError with a text for the user when `options.serverUrl` is outside the
    // address rule; nothing is sent then.
    static void checkAddress(const Options& options);
    // Whether the server answers and has a model loaded; throws SpeechPlatformError saying what is
    // wrong otherwise. Blocks for at most `timeout`.
    static void checkServer(const Options& options, LocalHttpClient& http,
                            std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // 16-bit PCM WAV of mono float samples.
    static std::string wavFile(std::span<const float> samples, int sampleRate);

    void setContext(const std::vector<std::string>& contextualStrings) override;
    std::optional<AudioFormat> bestAvailableAudioFormat(const AudioFormat& considering) override;
    void prepareToAnalyze(const AudioFormat& format) override;
    void start(std::shared_ptr<AnalyzerInputStream> input) override;
    std::shared_ptr<TranscriptionResultStream> results() override { return m_run.results(); }
    void finalizeAndFinishThroughEndOfInput() override;
    void cancelAndFinishNow() override;

private:
    struct Decoded;
    Decoded decode(std::span<const float> audio, std::stop_token stop) const;

    Options m_options;
    std::shared_ptr<LocalHttpClient> m_http;
    std::string m_prompt;
    AnalysisRun m_run;
    std::stop_source m_cancelled;     // every request of the run gives way
    std::stop_source m_endOfPartials; // the live request in flight gives way to the final one
};

} // namespace quillet::platform
