#pragma once

#include <string>
#include <vector>

namespace quillet::platform {

// The user's preferred user-interface languages, most preferred first, as BCP 47 tags ("ja-JP", "en").
// On Linux these are the locale's UI languages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG). Empty when the
// locale names no language (the C/POSIX locale).
std::vector<std::string> preferredLanguages();

} // namespace quillet::platform
