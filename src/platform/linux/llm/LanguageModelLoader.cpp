/*
 * Turns the user's setting into a language model, checking it in order: whether an engine is
 * chosen, whether its address is permitted, then what the engine itself needs. Each failed check
 * returns a model that carries the explanation, so the function has no null result to handle.
 */
#include "platform/linux/llm/LanguageModelLoader.h"

#include "common/Localization.h"
#include "platform/linux/llm/EngineRequests.h"
#include "platform/linux/llm/LanguageModelLlamaServer.h"
#include "platform/linux/llm/LanguageModelOllama.h"
#include "platform/linux/llm/LanguageModelUnconfigured.h"

namespace quillet::platform {

std::shared_ptr<LanguageModel> makeLanguageModel(const LanguageModelSetting& setting,
                                                 std::shared_ptr<LocalHttpClient> http,
                                                 const std::string& settingsFile) {
    // Settled first, so that a leftover address is not judged when no engine is chosen.
    if (setting.backend == LanguageModelSetting::Backend::none) {
        qCInfo(lcLanguageModel) << "no language model configured";
        return LanguageModelUnconfigured::notConfigured(settingsFile);
    }
    const std::string address = setting.effectiveAddress();
    // Must come before either engine is constructed, since their constructors take the address
    // without checking it.
    if (!isPermittedAddress(address, setting.allowedHost)) {
        qCWarning(lcLanguageModel) << "language model address refused: not on this machine and not allowed";
        return std::make_shared<LanguageModelUnconfigured>(localizedFormat(
            "言語モデルのアドレス %@ はこのコンピューターの外を指しているため、使用しません。"
            "そのホストを使う場合は、設定ファイルの languageModel/allowedHost に明示してください。",
            {address}));
    }
    switch (setting.backend) {
    case LanguageModelSetting::Backend::llamaServer:
        return std::make_shared<LanguageModelLlamaServer>(setting, std::move(http));
    case LanguageModelSetting::Backend::ollama:
        if (setting.model.empty()) {
            return std::make_shared<LanguageModelUnconfigured>(
                localized("Ollama で使うモデルが設定されていません。設定ファイルの languageModel/model "
                          "にモデル名を指定してください。"));
        }
        return std::make_shared<LanguageModelOllama>(setting, std::move(http));
    // Already handled above; the case keeps the switch complete, and the return below also covers
    // a value outside the enumeration.
    case LanguageModelSetting::Backend::none:
        break;
    }
    return LanguageModelUnconfigured::notConfigured(settingsFile);
}

} // namespace quillet::platform
