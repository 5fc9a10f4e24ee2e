#pragma once

#include <string>

namespace quillet {

// The failures of speech capture and recognition, with their user-facing texts. A value: the speech
// service and the asset manager report them as SpeechFailure{description()}.
class SpeechServiceError {
public:
    enum class Code { modelInstallationFailed, noInput, unsupportedFormat };

    // `payload`: the platform's description of the underlying failure.
    static SpeechServiceError modelInstallationFailed(std::string payload);
    static SpeechServiceError noInput();
    static SpeechServiceError unsupportedFormat();

    Code code() const { return m_code; }
    const std::string& payload() const { return m_payload; }
    // The localized text shown to the user.
    std::string description() const;

private:
    SpeechServiceError(Code code, std::string payload);

    Code m_code;
    std::string m_payload;
    std::string m_description;
};

} // namespace quillet
