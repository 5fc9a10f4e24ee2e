/*
 * Answers language model requests with a fixed failure text instead of running an engine. The text
 * given to the model is passed on to the sessions it makes, and respond() returns it in a future
 * that is already finished, so a caller waiting on it never blocks. The instructions, the prompt
 * and the stop token are ignored.
 */
#include "platform/linux/llm/LanguageModelUnconfigured.h"

#include "common/Localization.h"

namespace quillet::platform {
namespace {

class UnconfiguredSession final : public LanguageModelSession {
public:
    explicit UnconfiguredSession(std::string description)
        : m_description(std::move(description)) {}

    void prewarm() override {}

    QFuture<LanguageModelResponse> respond(std::string, std::stop_token) override {
        return QtFuture::makeReadyFuture(LanguageModelResponse::failure(m_description));
    }

private:
    std::string m_description;
};

} // namespace

LanguageModelUnconfigured::LanguageModelUnconfigured(std::string description)
    : m_description(std::move(description)) {}

std::shared_ptr<LanguageModelUnconfigured>
LanguageModelUnconfigured::notConfigured(const std::string& settingsFile) {
    return std::make_shared<LanguageModelUnconfigured>(
        localizedFormat("清書に使う言語モデルが設定されていません。llama-server または Ollama を起動し、"
                        "設定ファイル %@ の [languageModel] に指定してください。",
                        {settingsFile}));
}

std::shared_ptr<LanguageModelSession> LanguageModelUnconfigured::makeSession(std::string) {
    // The session holds its own copy of the text, so it may outlive this model.
    return std::make_shared<UnconfiguredSession>(m_description);
}

} // namespace quillet::platform
