#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QFuture>
#include <QUrl>

#include "common/Logging.h"
#include "platform/LanguageModel.h"
#include "platform/LanguageModelSetting.h"
#include "platform/linux/http/LocalHttpClient.h"

// The request path every engine backend (llama-server, Ollama) shares: where the engine listens,
// sending a JSON request within its bounds, cancelling it, and turning the exchange into a
// LanguageModelResponse with a description a user can act on. A backend adds only its EngineDialect:
// the bodies of its requests and the reading of its answers.
namespace quillet::platform {

struct EngineEndpoint {
    std::string engineName;  // as shown to the user: "llama-server", "Ollama"
    std::string address;     // the configured base address, as shown to the user
    std::string allowedHost; // the one host off this machine the user allows
    QUrl baseUrl;
    std::shared_ptr<LocalHttpClient> http;

    // The base address with `path` appended to whatever path it already has.
    QUrl url(const QString& path) const;
};

// Reads the answer text out of an engine's successful JSON answer, or nothing when it is not there.
using ContentReader = std::function<std::optional<std::string>(const nlohmann::json& answer)>;

// Warm-up requests may take as long as loading a model does, but not forever.
inline constexpr std::chrono::milliseconds warmUpTimeLimit = std::chrono::minutes(5);

// Requests for an answer are bounded by their caller's stop token; this only catches a connection that
// stays open long after every caller has given up.
inline constexpr std::chrono::milliseconds answerTimeLimit = std::chrono::minutes(10);

// A rewrite of one utterance is a few kilobytes at most.
inline constexpr qsizetype maximumAnswerBytes = 2 * 1024 * 1024;

// The JSON text of `body`. Never fails: text that is not UTF-8 is replaced rather than rejected.
QByteArray encodeRequest(const nlohmann::json& body);

// POSTs `body` and turns the exchange into a response. The future finishes on the client's network
// thread.
QFuture<LanguageModelResponse> requestAnswer(const EngineEndpoint& endpoint, const QString& path,
                                             const nlohmann::json& body, std::stop_token stop,
                                             ContentReader readContent);

// POSTs `body` for its side effect on the engine (a warm-up); the answer is read only for the log.
QFuture<void> requestWarmUp(const EngineEndpoint& endpoint, const QString& path, const nlohmann::json& body);

// The error text of an engine's error answer: {"error": "text"} (Ollama) or {"error": {"message":
// "text"}} (llama-server, OpenAI style). Empty when there is none; shortened to a readable length.
std::string engineErrorMessage(const QByteArray& body);

// The description when the answer arrived but could not be read.
std::string describeUnreadableAnswer(const std::string& engine);

// Whether `bytes` are well-formed UTF-8 (engine answers are passed on as UTF-8 text).
bool isValidUtf8(const std::string& bytes);

// What one engine backend decides. Read on the HTTP client's network thread (answers are parsed
// there), so a dialect holds plain values only, never the client.
class EngineDialect {
public:
    virtual ~EngineDialect() = default;

    // The chat endpoint every request of the backend goes to, appended to the configured address.
    virtual QString chatPath() const = 0;
    // The request for one greedily decoded answer to `prompt` under `instructions`.
    virtual nlohmann::json answerRequest(const std::string& instructions,
                                         const std::string& prompt) const = 0;
    // The warm-up, sent one request after the other, each once the previous one was answered.
    virtual std::vector<nlohmann::json> warmUpRequests(const std::string& instructions) const = 0;
    // The answer text of a successful answer; nothing when it is not there.
    virtual std::optional<std::string> answerContent(const nlohmann::json& answer) const = 0;
};

// A language model behind an engine server: its sessions send the dialect's requests to the
// configured address through the shared request path above.
class EngineLanguageModel : public LanguageModel {
public:
    ~EngineLanguageModel() override;

    std::shared_ptr<LanguageModelSession> makeSession(std::string instructions) final;

protected:
    // `engineName` as shown to the user; `setting.effectiveAddress()` must be a permitted address (the
    // loader checks).
    EngineLanguageModel(std::string engineName, const LanguageModelSetting& setting,
                        std::shared_ptr<LocalHttpClient> http, std::shared_ptr<const EngineDialect> dialect);

private:
    // Shared with the sessions, which may outlive the model.
    std::shared_ptr<const EngineEndpoint> m_endpoint;
    std::shared_ptr<const EngineDialect> m_dialect;
};

} // namespace quillet::platform
