#pragma once

#include <string>
#include <string_view>

namespace quillet::StringReplace {

// `text` with every non-overlapping occurrence of `target`, found left to right, replaced by
// `replacement`. Byte-wise: callers normalize both sides first when canonical equivalence matters.
// An empty `target` replaces nothing.
std::string replacingAll(std::string_view text, std::string_view target, std::string_view replacement);

} // namespace quillet::StringReplace
