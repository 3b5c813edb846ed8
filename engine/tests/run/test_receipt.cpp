// The run receipt: its exact text for a small run hashed from disk, how outputs are named and
// hashed, and the completeness check with each of its failure texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "run/receipt.hpp"
#include "support/pieces_sink.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The small run's inputs and exports on disk: "abc" or empty contents (digests known by heart),
// one record PDF, and gaps: big.xml and Expense.html are missing.
void write_small_run(const fs::path& root) {
    // The in and out trees mirror each other, so the exports of in/sub/claim.xml are expected in
    // the receipt as "sub/..." paths, named relative to the out folder.
    fs::create_directories(root / "in" / "sub");
    fs::create_directories(root / "out" / "sub" / "claim-attachments");
    test::write_file(root / "in" / "Expense.xsn", "abc");
    // The name holds a byte that is not valid UTF-8. The receipt must still render it, and the
    // golden text shows it as U+FFFD.
    test::write_file(root / "in" / "bad\xff.xml", "");
    test::write_file(root / "in" / "notes.xml", "abc");
    test::write_file(root / "in" / "sub" / "claim.xml", "");
    test::write_file(root / "out" / "Expense.csv", "abc");
    test::write_file(root / "out" / "Expense.json", "");
    test::write_file(root / "out" / "sub" / "claim.csv", "abc");
    test::write_file(root / "out" / "sub" / "claim.json", "abc");
    test::write_file(root / "out" / "sub" / "claim.html", "");
    // These are 9 bytes ("%PDF-1.7" plus the newline), which is the size_bytes the golden gives
    // for sub/claim-record-001.pdf.
    test::write_file(root / "out" / "sub" / "claim-record-001.pdf", "%PDF-1.7\n");
    test::write_file(root / "out" / "sub" / "claim-attachments" / "scan.pdf", "abc");
    // The space and parentheses in this name must pass into the receipt path unchanged.
    test::write_file(root / "out" / "sub" / "claim-attachments" / "scan (2).pdf", "");
}

// Every field is written in a fixed order. In the invariant, outputs_accounted is 2 (the two
// recovered sources with outputs) and failures_accounted is 3 (the failed and unsupported sources
// with an error), so 2 + 3 equals the 5 sources seen and ok is true. Only the quote in the error
// text is escaped; the other characters pass through as they are. "{root}" is filled in by the
// test.
constexpr std::string_view kSmallRunReceipt = R"golden({
  "tool": "QuillmarkEngine",
  "version": "1.0.18",
  "generated_unix_seconds": 1700000000,
  "prior_run_incomplete": true,
  "invariant": {
    "sources_seen": 5,
    "dispositions_recorded": 5,
    "outputs_accounted": 2,
    "failures_accounted": 3,
    "ok": true
  },
  "sources": [
    {
      "source_path": "{root}/in/Expense.xsn",
      "source_sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "disposition": "recovered",
      "error": null,
      "outputs": [
        { "path": "Expense.csv", "size_bytes": 3, "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "path": "Expense.json", "size_bytes": 0, "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "path": "Expense.html", "size_bytes": 0, "sha256": "" }
      ]
    },
    {
      "source_path": "{root}/in/bad�.xml",
      "source_sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "disposition": "unsupported",
      "error": "=cmd|' /C calc'!A0, \"quoted\" <b>&",
      "outputs": []
    },
    {
      "source_path": "{root}/in/big.xml",
      "source_sha256": null,
      "disposition": "failed",
      "error": "input file is 67108865 bytes, beyond the 67108864 byte safety cap",
      "outputs": []
    },
    {
      "source_path": "{root}/in/notes.xml",
      "source_sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "disposition": "unsupported",
      "error": "unrecognized container (expected an .xsn CAB archive starting with MSCF, or an XML form-data instance); extension was xml",
      "outputs": []
    },
    {
      "source_path": "{root}/in/sub/claim.xml",
      "source_sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "disposition": "recovered",
      "error": null,
      "outputs": [
        { "path": "sub/claim.csv", "size_bytes": 3, "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "path": "sub/claim.json", "size_bytes": 3, "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "path": "sub/claim.html", "size_bytes": 0, "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "path": "sub/claim-record-001.pdf", "size_bytes": 9, "sha256": "0716f9264c9fe19f5d7455276107f3ddcc1d3497f63d60689a73558ae8a1bf5e" },
        { "path": "sub/claim-attachments/scan.pdf", "size_bytes": 3, "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "path": "sub/claim-attachments/scan (2).pdf", "size_bytes": 0, "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" }
      ]
    }
  ]
}
)golden";

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// scanned again. For example, replacing "{root}" with "/tmp/x" advances the search by 6
// characters.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

TEST(Receipt, SmallRunIsHashedFromDiskAndWrittenExactly) {
    test::TempDir dir;
    write_small_run(dir.path());
    // The small run's reports come from the shared fixture. big.xml and Expense.html are never
    // written to disk, so the receipt must cope with a missing source and a missing output.
    const auto reports = test::small_run_reports(dir.path());
    // The arguments are the export folder, a fixed timestamp and prior_run_incomplete = true. All
    // three appear verbatim in the golden text.
    const RunReceipt receipt = build_receipt(reports, dir / "out", 1700000000, true);
    // 5 is the count of sources seen. It must equal the dispositions recorded, or the invariant
    // fails.
    const std::string text = render_receipt(receipt, 5);
    EXPECT_EQ(text, replace_all(std::string(kSmallRunReceipt), "{root}", path_text(dir.path())));
    // A value (not an error) means the completeness check passed.
    EXPECT_TRUE(check_completeness(receipt, 5).has_value());
    // Hashed on several threads, every digest still lands with its own source and output.
    for (const unsigned threads : {2u, 4u, 32u}) {
        // The 32-thread case has more threads than the 5 sources. The receipt must still compare
        // equal, with every digest in its place.
        EXPECT_EQ(build_receipt(reports, dir / "out", 1700000000, true, threads), receipt)
            << threads << " threads";
    }

    // Python's json keeps the keys in file order, so this checks both that the text parses and
    // that the keys come in the golden order.
    EXPECT_EQ(test::python_json(text, "list(v.keys()), list(v['invariant'].keys())"),
              "['tool', 'version', 'generated_unix_seconds', 'prior_run_incomplete', "
              "'invariant', 'sources'] ['sources_seen', 'dispositions_recorded', "
              "'outputs_accounted', 'failures_accounted', 'ok']\n");
    // Only big.xml, which is missing from disk, has a null source digest. Empty files still get a
    // digest.
    EXPECT_EQ(
        test::python_json(text,
                          "[(s['disposition'], len(s['outputs']), s['source_sha256'] is None) "
                          "for s in v['sources']]"),
        "[('recovered', 3, False), ('unsupported', 0, False), ('failed', 0, True), "
        "('unsupported', 0, False), ('recovered', 6, False)]\n");
    // The last 8 characters of the odd name show the invalid byte turned into U+FFFD.
    EXPECT_EQ(
        test::python_json(
            text, "ascii(v['sources'][1]['source_path'][-8:]), v['sources'][4]['outputs'][5]"),
        "'bad\\ufffd.xml' {'path': 'sub/claim-attachments/scan (2).pdf', 'size_bytes': 0, "
        "'sha256': 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'}\n");
}

// A long run's receipt is written from a list read back one report at a time, its files hashed a
// window of sources at a time; the text and the completeness verdict must not change.
TEST(Receipt, WrittenInPiecesItIsTheWholeReceipt) {
    test::TempDir dir;
    write_small_run(dir.path());
    std::vector<SourceReport> reports;
    // This makes 30 copies of the 5 reports, 150 in all, enough to span several hashing windows.
    for (int i = 0; i < 30; ++i) {  // several windows of sources, on one thread or more
        for (auto report : test::small_run_reports(dir.path())) {
            // In one copy, the recovered reports lose their outputs. This turns them into
            // recovered-without-output sources, which the completeness check must reject.
            if (i == 15 && report.status == SourceStatus::Recovered) report.export_paths.clear();
            reports.push_back(std::move(report));
        }
    }
    // This is the list the piecewise renderer reads one report at a time. The whole receipt below
    // is built from the same reports.
    const SourceReportSpan list(reports);
    const RunReceipt receipt = build_receipt(reports, dir / "out", 1700000000, false);
    // Both a matching count and one too many must fail, and the piecewise verdict must give the
    // same text as the whole one.
    for (const std::uint64_t seen :
         {std::uint64_t{reports.size()}, std::uint64_t{reports.size() + 1}}) {
        const auto whole_verdict = check_completeness(receipt, seen);
        ASSERT_FALSE(whole_verdict.has_value());  // the emptied sources are unaccounted for
        for (const unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(decimal(seen) + " seen, " + decimal(threads) + " threads");
            test::PiecesSink pieces;
            const auto verdict =
                render_receipt(list, dir / "out", 1700000000, false, threads, seen, pieces.sink());
            // More than one piece shows the output was written in pieces rather than all at once.
            EXPECT_GT(pieces.pieces(), 1u);
            // Once joined, the pieces must be byte for byte the text rendered from the whole
            // receipt.
            EXPECT_EQ(pieces.joined(), render_receipt(receipt, seen));
            ASSERT_FALSE(verdict.has_value());
            EXPECT_EQ(verdict.error().text(), whole_verdict.error().text());
        }
    }
}

TEST(Receipt, OutputsAreNamedBelowTheExportFolderOrWhole) {
    test::TempDir dir;
    fs::create_directories(dir / "out" / "deep" / "er");
    test::write_file(dir / "elsewhere.csv", "abc");
    test::write_file(dir / "out" / "deep" / "er" / "x.csv", "abc");
    // This is a directory with a file-like name. As an output it gets size 0 and an empty digest.
    fs::create_directory(dir / "out" / "folder.pdf");
    SourceReport s;
    // The source does not exist, so its digest must come out as nullopt.
    s.source_path = dir / "gone.xml";
    s.status = SourceStatus::Recovered;
    // The raw native string is used so the oddly written path below keeps its doubled separator
    // and ".".
    const std::string root = dir.path().native();
    s.export_paths = {
        dir / "elsewhere.csv",           // outside the export folder: the whole path
        root + "//out/./deep/er/x.csv",  // repeated separators and "." do not count
        dir / "out" / "folder.pdf",      // not a regular file: unreadable
        dir / "out-2" / "y.csv",         // a sibling that only shares a prefix of the name
    };
    // The export folder is given with a trailing slash. Paths below it must still be named without
    // a leading separator.
    const RunReceipt receipt = build_receipt({s}, dir / "out/", 7, false);
    ASSERT_EQ(receipt.sources.size(), 1u);
    EXPECT_EQ(receipt.sources[0].source_sha256, std::nullopt);
    // Paths outside the folder, including out-2, which only shares a prefix with "out", keep their
    // whole normalized path. Paths inside it are named relative to the folder. Unreadable outputs
    // get size 0 and an empty digest.
    EXPECT_EQ(receipt.sources[0].outputs,
              (std::vector<ReceiptOutput>{{root + "/elsewhere.csv", 3, test::kDigestAbc},
                                          {"deep/er/x.csv", 3, test::kDigestAbc},
                                          {"folder.pdf", 0, ""},
                                          {root + "/out-2/y.csv", 0, ""}}));
    EXPECT_EQ(receipt.tool, "QuillmarkEngine");
    EXPECT_EQ(receipt.version, kVersion);
    EXPECT_EQ(receipt.generated_unix_seconds, 7u);
    EXPECT_FALSE(receipt.prior_run_incomplete);
}

TEST(Receipt, LargeOutputIsHashedInChunksWithItsExactSize) {
    test::TempDir dir;
    // The file is 3 MiB plus 5 bytes, so the last chunk is partial. Its byte values vary with
    // position, so a dropped or reordered chunk would change the digest.
    std::string big(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    test::write_file(dir / "big.pdf", big);
    SourceReport s;
    s.source_path = dir / "big.pdf";
    s.export_paths = {dir / "big.pdf"};
    // The export folder is the temp directory itself, so the output is named just "big.pdf".
    const RunReceipt receipt = build_receipt({s}, dir.path(), 0, false);
    ASSERT_EQ(receipt.sources[0].outputs.size(), 1u);
    EXPECT_EQ(receipt.sources[0].outputs[0],
              (ReceiptOutput{"big.pdf", big.size(), sha256_hex(big)}));
    // The source and the output are the same file, so both digests must equal the one computed in
    // memory.
    EXPECT_EQ(receipt.sources[0].source_sha256, sha256_hex(big));
}

// The receipt is left at its defaults apart from tool and version. With nothing seen and nothing
// recorded, the invariant holds with all counts at 0.
TEST(Receipt, RunWithoutSourcesHoldsTheInvariant) {
    RunReceipt receipt;
    receipt.tool = "QuillmarkEngine";
    receipt.version = "1.0.18";
    EXPECT_EQ(render_receipt(receipt, 0),
              "{\n"
              "  \"tool\": \"QuillmarkEngine\",\n"
              "  \"version\": \"1.0.18\",\n"
              "  \"generated_unix_seconds\": 0,\n"
              "  \"prior_run_incomplete\": false,\n"
              "  \"invariant\": {\n"
              "    \"sources_seen\": 0,\n"
              "    \"dispositions_recorded\": 0,\n"
              "    \"outputs_accounted\": 0,\n"
              "    \"failures_accounted\": 0,\n"
              "    \"ok\": true\n"
              "  },\n"
              "  \"sources\": [\n"
              "  ]\n"
              "}\n");
    // Zero sources against zero seen passes the completeness check.
    EXPECT_TRUE(check_completeness(receipt, 0).has_value());
}

// This builds a receipt entry with `outputs` copies of one 1-byte output. Only the disposition,
// the output count and whether an error is present matter to the completeness check.
ReceiptSource entry(std::string path, std::string disposition, std::size_t outputs,
                    std::optional<std::string> error) {
    ReceiptSource s;
    s.source_path = path;
    s.disposition = std::move(disposition);
    s.outputs.assign(outputs, ReceiptOutput{"x.csv", 1, test::kDigestAbc});
    s.error = std::move(error);
    return s;
}

TEST(Receipt, CompletenessFailuresNameTheShortfall) {
    // This entry counts as accounted: recovered with outputs.
    const ReceiptSource good = entry("in/a.xml", "recovered", 2, std::nullopt);
    // This entry counts as accounted: failed with a reason.
    const ReceiptSource reasoned = entry("in/b.xml", "failed", 0, "broken");
    struct Case {
        const char* what;
        std::vector<ReceiptSource> sources;
        std::uint64_t seen;
        std::string text;
    };
    // When the count seen differs from the dispositions recorded, the message reports that
    // difference, even when it is negative (-1). When the counts match, an entry counts only if it
    // is exactly "recovered" with at least one output, or has an error. In the "twice" case, the
    // unsupported entry has an output but no error, so it is not counted either. The unaccounted
    // entries are listed in input order, joined by "; ".
    const Case cases[] = {
        {"one file dropped",
         {good, reasoned},
         3,
         "COMPLETENESS INVARIANT FAILED: 3 source file(s) were scanned but 2 disposition(s) were "
         "recorded \xE2\x80\x94 1 source(s) were silently dropped."},
        {"one disposition too many",
         {good, reasoned},
         1,
         "COMPLETENESS INVARIANT FAILED: 1 source file(s) were scanned but 2 disposition(s) were "
         "recorded \xE2\x80\x94 -1 source(s) were silently dropped."},
        {"none recorded",
         {},
         4,
         "COMPLETENESS INVARIANT FAILED: 4 source file(s) were scanned but 0 disposition(s) were "
         "recorded \xE2\x80\x94 4 source(s) were silently dropped."},
        {"recovered without outputs",
         {good, entry("in/c.xml", "recovered", 0, std::nullopt), reasoned},
         3,
         "COMPLETENESS INVARIANT FAILED: 3 source(s) seen but only 2 accounted for "
         "(1 recovered-with-output + 1 failed-with-reason). Unaccounted: in/c.xml "
         "(disposition=recovered, outputs=0, error=no)"},
        {"recovered without outputs but with an error",
         {entry("in/c.xml", "recovered", 0, "odd")},
         1,
         "COMPLETENESS INVARIANT FAILED: 1 source(s) seen but only 0 accounted for "
         "(0 recovered-with-output + 0 failed-with-reason). Unaccounted: in/c.xml "
         "(disposition=recovered, outputs=0, error=yes)"},
        {"failed without a reason, twice",
         {entry("in/d.xml", "failed", 0, std::nullopt), good,
          entry("in/e\xff.xml", "unsupported", 1, std::nullopt)},
         3,
         "COMPLETENESS INVARIANT FAILED: 3 source(s) seen but only 1 accounted "
         "for (1 recovered-with-output + 0 failed-with-reason). Unaccounted: "
         "in/d.xml (disposition=failed, outputs=0, error=no); in/e\xEF\xBF\xBD.xml "
         "(disposition=unsupported, outputs=1, error=no)"},
        {"only the exact word counts as recovered",
         {entry("in/f.xml", "Recovered", 1, std::nullopt)},
         1,
         "COMPLETENESS INVARIANT FAILED: 1 source(s) seen but only 0 accounted for "
         "(0 recovered-with-output + 0 failed-with-reason). Unaccounted: in/f.xml "
         "(disposition=Recovered, outputs=1, error=no)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunReceipt receipt;
        receipt.sources = c.sources;
        const auto r = check_completeness(receipt, c.seen);
        ASSERT_FALSE(r.has_value());
        // Every shortfall is reported as an Invalid error.
        EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
        EXPECT_EQ(r.error().text(), c.text);
        // Rendering the same receipt must also mark the invariant as not ok.
        EXPECT_NE(render_receipt(receipt, c.seen).find("    \"ok\": false\n  },\n"),
                  std::string::npos);
    }
}

TEST(Receipt, FailedReceiptStatesItsCounts) {
    RunReceipt receipt;
    receipt.tool = "QuillmarkEngine";
    receipt.version = "1.0.18";
    // Only a.xml and c.xml are accounted, giving 1 output source and 1 failure source out of 3.
    receipt.sources = {entry("in/a.xml", "recovered", 1, std::nullopt),
                       entry("in/b.xml", "recovered", 0, std::nullopt),
                       entry("in/c.xml", "unsupported", 0, "no")};
    const std::string text = render_receipt(receipt, 3);
    EXPECT_NE(text.find("  \"invariant\": {\n"
                        "    \"sources_seen\": 3,\n"
                        "    \"dispositions_recorded\": 3,\n"
                        "    \"outputs_accounted\": 1,\n"
                        "    \"failures_accounted\": 1,\n"
                        "    \"ok\": false\n"
                        "  },\n"),
              std::string::npos);
    // A recovered entry with no error and no outputs still renders a null error and an empty
    // outputs list.
    EXPECT_NE(text.find("      \"error\": null,\n      \"outputs\": []\n    },\n"),
              std::string::npos);
    EXPECT_EQ(
        test::python_json(text, "v['invariant']['ok'], [len(s['outputs']) for s in v['sources']]"),
        "False [1, 0, 0]\n");
}

}  // namespace
}  // namespace qm
