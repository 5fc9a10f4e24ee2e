#include "platform/linux/tokenizer/StringTokenizerMecab.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include <mecab.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>

#include <QLoggingCategory>

#include "common/Logging.h"
#include "text/UnicodeText.h"

namespace quillet::platform {
namespace {

// Index of the reading (katakana) among the comma-separated features of a NAIST dictionary entry.
constexpr size_t kReadingField = 7;

bool isKana(UChar32 c) {
    return (c >= 0x3041 && c <= 0x309F)     // hiragana
           || (c >= 0x30A0 && c <= 0x30FF)  // katakana, including the prolonged sound mark
           || (c >= 0x31F0 && c <= 0x31FF)  // small katakana extensions
           || (c >= 0xFF66 && c <= 0xFF9F); // half-width katakana
}

bool isKanaOnly(const icu::UnicodeString& text) {
    if (text.isEmpty()) {
        return false;
    }
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        if (!isKana(text.char32At(i))) {
            return false;
        }
    }
    return true;
}

std::string_view featureField(std::string_view feature, size_t index) {
    size_t start = 0;
    for (size_t field = 0; field < index; ++field) {
        const size_t comma = feature.find(',', start);
        if (comma == std::string_view::npos) {
            return {};
        }
        start = comma + 1;
    }
    return feature.substr(start, feature.find(',', start) - start);
}

std::vector<StringToken> whiteSpaceRuns(const icu::UnicodeString& text, const std::vector<int32_t>& bounds) {
    std::vector<StringToken> out;
    for (size_t k = 1; k < bounds.size(); ++k) {
        const bool space = u_isUWhiteSpace(text.char32At(bounds[k - 1]));
        const bool previousSpace = k > 1 && u_isUWhiteSpace(text.char32At(bounds[k - 2]));
        if (k == 1 || space != previousSpace) {
            out.push_back({bounds[k - 1], 0, std::nullopt});
        }
        out.back().length = bounds[k] - out.back().location;
    }
    return out;
}

} // namespace

struct StringTokenizerMecab::Impl {
    std::unique_ptr<MeCab::Model> model;
    std::unique_ptr<MeCab::Tagger> tagger;
    // The prototype is never used directly: a transliterator keeps state while it runs.
    std::unique_ptr<icu::Transliterator> romanizer;

    std::optional<std::string> romanized(icu::UnicodeString kana) const {
        if (!romanizer) {
            return std::nullopt;
        }
        thread_local const icu::Transliterator* owner = nullptr;
        thread_local std::unique_ptr<icu::Transliterator> clone;
        if (owner != romanizer.get()) {
            clone.reset(romanizer->clone());
            owner = romanizer.get();
        }
        if (!clone) {
            return std::nullopt;
        }
        clone->transliterate(kana);
        return text::lowercased(text::toUtf8(kana));
    }

    std::optional<std::string> reading(const MeCab::Node* node) const {
        const std::string_view feature = node->feature ? std::string_view(node->feature) : std::string_view();
        const icu::UnicodeString katakana = text::toUnicode(featureField(feature, kReadingField));
        if (isKanaOnly(katakana)) {
            return romanized(katakana);
        }
        // Words the dictionary does not know have no reading; kana spells its own.
        const icu::UnicodeString surface = text::toUnicode(std::string_view(node->surface, node->length));
        if (isKanaOnly(surface)) {
            return romanized(surface);
        }
        return std::nullopt;
    }
};

StringTokenizerMecab::StringTokenizerMecab(const std::string& dictionaryDirectory)
    : d(std::make_unique<Impl>()) {
    // No resource file: the dictionary directory names everything, whatever /etc/mecabrc says.
    const std::string arguments = "-r /dev/null -d " + dictionaryDirectory;
    d->model.reset(MeCab::createModel(arguments.c_str()));
    if (d->model) {
        d->tagger.reset(d->model->createTagger());
    }
    if (!d->tagger) {
        qCWarning(lcTokenizer, "MeCab could not load the dictionary at %s: %s", dictionaryDirectory.c_str(),
                  MeCab::getLastError());
        d->tagger.reset();
        d->model.reset();
    }
    UErrorCode status = U_ZERO_ERROR;
    d->romanizer.reset(
        icu::Transliterator::createInstance("Hiragana-Katakana; Katakana-Latin", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) {
        qCWarning(lcTokenizer, "The kana romanizer is not available: %s", u_errorName(status));
        d->romanizer.reset();
    }
}

StringTokenizerMecab::~StringTokenizerMecab() = default;

bool StringTokenizerMecab::isLoaded() const {
    return d->tagger != nullptr;
}

std::vector<StringToken> StringTokenizerMecab::tokens(const icu::UnicodeString& text,
                                                      Transcription transcription) const {
    const std::vector<int32_t> bounds = text::graphemeBoundaries(text);
    const size_t count = bounds.size() - 1;
    if (count == 0) {
        return {};
    }
    if (!d->tagger) {
        return whiteSpaceRuns(text, bounds);
    }

    // MeCab wants normalized UTF-8, so each character is normalized on its own: that keeps a byte offset
    // for every character start and lets segment edges be mapped back onto the caller's UTF-16 text.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    std::string sentence;
    std::vector<size_t> characterStart; // byte offset of each character in `sentence`, then the total
    characterStart.reserve(count + 1);
    for (size_t k = 0; k < count; ++k) {
        characterStart.push_back(sentence.size());
        icu::UnicodeString character = text.tempSubStringBetween(bounds[k], bounds[k + 1]);
        if (nfc) {
            UErrorCode normalizeStatus = U_ZERO_ERROR;
            icu::UnicodeString normalized = nfc->normalize(character, normalizeStatus);
            if (U_SUCCESS(normalizeStatus)) {
                character = normalized;
            }
        }
        character.toUTF8String(sentence);
    }
    characterStart.push_back(sentence.size());
    // A NUL would end the sentence early inside MeCab; it stays a single byte, so offsets hold.
    std::replace(sentence.begin(), sentence.end(), '\0', ' ');

    std::unique_ptr<MeCab::Lattice> lattice(d->model->createLattice());
    lattice->set_sentence(sentence.data(), sentence.size());
    if (!d->tagger->parse(lattice.get())) {
        qCWarning(lcTokenizer, "MeCab could not parse a text of %zu bytes: %s", sentence.size(),
                  lattice->what());
        return whiteSpaceRuns(text, bounds);
    }

    // The first character starting at or after `offset`, and whether `offset` is a character start.
    auto characterAt = [&](size_t offset) {
        const auto it = std::lower_bound(characterStart.begin(), characterStart.end(), offset);
        return std::pair{size_t(it - characterStart.begin()), it != characterStart.end() && *it == offset};
    };

    std::vector<StringToken> out;
    size_t covered = 0; // characters already given to a segment
    auto append = [&](size_t from, size_t to, std::optional<std::string> reading) {
        out.push_back({bounds[from], bounds[to] - bounds[from], std::move(reading)});
        covered = to;
    };
    for (const MeCab::Node* node = lattice->bos_node(); node; node = node->next) {
        if (node->stat == MECAB_BOS_NODE || node->stat == MECAB_EOS_NODE || node->length == 0) {
            continue;
        }
        const size_t startByte = size_t(node->surface - lattice->sentence());
        const auto [start, startAligned] = characterAt(startByte);
        const auto [end, endAligned] = characterAt(startByte + node->length);
        // MeCab skips white space without making a node of it: the gap becomes a segment of its own.
        if (start > covered) {
            append(covered, start, std::nullopt);
        }
        if (end <= covered) {
            continue; // a piece of a character that an earlier segment already took
        }
        // A node that cuts a character in two is widened to whole characters; its reading no longer
        // matches what the segment covers, so it has none. (The node after it starts inside the same
        // character, so it is unaligned as well.)
        const bool wanted = transcription == Transcription::include && startAligned && endAligned;
        append(std::max(start, covered), end, wanted ? d->reading(node) : std::nullopt);
    }
    if (covered < count) {
        append(covered, count, std::nullopt);
    }
    return out;
}

} // namespace quillet::platform
