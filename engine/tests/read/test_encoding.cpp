/*
 * Checks decode_form_bytes and utf8_error_reason. decode_form_bytes turns a form file's raw bytes
 * into UTF-8 text and reports the encoding it chose and whether a byte-order mark was present.
 * utf8_error_reason describes the first bad UTF-8 sequence. Two helpers build UTF-16 inputs from
 * code units. The tests are tables of cases, each run under SCOPED_TRACE so that a failure names
 * its case.
 */
#include <gtest/gtest.h>

#include <string>

#include "read/encoding.hpp"

namespace qm {
namespace {

using namespace std::string_literals;

// Writes each code unit low byte first, after the FF FE mark if bom is set; for example '<'
// (0x003C) becomes the bytes 3C 00. Units are written as given, so a lone surrogate can be
// produced on purpose.
std::string utf16le(std::u16string_view units, bool bom) {
    std::string out = bom ? "\xFF\xFE"s : ""s;
    for (const char16_t u : units) {
        // Masking keeps the low byte; the shift below gives the high byte, and since char16_t is
        // unsigned it fills with zeros.
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// Same as utf16le with the two bytes of each unit swapped. The FE FF mark is always written,
// because in these cases the mark is what selects big-endian.
std::string utf16be(std::u16string_view units) {
    std::string out = "\xFE\xFF"s;
    for (const char16_t u : units) {
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    }
    return out;
}

// A mark wins over any declaration, is removed from the text and sets had_bom. Without a mark the
// declaration's label decides: it is read case-insensitively with blanks trimmed, and aliases fold
// to one canonical name. An unlisted label, or no label, falls back to UTF-8 when the bytes are
// valid UTF-8. The search for "encoding" stops at its first hit, so in the "xencoding" case it
// lands inside that word, finds no "=", and the label counts as absent.
TEST(DecodeFormBytes, ChoosesTheEncodingByMarkThenDeclaration) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
        const char* encoding;
        bool had_bom;
    };
    const Case cases[] = {
        {"empty input", "", "", "utf-8", false},
        {"plain utf-8 without declaration", "<a>\xC3\xA9</a>", "<a>\xC3\xA9</a>", "utf-8", false},
        {"utf-8 mark", "\xEF\xBB\xBF<a/>", "<a/>", "utf-8", true},
        {"utf-16le mark alone", "\xFF\xFE", "", "utf-16le", true},
        {"utf-16le mark, surrogate pair", utf16le(u"<a>\xD83D\xDE00</a>", true),
         "<a>\xF0\x9F\x98\x80</a>", "utf-16le", true},
        {"utf-16be mark", utf16be(u"<a>\x00E9</a>"), "<a>\xC3\xA9</a>", "utf-16be", true},
        {"U+FEFF after the mark is a character", utf16le(u"\xFEFF<a/>", true), "\xEF\xBB\xBF<a/>",
         "utf-16le", true},
        {"windows-1252, blanks around =, single quotes, upper case",
         "<?xml version='1.0' encoding = 'Windows-1252'?><a>\x80\x81\x9F\xE9</a>",
         "<?xml version='1.0' encoding = "
         "'Windows-1252'?><a>\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xA9</a>",
         "windows-1252", false},
        {"latin1 label with blanks inside the quotes",
         "<?xml version=\"1.0\" encoding=\" LATIN1 \"?><a>\x80\xFF</a>",
         "<?xml version=\"1.0\" encoding=\" LATIN1 \"?><a>\xC2\x80\xC3\xBF</a>", "iso-8859-1",
         false},
        {"us-ascii", "<?xml version=\"1.0\" encoding=\"ASCII\"?><a/>",
         "<?xml version=\"1.0\" encoding=\"ASCII\"?><a/>", "us-ascii", false},
        {"utf8 label", "<?xml encoding=\"utf8\"?>\xC3\xA9", "<?xml encoding=\"utf8\"?>\xC3\xA9",
         "utf-8", false},
        // The declaration is only found in single-byte text; the bytes are then read as UTF-16
        // anyway.
        {"utf-16be label without a mark reads little-endian", "<?xml encoding=\"utf-16be\" ?>",
         "\xE3\xBC\xBC\xE6\xB5\xB8\xE2\x81\xAC\xE6\xB9\xA5\xE6\xBD\xA3\xE6\xA5\xA4\xE6\x9D\xAE\xE2"
         "\x88\xBD\xE7\x91\xB5\xE2\xB5\xA6\xE3\x98\xB1\xE6\x95\xA2\xE2\x80\xA2\xE3\xB8\xBF",
         "utf-16le", false},
        {"unlisted label over valid utf-8",
         "<?xml version=\"1.0\" encoding=\"koi8-r\"?><a>\xC3\xA9</a>",
         "<?xml version=\"1.0\" encoding=\"koi8-r\"?><a>\xC3\xA9</a>", "utf-8", false},
        {"declaration not at the start still counts", "  <!-- x --><?xml encoding=\"latin1\"?>\xE9",
         "  <!-- x --><?xml encoding=\"latin1\"?>\xC3\xA9", "iso-8859-1", false},
        {"only the first 'encoding' is tried", "<?xml xencoding encoding=\"latin1\"?>",
         "<?xml xencoding encoding=\"latin1\"?>", "utf-8", false},
        {"label beyond the declaration's ?> is not read",
         "<?xml version=\"1.0\"?> encoding=\"latin1\"",
         "<?xml version=\"1.0\"?> encoding=\"latin1\"", "utf-8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = decode_form_bytes(c.bytes);
        // ASSERT_TRUE leaves the whole test on the first failing case, so later rows go unchecked
        // until it passes; display() shows the decoder's message.
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->encoding, c.encoding);
        EXPECT_EQ(r->had_bom, c.had_bom);
    }
}

// Each input ends in 0xFF, which a Latin-1 reading would accept but UTF-8 never does. The expected
// failure therefore shows that the label was ignored and strict UTF-8 applied.
TEST(DecodeFormBytes, DeclarationsThatCountAsAbsentLeaveStrictUtf8) {
    // The three bytes of "<a>" and 1030 blanks put the declaration's "<" at byte 1037.
    const std::string far = "<a>" + std::string(1030, ' ') + "</a><?xml encoding=\"latin1\"?>\xFF";
    const std::string cases[] = {
        far,                                // the declaration starts after byte 1024
        "<?xml encoding \"latin1\"?>\xFF",  // no "=" after "encoding"
        "<?xml encoding=\"latin1?>\xFF",    // the quote is not closed within the declaration
        "<?xml encoding=latin1?>\xFF",      // no quote at all
    };
    for (const auto& bytes : cases) {
        // Only the first 40 bytes are traced, since the first input is over a thousand bytes long.
        SCOPED_TRACE(bytes.substr(0, 40));
        const auto r = decode_form_bytes(bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::FormXml);
        // Only the prefix is compared, because the index in the message differs per input.
        EXPECT_TRUE(r.error().text().starts_with(
            "form-data XML is not valid utf-8: invalid utf-8 sequence of 1 bytes"))
            << r.error().text();
    }
}

// Every UTF-8 failure ends with utf8_tail. Indices count from the first byte after a mark: 0xFF
// right after EF BB BF is index 0, and in the label case the 24-byte declaration puts 0x80 at
// index 24. The byte count is the length of the valid start of the sequence before the byte that
// breaks it, so E2 82 x reports 2, and a lead byte whose next byte is out of range reports 1. In
// the us-ascii case the declaration takes 41 bytes and "<root> <name>Ren" 16 more, so 0xE9 sits at
// offset 57.
TEST(DecodeFormBytes, FailuresGiveTheirFixedText) {
    const std::string utf8_tail =
        ". The record was NOT dropped silently; if it is legacy-encoded, re-save it with "
        "a correct encoding declaration or BOM.";
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"invalid byte right after the utf-8 mark", "\xEF\xBB\xBF\xFF<a/>",
         "form-data XML is not valid utf-8: invalid utf-8 sequence of 1 bytes from index 0" +
             utf8_tail},
        {"surrogate encoded in utf-8", "<a>\xED\xA0\x80</a>",
         "form-data XML is not valid utf-8: invalid utf-8 sequence of 1 bytes from index 3" +
             utf8_tail},
        {"three-byte sequence broken at its third byte", "ab\xE2\x82x",
         "form-data XML is not valid utf-8: invalid utf-8 sequence of 2 bytes from index 2" +
             utf8_tail},
        {"four-byte sequence broken at its fourth byte", "\xF0\x9F\x98x",
         "form-data XML is not valid utf-8: invalid utf-8 sequence of 3 bytes from index 0" +
             utf8_tail},
        {"overlong form", "\xC0\xAF",
         "form-data XML is not valid utf-8: invalid utf-8 sequence of 1 bytes from index 0" +
             utf8_tail},
        {"above U+10FFFF", "\xF4\x90\x80\x80",
         "form-data XML is not valid utf-8: invalid utf-8 sequence of 1 bytes from index 0" +
             utf8_tail},
        {"input ends inside a sequence", "<a/>\xF0\x9F\x98",
         "form-data XML is not valid utf-8: incomplete utf-8 byte sequence from index 4" +
             utf8_tail},
        {"under a utf-8 label", "<?xml encoding=\"UTF-8\"?>\x80",
         "form-data XML is not valid utf-8: invalid utf-8 sequence of 1 bytes from index 24" +
             utf8_tail},
        {"odd length after a utf-16 mark", "\xFF\xFE<",
         "form-data XML looks like UTF-16 but has an odd byte length; not decoded silently"},
        {"lone low surrogate", utf16le(u"<a>\xDC01</a>", true),
         "form-data XML is not valid UTF-16 (unpaired surrogate 0xdc01); not decoded silently"},
        {"high surrogate as the last unit", utf16be(u"<a/>\xD83D"),
         "form-data XML is not valid UTF-16 (unpaired surrogate 0xd83d); not decoded silently"},
        {"high surrogate followed by a character", utf16le(u"\xDBFFx", true),
         "form-data XML is not valid UTF-16 (unpaired surrogate 0xdbff); not decoded silently"},
        {"us-ascii with a non-ASCII byte",
         "<?xml version=\"1.0\" encoding=\"us-ascii\"?><root> <name>Ren\xE9</name></root>",
         "form-data XML declares us-ascii but has a non-ASCII byte 0xE9 at offset 57. The record "
         "was NOT dropped silently \xE2\x80\x94 declare the real encoding and re-run."},
        {"unlisted label over bytes that are not utf-8",
         "<?xml version=\"1.0\" encoding=\" KOI8-R\"?><a>\xE9</a>",
         "form-data XML declares encoding \" KOI8-R\", which this tool does not transcode, "
         "and the bytes are not valid UTF-8. The record was NOT dropped silently \xE2\x80\x94 "
         "re-save the file as UTF-8 and re-run."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = decode_form_bytes(c.bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::FormXml);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

// The declaration string is 25 bytes, so substr(25) leaves exactly the decoded form of the 128
// bytes from 0x80 to 0xFF. Each check looks for a run that mixes undefined and defined bytes, so a
// single wrong entry near them makes it fail.
TEST(DecodeFormBytes, Windows1252CoversEveryHighByte) {
    // The five bytes Microsoft leaves undefined map to the C1 control of the same value.
    std::string bytes = "<?xml encoding=\"cp1252\"?>";
    for (int b = 0x80; b <= 0xFF; ++b) bytes.push_back(static_cast<char>(b));
    const auto r = decode_form_bytes(bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->encoding, "windows-1252");
    const std::string text = r->text.substr(25);
    EXPECT_TRUE(text.starts_with("\xE2\x82\xAC\xC2\x81\xE2\x80\x9A"))
        << text.substr(0, 9);  // U+20AC U+0081 U+201A
    EXPECT_NE(text.find("\xC2\x8D\xC5\xBD\xC2\x8F\xC2\x90"), std::string::npos);  // 8D 8E 8F 90
    EXPECT_NE(text.find("\xC5\x93\xC2\x9D\xC5\xBE\xC5\xB8\xC2\xA0"), std::string::npos);  // 9C..A0
    EXPECT_TRUE(text.ends_with("\xC3\xBE\xC3\xBF"));
}

// E0 must be followed by a byte from A0 upward, so E0 80 fails after one byte at index 10, just
// past the ten digits. E0 A0 at the end of the input is only incomplete.
TEST(Utf8ErrorReason, ValidTextHasNone) {
    EXPECT_FALSE(utf8_error_reason("").has_value());
    EXPECT_FALSE(utf8_error_reason("plain \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBF").has_value());
    EXPECT_EQ(utf8_error_reason("0123456789\xE0\x80"),
              "invalid utf-8 sequence of 1 bytes from index 10");
    EXPECT_EQ(utf8_error_reason("\xE0\xA0"), "incomplete utf-8 byte sequence from index 0");
}

}  // namespace
}  // namespace qm
