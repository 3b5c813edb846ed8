// The estate search over export folders of real runs (queries in several scripts, one letter, an
// attachment's file name, the same folder twice), over hand-made folders for the choice of record
// file and what counts, hostile receipts, receipt errors, and the exact texts of both renderings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "search/search.hpp"
#include "search/unicode.hpp"
#include "support/estate_runs.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Collects the matched values in report order, so a test checks both which values matched and
// their order, duplicates included: one value found in two folders appears twice.
std::vector<std::string> values_of(const SearchReport& report) {
    std::vector<std::string> values;
    for (const auto& m : report.matches) values.push_back(m.value);
    return values;
}

TEST(SearchUnicode, LowerCaseAndQuoting) {
    struct Lower {
        std::string in, out;
    } lowers[] = {
        {"John SMITH", "john smith"},
        {"\xC4\xB0", "i\xCC\x87"},  // İ: i and a combining dot
        {"Stra\xC3\x9F"
         "E",
         "stra\xC3\x9F"
         "e"},                                                                     // ß stays
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // initial sigma
        {"\xCE\x9F\xCE\xA3 X", "\xCE\xBF\xCF\x82 x"},  // final before a space
        {"\xC8\xBA", "\xE2\xB1\xA5"},                  // two bytes lower to three
    };
    // SCOPED_TRACE puts the input on any failure, since the cases share one EXPECT.
    for (const auto& c : lowers) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(lower_case(c.in), c.out);
    }
    struct Quote {
        std::string in, out;
    } quotes[] = {
        {"plain 'text'", "\"plain 'text'\""},
        {std::string("a\\b\"c\td\re\nf\0g", 13), "\"a\\\\b\\\"c\\td\\re\\nf\\0g\""},
        {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
        {"e\xCC\x81", "\"e\\u{301}\""},  // combining acute
        {"\xC2\xA0|\xE2\x80\xA8|\xE2\x80\x8B", "\"\\u{a0}|\\u{2028}|\\u{200b}\""},
        {"\xEE\x80\x80", "\"\\u{e000}\""},  // private use
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
    };
    // The NUL case is built with an explicit length of 13 because a plain literal would end the
    // string at the embedded NUL; the expected text shows it as \0.
    for (const auto& c : quotes) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quoted_text(c.in), c.out);
    }
}

class SearchRun : public test::EstateRunsSuite {};

// The two runs differ in a few values, such as "Ann smithson" in A and "Ann Smithson" in B. This
// lets the expected lists show that matches follow folder order and keep each value as recovered.
TEST_F(SearchRun, QueriesOverTwoRuns) {
    const std::vector<fs::path> folders = {runs_.export_a, runs_.export_b};
    const auto corpus = load_search_corpus(folders);
    ASSERT_TRUE(corpus) << corpus.error().display();
    // Run A: alpha, beta, claim, delta, gamma; run B: alpha, beta, claim, epsilon, gamma.
    EXPECT_EQ(corpus->record_count, 10u);
    // The three template names are counted once across both folders even though each run holds
    // records of all of them.
    EXPECT_EQ(corpus->template_names.size(), 3u);

    // The query is trimmed ("  Smith " finds Smith) but not folded. "STRASSE" finds nothing
    // because ß is never expanded to ss. A query of only whitespace, including an ideographic
    // space, finds nothing, like the empty query. "Removed" finds a single value because only one
    // run holds it.
    struct Case {
        std::string query;
        std::vector<std::string> values;
    } cases[] = {
        {"  Smith ", {"John SMITH", "Ann smithson", "John SMITH", "Ann Smithson"}},
        {"STRASSE", {}},
        {"stra\xC3\x9F"
         "e",
         {"Stra\xC3\x9F"
          "e 5",
          "Stra\xC3\x9F"
          "e 5"}},
        {"\xC4\xB0", {"I\xCC\x87pek", "I\xCC\x87pek"}},  // not "plain i"
        {"\xCF\x83",  // σ finds ΟΔΟΣ, whose last letter lowers to ς
         {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"}},
        {"\xCF\x82", {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"}},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
         {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"}},
        {"receipt-0142", {"receipt-0142.txt", "receipt-0142.txt"}},  // an attachment's file name
        {"Removed", {"Removed Later"}},
        {" \t\xE3\x80\x80", {}},
        {"", {}},
    };
    // Each report keeps the query exactly as given, untrimmed. Its records and fields searched
    // describe the whole corpus whatever the hits: 10 records and every loaded value, even when
    // nothing matched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const SearchReport report = search_corpus(*corpus, c.query);
        EXPECT_EQ(values_of(report), c.values);
        EXPECT_EQ(report.query, c.query);
        EXPECT_EQ(report.records_searched, 10u);
        EXPECT_EQ(report.fields_searched, corpus->values.size());
    }

    // One letter finds values in every template; each hit is cited back to its output file.
    const SearchReport one = search_corpus(*corpus, "e");
    // One letter is a stress case: every hit must contain it after lowering, so a match on
    // anything but the recovered value, such as a field path or file name, would fail here.
    EXPECT_GT(one.matches.size(), 20u);
    for (const auto& m : one.matches) {
        SCOPED_TRACE(m.value);
        EXPECT_NE(lower_case(m.value).find('e'), std::string::npos);
        EXPECT_TRUE(m.output_file.ends_with(".json"));
        EXPECT_TRUE(m.source_path.starts_with(runs_.input.string()));
    }
    // .at(0) throws if the attachment name finds nothing. The hit shows that an attachment's file
    // name is searched as the value of its attachment field, cited with the full template name
    // from the receipt.
    const auto attachment = search_corpus(*corpus, "receipt-0142").matches.at(0);
    EXPECT_EQ(attachment.field_path, "ExpenseClaim.ReceiptScan");
    EXPECT_EQ(attachment.output_file, "claim.json");
    EXPECT_EQ(attachment.record_index, 0u);
    EXPECT_EQ(attachment.template_name,
              "urn:schemas-microsoft-com:office:infopath:ExpenseClaim:-myXSD-2024-01-08T10-15-00");
    // Both folders cite the same source path and record: each hit names its folder, and the
    // matched records are counted per folder, as the records searched are.
    const auto both = search_corpus(*corpus, "receipt-0142").matches;
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].folder, 0u);
    EXPECT_EQ(both[1].folder, 1u);
    EXPECT_EQ(count_matched_records(both), 2u);

    // The same folder given twice doubles the corpus, the matches and the matched records.
    const std::vector<fs::path> twice = {runs_.export_a, runs_.export_a};
    // Loading does not remove a repeated folder: each copy contributes its records and values
    // again.
    const auto doubled = load_search_corpus(twice);
    ASSERT_TRUE(doubled);
    // The first element of folders is export_a, so this is the one-copy baseline for the doubling
    // checks.
    const auto single = load_search_corpus(std::span(folders).first(1));
    ASSERT_TRUE(single);
    EXPECT_EQ(doubled->record_count, 2 * single->record_count);
    EXPECT_EQ(doubled->values.size(), 2 * single->values.size());
    const auto hits_single = search_corpus(*single, "smith");
    const auto hits_double = search_corpus(*doubled, "smith");
    EXPECT_EQ(hits_double.matches.size(), 2 * hits_single.matches.size());
    EXPECT_EQ(count_matched_records(hits_double.matches),
              2 * count_matched_records(hits_single.matches));

    // Python reads the JSON document back.
    EXPECT_EQ(
        test::python_json(
            search_json(search_corpus(*corpus, "smith")),
            "(v['summary'], v['corpus']['records_searched'], len(v['corpus']['directories']))"),
        "({'match_count': 4, 'matched_records': 4}, 10, 2)\n");
}

// A folder with a receipt and files, all written by the test. Each "sha256": "@{file}" in the
// sources becomes the SHA-256 of that file's text, as a run records it ("" for a name that is not
// among the files).
fs::path folder_with(const fs::path& root, std::string_view name, std::string_view sources,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
    // The receipt's digests come from the texts given here, not from disk. A test can later
    // replace a file, as with link.json, and the receipt still records the digest of the given
    // text.
    const fs::path dir = root / name;
    fs::create_directories(dir);
    const std::string receipt =
        test::with_recorded_digests("{\"sources\": [" + std::string(sources) + "]}", files);
    test::write_file(dir / "recovery-receipt.json", receipt);
    // A name such as "../outside.json" is written beside the folder, under root, not inside it;
    // WhatCountsInAFolder points its symlink at that file.
    for (const auto& [file, text] : files) {
        fs::create_directories((dir / file).parent_path());
        test::write_file(dir / file, text);
    }
    return dir;
}

// A source with outputs whose digests are those of the files of the same names.
std::string recovered(std::string_view source, std::initializer_list<std::string_view> outputs,
                      std::string_view disposition = "recovered") {
    std::string out = "{\"source_path\": \"" + std::string(source) + "\", \"disposition\": \"" +
                      std::string(disposition) + "\", \"outputs\": [";
    // The flag puts commas only between entries; an empty list gives "outputs": [].
    bool first = true;
    for (const auto path : outputs) {
        out += (first ? "" : ", ") + std::string("{\"path\": \"") + std::string(path) +
               "\", \"sha256\": \"@" + std::string(path) + "\"}";
        first = false;
    }
    return out + "]}";
}

// The receipt mixes kept and passed-over sources. The dispositions failed, unsupported and a
// capitalised "Recovered" are not loaded, so the disposition is compared case-sensitively. The
// bare number 5 is not a source object and is passed over without an error. A source with no
// source_path still loads and is cited with an empty path.
TEST(Search, WhatCountsInAFolder) {
    test::TempDir dir;
    const std::string hit = R"({"solution_name": "S", "records": [{"f": "needle"}]})";
    // The paths out of the folder record the digest of the file they lead to, so that only the
    // refusal to follow them keeps it out.
    const std::string outside =
        R"({"solution_name": "Outside", "records": [{"f": "needle outside"}]})";
    // For "fall", norecords.json (records not an array), broken.json (cut short), latin1.json (not
    // UTF-8) and x.csv (not .json) are each passed over until good.json. For "choice", the first
    // output ending in .json in any case is taken: Report.JSON, not report.json.
    const fs::path f = folder_with(
        dir.path(), "f",
        recovered("failed", {"a.json"}, "failed") + "," +
            recovered("upper", {"a.json"}, "Recovered") + "," +
            recovered("unsupported", {"a.json"}, "unsupported") + "," +
            recovered("choice", {"Report.JSON", "report.json"}) + "," +
            recovered("fall",
                      {"norecords.json", "broken.json", "latin1.json", "x.csv", "good.json"}) +
            "," + recovered("unnamed", {"unnamed.json"}) + "," +
            recovered("unnamed2", {"null-name.json"}) + "," + recovered("empty", {"empty.json"}) +
            "," + recovered("odd", {"odd.json"}) + "," +
            R"({"disposition": "recovered", "outputs": [{"path": "nopath.json", "sha256": "@nopath.json"}]},)" +
            R"({"source_path": "no-outputs", "disposition": "recovered"},)" +
            recovered("hostile", {"../outside.json", "link.json", "pipe.json", "a.json\\u0000.json",
                                  "", "good.json"}) +
            "," +
            R"(5, {"source_path": "dup", "disposition": "recovered", "outputs": [{"path": "a.json", "sha256": "@a.json"}]})",
        {{"a.json", hit},
         {"../outside.json", outside},
         {"link.json", outside},
         {"Report.JSON", R"({"solution_name": "Upper", "records": [{"f": "needle upper"}]})"},
         {"report.json", R"({"solution_name": "Lower", "records": [{"f": "needle lower"}]})"},
         {"norecords.json", R"({"solution_name": "No", "records": {}})"},
         {"broken.json", R"({"records": [)"},
         {"latin1.json", "{\"records\": [{\"f\": \"needle \xE9\"}]}"},
         {"x.csv", R"({"records": [{"f": "needle csv"}]})"},
         {"good.json",
          R"({"solution_name": "Good", "records": [{"f": "needle good", "n": 42, "b": true}]})"},
         {"unnamed.json", R"({"records": [{"f": "needle unnamed"}]})"},
         {"null-name.json", R"({"solution_name": "", "records": [{"f": "needle null"}]})"},
         {"empty.json", R"({"solution_name": "Empty", "records": []})"},
         {"odd.json",
          R"({"solution_name": "Odd", "records": ["needle bare", {"f": ["needle"], "g": {"x": "needle"},
            "h": {"attachment": {"file_name": "needle.pdf"}}, "f": "needle again"}]})"},
         {"nopath.json", R"({"solution_name": "S", "records": [{"f": "needle nopath"}]})"}});
    // folder_with wrote link.json as a plain file; it is swapped for a symlink to the outside file
    // whose digest the receipt already holds.
    fs::remove(f / "link.json");
    fs::create_symlink(dir / "outside.json", f / "link.json");
    // Opening a FIFO for reading blocks until a writer appears, so this output checks the loader
    // moves on from it rather than waiting.
    ASSERT_EQ(::mkfifo((f / "pipe.json").c_str(), 0600), 0);

    const std::vector<fs::path> folders = {f};
    const auto corpus = load_search_corpus(folders);
    ASSERT_TRUE(corpus) << corpus.error().display();
    // A missing or empty solution_name both become the placeholder name. "Empty" is listed though
    // its file holds no records, while "Lower" is absent because Report.JSON was chosen over
    // report.json.
    EXPECT_EQ(corpus->template_names,
              (std::set<std::string>{"(no solution name recovered)", "Empty", "Good", "Odd", "S",
                                     "Upper"}));
    // choice, fall, unnamed, unnamed2, odd (two records), the one without a source path, hostile
    // (whose paths out of the folder, to a FIFO, with a NUL byte or empty pass to the next output)
    // and dup.
    EXPECT_EQ(corpus->record_count, 9u);
    // Recovered, but nothing usable: no outputs at all.
    EXPECT_EQ(corpus->skipped_sources,
              (std::vector<SkippedSource>{
                  {f, "no-outputs", "the receipt lists no per-source JSON export for it"}}));
    // The upper-case term finds lower-case values. Hits follow receipt order, then record index,
    // then field order within the record.
    const auto report = search_corpus(*corpus, "NEEDLE");
    std::vector<std::string> cited;
    // The bare string at index 0 of odd.json counts as a record but yields no field. In record 1,
    // only the attachment's file_name (cited at field path "h") and the string form of "f" are
    // cited. The array form of "f" and the plain nested object "g" give nothing.
    for (const auto& m : report.matches) {
        cited.push_back(m.template_name + "|" + m.source_path + "|" + m.output_file + "|" +
                        decimal(m.record_index) + "|" + m.field_path + "|" + m.value);
    }
    EXPECT_EQ(cited, (std::vector<std::string>{
                         "Upper|choice|Report.JSON|0|f|needle upper",
                         "Good|fall|good.json|0|f|needle good",
                         "(no solution name recovered)|unnamed|unnamed.json|0|f|needle unnamed",
                         "(no solution name recovered)|unnamed2|null-name.json|0|f|needle null",
                         "Odd|odd|odd.json|1|h|needle.pdf",
                         "Odd|odd|odd.json|1|f|needle again",
                         "S||nopath.json|0|f|needle nopath",
                         "Good|hostile|good.json|0|f|needle good",
                         "S|dup|a.json|0|f|needle",
                     }));
    // Nine fields, one per citation: the number and boolean members of good.json are not counted
    // as fields searched.
    EXPECT_EQ(report.fields_searched, 9u);
    // Nine matches fall in 8 records because odd.json's record 1 holds two of them.
    EXPECT_EQ(count_matched_records(report.matches), 8u);
    EXPECT_TRUE(search_corpus(*corpus, "42").matches.empty());  // a number member is not searchable
}

// A capital sigma lowers to ς at the end of a word and to σ elsewhere, so the term and the value
// can lower the same letter differently; the search takes the two as one letter on both sides.
TEST(Search, FinalAndSmallSigmaAreOneLetter) {
    test::TempDir dir;
    // In "ΑΣΑ ΒΑΣΗ" the Σ is inside a word, and in "ΒΑΣΙΛΗΣ" and "ΟΔΟΣ" the last one ends a word.
    // The lone "ς" value is already a small final sigma.
    const fs::path f = folder_with(dir.path(), "f", recovered("s", {"a.json"}),
                                   {{"a.json", R"({"records": [{"a": "ΑΣΑ ΒΑΣΗ", "b": "ΒΑΣΙΛΗΣ",
                                      "c": "ΟΔΟΣ", "d": "ς", "e": "ΑΛΦΑ"}]})"}});
    const std::vector<fs::path> folders = {f};
    const auto corpus = load_search_corpus(folders);
    ASSERT_TRUE(corpus) << corpus.error().display();
    // "ΔΑΣ" and "ΑΣΑΣ" find nothing: the sigma rule joins only the two sigmas and loosens no other
    // letter.
    struct Case {
        std::string query;
        std::vector<std::string> values;
    } cases[] = {
        {"ΑΣ", {"ΑΣΑ ΒΑΣΗ", "ΒΑΣΙΛΗΣ"}},   // ς in the term, σ in the values
        {"ΒΑΣ", {"ΑΣΑ ΒΑΣΗ", "ΒΑΣΙΛΗΣ"}},  // likewise
        {"ας", {"ΑΣΑ ΒΑΣΗ", "ΒΑΣΙΛΗΣ"}},   // a small final sigma typed in the term
        {"ΗΣ", {"ΒΑΣΙΛΗΣ"}},               // ς on both sides
        {" ΟΔΟΣ ", {"ΟΔΟΣ"}},
        {"σ", {"ΑΣΑ ΒΑΣΗ", "ΒΑΣΙΛΗΣ", "ΟΔΟΣ", "ς"}},  // σ in the term, ς in some values
        {"ς", {"ΑΣΑ ΒΑΣΗ", "ΒΑΣΙΛΗΣ", "ΟΔΟΣ", "ς"}},
        {"ΔΑΣ", {}},
        {"ΑΣΑΣ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const SearchReport report = search_corpus(*corpus, c.query);
        EXPECT_EQ(values_of(report), c.values);  // each value as recovered, not lower-cased
        // As in QueriesOverTwoRuns, the report keeps the query with its spaces, here " ΟΔΟΣ ",
        // though the search trims it.
        EXPECT_EQ(report.query, c.query);
    }
}

// A folder whose receipt is missing or invalid fails the whole load, even after good folders. In
// the first case, "none" precedes "bad" and is the error reported, so folders are read in the
// order given and the first failure ends the load.
TEST(Search, ReceiptErrorsEndTheSearch) {
    test::TempDir dir;
    const fs::path good = folder_with(dir.path(), "good", recovered("s", {"a.json"}),
                                      {{"a.json", R"({"records": [{"f": "x"}]})"}});
    fs::create_directories(dir / "none");
    // folder_with with empty sources writes {"sources": []}, which is then overwritten with a
    // receipt whose sources is an object, not an array.
    const fs::path bad = folder_with(dir.path(), "bad", "", {});
    test::write_file(bad / "recovery-receipt.json", "{\"sources\": {}}");
    const fs::path garbled = folder_with(dir.path(), "garbled", "", {});
    // The offset is a zero-based byte index: in {"sources" []} the quoted name spans bytes 1 to 9,
    // a space is at 10, and '[' at 11 is where ':' was expected.
    test::write_file(garbled / "recovery-receipt.json", "{\"sources\" []}");
    // Read strictly: a member name twice is refused, whichever member another reader would take.
    const fs::path twice = folder_with(dir.path(), "twice", "", {});
    // Byte 34 is where the second "source_path" begins: the first name ends at 26, then come ": "
    // and "a" up to 31, and a comma and space at 32 and 33.
    test::write_file(twice / "recovery-receipt.json",
                     R"({"sources": [{"source_path": "a", "source_path": "b"}]})");
    struct Case {
        std::vector<fs::path> folders;
        SearchError::Kind kind;
        std::string shown;
    } cases[] = {
        {{good, dir / "none", bad},
         SearchError::Kind::Read,
         "could not read " + (dir / "none" / "recovery-receipt.json").string() +
             ": No such file or directory (os error 2)"},
        {{good, bad},
         SearchError::Kind::Invalid,
         (bad / "recovery-receipt.json").string() +
             " is not a valid receipt: receipt has no \"sources\" array"},
        {{garbled},
         SearchError::Kind::Invalid,
         (garbled / "recovery-receipt.json").string() +
             " is not a valid receipt: expected ':' at 11"},
        {{good, twice},
         SearchError::Kind::Invalid,
         (twice / "recovery-receipt.json").string() +
             " is not a valid receipt: repeated member name at byte 34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const auto corpus = load_search_corpus(c.folders);
        ASSERT_FALSE(corpus);
        EXPECT_EQ(corpus.error().kind, c.kind);
        EXPECT_EQ(corpus.error().display(), c.shown);
    }
    // An empty folder list is not an error: it gives an empty corpus, and a search over it reports
    // zero records, templates and fields.
    const auto empty = load_search_corpus({});
    ASSERT_TRUE(empty);
    const auto report = search_corpus(*empty, "x");
    EXPECT_EQ(report.records_searched + report.templates_searched + report.fields_searched, 0u);
}

// Both renderings are compared whole, so this statement must match the renderer's text exactly.
constexpr const char* kStatement =
    "This report states facts about a search over recovered form data: the size of the corpus "
    "searched, the exact query, and every recovered value that contains the query term, each cited "
    "by template, source file, record, output file, and field path. The corpus is exactly the "
    "set of records the wrenfold run recorded as recovered in its receipt. The search is a plain "
    "text-substring match; it draws no conclusion about the meaning, completeness, admissibility, "
    "or standing of any record. All searching is local and read-only.";

// The statement when sources were skipped: its sentence about the corpus says so.
const std::string kStatementWithSkips = [] {
    // find must locate the sentence: if it is absent, find returns npos and replace throws
    // std::out_of_range while the static is initialised, before any test runs.
    std::string text = kStatement;
    const std::string whole =
        "The corpus is exactly the set of records the wrenfold run recorded as recovered in its "
        "receipt.";
    return text.replace(text.find(whole), whole.size(),
                        "The corpus is the set of records the wrenfold run recorded as recovered "
                        "in its receipt, except those of the skipped sources listed with their "
                        "reasons.");
}();

// Builds the expected completeness text. For example, completeness(3, 1) gives "Every one of the 3
// record(s) in this corpus (across 1 template(s))" followed by "none was skipped or sampled." Any
// skipped count above zero switches to the "Skipped: N" wording.
std::string completeness(int records, int templates, int skipped = 0) {
    return "Every one of the " + std::to_string(records) + " record(s) in this corpus (across " +
           std::to_string(templates) + " template(s)) was examined for the query; " +
           (skipped == 0 ? std::string("none was skipped or sampled.")
                         : "none was sampled. Skipped: " + std::to_string(skipped) +
                               " recovered source(s) whose per-source JSON export could not be "
                               "read, is not the one the receipt recorded, or holds no records "
                               "(each is listed with its reason); their records are not in this "
                               "corpus.") +
           " This is a factual statement about the search, not a claim about the completeness "
           "or standing of the recovered data.";
}

TEST(Search, Renderings) {
    // The report is built by hand, not by a search. The last member of each match picks its
    // export_dir from directories (0 gives /exports/a, 1 gives /exports/b), and the record index
    // is 0 throughout.
    SearchReport report;
    report.directories = {"/exports/a", "/exports/b"};
    // The quote and tab in the query show how each rendering escapes: JSON uses \" and \t, and the
    // methodology text uses the same forms through quoted_text.
    report.query = " Sm\"ith\t";
    report.matches = {{"T", "/in/x.xml", "x.json", "Form.Name", "John SMITH", 0, 0},
                      {"T", "/in/x.xml", "x.json", "Form.Note", "smith\ne\xCC\x81", 0, 0},
                      {"T", "/in/x.xml", "x.json", "Form.Name", "John SMITH", 0, 1}};
    report.records_searched = 3;
    report.templates_searched = 1;
    report.fields_searched = 9;
    EXPECT_EQ(
        search_json(report),
        "{\n"
        "  \"report\": \"estate-search\",\n"
        "  \"corpus\": {\n"
        "    \"directories\": [\n"
        "      \"/exports/a\",\n"
        "      \"/exports/b\"\n"
        "    ],\n"
        "    \"records_searched\": 3,\n"
        "    \"templates_searched\": 1,\n"
        "    \"fields_searched\": 9\n"
        "  },\n"
        "  \"query\": \" Sm\\\"ith\\t\",\n"
        "  \"match_kind\": \"case-insensitive substring match over recovered field values\",\n"
        "  \"summary\": {\n"
        "    \"match_count\": 3,\n"
        "    \"matched_records\": 2\n"
        "  },\n"
        "  \"matches\": [\n"
        "    {\n"
        "      \"template\": \"T\",\n"
        "      \"source_path\": \"/in/x.xml\",\n"
        "      \"export_dir\": \"/exports/a\",\n"
        "      \"output_file\": \"x.json\",\n"
        "      \"record_index\": 0,\n"
        "      \"field_path\": \"Form.Name\",\n"
        "      \"value\": \"John SMITH\"\n"
        "    },\n"
        "    {\n"
        "      \"template\": \"T\",\n"
        "      \"source_path\": \"/in/x.xml\",\n"
        "      \"export_dir\": \"/exports/a\",\n"
        "      \"output_file\": \"x.json\",\n"
        "      \"record_index\": 0,\n"
        "      \"field_path\": \"Form.Note\",\n"
        "      \"value\": \"smith\\ne\xCC\x81\"\n"
        "    },\n"
        "    {\n"
        "      \"template\": \"T\",\n"
        "      \"source_path\": \"/in/x.xml\",\n"
        "      \"export_dir\": \"/exports/b\",\n"
        "      \"output_file\": \"x.json\",\n"
        "      \"record_index\": 0,\n"
        "      \"field_path\": \"Form.Name\",\n"
        "      \"value\": \"John SMITH\"\n"
        "    }\n"
        "  ],\n"
        "  \"completeness\": \"" +
            completeness(3, 1) +
            "\",\n"
            "  \"statement\": \"" +
            std::string(kStatement) +
            "\",\n"
            "  \"skipped_sources\": [\n"
            "  ]\n"
            "}\n");
    EXPECT_EQ(search_methodology_text(report),
              "Search methodology\n"
              "==================\n"
              "\n"
              "Corpus searched\n"
              "---------------\n"
              "  export directory: /exports/a\n"
              "  export directory: /exports/b\n"
              "  3 record(s) across 1 template(s); 9 field value(s) examined.\n"
              "\n"
              "Query\n"
              "-----\n"
              "  term: \" Sm\\\"ith\\t\"\n"
              "  method: case-insensitive substring match over recovered field values.\n"
              "\n"
              "Result\n"
              "------\n"
              "  3 match(es) in 2 record(s).\n"
              "\n"
              "  [T] record 0 \xC2\xB7 Form.Name = \"John SMITH\"\n"
              "        source: /in/x.xml \xC2\xB7 output: x.json in /exports/a\n"
              "  [T] record 0 \xC2\xB7 Form.Note = \"smith\\ne\\u{301}\"\n"
              "        source: /in/x.xml \xC2\xB7 output: x.json in /exports/a\n"
              "  [T] record 0 \xC2\xB7 Form.Name = \"John SMITH\"\n"
              "        source: /in/x.xml \xC2\xB7 output: x.json in /exports/b\n"
              "\n"
              "Completeness\n"
              "------------\n"
              "  " +
                  completeness(3, 1) +
                  "\n"
                  "\n" +
                  kStatement + "\n");

    // A default report renders with zero counts, and each empty array opens and closes on separate
    // lines, with no blank entry.
    SearchReport none;
    none.query = "   ";
    EXPECT_EQ(
        search_json(none),
        "{\n  \"report\": \"estate-search\",\n  \"corpus\": {\n    \"directories\": [\n    ],\n"
        "    \"records_searched\": 0,\n    \"templates_searched\": 0,\n    "
        "\"fields_searched\": 0\n  },\n"
        "  \"query\": \"   \",\n"
        "  \"match_kind\": \"case-insensitive substring match over recovered field values\",\n"
        "  \"summary\": {\n    \"match_count\": 0,\n    \"matched_records\": "
        "0\n  },\n  \"matches\": [\n  ],\n"
        "  \"completeness\": \"" +
            completeness(0, 0) + "\",\n  \"statement\": \"" + kStatement +
            "\",\n"
            "  \"skipped_sources\": [\n  ]\n}\n");
    const std::string note = search_methodology_text(none);
    // With no matches, the text form adds its "No recovered value" line before Completeness.
    EXPECT_NE(note.find("  term: \"   \"\n"), std::string::npos);
    EXPECT_NE(note.find("  0 match(es) in 0 record(s).\n\n  No recovered value in the corpus "
                        "contains the query term.\n\nCompleteness\n"),
              std::string::npos);
}

TEST(Search, RenderingsNameTheSkippedSources) {
    SearchReport report;
    report.directories = {"/exports/a"};
    report.query = "x";
    report.records_searched = 2;
    report.templates_searched = 1;
    report.fields_searched = 4;
    report.skipped_sources = {{"/exports/a", "/in/gone.xml", "gone.json could not be read: gone"},
                              {"/exports/a", "/in/bad\n.xml", "bad\n.json has changed"}};
    const std::string json = search_json(report);
    EXPECT_TRUE(json.ends_with("  \"completeness\": \"" + completeness(2, 1, 2) +
                               "\",\n"
                               "  \"statement\": \"" +
                               kStatementWithSkips +
                               "\",\n"
                               "  \"skipped_sources\": [\n"
                               "    {\n"
                               "      \"export_dir\": \"/exports/a\",\n"
                               "      \"source_path\": \"/in/gone.xml\",\n"
                               "      \"reason\": \"gone.json could not be read: gone\"\n"
                               "    },\n"
                               "    {\n"
                               "      \"export_dir\": \"/exports/a\",\n"
                               "      \"source_path\": \"/in/bad\\n.xml\",\n"
                               "      \"reason\": \"bad\\n.json has changed\"\n"
                               "    }\n"
                               "  ]\n"
                               "}\n"))
        << json;
    const std::string note = search_methodology_text(report);
    EXPECT_NE(note.find("  export directory: /exports/a\n"
                        "  2 record(s) across 1 template(s); 4 field value(s) examined.\n"
                        "  skipped source: /in/gone.xml in /exports/a: gone.json could not be "
                        "read: gone\n"
                        "  skipped source: /in/bad\\u{a}.xml in /exports/a: bad\\u{a}.json has "
                        "changed\n"
                        "\n"
                        "Query\n"),
              std::string::npos)
        << note;
    // With two skipped sources the completeness text switches to the "Skipped: 2" wording, and the
    // statement takes its sentence about skipped sources.
    EXPECT_NE(note.find("Completeness\n------------\n  " + completeness(2, 1, 2) + "\n\n"),
              std::string::npos)
        << note;
    EXPECT_EQ(note.find("none was skipped"), std::string::npos);
}

TEST_F(SearchRun, ARecordFileDeletedOrDamagedIsSkippedAndSaidSo) {
    test::TempDir dir;
    const fs::path copy = dir / "out-a";
    // The test works on a copy because it deletes and damages record files, and the fixture's
    // export folders are used by other tests.
    fs::copy(runs_.export_a, copy, fs::copy_options::recursive);
    const std::vector<fs::path> folders = {copy};
    const auto whole = load_search_corpus(folders);
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_TRUE(whole->skipped_sources.empty());

    ASSERT_TRUE(fs::remove(copy / "alpha.json"));
    // beta.json now holds text cut short, and its reason is the digest mismatch with the receipt,
    // not a parse failure.
    test::write_file(copy / "beta.json", "{\"solution_name\": \"Contacts\", \"records\": [");
    const auto corpus = load_search_corpus(folders);
    ASSERT_TRUE(corpus) << corpus.error().display();
    // The two skipped sources held one record each, so the count falls by exactly 2.
    EXPECT_EQ(corpus->record_count, whole->record_count - 2);
    const std::string alpha = (runs_.input / "alpha.xml").string();
    const std::string beta = (runs_.input / "beta.xml").string();
    const std::string gone = "alpha.json could not be read: No such file or directory (os error 2)";
    const std::string changed =
        "beta.json has changed since the run (its SHA-256 is not the one the receipt recorded)";
    EXPECT_EQ(corpus->skipped_sources,
              (std::vector<SkippedSource>{{copy, alpha, gone}, {copy, beta, changed}}));

    const SearchReport report = search_corpus(*corpus, "smith");
    // No "smith" value remains once these two files are left out.
    EXPECT_TRUE(report.matches.empty());
    EXPECT_EQ(test::python_json(search_json(report),
                                "([s['reason'] for s in v['skipped_sources']], 'Skipped: 2 "
                                "recovered' in v['completeness'])"),
              "(['" + gone + "', '" + changed + "'], True)\n");
    const std::string note = search_methodology_text(report);
    EXPECT_NE(
        note.find("  skipped source: " + alpha + " in " + copy.string() + ": " + gone +
                  "\n  skipped source: " + beta + " in " + copy.string() + ": " + changed + "\n\n"),
        std::string::npos)
        << note;
    // The counts are cast to int to fit the completeness helper, with 2 skipped sources.
    EXPECT_NE(note.find(completeness(static_cast<int>(report.records_searched),
                                     static_cast<int>(report.templates_searched), 2)),
              std::string::npos)
        << note;
    EXPECT_TRUE(note.ends_with("\n" + kStatementWithSkips + "\n")) << note;
}

}  // namespace
}  // namespace qm
