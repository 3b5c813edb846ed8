// Per-source recovery: recognition by content, the size cap, the refusals with their exact texts,
// and the notes and limitations that a recovered source carries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "read/formdata_reader.hpp"
#include "run/recover.hpp"
#include "support/cab_builder.hpp"
#include "support/export_fixtures.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Tests for recognising a file by its leading bytes and for recover_source, using files written
// into temporary directories. recognise_content decides between template and form data from
// content alone. recover_source refuses bad names, unrecognised content, oversize files and
// non-regular files, each with an exact message. After every refusal there is no output directory
// and the source bytes are unchanged. Successful runs are checked for input kind, for the notes
// and limitations added after the reader's own, for masking across the CSV, JSON and HTML exports,
// and for the ordered output paths and attachment records.
constexpr std::string_view kSmallForm = "<f><a>1</a></f>";
// Expected refusal text for unrecognised content under an .xml name. The trailing extension is
// reported in lower case: the "UTF-8 mark alone" refusal uses the name x.XML and still expects
// "extension was xml".
const std::string kUnrecognisedXml =
    "unrecognized container (expected an .xsn CAB archive starting with MSCF, or an XML "
    "form-data instance); extension was xml";

// Borrows the string's bytes as unsigned bytes without copying, so the string must outlive the
// span. Each case's string lives for the whole loop iteration that uses it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Only correct for ASCII input, since each char becomes one low byte followed by a zero high byte.
// For example, "<f" gives FF FE '<' 00 'f' 00, with the FF FE mark first.
std::string utf16le(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Copies the cabinet builder's byte vector into a string so it can go through write_file and be
// compared with what is read back.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The table pins the order of the content rules. "MSCF" must be all four bytes at offset zero, in
// upper case. A complete two-byte UTF-16 mark in either byte order means form data, whatever
// follows it. Otherwise at most one UTF-8 mark, then only space, tab, CR and LF, may come before
// '<'. Vertical tab, form feed, no-break space and NUL all stop the scan. A UTF-8 mark followed by
// a cabinet signature is not a template.
TEST(RecogniseContent, FirstRuleThatApplies) {
    struct Case {
        const char* what;
        std::string bytes;
        Recognised kind;
    } cases[] = {
        {"cabinet signature", "MSCF\0\0\0\0", Recognised::Template},
        {"signature alone", "MSCF", Recognised::Template},
        {"three bytes of it", "MSC", Recognised::Unrecognised},
        {"lower case", "mscf", Recognised::Unrecognised},
        {"UTF-16LE mark", "\xFF\xFE", Recognised::FormData},
        {"UTF-16BE mark", "\xFE\xFF", Recognised::FormData},
        {"UTF-16 mark before anything", "\xFF\xFEhello", Recognised::FormData},
        {"one byte of a UTF-16 mark", "\xFF", Recognised::Unrecognised},
        {"markup", "<f/>", Recognised::FormData},
        {"UTF-8 mark, blanks, markup", "\xEF\xBB\xBF \t\r\n <f/>", Recognised::FormData},
        {"UTF-8 mark alone", "\xEF\xBB\xBF", Recognised::Unrecognised},
        {"two bytes of a UTF-8 mark", "\xEF\xBB", Recognised::Unrecognised},
        {"UTF-8 mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF<f/>", Recognised::Unrecognised},
        {"UTF-8 mark then a cabinet", "\xEF\xBB\xBFMSCF", Recognised::Unrecognised},
        {"empty", "", Recognised::Unrecognised},
        {"only blanks", std::string(kFirstBytesWindow, ' '), Recognised::Unrecognised},
        {"blanks and line breaks", std::string(1000, '\n') + "\r\t ", Recognised::Unrecognised},
        {"text", "hello", Recognised::Unrecognised},
        {"vertical tab is not passed over", "\v<f/>", Recognised::Unrecognised},
        {"form feed is not passed over", "\f<f/>", Recognised::Unrecognised},
        {"no-break space is not passed over", "\xC2\xA0<f/>", Recognised::Unrecognised},
        {"NUL before markup", std::string("\0<f/>", 5), Recognised::Unrecognised},
    };
    // SCOPED_TRACE attaches each case's description to any failure, so a failing row in the table
    // can be identified.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(recognise_content(bytes_of(c.bytes)), c.kind);
    }
}

// One refusal case: the file name created in the temporary directory, the bytes written to it, and
// the expected error kind and display text.
struct Refusal {
    const char* what;
    std::string name;
    std::string bytes;
    ErrorKind kind;
    std::string
        text;  // "{path}" stands for the source path as text; empty: only the kind is checked
};

// The name is checked before the content. Any name whose extension is not xml or xsn is refused
// with the same text, whatever its content. This includes ".xml" alone, which std::filesystem
// treats as a stem with no extension, and names that are not valid UTF-8.
TEST(RecoverSource, RefusalsAndTheirTexts) {
    const std::string not_infopath =
        "{path} is not an InfoPath .xsn template or .xml form-data file";
    // A well-formed cabinet holding only an unrelated text entry. It is recognised as a template,
    // but nothing can be recovered from it, which gives the dedicated "nothing was written"
    // refusal.
    const auto empty_template = test::CabBuilder::stored({{"readme.txt", "not a form"}}).bytes();
    // In "markup beyond the first bytes", half a window of spaces plus half a window of newlines
    // fills the whole recognition window (for an even window size), so '<' falls just outside it.
    // "Form data's name, cabinet signature" fails as a Cabinet error, showing that the content,
    // not the .xml name, picked the reader. "<f><a>1</a>" is 11 bytes long, so the parser reports
    // the cut at byte 11.
    const Refusal cases[] = {
        {"other extension", "notes.txt", std::string(kSmallForm), ErrorKind::NotInfoPath,
         not_infopath},
        {"no extension", "notes", std::string(kSmallForm), ErrorKind::NotInfoPath, not_infopath},
        {"name that is only an extension", ".xml", std::string(kSmallForm), ErrorKind::NotInfoPath,
         not_infopath},
        {"extension not valid UTF-8", "x.\xFF", std::string(kSmallForm), ErrorKind::NotInfoPath,
         not_infopath},
        {"name not valid UTF-8", "\xFF.txt", std::string(kSmallForm), ErrorKind::NotInfoPath,
         not_infopath},
        {"empty", "x.xml", "", ErrorKind::NotInfoPath, kUnrecognisedXml},
        {"UTF-8 mark alone", "x.XML", "\xEF\xBB\xBF", ErrorKind::NotInfoPath, kUnrecognisedXml},
        {"markup beyond the first bytes", "x.xml",
         std::string(kFirstBytesWindow / 2, ' ') + std::string(kFirstBytesWindow / 2, '\n') +
             std::string(kSmallForm),
         ErrorKind::NotInfoPath, kUnrecognisedXml},
        {"text", "x.xml", "hello <f/>", ErrorKind::NotInfoPath, kUnrecognisedXml},
        {"text under a template's name", "x.xsn", "hello", ErrorKind::NotInfoPath,
         "unrecognized container (expected an .xsn CAB archive starting with MSCF, or an XML "
         "form-data instance); extension was xsn"},
        {"form data's name, cabinet signature", "x.xml", "MSCF not really a cabinet",
         ErrorKind::Cabinet, ""},
        {"cabinet without a form", "empty.xsn", bytes_text(empty_template), ErrorKind::NotInfoPath,
         "{path} was read as a genuine InfoPath .xsn template, but no field definitions, "
         "records, or views could be recovered from it. Nothing was written; "
         "your original file is untouched."},
        {"root never closed", "x.xml", "<f><a>1</a>", ErrorKind::FormXml,
         "form-data XML ends at byte 11 before element <f> is closed; the file looks cut short"},
        {"mismatched end tag", "x.xml", "<f><a>1</b></f>", ErrorKind::FormXml, ""},
    };
    // A fresh TempDir for each case, so an output directory left by one case cannot hide a failure
    // in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path source = dir / c.name;
        test::write_file(source, c.bytes);
        // Arguments are the source, the output directory, the base name for outputs, and masking
        // turned off.
        const auto recovered = recover_source(source, dir / "out", "x", false);
        ASSERT_FALSE(recovered);
        EXPECT_EQ(recovered.error().kind(), c.kind) << recovered.error().display();
        if (!c.text.empty()) {
            std::string expected = c.text;
            // Replaces the first "{path}" placeholder (6 characters) with the source path as
            // path_text renders it.
            if (const auto at = expected.find("{path}"); at != std::string::npos) {
                expected.replace(at, 6, path_text(source));
            }
            EXPECT_EQ(recovered.error().display(), expected);
        }
        // A refusal must not even create the output directory, and the source file must be read
        // without modification.
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_EQ(test::read_file(source), c.bytes);
    }
}

// Each case passes the name check (any letter case of xml or xsn), but the content decides the
// reader. UTF-16 form data under an .xsn name is read as form data, and a real template under an
// .xml name is read as a template.
TEST(RecoverSource, RecognitionDecidesTheReaderNotTheName) {
    // The sample template file supplied by the test fixtures. It must yield both views and fields.
    const std::string template_bytes = test::read_file(test::kSampleTemplate);
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        InputKind kind;
    } cases[] = {
        {"form data under an upper-case name", "report.XML", std::string(kSmallForm),
         InputKind::FormData},
        {"markup at the end of the first bytes", "x.xml",
         std::string(kFirstBytesWindow - 1, ' ') + std::string(kSmallForm), InputKind::FormData},
        {"template's name, UTF-16 form data", "x.xsn", utf16le(kSmallForm), InputKind::FormData},
        {"form data's name, a template", "x.xml", template_bytes, InputKind::Template},
        {"a template", "expense-claim.xsn", template_bytes, InputKind::Template},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path source = dir / c.name;
        test::write_file(source, c.bytes);
        const auto recovered = recover_source(source, dir / "out", "x", false);
        ASSERT_TRUE(recovered) << recovered.error().display();
        EXPECT_EQ(recovered->input_kind, c.kind);
        EXPECT_FALSE(recovered->outputs.empty());
        EXPECT_EQ(test::read_file(source), c.bytes);
        if (c.kind == InputKind::Template) {
            EXPECT_FALSE(recovered->contents.views.empty());
            EXPECT_FALSE(recovered->contents.fields.empty());
        }
    }
}

// The cap is inclusive. A file of exactly kInputSizeLimit bytes is read, and one byte more is
// refused.
TEST(RecoverSource, SizeCap) {
    test::TempDir dir;
    const fs::path over = dir / "over.xml";
    test::write_file(over, kSmallForm);
    fs::resize_file(over, kInputSizeLimit + 1);  // sparse: costs no disk
    const auto refused = recover_source(over, dir / "out", "over", false);
    ASSERT_FALSE(refused);
    // Oversize input is refused as Unsafe. The text reports the actual size (limit + 1 = 67108865)
    // against the cap of 67108864.
    EXPECT_EQ(refused.error().kind(), ErrorKind::Unsafe);
    EXPECT_EQ(refused.error().display(),
              "input file is 67108865 bytes, beyond the 67108864 byte safety cap");
    EXPECT_FALSE(fs::exists(dir / "out"));

    // Recognition comes first: a file that is no form is unsupported whatever its size.
    const fs::path zeros = dir / "zeros.xml";
    test::write_file(zeros, "");
    // resize_file pads the empty file with zero bytes. Its first byte is therefore NUL, which the
    // recognition table treats as unrecognised, so the size is never looked at.
    fs::resize_file(zeros, kInputSizeLimit + 1);
    const auto unrecognised = recover_source(zeros, dir / "out", "zeros", false);
    ASSERT_FALSE(unrecognised);
    EXPECT_EQ(unrecognised.error().kind(), ErrorKind::NotInfoPath);
    EXPECT_EQ(unrecognised.error().display(), kUnrecognisedXml);

    // A form of exactly the cap is read: markup, then blanks up to the last byte.
    const fs::path at_cap = dir / "at-cap.xml";
    {
        std::string bytes(kSmallForm);
        // Pads with spaces after the root element up to exactly the cap. Trailing blanks after the
        // closing tag are accepted.
        bytes.resize(kInputSizeLimit, ' ');
        test::write_file(at_cap, bytes);
    }
    ASSERT_EQ(fs::file_size(at_cap), kInputSizeLimit);
    const auto read = recover_source(at_cap, dir / "out", "at-cap", false);
    ASSERT_TRUE(read) << read.error().display();
    // One record with a single field. Field paths are dotted from the root element, so <a> inside
    // <f> becomes "f.a".
    EXPECT_EQ(read->contents.records, (std::vector<FormRecord>{{{"f.a", "1"}}}));
}

// Runs `body` in a child process and returns what it wrote to the given file, or nothing when
// it did not finish within `seconds` (the child is then killed).
std::optional<std::string> run_in_child(const fs::path& result_file,
                                        const std::function<std::string()>& body, int seconds) {
    // After fork, the child runs body and leaves through _exit. This skips atexit handlers, stdio
    // flushing and the test framework's teardown in the copied process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string text = body();
        const int fd = ::open(result_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child's exit status is 0 only if the result file opened and the whole text was
        // written in one call. Anything else exits with 1.
        if (fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()))
            ::_exit(0);
        ::_exit(1);
    }
    // A failed fork gives the same nullopt as a timeout.
    if (pid < 0) return std::nullopt;
    // Polls without blocking every 10 ms (usleep takes microseconds), so seconds * 100 polls. For
    // example, 30 seconds gives 3000 polls.
    for (int waited = 0; waited < seconds * 100; ++waited) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Death by a signal or a non-zero exit yields the fixed text "child failed", not the
            // file, so the caller's comparison fails with a visible reason.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
            return test::read_file(result_file);
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The blocking waitpid after SIGKILL reaps the killed child so that no zombie outlives the
    // test. The timeout then reports nullopt.
    return std::nullopt;
}

// Opening a FIFO for reading can block until a writer appears, so the call runs in a child that is
// killed after 30 seconds rather than hanging the test binary.
TEST(RecoverSource, FifoNeverBlocks) {
    test::TempDir dir;
    const fs::path fifo = dir / "x.xml";
    // Named x.xml so the name check passes and the refusal must come from the file type.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const auto outcome = run_in_child(
        dir / "result",
        [&] {
            const auto recovered = recover_source(fifo, dir / "out", "x", false);
            if (recovered) return std::string("recovered");
            // The error kind crosses the process boundary as text, so it is printed as its integer
            // value. The expected text pins it at 0 together with the message.
            return "kind " + decimal(static_cast<int>(recovered.error().kind())) + ": " +
                   recovered.error().display();
        },
        30);
    // nullopt means the child was killed on timeout or could not be forked.
    ASSERT_TRUE(outcome) << "recover_source blocked on a FIFO";
    EXPECT_EQ(*outcome, "kind 0: " + path_text(fifo) + ": not a regular file");
}

TEST(RecoverSource, NotesLimitationsAndMasking) {
    // An attachment value for a file named receipt.txt whose content is the 4 bytes "paid".
    const std::string attachment = test::attachment_value("receipt.txt", "paid");
    const std::string form =
        "<f><Surname>Smith</Surname><DateOfBirth>1970-01-02</DateOfBirth><Note>kept</Note>"
        "<Scan>" +
        attachment + "</Scan></f>";
    // The same form is read directly so that the expected notes and limitations can start with
    // exactly the reader's own, followed by what recover_source appends.
    const auto reader = read_form_data(form);
    ASSERT_TRUE(reader) << reader.error().display();

    // Findings come from field names only. Surname and DateOfBirth are flagged, while Note and
    // Scan produce no finding.
    const std::vector<std::string> finding_notes = {
        "Field 'Surname' (f.Surname) looks like it holds a person's name \xE2\x80\x94 the field "
        "name is a surname (matched on the name, not on the value)",
        "Field 'DateOfBirth' (f.DateOfBirth) looks like it holds a date of birth \xE2\x80\x94 the "
        "field name is a date of birth (matched on the name, not on the value)",
    };
    // The summary counts the two findings above. The masked case appends one more sentence giving
    // the number of replaced values.
    const std::string summary =
        "2 field(s) have names that usually hold regulated data, listed in this report for your "
        "review. This check reads field names and types and never the values, so a personal detail "
        "typed into an ordinary field will not appear here.";
    // Each case gives the masking flag, the expected summary limitation, and the two values
    // expected in the record.
    struct Case {
        bool mask;
        std::string summary;
        std::string surname;
        std::string birth;
    } cases[] = {
        {false, summary, "Smith", "1970-01-02"},
        {true,
         summary + " Masking was requested: 2 value(s) across all exports were replaced with a "
                   "label naming what was removed. Your original file is unchanged, as always.",
         "[masked: person's name]", "[masked: date of birth]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask ? "masking" : "no masking");
        test::TempDir dir;
        const fs::path source = dir / "claim.xml";
        test::write_file(source, form);
        const auto recovered = recover_source(source, dir / "out", "claim", c.mask);
        ASSERT_TRUE(recovered) << recovered.error().display();
        EXPECT_EQ(recovered->input_kind, InputKind::FormData);

        // Expected note order: the reader's notes, then one note per finding, then the PDF note
        // (one record, so one PDF), then the attachment note.
        std::vector<std::string> notes = reader->notes;
        notes.insert(notes.end(), finding_notes.begin(), finding_notes.end());
        notes.push_back(
            "Wrote 1 archival PDF(s) \xE2\x80\x94 one per recovered record, "
            "with a recovery-metadata footer.");
        notes.push_back(
            "Decoded 1 file attachment(s) to real file(s) under claim-attachments/, "
            "each with a SHA-256 digest.");
        EXPECT_EQ(recovered->contents.notes, notes);
        // The summary is appended after the reader's limitations, whether or not masking is on.
        std::vector<std::string> limitations = reader->limitations;
        limitations.push_back(c.summary);
        EXPECT_EQ(recovered->contents.limitations, limitations);

        ASSERT_EQ(recovered->contents.records.size(), 1u);
        const FormRecord& record = recovered->contents.records[0];
        // Fields follow document order: Surname, DateOfBirth, Note. Note is never masked, so it
        // stays "kept".
        ASSERT_GE(record.size(), 3u);
        EXPECT_EQ(record[0].value, c.surname);
        EXPECT_EQ(record[1].value, c.birth);
        EXPECT_EQ(record[2].value, "kept");

        const fs::path out = dir / "out";
        // Output order is CSV, JSON, HTML, one PDF per record numbered from 001, then the decoded
        // attachments under "<base>-attachments".
        EXPECT_EQ(recovered->outputs,
                  (std::vector<fs::path>{out / "claim.csv", out / "claim.json", out / "claim.html",
                                         out / "claim-record-001.pdf",
                                         out / "claim-attachments" / "receipt.txt"}));
        // Record index 0, field path f.Scan, size 4 (the length of "paid"), and the SHA-256 of the
        // decoded content.
        EXPECT_EQ(recovered->attachments,
                  (std::vector<AttachmentRecord>{
                      {0, "f.Scan", "receipt.txt", "receipt.txt", 4, sha256_hex("paid")}}));
        const std::string csv = test::read_file(out / "claim.csv");
        const std::string json = test::read_file(out / "claim.json");
        const std::string html = test::read_file(out / "claim.html");
        // The name only appears in the exports without masking. c.birth is searched in both cases,
        // so in the masked run the label text itself must appear in every export.
        for (const std::string* text : {&csv, &json, &html}) {
            EXPECT_EQ(text->find("Smith") != std::string::npos, !c.mask);
            EXPECT_NE(text->find(c.birth), std::string::npos);
        }
        // Masking changes only the exports. The source still holds the original values.
        EXPECT_EQ(test::read_file(source), form);
    }
}

// A template whose schema yields fields but which holds no record produces no PDF, no "Wrote"
// note, and only the three table exports.
TEST(RecoverSource, NoRecordNoPdfNote) {
    // A template whose schema gives fields but that bundles no sample record.
    const std::string schema =
        "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
        "<xsd:element name=\"root\"><xsd:complexType><xsd:sequence>"
        "<xsd:element name=\"amount\" type=\"xsd:decimal\"/>"
        "</xsd:sequence></xsd:complexType></xsd:element></xsd:schema>";
    test::TempDir dir;
    const fs::path source = dir / "t.xsn";
    // A stored cabinet whose only entry is the schema file.
    test::write_file(source,
                     bytes_text(test::CabBuilder::stored({{"myschema.xsd", schema}}).bytes()));
    const auto recovered = recover_source(source, dir / "out", "t", false);
    ASSERT_TRUE(recovered) << recovered.error().display();
    EXPECT_EQ(recovered->input_kind, InputKind::Template);
    EXPECT_TRUE(recovered->contents.records.empty());
    for (const auto& note : recovered->contents.notes)
        EXPECT_FALSE(note.starts_with("Wrote ")) << note;
    EXPECT_EQ(recovered->outputs,
              (std::vector<fs::path>{dir / "out" / "t.csv", dir / "out" / "t.json",
                                     dir / "out" / "t.html"}));
}

// The HTML name and its numbered variants up to (1000) are all taken, so publishing the HTML fails
// with Save. The CSV and JSON published before it stay in place, and the PDF that would follow it
// is never written.
TEST(RecoverSource, ExportFailureKeepsWhatWasPublished) {
    test::TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    test::write_file(out / "x.html", "");
    // Creates "x (2).html" through "x (1000).html", following the same numbering as the report's "
    // (2)" suffix.
    for (int n = 2; n <= 1000; ++n) test::write_file(out / ("x (" + decimal(n) + ").html"), "");
    const fs::path source = dir / "x.xml";
    test::write_file(source, kSmallForm);
    const auto recovered = recover_source(source, out, "x", false);
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().kind(), ErrorKind::Save);
    EXPECT_TRUE(fs::is_regular_file(out / "x.csv"));
    EXPECT_TRUE(fs::is_regular_file(out / "x.json"));
    EXPECT_FALSE(fs::exists(out / "x-record-001.pdf"));
}

}  // namespace
}  // namespace qm
