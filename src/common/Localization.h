#pragma once

#include <string>
#include <string_view>
#include <vector>

// User-facing texts are looked up with the Japanese text itself as key and as default value: a text
// without a translation for the current locale shows exactly as written. The lookup goes through Qt's
// translation system (context "Quillet"), so translations are ordinary .qm files installed with
// QCoreApplication::installTranslator.
namespace quillet {

// The translation of `japaneseText`, or the text itself.
std::string localized(std::string_view japaneseText);

// Localizes `japaneseFormat`, then substitutes its "%@" placeholders: "%@" takes the arguments in
// order, "%N$@" takes the N-th argument (1-based). A placeholder without an argument is left as is;
// "%%" is a literal percent sign.
std::string localizedFormat(std::string_view japaneseFormat, const std::vector<std::string>& arguments);

// The substitution alone, for texts that are already localized.
std::string formatPlaceholders(std::string_view format, const std::vector<std::string>& arguments);

} // namespace quillet
