/*
 * Turns the user's setting into one concrete LanguageModel. The embedded and unconfigured cases
 * are settled first, as they use no address; for an engine the address must pass the permission
 * check before an object that sends through the HTTP client is made. The problems found here are
 * not thrown but returned as an unconfigured model carrying the message for the user.
 */
#include "platform/linux/llm/LanguageModelLoader.h"

#include "common/Localization.h"
#include "model/LanguageAsset.h"
#include "platform/linux/llm/EngineRequests.h"
#include "platform/linux/llm/LanguageModelLlama.h"
#include "platform/linux/llm/LanguageModelLlamaServer.h"
#include "platform/linux/llm/LanguageModelOllama.h"
#include "platform/linux/llm/LanguageModelUnconfigured.h"

namespace quillet::platform {

std::shared_ptr<LanguageModel> makeEmbeddedLanguageModel(const LanguageModelSetting& setting,
                                                         const std::filesystem::path& modelsRoot) {
    LanguageModelLlama::Options options;
    // A folder given in the setting wins over any asset id. The marker requirement stays false, so
    // the folder needs no "installed.json", and the display name stays empty.
    if (!setting.modelFolder.empty()) {
        options.model = setting.modelFolder;
        return std::make_shared<LanguageModelLlama>(std::move(options));
    }
    const LanguageAsset* asset = languageModelAssetOrDefault(setting.assetId);
    // An empty id is the ordinary way to ask for the default and logs nothing. A named id that
    // comes back as a different asset means the lookup fell back, which is logged because the user
    // would otherwise get another model unnoticed. The null test comes first so that asset->id is
    // not read through a null pointer.
    if (!setting.assetId.empty() && (!asset || asset->id != setting.assetId)) {
        qCWarning(lcLanguageModel) << "unknown language model" << setting.assetId.c_str()
                                   << "- using the default";
    }
    if (!asset) {
        return std::make_shared<LanguageModelUnconfigured>(localized("清書に使える言語モデルがありません。"));
    }
    options.model = installedFolder(*asset, modelsRoot);
    // An asset's folder counts as usable only once the installer's marker is there, so a folder
    // without it is not read as a model.
    options.requireInstalledMarker = true;
    options.displayName = asset->displayName;
    return std::make_shared<LanguageModelLlama>(std::move(options));
}

std::shared_ptr<LanguageModel> makeLanguageModel(const LanguageModelSetting& setting,
                                                 std::shared_ptr<LocalHttpClient> http,
                                                 const std::string& settingsFile) {
    if (setting.backend == LanguageModelSetting::Backend::embedded) {
        return makeEmbeddedLanguageModel(setting, defaultModelsRoot());
    }
    if (setting.backend == LanguageModelSetting::Backend::none) {
        qCInfo(lcLanguageModel) << "no language model configured";
        return LanguageModelUnconfigured::notConfigured(settingsFile);
    }
    const std::string address = setting.effectiveAddress();
    // The effective address is checked, not the raw field, so that the address tested includes the
    // filled-in default. This must stay ahead of the switch: both engine constructors rely on it
    // having passed.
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
        // Ollama's bodies always carry the model name, so an empty one is turned into a message
        // here. The llama-server case needs no such test because its dialect omits the name.
        if (setting.model.empty()) {
            return std::make_shared<LanguageModelUnconfigured>(
                localized("Ollama で使うモデルが設定されていません。設定ファイルの languageModel/model "
                          "にモデル名を指定してください。"));
        }
        return std::make_shared<LanguageModelOllama>(setting, std::move(http));
    // Both values have returned above; they are listed, without a default label, so that a
    // compiler can warn when a new backend is not handled.
    case LanguageModelSetting::Backend::none:
    case LanguageModelSetting::Backend::embedded:
        break;
    }
    return LanguageModelUnconfigured::notConfigured(settingsFile);
}

} // namespace quillet::platform
