#pragma once

#include "platform/linux/tokenizer/StringTokenizerMecab.h"

namespace quillet::test {

// The real MeCab tokenizer, loaded once for the whole test binary (loading the dictionary is slow).
inline const platform::StringTokenizer& japaneseTokenizer() {
    static const platform::StringTokenizerMecab tokenizer;
    return tokenizer;
}

} // namespace quillet::test
