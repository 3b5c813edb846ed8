// The record PDF: its content stream, its notes and attachment rows, page breaks and footers,
// and what independent readers (qpdf, pdfinfo, pdffonts, pdftotext) make of it.
#include <gtest/gtest.h>

#include <cmath>

#include "base/text.hpp"
#include "base/version.hpp"
#include "export/export_record_pdf.hpp"
#include "format/pdf.hpp"
#include "support/pdf_tools.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

using test::collapse_space;
using test::pdfinfo_field;

constexpr std::uint64_t kMarch5th2024 = 1709596800;  // 2024-03-05T00:00:00Z
// UTF-8 form of the dash that expected strings use; in the content stream it appears as the
// WinAnsi escape \227, which drawn_lines maps back to U+2014.
const std::string kDash = "\xE2\x80\x94";

// One text line as the content stream draws it.
struct Drawn {
    std::string font;  // "/F1", "/F2", "/F3"
    std::string size, grey, x, y;
    std::string text;  // the literal's body, escapes undone into WinAnsi bytes
    // Set by drawn_lines to the 1-based index of the content stream the line came from, so page 1
    // is the first stream.
    std::size_t page = 0;
};

// The content streams of a PDF that `pdf_document` wrote, in page order.
std::vector<std::string> content_streams(const std::string& pdf) {
    // Splits the raw file on its stream delimiters rather than parsing objects, so it only works
    // for the exact layout the writer emits, where each stream follows ">>\n" and ends with
    // "\nendstream".
    std::vector<std::string> streams;
    std::size_t at = 0;
    while ((at = pdf.find(">>\nstream\n", at)) != std::string::npos) {
        // Skips the 10 bytes of ">>\nstream\n" so the body starts at its first content byte.
        const std::size_t start = at + 10;
        const std::size_t end = pdf.find("\nendstream", start);
        streams.push_back(pdf.substr(start, end - start));
        // Resumes the search after this stream, so a delimiter-like byte run inside a body is
        // never taken as the start of another stream.
        at = end;
    }
    return streams;
}

// Every "BT ... Tj ET" line of every page. The literal is turned back into UTF-8 for the
// characters these tests use, so assertions can be written in plain text.
std::vector<Drawn> drawn_lines(const std::string& pdf) {
    std::vector<Drawn> out;
    const auto streams = content_streams(pdf);
    // Each content stream is one page, so the loop index gives the page number.
    for (std::size_t page = 0; page < streams.size(); ++page) {
        std::size_t pos = 0;
        const std::string& s = streams[page];
        while (pos < s.size()) {
            const std::size_t end = s.find('\n', pos);
            const std::string line = s.substr(pos, end - pos);
            pos = end + 1;
            // Only text-showing lines are kept; rule lines of the form "G w m l S" and anything
            // else are skipped.
            if (!line.starts_with("BT ")) continue;
            Drawn d;
            d.page = page + 1;
            char font[8], size[16], grey[16], x[16], y[16];
            int consumed = 0;
            // The five %s fields must all match for a line to count; %n is not counted in the
            // return value and records the offset just past "(", where the string literal's body
            // begins. The widths leave room for the terminating zero in each buffer.
            if (std::sscanf(line.c_str(), "BT %7s %15s Tf %15s g 1 0 0 1 %15s %15s Tm (%n", font,
                            size, grey, x, y, &consumed) != 5) {
                ADD_FAILURE() << line;
                continue;
            }
            d.font = font, d.size = size, d.grey = grey, d.x = x, d.y = y;
            // Drops the 7-byte ") Tj ET" tail, leaving only the escaped literal body.
            const std::string body =
                line.substr(consumed, line.size() - consumed - std::string(") Tj ET").size());
            for (std::size_t i = 0; i < body.size(); ++i) {
                if (body[i] != '\\') {
                    d.text += body[i];
                    continue;
                }
                // After a backslash, either three octal digits or one escaped character (such as
                // \( or \\) follows.
                const char next = body[++i];
                if (next >= '0' && next <= '7') {
                    const unsigned byte = static_cast<unsigned>(
                        (next - '0') * 64 + (body[i + 1] - '0') * 8 + (body[i + 2] - '0'));
                    i += 2;
                    // Bytes other than the four remapped below are taken as the code point of the
                    // same number, which matches WinAnsi only in the Latin-1 ranges these tests
                    // draw.
                    char32_t c = byte;
                    if (byte == 0227) c = 0x2014;
                    if (byte == 0200) c = 0x20AC;
                    if (byte == 0225) c = 0x2022;
                    if (byte == 0205) c = 0x2026;
                    append_utf8(d.text, c);
                } else {
                    // An escaped non-digit stands for itself, so "\(" yields "(" and "\\" yields a
                    // single backslash.
                    d.text += next;
                }
            }
            out.push_back(d);
        }
    }
    return out;
}

// The texts drawn at x 235 (the value column) in one font, joined with single spaces.
std::string value_column(const std::vector<Drawn>& lines, std::string_view font) {
    std::string out;
    for (const auto& d : lines) {
        // The "RECOVERED VALUE" column head is drawn at the same x as the values, so it is
        // filtered out explicitly; wrapped values contribute one entry per drawn line.
        if (d.x != "235.00" || d.font != font || d.text == "RECOVERED VALUE") continue;
        if (!out.empty()) out += ' ';
        out += d.text;
    }
    return out;
}

bool has_text(const std::vector<Drawn>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const Drawn& d) { return d.text == text; });
}

// The "Recovery notes" bullets, each note's wrapped lines joined again.
std::vector<std::string> notes_of(const std::vector<Drawn>& lines) {
    std::vector<std::string> notes;
    bool in_notes = false;
    for (const auto& d : lines) {
        // Nothing before the "Recovery notes" heading can be a note, even though field labels use
        // the same size and x.
        if (d.text == "Recovery notes") {
            in_notes = true;
            continue;
        }
        // Notes are drawn at 8.5 pt from the left margin; other text after the heading, such as
        // footers at 7.5 pt, is ignored.
        if (!in_notes || d.size != "8.50" || d.x != "50.00") continue;
        // The bullet prefix is three UTF-8 bytes plus a space, hence substr(4); a line without it
        // continues the previous note and is re-joined with one space.
        if (d.text.starts_with("\xE2\x80\xA2 ")) notes.push_back(d.text.substr(4));
        else notes.back() += " " + d.text;
    }
    return notes;
}

FormContents two_field_contents() {
    FormContents contents;
    contents.solution_name = "Expense claim";
    // One record with two fields; the "ë" lies inside WinAnsi, so it is drawn as the escape \353
    // rather than as a [U+XXXX] placeholder.
    contents.records = {{{"my:claim.name", "Zo\xC3\xAB"}, {"my:claim.amount", "12.50"}}};
    return contents;
}

TEST(RecordPdf, TwoFieldRecordContentStream) {
    // Renders record index 0 of the contents, with the source path, the file stem, the creation
    // time in Unix seconds and no attachment outcomes; the footer shows only the path's last
    // component.
    const std::string pdf = render_record_pdf(two_field_contents(), 0, "/in/claims/expense.xml",
                                              "expense", kMarch5th2024, {});
    const auto streams = content_streams(pdf);
    // A one-record form fits on one page, so exactly one content stream is expected, and it is
    // compared byte for byte, including coordinates and grey levels.
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0],
              "BT /F2 13.00 Tf 0.00 g 1 0 0 1 50.00 777.89 Tm (Expense claim) Tj ET\n"
              "BT /F1 9.00 Tf 0.35 g 1 0 0 1 50.00 761.89 Tm (Archival record export \\227 "
              "recovered InfoPath form data) Tj ET\n"
              "BT /F2 10.00 Tf 0.00 g 1 0 0 1 50.00 746.89 Tm (Record 1 of 1) Tj ET\n"
              "0.55 G 0.70 w 50.00 737.89 m 545.28 737.89 l S\n"
              "BT /F2 8.00 Tf 0.45 g 1 0 0 1 50.00 723.89 Tm (FIELD) Tj ET\n"
              "BT /F2 8.00 Tf 0.45 g 1 0 0 1 235.00 723.89 Tm (RECOVERED VALUE) Tj ET\n"
              "0.80 G 0.40 w 50.00 717.89 m 545.28 717.89 l S\n"
              "BT /F2 8.50 Tf 0.30 g 1 0 0 1 50.00 705.89 Tm (my:claim.name) Tj ET\n"
              "BT /F1 10.00 Tf 0.00 g 1 0 0 1 235.00 705.89 Tm (Zo\\353) Tj ET\n"
              "0.88 G 0.35 w 50.00 696.89 m 545.28 696.89 l S\n"
              "BT /F2 8.50 Tf 0.30 g 1 0 0 1 50.00 688.39 Tm (my:claim.amount) Tj ET\n"
              "BT /F1 10.00 Tf 0.00 g 1 0 0 1 235.00 688.39 Tm (12.50) Tj ET\n"
              "0.88 G 0.35 w 50.00 679.39 m 545.28 679.39 l S\n"
              "0.75 G 0.50 w 50.00 66.00 m 545.28 66.00 l S\n"
              "BT /F1 7.50 Tf 0.35 g 1 0 0 1 50.00 54.00 Tm (Source: expense.xml  "
              "\\225  Recovered: 2024-03-05  \\225  " +
                  std::string(kProductLabel) +
                  ") Tj ET\n"
                  "BT /F1 7.50 Tf 0.35 g 1 0 0 1 50.00 44.00 Tm (Integrity: content-faithful "
                  "export of the recovered form data; not a visual facsimile of "
                  "the original InfoPath view.) Tj ET\n"
                  "BT /F1 7.50 Tf 0.35 g 1 0 0 1 50.00 34.00 Tm (Independent software; "
                  "not affiliated with Microsoft Corporation. The original source "
                  "file was opened read-only.) Tj ET\n"
                  "BT /F1 7.50 Tf 0.35 g 1 0 0 1 506.92 54.00 Tm (Page 1 of 1) Tj ET\n");

    // The checks by external tools run after the byte comparison, so a missing tool skips only
    // them.
    const auto tools = test::inspect_pdf(pdf);
    if (!tools.tools_present) GTEST_SKIP() << "qpdf or poppler-utils missing";
    EXPECT_EQ(tools.qpdf_status, 0) << tools.qpdf_out;
    EXPECT_EQ(pdfinfo_field(tools.info, "Title"),
              "Expense claim " + kDash + " record 1 of 1 " + kDash + " archival export");
    // The creation time of 1709596800 seconds is reported in UTC as 5 March 2024 at midnight.
    EXPECT_EQ(pdfinfo_field(tools.info, "CreationDate"), "Tue Mar  5 00:00:00 2024 UTC");
    EXPECT_EQ(pdfinfo_field(tools.info, "Pages"), "1");
    ASSERT_EQ(tools.pages.size(), 1u);
    const std::string text = collapse_space(tools.pages[0]);
    for (const std::string& expected :
         {std::string("my:claim.name Zo\xC3\xAB"), std::string("my:claim.amount 12.50"),
          "Archival record export " + kDash + " recovered InfoPath form data",
          std::string("Page 1 of 1")}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

TEST(RecordPdf, TitleSubtitleAndValueStyles) {
    FormContents contents;
    contents.solution_version = "1.0.0.7";
    // Values chosen for their styles: whitespace only, a literal zero, a padded ISO date-time, and
    // CRLF, LF and lone-CR line breaks.
    contents.records = {{{"f.blank", " \t "},
                         {"f.zero", "0"},
                         {"f.when", " 2024-03-05T09:07 "},
                         {"f.lines", "first\r\nsecond\n"},
                         {"f.cr", "a\rb"}}};
    const std::string pdf = render_record_pdf(contents, 0, "/in/a.b.xml", "a.b", kMarch5th2024, {});
    const auto lines = drawn_lines(pdf);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "a.b");  // no solution name: the source file's stem
    EXPECT_EQ(lines[1].text, "Archival record export " + kDash + " recovered InfoPath form data " +
                                 kDash + " solution version 1.0.0.7");
    // Only the whitespace-only value becomes the "(empty)" placeholder in the /F3 font; "0" is not
    // treated as empty.
    EXPECT_EQ(value_column(lines, "/F3"), "(empty)");
    for (const auto& d : lines) {
        if (d.text == "(empty)") {
            // The placeholder is drawn grey (0.35), not black like the real values.
            EXPECT_EQ(d.grey, "0.35");
        }
    }
    // The padded "2024-03-05T09:07" is trimmed and written out as a date; each kind of line break,
    // including a trailing one, yields separate pieces with no empty piece, so the joined column
    // reads "first second a b".
    EXPECT_EQ(value_column(lines, "/F1"), "0 5 March 2024 at 09:07 first second a b");
    EXPECT_TRUE(notes_of(lines).empty());
    // With no notes of any kind, the heading itself is left out.
    EXPECT_FALSE(has_text(lines, "Recovery notes"));

    const auto tools = test::inspect_pdf(pdf);
    if (!tools.tools_present) GTEST_SKIP() << "qpdf or poppler-utils missing";
    EXPECT_EQ(pdfinfo_field(tools.info, "Title"),
              "a.b " + kDash + " record 1 of 1 " + kDash + " archival export");
}

std::string base64_chars(std::size_t count) {
    std::string out;
    // Builds a run of count characters cycling through four base64 alphabet characters, so its
    // length is exactly count.
    for (std::size_t i = 0; i < count; ++i) out += "QUJD"[i % 4];
    return out;
}

AttachmentDecoded decoded(std::uint64_t record, std::size_t leaf, std::string path,
                          std::string exported) {
    AttachmentDecoded d;
    d.field_path = std::move(path);
    // The displayed file name and the exported file name are the same string here.
    d.file_name = exported;
    d.exported_file = std::move(exported);
    // A fixed 64-character digest, whose full length tests the wrapping of long unbroken text.
    d.sha256 = std::string(64, 'a');
    d.record = record;
    d.size_bytes = 1234;
    d.leaf = leaf;
    return d;
}

AttachmentNotDecoded not_decoded(std::uint64_t record, std::size_t leaf, std::string path) {
    AttachmentNotDecoded d;
    d.field_path = std::move(path);
    d.reason = "not an InfoPath attachment envelope";
    d.record = record;
    // The reported base64 length is fixed at 300 whatever the field holds, so a "300 base64
    // characters" row can only come from this outcome.
    d.base64_chars = 300;
    d.leaf = leaf;
    return d;
}

TEST(RecordPdf, AttachmentRowsAndNotes) {
    const std::string envelope = base64_chars(400);
    FormContents contents;
    contents.solution_name = "Claims";
    contents.notes = {"Sensitive field my:ssn \xCE\xA9 was masked."};
    // Leaves of record 1 by index: scan 0, photo 1, inline 2, short 3, omega 4, then two leaves
    // both named my:doc@href at 5 and 6.
    contents.records = {
        {{"my:a", "x"}},
        {{"my:scan", envelope},
         {"my:photo", envelope},
         {"my:inline", " " + base64_chars(256) + "\n" + base64_chars(4) + " "},
         {"my:short", base64_chars(255)},
         {"my:row[2].omega", "\xCE\xA9"},
         {"my:doc@href", envelope},
         {"my:doc@href", envelope}},
        {{"my:c", "y"}},
    };
    // Outcomes are matched to rows by record and leaf index, not by path alone, so leaf 5 of the
    // duplicate path gets no outcome.
    const std::vector<AttachmentOutcome> outcomes = {
        decoded(0, 0, "my:a", "other-record.pdf"),  // another record: never shown here
        decoded(1, 0, "my:scan", "scan (2).pdf"),
        decoded(1, 0, "my:scan", "second-for-same-leaf.pdf"),  // the first of two for one leaf wins
        not_decoded(1, 1, "my:photo"),
        decoded(1, 6, "my:doc@href", "href.bin"),  // the second of two leaves with one path
        decoded(2, 0, "my:c", "later-record.pdf"),
    };
    const std::string pdf =
        render_record_pdf(contents, 1, "/in/claims.xml", "claims", kMarch5th2024, outcomes);
    const auto lines = drawn_lines(pdf);

    // Wrapping cuts the 64-character digest between lines, so compare without spaces.
    const auto without_spaces = [](std::string text) {
        std::erase(text, ' ');
        return text;
    };
    const std::string sha(64, 'a');
    // Order follows the rows: scan is exported; photo uses its outcome's 300; inline has no
    // outcome but is counted as 256+4 = 260 characters after its whitespace is stripped; leaf 5 is
    // counted from its 400-character value; leaf 6 uses its exported outcome.
    EXPECT_EQ(without_spaces(value_column(lines, "/F3")),
              without_spaces(
                  "attachment exported: scan (2).pdf (1234 bytes) to claims-attachments/ " + kDash +
                  " SHA-256 " + sha + " binary content not decoded to a file " + kDash +
                  " preserved verbatim in the data export (claims.json, 300 base64 characters)"
                  " binary content not decoded to a file " +
                  kDash +
                  " preserved verbatim in the data export (claims.json, 260 base64 characters)"
                  " binary content not decoded to a file " +
                  kDash +
                  " preserved verbatim in the data export (claims.json, 400 base64 characters)"
                  " attachment exported: href.bin (1234 bytes) to claims-attachments/ " +
                  kDash + " SHA-256 " + sha));
    // The 255-character run is not treated as binary and stays plain text, and the out-of-set
    // character is drawn as a code point.
    EXPECT_EQ(without_spaces(value_column(lines, "/F1")), base64_chars(255) + "[U+03A9]");
    for (const auto& d : lines) {
        EXPECT_EQ(d.text.find("other-record"), std::string::npos);
        EXPECT_EQ(d.text.find("later-record"), std::string::npos);
        EXPECT_EQ(d.text.find("second-for-same-leaf"), std::string::npos);
    }
    // The placeholder is also checked as a complete drawn line, not only within the joined column.
    EXPECT_TRUE(has_text(lines, "[U+03A9]"));

    // Expected counts: 2 exported (scan and href), 3 not decoded (photo, inline and leaf 5), and 1
    // out-of-set character from the record's own value. The "[n]" note appears because a field
    // name holds an index, and the form's own note comes last with its character shown as a code
    // point.
    const std::vector<std::string> expected_notes = {
        "2 file attachment(s) were decoded from their InfoPath envelope and written to "
        "the claims-attachments/ folder with their original file name(s), each with a "
        "SHA-256 integrity digest shown above. The data export (claims.json) records each "
        "attachment's file name, size and SHA-256.",
        "3 field value(s) contain base64 binary data that is NOT a decodable InfoPath "
        "file-attachment envelope (e.g. an inline picture or other content). It is preserved "
        "verbatim in the data export (claims.json) and honestly marked above as not decoded " +
            kDash + " never guessed.",
        "1 character(s) fall outside this PDF's Latin (WinAnsi) character set and are shown as "
        "[U+XXXX] code points. The data export (claims.json) preserves them exactly.",
        "Repeating sections are shown with [n] indices in field names, in document order.",
        "Sensitive field my:ssn [U+03A9] was masked.",
    };
    EXPECT_EQ(notes_of(lines), expected_notes);
}

// The attachments note speaks truly of the data export whether it holds an attachment's
// description or, for a small one, its base64 text; the export's names are drawn printable.
TEST(RecordPdf, AttachmentNoteAndTheExportsNames) {
    const std::string lead =
        "1 file attachment(s) were decoded from their InfoPath envelope and written to the ";
    // Each case varies one input: the size of the attachment's value, or a stem and data-export
    // name outside the character set.
    struct Case {
        const char* what;
        std::string stem, json_name, value;
        std::string value_note, note;
    } cases[] = {
        {"described in the data export", "claims", "", base64_chars(400),
         "attachment exported: a.pdf (1234 bytes) to claims-attachments/",
         lead + "claims-attachments/ folder with their original file name(s), each with a "
                "SHA-256 integrity digest shown above. The data export (claims.json) records each "
                "attachment's file name, size and SHA-256."},
        {"small: kept as base64 text", "claims", "", base64_chars(40),
         "attachment exported: a.pdf (1234 bytes) to claims-attachments/",
         lead + "claims-attachments/ folder with their original file name(s), each with "
                "a SHA-256 integrity digest shown above. The data export (claims.json) "
                "records each attachment's file name, size and SHA-256, or, for "
                "a small attachment, its base64 text."},
        {"a stem outside the character set, a numbered data export", "\xCE\xA9mega",
         "\xCE\xA9mega (2).json", base64_chars(400),
         "attachment exported: a.pdf (1234 bytes) to [U+03A9]mega-attachments/",
         lead + "[U+03A9]mega-attachments/ folder with their original file name(s), each with a "
                "SHA-256 integrity digest shown above. The data export ([U+03A9]mega (2).json) "
                "records each attachment's file name, size and SHA-256."},
    };
    // An empty json_name lets the renderer name the data export after the stem, as "claims.json"
    // in the first two cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FormContents contents;
        contents.records = {{{"my:file", c.value}}};
        const std::vector<AttachmentOutcome> outcomes = {decoded(0, 0, "my:file", "a.pdf")};
        const auto lines = drawn_lines(render_record_pdf(contents, 0, "/in/f.xml", c.stem,
                                                         kMarch5th2024, outcomes, c.json_name));
        EXPECT_TRUE(value_column(lines, "/F3").starts_with(c.value_note))
            << value_column(lines, "/F3");
        EXPECT_EQ(notes_of(lines), std::vector<std::string>{c.note});
        // Characters outside the set must become [U+XXXX], never a substituted question mark; no
        // input here contains '?'.
        for (const auto& d : lines) EXPECT_EQ(d.text.find('?'), std::string::npos) << d.text;
    }

    // The data export's name in the undecoded-value texts and notes, printable too.
    FormContents contents;
    // One undecoded value and one out-of-set character, so exactly two notes are expected and no
    // attachment note.
    contents.records = {{{"my:data", base64_chars(300)}, {"my:omega", "\xCE\xA9"}}};
    const std::vector<AttachmentOutcome> undecoded = {not_decoded(0, 0, "my:data")};
    const auto lines = drawn_lines(render_record_pdf(
        contents, 0, "/in/f.xml", "\xCE\xA9", kMarch5th2024, undecoded, "\xCE\xA9 (2).json"));
    EXPECT_EQ(value_column(lines, "/F3"),
              "binary content not decoded to a file " + kDash +
                  " preserved verbatim in the data export ([U+03A9] (2).json, 300 base64 "
                  "characters)");
    // notes[0] is the undecoded-base64 note and notes[1] the character note, in the same order as
    // the previous test.
    const auto notes = notes_of(lines);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("in the data export ([U+03A9] (2).json) and honestly"),
              std::string::npos)
        << notes[0];
    // Only the record's own character counts: the name's is not in the record.
    EXPECT_EQ(
        notes[1],
        "1 character(s) fall outside this PDF's Latin (WinAnsi) character set and are shown as "
        "[U+XXXX] code points. The data export ([U+03A9] (2).json) preserves them exactly.");
}

TEST(RecordPdf, ShortBase64ValueIsPlainText) {
    FormContents contents;
    // With no outcome, a run of 255 base64 characters is shown as ordinary text in /F1 and
    // triggers no note.
    contents.records = {{{"my:code", base64_chars(255)}}};
    const auto lines =
        drawn_lines(render_record_pdf(contents, 0, "/in/f.xml", "f", kMarch5th2024, {}));
    std::string shown = value_column(lines, "/F1");
    std::erase(shown, ' ');
    EXPECT_EQ(shown, base64_chars(255));
    EXPECT_TRUE(notes_of(lines).empty());
}

std::string footer_source(const std::string& pdf) {
    for (const auto& d : drawn_lines(pdf)) {
        // The source line is the footer's first line, at (50, 54) as in the two-field stream; an
        // empty string means it was not found.
        if (d.y == "54.00" && d.x == "50.00") return d.text;
    }
    return "";
}

TEST(RecordPdf, FooterShortensLongSourceNames) {
    FormContents contents;
    contents.records = {{{"a", "b"}}};
    const std::string name60 =
        std::string(52, 'n') + "\xC3\xA9" + "123.xml";  // 60 characters, 61 bytes
    // One character more than name60, so it crosses the 60-character limit.
    const std::string name61 = "x" + name60;
    const std::string bullets =
        "  \xE2\x80\xA2  Recovered: 2024-03-05  \xE2\x80\xA2  " + std::string(kProductLabel);
    // Exactly 60 characters are kept whole, counted as characters, not bytes.
    EXPECT_EQ(
        footer_source(render_record_pdf(contents, 0, "/in/" + name60, "s", kMarch5th2024, {})),
        "Source: " + name60 + bullets);
    EXPECT_EQ(
        footer_source(render_record_pdf(contents, 0, "/in/" + name61, "s", kMarch5th2024, {})),
        "Source: " + name61.substr(0, 60) + "\xE2\x80\xA6" + bullets);  // 59 characters, 60 bytes
    // An invalid UTF-8 byte becomes the replacement character, which in turn is drawn as its code
    // point because it lies outside WinAnsi.
    EXPECT_EQ(
        footer_source(render_record_pdf(contents, 0, "/in/bad\xFF.xml", "s", kMarch5th2024, {})),
        "Source: bad[U+FFFD].xml" + bullets);
    // A path ending in a slash has an empty file name, which is shown as "unknown-source".
    EXPECT_EQ(footer_source(render_record_pdf(contents, 0, "/in/", "s", kMarch5th2024, {})),
              "Source: unknown-source" + bullets);
}

// A record long enough for several pages: a value that wraps over a page break, footers on every
// page with right-aligned page numbers, column heads on the first page only.
FormContents travel_contents() {
    FormContents contents;
    // The title's dash, the "é" and the "€" are all inside WinAnsi, so no code-point placeholders
    // or character note appear.
    contents.solution_name = "Travel \xE2\x80\x94 expenses";
    FormRecord record;
    for (int i = 1; i <= 30; ++i) {
        const std::string number = std::to_string(i);
        record.push_back(
            {"my:item" + number, "Caf\xC3\xA9 " + number + " \xE2\x82\xAC " + kDash + " ok"});
    }
    std::string long_value;
    // Gives "word-1 word-2 ... word-150", long enough to wrap across many lines and to reach over
    // a page break.
    for (int i = 1; i <= 150; ++i) long_value += (i > 1 ? " word-" : "word-") + std::to_string(i);
    record.push_back({"my:narrative", long_value});
    // 170 further short rows after the narrative push the record past a second page.
    for (int i = 31; i <= 200; ++i)
        record.push_back({std::string("my:item").append(std::to_string(i)),
                          std::string("v").append(std::to_string(i))});
    // The long record sits at index 1 between two one-field records, so the title reads "record 2
    // of 3".
    contents.records = {{{"x", "y"}}, record, {{"x", "y"}}};
    return contents;
}

TEST(RecordPdf, PageBreaksAndFooters) {
    const FormContents contents = travel_contents();
    // Index 30 is the narrative, right after my:item1 to my:item30.
    const std::string& long_value = contents.records[1][30].value;
    const std::string pdf =
        render_record_pdf(contents, 1, "/in/travel.xml", "travel", kMarch5th2024, {});
    const auto lines = drawn_lines(pdf);
    const std::size_t pages = content_streams(pdf).size();
    ASSERT_GE(pages, 3u);

    std::size_t field_heads = 0;
    // Indexed by the 1-based page, so slot 0 stays unused.
    std::vector<std::size_t> numbered(pages + 1, 0);
    for (const auto& d : lines) {
        field_heads += d.text == "FIELD";
        const std::string expected_number =
            "Page " + std::to_string(d.page) + " of " + std::to_string(pages);
        if (d.text.starts_with("Page ")) {
            EXPECT_EQ(d.text, expected_number);
            ++numbered[d.page];
            std::uint64_t units = 0;
            // Sums the font's widths in thousandths of an em; at 7.5 pt the text's right end must
            // land on the rule end at 545.28. In the two-field stream, 545.28 - 506.92 = 38.36 pt
            // is the width of "Page 1 of 1".
            for (const char ch : d.text) units += helvetica_width(static_cast<unsigned char>(ch));
            EXPECT_NEAR(std::stof(d.x) + static_cast<float>(units) * 7.5f / 1000.0f, 545.28f,
                        0.006f)
                << d.text;
        }
        // Only footer text (7.5 pt /F1) may lie below y 84; every other line must stay clear of
        // the footer band whose rule is at y 66.
        if (d.font != "/F1" || d.size != "7.50") {
            EXPECT_GE(std::stof(d.y), 84.0f) << d.text;
        }
    }
    // The FIELD / RECOVERED VALUE head is drawn on the first page only, not repeated after breaks.
    EXPECT_EQ(field_heads, 1u);
    for (std::size_t p = 1; p <= pages; ++p) EXPECT_EQ(numbered[p], 1u) << p;

    // The long value starts on page 1 and ends on page 2.
    std::size_t first_page = 0, last_page = 0;
    for (const auto& d : lines) {
        // The space after "word-1" keeps a line starting with "word-10" or similar from matching.
        if (d.text.starts_with("word-1 ")) first_page = d.page;
        if (d.text.ends_with(" word-150")) last_page = d.page;
    }
    EXPECT_EQ(first_page, 1u);
    EXPECT_EQ(last_page, 2u);

    const auto tools = test::inspect_pdf(pdf);
    if (!tools.tools_present) GTEST_SKIP() << "qpdf or poppler-utils missing";
    EXPECT_EQ(tools.qpdf_status, 0) << tools.qpdf_out;
    EXPECT_EQ(
        pdfinfo_field(tools.info, "Title"),
        "Travel " + kDash + " expenses " + kDash + " record 2 of 3 " + kDash + " archival export");
    // A4 in points, matching the rule end of 545.28 plus the 50-point left margin.
    EXPECT_NE(pdfinfo_field(tools.info, "Page size").find("595.28 x 841.89 pts (A4)"),
              std::string::npos);
    EXPECT_EQ(pdfinfo_field(tools.info, "CreationDate"), "Tue Mar  5 00:00:00 2024 UTC");
    EXPECT_EQ(pdfinfo_field(tools.info, "Pages"), std::to_string(pages));
    // Each of the three standard fonts must be listed as Type 1 and WinAnsi, and not embedded, not
    // subset and without a Unicode map.
    for (const char* font : {"Helvetica ", "Helvetica-Bold ", "Helvetica-Oblique "}) {
        EXPECT_NE(collapse_space(tools.fonts)
                      .find(collapse_space(std::string(font) + " Type 1 WinAnsi no no no")),
                  std::string::npos)
            << tools.fonts;
    }
    // pdffonts prints two header lines, so five lines in all means exactly three fonts.
    EXPECT_EQ(std::count(tools.fonts.begin(), tools.fonts.end(), '\n'), 2 + 3) << tools.fonts;

    ASSERT_EQ(tools.pages.size(), pages);
    // The footer lines are dropped so the narrative's last line on page 1 and first line on page 2
    // run together in the text.
    std::string body;  // every page without its footer lines, and without the label column
    for (std::size_t p = 0; p < pages; ++p) {
        const std::string& page = tools.pages[p];
        EXPECT_NE(collapse_space(page).find("Page " + std::to_string(p + 1) + " of " +
                                            std::to_string(pages)),
                  std::string::npos);
        EXPECT_NE(page.find("Source: travel.xml"), std::string::npos);
        std::size_t pos = 0;
        while (pos < page.size()) {
            // The last line may lack a newline; min caps find's npos at the page size, and the
            // loop ends because pos then passes size.
            const std::size_t end = std::min(page.find('\n', pos), page.size());
            std::string line = page.substr(pos, end - pos);
            pos = end + 1;
            if (line.find("Source:") != std::string::npos ||
                line.find("Integrity:") != std::string::npos ||
                line.find("Independent software") != std::string::npos) {
                continue;
            }
            body += line + "\n";
        }
    }
    // collapse_space turns line breaks and runs of spaces into single spaces, so the wrapped
    // narrative can match long_value with its single spaces.
    const std::string text = collapse_space(body);
    EXPECT_NE(text.find("my:item7 Caf\xC3\xA9 7 \xE2\x82\xAC " + kDash + " ok"), std::string::npos)
        << text;
    EXPECT_NE(text.find("my:item200 v200"), std::string::npos);
    EXPECT_NE(text.find("my:narrative " + long_value), std::string::npos) << text;
}

// The document byte for byte: a record over several pages, and one with every kind of row (an
// exported attachment, large and small, base64 not decoded, empty, a date, lines, characters
// outside the set, long labels), a title that wraps and every note.
TEST(RecordPdf, GoldenBytes) {
    const std::string envelope = base64_chars(400);
    FormContents rich;
    rich.solution_name =
        "Quarterly claims register for the regional offices \xE2\x80\x94 \xCE\xA9 edition, "
        "with a title long enough to wrap";
    // The version is appended to the subtitle, as shown in TitleSubtitleAndValueStyles.
    rich.solution_version = "2.1.0.4";
    rich.notes = {"Sensitive field my:ssn \xCE\xA9 was masked.",
                  "A note\twith a tab and a control \x01 character."};
    std::string long_value;
    for (int i = 1; i <= 40; ++i) long_value += "paragraph-" + std::to_string(i) + " ";
    // Leaf indices in record 1 run from scan at 0 to my:doc@href at 11; the outcomes below use 0,
    // 1, 3 and 11.
    rich.records = {
        {{"my:a", "x"}},
        {{"my:scan", envelope},
         {"my:photo", envelope},
         {"my:inline", " " + base64_chars(256) + "\n" + base64_chars(4) + " "},
         {"my:small", base64_chars(40)},
         {"my:row[2].omega", "\xCE\xA9 and caf\xC3\xA9"},
         {"my:when", " 2024-03-05T09:07 "},
         {"my:blank", " \t "},
         {"my:lines", "first\r\nsecond\n\xCE\xA9 third\rfourth"},
         {"my:a.very.long.label.path.that.wraps.over.several.lines.in.the.label.column.of.the."
          "table",
          "x"},
         {"my:label\xCE\xA9", "caf\xC3\xA9"},
         {"my:longvalue", long_value},
         {"my:doc@href", envelope}},
    };
    const std::vector<AttachmentOutcome> outcomes = {
        decoded(1, 0, "my:scan", "scan (2).pdf"),
        not_decoded(1, 1, "my:photo"),
        decoded(1, 3, "my:small", "small.txt"),
        decoded(1, 11, "my:doc@href", "h\xCE\xA9ref.bin"),
    };
    FormContents unnamed = two_field_contents();
    // With the solution name cleared and the path "/in/", the title falls back to the stem "s" and
    // the footer to "unknown-source".
    unnamed.solution_name.reset();
    const struct {
        const char* golden;
        std::string pdf;
    } cases[] = {
        {"record_pages.pdf",
         render_record_pdf(travel_contents(), 1, "/in/travel.xml", "travel", kMarch5th2024, {})},
        {"record_rows.pdf", render_record_pdf(rich, 1, "/in/claims\xCE\xA9.xml", "claims",
                                              kMarch5th2024, outcomes, "claims (2).json")},
        {"record_unknown_source.pdf",
         render_record_pdf(unnamed, 0, "/in/", "s", kMarch5th2024, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        // Any change to layout, escaping, fonts or metadata changes these bytes, so the golden
        // files must be regenerated together with intended changes.
        test::expect_golden_bytes(c.pdf, c.golden);
    }
}

}  // namespace
}  // namespace qm
