// The per-source export: which base64-looking values become attachment files and under which names,
// what is recorded for the others, and the order in which the files are listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "export/export_data.hpp"
#include "export/export_html.hpp"
#include "export/export_record_pdf.hpp"
#include "export/export_source.hpp"
#include "format/writing.hpp"
#include "publish/atomic.hpp"
#include "support/export_fixtures.hpp"
#include "support/pdf_tools.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The expected reason text for a value that is valid base64 but whose decoded bytes are not an
// attachment envelope. The sequence \xE2\x80\x94 is the UTF-8 encoding of an em dash, so the
// comparison is byte for byte.
const std::string kNotEnvelopeReason =
    "base64 data is not an InfoPath file-attachment envelope (e.g. an inline picture or other "
    "binary) \xE2\x80\x94 preserved verbatim, not decoded";
// The expected reason for a value that cannot be decoded as base64 at all. The test of recorded
// outcomes shows this case arises with a 301-character run of 'A'.
const std::string kNotBase64Reason =
    "value is not valid base64 \xE2\x80\x94 preserved verbatim, not decoded";

// An envelope whose stored name is UTF-16 text given as UTF-8 (the Basic Multilingual Plane only).
std::string envelope_named(std::string_view utf8_name, std::string_view payload) {
    // Each code point becomes a single char16_t, so a code point above U+FFFF would be cut down
    // rather than split into a surrogate pair.
    std::u16string units;
    for (std::size_t pos = 0; pos < utf8_name.size();)
        units += static_cast<char16_t>(next_code_point(utf8_name, pos));
    std::string out;
    // Appends a 32-bit value least significant byte first, so every header word below is
    // little-endian.
    const auto u32 = [&](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
    };
    u32(0x414649C7);
    // The second word is the header size. The malformed-envelope case changes byte 4 from 20 to 21
    // and expects the "unexpected header size" reason.
    u32(20);
    u32(0);
    u32(0);
    // The payload length and the name length are stored before the name. The name length counts
    // UTF-16 units, not bytes: a 300-unit name takes 600 bytes.
    u32(static_cast<std::uint32_t>(payload.size()));
    u32(static_cast<std::uint32_t>(units.size()));
    // Each UTF-16 unit is written low byte first, so "a" becomes the bytes 0x61 0x00.
    for (const char16_t unit : units) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    out += payload;
    return out;
}

// The catalogue name is the text after the last dot, so "form.item7" gives "item7". A path with no
// dot is used whole.
std::string field_name_of(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

// One catalogue entry per distinct path, and the given records.
FormContents contents_of(const std::vector<FormRecord>& records) {
    // Fields are added in the order their paths first appear across all records. A linear search
    // keeps repeated paths, within a record or across records, to a single entry.
    FormContents contents;
    for (const auto& record : records) {
        for (const auto& leaf : record) {
            const bool known =
                std::any_of(contents.fields.begin(), contents.fields.end(),
                            [&](const FieldDefinition& f) { return f.path == leaf.path; });
            if (!known)
                contents.fields.push_back({field_name_of(leaf.path), "inferred", leaf.path});
        }
    }
    contents.records = records;
    return contents;
}

// Flattens either outcome into one string, so a whole list of outcomes can be compared with a
// single EXPECT_EQ and a mismatch prints readably.
std::string describe(const AttachmentOutcome& outcome) {
    if (const auto* d = std::get_if<AttachmentDecoded>(&outcome)) {
        return "decoded record " + decimal(d->record) + " leaf " + decimal(std::uint64_t{d->leaf}) +
               " " + d->field_path + " name=" + d->file_name + " file=" + d->exported_file +
               " size=" + decimal(d->size_bytes) + " sha=" + d->sha256;
    }
    // std::get rather than get_if: any outcome that is not AttachmentDecoded must be
    // AttachmentNotDecoded. Otherwise this throws and fails the test.
    const auto& n = std::get<AttachmentNotDecoded>(outcome);
    return "not decoded record " + decimal(n.record) + " leaf " + decimal(std::uint64_t{n.leaf}) +
           " " + n.field_path + " chars=" + decimal(n.base64_chars) + " " + n.reason;
}

std::vector<std::string> describe_all(const std::vector<AttachmentOutcome>& outcomes) {
    std::vector<std::string> out;
    for (const auto& outcome : outcomes) out.push_back(describe(outcome));
    return out;
}

// Every regular file below `root`, relative to it, sorted.
std::vector<std::string> files_in(const fs::path& root) {
    // Only regular files are listed, so empty folders left behind never show. Sorting makes the
    // listing independent of the order in which the directory is walked.
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) out.push_back(entry.path().lexically_relative(root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps the given order, unlike files_in, so tests can check the order in which the export listed
// or published its files.
std::vector<std::string> relative_to(const std::vector<fs::path>& paths, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(path.lexically_relative(root).string());
    return out;
}

TEST(RecordPdfName, PaddedToThreeDigits) {
    struct Case {
        std::uint64_t number;
        const char* name;
    } cases[] = {
        {1, "form-record-001.pdf"},     {9, "form-record-009.pdf"},
        {42, "form-record-042.pdf"},    {999, "form-record-999.pdf"},
        {1000, "form-record-1000.pdf"}, {123456, "form-record-123456.pdf"},
    };
    // The cases show zero-padding to three digits only. 1000 and above are written in full rather
    // than cut.
    for (const auto& c : cases) EXPECT_EQ(record_pdf_name("form", c.number), c.name) << c.number;
}

TEST(AttachmentNames, NumbersRepeatsWithinOneSource) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<std::string> chosen;
    } cases[] = {
        {"three times",
         {"scan.pdf", "scan.pdf", "scan.pdf"},
         {"scan.pdf", "scan (2).pdf", "scan (3).pdf"}},
        {"number before the last dot",
         {"archive.tar.gz", "archive.tar.gz"},
         {"archive.tar.gz", "archive.tar (2).gz"}},
        {"leading dot is not an extension", {".profile", ".profile"}, {".profile", ".profile (2)"}},
        {"no extension", {"README", "README"}, {"README", "README (2)"}},
        {"letter case differs", {"A.txt", "a.txt"}, {"A.txt", "a.txt"}},
        {"a numbered name already given out",
         {"a (2).txt", "a.txt", "a.txt", "a.txt"},
         {"a (2).txt", "a.txt", "a (3).txt", "a (4).txt"}},
        {"a numbered name arriving later",
         {"a.txt", "a.txt", "a (3).txt", "a.txt"},
         {"a.txt", "a (2).txt", "a (3).txt", "a (4).txt"}},
        {"a name ending in a dot", {"x.", "x."}, {"x.", "x (2)."}},
    };
    // Each case uses a fresh AttachmentNames, so numbering is tracked per source and starts over
    // for each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AttachmentNames names;
        std::vector<std::string> chosen;
        // In "a numbered name already given out", "a (2).txt" is taken first. The second "a.txt"
        // therefore skips 2 and becomes "a (3).txt".
        for (const auto& name : c.names) chosen.push_back(names.choose(name));
        EXPECT_EQ(chosen, c.chosen);
    }
}

TEST(AttachmentNames, ManyRepeatsStayDistinct) {
    AttachmentNames names;
    std::vector<std::string> chosen;
    // Two thousand requests for the same name must still end at "(2000)". The name counter must
    // not wrap or stall at a small limit.
    for (int i = 0; i < 2000; ++i) chosen.push_back(names.choose("scan.pdf"));
    EXPECT_EQ(chosen[1999], "scan (2000).pdf");
    std::sort(chosen.begin(), chosen.end());
    // After sorting, adjacent_find returns end only when no two chosen names are equal.
    EXPECT_EQ(std::adjacent_find(chosen.begin(), chosen.end()), chosen.end());
}

TEST(ShortenAttachmentName, CutsAtACharacterKeepingTheExtension) {
    // Two bytes per character, so a stem of 150 é takes 300 bytes and tests that the cut lands on
    // a character boundary.
    const std::string e_acute = "\xC3\xA9";
    std::string accented = "x";
    for (int i = 0; i < 150; ++i) accented += e_acute;
    std::string accented_kept = "x";
    // Expected stem for the two-byte case. With ".txt" kept, the stem may use 196 bytes. "x" plus
    // 97 é is 195 bytes, and one more é would make 197, so the result is 199 bytes.
    for (int i = 0; i < 97; ++i) accented_kept += e_acute;
    struct Case {
        const char* what;
        std::string name;
        std::string shortened;
    } cases[] = {
        {"short", "a.txt", "a.txt"},
        {"exactly 200 bytes", std::string(196, 'x') + ".txt", std::string(196, 'x') + ".txt"},
        {"201 bytes", std::string(197, 'x') + ".txt", std::string(196, 'x') + ".txt"},
        {"no extension", std::string(300, 'x'), std::string(200, 'x')},
        {"16-byte extension kept", std::string(250, 'x') + ".0123456789abcde",
         std::string(184, 'x') + ".0123456789abcde"},
        {"17-byte extension not kept", std::string(250, 'x') + ".0123456789abcdef",
         std::string(200, 'x')},
        {"two-byte characters", accented + ".txt", accented_kept + ".txt"},
        {"leading dot only", "." + std::string(300, 'x'), "." + std::string(199, 'x')},
    };
    // The cases show the limit: a name of exactly 200 bytes stays whole and a 201-byte name loses
    // one stem byte. Whatever the input, the result must stay within kMaxAttachmentNameBytes and
    // be valid UTF-8.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shortened = shorten_attachment_name(c.name);
        EXPECT_EQ(shortened, c.shortened);
        EXPECT_LE(shortened.size(), kMaxAttachmentNameBytes);
        EXPECT_TRUE(is_valid_utf8(shortened));
    }
}

// A thread renders one source after another into one buffer: what is left from a larger file
// before must never show in the next one.
TEST(ExportSource, RenderingIntoAUsedBufferGivesTheSameBytes) {
    // Two hundred 40-character leaves make every rendering of large clearly longer than that of
    // small. Leftover bytes from the first render would then show in the second.
    FormRecord large_record;
    for (int i = 0; i < 200; ++i)
        large_record.push_back({"form.item" + std::to_string(i), std::string(40, 'x')});
    // Two identical records, so the PDF renderer, which takes a record index, and the source-wide
    // renderers all have more than one record to deal with.
    const FormContents large = contents_of({large_record, large_record});
    const FormContents small = contents_of({{{"form.name", "Ann"}}});
    using Into = void (*)(const FormContents&, std::string&);
    using Whole = std::string (*)(const FormContents&);
    const struct {
        const char* name;
        Into into;
        Whole whole;
    } renderers[] = {
        {"csv", [](const FormContents& c, std::string& out) { render_source_csv(c, nullptr, out); },
         [](const FormContents& c) { return render_source_csv(c); }},
        {"json",
         [](const FormContents& c, std::string& out) { render_source_json(c, nullptr, out); },
         [](const FormContents& c) { return render_source_json(c); }},
        {"html",
         [](const FormContents& c, std::string& out) { render_source_html(c, nullptr, out); },
         [](const FormContents& c) { return render_source_html(c); }},
        {"pdf",
         [](const FormContents& c, std::string& out) {
             // Both forms of the PDF renderer get the same fixed arguments, so any difference in
             // bytes can only come from reusing the buffer.
             render_record_pdf(c, 0, "/in/a.xml", "a", 1709596800, {}, {}, out);
         },
         [](const FormContents& c) {
             return render_record_pdf(c, 0, "/in/a.xml", "a", 1709596800, {});
         }},
    };
    // Each renderer first fills an empty buffer with the large source, then reuses that buffer for
    // the small one. The second result must equal a fresh rendering, so the into-buffer form must
    // replace the old contents rather than append to them or leave a tail.
    for (const auto& renderer : renderers) {
        std::string buffer;
        renderer.into(large, buffer);
        EXPECT_EQ(buffer, renderer.whole(large)) << renderer.name;
        renderer.into(small, buffer);
        EXPECT_EQ(buffer, renderer.whole(small)) << renderer.name;
    }
}

TEST(ExportSource, DuplicateNamesInOneRecord) {
    Publisher publisher;
    test::TempDir dir;
    const fs::path out = dir / "out";
    // Two leaves in one record store the same name with different payloads. The second must be
    // numbered, not overwrite the first.
    const auto contents = contents_of({{{"f.first", test::attachment_value("a.txt", "one")},
                                        {"f.second", test::attachment_value("a.txt", "two")}}});
    const auto exports = export_source(publisher, "form", out, contents, dir / "form.xml");
    ASSERT_TRUE(exports) << exports.error().display();
    // Both keep the stored name in name=, while file= shows the name actually written. The sha
    // values prove which payload went to which file.
    EXPECT_EQ(
        describe_all(exports->attachments),
        (std::vector<std::string>{
            "decoded record 0 leaf 0 f.first name=a.txt file=a.txt size=3 sha=" + sha256_hex("one"),
            "decoded record 0 leaf 1 f.second name=a.txt file=a (2).txt size=3 sha=" +
                sha256_hex("two"),
        }));
    EXPECT_EQ(test::read_file(out / "form-attachments" / "a.txt"), "one");
    EXPECT_EQ(test::read_file(out / "form-attachments" / "a (2).txt"), "two");
}

TEST(ExportSource, NameAlreadyOnDiskGetsThePublishersNumber) {
    Publisher publisher;
    test::TempDir dir;
    const fs::path out = dir / "out";
    // A file from an earlier run is already sitting under the name the attachment would take.
    fs::create_directories(out / "form-attachments");
    test::write_file(out / "form-attachments" / "a.txt", "earlier run");
    const auto contents = contents_of({{{"f.file", test::attachment_value("a.txt", "now")}}});
    const auto exports = export_source(publisher, "form", out, contents, dir / "form.xml");
    ASSERT_TRUE(exports) << exports.error().display();
    ASSERT_EQ(exports->attachments.size(), 1u);
    const auto& decoded = std::get<AttachmentDecoded>(exports->attachments[0]);
    // The stored name is reported unchanged. Only exported_file carries the number that the
    // publisher added to avoid the existing file.
    EXPECT_EQ(decoded.file_name, "a.txt");
    EXPECT_EQ(decoded.exported_file, "a (2).txt");
    // Attachments come last in outputs, so the back element is this attachment's file.
    EXPECT_EQ(exports->outputs.back(), out / "form-attachments" / "a (2).txt");
    EXPECT_EQ(test::read_file(out / "form-attachments" / "a.txt"), "earlier run");
    EXPECT_EQ(test::read_file(out / "form-attachments" / "a (2).txt"), "now");
}

TEST(ExportSource, LongNamesAreShortenedButReportedWhole) {
    Publisher publisher;
    test::TempDir dir;
    const fs::path out = dir / "out";
    // 296 + 4 = 300 bytes, so shortening must keep ".txt" and cut the stem to 196 bytes.
    const std::string long_ascii = std::string(296, 'n') + ".txt";
    std::string long_accented = "x";
    for (int i = 0; i < 150; ++i) long_accented += "\xC3\xA9";
    long_accented += ".pdf";
    const auto contents = contents_of({{
        {"f.one", test::attachment_value(long_ascii, "1")},
        {"f.two", test::attachment_value(long_ascii, "2")},
        {"f.three", test::base64_encode(envelope_named(long_accented, "3"))},
    }});
    const auto exports = export_source(publisher, "form", out, contents, dir / "form.xml");
    ASSERT_TRUE(exports) << exports.error().display();
    ASSERT_EQ(exports->attachments.size(), 3u);
    std::vector<std::string> exported;
    for (const auto& outcome : exports->attachments) {
        const auto& decoded = std::get<AttachmentDecoded>(outcome);
        SCOPED_TRACE(decoded.field_path);
        // Shortening allows up to kMaxAttachmentNameBytes. A later " (2)" adds four more bytes, as
        // in 196 'n' + " (2).txt" = 204.
        EXPECT_LE(decoded.exported_file.size(), kMaxAttachmentNameBytes + 4);
        EXPECT_TRUE(is_valid_utf8(decoded.exported_file));
        EXPECT_TRUE(fs::is_regular_file(out / "form-attachments" / decoded.exported_file));
        exported.push_back(decoded.exported_file);
    }
    // The report keeps the full stored name even though the file on disk was given a shorter one.
    EXPECT_EQ(std::get<AttachmentDecoded>(exports->attachments[0]).file_name, long_ascii);
    EXPECT_EQ(std::get<AttachmentDecoded>(exports->attachments[2]).file_name, long_accented);
    EXPECT_EQ(exported[0], std::string(196, 'n') + ".txt");
    EXPECT_EQ(exported[1], std::string(196, 'n') + " (2).txt");
    std::string accented_kept = "x";
    for (int i = 0; i < 97; ++i) accented_kept += "\xC3\xA9";
    EXPECT_EQ(exported[2], accented_kept + ".pdf");
}

TEST(ExportSource, StoredFoldersInNamesStayInsideTheAttachmentsFolder) {
    Publisher publisher;
    struct Case {
        const char* stored;
        const char* file_name;
    } cases[] = {
        {"../evil.txt", "evil.txt"}, {"../../../../tmp/evil.txt", "evil.txt"},
        {"C:\\x\\..\\y", "y"},       {"..\\..\\z.txt", "z.txt"},
        {"a/../../b", "b"},          {"/etc/passwd", "passwd"},
    };
    // A fresh TempDir per case, so the listing below sees only what this one run wrote.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        test::TempDir dir;
        const fs::path out = dir / "out";
        const auto contents =
            contents_of({{{"f.file", test::attachment_value(c.stored, "payload")}}});
        const auto exports = export_source(publisher, "form", out, contents, dir / "form.xml");
        ASSERT_TRUE(exports) << exports.error().display();
        ASSERT_EQ(exports->attachments.size(), 1u);
        const auto& decoded = std::get<AttachmentDecoded>(exports->attachments[0]);
        // Only the last component survives, whether folders are split by '/' or '\'. For example
        // "C:\x\..\y" gives "y": the ".." is not resolved against earlier parts.
        EXPECT_EQ(decoded.file_name, c.file_name);
        EXPECT_EQ(decoded.exported_file, c.file_name);
        // Listing the whole temporary folder, not just out, shows that nothing was written beside
        // or above the attachments folder.
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{
                                            "out/form-attachments/" + std::string(c.file_name),
                                            "out/form-record-001.pdf",
                                            "out/form.csv",
                                            "out/form.html",
                                            "out/form.json",
                                        }));
    }
}

TEST(ExportSource, WhichValuesAreTriedAndWhatIsRecorded) {
    Publisher publisher;
    // Even a 40-character value is decoded when it is an envelope, so being an envelope takes
    // precedence over length.
    const std::string envelope40 = test::attachment_value("a", "xy");
    ASSERT_EQ(envelope40.size(), 40u);
    // 192 bytes encode to exactly 256 characters and 189 bytes to 252. The two cases below bracket
    // the length at which a non-envelope value starts being recorded.
    const std::string not_envelope256 = test::base64_encode(std::string(192, 'x'));
    ASSERT_EQ(not_envelope256.size(), 256u);
    const std::string not_envelope252 = test::base64_encode(std::string(189, 'x'));
    // A 200-byte payload makes the encoded value long enough to be recorded as not decoded rather
    // than ignored.
    std::string malformed = test::envelope_bytes("a.txt", std::string(200, 'p'));
    malformed[4] = 21;  // header size
    // The same 256 characters, wrapped every 64 characters. The expected chars=256 shows that line
    // breaks are not counted.
    const std::string wrapped_not_envelope = test::base64_encode(std::string(192, 'y'), 64);
    struct Case {
        const char* what;
        std::string value;
        std::string outcome;
    } cases[] = {
        {"40-character envelope", envelope40,
         "decoded record 0 leaf 0 f.v name=a file=a size=2 sha=" + sha256_hex("xy")},
        {"40 characters that do not decode", "QQ==" + std::string(36, 'A'), ""},
        {"40 characters that are not an envelope", std::string(40, 'A'), ""},
        {"252 characters, not an envelope", not_envelope252, ""},
        {"256 characters, not an envelope", not_envelope256,
         "not decoded record 0 leaf 0 f.v chars=256 " + kNotEnvelopeReason},
        {"256 characters on lines", wrapped_not_envelope,
         "not decoded record 0 leaf 0 f.v chars=256 " + kNotEnvelopeReason},
        {"301 characters", std::string(301, 'A'),
         "not decoded record 0 leaf 0 f.v chars=301 " + kNotBase64Reason},
        {"malformed envelope", test::base64_encode(malformed),
         "not decoded record 0 leaf 0 f.v chars=" +
             decimal(std::uint64_t{test::base64_encode(malformed).size()}) +
             " InfoPath attachment envelope is malformed (unexpected header size) "
             "\xE2\x80\x94 preserved verbatim, not decoded"},
        {"one '!' in 301", std::string(150, 'A') + "!" + std::string(150, 'A'), ""},
        {"one '-' in an envelope", envelope40.substr(0, 20) + "-" + envelope40.substr(20), ""},
        {"31 characters", std::string(31, 'A'), ""},
    };
    // An empty expected outcome means the value is treated as plain text: nothing is recorded and
    // no attachments folder is made.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const auto exports = export_source(publisher, "form", dir / "out",
                                           contents_of({{{"f.v", c.value}}}), dir / "form.xml");
        ASSERT_TRUE(exports) << exports.error().display();
        const auto outcomes = describe_all(exports->attachments);
        EXPECT_EQ(outcomes, c.outcome.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.outcome});
        // The attachments folder exists only when something was decoded. A not-decoded outcome
        // writes no file.
        EXPECT_EQ(fs::exists(dir / "out" / "form-attachments"), c.outcome.starts_with("decoded"));
    }
}

// The text that pdftotext finds in a PDF, white space collapsed.
std::string pdf_words(const fs::path& pdf) {
    // Page texts are joined with newlines before collapsing, so a word at the end of one page and
    // one at the start of the next do not run together.
    const auto inspection = test::inspect_pdf(test::read_file(pdf));
    std::string text;
    for (const auto& page : inspection.pages) text += page + "\n";
    return test::collapse_space(text);
}

// The cell of the first record as Python's csv module reads the source's CSV, as hexadecimal.
std::string first_csv_cell(const fs::path& csv) {
    // Reading the cell through a separate CSV reader checks quoting and line breaks as an outside
    // consumer sees them. Hex output avoids any console encoding of the cell. print adds the
    // trailing newline that the caller expects.
    return test::python_output(
        "import csv,sys\n"
        "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
        "    print(list(csv.reader(f))[1][0].encode('utf-8').hex())\n",
        {csv.string()});
}

// Letters and blanks are text, however long; base64 is told by its lines: wrapped and indented it
// still counts, all on one line it counts too.
TEST(ExportSource, WordsAreTextInEveryViewWhileWrappedBase64IsStillData) {
    Publisher publisher;
    const char* const attendees[] = {
        "Alexandra Montgomery", "Benedict Fairweather", "Cordelia Wainwright", "Desmond Abernathy",
        "Evangeline Thornbury", "Fitzgerald Pemberton", "Gwendolyn Ashcombe",  "Horatio Blackwood",
        "Isadora Kingsley",     "Jonathan Whitmore",    "Katherine Ellsworth", "Leopold Harrington",
        "Marguerite Castleton", "Nathaniel Rutherford", "Ophelia Sutherland",
    };
    // The names joined by single spaces form one long line. The assertion below shows that, by
    // character count alone, it would pass for data.
    std::string one_line;
    std::string indented = "\n";
    for (const char* name : attendees) {
        one_line.append(one_line.empty() ? "" : " ").append(name);
        // The same names one per indented line, ending with indentation before a closing tag.
        indented += "      " + std::string(name) + "\n";
    }
    indented += "    ";
    ASSERT_GE(base64_char_count(one_line).value_or(0),
              kBinaryValueMinChars);  // long enough to be taken for data

    const std::string payload(300, 'p');
    // As a form file holds it: each line of 76 characters on a line of its own, indented.
    const std::string encoded = test::attachment_value("minutes.docx", payload, 76);
    std::string envelope;
    // Each CRLF-separated piece goes on its own line with six spaces of indent. For the last
    // piece, end is encoded.size(), so start moves past the end and the loop stops.
    for (std::size_t start = 0; start < encoded.size();) {
        const std::size_t end = std::min(encoded.find("\r\n", start), encoded.size());
        envelope += "\r\n      " + encoded.substr(start, end - start);
        start = end + 2;
    }
    envelope += "\r\n    ";

    // The placeholder the CSV and HTML must show for a value of 300 'A's, which is recorded but
    // not decoded.
    const std::string placeholder_300 =
        "[Attachment data preserved \xE2\x80\x94 300 base64 characters "
        "\xE2\x80\x94 see the JSON export]";
    const std::string placeholder_envelope =
        "[Attachment: minutes.docx \xE2\x80\x94 300 bytes \xE2\x80\x94 "
        "extracted to the attachments folder]";
    struct Case {
        const char* what;
        std::string value, shown, outcome, pdf_shows;
    } cases[] = {
        {"names on one line", one_line, one_line, "", one_line},
        {"names one per line, indented", indented, indented, "", one_line},
        {"envelope wrapped at 76 with CRLF and indentation", envelope, placeholder_envelope,
         "decoded record 0 leaf 0 f.v name=minutes.docx file=minutes.docx size=300 sha=" +
             sha256_hex(payload),
         "attachment exported: minutes.docx (300 bytes) to form-attachments/"},
        {"300 base64 characters on one line", std::string(300, 'A'), placeholder_300,
         "not decoded record 0 leaf 0 f.v chars=300 " + kNotEnvelopeReason,
         "binary content not decoded to a file \xE2\x80\x94 preserved verbatim in the data "
         "export (form.json, 300 base64 characters)"},
    };
    // Each case checks every view: the recorded outcomes, the first CSV cell, the escaped text in
    // the HTML, and a phrase in the record PDF.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const auto exports = export_source(publisher, "form", dir / "out",
                                           contents_of({{{"f.v", c.value}}}), dir / "form.xml");
        ASSERT_TRUE(exports) << exports.error().display();
        EXPECT_EQ(describe_all(exports->attachments), c.outcome.empty()
                                                          ? std::vector<std::string>{}
                                                          : std::vector<std::string>{c.outcome});
        // For text values the CSV keeps the value exactly, including the indented line breaks. For
        // data values it holds the placeholder instead.
        EXPECT_EQ(first_csv_cell(dir / "out" / "form.csv"), test::hex_of(c.shown) + "\n");
        EXPECT_NE(test::read_file(dir / "out" / "form.html").find(html_escape(c.shown)),
                  std::string::npos);
        const std::string pdf = pdf_words(dir / "out" / "form-record-001.pdf");
        EXPECT_NE(pdf.find(c.pdf_shows), std::string::npos) << pdf;
        // For text values the PDF must not carry any notice about binary content.
        if (c.outcome.empty()) {
            EXPECT_EQ(pdf.find("binary"), std::string::npos) << pdf;
        }
    }
}

// A second export into the same folder gets numbered files; its PDFs name its own data export.
TEST(ExportSource, RecordPdfsNameTheDataExportOfTheirOwnRun) {
    Publisher publisher;
    test::TempDir dir;
    const auto contents =
        contents_of({{{"f.data", std::string(300, 'A')}, {"f.omega", "\xCE\xA9"}}});
    // The same source is exported twice into one folder, so every name the second run wants is
    // already taken.
    const auto first = export_source(publisher, "form", dir / "out", contents, dir / "form.xml");
    const auto second = export_source(publisher, "form", dir / "out", contents, dir / "form.xml");
    ASSERT_TRUE(first && second);
    // The second run lists only numbered views and PDFs. The attachments list is empty because the
    // 300 'A's are recorded as not decoded.
    EXPECT_EQ(relative_to(second->outputs, dir / "out"),
              (std::vector<std::string>{"form (2).csv", "form (2).json", "form (2).html",
                                        "form-record-001 (2).pdf"}));
    const std::string earlier = pdf_words(dir / "out" / "form-record-001.pdf");
    const std::string later = pdf_words(dir / "out" / "form-record-001 (2).pdf");
    for (const char* mention : {"in the data export (form.json, 300 base64 characters)",
                                "in the data export (form.json) and honestly marked",
                                "The data export (form.json) preserves them exactly"}) {
        EXPECT_NE(earlier.find(mention), std::string::npos) << mention << "\n" << earlier;
        std::string numbered = mention;
        // 9 is the length of "form.json". Each phrase must name the second run's own data export
        // instead.
        numbered.replace(numbered.find("form.json"), 9, "form (2).json");
        EXPECT_NE(later.find(numbered), std::string::npos) << numbered << "\n" << later;
    }
    // The later PDF must not mention the first run's data export anywhere.
    EXPECT_EQ(later.find("form.json"), std::string::npos) << later;
}

TEST(ExportSource, OutputsListTheViewsThenPdfsThenAttachments) {
    test::TempDir dir;
    const fs::path out = dir / "nested" / "out";
    const auto contents = contents_of({
        {{"f.name", "first"}, {"f.file", test::attachment_value("one.txt", "1")}},
        {{"f.name", "second"}, {"f.file", ""}},
        {{"f.name", "third"}, {"f.file", test::attachment_value("two.txt", "22")}},
    });
    Publisher publisher;
    // A baseline count, so the checks below look only at files published by this export.
    const std::size_t published_before = publisher.published_files().size();
    const auto exports = export_source(publisher, "form", out, contents, dir / "form.xml");
    ASSERT_TRUE(exports) << exports.error().display();
    EXPECT_EQ(relative_to(exports->outputs, out), (std::vector<std::string>{
                                                      "form.csv",
                                                      "form.json",
                                                      "form.html",
                                                      "form-record-001.pdf",
                                                      "form-record-002.pdf",
                                                      "form-record-003.pdf",
                                                      "form-attachments/one.txt",
                                                      "form-attachments/two.txt",
                                                  }));
    // The attachments are written first, so that the views can describe them.
    const auto published = publisher.published_files();
    // 8 = 3 views + 3 record PDFs + 2 attachments.
    ASSERT_EQ(published.size(), published_before + 8);
    // The publishing order differs from the outputs order: attachments are published before the
    // views and PDFs that refer to them.
    EXPECT_EQ(relative_to({published.begin() + static_cast<std::ptrdiff_t>(published_before),
                           published.end()},
                          out),
              (std::vector<std::string>{
                  "form-attachments/one.txt",
                  "form-attachments/two.txt",
                  "form.csv",
                  "form.json",
                  "form.html",
                  "form-record-001.pdf",
                  "form-record-002.pdf",
                  "form-record-003.pdf",
              }));
    EXPECT_EQ(describe_all(exports->attachments),
              (std::vector<std::string>{
                  "decoded record 0 leaf 1 f.file name=one.txt file=one.txt size=1 sha=" +
                      sha256_hex("1"),
                  "decoded record 2 leaf 1 f.file name=two.txt file=two.txt size=2 sha=" +
                      sha256_hex("22"),
              }));
}

TEST(ExportSource, NoRecordsGivesTheThreeViewsOnly) {
    Publisher publisher;
    test::TempDir dir;
    FormContents contents;
    contents.fields.push_back({"name", "string", "f.name"});
    // A catalogue with no records still gives all three views but no record PDF and no attachments
    // folder.
    const auto exports = export_source(publisher, "form", dir / "out", contents, dir / "form.xml");
    ASSERT_TRUE(exports) << exports.error().display();
    EXPECT_EQ(relative_to(exports->outputs, dir / "out"),
              (std::vector<std::string>{"form.csv", "form.json", "form.html"}));
    EXPECT_TRUE(exports->attachments.empty());
    // files_in sorts by name, so html comes before json here, unlike the order in outputs.
    EXPECT_EQ(files_in(dir / "out"),
              (std::vector<std::string>{"form.csv", "form.html", "form.json"}));
}

TEST(ExportSource, OutputFolderThatCannotBeMade) {
    Publisher publisher;
    test::TempDir dir;
    // A regular file stands where a parent folder is needed, so creating out beneath it fails with
    // ENOTDIR. The error reports the output folder's path.
    test::write_file(dir / "file", "x");
    const auto exports = export_source(publisher, "form", dir / "file" / "out",
                                       contents_of({{{"f.a", "1"}}}), dir / "form.xml");
    ASSERT_FALSE(exports);
    EXPECT_EQ(exports.error().kind(), ErrorKind::Save);
    EXPECT_EQ(exports.error().path(), dir / "file" / "out");
    EXPECT_EQ(exports.error().system(), system_error(ENOTDIR));
}

TEST(ExportSource, FailureWhilePublishingTheCsvKeepsTheAttachments) {
    Publisher publisher;
    test::TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    test::write_file(out / "form.csv", "");
    // form.csv and every name from "form (2).csv" to "form (1000).csv" are taken beforehand. With
    // these names present, publishing the CSV fails with a Save error.
    for (int n = 2; n <= 1000; ++n) test::write_file(out / ("form (" + decimal(n) + ").csv"), "");
    const auto contents = contents_of({{{"f.file", test::attachment_value("a.txt", "kept")}}});
    const auto exports = export_source(publisher, "form", out, contents, dir / "form.xml");
    ASSERT_FALSE(exports);
    EXPECT_EQ(exports.error().kind(), ErrorKind::Save);
    // The attachment is published before the CSV, so it stays on disk after the failure. The JSON,
    // which comes after the CSV, is never written.
    EXPECT_EQ(test::read_file(out / "form-attachments" / "a.txt"), "kept");
    EXPECT_FALSE(fs::exists(out / "form.json"));
}

}  // namespace
}  // namespace qm
