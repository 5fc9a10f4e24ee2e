#include "platform/linux/llm/EngineRequests.h"

#include "platform/linux/llm/EngineHttpClient.h"

namespace quillet::platform {
namespace {

// Enough of an engine's error message to say what went wrong, without filling the status bar.
constexpr qsizetype maximumErrorMessageCharacters = 200;

std::string shortened(const std::string& text) {
    const QString full = QString::fromStdString(text).simplified();
    if (full.size() <= maximumErrorMessageCharacters) {
        return full.toStdString();
    }
    QString cut = full.left(maximumErrorMessageCharacters);
    if (cut.back().isHighSurrogate()) {
        cut.chop(1);
    }
    return (cut + QStringLiteral("…")).toStdString();
}

LanguageModelResponse responseOf(const HttpExchange& exchange, const EngineEndpoint& endpoint,
                                 const ContentReader& readContent) {
    if (exchange.failure != HttpExchange::Failure::none || exchange.status < 200 || exchange.status >= 300) {
        const std::string message = exchange.failure == HttpExchange::Failure::none
                                        ? engineErrorMessage(exchange.body)
                                        : std::string();
        return LanguageModelResponse::failure(
            describeExchangeFailure(exchange, endpoint.engineName, endpoint.address, message));
    }
    const nlohmann::json answer =
        nlohmann::json::parse(exchange.body.begin(), exchange.body.end(), nullptr, false);
    if (answer.is_discarded()) {
        return LanguageModelResponse::failure(describeUnreadableAnswer(endpoint.engineName));
    }
    if (const std::string message = engineErrorMessage(exchange.body); !message.empty()) {
        return LanguageModelResponse::failure(
            describeExchangeFailure(exchange, endpoint.engineName, endpoint.address, message));
    }
    std::optional<std::string> content = readContent(answer);
    if (!content || !isValidUtf8(*content)) {
        return LanguageModelResponse::failure(describeUnreadableAnswer(endpoint.engineName));
    }
    return LanguageModelResponse::answer(std::move(*content));
}

} // namespace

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
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

QFuture<LanguageModelResponse> requestAnswer(const EngineEndpoint& endpoint, const QString& path,
                                             const nlohmann::json& body, std::stop_token stop,
                                             ContentReader readContent) {
    return EngineHttpClient::shared()
        .post(endpoint.url(path), encodeRequest(body), std::move(stop), answerTransferTimeout)
        .then(QtFuture::Launch::Sync,
              [endpoint, readContent = std::move(readContent)](HttpExchange exchange) {
                  return responseOf(exchange, endpoint, readContent);
              });
}

QFuture<void> requestWarmUp(const EngineEndpoint& endpoint, const QString& path, const nlohmann::json& body) {
    return EngineHttpClient::shared()
        .post(endpoint.url(path), encodeRequest(body), std::stop_token(), warmUpTransferTimeout)
        .then(QtFuture::Launch::Sync, [engine = endpoint.engineName](HttpExchange exchange) {
            if (exchange.failure != HttpExchange::Failure::none || exchange.status >= 300) {
                qCInfo(lcLanguageModel)
                    << "warm-up of" << engine.c_str() << "failed: status" << exchange.status;
            }
        });
}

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

} // namespace quillet::platform
