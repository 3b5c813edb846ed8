// The run report: its exact text for a small run, the empty run, and what readers parse back.
#include <gtest/gtest.h>

#include <string>

#include "base/version.hpp"
#include "run/run_report.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

// Reuses the shared fixture run stamped at 1700000000 and replaces its archive manifest list with
// two paths, one holding a space and parentheses, so the golden text shows that such characters
// are written unescaped.
RunReport small_run() {
    RunReport report = test::small_run_report(1700000000);
    report.archive_manifests = {"out/archive-manifest.csv", "out/archive-index (2).html"};
    return report;
}

// Byte-for-byte expected output for small_run(): two-space indentation, short arrays kept on one
// line, absent values written as null. The version text must equal kVersion, so changing kVersion
// means updating this literal too.
constexpr std::string_view kSmallRunReport = R"golden({
  "tool": "QuillmarkEngine",
  "version": "1.0.18",
  "input": "in",
  "export_dir": "out",
  "generated_unix_seconds": 1700000000,
  "archive_manifests": ["out/archive-manifest.csv", "out/archive-index (2).html"],
  "files": [
    {
      "source_path": "in/Expense.xsn",
      "status": "recovered",
      "input_kind": "template",
      "solution_name": "Expense Claim",
      "fields_recovered": 4,
      "records_recovered": 0,
      "views_recovered": 2,
      "export_paths": ["out/Expense.csv", "out/Expense.json", "out/Expense.html"],
      "integrity_notes": ["Original source file was opened read-only and not rewritten."],
      "limitations": ["No sample record in the template.", "Views are kept as XSL text."],
      "attachments": [],
      "source_modified": false,
      "source_sha256_before": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "source_sha256_after": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "error": null
    },
    {
      "source_path": "in/bad�.xml",
      "status": "unsupported",
      "input_kind": null,
      "solution_name": null,
      "fields_recovered": 0,
      "records_recovered": 0,
      "views_recovered": 0,
      "export_paths": [],
      "integrity_notes": ["No export was written.", "Original source file was opened read-only."],
      "limitations": ["Input was not a recognised InfoPath .xsn template or form-data XML."],
      "attachments": [],
      "source_modified": false,
      "source_sha256_before": null,
      "source_sha256_after": null,
      "error": "=cmd|' /C calc'!A0, \"quoted\" <b>&"
    },
    {
      "source_path": "in/big.xml",
      "status": "failed",
      "input_kind": null,
      "solution_name": null,
      "fields_recovered": 0,
      "records_recovered": 0,
      "views_recovered": 0,
      "export_paths": [],
      "integrity_notes": ["Malformed or hostile input was rejected without panic.", "Original source file was opened read-only."],
      "limitations": ["No recovery attempted after validation failure."],
      "attachments": [],
      "source_modified": false,
      "source_sha256_before": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "source_sha256_after": null,
      "error": "input file is 67108865 bytes, beyond the 67108864 byte safety cap"
    },
    {
      "source_path": "in/notes.xml",
      "status": "unsupported",
      "input_kind": null,
      "solution_name": null,
      "fields_recovered": 0,
      "records_recovered": 0,
      "views_recovered": 0,
      "export_paths": [],
      "integrity_notes": ["No export was written.", "Original source file was opened read-only."],
      "limitations": ["Input was not a recognised InfoPath .xsn template or form-data XML."],
      "attachments": [],
      "source_modified": false,
      "source_sha256_before": null,
      "source_sha256_after": null,
      "error": "unrecognized container (expected an .xsn CAB archive starting with MSCF, or an XML form-data instance); extension was xml"
    },
    {
      "source_path": "in/sub/claim.xml",
      "status": "recovered",
      "input_kind": "form-data",
      "solution_name": "Claim \"Q1\"\tdraft",
      "fields_recovered": 3,
      "records_recovered": 1,
      "views_recovered": 0,
      "export_paths": ["out/sub/claim.csv", "out/sub/claim.json", "out/sub/claim.html", "out/sub/claim-record-001.pdf", "out/sub/claim-attachments/scan.pdf", "out/sub/claim-attachments/scan (2).pdf"],
      "integrity_notes": ["Wrote 1 archival PDF(s) — one per recovered record, with a recovery-metadata footer.", "Original source file was opened read-only and not rewritten."],
      "limitations": [],
      "attachments": [
        { "record": 1, "field_path": "claim.receipt", "file_name": "scan.pdf", "exported_file": "scan.pdf", "size_bytes": 8, "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "record": 1, "field_path": "claim.extra[2]", "file_name": "scan.pdf", "exported_file": "scan (2).pdf", "size_bytes": 0, "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" }
      ],
      "source_modified": true,
      "source_sha256_before": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "source_sha256_after": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "error": null
    }
  ]
}
)golden";

// Exact comparison, so any change to spacing, key order or escaping fails here before the parse
// checks below.
TEST(RunReport, SmallRunIsWrittenExactly) {
    EXPECT_EQ(render_run_report(small_run()), kSmallRunReport);
}

// Round-trips the rendered text through Python's json module to show that other readers see the
// same values; each expected string ends in the newline the helper's printed output carries.
TEST(RunReport, SmallRunParsesAsJsonWithItsValues) {
    const std::string text = render_run_report(small_run());
    // Python dicts keep insertion order, so these key lists check the order in which keys are
    // written, not only that they are present.
    EXPECT_EQ(test::python_json(text, "list(v.keys())"),
              "['tool', 'version', 'input', 'export_dir', 'generated_unix_seconds', "
              "'archive_manifests', 'files']\n");
    EXPECT_EQ(test::python_json(text, "list(v['files'][0].keys())"),
              "['source_path', 'status', 'input_kind', 'solution_name', 'fields_recovered', "
              "'records_recovered', 'views_recovered', 'export_paths', 'integrity_notes', "
              "'limitations', 'attachments', 'source_modified', 'source_sha256_before', "
              "'source_sha256_after', 'error']\n");
    EXPECT_EQ(test::python_json(text, "[f['status'] for f in v['files']]"),
              "['recovered', 'unsupported', 'failed', 'unsupported', 'recovered']\n");
    EXPECT_EQ(
        test::python_json(text, "ascii(v['files'][1]['source_path']), v['files'][1]['input_kind']"),
        "'in/bad\\ufffd.xml' None\n");
    // Both attachments share file_name scan.pdf, and the second was exported as "scan (2).pdf";
    // readers must see each exported name paired with its record number 1.
    EXPECT_EQ(
        test::python_json(
            text, "[(a['record'], a['exported_file']) for a in v['files'][4]['attachments']]"),
        "[(1, 'scan.pdf'), (1, 'scan (2).pdf')]\n");
    // The quotes and tab in the solution name are escaped in the JSON text and must decode back to
    // the raw characters, with source_modified read as a Python bool.
    EXPECT_EQ(test::python_json(
                  text, "ascii(v['files'][4]['solution_name']), v['files'][4]['source_modified']"),
              "'Claim \"Q1\"\\tdraft' True\n");
}

// A default RunReport with no files still writes every top-level key, generated_unix_seconds as 0,
// and the files array opened and closed on separate lines rather than as [].
TEST(RunReport, RunWithoutSourcesKeepsTheFilesArrayOnTwoLines) {
    RunReport report;
    report.input = "empty";
    report.export_dir = "/tmp/x y";
    report.archive_manifests = {"/tmp/x y/archive-manifest.csv", "/tmp/x y/archive-index.html"};
    // The version is spliced in from kVersion, so this expectation follows the constant instead of
    // pinning its text.
    EXPECT_EQ(render_run_report(report),
              "{\n"
              "  \"tool\": \"QuillmarkEngine\",\n"
              "  \"version\": \"" +
                  std::string(kVersion) +
                  "\",\n"
                  "  \"input\": \"empty\",\n"
                  "  \"export_dir\": \"/tmp/x y\",\n"
                  "  \"generated_unix_seconds\": 0,\n"
                  "  \"archive_manifests\": [\"/tmp/x y/archive-manifest.csv\", "
                  "\"/tmp/x y/archive-index.html\"],\n"
                  "  \"files\": [\n"
                  "  ]\n"
                  "}\n");
    // The two-line empty array must still parse as an empty list.
    EXPECT_EQ(test::python_json(render_run_report(report), "v['files']"), "[]\n");
}

// A single source whose strings need escaping, plus one attachment whose size is the largest
// 64-bit unsigned value.
TEST(RunReport, OneAttachmentTakesThreeLinesAndControlCharactersAreEscaped) {
    SourceReport s;
    s.source_path = "in/a.xml";
    s.status = SourceStatus::Recovered;
    s.input_kind = InputKind::FormData;
    // Holds a newline, a backslash, control byte 0x01 and the UTF-8 bytes of é; the first three
    // are escaped and é passes through as raw bytes.
    s.integrity_notes = {"line\nbreak\\ \x01 \xC3\xA9"};
    // Aggregate order is record, field_path, file_name, exported_file, size_bytes, sha256,
    // matching the key order expected in the rendered object below.
    s.attachments = {{2, "r.f", "a\"b.txt", "a\"b.txt", 18446744073709551615ull, test::kDigestAbc}};
    RunReport report;
    report.files = {s};
    const std::string text = render_run_report(report);
    EXPECT_NE(text.find("      \"integrity_notes\": [\"line\\nbreak\\\\ \\u0001 \xC3\xA9\"],\n"),
              std::string::npos);
    // One attachment takes three lines: the opening bracket, the object on a single line, and the
    // closing bracket at six-space indentation. Quotes inside file names are backslash-escaped.
    EXPECT_NE(text.find("      \"attachments\": [\n"
                        "        { \"record\": 2, \"field_path\": \"r.f\", \"file_name\": "
                        "\"a\\\"b.txt\", \"exported_file\": \"a\\\"b.txt\", \"size_bytes\": "
                        "18446744073709551615, \"sha256\": \"" +
                        std::string(test::kDigestAbc) +
                        "\" }\n"
                        "      ],\n"
                        "      \"source_modified\": false,\n"),
              std::string::npos);
    // Fields left unset, such as error, render as null, and the nesting closes with the fixed
    // indentation shown.
    EXPECT_TRUE(text.ends_with("      \"error\": null\n    }\n  ]\n}\n"));
    // Python integers have no fixed width, so the full 18446744073709551615 reads back unchanged,
    // which shows the size was written as exact digits.
    EXPECT_EQ(test::python_json(text, "v['files'][0]['attachments'][0]['size_bytes']"),
              "18446744073709551615\n");
}

}  // namespace
}  // namespace qm
