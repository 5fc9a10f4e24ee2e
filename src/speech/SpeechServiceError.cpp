/*
 * Builds error values whose user-facing text is chosen and localized once, at construction, from
 * the failure code; callers go through the factories because the constructor is private.
 */
#include "speech/SpeechServiceError.h"

#include "common/Localization.h"

namespace quillet {

SpeechServiceError::SpeechServiceError(Code code, std::string payload)
    : m_code(code)
    , m_payload(std::move(payload)) {
    // There is no default branch: a code added without a case here would leave the description
    // empty.
    switch (m_code) {
    case Code::modelInstallationFailed:
        // Reads the member because the payload parameter has already been moved from in the
        // initializer list.
        m_description = localizedFormat(
            "音声認識モデルを導入できませんでした。ネット接続を確認してください。\n%@", {m_payload});
        break;
    case Code::noInput:
        m_description = localized("利用できるマイクがありません。");
        break;
    case Code::unsupportedFormat:
        m_description = localized("音声認識で使える音声形式がありません。");
        break;
    }
}

SpeechServiceError SpeechServiceError::modelInstallationFailed(std::string payload) {
    return SpeechServiceError(Code::modelInstallationFailed, std::move(payload));
}

SpeechServiceError SpeechServiceError::noInput() {
    return SpeechServiceError(Code::noInput, {});
}

SpeechServiceError SpeechServiceError::unsupportedFormat() {
    return SpeechServiceError(Code::unsupportedFormat, {});
}

std::string SpeechServiceError::description() const {
    return m_description;
}

} // namespace quillet
