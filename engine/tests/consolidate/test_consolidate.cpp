// Consolidation of export folders into a master register: folding by digest, the record file of
// each source, columns from inventories (strongly typed first) and record keys, rows, orphans,
// the fixed order of the errors, and recorded paths that lead out of their run folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "consolidate/consolidate.hpp"
#include "consolidate/register_files.hpp"
#include "support/consolidate_fixture.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// One run folder to create: its receipt text, its inventory text (an empty templates list by
// default), and extra files as (relative path, content) pairs.
struct Folder {
    std::string receipt;
    std::string inventory = R"({"templates": []})";
    std::vector<std::pair<std::string, std::string>> files = {};
};

// Folder i becomes dir/run<i>, so its position in the returned list is the run number that appears
// in provenance and rows.
std::vector<fs::path> make_runs(const test::TempDir& dir, const std::vector<Folder>& folders) {
    std::vector<fs::path> runs;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        runs.push_back(dir / ("run" + std::to_string(i)));
        test::write_run_folder(runs.back(), folders[i].receipt, folders[i].inventory,
                               folders[i].files);
    }
    return runs;
}

// The register in a few lines: one per source, one per template with its columns and rows.
std::string describe(const MasterRegister& reg) {
    // Output lines: "S" is a folded source (digest or "-", disposition, run:path locations, first
    // record file or "-"). "G" is a source whose records were not taken, with each copy's reason.
    // "T" is a template with its flags, columns and rows.
    std::string out = "total " + std::to_string(reg.total_sources) + "\n";
    for (const auto& s : reg.sources) {
        out += "S " + s.sha256.value_or("-") + " " + s.disposition + " [";
        for (const auto& p : s.provenance) out += std::to_string(p.run) + ":" + p.source_path + ";";
        out += "] " + (s.record_copies.empty() ? "-" : s.record_copies.front().record_file) + "\n";
    }
    for (const auto& missed : reg.records_not_taken) {
        out += "G " + missed.source_path + " [";
        for (const auto& c : missed.copies) out += std::to_string(c.run) + ": " + c.reason + ";";
        out += "]\n";
    }
    for (const auto& t : reg.templates) {
        out += "T " + t.solution_name + (t.has_template_source ? " source" : "") +
               (t.orphan ? " " + std::string(orphan_kind_text(*t.orphan)) : "") + "\n  cols";
        for (const auto& c : t.columns) out += " " + c.path + ":" + c.name + ":" + c.type;
        out += "\n";
        for (const auto& r : t.rows) {
            out += "  row " + r.source_file + "@" + std::to_string(r.source_run);
            // A value names its column by index into t.columns and is printed with that column's
            // path.
            for (const auto& v : r.values) out += " " + t.columns[v.column].path + "=" + v.text;
            out += "\n";
        }
    }
    return out;
}

// A recovered source with one record file; the receipt records for it the digest of the run
// folder's file of that name (write_run_folder), or `record_sha256` when given.
std::string one_source(const std::string& path, const std::string& digest,
                       const std::string& record_file, const std::string& record_sha256 = "") {
    // An empty `record_sha256` means "use the default", so this helper cannot write an empty
    // digest for the output.
    return R"({"source_path": ")" + path + R"(", "source_sha256": ")" + digest +
           R"(", "disposition": "recovered", "outputs": [{"path": ")" + record_file +
           R"(", "sha256": ")" + (record_sha256.empty() ? "@" + record_file : record_sha256) +
           R"("}]})";
}

TEST(Consolidate, CasesOverHandMadeRunFolders) {
    // `expected` is describe() of the register built from `folders`, compared as one string.
    struct Case {
        const char* what;
        std::vector<Folder> folders;
        std::string expected;
    };
    // Example from the first case: total 2 counts both receipt entries. The shared digest d1 folds
    // them into one S line, which keeps the first run's disposition "failed" and both locations.
    // The record file and its row still come from run 1, where it was recovered.
    const Case cases[] = {
        {"no folders", {}, "total 0\n"},
        {"failed in one run, recovered in the next: one source, failed, no rows",
         {{R"({"sources": [{"source_path": "a.xml", "source_sha256": "d1", "disposition": "failed", "outputs": []}]})"},
          {R"({"sources": [)" + one_source("b/a.xml", "d1", "a.json") + "]}",
           R"({"templates": []})",
           {{"a.json", R"({"solution_name": "S", "records": [{"x": "1"}]})"}}}},
         "total 2\nS d1 failed [0:a.xml;1:b/a.xml;] a.json\nT S records-without-template\n"
         "  cols x:x:inferred\n  row b/a.xml@1 x=1\n"},
        {"an empty or null digest never folds; a number element is a source without anything",
         {{R"({"sources": [{"source_path": "a", "source_sha256": "", "disposition": "recovered"},
                           {"source_path": "a", "source_sha256": "", "disposition": "recovered"},
                           {"source_path": "b", "source_sha256": null},
                           7, {}]})"}},
         "total 5\nS - recovered [0:a;] -\nS - recovered [0:a;] -\nS -  [0:b;] "
         "-\nS -  [0:;] -\nS -  [0:;] -\n"
         "G a [0: the receipt lists no per-source JSON export for it;]\n"
         "G a [0: the receipt lists no per-source JSON export for it;]\n"},
        {"the record file is the first output ending in .json, any case, as written",
         {{R"({"sources": [
              {"source_sha256": "d1", "outputs": [{"path": "form.csv"}, {"path": "Form.JSON"}, {"path": "b.json"}]},
              {"source_sha256": "d2", "outputs": [{"path": "a.csv"}, {"path": "b.pdf"}]},
              {"source_sha256": "d3", "outputs": [1, {"path": 5}, {"path": "json"}, {"path": ".json"}]},
              {"source_sha256": "d4", "outputs": {"path": "x.json"}}]})"}},
         "total 4\nS d1  [0:;] Form.JSON\nS d2  [0:;] -\nS d3  [0:;] .json\nS d4  [0:;] -\n"
         "G  [0: the receipt records no SHA-256 for Form.JSON;]\n"
         "G  [0: the receipt records no SHA-256 for .json;]\n"},
        {"a field typed weakly in one run and strongly in the next takes the strong name and place",
         {{R"({"sources": []})",
           R"({"templates": [{"solution_name": "S", "has_template_source": true, "fields": [
                {"path": "w", "name": "W0", "type": "unknown"}, {"path": "g.amount"},
                {"path": "s", "name": "S0", "type": "xsd:string"}, {"name": "no path"}, 3]}]})"},
          {R"({"sources": []})",
           R"({"templates": [{"solution_name": "S", "has_template_source": false, "fields": [
                {"path": "w", "name": "W1", "type": "xsd:int"}, {"path": "e", "name": "", "type": ""},
                {"path": "i", "type": "inferred"}, {"path": "s", "name": "S1", "type": "xsd:date"}]}]})"}},
         "total 0\nT S source template-without-records\n"
         "  cols s:S0:xsd:string w:W1:xsd:int e:: g.amount:amount:unknown i:i:inferred\n"},
        {"record members: strings and attachment names are taken, the later of a repeated key wins",
         {{R"({"sources": [)" + one_source("f.xml", "d1", "f.json") + "]}",
           R"({"templates": [{"solution_name": "S", "fields": [{"path": "listed", "type": "xsd:int"}]}]})",
           {{"f.json", R"({"solution_name": "S", "records": [
                {"alpha": "a", "Zeta": "z", "n": 1, "listed": 2, "dup": "first", "dup": "second",
                 "att": {"attachment": {"file_name": "scan.pdf", "size_bytes": 3}},
                 "noname": {"attachment": {"size_bytes": 3}}, "emptyatt": {"attachment": {}},
                 "g.note": "note", "b": true, "nul": null, "arr": ["x"], "obj": {"file_name": "y"}},
                7, {}, {"only": 5}]})"}}}},
         "total 1\nS d1 recovered [0:f.xml;] f.json\nT S records-without-template\n"
         "  cols listed:listed:xsd:int Zeta:Zeta:inferred alpha:alpha:inferred att:att:inferred "
         "dup:dup:inferred g.note:note:inferred\n"
         "  row f.xml@0 Zeta=z alpha=a att=scan.pdf dup=second g.note=note\n  "
         "row f.xml@0\n  row f.xml@0\n"},
        {"records [] makes the template: an orphan only with a template source",
         {{R"({"sources": [)" + one_source("1", "d1", "1.json") + ", " +
               one_source("2", "d2", "2.json") + "]}",
           R"({"templates": [{"solution_name": "T1", "has_template_source": true}]})",
           {{"1.json", R"({"solution_name": "T1", "records": []})"},
            {"2.json", R"({"solution_name": "T2", "records": []})"}}}},
         "total 2\nS d1 recovered [0:1;] 1.json\nS d2 recovered [0:2;] 2.json\n"
         "T T1 source template-without-records\n  cols\nT T2\n  cols\n"},
        {"an empty name in an inventory is kept; an empty or null one in a record file is no name",
         {{R"({"sources": [)" + one_source("1", "d1", "1.json") + ", " +
               one_source("2", "d2", "2.json") + "]}",
           R"({"templates": [{"solution_name": ""}, {}, 5, {"solution_name": 5, "has_template_source": "yes"}]})",
           {{"1.json", R"({"solution_name": "", "records": [{"a": "1"}]})"},
            {"2.json", R"({"solution_name": null, "records": [{"a": "2"}]})"}}}},
         "total 2\nS d1 recovered [0:1;] 1.json\nS d2 recovered [0:2;] 2.json\nT \n  cols\n"
         "T (no solution name recovered) records-without-template\n  cols "
         "a:a:inferred\n  row 1@0 a=1\n  row 2@0 a=2\n"},
        {"templates in byte order of their names",
         {{R"({"sources": []})",
           R"({"templates": [{"solution_name": "b"}, {"solution_name": "\u00e9"}, {"solution_name": "B"},
                             {"solution_name": "ab"}, {"solution_name": "a"}]})"}},
         "total 0\nT B\n  cols\nT a\n  cols\nT ab\n  cols\nT b\n  cols\nT \xC3\xA9\n  cols\n"},
        {"record files that cannot be used give no rows; their sources stay, named with why",
         {{R"({"sources": [)" + one_source("1", "d1", "missing.json", std::string(64, '0')) + ", " +
               one_source("2", "d2", "bad.json") + ", " + one_source("3", "d3", "norecords.json") +
               ", " + one_source("4", "d4", "array.json") + "]}",
           R"({"templates": []})",
           {{"bad.json", "{\"records\": [{\"a\": \"1\"}]"},
            {"norecords.json", R"({"solution_name": "N", "records": {"a": "1"}})"},
            {"array.json", R"([{"records": []}])"}}}},
         "total 4\nS d1 recovered [0:1;] missing.json\nS d2 recovered [0:2;] bad.json\n"
         "S d3 recovered [0:3;] norecords.json\nS d4 recovered [0:4;] array.json\n"
         "G 1 [0: missing.json could not be read: No such file or directory (os error 2);]\n"
         "G 2 [0: bad.json is not valid JSON: expected ',' or '}' at 24, got None;]\n"
         "G 3 [0: norecords.json holds no \"records\" array;]\n"
         "G 4 [0: array.json holds no \"records\" array;]\n"},
        {"a folded source gives its rows once, from its first location; "
         "one without a digest per run",
         {{R"({"sources": [)" + one_source("a", "d1", "a.json") +
               R"(, {"source_path": "n", "outputs": [{"path": "n.json", "sha256": "@n.json"}]}]})",
           R"({"templates": []})",
           {{"a.json", R"({"solution_name": "S", "records": [{"v": "run0"}]})"},
            {"n.json", R"({"solution_name": "S", "records": [{"v": "n0"}]})"}}},
          {R"({"sources": [)" + one_source("b", "d1", "a.json") +
               R"(, {"source_path": "n", "outputs": [{"path": "n.json", "sha256": "@n.json"}]}]})",
           R"({"templates": []})",
           {{"a.json", R"({"solution_name": "S", "records": [{"v": "run1"}]})"},
            {"n.json", R"({"solution_name": "S", "records": [{"v": "n1"}]})"}}}},
         "total 4\nS d1 recovered [0:a;1:b;] a.json\nS -  [0:n;] n.json\nS -  [1:n;] n.json\n"
         "T S records-without-template\n  cols v:v:inferred\n  row a@0 v=run0\n  "
         "row n@0 v=n0\n  row n@1 v=n1\n"},
    };
    // A fresh TempDir per case keeps one case's run folders out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const auto runs = make_runs(dir, c.folders);
        const auto reg = consolidate_runs(runs);
        ASSERT_TRUE(reg) << reg.error().display();
        EXPECT_EQ(describe(*reg), c.expected);
        // The register keeps the run folders exactly as given, in order.
        EXPECT_EQ(reg->runs, runs);
    }
}

TEST(Consolidate, ErrorsComeInTheirFixedOrder) {
    const std::string good_receipt = R"({"sources": []})";
    const std::string good_inventory = R"({"templates": []})";
    // The error is expected at runs[run] / file, with this kind and message text.
    struct Case {
        const char* what;
        std::vector<Folder> folders;
        std::size_t run;  // the folder whose file is named
        const char* file;
        ConsolidationErrorKind kind;
        std::string message;
    };
    // The second case shows the order: every folder's receipt is checked before any inventory. A
    // broken receipt in folder 2 is reported even though folder 0 lacks its inventory. Read and
    // UTF-8 failures are ReadWrite; shape and JSON faults are NotValid.
    const Case cases[] = {
        {"a receipt missing from the second folder",
         {{good_receipt, good_inventory}, {"", good_inventory}},
         1,
         "recovery-receipt.json",
         ConsolidationErrorKind::ReadWrite,
         "No such file or directory (os error 2)"},
        {"a broken receipt in the third folder comes before a missing inventory in the first",
         {{good_receipt, ""}, {good_receipt, good_inventory}, {"{", good_inventory}},
         2,
         "recovery-receipt.json",
         ConsolidationErrorKind::NotValid,
         "expected object key at 1"},
        {"\"sources\" is an empty object",
         {{R"({"sources": {}})", good_inventory}},
         0,
         "recovery-receipt.json",
         ConsolidationErrorKind::NotValid,
         "receipt has no \"sources\" array"},
        {"a \"sources\" member twice (a receipt is read strictly)",
         {{R"({"sources": 1, "sources": []})", good_inventory}},
         0,
         "recovery-receipt.json",
         ConsolidationErrorKind::NotValid,
         "repeated member name at byte 15"},
        {"the receipt is an array",
         {{"[]", good_inventory}},
         0,
         "recovery-receipt.json",
         ConsolidationErrorKind::NotValid,
         "receipt has no \"sources\" array"},
        {"a receipt that is not UTF-8",
         {{"{\"sources\": [\"\xff\"]}", good_inventory}},
         0,
         "recovery-receipt.json",
         ConsolidationErrorKind::ReadWrite,
         "stream did not contain valid UTF-8"},
        {"an empty sources array still needs its inventory",
         {{good_receipt, good_inventory}, {good_receipt, ""}},
         1,
         "estate-inventory.json",
         ConsolidationErrorKind::ReadWrite,
         "No such file or directory (os error 2)"},
        {"an inventory without \"templates\"",
         {{good_receipt, R"({"templates": null})"}},
         0,
         "estate-inventory.json",
         ConsolidationErrorKind::NotValid,
         "inventory has no \"templates\" array"},
        {"an inventory that is not JSON",
         {{good_receipt, "{\"templates\": [] x"}},
         0,
         "estate-inventory.json",
         ConsolidationErrorKind::NotValid,
         "expected ',' or '}' at 17, got Some(120)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        auto runs = make_runs(dir, c.folders);
        // An empty receipt or inventory string marks that file for removal after the folder is
        // written, so the case sees a missing file rather than an empty one.
        for (std::size_t i = 0; i < c.folders.size(); ++i) {
            if (c.folders[i].receipt.empty()) fs::remove(runs[i] / "recovery-receipt.json");
            if (c.folders[i].inventory.empty()) fs::remove(runs[i] / "estate-inventory.json");
        }
        const auto reg = consolidate_runs(runs);
        ASSERT_FALSE(reg);
        EXPECT_EQ(reg.error().kind, c.kind);
        EXPECT_EQ(reg.error().path, runs[c.run] / c.file);
        EXPECT_EQ(reg.error().message, c.message);
    }
}

TEST(Consolidate, ErrorTextsNameThePath) {
    // The path holds a byte that is not valid UTF-8; the expected text shows it replaced in
    // display(), while the rest of the path is kept.
    const ConsolidationError read = ConsolidationError::read_write("/x/bad\xff/r.json", "boom");
    EXPECT_EQ(read.display(), "could not read/write /x/bad\xEF\xBF\xBD/r.json: boom");
    const ConsolidationError invalid =
        ConsolidationError::not_valid("/x/r.json", "receipt has no \"sources\" array");
    EXPECT_EQ(invalid.display(),
              "/x/r.json is not a valid run artefact: receipt has no \"sources\" array");
}

// One folder and three kinds of receipt in turn: a folder, a FIFO and a file over the size limit.
// Each refusal happens before any parsing.
TEST(Consolidate, RunFilesThatAreNoRegularFilesOrTooLargeAreRefused) {
    test::TempDir dir;
    const auto folder = dir / "run";
    test::write_run_folder(folder, R"({"sources": []})", R"({"templates": []})");
    const auto receipt = folder / "recovery-receipt.json";

    fs::remove(receipt);
    // A folder named like the receipt fails the read with the errno text for EISDIR.
    fs::create_directory(receipt);
    auto reg = consolidate_runs({folder});
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().display(),
              "could not read/write " + receipt.string() + ": Is a directory (os error 21)");

    fs::remove(receipt);
    ASSERT_EQ(::mkfifo(receipt.c_str(), 0600), 0);  // must not block
    reg = consolidate_runs({folder});
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().display(),
              "could not read/write " + receipt.string() + ": not a regular file");

    fs::remove(receipt);
    test::write_file(receipt, R"({"sources": []})");
    fs::resize_file(receipt, kRunArtefactMaxBytes + 1);  // sparse: nothing is written
    reg = consolidate_runs({folder});
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().kind, ConsolidationErrorKind::NotValid);
    // One byte over kRunArtefactMaxBytes is enough for a NotValid error, whose message names both
    // the file's size and the limit.
    EXPECT_EQ(
        reg.error().message,
        "the file holds 1073741825 bytes, more than the limit of 1073741824 bytes for a run file");
}

TEST(Consolidate, RecordedPathsAreFollowedOnlyToRegularFilesInsideTheirRunFolder) {
    test::TempDir dir;
    const auto folder = dir / "run";
    const std::string outside_doc = R"({"solution_name": "OUTSIDE", "records": [{"secret": "x"}]})";
    test::write_file(dir / "outside.json", outside_doc);
    fs::create_directories(dir / "elsewhere");
    test::write_file(dir / "elsewhere" / "x.json", outside_doc);

    std::string receipt = R"({"sources": [)";
    // Entries 0 to 6 lead out of the run folder or to something that is not a regular file.
    // Entries 7 to 10 aim at sub/ok.json from inside, the last with a JSON-escaped NUL in its
    // path.
    const std::string recorded[] = {(dir / "outside.json").string(),
                                    "../outside.json",
                                    "sub/../../outside.json",
                                    "link-out.json",
                                    "linked-dir/x.json",
                                    "fifo.json",
                                    "dir.json",
                                    "sub/ok.json",
                                    "link-in.json",
                                    "./sub/ok.json",
                                    "sub/ok.json\\u0000.json"};
    // Each records the digest of the file it would reach if followed, so that only the refusal to
    // follow it keeps its records out.
    const std::string inside_doc = R"({"solution_name": "INSIDE", "records": [{"v": "1"}]})";
    for (std::size_t i = 0; i < std::size(recorded); ++i) {
        if (i > 0) receipt += ", ";
        // Distinct digests "d0", "d1" and so on keep any two entries from folding together, so
        // each keeps its own row or its own refusal.
        receipt += one_source(std::to_string(i), std::string("d").append(std::to_string(i)),
                              recorded[i], sha256_hex(i < 7 ? outside_doc : inside_doc));
    }
    receipt += "]}";
    test::write_run_folder(folder, receipt, R"({"templates": []})", {{"sub/ok.json", inside_doc}});
    // An absolute link to the file outside the run folder.
    fs::create_symlink(dir / "outside.json", folder / "link-out.json");
    // A folder link leading outside, so linked-dir/x.json would reach dir/elsewhere/x.json.
    fs::create_directory_symlink(dir / "elsewhere", folder / "linked-dir");
    // A relative link that stays inside the run folder and ends at sub/ok.json.
    fs::create_symlink("sub/ok.json", folder / "link-in.json");
    ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
    fs::create_directory(folder / "dir.json");

    const auto reg = consolidate_runs({folder});
    ASSERT_TRUE(reg) << reg.error().display();
    // Refused record files still leave every recorded source listed.
    EXPECT_EQ(reg->sources.size(), std::size(recorded));
    ASSERT_EQ(reg->templates.size(), 1u);
    // Only entries 7, 8 and 9 give rows. The NUL in entry 10 makes its path unusable even though
    // its digest matches inside_doc.
    EXPECT_EQ(describe(*reg).substr(describe(*reg).find("T ")),
              "T INSIDE records-without-template\n  cols v:v:inferred\n  row 7@0 "
              "v=1\n  row 8@0 v=1\n  row 9@0 v=1\n");
}

// An empty folder path is the current folder for every file of the run: the receipt, the inventory
// and the record files alike.
TEST(Consolidate, AnEmptyFolderPathIsTheCurrentFolder) {
    test::TempDir dir;
    const auto runs =
        make_runs(dir, {{R"({"sources": [)" + one_source("a.xml", "d1", "sub/a.json") + "]}",
                         R"({"templates": []})",
                         {{"sub/a.json", R"({"solution_name": "S", "records": [{"f": "1"}]})"}}}});
    // With run0 as the current folder, the empty path below must reach the same receipt, inventory
    // and sub/a.json.
    const test::CurrentFolder here(runs[0]);
    const auto reg = consolidate_runs({fs::path()});
    ASSERT_TRUE(reg) << reg.error().display();
    EXPECT_EQ(describe(*reg),
              "total 1\nS d1 recovered [0:a.xml;] sub/a.json\nT S "
              "records-without-template\n  cols f:f:inferred\n"
              "  row a.xml@0 f=1\n");
}

// Runs the Python oracle over a register written from `runs` into `out`; returns its output.
std::string oracle(const fs::path& out, const std::vector<fs::path>& runs) {
    // The oracle gets the register folder first, then every run folder in order.
    std::vector<std::string> args = {out.string()};
    for (const auto& run : runs) args.push_back(run.string());
    // Only the oracle's standard output is returned; callers compare it to its "checked N rows"
    // line.
    return test::run_oracle("consolidate_oracle.py", args).out;
}

TEST(ConsolidateRuns, TheSameExportTwiceFoldsEverySourceAndKeepsItsRowsOnce) {
    test::TempDir dir;
    const auto out = dir / "export";
    test::export_run(test::kSampleForms, out);
    const auto once = consolidate_runs({out});
    ASSERT_TRUE(once) << once.error().display();
    const auto twice = consolidate_runs({out, out});
    ASSERT_TRUE(twice) << twice.error().display();

    // total_sources counts every receipt entry across runs, while `sources` holds the folded
    // entries. Two copies of one export double the first and leave the second unchanged.
    EXPECT_EQ(twice->total_sources, 2 * once->total_sources);
    ASSERT_EQ(twice->sources.size(), once->sources.size());
    for (std::size_t i = 0; i < once->sources.size(); ++i) {
        const auto& source = twice->sources[i];
        ASSERT_TRUE(source.sha256.has_value());
        ASSERT_EQ(source.provenance.size(), 2u);
        // Each folded source keeps one location per run, in run order, both with the same recorded
        // path.
        EXPECT_EQ(source.provenance[0],
                  (ProvenanceEntry{once->sources[i].provenance[0].source_path, 0}));
        EXPECT_EQ(source.provenance[1],
                  (ProvenanceEntry{once->sources[i].provenance[0].source_path, 1}));
    }
    // Identical templates mean the second copy of each source added no rows and no columns.
    EXPECT_EQ(twice->templates, once->templates);

    // The sample estate: one template with its forms, and a visitor log without a template.
    ASSERT_EQ(once->templates.size(), 2u);
    EXPECT_EQ(once->templates[0].orphan, std::nullopt);
    EXPECT_EQ(once->templates[0].rows.size(), 3u);
    EXPECT_EQ(once->templates[1].orphan, OrphanKind::RecordsWithoutTemplate);

    // The register is written from the two-run result, and the oracle re-reads it against both run
    // folders.
    const auto written = write_master_register(*twice, dir / "register");
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(oracle(dir / "register", {out, out}), "checked 4 rows\n");
}

TEST(ConsolidateRuns, RealSamplesExportedTwiceFoldToOneEntryWithTwoLocations) {
    QM_REQUIRE_REAL_DATA(real);
    test::TempDir dir;
    const std::vector<fs::path> runs = {dir / "first", dir / "second"};
    // Both runs export the same real samples, so every source's digest should appear once per run.
    for (const auto& run : runs) test::export_run(real, run);
    const auto reg = consolidate_runs(runs);
    ASSERT_TRUE(reg) << reg.error().display();

    // Every folded entry stands for exactly two receipt entries, one from each run.
    EXPECT_EQ(reg->total_sources, 2 * reg->sources.size());
    for (const auto& source : reg->sources) {
        SCOPED_TRACE(source.provenance.front().source_path);
        ASSERT_TRUE(source.sha256.has_value());
        ASSERT_EQ(source.provenance.size(), 2u);
        EXPECT_EQ(source.provenance[0].run, 0u);
        EXPECT_EQ(source.provenance[1].run, 1u);
        EXPECT_EQ(source.provenance[0].source_path, source.provenance[1].source_path);
    }
    std::size_t rows = 0;
    for (const auto& t : reg->templates) rows += t.rows.size();
    EXPECT_GT(rows, 0u);

    const auto written = write_master_register(*reg, dir / "register");
    ASSERT_TRUE(written) << written.error().display();
    // The oracle's count must equal the rows summed over all templates.
    EXPECT_EQ(oracle(dir / "register", runs), "checked " + std::to_string(rows) + " rows\n");
}

}  // namespace
}  // namespace qm
