#pragma once

#include <memory>
#include <string>

#include "platform/LanguageModel.h"
#include "platform/linux/http/LocalHttpClient.h"
#include "platform/LanguageModelSetting.h"

namespace quillet::platform {

// The one place that chooses the language-model backend. A setting that names no engine, names one
// without what it needs, or points outside this machine without the user's explicit allowance gives
// the unconfigured model, whose every answer says what is wrong; `settingsFile` is where the user is
// told to set the engine up. The engines send through `http`.
std::shared_ptr<LanguageModel> makeLanguageModel(const LanguageModelSetting& setting,
                                                 std::shared_ptr<LocalHttpClient> http,
                                                 const std::string& settingsFile);

} // namespace quillet::platform
