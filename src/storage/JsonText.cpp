#include "storage/JsonText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <simdjson.h>

namespace quillet::json_text {
namespace {

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when it is not one (overlong forms,
// surrogates and code points above U+10FFFF are not well formed).
inline size_t sequenceLength(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    const size_t left = s.size() - i;
    auto continuation = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return left >= 2 && continuation(i + 1) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !continuation(i + 1) || !continuation(i + 2)) {
            return 0;
        }
        const unsigned char b1 = byte(i + 1);
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) {
            return 0;
        }
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) {
            return 0;
        }
        const unsigned char b1 = byte(i + 1);
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

void appendEscape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
    case '"':
        out += "\\\"";
        break;
    case '\\':
        out += "\\\\";
        break;
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    case '\b':
        out += "\\b";
        break;
    case '\f':
        out += "\\f";
        break;
    default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
}

// Whether any of the eight bytes of `word` is below 0x20, a quotation mark or a backslash; the
// classic "has zero byte" / "has byte less than" bit tests, exact as predicates.
inline bool needsEscape(uint64_t word) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    const auto hasZeroByte = [](uint64_t v) { return (v - ones) & ~v & highs; };
    const uint64_t below20 = (word - ones * 0x20) & ~word & highs;
    return (below20 | hasZeroByte(word ^ (ones * '"')) | hasZeroByte(word ^ (ones * '\\'))) != 0;
}

} // namespace

void appendString(std::string& out, std::string_view text) {
    out += '"';
    // Almost every text is well-formed UTF-8: checked in one vectorized pass, it then only needs its
    // ASCII escapes.
    if (simdjson::validate_utf8(text.data(), text.size())) {
        size_t start = 0;
        size_t i = 0;
        // Eight bytes at a time while none of them needs an escape (the usual case).
        while (i + 8 <= text.size()) {
            uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (needsEscape(word)) {
                break;
            }
            i += 8;
        }
        for (; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c == '"' || c == '\\') {
                out.append(text.data() + start, i - start);
                appendEscape(out, c);
                start = i + 1;
            }
        }
        out.append(text.data() + start, text.size() - start);
        out += '"';
        return;
    }
    size_t i = 0;
    while (i < text.size()) {
        // Copy the longest run that needs no escaping in one go: printable ASCII and well-formed
        // multi-byte sequences.
        size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            if (c < 0x80) {
                if (c < 0x20 || c == '"' || c == '\\') {
                    break;
                }
                ++run;
                continue;
            }
            const size_t length = sequenceLength(text, run);
            if (length == 0) {
                break;
            }
            run += length;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            out += "\xEF\xBF\xBD"; // not well formed: one replacement character per byte
            ++i;
            continue;
        }
        appendEscape(out, c);
        ++i;
    }
    out += '"';
}

void appendNumber(std::string& out, double value) {
    if (std::isnan(value)) {
        value = 0;
    } else if (std::isinf(value)) {
        value = value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

} // namespace quillet::json_text
