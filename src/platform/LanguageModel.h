#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <QFuture>

// The local text-generation engine as the polishing code sees it: a model hands out sessions, each
// holding fixed instructions; a session can be warmed up and asked for one complete, greedily decoded
// answer to a prompt. The engine itself (a server on this machine) is chosen by the platform setting.
namespace quillet::platform {

// One answer of a session: the model's text exactly as returned, or, when there is none, a Japanese
// description of the failure that tells the user what to do.
struct LanguageModelResponse {
    std::optional<std::string> content;
    std::string errorDescription;

    static LanguageModelResponse answer(std::string text) { return {std::move(text), {}}; }
    static LanguageModelResponse failure(std::string description) {
        return {std::nullopt, std::move(description)};
    }
};

// Thread-safe: sessions may be made, warmed up and asked from any thread, and several requests of one
// session may run at once.
class LanguageModelSession {
public:
    virtual ~LanguageModelSession() = default;

    // Asks the engine to get the model and this session's instructions ready ahead of the first
    // request. Returns at once; the warm-up runs in the background and its failures are ignored.
    virtual void prewarm() = 0;

    // One complete answer to `prompt`, decoded greedily. The future always ends with a response (never
    // cancelled, never empty) and may finish on any thread. Once `stop` is requested the request in
    // progress is aborted (its connection closed) and the future finishes soon after with a failure.
    virtual QFuture<LanguageModelResponse> respond(std::string prompt, std::stop_token stop) = 0;
};

class LanguageModel {
public:
    virtual ~LanguageModel() = default;

    // A session that applies `instructions` to every request. Cheap: nothing is sent until prewarm or
    // respond.
    virtual std::shared_ptr<LanguageModelSession> makeSession(std::string instructions) = 0;
};

} // namespace quillet::platform
