/*
 * Reads a date-and-time value with separators at fixed positions, checks each field's range, and
 * writes it as "day Month year at HH:MM" with seconds when given. Helpers parse the fixed-width
 * digit fields and write zero-padded two-digit parts.
 */
#include "export_html.hpp"

#include <array>
#include <cstdint>

#include "text.hpp"

namespace qm {
namespace {

// Text length alone chooses the form; any other length is refused.
constexpr std::size_t kMinuteFormLength = 16;  // YYYY-MM-DDTHH:MM
constexpr std::size_t kSecondFormLength = 19;  // YYYY-MM-DDTHH:MM:SS

constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December",
};

// The unsigned value of exactly 2 or 4 ASCII digits; nothing for any other character.
std::optional<std::uint32_t> parse_digits(std::string_view text) {
    // At most four digits, so the value never exceeds 9999 and cannot overflow.
    if (text.size() != 2 && text.size() != 4) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// Expects a value below 100; callers pass only range-checked hours, minutes and seconds.
void append_two_digits(std::string& out, std::uint32_t value) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::optional<std::string> humanize_datetime(std::string_view value) {
    // Text that is not valid UTF-8 holds a byte of 0x80 or above, so the loop below refuses it
    // untrimmed.
    const std::string_view text = is_valid_utf8(value) ? trim_white_space(value) : value;
    if (text.size() != kMinuteFormLength && text.size() != kSecondFormLength) return std::nullopt;
    // Only ASCII is kept, so each byte is one character and the fixed indexes below hold.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    const bool with_seconds = text.size() == kSecondFormLength;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':') return std::nullopt;
    if (with_seconds && text[16] != ':') return std::nullopt;

    const auto year = parse_digits(text.substr(0, 4));
    const auto month = parse_digits(text.substr(5, 2));
    const auto day = parse_digits(text.substr(8, 2));
    const auto hour = parse_digits(text.substr(11, 2));
    const auto minute = parse_digits(text.substr(14, 2));
    const auto second = with_seconds ? parse_digits(text.substr(17, 2)) : std::optional<std::uint32_t>(0);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }

    // The day has no leading zero: "2024-03-05T09:07" gives "5 March 2024 at 09:07".
    std::string out = decimal(*day);
    out += ' ';
    // The month is already checked to be 1-12, so the index stays within 0-11.
    out += kMonthNames[*month - 1];
    out += ' ';
    out += decimal(*year);
    out += " at ";
    append_two_digits(out, *hour);
    out += ':';
    append_two_digits(out, *minute);
    if (with_seconds) {
        out += ':';
        append_two_digits(out, *second);
    }
    return out;
}

}  // namespace qm
