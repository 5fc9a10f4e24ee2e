/*
 * Gives the shared engine client the parts that are particular to llama-server. The constructor
 * hands EngineLanguageModel a dialect holding the model name; the dialect supplies the path,
 * builds the JSON bodies for warm-ups and answers, and picks the text out of a reply. It sends
 * nothing itself, and its methods are const, so its one field stays as constructed.
 */
#include "platform/linux/llm/LanguageModelLlamaServer.h"

namespace quillet::platform {

namespace {

using nlohmann::json;

class LlamaServerDialect final : public EngineDialect {
public:
    explicit LlamaServerDialect(std::string model)
        : m_model(std::move(model)) {}

    QString chatPath() const override { return QStringLiteral("/v1/chat/completions"); }

    json answerRequest(const std::string& instructions, const std::string& prompt) const override {
        json body = {
            {"messages", json::array({{{"role", "system"}, {"content", instructions}},
                                      {{"role", "user"}, {"content", prompt}}})},
            {"stream", false},
            {"temperature", 0},
            {"top_k", 1},
            {"cache_prompt", true},
        };
        // The key is left out rather than sent as an empty string when the setting names no model.
        if (!m_model.empty()) {
            body["model"] = m_model;
        }
        return body;
    }

    std::vector<json> warmUpRequests(const std::string& instructions) const override {
        // An empty user turn keeps templates that insist on one happy; the cached prefix is the
        // system turn that every request of this session starts with.
        json body = answerRequest(instructions, std::string());
        body["n_predict"] = 0;
        return {body};
    }

    // Checks presence and type at each level before going deeper, since front() needs a non-empty
    // array and get<std::string>() throws on another type. A reply with an empty "choices" gives
    // nullopt, while a "content" of "" gives an empty string, so the caller can tell them apart.
    std::optional<std::string> answerContent(const json& answer) const override {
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

private:
    std::string m_model; // optional: a server with one model needs no name
};

} // namespace

LanguageModelLlamaServer::LanguageModelLlamaServer(const LanguageModelSetting& setting,
                                                   std::shared_ptr<LocalHttpClient> http)
    : EngineLanguageModel("llama-server", setting, std::move(http),
                          std::make_shared<LlamaServerDialect>(setting.model)) {}

} // namespace quillet::platform
