#pragma once

#include <string>

#include "platform/LanguageModelSetting.h"

namespace quillet::platform {

// Whether requests may go to `address`: only http(s) URLs whose host is this machine (127.0.0.0/8,
// ::1, "localhost"), or exactly the host the user allowed. Anything else would send the user's words
// off the machine.
bool isPermittedAddress(const std::string& address, const std::string& allowedHost);

} // namespace quillet::platform
