// Base64 decoding, attachment envelopes and file-name cleaning.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "read/attachments.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each char as one byte, so high test bytes such as "\xFB" keep their bit pattern and the
// result compares directly with decoded data.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Writes an envelope field by field; the declared sizes default to what is really written.
class EnvelopeBuilder {
public:
    // Each setter stores one field and returns *this, so a case reads as one chain, e.g.
    // EnvelopeBuilder{}.name(u"..").payload_size(1000).bytes().
    EnvelopeBuilder& signature(std::uint32_t v) {
        signature_ = v;
        return *this;
    }
    EnvelopeBuilder& header_size(std::uint32_t v) {
        header_size_ = v;
        return *this;
    }
    EnvelopeBuilder& name(std::u16string v) {
        name_ = std::move(v);
        return *this;
    }
    // Overrides only the count written at offset 20; the units written stay those of name_, so
    // name(u"ab").name_units(3) declares 3 units (6 bytes) but writes 4.
    EnvelopeBuilder& name_units(std::uint32_t v) {
        name_units_ = v;
        return *this;
    }
    EnvelopeBuilder& payload(std::string_view v) {
        payload_ = bytes_of(v);
        return *this;
    }
    // Overrides only the size written at offset 16; payload("hello").payload_size(2) still writes
    // all five bytes, and the parser must take just "he".
    EnvelopeBuilder& payload_size(std::uint32_t v) {
        payload_size_ = v;
        return *this;
    }
    // The trailer follows the payload and is counted in no declared size, so it shows what the
    // parser does with bytes past the declared end.
    EnvelopeBuilder& trailer(std::string_view v) {
        trailer_ = bytes_of(v);
        return *this;
    }

    // Lays out a 24-byte header, then the name, payload and trailer with no padding; the defaults
    // give 24 + 2 * 10 name bytes + 16 payload bytes = 60 bytes.
    Bytes bytes() const {
        Bytes out;
        // Writes the low byte first (shifts 0, 8, 16, 24), so every field is little-endian: 20
        // becomes 14 00 00 00.
        const auto u32 = [&](std::uint32_t v) {
            for (int shift = 0; shift < 32; shift += 8)
                out.push_back(static_cast<std::uint8_t>(v >> shift));
        };
        u32(signature_);    // 0: signature
        u32(header_size_);  // 4: header size
        u32(0x11111111);    // 8: not read
        u32(0x22222222);    // 12: not read
        // Without an override the declared size is the real one, so an unchanged builder yields a
        // consistent envelope.
        u32(payload_size_.value_or(
            static_cast<std::uint32_t>(payload_.size())));                    // 16: payload size
        u32(name_units_.value_or(static_cast<std::uint32_t>(name_.size())));  // 20: name units
        // Each UTF-16 unit becomes two bytes, low first; a character outside the basic plane is
        // two units, so u"\U0001F600.png" counts 6 units and takes 12 bytes.
        for (const char16_t unit : name_) {                                   // 24: name, UTF-16LE
            out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            out.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
        out.insert(out.end(), payload_.begin(), payload_.end());
        out.insert(out.end(), trailer_.begin(), trailer_.end());
        return out;
    }

private:
    // These defaults form the "good" case; every other case changes one or two fields from them,
    // so a single outcome points at a single field.
    std::uint32_t signature_ = 0x414649C7;
    std::uint32_t header_size_ = 20;
    std::u16string name_ = u"report.pdf";
    std::optional<std::uint32_t> name_units_;
    Bytes payload_ = bytes_of("%PDF-1.4 payload");
    std::optional<std::uint32_t> payload_size_;
    Bytes trailer_;
};

// Takes the vector by value and resizes the copy to its first n bytes; callers here pass n no
// larger than the size, so nothing is padded.
Bytes prefix(Bytes bytes, std::size_t n) {
    bytes.resize(n);
    return bytes;
}

// Folds the three outcome kinds into one string so each case states its expectation as text; a
// decoded attachment prints its name and its payload bytes as chars.
std::string outcome_text(const EnvelopeOutcome& outcome) {
    if (std::holds_alternative<NotEnvelope>(outcome)) return "not an envelope";
    if (const auto* m = std::get_if<MalformedEnvelope>(&outcome))
        return "malformed: " + std::string(m->reason());
    // Reached only once NotEnvelope and MalformedEnvelope are ruled out, leaving DecodedAttachment
    // as the alternative read here.
    const auto& d = std::get<DecodedAttachment>(outcome);
    return "decoded: " + d.file_name + " / " + std::string(d.data.begin(), d.data.end());
}

TEST(Base64, DecodesOrRefuses) {
    struct Case {
        const char* what;
        std::string text;
        // An empty optional means decode_base64 must refuse the text; a value means it must accept
        // it and return exactly those bytes.
        std::optional<std::string> bytes;
    };
    // In the standard alphabet Q is 16, so "QQ==" gives 16 << 2 | 16 >> 4 = 65 ('A'); "QR==" also
    // gives 16 << 2 | 17 >> 4 = 65, because the low four bits of R are dropped with no check that
    // they are zero. Refused cases cover wrong pad counts, pads followed by more text, lengths not
    // a multiple of four, empty input, and characters other than the alphabet, '=' and the skipped
    // space, tab, CR and LF, such as vertical tab, NUL or '-'.
    const Case cases[] = {
        {"two pads", "QQ==", "A"},
        {"one pad", "QUI=", "AB"},
        {"no pad", "QUJD", "ABC"},
        {"two groups", "QUJDRA==", "ABCD"},
        {"RFC 4648 f", "Zg==", "f"},
        {"RFC 4648 fo", "Zm8=", "fo"},
        {"RFC 4648 foobar", "Zm9vYmFy", "foobar"},
        {"every alphabet class", "+/09azAZ", "\xFB\xFD=k0\x19"},
        {"blanks between and around", " \tQ \r\nQ = =\n ", "A"},
        {"bits below the last byte dropped unchecked", "QR==", "A"},
        {"zero bytes decode", "AAAA", std::string(3, '\0')},
        {"too few pads", "QQ=", std::nullopt},
        {"three pads", "QQ===", std::nullopt},
        {"four pads", "====", std::nullopt},
        {"pad then alphabet", "QQ==QQ==", std::nullopt},
        {"pad inside a group", "Q=Q=", std::nullopt},
        {"not a multiple of four", "QUJDR", std::nullopt},
        {"empty", "", std::nullopt},
        {"only blanks", " \t\r\n ", std::nullopt},
        {"only a pad", "=", std::nullopt},
        {"URL-safe alphabet is not ours", "-_-_", std::nullopt},
        {"vertical tab is not skipped", "QQ\v==", std::nullopt},
        {"form feed is not skipped", "QQ\f==", std::nullopt},
        {"no-break space is not skipped", "QQ==\xC2\xA0", std::nullopt},
        {"NUL byte", std::string("QQ\0=", 4), std::nullopt},
        {"punctuation", "QQ!=", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto decoded = decode_base64(c.text);
        // ASSERT ends the test on a mismatch in presence, so *decoded below is read only when a
        // value exists.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
        if (c.bytes) {
            EXPECT_EQ(*decoded, bytes_of(*c.bytes));
        }
    }
}

TEST(Base64, AgreesWithPythonOnWrappedText) {
    // Independent encoder: Python's base64 with its 76-character lines.
    std::mt19937 random(20261213);
    // Sizes 1 to 4 cover each padding count and a second group; 57 bytes encode to exactly one
    // 76-character line and 58 spill into a second, while 100000 gives many line breaks that must
    // all be skipped.
    for (const std::size_t size : {1u, 2u, 3u, 4u, 57u, 58u, 100000u}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        // Each byte comes from the fixed-seed generator cut to char, so data holds arbitrary
        // values, zero included, yet is the same on every run.
        for (auto& ch : data) ch = static_cast<char>(random());
        test::TempDir dir;
        test::write_file(dir / "in.bin", data);
        // The script reads the file in binary and writes the encoded text to standard output,
        // which comes back here as r.out.
        const auto r = test::run_python(
            "import base64,sys; sys.stdout.write(base64.encodebytes("
            "open(sys.argv[1],\"rb\").read()).decode())",
            {(dir / "in.bin").string()}, test::PythonErrors::Apart);
        ASSERT_EQ(r.status, 0);
        // The whole output, line breaks and final newline included, goes to the decoder, which
        // must accept it and give back the original bytes.
        const auto decoded = decode_base64(r.out);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes_of(data));
    }
}

// The outcomes show an order of checks: a wrong signature or fewer than 20 bytes means not an
// envelope, a wrong header size is reported as soon as it is readable, and name faults are
// reported before any payload-size fault.
TEST(Envelope, Outcomes) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::string outcome;
    };
    // "name one unit past the end" declares 3 units after an empty payload, so the name needs 24 +
    // 6 = 30 bytes where 28 exist; "odd byte count inside the name" cuts the 26-byte envelope of
    // u"a" to 25, leaving half a unit; for 0x7FFFFFF4 units, 24 + 2 * n is exactly 2^32 and wraps
    // to 0 in 32 bits.
    const Case cases[] = {
        {"good", EnvelopeBuilder{}.bytes(), "decoded: report.pdf / %PDF-1.4 payload"},
        {"trailing NUL units dropped",
         EnvelopeBuilder{}.name(std::u16string(u"a.txt\0\0\0", 8)).bytes(),
         "decoded: a.txt / %PDF-1.4 payload"},
        {"inner NUL unit replaced", EnvelopeBuilder{}.name(std::u16string(u"a\0b\0", 4)).bytes(),
         "decoded: a_b / %PDF-1.4 payload"},
        {"bytes after the payload ignored", EnvelopeBuilder{}.trailer("garbage").bytes(),
         "decoded: report.pdf / %PDF-1.4 payload"},
        {"odd byte count after the payload", EnvelopeBuilder{}.payload("x").trailer("y").bytes(),
         "decoded: report.pdf / x"},
        {"empty payload", EnvelopeBuilder{}.payload("").bytes(), "decoded: report.pdf / "},
        {"payload shorter than the bytes left",
         EnvelopeBuilder{}.payload("hello").payload_size(2).bytes(), "decoded: report.pdf / he"},
        {"surrogate pair", EnvelopeBuilder{}.name(u"\U0001F600.png").bytes(),
         "decoded: \xF0\x9F\x98\x80.png / %PDF-1.4 payload"},
        {"path in the stored name", EnvelopeBuilder{}.name(u"C:\\Users\\x\\report.pdf").bytes(),
         "decoded: report.pdf / %PDF-1.4 payload"},
        {"wrong signature", EnvelopeBuilder{}.signature(0x414649C8).bytes(), "not an envelope"},
        {"signature of another format", bytes_of("%PDF-1.4 0123456789012345678901234567"),
         "not an envelope"},
        {"19 bytes", prefix(EnvelopeBuilder{}.bytes(), 19), "not an envelope"},
        {"header size 0", EnvelopeBuilder{}.header_size(0).bytes(),
         "malformed: unexpected header size"},
        {"header size 24", EnvelopeBuilder{}.header_size(24).bytes(),
         "malformed: unexpected header size"},
        {"header size checked before the name length is there",
         prefix(EnvelopeBuilder{}.header_size(21).bytes(), 20),
         "malformed: unexpected header size"},
        {"zero name length", EnvelopeBuilder{}.name(u"").bytes(),
         "malformed: zero-length file name"},
        {"name one unit past the end",
         EnvelopeBuilder{}.payload("").name(u"ab").name_units(3).bytes(),
         "malformed: declared file name runs past the end of the data"},
        {"odd byte count inside the name",
         prefix(EnvelopeBuilder{}.name(u"a").payload("").bytes(), 25),
         "malformed: declared file name runs past the end of the data"},
        // In 32 bits 24 + 2 * n wraps: 0x80000000 gives 24 and 0xFFFFFFFF gives 22, both "inside"
        // a 40-byte buffer, after which the name would be read far past its end.
        {"name length 0x80000000", EnvelopeBuilder{}.name_units(0x80000000u).bytes(),
         "malformed: declared file name runs past the end of the data"},
        {"name length 0xFFFFFFFF", EnvelopeBuilder{}.name_units(0xFFFFFFFFu).bytes(),
         "malformed: declared file name runs past the end of the data"},
        {"name length 0x7FFFFFF4", EnvelopeBuilder{}.name_units(0x7FFFFFF4u).bytes(),
         "malformed: declared file name runs past the end of the data"},
        {"lone high surrogate", EnvelopeBuilder{}.name(u"a\xD800").bytes(),
         "malformed: file name is not valid UTF-16"},
        {"lone high surrogate before NUL units",
         EnvelopeBuilder{}.name(std::u16string(u"a\xD800\0\0", 4)).bytes(),
         "malformed: file name is not valid UTF-16"},
        {"high surrogate before a letter", EnvelopeBuilder{}.name(u"\xD800z").bytes(),
         "malformed: file name is not valid UTF-16"},
        {"lone low surrogate", EnvelopeBuilder{}.name(u"\xDC00.txt").bytes(),
         "malformed: file name is not valid UTF-16"},
        {"only NUL units", EnvelopeBuilder{}.name(std::u16string(3, u'\0')).bytes(),
         "malformed: empty file name after decoding"},
        {"dots only", EnvelopeBuilder{}.name(u"..").bytes(),
         "malformed: empty file name after decoding"},
        {"folder path only", EnvelopeBuilder{}.name(u"a/b/").bytes(),
         "malformed: empty file name after decoding"},
        // Name problems are found before the payload size is looked at.
        {"bad name and bad payload size", EnvelopeBuilder{}.name(u"..").payload_size(1000).bytes(),
         "malformed: empty file name after decoding"},
        {"payload one byte past the end", EnvelopeBuilder{}.payload("abc").payload_size(4).bytes(),
         "malformed: declared payload size runs past the end of the data"},
        {"payload size 0xFFFFFFFF", EnvelopeBuilder{}.payload_size(0xFFFFFFFFu).bytes(),
         "malformed: declared payload size runs past the end of the data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome_text(parse_attachment_envelope(c.bytes)), c.outcome);
    }
}

TEST(Envelope, TwentyToTwentyThreeBytesAreNotAnEnvelope) {
    const Bytes whole = EnvelopeBuilder{}.bytes();
    // With the correct header size, prefixes of 20 to 23 bytes still lack the whole name-length
    // field and count as not an envelope, whereas a wrong header size in 20 bytes is already
    // malformed.
    for (std::size_t n = 20; n < 24; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(outcome_text(parse_attachment_envelope(prefix(whole, n))), "not an envelope");
    }
}

TEST(Envelope, EveryTruncationIsRefusedInside) {
    // The name "n\U0001F600.txt" is 1 + 2 + 4 = 7 units, so it ends at 24 + 14 = 38 bytes, and the
    // ten-byte payload ends the envelope at 48.
    const Bytes whole = EnvelopeBuilder{}.name(u"n\U0001F600.txt").payload("0123456789").bytes();
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        // A copy of exactly n bytes, so that AddressSanitizer sees any read past the end.
        const Bytes cut = prefix(whole, n);
        const auto outcome = parse_attachment_envelope(cut);
        EXPECT_FALSE(std::holds_alternative<DecodedAttachment>(outcome));
        // Cuts 0 to 23 are not envelopes, 24 to 37 end inside the name, and 38 to 47 hold the full
        // name but fewer than the declared ten payload bytes.
        if (n < 24) {
            EXPECT_TRUE(std::holds_alternative<NotEnvelope>(outcome));
        } else if (n < 24 + 2 * 7) {
            EXPECT_EQ(outcome_text(outcome),
                      "malformed: declared file name runs past the end of the data");
        } else {
            EXPECT_EQ(outcome_text(outcome),
                      "malformed: declared payload size runs past the end of the data");
        }
    }
    // The untouched envelope decodes, the surrogate pair turned into its four-byte UTF-8 form.
    EXPECT_EQ(outcome_text(parse_attachment_envelope(whole)),
              "decoded: n\xF0\x9F\x98\x80.txt / 0123456789");
}

TEST(Envelope, ReadsBase64OfAnEnvelope) {
    // The envelope of a file "a.txt" holding "hi", as base64 text with a line break in it.
    const auto bytes = decode_base64("x0lGQRQAAAABAAAAAAAAAAIAAAAGAAAAYQAuAHQAeAB0AAAAaGk=\r\n");
    // Decoding must skip the trailing CR LF, and its bytes go straight to the envelope parser, so
    // both steps are checked together.
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(outcome_text(parse_attachment_envelope(*bytes)), "decoded: a.txt / hi");
}

TEST(Envelope, FaultTexts) {
    // The member reason() and the free describe() give the same fixed texts that outcome_text
    // prints and the Outcomes table expects.
    EXPECT_EQ(MalformedEnvelope{EnvelopeFault::PayloadPastEnd}.reason(),
              "declared payload size runs past the end of the data");
    EXPECT_EQ(describe(EnvelopeFault::ZeroNameLength), "zero-length file name");
}

TEST(SanitizeFileName, Cleans) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    // Only the text after the last backslash or slash is kept, then blanks at both ends are
    // trimmed (tab and the ideographic space included). A result made only of dots and blanks, the
    // no-break space counting as a blank, becomes empty, but dots beside other characters stay.
    // Reserved characters, C0 controls, DEL and C1 controls each become one "_", so
    // "a\x7F\xC2\x80\xC2\x85\xC2\x9Fb" keeps a and b and replaces four code points; U+00A0 and
    // U+00A1 inside a name stay.
    const Case cases[] = {
        {"plain", "report.pdf", "report.pdf"},
        {"backslash path", "C:\\Users\\x\\report.pdf", "report.pdf"},
        {"slash path", "a/b/report.pdf", "report.pdf"},
        {"mixed separators, last one counts", "a\\b/c\\d.txt", "d.txt"},
        {"parent step then name", "../../etc/passwd", "passwd"},
        {"drive and parent steps", "C:\\x\\..\\y", "y"},
        {"parent step only", "../", ""},
        {"parent step without separator after", "a/..", ""},
        {"empty", "", ""},
        {"only a separator", "\\", ""},
        {"dot", ".", ""},
        {"two dots with two blanks each side", "  ..  ", ""},
        {"dot blank dot", ". .", ""},
        {"three dots", "...", ""},
        {"dots and no-break space", ".\xC2\xA0.", ""},
        {"white space trimmed", " \t a b.txt \xE3\x80\x80", "a b.txt"},
        {"reserved characters", "inv:oice?.pdf", "inv_oice_.pdf"},
        {"every reserved character", "a\"*:<>?|b", "a_______b"},
        {"NUL inside", std::string("a\0b", 3), "a_b"},
        {"control characters inside", "a\x01\x1F\tb", "a___b"},
        {"DEL and C1 controls inside",
         "a\x7F\xC2\x80\xC2\x85\xC2\x9F"
         "b",
         "a____b"},
        {"just above the C1 range stays",
         "a\xC2\xA0\xC2\xA1"
         "b",
         "a\xC2\xA0\xC2\xA1"
         "b"},
        {"only replaced characters", "???", "___"},
        {"leading and trailing dots stay", ".profile.", ".profile."},
        {"dots around a replaced character", ".:.", "._."},
        {"other scripts stay", "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.docx",
         "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.docx"},
        {"Windows device names stay: they are ordinary names here", "CON.txt", "CON.txt"},
        {"invalid UTF-8 read as U+FFFD", "a\xFF.txt", "a\xEF\xBF\xBD.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitize_file_name(c.in), c.out);
    }
}

}  // namespace
}  // namespace qm
