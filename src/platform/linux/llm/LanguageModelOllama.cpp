/*
 * Builds chat requests for Ollama and reads the answer text out of its replies. The model and its
 * sessions share one constant Impl with the endpoint and model name, while each session keeps its
 * own instructions. respond sends one request per prompt; prewarm chains two, loading the model
 * and then evaluating the instructions.
 */
#include "platform/linux/llm/LanguageModelOllama.h"

#include "platform/linux/llm/EngineRequests.h"

namespace quillet::platform {

using nlohmann::json;

struct LanguageModelOllama::Impl {
    EngineEndpoint endpoint;
    std::string model;

    // `options` must be a JSON object. The decoding settings are written last, so they replace any
    // the caller passed under the same names, while others such as num_predict stay.
    json chatRequest(json messages, json options) const {
        options["temperature"] = 0;
        options["top_k"] = 1;
        options["seed"] = 0;
        return {
            {"model", model}, {"messages", std::move(messages)}, {"stream", false},
            {"think", false}, {"options", std::move(options)},
        };
    }
};

namespace {

constexpr auto chatPath = "/api/chat";

// Every level is checked for presence and type before it is read: {"message": {"content": "Hi"}}
// gives "Hi", and any other shape gives nothing, which the caller reports as an unreadable answer.
std::optional<std::string> chatContent(const json& answer) {
    if (!answer.is_object()) {
        return std::nullopt;
    }
    const auto message = answer.find("message");
    if (message == answer.end() || !message->is_object()) {
        return std::nullopt;
    }
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) {
        return std::nullopt;
    }
    return content->get<std::string>();
}

json systemMessage(const std::string& instructions) {
    return {{"role", "system"}, {"content", instructions}};
}

class OllamaSession final : public LanguageModelSession {
public:
    OllamaSession(std::shared_ptr<const LanguageModelOllama::Impl> server, std::string instructions)
        : m_server(std::move(server))
        , m_instructions(std::move(instructions)) {}

    void prewarm() override {
        const json load = {{"model", m_server->model}, {"messages", json::array()}};
        const json evaluate =
            m_server->chatRequest(json::array({systemMessage(m_instructions)}), {{"num_predict", 1}});
        // The second step runs on the thread pool rather than on the client's network thread, where the
        // captured model (and with it a reference to the client) must never be released.
        auto server = m_server;
        // The evaluation is sent only after the load request has finished, and also when that
        // failed, since requestWarmUp merely logs failures. The lambda captures the Impl and the
        // finished body instead of `this`, so the session may be destroyed in the meantime.
        requestWarmUp(server->endpoint, chatPath, load).then(QtFuture::Launch::Async, [server, evaluate] {
            requestWarmUp(server->endpoint, chatPath, evaluate);
        });
    }

    QFuture<LanguageModelResponse> respond(std::string prompt, std::stop_token stop) override {
        const json messages =
            json::array({systemMessage(m_instructions), {{"role", "user"}, {"content", prompt}}});
        // The empty options object leaves num_predict unset, so the warm-up's limit of one token
        // does not apply to answers.
        return requestAnswer(m_server->endpoint, chatPath, m_server->chatRequest(messages, json::object()),
                             std::move(stop), chatContent);
    }

private:
    std::shared_ptr<const LanguageModelOllama::Impl> m_server;
    std::string m_instructions;
};

} // namespace

LanguageModelOllama::LanguageModelOllama(const LanguageModelSetting& setting,
                                         std::shared_ptr<LocalHttpClient> http) {
    auto impl = std::make_shared<Impl>();
    impl->endpoint.engineName = "Ollama";
    impl->endpoint.address = setting.effectiveAddress();
    impl->endpoint.allowedHost = setting.allowedHost;
    impl->endpoint.http = std::move(http);
    impl->endpoint.baseUrl = QUrl(QString::fromStdString(impl->endpoint.address));
    impl->model = setting.model;
    d = std::move(impl);
}

LanguageModelOllama::~LanguageModelOllama() = default;

std::shared_ptr<LanguageModelSession> LanguageModelOllama::makeSession(std::string instructions) {
    return std::make_shared<OllamaSession>(d, std::move(instructions));
}

} // namespace quillet::platform
