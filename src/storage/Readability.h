#pragma once

namespace quillet {

// How much of a stored document a tolerant reader could use. Anything short of `whole` means that
// the next save would drop what was not read, so the file is kept aside first (see KeptAside.h).
enum class Readability {
    whole,  // every value was read (also: there was nothing stored)
    partly, // a syntax error was recovered from, or an element was skipped
    none,   // nothing could be read
};

} // namespace quillet
