/*
 * Builds chat requests for a llama-server and reads the answer text out of its replies. The model
 * object fills one Impl with the endpoint and model name, and each session adds its own
 * instructions to it. prewarm and respond both build their body with chatRequest, so the system
 * turn evaluated by the warm-up is the one later requests begin with.
 */
#include "platform/linux/llm/LanguageModelLlamaServer.h"

#include "platform/linux/llm/EngineRequests.h"

namespace quillet::platform {

using nlohmann::json;

// Not changed once the constructor has stored it as pointer to const, so the model and its
// sessions can share one instance.
struct LanguageModelLlamaServer::Impl {
    EngineEndpoint endpoint;
    std::string model;

    json chatRequest(const std::string& instructions, const std::string& prompt) const {
        json body = {
            {"messages", json::array({{{"role", "system"}, {"content", instructions}},
                                      {{"role", "user"}, {"content", prompt}}})},
            {"stream", false},
            {"temperature", 0},
            {"top_k", 1},
            {"cache_prompt", true},
        };
        // With no model configured the member is left out altogether rather than sent as an empty
        // string.
        if (!model.empty()) {
            body["model"] = model;
        }
        return body;
    }
};

namespace {

constexpr auto chatPath = "/v1/chat/completions";

// Each level is checked before it is entered, because front() on an empty array is undefined and
// get() on a wrong type throws. {"choices": [{"message": {"content": "Hi"}}]} gives "Hi"; a null
// content gives nothing, which the caller reports as an unreadable answer.
std::optional<std::string> chatContent(const json& answer) {
    if (!answer.is_object()) {
        return std::nullopt;
    }
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty() ||
        !choices->front().is_object()) {
        return std::nullopt;
    }
    const auto message = choices->front().find("message");
    if (message == choices->front().end() || !message->is_object()) {
        return std::nullopt;
    }
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) {
        return std::nullopt;
    }
    return content->get<std::string>();
}

class LlamaServerSession final : public LanguageModelSession {
public:
    LlamaServerSession(std::shared_ptr<const LanguageModelLlamaServer::Impl> server, std::string instructions)
        : m_server(std::move(server))
        , m_instructions(std::move(instructions)) {}

    void prewarm() override {
        // An empty user turn keeps templates that insist on one happy; the cached prefix is the
        // system turn that every request of this session starts with.
        json body = m_server->chatRequest(m_instructions, std::string());
        body["n_predict"] = 0;
        // The returned future is dropped, which does not cancel the request; prewarm does not wait
        // for the result.
        requestWarmUp(m_server->endpoint, chatPath, body);
    }

    QFuture<LanguageModelResponse> respond(std::string prompt, std::stop_token stop) override {
        return requestAnswer(m_server->endpoint, chatPath, m_server->chatRequest(m_instructions, prompt),
                             std::move(stop), chatContent);
    }

private:
    std::shared_ptr<const LanguageModelLlamaServer::Impl> m_server;
    std::string m_instructions;
};

} // namespace

LanguageModelLlamaServer::LanguageModelLlamaServer(const LanguageModelSetting& setting,
                                                   std::shared_ptr<LocalHttpClient> http) {
    auto impl = std::make_shared<Impl>();
    impl->endpoint.engineName = "llama-server";
    impl->endpoint.address = setting.effectiveAddress();
    impl->endpoint.allowedHost = setting.allowedHost;
    impl->endpoint.http = std::move(http);
    impl->endpoint.baseUrl = QUrl(QString::fromStdString(impl->endpoint.address));
    impl->model = setting.model;
    d = std::move(impl);
}

LanguageModelLlamaServer::~LanguageModelLlamaServer() = default;

std::shared_ptr<LanguageModelSession> LanguageModelLlamaServer::makeSession(std::string instructions) {
    // The session takes its own reference to the Impl, and through the endpoint to the HTTP
    // client.
    return std::make_shared<LlamaServerSession>(d, std::move(instructions));
}

} // namespace quillet::platform
