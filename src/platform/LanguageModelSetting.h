#pragma once

#include <string>

namespace quillet::platform {

// Which engine serves the language model, where it listens and which model it runs. Stored in the
// application's settings file under the group "languageModel", apart from the settings record, because
// it describes this machine rather than the user's writing preferences:
//
//   [languageModel]
//   backend=embedded | llama-server | ollama | none   (nothing: embedded; anything else: none)
//   assetId=smollm2-135m-instruct        (embedded: a catalogued model; empty: the catalogue's default)
//   modelFolder=                         (embedded: a folder of the user's own, used instead of assetId)
//   address=http://127.0.0.1:8080        (servers; empty: the engine's usual local port)
//   model=qwen2.5:3b                     (required by Ollama; optional for llama-server)
//   allowedHost=                         (a host outside this machine the user allows, exactly as in address)
struct LanguageModelSetting {
    // embedded: the model runs inside Quillet (the default, needing no setup but a model download).
    enum class Backend { none, llamaServer, ollama, embedded };

    Backend backend = Backend::embedded;
    std::string address;
    std::string model;
    std::string allowedHost;
    std::string assetId;
    std::string modelFolder;

    static constexpr const char* groupKey = "languageModel";

    // The address with the engine's usual local port filled in when none is given.
    std::string effectiveAddress() const;

    bool operator==(const LanguageModelSetting&) const = default;
};

} // namespace quillet::platform
