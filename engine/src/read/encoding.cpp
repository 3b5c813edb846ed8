/*
 * Turns the raw bytes of form-data XML into UTF-8 text. A byte-order mark decides first; without
 * one, the encoding label in the first 1024 bytes decides; with neither, the bytes must be strict
 * UTF-8. UTF-8 and us-ascii input is only checked, and the result marks the text as the input
 * itself from an offset. UTF-16, windows-1252 and Latin-1 input is converted into a new string.
 * Every failure becomes a FormXml error whose fixed message comes from describe, and
 * decode_form_bytes copies the input text out when the result points back into it.
 */
#include "read/encoding.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace qm {
namespace {

// How far the encoding declaration is looked for: a declaration belongs at the very start, and
// 1024 bytes leave room for a byte-order mark, white space and a long declaration.
constexpr std::size_t kDeclarationHeadBytes = 1024;

// Each fault has exactly one message in describe; the fields of DecodeFailure that it reads depend
// on the fault.
enum class DecodeFault : std::uint8_t {
    Utf8,
    Utf16OddLength,
    Utf16Unpaired,
    AsciiByte,
    UnlistedLabel
};

struct DecodeFailure {
    DecodeFault fault;
    std::string detail;   // Utf8: the reason; UnlistedLabel: the label as written
    std::uint64_t a = 0;  // Utf16Unpaired: the unit; AsciiByte: the byte
    std::uint64_t b = 0;  // AsciiByte: its offset
};

// Fills the digits from the right, one nibble each, so the result always has `digits` characters
// and higher nibbles are dropped. For example, 0xD800 with 4 lower-case digits gives "d800", and
// 0x7 with 2 upper-case digits gives "07".
std::string hex_digits(std::uint64_t value, int digits, bool upper) {
    const std::string_view alphabet = upper ? kHexUpper : kHexLower;
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = alphabet[value & 0xF];
        value >>= 4;
    }
    return out;
}

// An unpaired unit is printed as four lower-case hex digits, and a non-ASCII byte as two
// upper-case ones with its decimal offset.
std::string describe(const DecodeFailure& f) {
    switch (f.fault) {
    case DecodeFault::Utf8:
        return "form-data XML is not valid utf-8: " + f.detail +
               ". The record was NOT dropped silently; if it is legacy-encoded, re-save it with "
               "a correct encoding declaration or BOM.";
    case DecodeFault::Utf16OddLength:
        return "form-data XML looks like UTF-16 but has an odd byte length; not decoded silently";
    case DecodeFault::Utf16Unpaired:
        return "form-data XML is not valid UTF-16 (unpaired surrogate 0x" +
               hex_digits(f.a, 4, false) + "); not decoded silently";
    case DecodeFault::AsciiByte:
        return "form-data XML declares us-ascii but has a non-ASCII byte 0x" +
               hex_digits(f.a, 2, true) + " at offset " + decimal(f.b) +
               ". The record was NOT dropped silently \xE2\x80\x94 "
               "declare the real encoding and re-run.";
    case DecodeFault::UnlistedLabel:
        return "form-data XML declares encoding \"" + f.detail +
               "\", which this tool does not transcode, and the bytes are not valid UTF-8. The "
               "record was NOT dropped silently \xE2\x80\x94 re-save the file as UTF-8 and re-run.";
    }
    // Reached only for a fault value outside the enumeration.
    return {};
}

std::unexpected<EngineError> fail_decode(DecodeFailure f) {
    return fail(ErrorKind::FormXml, describe(f));
}

// The first invalid place of `bytes`: valid bytes before it and the length of the maximal
// ill-formed part (0 when the input ends inside a sequence that was valid so far). The byte
// ranges are those of the Unicode standard's table of well-formed UTF-8 byte sequences.
struct Utf8Stop {
    std::size_t valid_up_to;
    std::size_t error_length;
};

// Scans left to right and stops at the first ill-formed place. Trace "\xE2\x82" (n=2): the lead
// byte gives width 3, the second byte 0x82 is in range, then i+2 reaches n, so the result is {0,
// 0}, which means incomplete. Trace "A\xE0\x80": at i=1 the lead byte 0xE0 needs a second byte of
// at least 0xA0, so the result is {1, 1}.
std::optional<Utf8Stop> first_utf8_error(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto cont = [&](std::size_t at) { return at < n && (s[at] & 0xC0) == 0x80; };
    while (i < n) {
        // Eight ASCII bytes at a time while they last.
        while (i + 8 <= n) {
            std::uint64_t word;
            // The copy avoids unaligned loads, and the mask tests the top bit of all eight bytes
            // at once.
            __builtin_memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        // Narrowing the second byte's range rejects overlong forms (after E0 and F0), surrogates
        // (after ED) and code points above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            width = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            width = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            width = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Covers C0, C1, F5..FF and a continuation byte that has no lead byte.
            return Utf8Stop{i, 1};
        }
        // The input ends right after the lead byte, so the sequence is incomplete rather than
        // invalid.
        if (i + 1 >= n) return Utf8Stop{i, 0};
        if (s[i + 1] < lo || s[i + 1] > hi) return Utf8Stop{i, 1};
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n) return Utf8Stop{i, 0};
            // The ill-formed part is the lead byte plus the k-1 continuation bytes that were valid
            // so far.
            if (!cont(i + k)) return Utf8Stop{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

// Strict UTF-8 and us-ascii leave the bytes as they are, so they only check them.
Result<void> decode_utf8_strict(std::string_view bytes) {
    if (auto reason = utf8_error_reason(bytes)) return fail_decode({DecodeFault::Utf8, *reason});
    return {};
}

// Reads two-byte units in the chosen byte order and writes each code point as UTF-8. The reserve
// is only a size guess.
Result<std::string> decode_utf16(std::string_view bytes, bool little_endian) {
    if (bytes.size() % 2 != 0) return fail_decode({DecodeFault::Utf16OddLength, {}});
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t units = bytes.size() / 2;
    auto unit_at = [&](std::size_t k) -> char32_t {
        const unsigned char b0 = s[2 * k], b1 = s[2 * k + 1];
        return little_endian ? (char32_t{b1} << 8 | b0) : (char32_t{b0} << 8 | b1);
    };
    std::string out;
    out.reserve(units + units / 2);
    for (std::size_t k = 0; k < units; ++k) {
        const char32_t u = unit_at(k);
        if (u < 0xD800 || u > 0xDFFF) {
            append_utf8(out, u);
            continue;
        }
        if (u <= 0xDBFF && k + 1 < units) {
            const char32_t low = unit_at(k + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For example, the pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++k;
                continue;
            }
        }
        // This is reached for a low surrogate standing alone, a high surrogate in the last unit,
        // or a high surrogate followed by a unit that is not a low surrogate. The error reports
        // the first unit.
        return fail_decode({DecodeFault::Utf16Unpaired, {}, u});
    }
    return out;
}

// WHATWG's windows-1252 index for 0x80..0x9F; 0xA0..0xFF map to the code point of the same value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
// Pins the table's first and last entries, so a list that is shifted or too short fails to
// compile.
static_assert(kWindows1252High[0] == 0x20AC && kWindows1252High[0x1F] == 0x0178);

enum class SingleByteTable : std::uint8_t { Windows1252, Latin1 };

// Never fails, because every byte maps to some code point. ASCII bytes are copied as they are.
// With windows-1252, bytes 0x80..0x9F are looked up at c - 0x80; every other byte becomes the code
// point of the same value, so 0xE9 becomes U+00E9 (two UTF-8 bytes).
std::string decode_single_byte(std::string_view bytes, SingleByteTable table) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else if (table == SingleByteTable::Windows1252 && c < 0xA0) {
            append_utf8(out, kWindows1252High[c - 0x80]);
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

// Reports the first byte at or above 0x80 together with its offset in `bytes`.
Result<void> decode_us_ascii(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) return fail_decode({DecodeFault::AsciiByte, {}, c, i});
    }
    return {};
}

// Skips Unicode white space in valid UTF-8 from `pos`.
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        std::size_t next = pos;
        // next_code_point advances `next` past one code point, and `pos` moves only when that code
        // point is white space.
        if (!is_white_space(next_code_point(text, next))) break;
        pos = next;
    }
    return pos;
}

// The label of the encoding declaration among the first bytes, as written; nothing when there is
// no declaration or it is not in the expected shape.
std::optional<std::string> declared_label(std::string_view bytes) {
    // Searches a lossy UTF-8 copy of the head, so a stray invalid byte does not stop the search.
    // Only the label itself leaves this function, so offsets into the copy never escape.
    const std::string head = lossy_utf8(bytes.substr(0, kDeclarationHeadBytes));
    const std::size_t start = head.find("<?xml");
    if (start == std::string::npos) return std::nullopt;
    // When there is no "?>", the declaration runs to the end of the head.
    const std::size_t close = head.find("?>", start + 5);
    const std::string_view decl = std::string_view(head).substr(
        start, close == std::string::npos ? std::string::npos : close + 2 - start);
    // Takes the first "encoding" after "<?xml". For example, `<?xml version="1.0" encoding =
    // 'UTF-8'?>` yields "UTF-8", because white space may surround "=" and the closing quote must
    // match the opening one.
    const std::size_t key = decl.find("encoding");
    if (key == std::string_view::npos) return std::nullopt;
    std::size_t pos = skip_white_space(decl, key + 8);
    if (pos >= decl.size() || decl[pos] != '=') return std::nullopt;
    pos = skip_white_space(decl, pos + 1);
    if (pos >= decl.size() || (decl[pos] != '"' && decl[pos] != '\'')) return std::nullopt;
    const std::size_t end = decl.find(decl[pos], pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(decl.substr(pos + 1, end - pos - 1));
}

// The bytes from `offset` on are the text itself.
Result<DecodedForm> unchanged(Result<void> check, std::size_t offset, std::string_view encoding,
                              bool had_bom) {
    if (!check) return std::unexpected(check.error());
    DecodedForm out;
    out.xml.encoding = std::string(encoding);
    out.xml.had_bom = had_bom;
    out.text_is_input = true;
    out.input_offset = offset;
    return out;
}

Result<DecodedForm> transcoded(Result<std::string> text, std::string_view encoding, bool had_bom) {
    if (!text) return std::unexpected(text.error());
    DecodedForm out;
    out.xml = DecodedXml{std::move(*text), std::string(encoding), had_bom};
    return out;
}

}  // namespace

// An error length of 0 means the bytes ended inside a sequence, so the message says "incomplete"
// instead of giving a byte count.
std::optional<std::string> utf8_error_reason(std::string_view bytes) {
    const auto stop = first_utf8_error(bytes);
    if (!stop) return std::nullopt;
    if (stop->error_length == 0)
        return "incomplete utf-8 byte sequence from index " + decimal(stop->valid_up_to);
    return "invalid utf-8 sequence of " + decimal(stop->error_length) + " bytes from index " +
           decimal(stop->valid_up_to);
}

// A byte-order mark wins over any declared label, and its bytes are excluded from the checked or
// decoded range. Labels are compared after trimming white space and lower-casing ASCII.
Result<DecodedForm> decode_form_bytes_in_place(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return unchanged(decode_utf8_strict(bytes.substr(3)), 3, "utf-8", true);
    if (bytes.starts_with("\xFF\xFE"))
        return transcoded(decode_utf16(bytes.substr(2), true), "utf-16le", true);
    if (bytes.starts_with("\xFE\xFF"))
        return transcoded(decode_utf16(bytes.substr(2), false), "utf-16be", true);

    const auto label = declared_label(bytes);
    if (!label) return unchanged(decode_utf8_strict(bytes), 0, "utf-8", false);
    const std::string key = ascii_lower(trim_white_space(*label));
    auto is_one_of = [&](std::initializer_list<std::string_view> names) {
        for (const auto name : names)
            if (key == name) return true;
        return false;
    };
    if (is_one_of({"utf-8", "utf8"}))
        return unchanged(decode_utf8_strict(bytes), 0, "utf-8", false);
    // Without a byte-order mark every UTF-16 label, "utf-16be" included, is read little-endian.
    if (is_one_of({"utf-16", "utf16", "ucs-2", "utf-16le", "utf-16be"}))
        return transcoded(decode_utf16(bytes, true), "utf-16le", false);
    if (is_one_of({"windows-1252", "cp1252", "cp-1252", "x-cp1252"}))
        return transcoded(decode_single_byte(bytes, SingleByteTable::Windows1252), "windows-1252",
                          false);
    if (is_one_of({"iso-8859-1", "iso_8859-1", "iso8859-1", "8859-1", "latin1", "latin-1", "l1"}))
        return transcoded(decode_single_byte(bytes, SingleByteTable::Latin1), "iso-8859-1", false);
    if (is_one_of({"us-ascii", "ascii", "ansi_x3.4-1968"}))
        return unchanged(decode_us_ascii(bytes), 0, "us-ascii", false);
    // An unlisted label fails only when the bytes are not valid UTF-8; otherwise the input is
    // taken as UTF-8 under that label.
    if (first_utf8_error(bytes)) return fail_decode({DecodeFault::UnlistedLabel, *label});
    return unchanged({}, 0, "utf-8", false);
}

Result<DecodedXml> decode_form_bytes(std::string_view bytes) {
    auto form = decode_form_bytes_in_place(bytes);
    if (!form) return std::unexpected(form.error());
    // Copies from input_offset, so a UTF-8 byte-order mark is left out of the text while had_bom
    // still records it.
    if (form->text_is_input) form->xml.text = std::string(bytes.substr(form->input_offset));
    return std::move(form->xml);
}

}  // namespace qm
