#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SpeechAnalyzer.h"
#include "platform/linux/speech/AnalysisRun.h"

namespace quillet::platform {

// The embedded English recognizer. The acoustic model, dictionary and language model load once per
// process (about a second) and the loaded decoder is reused by the next recording. Contextual strings
// become a small phrase bigram model mixed into the stock model, and words the dictionary lacks get
// pronunciations from flite's CMU lexicon; a changed list is built in the background while capture
// starts. Partial hypotheses are published after every buffer; the final hypothesis when the input
// ends.
class SpeechAnalyzerPocketSphinx final : public SpeechAnalyzer {
public:
    // `modelDirectory` holds "en-us/", "en-us.lm.bin" and "cmudict-en-us.dict".
    explicit SpeechAnalyzerPocketSphinx(std::filesystem::path modelDirectory = defaultModelDirectory());
    ~SpeechAnalyzerPocketSphinx() override;

    static std::filesystem::path defaultModelDirectory();
    // Whether the model files are present.
    static bool modelInstalled(const std::filesystem::path& modelDirectory);
    // Loads the shared decoder now, so that the first recording does not wait for it.
    static void preload(const std::filesystem::path& modelDirectory);
    // Loaded decoders of that model waiting for a recording.
    static std::size_t idleDecoders(const std::filesystem::path& modelDirectory);
    // The CMU phones flite gives for an English word ("quillet" → "K W IH L EH T"); empty when none.
    static std::string pronunciation(const std::string& word);

    void setContext(const std::vector<std::string>& contextualStrings) override;
    std::optional<AudioFormat> bestAvailableAudioFormat(const AudioFormat& considering) override;
    void prepareToAnalyze(const AudioFormat& format) override;
    void start(std::shared_ptr<AnalyzerInputStream> input) override;
    std::shared_ptr<TranscriptionResultStream> results() override { return m_run.results(); }
    void finalizeAndFinishThroughEndOfInput() override;
    void cancelAndFinishNow() override;

    // Waits until the phrase model for the last setContext is in place.
    void waitForBuild();

private:
    struct Decoder;

    std::filesystem::path m_modelDirectory;
    std::unique_ptr<Decoder, void (*)(Decoder*)> m_decoder;
    // Builds the phrase model of a changed word list on m_decoder; declared after it, so it is done
    // before the decoder is released.
    std::future<void> m_build;
    AnalysisRun m_run;
};

} // namespace quillet::platform
