/*
 * Gives the shared engine client the parts that are particular to Ollama. The constructor passes
 * EngineLanguageModel a dialect holding the model name. Answers and the evaluating warm-up both go
 * through chatRequest, so they share their generation options, and both take the system message
 * from one helper; the reply's text is then read back out of the JSON.
 */
#include "platform/linux/llm/LanguageModelOllama.h"

namespace quillet::platform {

namespace {

using nlohmann::json;

// Used by warm-ups and answers alike, so that the evaluated instructions are exactly the opening
// of the later request.
json systemMessage(const std::string& instructions) {
    return {{"role", "system"}, {"content", instructions}};
}

class OllamaDialect final : public EngineDialect {
public:
    explicit OllamaDialect(std::string model)
        : m_model(std::move(model)) {}

    QString chatPath() const override { return QStringLiteral("/api/chat"); }

    json answerRequest(const std::string& instructions, const std::string& prompt) const override {
        const json messages =
            json::array({systemMessage(instructions), {{"role", "user"}, {"content", prompt}}});
        // The empty options object sets no num_predict, so an answer's length is not limited here.
        return chatRequest(messages, json::object());
    }

    // The order matters: the load comes first, so the second request finds the model in memory.
    // The evaluating request has the system message alone, without a user turn.
    std::vector<json> warmUpRequests(const std::string& instructions) const override {
        const json load = {{"model", m_model}, {"messages", json::array()}};
        const json evaluate = chatRequest(json::array({systemMessage(instructions)}), {{"num_predict", 1}});
        return {load, evaluate};
    }

    // Ollama puts "message" at the top level, with no list of choices around it. A missing or
    // wrongly typed level gives nullopt, whereas an empty "content" is returned as an empty
    // string.
    std::optional<std::string> answerContent(const json& answer) const override {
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

private:
    // Adds the fixed options to those of the caller: {num_predict: 1} becomes num_predict 1,
    // temperature 0, top_k 1 and seed 0. A caller's own value for one of these three would be
    // overwritten.
    json chatRequest(json messages, json options) const {
        options["temperature"] = 0;
        options["top_k"] = 1;
        options["seed"] = 0;
        return {
            {"model", m_model}, {"messages", std::move(messages)}, {"stream", false},
            {"think", false},   {"options", std::move(options)},
        };
    }

    std::string m_model;
};

} // namespace

LanguageModelOllama::LanguageModelOllama(const LanguageModelSetting& setting,
                                         std::shared_ptr<LocalHttpClient> http)
    : EngineLanguageModel("Ollama", setting, std::move(http),
                          std::make_shared<OllamaDialect>(setting.model)) {}

} // namespace quillet::platform
