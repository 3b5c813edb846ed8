// The master register's files: the exact layout of the register JSON and summary, the merged CSV
// and JSON read back by Python, file stems, and publishing (numbered names, a folder that cannot
// be made, a failure part-way that keeps what was published).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "consolidate/register_files.hpp"
#include "publish/atomic.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Exercises each writer of the master register: the register JSON and its plain-text summary, the
// per-template merged CSV and JSON, the file stem derived from a solution name, and publishing all
// of them into a folder. `sample_register` builds one register whose runs, sources, records not
// taken and templates reach every optional branch, and the layout tests compare whole byte strings
// against it. Python helpers read the CSV and JSON back to prove that ordinary parsers accept them
// and keep key order. The publishing tests work in temporary folders and check the returned paths,
// the numbered names and what is left on disk after a failure.
MergedTemplate make_template(std::string name, bool has_template_source,
                             std::optional<OrphanKind> orphan,
                             std::vector<MergedColumn> columns = {},
                             std::vector<MergedRow> rows = {}) {
    // `MergedTemplate` is built in the field order name, columns, rows, source flag, orphan; the
    // helper takes the flag and orphan first so that columns and rows can default to empty.
    return MergedTemplate{std::move(name), std::move(columns), std::move(rows), has_template_source,
                          orphan};
}

MasterRegister sample_register() {
    MasterRegister reg;
    // The second run path ends in a byte that is not valid UTF-8. The expected texts show it
    // written as the replacement character U+FFFD (bytes EF BF BD), not copied through.
    reg.runs = {"/runs/a", "/runs/b\xff"};
    // The first source is one file found at two locations with a known hash, so it counts as a
    // duplicate. The second failed, has no hash and so shows `sha256` as null.
    reg.sources = {
        RegisterSource{"recovered",
                       {{"/in/x.xml", 0}, {"/in/copy/x.xml", 1}},
                       "ab12",
                       {{0, "/in/x.xml", "x.json", "cd34"}}},
        RegisterSource{"failed", {{"/in/y \"q\".xml", 0}}, std::nullopt, {}},
    };
    // `total_sources` is set by hand, and both outputs report it as given beside the two unique
    // sources.
    reg.total_sources = 3;
    reg.records_not_taken = {
        {"/in/y \"q\".xml",
         std::nullopt,
         {{0, "y.json could not be read: gone"}, {1, "y.json has changed\nsince"}}}};
    // Three templates cover a template-only orphan with a non-ASCII name, a normal template with
    // two columns and two rows, and a records-only orphan. Each cell pairs a column index with a
    // value, and the row's last field is its run index.
    reg.templates = {
        make_template("Ausgabe K\xC3\xB6ln", true, OrphanKind::TemplateWithoutRecords),
        make_template("Order Form", true, std::nullopt,
                      {{"a", "A", "xsd:string"}, {"g.b", "b", "inferred"}},
                      {MergedRow{"/in/x.xml", {{0, "=1+1"}, {1, "x,\"y\"\nz"}}, 0},
                       MergedRow{"/in/x.xml", {{1, "-5"}}, 0}}),
        make_template("order_form", false, OrphanKind::RecordsWithoutTemplate, {},
                      {MergedRow{"/in/z.xml", {}, 1}}),
    };
    return reg;
}

// The statement is wrapped in quotes without escaping, so the expectations assume
// `kRegisterStatement` holds nothing JSON would escape.
const std::string kStatementJson = std::string("\"").append(kRegisterStatement).append("\"");

// The register JSON is checked byte for byte: two-space indentation, a fixed key order, provenance
// and copy entries on one line each, and null for a missing hash or orphan.
TEST(RegisterFiles, RegisterJsonLayout) {
    // The expectation alternates raw literals with escaped pieces because a raw string cannot hold
    // \x escapes. The invalid run byte becomes EF BF BD, the UTF-8 letter in the name passes
    // through unchanged, and quotes and newlines in values are JSON-escaped.
    const std::string expected = R"({
  "report": "estate-consolidation",
  "runs": [
    "/runs/a",
    "/runs/b)"
                                 "\xEF\xBF\xBD"
                                 R"("
  ],
  "summary": {
    "total_sources": 3,
    "unique_sources": 2,
    "duplicate_sources": 1,
    "templates": 3,
    "orphans": 2,
    "records_not_taken": 1
  },
  "sources": [
    {
      "sha256": "ab12",
      "disposition": "recovered",
      "location_count": 2,
      "provenance": [
        { "run": 0, "source_path": "/in/x.xml" },
        { "run": 1, "source_path": "/in/copy/x.xml" }
      ]
    },
    {
      "sha256": null,
      "disposition": "failed",
      "location_count": 1,
      "provenance": [
        { "run": 0, "source_path": "/in/y \"q\".xml" }
      ]
    }
  ],
  "templates_detail": [
    {
      "solution_name": "Ausgabe K)"
                                 "\xC3\xB6"
                                 R"(ln",
      "has_template_source": true,
      "column_count": 0,
      "row_count": 0,
      "orphan": "template-without-records"
    },
    {
      "solution_name": "Order Form",
      "has_template_source": true,
      "column_count": 2,
      "row_count": 2,
      "orphan": null
    },
    {
      "solution_name": "order_form",
      "has_template_source": false,
      "column_count": 0,
      "row_count": 1,
      "orphan": "records-without-template"
    }
  ],
  "records_not_taken": [
    {
      "source_path": "/in/y \"q\".xml",
      "sha256": null,
      "copies": [
        { "run": 0, "reason": "y.json could not be read: gone" },
        { "run": 1, "reason": "y.json has changed\nsince" }
      ]
    }
  ],
  "statement": )" + kStatementJson +
                                 R"(
}
)";
    const std::string text = register_json(sample_register());
    EXPECT_EQ(text, expected);
    // Python's json module must parse the text and see the keys and summary counts in the written
    // order; the helper prints both results on one line.
    EXPECT_EQ(test::python_json(text, "list(v.keys()), list(v['summary'].values())"),
              "['report', 'runs', 'summary', 'sources', 'templates_detail', "
              "'records_not_taken', 'statement'] [3, 2, 1, 3, 2, 1]\n");

    // An empty register still carries every key and the statement. Each empty array opens and
    // closes on separate lines, and every count is zero.
    MasterRegister empty;
    EXPECT_EQ(register_json(empty), R"({
  "report": "estate-consolidation",
  "runs": [
  ],
  "summary": {
    "total_sources": 0,
    "unique_sources": 0,
    "duplicate_sources": 0,
    "templates": 0,
    "orphans": 0,
    "records_not_taken": 0
  },
  "sources": [
  ],
  "templates_detail": [
  ],
  "records_not_taken": [
  ],
  "statement": )" + kStatementJson + R"(
}
)");
}

// The summary lists runs by index and lists only the sources found at more than one location under
// duplicates. It tags each orphan template in the template list and explains each orphan again
// under Orphans, in template order.
TEST(RegisterFiles, SummaryText) {
    EXPECT_EQ(register_summary_text(sample_register()),
              "Estate consolidation\n"
              "====================\n"
              "\n"
              "Input runs: 2\n"
              "  run 0: /runs/a\n"
              "  run 1: /runs/b\xEF\xBF\xBD\n"
              "\n"
              "Sources\n"
              "-------\n"
              "  3 source row(s) seen across all runs; 2 unique after SHA-256 "
              "de-duplication; 1 duplicate(s) folded.\n"
              "\n"
              "  Duplicated sources (same bytes in more than one location):\n"
              "    sha ab12 \xE2\x80\x94 2 locations: run 0 \xC2\xB7 /in/x.xml; "
              "run 1 \xC2\xB7 /in/copy/x.xml\n"
              "\n"
              "Records not taken\n"
              "-----------------\n"
              "  1 source(s) list a per-source JSON export that could not be used; their records "
              "are not in this register:\n"
              "    /in/y \"q\".xml \xE2\x80\x94 run 0: y.json could not be read: gone; run 1: "
              "y.json has changed\\u{a}since\n"
              "\n"
              "Templates (merged)\n"
              "------------------\n"
              "  Ausgabe K\xC3\xB6ln \xE2\x80\x94 0 column(s), 0 merged row(s) "
              "[ORPHAN: template with no records]\n"
              "  Order Form \xE2\x80\x94 2 column(s), 2 merged row(s)\n"
              "  order_form \xE2\x80\x94 0 column(s), 1 merged row(s) "
              "[ORPHAN: records without a template]\n"
              "\n"
              "Orphans\n"
              "-------\n"
              "  Ausgabe K\xC3\xB6ln: a .xsn template source exists, but no filled-in records for "
              "it were found anywhere in the corpus.\n"
              "  order_form: 1 filled-in record(s) exist, but no .xsn template source for this "
              "solution was found anywhere in the corpus.\n"
              "\n" +
                  std::string(kRegisterStatement) + "\n");

    // No run, no duplicate, no template, no orphan: the optional parts are left out.
    MasterRegister plain;
    plain.sources = {RegisterSource{"recovered", {{"/in/x.xml", 0}}, "ab", {}}};
    plain.total_sources = 1;
    EXPECT_EQ(register_summary_text(plain),
              "Estate consolidation\n====================\n\nInput runs: 0\n\nSources\n-------\n"
              "  1 source row(s) seen across all runs; 1 unique after SHA-256 "
              "de-duplication; 0 duplicate(s) folded.\n"
              "\n"
              "Templates (merged)\n------------------\n\nOrphans\n-------\n"
              "  None \xE2\x80\x94 every template with records has a template source, and "
              "every template source has records.\n\n" +
                  std::string(kRegisterStatement) + "\n");
}

// The merged CSV must read back with Python's csv module unchanged, except that any cell a
// spreadsheet could run as a formula gets a leading apostrophe.
TEST(RegisterFiles, MergedCsvReadsBackWithFormulaCellsGuarded) {
    MergedTemplate t =
        make_template("T", true, std::nullopt,
                      {{"a", "a", "s"}, {"-b", "b", "s"}, {"c", "c", "s"}, {"d", "d", "s"}});
    // The first six values start with a character that is guarded: =, +, -, @, tab and carriage
    // return. The rest hold commas, quotes, inner line breaks, an inner CR, UTF-8 text or nothing,
    // and must come back exactly as written.
    const std::string values[] = {"=SUM(A1)", "+1",          "-2",   "@x",          "\tt",
                                  "\rr",      "a,b",         "q\"q", "line\nbreak", "cr\rx",
                                  "plain",    "K\xC3\xB6ln", ""};
    // Each row fills only columns 1 and 3, so columns 0 and 2 must come out as empty cells. The
    // source path starts with "=", which shows that the provenance cell is guarded too.
    for (const auto& v : values)
        t.rows.push_back(MergedRow{"=/in/f.xml", {{1, v}, {3, "last"}}, 2});
    // A row with no cells at all still writes its provenance and one empty cell per column.
    t.rows.push_back(MergedRow{"/in/g.xml", {}, 0});
    // `value(i)` finds the cell whose column index is i and returns nullptr when the row has none,
    // as shown for columns 0 and 2 and for the cell-less last row.
    ASSERT_NE(t.rows[0].value(1), nullptr);
    EXPECT_EQ(*t.rows[0].value(1), "=SUM(A1)");
    EXPECT_EQ(t.rows[0].value(0), nullptr);
    EXPECT_EQ(t.rows[0].value(2), nullptr);
    EXPECT_EQ(t.rows.back().value(3), nullptr);
    const std::string csv = merged_csv(t);

    test::TempDir dir;
    test::write_file(dir / "t.csv", csv);
    // `newline=''` lets the csv reader handle line breaks and carriage returns inside quoted cells
    // itself, and `json.dumps` prints the rows as one comparable line.
    const auto read = test::run_python(
        "import csv, json, sys\n"
        "with open(sys.argv[1], encoding='utf-8', newline='') as f:\n"
        "    print(json.dumps(list(csv.reader(f))))\n",
        {(dir / "t.csv").string()}, test::PythonErrors::Apart);
    // The header is the two provenance names followed by each column's path, not its name. That is
    // why "-b" appears, and it is guarded like any cell.
    std::string expected = R"([["_source_file", "_source_run", "a", "'-b", "c", "d"])";
    const char* const guarded[] = {"'=SUM(A1)", "'+1",        "'-2",    "'@x",          "'\\tt",
                                   "'\\rr",     "a,b",        "q\\\"q", "line\\nbreak", "cr\\rx",
                                   "plain",     "K\\u00f6ln", ""};
    for (const char* g : guarded) {
        // Each expected row is the guarded source path, run 2 as text, empty column a, the value,
        // empty column c, then "last".
        expected += std::string(R"(, ["'=/in/f.xml", "2", "", ")") + g + R"(", "", "last"])";
    }
    expected += R"(, ["/in/g.xml", "0", "", "", "", ""]])";
    EXPECT_EQ(read.out, expected + "\n");

    // A template without columns or rows: the two provenance cells alone.
    EXPECT_EQ(merged_csv(make_template("E", false, std::nullopt)), "_source_file,_source_run\n");
    // A plain path and run need no quoting, and every record ends with a single "\n".
    EXPECT_EQ(merged_csv(make_template("E", false, std::nullopt, {}, {MergedRow{"/x", {}, 4}})),
              "_source_file,_source_run\n/x,4\n");
}

// The per-template JSON lists columns as path, name and type. Each row's fields are keyed by
// column path and hold only the cells the row has, and formula-like values such as "=1+1" are not
// guarded here.
TEST(RegisterFiles, MergedTemplateJsonLayout) {
    const MasterRegister reg = sample_register();
    const std::string text = merged_template_json(reg.templates[1]);
    EXPECT_EQ(text, R"({
  "report": "consolidated-template",
  "solution_name": "Order Form",
  "has_template_source": true,
  "orphan": null,
  "columns": [
    { "path": "a", "name": "A", "type": "xsd:string" },
    { "path": "g.b", "name": "b", "type": "inferred" }
  ],
  "row_count": 2,
  "rows": [
    {
      "_source_file": "/in/x.xml",
      "_source_run": 0,
      "fields": {
        "a": "=1+1",
        "g.b": "x,\"y\"\nz"
      }
    },
    {
      "_source_file": "/in/x.xml",
      "_source_run": 0,
      "fields": {
        "g.b": "-5"
      }
    }
  ]
}
)");
    EXPECT_EQ(test::python_json(text, "list(v.keys()), [list(r.keys()) for r in v['rows']]"),
              "['report', 'solution_name', 'has_template_source', 'orphan', 'columns', "
              "'row_count', 'rows'] [['_source_file', '_source_run', 'fields'], "
              "['_source_file', '_source_run', 'fields']]\n");

    // With no columns and an empty cell list, the columns array and the fields object each open
    // and close on separate lines.
    EXPECT_EQ(merged_template_json(reg.templates[2]), R"({
  "report": "consolidated-template",
  "solution_name": "order_form",
  "has_template_source": false,
  "orphan": "records-without-template",
  "columns": [
  ],
  "row_count": 1,
  "rows": [
    {
      "_source_file": "/in/z.xml",
      "_source_run": 1,
      "fields": {
      }
    }
  ]
}
)");
    // The template-only orphan has no rows, so the document must end with a zero count and an
    // empty rows array.
    EXPECT_NE(
        merged_template_json(reg.templates[0]).find("  \"row_count\": 0,\n  \"rows\": [\n  ]\n}\n"),
        std::string::npos);
}

// Stems are lower-cased. Each character outside a–z and 0–9 becomes one "_", so a multi-byte
// character such as the ö or the emoji also becomes a single "_". Runs of "_" are kept, leading
// and trailing ones are dropped, and a stem left empty becomes "unnamed".
TEST(RegisterFiles, Stems) {
    const std::pair<const char*, const char*> cases[] = {
        {"Purchase Order (rev 2)", "purchase_order__rev_2"},
        {"(no solution name recovered)", "no_solution_name_recovered"},
        {"Ausgabe K\xC3\xB6ln", "ausgabe_k_ln"},
        {"___", "unnamed"},
        {"---", "unnamed"},
        {"", "unnamed"},
        {"\xF0\x9F\x98\x80"
         "a\xC3\xA9"
         "b",
         "a_b"},
        {"urn:schemas:Form:-2024", "urn_schemas_form__2024"},
    };
    for (const auto& [name, stem] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(template_file_stem(make_template(name, false, std::nullopt)), stem);
    }
}

// Keeps only the final name of each path, in the order given, so publishing order can be compared.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(p.filename().string());
    return names;
}

// Three spellings that all make the stem `order_form` get "-2" and "-3" in template order. "é" and
// "---" both fall back to "unnamed". The register and summary are written first, then each
// template's CSV before its JSON.
TEST(RegisterFiles, WritingPublishesEveryFileUnderAFreeName) {
    test::TempDir dir;
    MasterRegister reg;
    for (const char* name : {"Order Form", "order_form", "ORDER-FORM", "\xC3\xA9", "---"}) {
        reg.templates.push_back(make_template(name, false, std::nullopt));
    }
    // Neither folder level exists yet, so publishing must create the missing parents.
    const auto folder = dir / "new" / "nested";
    const auto first = write_master_register(reg, folder);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(names_of(*first),
              (std::vector<std::string>{
                  "master-register.json", "master-register-summary.txt", "order_form-merged.csv",
                  "order_form-merged.json", "order_form-2-merged.csv", "order_form-2-merged.json",
                  "order_form-3-merged.csv", "order_form-3-merged.json", "unnamed-merged.csv",
                  "unnamed-merged.json", "unnamed-2-merged.csv", "unnamed-2-merged.json"}));
    for (const auto& p : *first) EXPECT_EQ(p.parent_path(), folder);
    EXPECT_EQ(test::read_file(folder / "master-register.json"), register_json(reg));
    // The third template, "ORDER-FORM", is the one stored under the -3 stem, with exactly what
    // `merged_template_json` returns.
    EXPECT_EQ(test::read_file(folder / "order_form-3-merged.json"),
              merged_template_json(reg.templates[2]));

    // A second register into the same folder leaves the first one's files alone.
    MasterRegister other;
    other.templates.push_back(
        make_template("Order Form", true, OrphanKind::TemplateWithoutRecords));
    // The "-2" stem suffixes apply only within one register. Here every name already exists, so
    // the publisher appends " (2)" before the extension instead of overwriting.
    const auto second = write_master_register(other, folder);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(names_of(*second), (std::vector<std::string>{
                                     "master-register (2).json", "master-register-summary (2).txt",
                                     "order_form-merged (2).csv", "order_form-merged (2).json"}));
    EXPECT_EQ(test::read_file(folder / "master-register.json"), register_json(reg));
    EXPECT_EQ(test::read_file(folder / "order_form-merged (2).json"),
              merged_template_json(other.templates[0]));
}

TEST(RegisterFiles, WritingStopsAtTheFirstFailure) {
    test::TempDir dir;
    test::write_file(dir / "taken", "a file");
    // The target folder lies under a regular file and cannot be created. The error names that
    // folder and carries the OS message.
    const auto blocked = write_master_register(MasterRegister{}, dir / "taken" / "register");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, ConsolidationErrorKind::ReadWrite);
    EXPECT_EQ(blocked.error().path, dir / "taken" / "register");
    EXPECT_EQ(blocked.error().message, "Not a directory (os error 20)");

    // Every name the third file could take is taken already.
    MasterRegister reg;
    reg.templates.push_back(make_template("x", false, std::nullopt));
    reg.templates.push_back(make_template("later", false, std::nullopt));
    const auto folder = dir / "out";
    fs::create_directories(folder);
    // The unnumbered name and every numbered name from (2) to (1000) are pre-made empty files, so
    // the CSV of the first template has nowhere to go.
    std::vector<std::string> taken = {"x-merged.csv"};
    for (int n = 2; n <= 1000; ++n) taken.push_back("x-merged (" + std::to_string(n) + ").csv");
    for (const auto& name : taken) test::write_file(folder / name, "");
    const auto written = write_master_register(reg, folder);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ConsolidationErrorKind::ReadWrite);
    // The error reports the unnumbered name that was wanted, not the last numbered one tried.
    EXPECT_EQ(written.error().path, folder / "x-merged.csv");
    EXPECT_TRUE(written.error().message.ends_with(
        ": every name up to (1000) is already taken in this folder; nothing was overwritten"))
        << written.error().message;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    // Only the register JSON and summary, written before the failure, are added. The first
    // template's JSON and the whole "later" template are never written. Both lists are sorted
    // because `directory_iterator` order is unspecified.
    taken.insert(taken.end(), {"master-register-summary.txt", "master-register.json"});
    std::sort(left.begin(), left.end());
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(left, taken);
}

// A solution name of any length gives file names that fit the file system's 255 bytes, with the
// "-N" that keeps stems apart, the "-merged" ending and a numbered name from the publisher.
TEST(RegisterFiles, LongSolutionNamesAreCutToAStemThatFits) {
    // Each of the 125 pairs is a two-byte letter and a digit. The stem turns this into "_1"
    // repeated, and the leading "_" is dropped, leaving 249 bytes before the cut.
    std::string cyrillic_and_digits;  // 375 bytes: every "Ж" becomes "_"
    for (int i = 0; i < 125; ++i)
        cyrillic_and_digits +=
            "\xD0\x96"
            "1";
    std::string expected_mixed;  // "1_1_…_1": 199 bytes, the cut's trailing "_" dropped
    for (int i = 0; i < 100; ++i) expected_mixed += i == 0 ? "1" : "_1";
    // With "!" added, the name's stem gets a trailing "_" that is dropped, so it equals the plain
    // letters' stem and takes the "-2" suffix when published.
    const std::string letters(250, 'a');
    struct Case {
        const char* what;
        std::string name, stem;
    } cases[] = {
        {"250 letters", letters, std::string(kMaxStemBytes, 'a')},
        {"250 letters and a mark", letters + "!", std::string(kMaxStemBytes, 'a')},
        {"two-byte letters between digits", cyrillic_and_digits, expected_mixed},
    };
    test::TempDir dir;
    MasterRegister reg;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(template_file_stem(make_template(c.name, false, std::nullopt)), c.stem);
        reg.templates.push_back(make_template(c.name, false, std::nullopt));
    }
    // Both rounds write into the same folder, so the second one gets the longest names the
    // publisher can produce.
    for (int round = 0; round < 2;
         ++round) {  // the second round takes the publisher's " (2)" names
        SCOPED_TRACE(round);
        const auto written = write_master_register(reg, dir / "out");
        ASSERT_TRUE(written) << written.error().display();
        const std::string numbered = round == 0 ? "" : " (2)";
        EXPECT_EQ(names_of(*written),
                  (std::vector<std::string>{"master-register" + numbered + ".json",
                                            "master-register-summary" + numbered + ".txt",
                                            cases[0].stem + "-merged" + numbered + ".csv",
                                            cases[0].stem + "-merged" + numbered + ".json",
                                            cases[1].stem + "-2-merged" + numbered + ".csv",
                                            cases[1].stem + "-2-merged" + numbered + ".json",
                                            expected_mixed + "-merged" + numbered + ".csv",
                                            expected_mixed + "-merged" + numbered + ".json"}));
        // Even "-2-merged (2).json" added to a cut stem must fit the 255-byte file-name limit.
        for (const auto& p : *written) EXPECT_LE(p.filename().native().size(), 255u);
    }
    // The documents keep the whole name.
    EXPECT_EQ(test::python_json(test::read_file(dir / "out" / (cases[0].stem + "-2-merged.json")),
                                "v['solution_name'] == 'a' * 250 + '!'"),
              "True\n");
}

}  // namespace
}  // namespace qm
