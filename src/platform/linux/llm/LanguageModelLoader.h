#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/LanguageModel.h"
#include "platform/LanguageModelSetting.h"
#include "platform/linux/http/LocalHttpClient.h"

namespace quillet::platform {

// The one place that chooses the language-model backend. The embedded backend (the default) runs the
// setting's model folder, or else the catalogued model it names (the catalogue's first when it names
// none or an unknown one) from its installed folder; until that is installed every request says so.
// A setting that names no engine, names one
// without what it needs, or points outside this machine without the user's explicit allowance gives
// the unconfigured model, whose every answer says what is wrong; `settingsFile` is where the user is
// told to set the engine up. The engines send through `http`.
std::shared_ptr<LanguageModel> makeLanguageModel(const LanguageModelSetting& setting,
                                                 std::shared_ptr<LocalHttpClient> http,
                                                 const std::string& settingsFile);

// The embedded backend alone, with catalogued models looked up under `modelsRoot`.
std::shared_ptr<LanguageModel> makeEmbeddedLanguageModel(const LanguageModelSetting& setting,
                                                         const std::filesystem::path& modelsRoot);

} // namespace quillet::platform
