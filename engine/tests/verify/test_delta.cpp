// The delta re-scan between two real runs of one estate (a source changed, one removed, one added,
// fill rates moved), over hand-made receipts and inventories for the digest and fill-rate rules,
// and the exact JSON document.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/estate_runs.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"
#include "verify/delta.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Renders each compared source as "path word" plus " a" and/or " b" for the sides that recorded a
// digest. The word is picked by casting the SourceChange to int and indexing kWords, so the array
// must list the words in the enumerators' order.
std::vector<std::string> change_lines(const DeltaReport& report, const fs::path& strip = {}) {
    static const char* const kWords[] = {"new", "removed", "modified", "unchanged"};
    std::vector<std::string> lines;
    // With no strip folder the prefix stays empty and paths are kept whole. For example, strip
    // "/tmp/t/input" gives "/tmp/t/input/", which turns "/tmp/t/input/east/gamma.xml" into
    // "east/gamma.xml".
    const std::string prefix = strip.empty() ? "" : strip.string() + "/";
    for (const auto& s : report.sources) {
        std::string path = s.source_path;
        // A path that does not start with the prefix is kept unchanged rather than being dropped.
        if (!prefix.empty() && path.starts_with(prefix)) path = path.substr(prefix.size());
        // For example, "delta.xml removed a" means that only run A held a digest for that path.
        lines.push_back(path + " " + kWords[static_cast<int>(s.change)] + (s.sha_a ? " a" : "") +
                        (s.sha_b ? " b" : ""));
    }
    return lines;
}

// Renders each drift entry as "solution field fill_a fill_b", printing "-" for a side that has no
// fill rate.
std::vector<std::string> drift_lines(const DeltaReport& report) {
    std::vector<std::string> lines;
    const auto fill = [](std::optional<std::uint32_t> v) {
        return v ? decimal(*v) : std::string("-");
    };
    for (const auto& d : report.fill_drift) {
        lines.push_back(d.solution_name + " " + d.field_path + " " + fill(d.fill_a) + " " +
                        fill(d.fill_b));
    }
    return lines;
}

// Builds two real exports of one estate and compares the receipt inside each export folder, so the
// source digests and the fill rates both come from real runs rather than from hand-written JSON.
TEST(Delta, TwoRealRunsOfOneEstate) {
    test::TempDir dir;
    const auto runs = test::make_estate_runs(dir.path());
    const fs::path receipt_a = runs.export_a / "recovery-receipt.json";
    const fs::path receipt_b = runs.export_b / "recovery-receipt.json";
    // compare_runs takes the two receipt paths. The fill-rate inventories are looked up beside
    // them, in each receipt's own folder.
    const auto report = compare_runs(receipt_a, receipt_b);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->receipt_a, receipt_a);
    // Sources come out in byte order of their paths and cover the union of both sides: one
    // removed, one new, one modified and four unchanged.
    EXPECT_EQ(change_lines(*report, runs.input), (std::vector<std::string>{
                                                     "alpha.xml unchanged a b",
                                                     "beta.xml modified a b",
                                                     "claim.xml unchanged a b",
                                                     "delta.xml removed a",
                                                     "east/epsilon.xml new b",
                                                     "east/gamma.xml unchanged a b",
                                                     "notes.xml unchanged a b",
                                                 }));
    EXPECT_TRUE(report->fill_rate_available);
    const std::string visits = "urn:schemas-microsoft-com:office:infopath:Visits:-myXSD-2024";
    // Only fields whose rate differs are listed. Badge has no rate in A and 50 in B, and Note
    // falls from 100 to 50.
    EXPECT_EQ(drift_lines(*report), (std::vector<std::string>{visits + " Visits.Badge - 50",
                                                              visits + " Visits.Note 100 50"}));
    // The delta is fill_b minus fill_a (50 - 100 = -50). It is null when either side lacks a rate,
    // as for Badge. The summary counts match the seven source lines above.
    EXPECT_EQ(
        test::python_json(
            delta_json(*report),
            "(v['summary'], [(d['field_path'], d['delta']) for d in v['fill_drift']])"),
        "({'new': 1, 'removed': 1, 'modified': 1, 'unchanged': 4, 'fill_rate_available': True}, "
        "[('Visits.Badge', None), ('Visits.Note', -50)])\n");

    // The same receipt on both sides: nothing moved.
    const auto same = compare_runs(receipt_b, receipt_b);
    // Comparing one receipt with itself must give no drift and no change at all.
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->fill_rate_available);
    EXPECT_TRUE(same->fill_drift.empty());
    for (const auto& s : same->sources)
        EXPECT_EQ(s.change, SourceChange::Unchanged) << s.source_path;
}

// Wraps comma-separated source objects in the minimal receipt body, a single "sources" array.
std::string receipt(std::string_view sources) {
    return "{\"sources\": [" + std::string(sources) + "]}";
}

TEST(Delta, DigestRules) {
    test::TempDir dir;
    // Two distinct 64-character digests, so that a real digest change can be told apart from an
    // unchanged one.
    const std::string d1(64, '1'), d2(64, '2');
    const auto src = [](std::string_view path, std::string_view digest_json) {
        return "{\"source_path\": \"" + std::string(path) +
               "\", \"source_sha256\": " + std::string(digest_json) + "}";
    };
    const auto q = [](const std::string& text) { return "\"" + text + "\""; };
    // Side A holds "Case.xml" and "digest-case", one path listed twice (d1, then d2) and one empty
    // digest. It also holds two malformed entries, a bare number and a numeric source_path, which
    // must be skipped without failing the comparison.
    test::write_file(dir / "a.json", receipt(src("nulled", q(d1)) + "," + src("Case.xml", q(d1)) +
                                             "," + src("digest-case", q(d1)) + "," +
                                             src("twice", q(d1)) + "," + src("twice", q(d2)) + "," +
                                             src("empty", "\"\"") + ", 5, {\"source_path\": 1}"));
    // Side B nulls one digest, lowercases one path, swaps one digest for a different one, repeats
    // the second "twice" digest and gives "empty" a real digest.
    test::write_file(dir / "b.json",
                     receipt(src("nulled", "null") + "," + src("case.xml", q(d1)) + "," +
                             src("digest-case", q(std::string(64, 'A'))) + "," +
                             src("twice", q(d2)) + "," + src("empty", q(d2))));
    const auto report = compare_runs(dir / "a.json", dir / "b.json");
    ASSERT_TRUE(report) << report.error().display();
    // Paths differing only in case count as different sources, so each is listed once as removed
    // and once as new. An empty or null digest counts as no digest. "twice" is unchanged because
    // the later of A's two entries (d2) is the one compared.
    EXPECT_EQ(change_lines(*report), (std::vector<std::string>{
                                         "Case.xml removed a",
                                         "case.xml new b",
                                         "digest-case modified a b",
                                         "empty new b",
                                         "nulled removed a",
                                         "twice unchanged a b",
                                     }));
    EXPECT_FALSE(report->fill_rate_available);  // no inventories beside these receipts

    // Empty source lists on both sides yield an empty report, not an error.
    test::write_file(dir / "e1.json", receipt(""));
    const auto empty = compare_runs(dir / "e1.json", dir / "e1.json");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->sources.empty());
}

// Each case must fail with exactly the shown message, which names the receipt at fault.
TEST(Delta, ReceiptErrorsNameTheReceiptAndStopAtA) {
    test::TempDir dir;
    test::write_file(dir / "good.json", receipt(""));
    test::write_file(dir / "array.json", "[]");
    test::write_file(dir / "later.json", "{\"sources\": 1, \"sources\": []}");
    test::write_file(dir / "bad.json", "{\"sources\": [}");
    struct Case {
        fs::path a, b;
        std::string shown;
    } cases[] = {
        {dir / "missing-a.json", dir / "missing-b.json",
         "could not read " + (dir / "missing-a.json").string() +
             ": No such file or directory (os error 2)"},
        {dir / "good.json", dir / "missing-b.json",
         "could not read " + (dir / "missing-b.json").string() +
             ": No such file or directory (os error 2)"},
        {dir / "array.json", dir / "good.json",
         (dir / "array.json").string() +
             " is not a valid receipt: receipt has no \"sources\" array"},
        {dir / "good.json", dir / "later.json",
         (dir / "later.json").string() +
             " is not a valid receipt: repeated member name at byte 15"},
        {dir / "bad.json", dir / "good.json",
         (dir / "bad.json").string() + " is not a valid receipt: unexpected byte Some(125) at 13"},
    };
    // SCOPED_TRACE labels any failure with the expected message of the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const auto report = compare_runs(c.a, c.b);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().display(), c.shown);
    }
}

TEST(Delta, FillRates) {
    test::TempDir dir;
    // Writes an empty receipt with an estate-inventory.json beside it and returns the receipt
    // path. The fill rates therefore depend only on the inventory in the same folder.
    const auto inventory = [&](std::string_view folder, std::string_view templates) {
        fs::create_directories(dir / folder);
        test::write_file(dir / folder / "recovery-receipt.json", receipt(""));
        test::write_file(dir / folder / "estate-inventory.json",
                         "{\"templates\": [" + std::string(templates) + "]}");
        return dir / folder / "recovery-receipt.json";
    };
    // Side A spreads edge cases over template "S": nulls, a fraction, negative and signed-zero
    // values, out-of-range values, a field repeated in a later "S" template, and malformed field
    // entries. It adds a template whose fields are not an array and a template that exists only in
    // A.
    const auto a = inventory("a", R"(
        {"solution_name": "S", "fields": [
            {"path": "moved", "fill_percent": 40}, {"path": "same", "fill_percent": 10},
            {"path": "both-null", "fill_percent": null}, {"path": "null-then-50", "fill_percent": null},
            {"path": "only-a", "fill_percent": null}, {"path": "fraction", "fill_percent": 66.9},
            {"path": "negative", "fill_percent": -1}, {"path": "minus-zero", "fill_percent": -0},
            {"path": "huge", "fill_percent": 1e20}, {"path": "wide", "fill_percent": 4294967296},
            {"path": "repeat", "fill_percent": 1}, {"path": 7}, 3]},
        {"solution_name": "", "fields": "none"},
        {"solution_name": "S", "fields": [{"path": "repeat", "fill_percent": 2}]},
        {"solution_name": "gone", "fields": [{"path": "f", "fill_percent": 5}]})");
    // Side B omits one fill_percent key, gives a string for another, and leaves out "only-a" and
    // the whole "gone" template.
    const auto b = inventory("b", R"(
        {"solution_name": "S", "fields": [
            {"path": "moved", "fill_percent": 55}, {"path": "same", "fill_percent": 10},
            {"path": "both-null"}, {"path": "null-then-50", "fill_percent": 50},
            {"path": "fraction", "fill_percent": 66}, {"path": "negative", "fill_percent": "x"},
            {"path": "minus-zero", "fill_percent": 0}, {"path": "huge", "fill_percent": 4294967295},
            {"path": "wide", "fill_percent": 4294967295}, {"path": "repeat", "fill_percent": 2}]},
        {"solution_name": "", "fields": []})");
    const auto report = compare_runs(a, b);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->fill_rate_available);
    // Entries are ordered by solution name, then field path, in byte order ("S" sorts before
    // "gone"). "only-a" is listed although neither side has a rate, because the field exists only
    // in A. Pairs that read as equal are not listed: 66.9 against 66, -0 against 0, both clamped
    // wide values, and the repeated field that settles at 2.
    EXPECT_EQ(drift_lines(*report), (std::vector<std::string>{
                                        "S moved 40 55",
                                        "S null-then-50 - 50",
                                        "S only-a - -",
                                        "gone f 5 -",
                                    }));
    const std::string json = delta_json(*report);
    // The delta here is 55 - 40 = 15.
    EXPECT_NE(json.find("\"fill_a\": 40,\n      \"fill_b\": 55,\n      \"delta\": 15\n"),
              std::string::npos);
    // Swapping the sides gives -15, so the delta is signed and depends on the order of the
    // arguments.
    const auto reverse = compare_runs(b, a);
    ASSERT_TRUE(reverse);
    EXPECT_NE(
        delta_json(*reverse).find("\"fill_a\": 55,\n      \"fill_b\": 40,\n      \"delta\": -15\n"),
        std::string::npos);

    // One template without a text solution name spoils that whole inventory.
    const auto spoiled =
        inventory("c", R"({"solution_name": "S", "fields": []}, {"solution_name": null})");
    // The null solution name makes read_fill_rates fail for the whole inventory, not just for that
    // template.
    EXPECT_FALSE(read_fill_rates(spoiled));
    // One unreadable side turns fill rates off but keeps the comparison going, with an empty drift
    // list.
    EXPECT_FALSE(compare_runs(a, spoiled)->fill_rate_available);
    EXPECT_TRUE(compare_runs(a, spoiled)->fill_drift.empty());
    // An inventory beside only one receipt.
    fs::create_directories(dir / "d");
    test::write_file(dir / "d" / "recovery-receipt.json", receipt(""));
    // An inventory beside only one of the two receipts also turns fill rates off.
    EXPECT_FALSE(compare_runs(a, dir / "d" / "recovery-receipt.json")->fill_rate_available);
    // A root has no folder to look in; a bare file name looks in the current folder.
    EXPECT_FALSE(read_fill_rates("/"));
    const fs::path before = fs::current_path();
    // The bare name resolves against the current folder. The old folder is restored before the
    // ASSERT below, which would otherwise return early with the working folder still changed.
    fs::current_path(dir / "a");
    const auto bare = read_fill_rates("recovery-receipt.json");
    fs::current_path(before);
    ASSERT_TRUE(bare);
    // Values above the 32-bit range are clamped to 4294967295, fractions are truncated and -0
    // reads as 0. Negative values read as no rate, and for a repeated field the last template's
    // value is kept.
    EXPECT_EQ(bare->at("S").at("huge"), 4294967295u);
    EXPECT_EQ(bare->at("S").at("wide"), 4294967295u);
    EXPECT_EQ(bare->at("S").at("fraction"), 66u);
    EXPECT_EQ(bare->at("S").at("minus-zero"), 0u);
    EXPECT_EQ(bare->at("S").at("negative"), std::nullopt);
    EXPECT_EQ(bare->at("S").at("repeat"), 2u);
    // A non-array "fields" gives that solution an empty map instead of spoiling the inventory.
    EXPECT_EQ(bare->at("").size(), 0u);
}

// The fixed closing statement that delta_json writes into every report.
constexpr const char* kStatement =
    "This report states facts derived from two runs' recorded SHA-256 digests and fill-rate "
    "counts: which sources are new, removed, or have different bytes, and how each template "
    "field's fill-rate moved. It draws no conclusion about the meaning or standing of either "
    "estate. All checking is local and read-only.";

// Checks the exact document. Members use two-space indentation, quotes in a path are escaped, and
// a missing digest or rate prints null. Summary counts are taken from the sources list, and
// fill_rate_available is copied from the report.
TEST(Delta, Json) {
    DeltaReport report;
    report.receipt_a = "a/recovery-receipt.json";
    report.receipt_b = "b/recovery-receipt.json";
    report.sources = {{"x\"1", SourceChange::New, std::nullopt, "bb"},
                      {"y", SourceChange::Modified, "aa", "bb"}};
    report.fill_drift = {{"S", "f", 40, 55}, {"S", "g", std::nullopt, 3}};
    report.fill_rate_available = true;
    EXPECT_EQ(delta_json(report),
              "{\n"
              "  \"report\": \"delta-rescan\",\n"
              "  \"receipt_a\": \"a/recovery-receipt.json\",\n"
              "  \"receipt_b\": \"b/recovery-receipt.json\",\n"
              "  \"summary\": {\n"
              "    \"new\": 1,\n"
              "    \"removed\": 0,\n"
              "    \"modified\": 1,\n"
              "    \"unchanged\": 0,\n"
              "    \"fill_rate_available\": true\n"
              "  },\n"
              "  \"sources\": [\n"
              "    {\n"
              "      \"source_path\": \"x\\\"1\",\n"
              "      \"change\": \"new\",\n"
              "      \"sha_a\": null,\n"
              "      \"sha_b\": \"bb\"\n"
              "    },\n"
              "    {\n"
              "      \"source_path\": \"y\",\n"
              "      \"change\": \"modified\",\n"
              "      \"sha_a\": \"aa\",\n"
              "      \"sha_b\": \"bb\"\n"
              "    }\n"
              "  ],\n"
              "  \"fill_drift\": [\n"
              "    {\n"
              "      \"solution_name\": \"S\",\n"
              "      \"field_path\": \"f\",\n"
              "      \"fill_a\": 40,\n"
              "      \"fill_b\": 55,\n"
              "      \"delta\": 15\n"
              "    },\n"
              "    {\n"
              "      \"solution_name\": \"S\",\n"
              "      \"field_path\": \"g\",\n"
              "      \"fill_a\": null,\n"
              "      \"fill_b\": 3,\n"
              "      \"delta\": null\n"
              "    }\n"
              "  ],\n"
              "  \"statement\": \"" +
                  std::string(kStatement) +
                  "\"\n"
                  "}\n");
    // Empty lists are still written as an opening and closing bracket on separate lines, and every
    // summary count is zero.
    const DeltaReport empty{"a", "b", {}, {}, false};
    EXPECT_EQ(delta_json(empty),
              "{\n  \"report\": \"delta-rescan\",\n  \"receipt_a\": \"a\",\n  "
              "\"receipt_b\": \"b\",\n  \"summary\": {\n"
              "    \"new\": 0,\n    \"removed\": 0,\n    \"modified\": 0,\n    \"unchanged\": 0,\n"
              "    \"fill_rate_available\": false\n  },\n  \"sources\": "
              "[\n  ],\n  \"fill_drift\": [\n  ],\n"
              "  \"statement\": \"" +
                  std::string(kStatement) + "\"\n}\n");
}

}  // namespace
}  // namespace qm
