#pragma once

#include <memory>
#include <string>

#include "platform/StringTokenizer.h"

namespace quillet::platform {

// Japanese segmentation by MeCab with the NAIST Japanese dictionary; readings (katakana) are romanized
// with ICU's "Hiragana-Katakana; Katakana-Latin" transliterator.
//
// The model and tagger are shared by all threads; every call parses into a lattice of its own, which is
// what makes concurrent calls safe. The transliterator is cloned once per calling thread.
class StringTokenizerMecab final : public StringTokenizer {
public:
    // Loads the dictionary at `dictionaryDirectory`. When it cannot be loaded, `isLoaded()` is false and
    // `tokens` degrades to runs of white space and of other text, without readings.
    explicit StringTokenizerMecab(const std::string& dictionaryDirectory = kNaistDictionaryDirectory);
    ~StringTokenizerMecab() override;

    StringTokenizerMecab(const StringTokenizerMecab&) = delete;
    StringTokenizerMecab& operator=(const StringTokenizerMecab&) = delete;

    bool isLoaded() const;
    std::vector<StringToken> tokens(const icu::UnicodeString& text,
                                    Transcription transcription) const override;

    // The system's default dictionary is an alternatives link that may point at another dictionary;
    // name the one whose readings the edit filter relies on.
    static constexpr const char* kNaistDictionaryDirectory = "/var/lib/mecab/dic/naist-jdic";

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quillet::platform
