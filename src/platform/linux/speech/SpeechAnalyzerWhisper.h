#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/SpeechAnalyzer.h"
#include "platform/linux/speech/AnalysisRun.h"

namespace quillet::platform {

// The embedded recognizer on whisper.cpp, for Japanese and English. A model (a converted file, see
// WhisperModelConverter) loads once and stays loaded for the recordings that follow; each recording
// has its own decoding state. Whisper decodes whole stretches of audio rather than a stream, so the
// live text comes from decoding the open recording again every few hundred milliseconds on the
// analysis thread, and the final text from one decode of the whole recording once the input ends; a
// decode for the live text still running then is abandoned, so that it never delays the final one.
class SpeechAnalyzerWhisper final : public SpeechAnalyzer {
public:
    // `model` is a converted model file; `language` whisper's code ("ja", "en").
    SpeechAnalyzerWhisper(std::filesystem::path model, std::string language);
    ~SpeechAnalyzerWhisper() override;

    // Loads the model now (about 0.1-1 s), so that the first recording does not wait for it. Only one
    // model stays loaded: loading another frees the one before once no recording uses it.
    static void preload(const std::filesystem::path& model);
    // Frees the loaded model once no recording uses it.
    static void unload();
    // The model loaded and kept for the next recording, if any.
    static std::filesystem::path loadedModel();

    void setContext(const std::vector<std::string>& contextualStrings) override;
    std::optional<AudioFormat> bestAvailableAudioFormat(const AudioFormat& considering) override;
    void prepareToAnalyze(const AudioFormat& format) override;
    void start(std::shared_ptr<AnalyzerInputStream> input) override;
    std::shared_ptr<TranscriptionResultStream> results() override { return m_run.results(); }
    void finalizeAndFinishThroughEndOfInput() override;
    void cancelAndFinishNow() override;

private:
    struct Model;
    struct State;

    std::filesystem::path m_modelPath;
    std::string m_language;
    std::string m_prompt;
    std::vector<std::string> m_phrases;
    std::shared_ptr<Model> m_model;
    std::unique_ptr<State> m_state;
    std::atomic<bool> m_cancelled{false};
    AnalysisRun m_run;
};

} // namespace quillet::platform
