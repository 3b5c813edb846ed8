/*
 * Builds the inputs of the run-file tests. run_options and export_run start real runs;
 * small_run_reports hand-builds five SourceReports whose names, notes and errors hold quotes,
 * tabs, non-ASCII and invalid UTF-8 bytes, so that report writers must escape them.
 * small_run_report wraps those same reports in a RunReport with relative paths. python_json parses
 * a writer's JSON with Python so that a separate parser checks it.
 */
#include "support/run_fixture.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace qm::test {

RunOptions run_options(const std::filesystem::path& input, const std::filesystem::path& export_dir,
                       bool export_run) {
    RunOptions options;
    options.input = input;
    options.export_dir = export_dir;
    // The report is written into the export folder itself, beside the exports.
    options.report_path = export_dir / "recovery-report.json";
    options.export_run = export_run;
    return options;
}

bool export_run(const std::filesystem::path& input, const std::filesystem::path& export_dir) {
    // With export_run left at its default of true, this is an export run rather than a preview.
    const auto tally = run_recovery(run_options(input, export_dir));
    // EXPECT_TRUE records a failure but lets the test go on; the ternary reads error() only when
    // there is no value.
    EXPECT_TRUE(tally.has_value()) << (tally ? "" : tally.error().display());
    return tally.has_value();
}

std::vector<SourceReport> small_run_reports(const std::filesystem::path& root) {
    const auto in = root / "in";
    const auto out = root / "out";
    std::vector<SourceReport> reports;

    SourceReport form;
    form.source_path = in / "sub" / "claim.xml";
    form.status = SourceStatus::Recovered;
    form.input_kind = InputKind::FormData;
    // A double quote and a tab in the name, which CSV, JSON and HTML writers each have to escape.
    form.solution_name = "Claim \"Q1\"\tdraft";
    form.fields_recovered = 3;
    form.records_recovered = 1;
    form.export_paths = {out / "sub" / "claim.csv",
                         out / "sub" / "claim.json",
                         out / "sub" / "claim.html",
                         out / "sub" / "claim-record-001.pdf",
                         out / "sub" / "claim-attachments" / "scan.pdf",
                         out / "sub" / "claim-attachments" / "scan (2).pdf"};
    // The first note holds non-ASCII bytes, so writers must pass UTF-8 through.
    form.integrity_notes = {
        "Wrote 1 archival PDF(s) \xE2\x80\x94 one per recovered record, "
        "with a recovery-metadata footer.",
        "Original source file was opened read-only and not rewritten."};
    form.limitations = {};
    // Both attachments belong to record 1 and share the name "scan.pdf" in their third value, but
    // their fourth values differ, matching the two attachment export paths; the second has a size
    // of 0.
    form.attachments = {{1, "claim.receipt", "scan.pdf", "scan.pdf", 8, kDigestAbc},
                        {1, "claim.extra[2]", "scan.pdf", "scan (2).pdf", 0, kDigestEmpty}};
    // Marked modified, with before and after digests that differ, so that the reports include a
    // source that changed.
    form.source_modified = true;
    form.source_sha256_before = kDigestAbc;
    form.source_sha256_after = kDigestEmpty;
    form.error = std::nullopt;

    SourceReport tmpl;
    tmpl.source_path = in / "Expense.xsn";
    tmpl.status = SourceStatus::Recovered;
    tmpl.input_kind = InputKind::Template;
    tmpl.solution_name = "Expense Claim";
    tmpl.fields_recovered = 4;
    tmpl.records_recovered = 0;
    tmpl.views_recovered = 2;
    tmpl.export_paths = {out / "Expense.csv", out / "Expense.json", out / "Expense.html"};
    tmpl.integrity_notes = {"Original source file was opened read-only and not rewritten."};
    tmpl.limitations = {"No sample record in the template.", "Views are kept as XSL text."};
    tmpl.source_sha256_before = kDigestAbc;
    // Equal before and after digests, the case of a source left untouched.
    tmpl.source_sha256_after = kDigestAbc;

    SourceReport failed;
    failed.source_path = in / "big.xml";
    failed.status = SourceStatus::Failed;
    failed.integrity_notes = {"Malformed or hostile input was rejected without panic.",
                              "Original source file was opened read-only."};
    failed.limitations = {"No recovery attempted after validation failure."};
    failed.source_sha256_before = kDigestEmpty;
    // The failed source has no exports and no after digest; only its error and notes describe it.
    failed.error = "input file is 67108865 bytes, beyond the 67108864 byte safety cap";

    SourceReport unsupported;
    unsupported.source_path = in / "notes.xml";
    unsupported.status = SourceStatus::Unsupported;
    unsupported.integrity_notes = {"No export was written.",
                                   "Original source file was opened read-only."};
    unsupported.limitations = {
        "Input was not a recognised InfoPath .xsn template or form-data XML."};
    unsupported.error =
        "unrecognized container (expected an .xsn CAB archive starting with MSCF, or an XML "
        "form-data instance); extension was xml";

    // Copies the unsupported report's status, notes and limitations, then changes only the path
    // and the error.
    SourceReport odd = unsupported;
    // The 0xFF byte makes the file name invalid UTF-8.
    odd.source_path = in / "bad\xff.xml";
    // An error that starts with "=" and holds quotes, "<", ">" and "&", characters that
    // spreadsheet, CSV and HTML output each treat specially.
    odd.error = "=cmd|' /C calc'!A0, \"quoted\" <b>&";

    // Listed in neither path nor status order, so tests can see how writers order sources.
    reports = {tmpl, odd, failed, unsupported, form};
    return reports;
}

RunReport small_run_report(std::uint64_t generated_unix_seconds) {
    RunReport report;
    report.input = "in";
    report.export_dir = "out";
    report.generated_unix_seconds = generated_unix_seconds;
    // An empty root gives relative paths such as "in/Expense.xsn" and "out/Expense.csv", matching
    // the report's input "in" and export folder "out".
    report.files = small_run_reports("");
    return report;
}

// The object_pairs_hook sees every JSON object's keys in order and raises on a repeat, which
// json.load alone would silently overwrite; the document is written to a temporary file passed as
// sys.argv[1].
std::string python_json(const std::string& text, const std::string& expression) {
    return python_print_over(
        "doc.json", text,
        "import json, sys\n"
        "def no_duplicates(pairs):\n"
        "    keys = [k for k, _ in pairs]\n"
        "    if len(keys) != len(set(keys)): raise ValueError('duplicate key')\n"
        "    return dict(pairs)\n"
        "with open(sys.argv[1], encoding='utf-8') as f:\n"
        "    v = json.load(f, object_pairs_hook=no_duplicates)\n",
        expression);
}

}  // namespace qm::test
