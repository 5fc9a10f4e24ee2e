/*
 * Picks the language model server's address: the configured one, else a loopback default per
 * backend.
 */
#include "platform/LanguageModelSetting.h"

namespace quillet::platform {

std::string LanguageModelSetting::effectiveAddress() const {
    // A set address wins whatever the backend, even none or embedded.
    if (!address.empty()) {
        return address;
    }
    switch (backend) {
    case Backend::llamaServer:
        return "http://127.0.0.1:8080";
    case Backend::ollama:
        return "http://127.0.0.1:11434";
    // No default here, so the result is empty.
    case Backend::none:
    case Backend::embedded:
        break;
    }
    return {};
}

} // namespace quillet::platform
