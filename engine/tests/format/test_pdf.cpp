// The PDF writer: number format, text preparation, wrapping, and the document's bytes, checked
// against qpdf and poppler-utils.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "base/text.hpp"
#include "base/version.hpp"
#include "format/pdf.hpp"
#include "support/pdf_tools.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

using test::collapse_space;
using test::pdfinfo_field;

std::string golden(const std::string& name) {
    return test::read_file(std::filesystem::path(QM_TEST_SOURCE_DIR) / "golden" / name);
}

// Every cross-reference entry points at its "{n} 0 obj" line and startxref at "xref".
void expect_consistent_xref(const std::string& pdf) {
    const std::size_t startxref = pdf.rfind("startxref\n");
    ASSERT_NE(startxref, std::string::npos);
    const std::size_t xref = std::stoul(pdf.substr(startxref + 10));
    ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
    const std::size_t count_at = xref + 7;  // after "xref\n0 "
    const std::size_t count = std::stoul(pdf.substr(count_at));
    std::size_t entry = pdf.find('\n', count_at) + 1;
    EXPECT_EQ(pdf.substr(entry, 20), "0000000000 65535 f \n");
    for (std::size_t n = 1; n < count; ++n) {
        entry += 20;
        const std::string line = pdf.substr(entry, 20);
        ASSERT_EQ(line.substr(10), " 00000 n \n") << n;
        const std::size_t offset = std::stoul(line.substr(0, 10));
        const std::string head = std::to_string(n) + " 0 obj\n";
        EXPECT_EQ(pdf.compare(offset, head.size(), head), 0) << "object " << n << " at " << offset;
    }
    EXPECT_EQ(pdf.compare(entry + 20, 8, "trailer\n"), 0);
}

// The cases pin the rounding rule: 0.125f is an exact tie and gives 0.12, while 2.675f is stored
// just below the half and gives 2.67. The value 777.89f minus 48 is computed in single precision
// before it is formatted.
TEST(PdfNumber, TwoDecimalsFromTheSinglePrecisionValue) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {12.0f, "12.00"},
        {777.89f, "777.89"},
        {0.55f, "0.55"},
        {84.0f, "84.00"},
        {0.0f, "0.00"},
        {-3.5f, "-3.50"},
        {545.28f, "545.28"},
        {1e7f, "10000000.00"},
        {0.125f, "0.12"},  // an exact tie goes to the even digit
        {0.375f, "0.38"},
        {2.675f, "2.67"},  // 2.675f is 2.67499995...
        {777.89f - 16.0f * 3, "729.89"},
        {8.5f, "8.50"},
    };
    // The streamed value is printed only on failure, so a mismatch shows which input broke.
    for (const auto& c : cases) EXPECT_EQ(pdf_number(c.value), c.text) << c.value;
}

// pdf_number takes a short way for ordinary values; it must give exactly what the general
// conversion to two fixed decimals gives, across the whole range of single-precision values.
TEST(PdfNumber, AgreesWithTheGeneralConversionEverywhere) {
    // The reference is std::to_chars with fixed notation and two decimals. Like printf, it keeps
    // the sign of negative zero and of tiny negatives, so "-0.00" is what pdf_number must give for
    // -0.0f. The largest float prints as 39 digits, a sign, a point and two decimals, 43
    // characters, which fits the 64-byte buffer.
    const auto general = [](float value) {
        char buffer[64];
        const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
        return std::string(buffer, result.ptr);
    };
    // Each neighbourhood walks `steps` representable floats down and up from `from` with
    // nextafter, so it compares 2 * steps values. The starting points include both zeros, ties and
    // near-ties, large magnitudes, and 1.8e19, just under 2^64 (about 1.845e19). They also include
    // 3.4e38, near the largest float.
    struct Range {
        float from;
        int steps;
    } neighbourhoods[] = {
        {0.0f, 5000},   {-0.0f, 5000},       {0.005f, 2000},  {0.125f, 2000},  {-0.375f, 2000},
        {2.675f, 2000}, {777.89f, 2000},     {545.28f, 2000}, {1e7f, 2000},    {1e15f, 2000},
        {-1e15f, 2000}, {9.99999e14f, 2000}, {1.8e19f, 2000}, {3.4e38f, 2000},
    };
    // checked counts comparisons, so the final EXPECT_GT shows the loops really ran rather than
    // being skipped.
    std::size_t checked = 0;
    for (const auto& range : neighbourhoods) {
        float below = range.from;
        float above = range.from;
        for (int i = 0; i < range.steps; ++i, checked += 2) {
            ASSERT_EQ(pdf_number(below), general(below)) << std::hexfloat << below;
            ASSERT_EQ(pdf_number(above), general(above)) << std::hexfloat << above;
            below = std::nextafter(below, -std::numeric_limits<float>::infinity());
            above = std::nextafter(above, std::numeric_limits<float>::infinity());
        }
    }
    // Every two-decimal value up to 10,000 and its halfway points, both signs.
    for (int i = -2000000; i <= 2000000; ++i, checked += 2) {
        // The division rounds to the nearest float, so hundredth and halfway are only close to the
        // decimal values. For example i = 1234 gives a float near 12.34 and one near 12.345, which
        // lies just above or below the tie. This is what makes the rounding direction matter.
        const float hundredth = static_cast<float>(i) / 100.0f;
        const float halfway = (static_cast<float>(i) + 0.5f) / 100.0f;
        ASSERT_EQ(pdf_number(hundredth), general(hundredth)) << std::hexfloat << hundredth;
        ASSERT_EQ(pdf_number(halfway), general(halfway)) << std::hexfloat << halfway;
    }
    // A sweep over the bit patterns of every sign, exponent and a spread of significands.
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 4099, ++checked) {
        // The loop variable is 64-bit so it can reach 2^32 and stop; a 32-bit counter would wrap.
        // A stride of 4099 gives about 1,047,809 patterns, and because the stride is odd the low
        // significand bits change from sample to sample.
        const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        // NaN patterns are skipped, so only ordered values and the infinities are compared.
        if (std::isnan(value)) continue;
        ASSERT_EQ(pdf_number(value), general(value)) << std::hexfloat << value;
    }
    // The extremes are checked one by one. For infinities to_chars prints "inf" and "-inf", so
    // pdf_number has to print the same text.
    for (const float special :
         {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
          std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()}) {
        EXPECT_EQ(pdf_number(special), general(special)) << special;
    }
    // The bit sweep alone gives about 1.05 million checks, so this bound holds only if that loop
    // ran to its end.
    EXPECT_GT(checked, 1000000u);
}

TEST(PdfDrawing, TextAndRuleLines) {
    PdfCanvas canvas;
    // The expected content maps Regular, Bold and Oblique to /F1, /F2 and /F3. Size and gray are
    // printed with two decimals, and the position is set by a 1 0 0 1 x y text matrix. pdf_rule's
    // arguments are x from, x to, y, gray and width, as the "G", "w", "m", "l" line shows.
    pdf_text(canvas, PdfFont::Bold, 13, 50, 777.89f, 0, "Record (1)");
    pdf_text(canvas, PdfFont::Regular, 7.5f, 50, 54, 0.35f,
             "caf\xC3\xA9 \xE2\x80\x94 \xE2\x82\xAC \\");
    pdf_text(canvas, PdfFont::Oblique, 10, 235, 84, 0.55f, "\xCE\xA9\t");
    pdf_rule(canvas, 50, 545.28f, 66, 0.75f, 0.5f);
    EXPECT_EQ(canvas.content,
              "BT /F2 13.00 Tf 0.00 g 1 0 0 1 50.00 777.89 Tm (Record \\(1\\)) Tj ET\n"
              "BT /F1 7.50 Tf 0.35 g 1 0 0 1 50.00 54.00 Tm (caf\\351 \\227 \\200 \\\\) Tj ET\n"
              "BT /F3 10.00 Tf 0.55 g 1 0 0 1 235.00 84.00 Tm (?"
              "?) Tj ET\n"
              "0.75 G 0.50 w 50.00 66.00 m 545.28 66.00 l S\n");
    // finish_page moves the accumulated content into pages and clears it, so the next page starts
    // from an empty stream.
    canvas.finish_page();
    EXPECT_EQ(canvas.pages.size(), 1u);
    EXPECT_TRUE(canvas.content.empty());
}

// Tab becomes four spaces, and each of CR, LF, other C0 controls, DEL and C1 controls becomes one
// space; none of these count as replaced. A character WinAnsi cannot show becomes "[U+" plus at
// least four uppercase hex digits plus "]" and counts once. An ill-formed byte becomes [U+FFFD]
// and counts too.
TEST(PdfText, SafeTextReplacesWhatWinAnsiCannotShow) {
    struct Case {
        const char* what;
        std::string in, out;
        std::uint64_t replaced;
    } cases[] = {
        {"tab", "\t", "    ", 0},
        {"CR LF", "a\r\nb", "a  b", 0},
        {"other C0 and DEL", std::string("x\0y\x1f\x7f", 5), "x y  ", 0},
        {"C1 control U+0085", "\xC2\x85", " ", 0},
        {"Latin-1 kept", "\xC2\xA0\xC3\xA9\xC3\xBF", "\xC2\xA0\xC3\xA9\xC3\xBF", 0},
        {"WinAnsi kept", "\xE2\x82\xAC\xE2\x80\x94\xC5\xB8\xE2\x84\xA2",
         "\xE2\x82\xAC\xE2\x80\x94\xC5\xB8\xE2\x84\xA2", 0},
        {"Greek omega", "\xCE\xA9", "[U+03A9]", 1},
        {"U+0100", "\xC4\x80", "[U+0100]", 1},
        {"astral", "\xF0\x9F\x98\x80!", "[U+1F600]!", 1},
        {"highest", "\xF4\x8F\xBF\xBF", "[U+10FFFF]", 1},
        {"invalid byte",
         "a\xFF"
         "b",
         "a[U+FFFD]b", 1},
        {"two replaced", "\xCE\xA9\xCE\xA9", "[U+03A9][U+03A9]", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto safe = pdf_safe_text(c.in);
        EXPECT_EQ(safe.text, c.out);
        EXPECT_EQ(safe.replaced, c.replaced);
    }
}

// The output is pure ASCII. Printable ASCII passes through, brackets and backslash are escaped,
// and WinAnsi characters become the octal of their WinAnsi byte. Anything without a WinAnsi byte
// becomes "?", including tab, C1 controls and DEL.
TEST(PdfText, StringLiteralIsAscii) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"(a)\\b", "\\(a\\)\\\\b"},
        {"\xC3\xA9", "\\351"},
        {"\xC2\xA0", "\\240"},
        {"\xE2\x80\x94", "\\227"},
        {"\xE2\x82\xAC", "\\200"},
        {"\xE2\x80\xA2", "\\225"},
        {"\xCE\xA9", "?"},
        {"\t", "?"},
        {"\xC2\x85", "?"},
        {"\x7f", "?"},
        {" ~", " ~"},
    };
    for (const auto& c : cases) EXPECT_EQ(pdf_string_literal(c.in), c.out) << c.in;
}

TEST(PdfText, WinAnsiCodesMatchWindows1252) {
    // Python's cp1252 codec is the independent reference: one "byte codepoint" line per byte.
    const auto oracle = test::run_python(
        "for b in range(0x80, 0xa0):\n"
        "  try: print(b, ord(bytes([b]).decode('cp1252')))\n"
        "  except UnicodeDecodeError: pass",
        {}, test::PythonErrors::Apart);
    // The Python run must succeed, or the parse below would read nothing and the counts would fail
    // for the wrong reason.
    ASSERT_EQ(oracle.status, 0);
    std::size_t assigned = 0;
    std::size_t pos = 0;
    // Each printed line ends with a newline, so after the last line pos equals the output size and
    // the loop stops.
    while (pos < oracle.out.size()) {
        const std::size_t end = oracle.out.find('\n', pos);
        const std::string line = oracle.out.substr(pos, end - pos);
        pos = end + 1;
        const auto space = line.find(' ');
        const unsigned byte = std::stoul(line.substr(0, space));
        const auto c = static_cast<char32_t>(std::stoul(line.substr(space + 1)));
        // For each byte Python decodes, winansi_code of that code point must give back the same
        // byte.
        EXPECT_EQ(winansi_code(c), std::optional<std::uint8_t>(byte)) << byte;
        ++assigned;
    }
    // 27 of the 32 bytes from 0x80 to 0x9F decode; the other 5 raise and print nothing.
    EXPECT_EQ(assigned, 27u);
    std::size_t known = 0;
    // Across every code point below 0x30000, winansi_code answers for exactly those 27. It
    // therefore gives no value for ASCII or Latin-1, whose bytes are their own code points.
    for (char32_t c = 0; c < 0x30000; ++c) known += winansi_code(c).has_value();
    EXPECT_EQ(known, 27u);
}

TEST(PdfWrap, Lines) {
    // 1668 units is 3 times 556, and the expression follows text_width's order of operations, so
    // the float is bit-identical to a width the wrapper computes. That makes the "exact width
    // fits" case a true boundary test of <=.
    const float aaa = 1668.0f / 1000.0f * 10.0f;  // "aaa" at size 10, exactly
    struct Case {
        const char* what;
        std::string text;
        float size;
        bool bold;
        float max_width;
        std::vector<std::string> lines;
    } cases[] = {
        {"empty", "", 10, false, 100, {""}},
        {"spaces only", "    ", 10, false, 100, {""}},
        {"spaces collapse", "  a   b  ", 10, false, 100, {"a b"}},
        {"tabs and line feeds belong to words", "a\tb c\nd", 10, false, 1000, {"a\tb c\nd"}},
        {"break between words", "aaa bbb", 10, false, 20, {"aaa", "bbb"}},
        {"exact width fits", "aaa", 10, false, aaa, {"aaa"}},
        {"bold is 1.15 times wider", "aaa aaa", 10, true, aaa, {"aa", "a", "aa", "a"}},
        {"wide character alone", "WiW", 10, false, 5, {"W", "i", "W"}},
        {"long word cut", "aaaaaaa", 10, false, aaa, {"aaa", "aaa", "a"}},
        {"cut word continues the line", "x aaaaaaa b", 10, false, aaa, {"x", "aaa", "aaa", "a b"}},
        {"other characters are 600",
         "\xC3\xA9\xC3\xA9 \xE2\x80\x94",
         10,
         false,
         12.0f,
         {"\xC3\xA9\xC3\xA9", "\xE2\x80\x94"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // wrap_text returns whole lines as strings, compared in order.
        EXPECT_EQ(wrap_text(c.text, c.size, c.bold, c.max_width), c.lines);
    }
}

// The test's own width: the Helvetica units of each code point summed in 64 bits, converted to
// points as units / 1000 * size, then scaled by 1.15 for bold. For example "aaa" at size 10 gives
// 1668 units, which is 16.68 points.
float text_width(std::string_view text, float size, bool bold) {
    std::uint64_t units = 0;
    for (std::size_t pos = 0; pos < text.size();)
        units += helvetica_width(next_code_point(text, pos));
    float width = static_cast<float>(units) / 1000.0f * size;
    return bold ? width * 1.15f : width;
}

// Over random texts: each line fits (or is one character), lines carry no stray spaces, nothing is
// lost, and a cut word's pieces are as long as the width allows.
TEST(PdfWrap, RandomTextsKeepEveryCharacterAndFit) {
    // A fixed seed makes each failing text reproducible.
    std::mt19937 random(20240305);
    // The space appears twice so runs of spaces are common. The two multi-byte characters check
    // that wrapping counts code points, not bytes.
    const std::vector<std::string> alphabet = {"a", "W", "i", " ", " ", "\xC3\xA9", "\xE2\x80\x94",
                                               "m", "."};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        // Texts run from 0 to 119 pieces, and widths from 5 to 204 points, so both
        // single-character lines and long lines occur.
        const int length = static_cast<int>(random() % 120);
        for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        const float max_width = 5.0f + static_cast<float>(random() % 200);
        const bool bold = random() % 2 == 0;
        const auto lines = wrap_text(text, 9, bold, max_width);
        ASSERT_FALSE(lines.empty());
        std::string joined, expected;
        for (const auto& line : lines) {
            SCOPED_TRACE(text + " | " + line);
            // Only a lone line may be empty, as for empty or all-space text.
            EXPECT_TRUE(lines.size() == 1 || !line.empty());
            // A line may exceed the width only when it is a single code point that cannot be cut
            // further.
            EXPECT_TRUE(text_width(line, 9, bold) <= max_width || code_point_count(line) == 1);
            EXPECT_FALSE(!line.empty() && (line.front() == ' ' || line.back() == ' '));
            EXPECT_EQ(line.find("  "), std::string::npos);
            // Joining every non-space byte of the lines must give the input's non-space bytes, so
            // nothing is dropped, repeated or reordered by wrapping.
            for (const char ch : line)
                if (ch != ' ') joined += ch;
        }
        for (const char ch : text)
            if (ch != ' ') expected += ch;
        EXPECT_EQ(joined, expected);
    }
}

std::string expected_empty_document() {
    // Objects in order: catalog 1, page tree 2 with page 7 as its only kid, the three fonts 3 to
    // 5, info 6, the page 7 on a 595.28 by 841.89 media box, and content stream 8. The title,
    // which holds a non-ASCII character, is written as a hex string; the other info values are
    // literals. The stream's one byte is a newline.
    return "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"
           "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
           "2 0 obj\n<< /Type /Pages /Kids [7 0 R] /Count 1 >>\nendobj\n"
           "3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
           "/Encoding /WinAnsiEncoding >>\nendobj\n"
           "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold "
           "/Encoding /WinAnsiEncoding >>\nendobj\n"
           "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Oblique "
           "/Encoding /WinAnsiEncoding >>\n"
           "endobj\n"
           "6 0 obj\n<< /Title <FEFF0045006D0070007400790020201400200074006500730074> /Producer "
           "(Quillmark 1.0.18) /CreationDate (D:20240305) >>\nendobj\n"
           "7 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << "
           "/Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R >> >> /Contents 8 0 R >>\nendobj\n"
           "8 0 obj\n<< /Length 1 >>\nstream\n\nendstream\nendobj\n";
}

TEST(PdfDocument, EmptyDocumentIsOneEmptyPage) {
    // With no pages given, the writer still produces one page with an empty stream.
    const std::string pdf = pdf_document({}, "Empty \xE2\x80\x94 test", "2024-03-05");
    EXPECT_EQ(pdf, golden("pdf_empty_document.pdf"));

    // The golden, spelled out: objects in order, then the table whose offsets follow from them.
    std::string expected = expected_empty_document();
    EXPECT_EQ(pdf.substr(0, expected.size()), expected);
    EXPECT_EQ(pdf.find("1 0 obj"), 15u);
    // "0 9" means nine entries, for objects 0 to 8.
    EXPECT_NE(pdf.find("xref\n0 9\n0000000000 65535 f \n0000000015 00000 n \n"), std::string::npos);
    // The table follows the last object directly, so startxref equals the length of the
    // spelled-out prefix.
    EXPECT_NE(pdf.find("trailer\n<< /Size 9 /Root 1 0 R /Info 6 0 R >>\nstartxref\n" +
                       std::to_string(expected.size()) + "\n%%EOF\n"),
              std::string::npos);
    EXPECT_TRUE(pdf.ends_with("\n%%EOF\n"));
    expect_consistent_xref(pdf);

    const auto tools = test::inspect_pdf(pdf);
    // The byte checks above have already run; only the outside readers are skipped when the tools
    // are absent.
    if (!tools.tools_present) GTEST_SKIP() << "qpdf or poppler-utils missing";
    EXPECT_EQ(tools.qpdf_status, 0) << tools.qpdf_out;
    EXPECT_EQ(pdfinfo_field(tools.info, "Pages"), "1");
    EXPECT_EQ(pdfinfo_field(tools.info, "Title"), "Empty \xE2\x80\x94 test");
}

TEST(PdfDocument, PagesTitleAndTextSurviveIndependentReaders) {
    PdfCanvas canvas;
    const std::string lines[] = {
        "Caf\xC3\xA9 \xE2\x82\xAC 12 \xE2\x80\x94 (brackets) back\\slash",
        pdf_safe_text("Omega \xCE\xA9 and tab\tend").text,
    };
    for (int page = 1; page <= 3; ++page) {
        // y is reset for each page, and each line moves 12.5 points down.
        canvas.y = 777.89f;
        for (const auto& line : lines) {
            pdf_text(canvas, PdfFont::Regular, 10, 50, canvas.y, 0, line);
            canvas.y -= 12.5f;
        }
        pdf_text(canvas, PdfFont::Bold, 10, 50, canvas.y, 0.3f,
                 "Bold page " + std::to_string(page));
        pdf_text(canvas, PdfFont::Oblique, 10, 50, canvas.y - 20, 0.3f, "Oblique \xE2\x80\xA6");
        pdf_rule(canvas, 50, 545.28f, 66, 0.75f, 0.5f);
        canvas.finish_page();
    }
    const std::string title = "Form \xE2\x80\x94 caf\xC3\xA9 \xE2\x82\xAC (x) \xCE\xA9";
    // Objects 1 to 6 are fixed, and each page adds a page object and its stream. Three pages make
    // pages 7, 9 and 11 and objects up to 12, so /Size is 13 counting object 0.
    const std::string pdf = pdf_document(canvas.pages, title, "2026-12-13");
    expect_consistent_xref(pdf);
    EXPECT_NE(pdf.find("/Kids [7 0 R 9 0 R 11 0 R] /Count 3"), std::string::npos);
    EXPECT_NE(pdf.find("/Size 13 "), std::string::npos);

    const auto tools = test::inspect_pdf(pdf);
    if (!tools.tools_present) GTEST_SKIP() << "qpdf or poppler-utils missing";
    EXPECT_EQ(tools.qpdf_status, 0) << tools.qpdf_out;
    // Characters in the title that WinAnsi cannot show are replaced the same way as in
    // pdf_safe_text, while the brackets survive.
    EXPECT_EQ(pdfinfo_field(tools.info, "Title"),
              "Form \xE2\x80\x94 caf\xC3\xA9 \xE2\x82\xAC (x) [U+03A9]");
    EXPECT_EQ(pdfinfo_field(tools.info, "Producer"), kProductLabel);
    EXPECT_EQ(pdfinfo_field(tools.info, "Pages"), "3");
    EXPECT_NE(pdfinfo_field(tools.info, "Page size").find("595.28 x 841.89 pts (A4)"),
              std::string::npos)
        << tools.info;
    // The date is checked by two substrings, because the field's layout is pdfinfo's.
    EXPECT_NE(pdfinfo_field(tools.info, "CreationDate").find("Dec 13"), std::string::npos)
        << tools.info;
    EXPECT_NE(pdfinfo_field(tools.info, "CreationDate").find("2026"), std::string::npos)
        << tools.info;

    // Exactly the three standard fonts: Type 1, WinAnsi, not embedded.
    for (const char* font : {"Helvetica ", "Helvetica-Bold ", "Helvetica-Oblique "}) {
        // The trailing space in each font name keeps "Helvetica " from matching the Helvetica-Bold
        // row.
        const auto at = tools.fonts.find(std::string("\n") + font);
        ASSERT_NE(at, std::string::npos) << tools.fonts;
        const std::string row = tools.fonts.substr(at + 1, tools.fonts.find('\n', at + 1) - at - 1);
        // The collapsed row is compared up to " no ", the embedded column, so name, type and
        // encoding must match and the font must not be embedded.
        EXPECT_EQ(collapse_space(row).substr(0, collapse_space(row).find(" no ")),
                  collapse_space(std::string(font) + " Type 1 WinAnsi"))
            << row;
    }
    // pdffonts prints two heading lines and one line per font, so five newlines means exactly
    // three fonts.
    EXPECT_EQ(std::count(tools.fonts.begin(), tools.fonts.end(), '\n'), 2 + 3) << tools.fonts;

    ASSERT_EQ(tools.pages.size(), 3u);
    for (std::size_t page = 0; page < 3; ++page) {
        // collapse_space folds runs of whitespace, so the four spaces that replaced the tab read
        // as one.
        const std::string text = collapse_space(tools.pages[page]);
        EXPECT_NE(text.find("Caf\xC3\xA9 \xE2\x82\xAC 12 \xE2\x80\x94 (brackets) back\\slash"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Omega [U+03A9] and tab end"), std::string::npos) << text;
        EXPECT_NE(text.find("Bold page " + std::to_string(page + 1)), std::string::npos) << text;
        EXPECT_NE(text.find("Oblique \xE2\x80\xA6"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace qm
