#pragma once

#include <string>

class QSettings;

namespace quillet::platform {

// Which engine serves the language model, where it listens and which model it runs. Kept in the
// application's QSettings under the group "languageModel", apart from the settings record, because it
// describes this machine rather than the user's writing preferences:
//
//   [languageModel]
//   backend=llama-server | ollama        (anything else, or nothing: no language model)
//   address=http://127.0.0.1:8080        (empty: the engine's usual local port)
//   model=qwen2.5:3b                     (required by Ollama; optional for llama-server)
//   allowedHost=                         (a host outside this machine the user allows, exactly as in address)
struct LanguageModelSetting {
    enum class Backend { none, llamaServer, ollama };

    Backend backend = Backend::none;
    std::string address;
    std::string model;
    std::string allowedHost;

    static constexpr const char* groupKey = "languageModel";

    // Reads the group from the application's settings (organization and application "Quillet").
    static LanguageModelSetting load();
    static LanguageModelSetting load(QSettings& settings);
    void save(QSettings& settings) const;

    // The file the application's settings are kept in, for messages that tell the user where to look.
    static std::string storageLocation();

    // The address with the engine's usual local port filled in when none is given.
    std::string effectiveAddress() const;

    bool operator==(const LanguageModelSetting&) const = default;
};

} // namespace quillet::platform
