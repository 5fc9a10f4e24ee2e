#pragma once

#include <memory>

#include "platform/LanguageModelSetting.h"
#include "platform/linux/http/LocalHttpClient.h"
#include "platform/linux/llm/EngineRequests.h"

namespace quillet::platform {

// Ollama through /api/chat without streaming or thinking: the instructions are the system message,
// the prompt the user message. Greedy decoding is temperature 0, top_k 1 and a fixed seed. The
// warm-up loads the model (a chat without messages), then evaluates the instructions while generating
// at most one token (Ollama reads num_predict 0 as "no limit").
class LanguageModelOllama final : public EngineLanguageModel {
public:
    // `setting.effectiveAddress()` must be a permitted address and `setting.model` not empty (the
    // loader checks both).
    LanguageModelOllama(const LanguageModelSetting& setting, std::shared_ptr<LocalHttpClient> http);
};

} // namespace quillet::platform
