#pragma once

#include <string>

#include "common/Values.h"

namespace quillet {

// A spoken form and the written form to use instead. Stored exactly as typed; empty entries are valid.
struct DictionaryEntry {
    Uuid id = Uuid::random();
    std::string spoken;
    std::string replacement;

    bool operator==(const DictionaryEntry&) const = default;
};

} // namespace quillet
