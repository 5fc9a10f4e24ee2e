#pragma once

#include <exception>
#include <string>

namespace quillet {

// The errors of speech capture and recognition, with their user-facing texts. Thrown by the
// operations of SpeechService and SpeechAssetManager.
class SpeechServiceError : public std::exception {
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
    const char* what() const noexcept override;

private:
    SpeechServiceError(Code code, std::string payload);

    Code m_code;
    std::string m_payload;
    std::string m_description;
};

// The operation was cancelled: the service was stopped, already capturing, or the caller gave up.
// A normal outcome, not a failure to show.
class SpeechCancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

} // namespace quillet
