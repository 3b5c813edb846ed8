/*
 * Walks, checks, decodes and encodes UTF-8, and builds on that the lossy replacement of ill-formed
 * bytes, the escaping of line-breaking characters and white-space trimming; it also writes UTC
 * dates and locale-independent decimals. utf8_sequence_length is the single validity test:
 * is_valid_utf8, lossy_utf8 and both trims ask it before decoding. next_code_point checks nothing,
 * so every caller first makes sure a well-formed sequence starts at its position. line_safe_text
 * does this by running lossy_utf8 over the whole text before its decoding loop.
 */
#include "base/text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace qm {

namespace {

// Decodes one code point of valid UTF-8 ending at `end` (exclusive); returns its start.
std::size_t previous_start(std::string_view text, std::size_t end) {
    // Steps back over continuation bytes (10xxxxxx) to the nearest other byte or to index 0; `end`
    // must be above 0. trim_white_space_end then checks the result with utf8_sequence_length.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return start;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    // `pos` must be below text.size(): the lead byte is read before any length check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; they and
    // 0x80..0xBF fall through to 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return left >= 2 && (byte(pos + 1) & 0xC0) == 0x80 ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char b1 = byte(pos + 1);
        // E0 needs a second byte in A0..BF, which rules out overlongs below U+0800. ED needs one
        // in 80..9F, which rules out surrogates: ED A0 80 would be U+D800 and gives 0.
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (b1 < lo || b1 > hi) return 0;
        return (byte(pos + 2) & 0xC0) == 0x80 ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char b1 = byte(pos + 1);
        // F0 needs 90..BF, so nothing below U+10000 is encoded overlong. F4 needs 80..8F, so
        // nothing goes above U+10FFFF. F5..FF reach the final return 0.
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (b1 < lo || b1 > hi) return 0;
        return (byte(pos + 2) & 0xC0) == 0x80 && (byte(pos + 3) & 0xC0) == 0x80 ? 4 : 0;
    }
    return 0;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Eight ASCII bytes at a time while no byte has its high bit set.
        std::uint64_t word = 0;
        // The fast path runs only when eight whole bytes remain; the mask tests the high bit of
        // each of them.
        if (text.size() - pos >= sizeof word) {
            std::memcpy(&word, text.data() + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += sizeof word;
                continue;
            }
        }
        // When some byte of the word is non-ASCII, leading ASCII bytes are taken one at a time,
        // and the next pass tries eight again.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t n = utf8_sequence_length(text, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto b = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[i]));
    };
    const char32_t b0 = b(pos);
    if (b0 < 0x80) {
        pos += 1;
        return b0;
    }
    // The lead byte alone picks the length. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (b0 < 0xE0) {
        const char32_t c = ((b0 & 0x1F) << 6) | (b(pos + 1) & 0x3F);
        pos += 2;
        return c;
    }
    if (b0 < 0xF0) {
        const char32_t c = ((b0 & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
        pos += 3;
        return c;
    }
    const char32_t c = ((b0 & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) |
                       ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
    pos += 4;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    // The ranges match the decoder in reverse: 0xE9 becomes 0xC0 | 0x03, 0x80 | 0x29, that is C3
    // A9.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string lossy_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    // Valid text has already returned a copy; the eight spare bytes allow for a few replacements,
    // each three bytes long.
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    while (pos < text.size()) {
        const std::size_t n = utf8_sequence_length(text, pos);
        if (n > 0) {
            out.append(text.substr(pos, n));
            pos += n;
            continue;
        }
        // A maximal ill-formed subpart: the lead byte plus every continuation byte that could
        // still have belonged to a well-formed sequence.
        const unsigned char b0 = byte(pos);
        // len counts the lead byte plus the continuation bytes that still fit. want stays 0 for
        // bytes 80..C1 and F5..FF, so each of these is replaced on its own. E0 A0 41 gives len 2
        // and one U+FFFD, then 41 is copied. E0 80 gives len 1, and 80 gets its own U+FFFD.
        std::size_t len = 1;
        std::size_t want = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            want = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            want = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            want = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        // A sequence cut short by the end of the text becomes a single replacement.
        for (std::size_t k = 0; k < want && pos + len < text.size(); ++k) {
            const unsigned char b = byte(pos + len);
            const bool ok = k == 0 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
            if (!ok) break;
            ++len;
        }
        append_utf8(out, kReplacementChar);
        pos += len;
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

void append_code_point_escape(std::string& out, char32_t c) {
    out += "\\u{";
    bool started = false;
    // Six nibbles cover U+10FFFF. Zero nibbles are skipped until the first non-zero one, and shift
    // 0 still writes "0" for U+0000. 0x2028 writes 2, 0, 2, 8.
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned digit = (c >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
            out += kHexLower[digit];
            started = true;
        }
    }
    out += '}';
}

std::string line_safe_text(std::string_view text) {
    const std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    std::size_t pos = 0;
    // valid holds no ill-formed sequence here. A character that breaks no line is copied as its
    // original bytes, not re-encoded.
    while (pos < valid.size()) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(valid, pos);
        if (breaks_text_line(c)) {
            append_code_point_escape(out, c);
        } else {
            out.append(valid, start, pos - start);
        }
    }
    return out;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for (const char ch : text) {
        // Counts the bytes that are not continuation bytes; in valid UTF-8 each code point has
        // exactly one.
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string_view trim_white_space_start(std::string_view text) {
    // Most texts start with a printable ASCII character and keep everything.
    if (!text.empty() && static_cast<unsigned char>(text.front()) < 0x80 &&
        !is_white_space(static_cast<unsigned char>(text.front())))
        return text;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // An ill-formed sequence is not white space: trimming stops there instead of decoding it.
        if (utf8_sequence_length(text, pos) == 0) break;
        // Decoding into a copy means pos moves only past characters that turn out to be white
        // space.
        std::size_t next = pos;
        if (!is_white_space(next_code_point(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
    if (!text.empty() && static_cast<unsigned char>(text.back()) < 0x80 &&
        !is_white_space(static_cast<unsigned char>(text.back())))
        return text;
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t start = previous_start(text, end);
        // The step back counts only when a well-formed sequence starting there ends exactly at
        // `end`; ill-formed bytes stop the trim.
        if (utf8_sequence_length(text, start) != end - start) break;
        std::size_t p = start;
        if (!is_white_space(next_code_point(text, p))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    // When the text is all white space, the start trim already leaves an empty view.
    return trim_white_space_end(trim_white_space_start(text));
}

CivilDate civil_from_days(std::int64_t days) {
    // The offset moves day 0 to 0000-03-01, so each 400-year era of 146097 days ends with its leap
    // day. Subtracting 146096 makes the division floor for negative days. For days = 0: era 4, doe
    // 135080, yoe 369, doy 306, mp 10. That gives day 1 and month 1, and the year 369 + 1600 + 1 =
    // 1970.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Years begin in March, so mp 10 and 11 (January, February) belong to the next calendar year;
    // the +1 below adds it.
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string utc_date(std::int64_t unix_seconds) {
    // Days since 1970-01-01, floored.
    std::int64_t days = unix_seconds / 86400;
    // Division truncates toward zero: -1 gives days 0 with remainder -1, so days becomes -1, which
    // is 1969-12-31.
    if (unix_seconds % 86400 < 0) --days;
    const auto [year, month, day] = civil_from_days(days);

    const auto padded = [](std::int64_t v, std::size_t width) {
        // The sign goes before the padding, so year -5 is written "-0005".
        std::string digits = decimal(v < 0 ? -v : v);
        if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
        return (v < 0 ? "-" : "") + digits;
    };
    return padded(year, 4) + "-" + padded(month, 2) + "-" + padded(day, 2);
}

std::string decimal(std::uint64_t value) {
    // 24 chars hold the 20 digits of the largest uint64 or a sign plus 19 digits, so to_chars has
    // room and ec is not read.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

void append_decimal(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

std::string decimal(std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = ascii_lower(ch);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    // Bytes 0x80 and above compare unchanged, byte for byte.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::size_t utf8_cut(std::string_view text, std::size_t max_bytes) {
    if (max_bytes >= text.size()) return text.size();
    std::size_t keep = max_bytes;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return keep;
}

}  // namespace qm
