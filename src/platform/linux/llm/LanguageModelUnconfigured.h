#pragma once

#include <memory>
#include <string>

#include "platform/LanguageModel.h"

namespace quillet::platform {

// The model when no usable engine is configured: every request fails at once with a description that
// tells the user what to set up. Nothing is ever sent anywhere.
class LanguageModelUnconfigured final : public LanguageModel {
public:
    explicit LanguageModelUnconfigured(std::string description);
    // "No language model is set up", naming the settings file where the user sets one up.
    static std::shared_ptr<LanguageModelUnconfigured> notConfigured(const std::string& settingsFile);

    std::shared_ptr<LanguageModelSession> makeSession(std::string instructions) override;

    const std::string& description() const { return m_description; }

private:
    std::string m_description;
};

} // namespace quillet::platform
