#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/LanguageModel.h"

namespace quillet::platform {

class LlamaEngine;

// The language model run inside this process by libllama. The model is loaded on first use (a
// warm-up or a request) and kept for the life of the object.
//
// A session's instructions are the system message of the model's chat template, their worked
// examples played after it as chat turns (ChatPrompt). Warming a session up evaluates that part into
// the engine's context, so that a request of a session with the same
// instructions (and the same generation settings) only reads the utterance before it answers; a
// request of any other session evaluates its own instructions first, which replaces the state held.
// Decoding is greedy and at most a few tokens more than twice the utterance's length, so the same
// dictation gives the same text and a runaway answer ends; runs copied from the utterance are checked
// several tokens per step. The answer is the rewrite alone: what a small model adds after it (a blank
// line and a comment, the utterance's tags, a repeated sentence) is cut, and an echoed opening tag
// dropped.
//
// Threads: every warm-up and request runs in order on the engine's own thread (inference keeps its
// cores busy; it must not starve the shared pool). Requests may be made from any thread; a stop
// request aborts the evaluation or generation in progress within one step.
class LanguageModelLlama final : public LanguageModel {
public:
    struct Options {
        // A GGUF file, or a folder holding one ("converted-model.gguf" first, else any *.gguf), or a
        // folder holding a Hugging Face checkpoint, which is converted into "converted-model.gguf"
        // there on first use.
        std::filesystem::path model;
        // The folder must hold the installer's "installed.json" before anything in it is read.
        bool requireInstalledMarker = false;
        // Shown in failures ("the model … is not installed").
        std::string displayName;
        // Tokens the context holds: instructions, utterance and answer together.
        int contextTokens = 4096;
        // Inference threads; 0: the cores this process may run on, at most four.
        int threads = 0;
    };

    // What the last request did, for the log and for tests of the prepared state.
    struct RequestStatistics {
        int reusedTokens = 0;    // instruction tokens found already evaluated
        int evaluatedTokens = 0; // prompt tokens evaluated for the request
        int generatedTokens = 0;
        bool aborted = false;
    };

    explicit LanguageModelLlama(Options options);
    ~LanguageModelLlama() override;

    LanguageModelLlama(const LanguageModelLlama&) = delete;
    LanguageModelLlama& operator=(const LanguageModelLlama&) = delete;

    std::shared_ptr<LanguageModelSession> makeSession(std::string instructions) override;

    RequestStatistics lastRequest() const;
    // Warm-ups finished so far (whether or not the model could be loaded), and tokens generated so far by all
    // requests, for tests and benchmarks.
    int finishedWarmUps() const;
    int generatedTokens() const;

private:
    std::shared_ptr<LlamaEngine> m_engine;
};

} // namespace quillet::platform
