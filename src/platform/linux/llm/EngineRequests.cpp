/*
 * Carries a session's instructions and prompts to an engine as JSON POSTs and turns what comes
 * back into answer text or a failure described for the user. The dialect supplies the path, the
 * request bodies and the reading of the answer, while the code here adds the address, the limits
 * and the error handling. A prompt goes from the session through the request builder to the HTTP
 * client, and the answer is read in a continuation on the client's network thread. Model and
 * sessions share one endpoint and one dialect, so a session keeps working after its model is gone.
 */
#include "platform/linux/llm/EngineRequests.h"

#include <QStringDecoder>

#include "common/Localization.h"

namespace quillet::platform {
namespace {

// Enough of an engine's error message to say what went wrong, without filling the status bar.
constexpr qsizetype maximumErrorMessageCharacters = 200;

// Line breaks and runs of white space become single spaces before measuring, so a multi-line
// message fits on one line. The limit counts UTF-16 units without the ellipsis: 201 units come out
// as the first 200 plus "…".
std::string shortened(const std::string& text) {
    const QString full = QString::fromStdString(text).simplified();
    if (full.size() <= maximumErrorMessageCharacters) {
        return full.toStdString();
    }
    QString cut = full.left(maximumErrorMessageCharacters);
    // A character outside the basic plane takes two units. If the cut falls between them, the lone
    // first half cannot become valid UTF-8, so it goes too, leaving 199 units and the ellipsis.
    if (cut.back().isHighSurrogate()) {
        cut.chop(1);
    }
    return (cut + QStringLiteral("…")).toStdString();
}

// What the reading of an answer needs to know about the engine. Deliberately without the HTTP client:
// the reading runs on the client's network thread, which must never hold the client's last reference.
struct EngineName {
    std::string engineName;
    std::string address;
};

LanguageModelResponse responseOf(const HttpResponse& exchange, const EngineName& endpoint,
                                 const ContentReader& readContent) {
    // Only a complete answer with a status outside 2xx can carry the engine's own words; for the
    // other failures the body is empty and the failure kind alone describes what happened.
    if (!exchange.succeeded()) {
        const std::string message = exchange.failure == HttpResponse::Failure::none
                                        ? engineErrorMessage(exchange.body)
                                        : std::string();
        return LanguageModelResponse::failure(
            describeHttpFailure(exchange, endpoint.engineName, endpoint.address, message));
    }
    // With exceptions switched off, malformed JSON yields a discarded value, which is tested next,
    // instead of throwing inside the continuation.
    const nlohmann::json answer =
        nlohmann::json::parse(exchange.body.begin(), exchange.body.end(), nullptr, false);
    if (answer.is_discarded()) {
        return LanguageModelResponse::failure(describeUnreadableAnswer(endpoint.engineName));
    }
    // A 2xx answer can still hold an error object, so this comes before the content is read. An
    // "error" without usable text gives an empty message and leaves the decision to the reader.
    if (const std::string message = engineErrorMessage(exchange.body); !message.empty()) {
        return LanguageModelResponse::failure(
            describeHttpFailure(exchange, endpoint.engineName, endpoint.address, message));
    }
    std::optional<std::string> content = readContent(answer);
    // An empty string from the reader counts as an answer; only a missing value or malformed UTF-8
    // is unreadable.
    if (!content || !isValidUtf8(*content)) {
        return LanguageModelResponse::failure(describeUnreadableAnswer(endpoint.engineName));
    }
    return LanguageModelResponse::answer(std::move(*content));
}

} // namespace

// Appends `path` to the base address's own path. Trailing slashes are dropped first, so a base
// path "/v1/" with "/x" gives "/v1/x", not "/v1//x". `path` must bring its leading slash, as none
// is added.
QUrl EngineEndpoint::url(const QString& path) const {
    QUrl result = baseUrl;
    QString basePath = result.path();
    while (basePath.endsWith('/')) {
        basePath.chop(1);
    }
    result.setPath(basePath + path);
    return result;
}

QByteArray encodeRequest(const nlohmann::json& body) {
    // The replace handler substitutes malformed UTF-8 in the instructions or prompt, where the
    // default handler would throw.
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

namespace {

HttpRequest jsonPost(const EngineEndpoint& endpoint, const QString& path, const nlohmann::json& body,
                     std::chrono::milliseconds timeLimit) {
    HttpRequest request;
    request.method = HttpRequest::Method::post;
    request.url = endpoint.url(path);
    request.allowedHost = endpoint.allowedHost;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = encodeRequest(body);
    request.maximumAnswerBytes = maximumAnswerBytes;
    request.timeLimit = timeLimit;
    return request;
}

} // namespace

QFuture<LanguageModelResponse> requestAnswer(const EngineEndpoint& endpoint, const QString& path,
                                             const nlohmann::json& body, std::stop_token stop,
                                             ContentReader readContent) {
    // The continuation owns copies of the names and the reader, so `endpoint` need only live until
    // this call returns.
    return endpoint.http->send(jsonPost(endpoint, path, body, answerTimeLimit), std::move(stop))
        .then(QtFuture::Launch::Sync, [name = EngineName{endpoint.engineName, endpoint.address},
                                       readContent = std::move(readContent)](HttpResponse exchange) {
            return responseOf(exchange, name, readContent);
        });
}

QFuture<void> requestWarmUp(const EngineEndpoint& endpoint, const QString& path, const nlohmann::json& body) {
    // A failed warm-up is logged and the future still finishes normally, so a caller's next step
    // runs either way.
    return endpoint.http->send(jsonPost(endpoint, path, body, warmUpTimeLimit))
        .then(QtFuture::Launch::Sync, [engine = endpoint.engineName](HttpResponse exchange) {
            if (!exchange.succeeded()) {
                qCInfo(lcLanguageModel)
                    << "warm-up of" << engine.c_str() << "failed: status" << exchange.status;
            }
        });
}

// Accepts {"error": "text"} and {"error": {"message": "text"}}; anything else gives an empty
// string, which callers take as no message.
std::string engineErrorMessage(const QByteArray& body) {
    const nlohmann::json answer = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        return {};
    }
    const auto error = answer.find("error");
    if (error == answer.end()) {
        return {};
    }
    std::string message;
    if (error->is_string()) {
        message = error->get<std::string>();
    } else if (error->is_object()) {
        const auto text = error->find("message");
        if (text != error->end() && text->is_string()) {
            message = text->get<std::string>();
        }
    }
    if (message.empty() || !isValidUtf8(message)) {
        return {};
    }
    return shortened(message);
}

std::string describeUnreadableAnswer(const std::string& engine) {
    return localizedFormat("%@ の応答を読み取れませんでした。対応している版のサーバーか確認してください。",
                           {engine});
}

bool isValidUtf8(const std::string& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder works lazily, when its result is converted to a QString. The unused variable is
    // therefore needed: without it hasError() would have nothing to report.
    const QString decoded = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    Q_UNUSED(decoded);
    return !decoder.hasError();
}

namespace {

// Sends `bodies[next]` and, once it was answered, the rest in turn. The next step runs on the thread
// pool and holds the endpoint only weakly: a step that held the last reference to the endpoint (the
// model was released while the engine was loading) would destroy the client there, which waits for the
// client's network thread, and while the application shuts down that wait never ends. The network
// thread itself must never release the client either.
void warmUpInTurn(std::shared_ptr<const EngineEndpoint> endpoint, QString path,
                  std::shared_ptr<const std::vector<nlohmann::json>> bodies, std::size_t next) {
    // Also covers a dialect without warm-up requests: nothing is sent.
    if (next >= bodies->size()) {
        return;
    }
    QFuture<void> sent = requestWarmUp(*endpoint, path, (*bodies)[next]);
    if (next + 1 < bodies->size()) {
        sent.then(QtFuture::Launch::Async,
                  [weak = std::weak_ptr<const EngineEndpoint>(endpoint), path, bodies, next] {
                      // If the endpoint was released while the previous request ran, the remaining
                      // bodies are skipped.
                      if (std::shared_ptr<const EngineEndpoint> alive = weak.lock()) {
                          warmUpInTurn(std::move(alive), path, bodies, next + 1);
                      }
                  });
    }
}

class EngineSession final : public LanguageModelSession {
public:
    EngineSession(std::shared_ptr<const EngineEndpoint> endpoint,
                  std::shared_ptr<const EngineDialect> dialect, std::string instructions)
        : m_endpoint(std::move(endpoint))
        , m_dialect(std::move(dialect))
        , m_instructions(std::move(instructions)) {}

    // Returns without waiting. The bodies sit in one shared vector, so later steps pass a pointer
    // along instead of copying the JSON.
    void prewarm() override {
        warmUpInTurn(
            m_endpoint, m_dialect->chatPath(),
            std::make_shared<const std::vector<nlohmann::json>>(m_dialect->warmUpRequests(m_instructions)),
            0);
    }

    QFuture<LanguageModelResponse> respond(std::string prompt, std::stop_token stop) override {
        // The reader holds the dialect itself rather than `this`, so the session may be released
        // before the answer arrives.
        ContentReader read = [dialect = m_dialect](const nlohmann::json& answer) {
            return dialect->answerContent(answer);
        };
        return requestAnswer(*m_endpoint, m_dialect->chatPath(),
                             m_dialect->answerRequest(m_instructions, prompt), std::move(stop),
                             std::move(read));
    }

private:
    std::shared_ptr<const EngineEndpoint> m_endpoint;
    std::shared_ptr<const EngineDialect> m_dialect;
    std::string m_instructions;
};

} // namespace

EngineLanguageModel::EngineLanguageModel(std::string engineName, const LanguageModelSetting& setting,
                                         std::shared_ptr<LocalHttpClient> http,
                                         std::shared_ptr<const EngineDialect> dialect)
    : m_dialect(std::move(dialect)) {
    // Filled while still mutable, then published as pointer to const, so sessions and pool threads
    // can read it without a lock.
    auto endpoint = std::make_shared<EngineEndpoint>();
    endpoint->engineName = std::move(engineName);
    endpoint->address = setting.effectiveAddress();
    endpoint->allowedHost = setting.allowedHost;
    endpoint->http = std::move(http);
    endpoint->baseUrl = QUrl(QString::fromStdString(endpoint->address));
    m_endpoint = std::move(endpoint);
}

EngineLanguageModel::~EngineLanguageModel() = default;

std::shared_ptr<LanguageModelSession> EngineLanguageModel::makeSession(std::string instructions) {
    return std::make_shared<EngineSession>(m_endpoint, m_dialect, std::move(instructions));
}

} // namespace quillet::platform
