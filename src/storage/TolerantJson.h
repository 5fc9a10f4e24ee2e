#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/Readability.h"

// Parsing a stored JSON document so that one syntax error does not cost every value in it. For the
// readers inside storage only.
namespace quillet::tolerant_json {

struct Document {
    nlohmann::json value; // discarded when nothing could be read
    Readability readability = Readability::none;
};

// A valid document is read as it is (`whole`). Otherwise the commas that stand right before a closing
// bracket or brace are dropped (the usual slip of a hand edit) and everything up to the first syntax
// error that remains is kept, with the containers still open there closed: a cut document keeps its
// complete elements, a member whose value was cut is null. That is `partly`; a document whose first
// value already fails is `none`. Containers nested deeper than 128 levels end the document there
// (no stored record comes near). Never throws.
Document parse(std::string_view text);

} // namespace quillet::tolerant_json
