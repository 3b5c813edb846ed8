// Text helpers shared by every module: Unicode white space, UTF-8 walking and checking, the
// lossy path-to-text conversion, UTC dates and locale-independent numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The Unicode White_Space set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// White space (as above) removed at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Length of the well-formed UTF-8 sequence at text[pos], or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends `c` encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

// `text` with every maximal ill-formed subpart replaced by U+FFFD (the Unicode "best practice"
// substitution); valid text comes back unchanged.
std::string lossy_utf8(std::string_view text);

// A path written as text: its bytes as UTF-8, invalid sequences as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Appends the visible escape of code point `c`: "\u{", its lower-case hexadecimal digits without
// leading zeros, "}" (U+000A as "\u{a}", U+2028 as "\u{2028}").
void append_code_point_escape(std::string& out, char32_t c);

// Whether `c` ends or breaks a line in a plain-text reader: the C0 controls, DEL, U+0085 (next
// line), U+2028 (line separator) and U+2029 (paragraph separator).
constexpr bool breaks_text_line(char32_t c) {
    return c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A recorded name, path or solution name made fit to stand inside one line of a plain-text
// report, so that no name can start a line of its own: every character for which
// breaks_text_line holds is written as its visible escape, ill-formed UTF-8 as U+FFFD (as
// path_text does), everything else unchanged. A backslash stays as it is.
std::string line_safe_text(std::string_view text);
// `text` cut into pieces of about `piece_bytes`, each cut made before a byte that begins a UTF-8
// sequence (or at the end), handed in order to `take`: an escape that goes one character at a
// time (line_safe_text, the JSON string escape) writes for the pieces, one after the other, what
// it writes for the whole, without ever holding the whole text escaped.
template <typename Take>
void for_each_text_piece(std::string_view text, std::size_t piece_bytes, Take take) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.size() - pos > piece_bytes ? pos + piece_bytes : text.size();
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        take(text.substr(pos, end - pos));
        pos = end;
    }
}
// The same for a path's bytes.
inline std::string line_safe_path(const std::filesystem::path& path) {
    return line_safe_text(path.native());
}

// Number of code points in valid UTF-8 text.
std::size_t code_point_count(std::string_view text);

// "YYYY-MM-DD", the UTC calendar date of whole Unix seconds (negative values before 1970).
std::string utc_date(std::int64_t unix_seconds);

// A date on the proleptic Gregorian calendar.
struct CivilDate {
    std::int64_t year = 1970;
    std::int64_t month = 1;  // 1 .. 12
    std::int64_t day = 1;    // 1 .. 31
};
// The date `days` days after 1970-01-01 (before it when negative).
CivilDate civil_from_days(std::int64_t days);

// Decimal digits, independent of any locale.
std::string decimal(std::uint64_t value);
std::string decimal(std::int64_t value);
inline std::string decimal(std::uint32_t value) {
    return decimal(static_cast<std::uint64_t>(value));
}
inline std::string decimal(int value) { return decimal(static_cast<std::int64_t>(value)); }
// The same digits, appended to `out`.
void append_decimal(std::string& out, std::uint64_t value);

// ASCII-only case folding; every other byte unchanged.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);
// Whether `a` and `b` are equal under ASCII-only case folding.
bool ascii_iequal(std::string_view a, std::string_view b);

// The longest length, at most `max_bytes`, that does not cut a UTF-8 character of `text` in two
// (all of `text` when it is no longer than `max_bytes`).
std::size_t utf8_cut(std::string_view text, std::size_t max_bytes);

// The base64 alphabet by value.
inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The hexadecimal digits by value, lower and upper case.
inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

}  // namespace qm
