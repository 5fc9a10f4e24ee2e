#pragma once

#include <memory>

#include "platform/LanguageModelSetting.h"
#include "platform/linux/http/LocalHttpClient.h"
#include "platform/linux/llm/EngineRequests.h"

namespace quillet::platform {

// llama.cpp's llama-server through its OpenAI-style chat endpoint, so that the server applies the
// model's own chat template: the instructions are the system message, the prompt the user message.
// Greedy decoding is temperature 0 with top_k 1; the warm-up evaluates the instructions into the
// server's prompt cache without generating (n_predict 0, cache_prompt true).
class LanguageModelLlamaServer final : public EngineLanguageModel {
public:
    // `setting.effectiveAddress()` must be a permitted address (the loader checks).
    LanguageModelLlamaServer(const LanguageModelSetting& setting, std::shared_ptr<LocalHttpClient> http);
};

} // namespace quillet::platform
