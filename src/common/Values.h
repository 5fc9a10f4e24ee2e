#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// Stored documents are byte strings; std::string is the container, not a claim that they are text.
using Bytes = std::string;

// A 128-bit identifier with the standard 36-character hyphenated text form.
class Uuid {
public:
    Uuid() = default; // the nil identifier
    static Uuid random();
    // Accepts the hyphenated form in either letter case; anything else gives nothing.
    static std::optional<Uuid> parse(std::string_view text);

    // Upper-case hyphenated text, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string toString() const;

    bool operator==(const Uuid&) const = default;
    auto operator<=>(const Uuid&) const = default;

private:
    std::array<uint8_t, 16> m_bytes{};
};

// A point in time as seconds since 2001-01-01 00:00:00 UTC, the reference date of the stored formats.
// Kept as the double that the files hold, so that a value read back compares equal to the one written.
struct Date {
    double sinceReferenceDate = 0;

    static constexpr double kUnixTimeOfReferenceDate = 978307200.0;
    static Date now();
    static Date fromUnixTime(double seconds) { return {seconds - kUnixTimeOfReferenceDate}; }
    double unixTime() const { return sinceReferenceDate + kUnixTimeOfReferenceDate; }

    bool operator==(const Date&) const = default;
    auto operator<=>(const Date&) const = default;
};

} // namespace quillet
