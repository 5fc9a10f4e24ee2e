/*
 * Makes, reads and writes identifiers held as 16 bytes, and takes the current time on the scale of
 * the stored formats. Reading and writing use the same byte order and hyphen places, so parsed
 * text prints back the same except for letter case. Random identifiers need no lock, as threads do
 * not share an engine.
 */
#include "common/Values.h"

#include <chrono>
#include <random>

namespace quillet {

Uuid Uuid::random() {
    // Version 4: 122 random bits from a per-thread engine seeded by the system's entropy source.
    thread_local std::mt19937_64 engine([] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }());
    Uuid id;
    for (size_t i = 0; i < 16; i += 8) {
        const uint64_t r = engine();
        for (size_t j = 0; j < 8; ++j) {
            id.m_bytes[i + j] = uint8_t(r >> (8 * j));
        }
    }
    // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10,
    // the variant: 0xFF turns into 0x4F and 0xBF.
    id.m_bytes[6] = uint8_t((id.m_bytes[6] & 0x0F) | 0x40);
    id.m_bytes[8] = uint8_t((id.m_bytes[8] & 0x3F) | 0x80);
    return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    // A table, not branches: the history file holds one identifier per item and is read whole.
    static constexpr auto hexTable = [] {
        std::array<int8_t, 256> table{};
        table.fill(-1);
        for (int c = 0; c < 10; ++c) {
            table['0' + c] = int8_t(c);
        }
        for (int c = 0; c < 6; ++c) {
            table['a' + c] = int8_t(10 + c);
            table['A' + c] = int8_t(10 + c);
        }
        return table;
    }();
    auto hexValue = [](char c) -> int { return hexTable[static_cast<unsigned char>(c)]; };
    Uuid id;
    size_t byte = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        // The hyphens split the text into groups of even length, so a pair never straddles one and
        // i + 1 stays at most 35. "E6" gives 14 * 16 + 6 = 230; a misplaced hyphen looks up as -1.
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        id.m_bytes[byte++] = uint8_t(high * 16 + low);
        i += 2;
    }
    return id;
}

std::string Uuid::toString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // These byte indexes match text positions 8, 13, 18 and 23 in parse().
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += digits[m_bytes[i] >> 4];
        out += digits[m_bytes[i] & 0x0F];
    }
    return out;
}

Date Date::now() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // system_clock counts from 1970, so the value is shifted to 2001: 1000000000 becomes 21692800.
    return fromUnixTime(std::chrono::duration<double>(sinceEpoch).count());
}

} // namespace quillet
