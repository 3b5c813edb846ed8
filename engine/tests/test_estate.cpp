// The estate inventory: the model against a literal whole-estate census, its tables of edge
// cases, and the exact JSON and page of a small run checked by Python's parsers.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "estate.hpp"
#include "support/test_support.hpp"
#include "text.hpp"

namespace qm {
namespace {

// ---- hand-built sources -------------------------------------------------------------------------

FieldDefinition def(std::string name, std::string type, std::string path) {
    // Fields go in the order name, type, path. The census keys fields on the path, takes the
    // field's name from the name, and treats the types "unknown" and "inferred" as untyped.
    return FieldDefinition{std::move(name), std::move(type), std::move(path)};
}

// A source's whole parse. A missing solution name sends the source, in the literal model, to the
// group keyed "(no solution name recovered)".
FormContents contents(std::optional<std::string> name, std::optional<std::string> version,
                      std::vector<FieldDefinition> fields, std::vector<FormRecord> records) {
    FormContents c;
    c.solution_name = std::move(name);
    c.solution_version = std::move(version);
    c.fields = std::move(fields);
    c.records = std::move(records);
    return c;
}

// The reason kept verbatim for an unsupported source; SmallRunTemplates compares it byte for byte.
constexpr std::string_view kNotInfoPath = "Input was not a recognised InfoPath .xsn template or form-data XML.";

// Two solutions, one group without a solution name and one unsupported source.
EstateInventory small_inventory() {
    // Worked totals: bytes 2048+512+300+100+10 = 2970; records 0+1+3+1 = 5. The templates come out
    // sorted by name: "(no solution name recovered)" < "Expense Claim" < "Leave & <Request>",
    // because '(' < 'E' < 'L'.
    EstateBuilder builder;
    builder.add_recovered("in/Expense.xsn", 2048, InputKind::Template,
                          contents("Expense Claim", "1.0.0.10",
                                   {def("amount", "xsd:decimal", "myFields.amount"),
                                    def("date", "xsd:date", "myFields.date"),
                                    def("notes", "unknown", "myFields.notes")},
                                   {}),
                          true);
    // A second Expense Claim source, so that group has 2 files and 2560 bytes. Its " \t" notes
    // value is blank and does not count as filled; its "2024-03-05" counts as a date.
    builder.add_recovered("in/claims/a.xml", 512, InputKind::FormData,
                          contents("Expense Claim", "1.0.0.2",
                                   {def("amount", "inferred", "myFields.amount"),
                                    def("date", "inferred", "myFields.date"),
                                    def("notes", "inferred", "myFields.notes"),
                                    def("cost", "inferred", "myFields.items.item[2].cost")},
                                   {{{"myFields.amount", "12.50"},
                                     {"myFields.date", "2024-03-05"},
                                     {"myFields.notes", " \t"},
                                     {"myFields.items.item[2].cost", "3"}}}),
                          true);
    // A name that holds characters HTML gives meaning to. For leave.start, the values
    // "2023-12-31T09:00:00Z" and "2024-01-02" are dates and "soon" is not. leave.who is filled in
    // 2 of 3 records. "leave@kind" has no dot, so its field name is the whole path.
    builder.add_recovered("in/b.xml", 300, InputKind::FormData,
                          contents("Leave & <Request>", "2", {},
                                   {{{"leave.start", "2023-12-31T09:00:00Z"}, {"leave.who", "Ann"}},
                                    {{"leave.start", "2024-01-02"}, {"leave.who", ""}},
                                    {{"leave.start", "soon"}, {"leave.who", "Bo"}, {"leave@kind", "x"}}}),
                          true);
    // No name and no version: this source forms the unnamed group on its own, with one record.
    builder.add_recovered("in/c.xml", 100, InputKind::FormData,
                          contents(std::nullopt, std::nullopt, {}, {{{"x", "1"}}}), true);
    // Unparsed sources add to the byte total and the scanned count, but never to a template.
    builder.add_unparsed("in/bad.xml", 10, SourceStatus::Unsupported, std::string(kNotInfoPath), true);
    // The arguments are the input folder, the recovered date and the version; literal_inventory
    // fills the same three values.
    return builder.build("in", "2024-03-07", "1.0.18");
}

// ---- the census as literally described: every record of the estate held at once -------------------

struct LiteralSource {
    // Only Recovered sources reach a template. Every other status goes to the unparsed list, with
    // `reason` as its text.
    std::filesystem::path path;
    std::uint64_t size = 0;
    SourceStatus status = SourceStatus::Recovered;
    InputKind kind = InputKind::None;
    FormContents contents;
    std::optional<std::string> reason;
};

// Any type other than these two counts as typed, "my:custom" included.
bool literal_typed(const std::string& type) { return type != "unknown" && type != "inferred"; }

// Accepts trimmed text whose first ten characters are dddd-dd-dd, optionally followed by one of
// space, T, t, Z or z. For example, "2024-01-05-05:00" fails on the '-' at index 10. Only the
// month is checked against 1..12 and the day against 1..31, so "2024-02-31" passes.
std::optional<std::string> literal_date(std::string_view value) {
    const std::string_view t = trim_white_space(value);
    if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    if (t.size() > 10 && std::string_view(" +TtZz").find(t[10]) == std::string_view::npos) return std::nullopt;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    }
    // Each field is all digits here, checked above, so stoi cannot throw.
    const int year = std::stoi(std::string(t.substr(0, 4)));
    const int month = std::stoi(std::string(t.substr(5, 2)));
    const int day = std::stoi(std::string(t.substr(8, 2)));
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // Zero-pads to a fixed width. The input already has 4/2/2 digits, so the result equals its
    // first ten characters; for example "0000-01-31" keeps year "0000". Fixed width is what makes
    // the string comparisons below order dates correctly.
    const auto pad = [](int v, int w) {
        std::string s = std::to_string(v);
        return std::string(static_cast<std::size_t>(w) - std::min<std::size_t>(s.size(), w), '0') + s;
    };
    return pad(year, 4) + "-" + pad(month, 2) + "-" + pad(day, 2);
}

// The census of one group, spelled out plainly: every record of the group is held at once.
EstateTemplate literal_template(const std::string& key, const std::vector<const LiteralSource*>& sources) {
    EstateTemplate t;
    t.solution_name = key;
    t.solution_named = key != "(no solution name recovered)";
    t.source_files = sources.size();
    std::vector<const FormRecord*> records;
    for (const auto* s : sources) {
        if (s->contents.solution_version) t.versions.push_back(*s->contents.solution_version);
        if (s->kind == InputKind::Template) t.has_template_source = true;
        t.source_bytes += s->size;
        for (const auto& r : s->contents.records) records.push_back(&r);
    }
    std::sort(t.versions.begin(), t.versions.end());
    t.versions.erase(std::unique(t.versions.begin(), t.versions.end()), t.versions.end());
    t.record_count = records.size();
    // leaf_values counts every leaf, blanks and repeated paths included.
    for (const auto* r : records) t.leaf_values += r->size();

    // The typed sweep runs over all sources before the untyped sweep. A typed declaration of a
    // path therefore beats an untyped one whichever source comes first. Within a sweep, the first
    // declaration of a path wins.
    std::map<std::string, EstateField> census;
    std::vector<std::string> order;
    for (const bool typed_sweep : {true, false}) {
        for (const auto* s : sources) {
            for (const auto& d : s->contents.fields) {
                if (literal_typed(d.type) != typed_sweep || census.contains(d.path)) continue;
                // Declared fields start with 0 filled, out of every record in the group.
                census[d.path] = EstateField{d.path, d.name, d.type, 0, t.record_count};
                order.push_back(d.path);
            }
        }
    }
    // A path seen only in records becomes an "inferred" field named after its last dot. Each leaf
    // then sets of_records to the group's record count, so every field ends with the same
    // of_records.
    for (const auto* r : records) {
        for (const auto& leaf : *r) {
            if (!census.contains(leaf.path)) {
                const auto dot = leaf.path.rfind('.');
                census[leaf.path] = EstateField{
                    leaf.path, dot == std::string::npos ? leaf.path : leaf.path.substr(dot + 1), "inferred", 0, 0};
                order.push_back(leaf.path);
            }
            auto& entry = census[leaf.path];
            entry.of_records = t.record_count;
            // Filled counts leaves, not records. A path twice in one record counts twice, so
            // filled can exceed of_records.
            if (!trim_white_space(leaf.value).empty()) ++entry.filled;
            // Every dated leaf counts, whatever its path. The minimum and maximum compare the
            // normalised ten-character strings.
            if (const auto date = literal_date(leaf.value)) {
                ++t.dated_values;
                if (!t.date_min || *date < *t.date_min) t.date_min = date;
                if (!t.date_max || *date > *t.date_max) t.date_max = date;
            }
        }
    }
    // Output order: typed declarations, then untyped ones, then paths seen only in records, each
    // group in first-seen order.
    for (const auto& path : order) t.fields.push_back(census[path]);

    std::uint64_t typed = 0;
    std::set<std::string> roots;
    for (const auto& f : t.fields) {
        if (!literal_typed(f.type)) continue;
        ++typed;
        roots.insert(std::string(path_root(f.path)));
    }
    const std::uint64_t untyped = t.fields.size() - typed;
    // A note appears only when both typed and untyped fields exist. It says "further" when some
    // untyped field shares a root with a typed one. Otherwise it says the two sets "do not align"
    // and gives their union count.
    if (typed > 0 && untyped > 0) {
        bool shared = false;
        for (const auto& f : t.fields) {
            if (!literal_typed(f.type) && roots.contains(std::string(path_root(f.path)))) {
                shared = true;
                break;
            }
        }
        t.notes.push_back(shared ? std::to_string(typed) + " field(s) here carry their declared XSD type; " +
                                       std::to_string(untyped) +
                                       " further leaf path(s) were seen only in the form data (typically "
                                       "repeating/nested sections the flat schema walk did not enumerate) and are "
                                       "marked as inferred. All are listed so nothing is hidden."
                                 : "This template's XSD declares " + std::to_string(typed) +
                                       " typed field path(s), while its form data uses " + std::to_string(untyped) +
                                       " leaf path(s) under a different root element, so the two do not align by "
                                       "path. The " + std::to_string(t.fields.size()) +
                                       " field(s) below are the honest UNION of both \u2014 typed schema fields "
                                       "plus data-only (inferred) fields \u2014 not a reconciled single schema.");
    }
    return t;
}

// std::map groups the sources, so templates come out in bytewise name order. A source literally
// named "(no solution name recovered)" merges with the unnamed ones.
EstateInventory literal_inventory(const std::vector<LiteralSource>& sources) {
    EstateInventory inv;
    inv.input = "in";
    inv.recovered_date = "2024-03-07";
    inv.version = "1.0.18";
    std::map<std::string, std::vector<const LiteralSource*>> groups;
    for (const auto& s : sources) {
        inv.total_source_bytes += s.size;
        if (s.status != SourceStatus::Recovered) {
            // Only the file name is kept. Every status other than Unsupported reads "failed", and
            // a missing reason becomes "no reason recorded".
            inv.unparsed_sources.push_back(
                {path_text(s.path.filename()), s.status == SourceStatus::Unsupported ? "unsupported" : "failed",
                 s.reason.value_or("no reason recorded")});
            continue;
        }
        groups[s.contents.solution_name.value_or("(no solution name recovered)")].push_back(&s);
    }
    for (const auto& [key, members] : groups) {
        inv.templates.push_back(literal_template(key, members));
        inv.total_records += inv.templates.back().record_count;
    }
    // Counts all sources, unparsed ones included.
    inv.source_files_scanned = sources.size();
    return inv;
}

// Random small estates with few distinct names, paths and values, so that groups, repeated
// declarations, typed/untyped overlaps, record-only paths, blanks and dates all meet.
std::vector<LiteralSource> random_estate(std::mt19937& rng) {
    // Uniform pick from a fixed array.
    const auto pick = [&](auto& items) -> const auto& {
        return items[std::uniform_int_distribution<std::size_t>(0, std::size(items) - 1)(rng)];
    };
    const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    static const std::string names[] = {"A", "B", "a", "", "(no solution name recovered)"};
    static const std::string versions[] = {"1.0.0.2", "1.0.0.10", "2", "1.0.0.2"};
    static const std::string paths[] = {"r.a", "r.b", "r.c[2]", "s.d", "r@id", "t", "[x].y", "r.g.h"};
    static const std::string types[] = {"xsd:string", "xsd:date", "unknown", "inferred", "my:custom"};
    static const std::string values[] = {"",  "  ",         "x",          "2024-03-05",           " 2023-12-31 ",
                                         "0000-01-01", "2024-13-01", "2024-01-05-05:00", "2024-02-31T00:00",
                                         "9999-12-31z", "2024-3-5",  "\u30002024-06-01\u2003"};
    // Between 0 and 7 sources, so an empty estate is also tried.
    std::vector<LiteralSource> sources(std::uniform_int_distribution<int>(0, 7)(rng));
    int n = 0;
    for (auto& s : sources) {
        s.path = "in/s" + std::to_string(n++) + ".xml";
        s.size = std::uniform_int_distribution<std::uint64_t>(0, 5000)(rng);
        // A roll of 0 gives a failed source, half of them without a reason. A roll of 1 gives an
        // unsupported one. The other 80% are recovered.
        const int roll = std::uniform_int_distribution<int>(0, 9)(rng);
        if (roll == 0) {
            s.status = SourceStatus::Failed;
            if (chance(50)) s.reason = "broken";
            continue;
        }
        if (roll == 1) {
            s.status = SourceStatus::Unsupported;
            s.reason = "not a form";
            continue;
        }
        s.kind = chance(40) ? InputKind::Template : InputKind::FormData;
        if (chance(80)) s.contents.solution_name = pick(names);
        if (chance(70)) s.contents.solution_version = pick(versions);
        // Random types and paths for each declaration, so the same path may be declared twice with
        // different types.
        for (int i = std::uniform_int_distribution<int>(0, 5)(rng); i > 0; --i)
            s.contents.fields.push_back(def("n" + std::to_string(i), pick(types), pick(paths)));
        for (int r = std::uniform_int_distribution<int>(0, 4)(rng); r > 0; --r) {
            FormRecord record;
            for (int i = std::uniform_int_distribution<int>(0, 5)(rng); i > 0; --i)
                record.push_back({pick(paths), pick(values)});
            s.contents.records.push_back(std::move(record));
        }
    }
    return sources;
}

TEST(EstateModel, BuilderGivesTheCensusOfTheWholeEstate) {
    // A fixed seed makes the 2000 rounds repeatable. On failure, the round number and both JSON
    // renderings are printed.
    std::mt19937 rng(20240307);
    for (int round = 0; round < 2000; ++round) {
        const auto sources = random_estate(rng);
        EstateBuilder builder;
        for (const auto& s : sources) {
            // The final true marks each source as shown unchanged, so no round counts unverified
            // sources.
            if (s.status == SourceStatus::Recovered)
                builder.add_recovered(s.path, s.size, s.kind, s.contents, true);
            else
                builder.add_unparsed(s.path, s.size, s.status, s.reason, true);
        }
        const EstateInventory built = builder.build("in", "2024-03-07", "1.0.18");
        // Compares the whole inventory through its equality operator, not selected fields.
        const EstateInventory expected = literal_inventory(sources);
        ASSERT_EQ(built, expected) << "round " << round << "\n" << render_estate_json(built) << "\nexpected\n"
                                   << render_estate_json(expected);
    }
}

TEST(EstateModel, SmallRunTemplates) {
    const EstateInventory inv = small_inventory();
    ASSERT_EQ(inv.templates.size(), 3u);
    EXPECT_EQ(inv.templates[0].solution_name, "(no solution name recovered)");
    EXPECT_FALSE(inv.templates[0].solution_named);
    const EstateTemplate& expense = inv.templates[1];
    // Bytewise order, with each version once.
    EXPECT_EQ(expense.versions, (std::vector<std::string>{"1.0.0.10", "1.0.0.2"}));
    EXPECT_EQ(expense.source_files, 2u);
    EXPECT_TRUE(expense.has_template_source);
    // 2048 + 512 from the two Expense Claim sources.
    EXPECT_EQ(expense.source_bytes, 2560u);
    EXPECT_EQ(inv.source_files_scanned, 5u);
    EXPECT_EQ(inv.total_records, 5u);
    EXPECT_EQ(inv.total_source_bytes, 2970u);
    EXPECT_EQ(inv.unparsed_sources, (std::vector<UnparsedSource>{{"bad.xml", "unsupported", std::string(kNotInfoPath)}}));
}

TEST(EstateModel, VersionsSortBytewiseOnceEach) {
    EstateBuilder builder;
    for (const char* version : {"1.0.0.2", "1.0.0.10", "1.0.0.2", "B", "a"})
        builder.add_recovered("f.xml", 1, InputKind::FormData, contents("S", version, {}, {}), true);
    builder.add_recovered("g.xml", 1, InputKind::FormData, contents("S", std::nullopt, {}, {}), true);
    const auto inv = builder.build("in", "2024-03-07", "1.0.18");
    ASSERT_EQ(inv.templates.size(), 1u);
    // "B" precedes "a" because upper-case bytes are lower. The source without a version adds none
    // but still counts among the 6 files.
    EXPECT_EQ(inv.templates[0].versions, (std::vector<std::string>{"1.0.0.10", "1.0.0.2", "B", "a"}));
    EXPECT_EQ(inv.templates[0].source_files, 6u);
    EXPECT_FALSE(inv.templates[0].has_template_source);
}

TEST(EstateModel, GroupsAreCaseSensitiveAndAnEmptyNameIsNamed) {
    EstateBuilder builder;
    for (const char* name : {"form", "Form", "", "form"})
        builder.add_recovered("f.xml", 1, InputKind::FormData, contents(name, std::nullopt, {}, {}), true);
    const auto inv = builder.build("in", "2024-03-07", "1.0.18");
    ASSERT_EQ(inv.templates.size(), 3u);
    // Only a missing name maps to the unnamed group. An empty name is a real name and sorts first:
    // "" < "Form" < "form".
    EXPECT_EQ(inv.templates[0].solution_name, "");
    EXPECT_TRUE(inv.templates[0].solution_named);
    EXPECT_EQ(inv.templates[1].solution_name, "Form");
    EXPECT_EQ(inv.templates[2].solution_name, "form");
    EXPECT_EQ(inv.templates[2].source_files, 2u);
}

TEST(EstateModel, DatesCountOnlyInTheirFixedForm) {
    struct Case {
        const char* value;
        bool is_date;
    };
    // Non-breaking and ideographic spaces around a date are trimmed. The minimum then equals the
    // first ten characters of the trimmed value.
    const Case cases[] = {
        {"2024-03-05", true},           {"2024-03-05T10:00:00Z", true}, {"2024-03-05t10:00", true},
        {"2024-03-05 10:00", true},     {"2024-03-05+02:00", true},    {"2024-03-05Z", true},
        {"2024-03-05z", true},          {" 2024-01-05 ", true},         {"\u00a02024-01-05\u3000", true},
        {"0000-01-31", true},           {"2024-02-31", true},           {"2024-3-5", false},
        {"2024-13-01", false},          {"2024-00-10", false},          {"2024-01-00", false},
        {"2024-01-32", false},          {"2024-01-05-05:00", false},    {"2024-01-05x", false},
        {"2024/01/05", false},          {"2024-0a-05", false},          {"", false},
        {"2024-01-0", false},           {"x2024-01-05", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EstateBuilder builder;
        builder.add_recovered("f.xml", 1, InputKind::FormData, contents("S", std::nullopt, {}, {{{"p", c.value}}}),
                              true);
        const auto t = builder.build("in", "d", "v").templates.at(0);
        EXPECT_EQ(t.dated_values, c.is_date ? 1u : 0u);
        EXPECT_EQ(t.date_min.has_value(), c.is_date);
        EXPECT_EQ(t.date_max.has_value(), c.is_date);
        if (c.is_date) {
            EXPECT_EQ(*t.date_min, std::string(trim_white_space(c.value).substr(0, 10)));
        }
    }
}

TEST(EstateModel, DateRangeText) {
    EstateBuilder builder;
    builder.add_recovered("a.xml", 1, InputKind::FormData,
                          contents("one date twice", std::nullopt, {}, {{{"d", "2024-01-05"}}, {{"d", "2024-01-05Z"}}}),
                          true);
    builder.add_recovered("b.xml", 1, InputKind::FormData,
                          contents("range", std::nullopt, {},
                                   {{{"d", "2024-01-05"}}, {{"d", "1999-12-31"}}, {{"d", "2030-06-01"}}}),
                          true);
    builder.add_recovered("c.xml", 1, InputKind::Template, contents("none", std::nullopt, {}, {}), true);
    const auto inv = builder.build("in", "d", "v");
    ASSERT_EQ(inv.templates.size(), 3u);
    // Sorted by name, the templates are "none", "one date twice" and "range".
    EXPECT_EQ(date_range_text(inv.templates[0]), "not derivable from the data");
    EXPECT_EQ(date_range_text(inv.templates[1]), "2024-01-05 (single date)");
    // The same date given twice counts twice but gives a single-date range.
    EXPECT_EQ(inv.templates[1].dated_values, 2u);
    EXPECT_EQ(date_range_text(inv.templates[2]), "1999-12-31 to 2030-06-01");
}

TEST(EstateModel, FillCountsAndPercentages) {
    struct Case {
        std::uint64_t filled, of_records;
        std::optional<std::uint32_t> percent;
    };
    // The expected percentages round down: 2/3 gives 66. Zero records gives no percentage. A count
    // too large for 32 bits saturates. max/2 over max gives 49, so the multiplication must not
    // overflow.
    const Case cases[] = {
        {3, 10, 30}, {1, 3, 33}, {2, 3, 66}, {1, 2, 50}, {0, 5, 0}, {5, 5, 100}, {3, 2, 150},
        {0, 0, std::nullopt}, {std::numeric_limits<std::uint64_t>::max(), 1, std::numeric_limits<std::uint32_t>::max()},
        {std::numeric_limits<std::uint64_t>::max() / 2, std::numeric_limits<std::uint64_t>::max(), 49},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.filled << "/" << c.of_records);
        EXPECT_EQ(fill_percent(EstateField{"p", "p", "t", c.filled, c.of_records}), c.percent);
    }

    // Blank values (white space only) do not count as filled; a path twice in a record counts twice.
    EstateBuilder builder;
    builder.add_recovered("a.xml", 1, InputKind::FormData,
                          contents("S", std::nullopt, {def("p", "xsd:string", "r.p"), def("q", "unknown", "r.q")},
                                   {{{"r.p", "x"}, {"r.p", "y"}}, {{"r.p", "\u2003"}}, {{"r.p", ""}}}),
                          true);
    const auto t = builder.build("in", "d", "v").templates.at(0);
    ASSERT_EQ(t.fields.size(), 2u);
    // r.p holds "x" and "y" in one record, which makes 2 filled; the em space and the empty value
    // are blank. The group has 3 records.
    EXPECT_EQ(t.fields[0], (EstateField{"r.p", "p", "xsd:string", 2, 3}));
    // The declared but unused untyped path still shows, with 0 filled of 3.
    EXPECT_EQ(t.fields[1], (EstateField{"r.q", "q", "unknown", 0, 3}));
    EXPECT_EQ(t.leaf_values, 4u);
}

TEST(EstateModel, TypedDeclarationWinsWhicheverSourceComesFirst) {
    for (const bool typed_first : {true, false}) {
        SCOPED_TRACE(typed_first);
        const auto untyped = contents("S", std::nullopt, {def("u", "unknown", "r.a"), def("x", "inferred", "r.x")}, {});
        const auto typed = contents("S", std::nullopt, {def("t", "xsd:string", "r.a"), def("y", "xsd:int", "r.x")}, {});
        EstateBuilder builder;
        builder.add_recovered("1.xsn", 1, InputKind::Template, typed_first ? typed : untyped, true);
        builder.add_recovered("2.xsn", 1, InputKind::Template, typed_first ? untyped : typed, true);
        const auto t = builder.build("in", "d", "v").templates.at(0);
        EXPECT_EQ(t.fields, (std::vector<EstateField>{{"r.a", "t", "xsd:string", 0, 0}, {"r.x", "y", "xsd:int", 0, 0}}));
        // No note, because both paths ended up typed and no untyped field remains.
        EXPECT_TRUE(t.notes.empty());
    }
}

TEST(EstateModel, TemplateWithoutRecords) {
    EstateBuilder builder;
    builder.add_recovered("t.xsn", 4096, InputKind::Template,
                          contents("T", "1", {def("a", "xsd:string", "f.a"), def("b", "unknown", "f.b")}, {}), true);
    const auto inv = builder.build("in", "d", "v");
    const auto& t = inv.templates.at(0);
    EXPECT_EQ(t.record_count, 0u);
    EXPECT_TRUE(t.has_template_source);
    for (const auto& f : t.fields) {
        EXPECT_EQ(f.of_records, 0u);
        // No records means no percentage. The HTML shows "n/a (template only)" once for each of
        // the two fields, and the JSON shows null.
        EXPECT_EQ(fill_percent(f), std::nullopt);
    }
    EXPECT_FALSE(t.date_min.has_value());
    const std::string html = render_estate_html(inv);
    std::size_t cells = 0;
    for (std::size_t at = 0; (at = html.find("<span class=\"none\">n/a (template only)</span>", at)) != std::string::npos;
         ++at)
        ++cells;
    EXPECT_EQ(cells, 2u);
    EXPECT_NE(render_estate_json(inv).find("\"fill_percent\": null }"), std::string::npos);
}

TEST(EstateModel, Notes) {
    const std::string further =
        "1 field(s) here carry their declared XSD type; 2 further leaf path(s) were seen only in the form data "
        "(typically repeating/nested sections the flat schema walk did not enumerate) and are marked as inferred. "
        "All are listed so nothing is hidden.";
    const std::string different =
        "This template's XSD declares 1 typed field path(s), while its form data uses 2 leaf path(s) under a "
        "different root element, so the two do not align by path. The 3 field(s) below are the honest UNION of "
        "both \u2014 typed schema fields plus data-only (inferred) fields \u2014 not a reconciled single schema.";
    struct Case {
        const char* what;
        std::vector<FieldDefinition> fields;
        std::vector<FormRecord> records;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"an untyped path shares the typed root", {def("a", "xsd:string", "my.a")},
         {{{"other.b", "1"}, {"my.group[2].c", "2"}}}, {further}},
        {"a repeat suffix is cut from the root", {def("a", "xsd:string", "my[2].a")}, {{{"x", "1"}, {"my@id", "1"}}},
         {different}},
        {"an attribute path is its own root", {def("a", "xsd:string", "my@id")}, {{{"my@id", "1"}, {"my@id.b", "1"}, {"x.c", ""}}},
         {further}},
        {"no untyped path shares a root", {def("a", "xsd:string", "my.a")}, {{{"other.b", "1"}, {"third", "2"}}},
         {different}},
        {"form data only", {}, {{{"my.a", "1"}}}, {}},
        {"typed only", {def("a", "xsd:string", "my.a")}, {{{"my.a", "1"}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EstateBuilder builder;
        builder.add_recovered("a.xml", 1, InputKind::FormData, contents("S", std::nullopt, c.fields, c.records), true);
        EXPECT_EQ(builder.build("in", "d", "v").templates.at(0).notes, c.notes);
    }
}

TEST(EstateModel, PathRoot) {
    // A root ends at the first '.' or '['. An '@' does not end it.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"myFields.group[2].amount", "myFields"}, {"group[2]", "group"}, {"my@id", "my@id"},
        {"[2].a", ""},                            {"", ""},              {"a.b.c", "a"},
        {"a[1]b.c", "a"},                         {".a", ""},
    };
    for (const auto& [path, root] : cases) EXPECT_EQ(path_root(path), root) << path;
}

TEST(EstateModel, FormatVolume) {
    // Below 1024 the value is shown in whole bytes. Above that it has one decimal and the unit
    // stays at or below 1024.0 of itself. GB is the largest unit.
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // 1.25: the tie goes to the even digit
        {1536, "1.5 KB"},
        {1792, "1.8 KB"},  // 1.75: the tie goes to the even digit
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {std::numeric_limits<std::uint64_t>::max(), "17179869184.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_volume(bytes), text) << bytes;
}

TEST(EstateModel, UnparsedSourcesAndTotals) {
    EstateBuilder builder;
    // A maximal size plus 6 more bytes is expected to leave the total at the maximum, not to wrap
    // around.
    builder.add_unparsed("in/x/broken.xml", std::numeric_limits<std::uint64_t>::max(), SourceStatus::Failed,
                         std::nullopt, true);
    builder.add_unparsed("in/odd\xff.xml", 5, SourceStatus::Unsupported, "not a form", true);
    builder.add_unparsed("in/dir/", 1, SourceStatus::Recovered, "odd status", true);
    const auto inv = builder.build("in", "d", "v");
    EXPECT_EQ(inv.unparsed_sources,
              (std::vector<UnparsedSource>{{"broken.xml", "failed", "no reason recorded"},
                                           {"odd\uFFFD.xml", "unsupported", "not a form"},
                                           {"in/dir/", "failed", "odd status"}}));
    EXPECT_EQ(inv.total_source_bytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(inv.source_files_scanned, 3u);
    EXPECT_TRUE(inv.templates.empty());
}

// ---- the integrity statement ----------------------------------------------------------------------

constexpr std::string_view kStatement =
    "Every source file in this scan was opened READ-ONLY and was never modified; a byte-for-byte comparison of "
    "each source before and after the run proves it is untouched. All processing was local \u2014 there is no "
    "network path. Counts in this report are derived directly from the parsed form data: no figure is estimated "
    "or fabricated, and any source that could not be parsed is listed above with its reason rather than silently "
    "omitted. Field types come from each template's XSD schema; where only form data was available, types are "
    "marked as inferred. This tool is independent software and is not affiliated with, endorsed by, or connected "
    "to Microsoft Corporation.";

// With a nonzero count, the statement's first sentence becomes the count and the "every other"
// sentence; the rest is unchanged.
constexpr std::string_view kMendedTwo =
    "2 source file(s) in this scan could not be shown to be unchanged: their SHA-256 before and after the run "
    "differs or could not be taken; see the integrity report. Every other source file was opened READ-ONLY and "
    "was never modified. All processing was local \u2014 there is no network path. Counts in this report are "
    "derived directly from the parsed form data: no figure is estimated or fabricated, and any source that could "
    "not be parsed is listed above with its reason rather than silently omitted. Field types come from each "
    "template's XSD schema; where only form data was available, types are marked as inferred. This tool is "
    "independent software and is not affiliated with, endorsed by, or connected to Microsoft Corporation.";

TEST(EstateIntegrity, StatementNamesSourcesNotShownUnchanged) {
    EXPECT_EQ(integrity_statement(0), kStatement);
    EXPECT_EQ(integrity_statement(2), kMendedTwo);

    const std::optional<std::string> a = "aa", b = "bb", none;
    // True only when both digests exist and are equal.
    EXPECT_TRUE(digests_show_unchanged(a, a));
    EXPECT_FALSE(digests_show_unchanged(a, b));
    EXPECT_FALSE(digests_show_unchanged(a, none));
    EXPECT_FALSE(digests_show_unchanged(none, a));
    EXPECT_FALSE(digests_show_unchanged(none, none));

    // One changed recovered source and one unparsed source without an after digest.
    EstateBuilder builder;
    builder.add_recovered("a.xml", 1, InputKind::FormData, contents("S", std::nullopt, {}, {}), true);
    builder.add_recovered("b.xml", 1, InputKind::FormData, contents("S", std::nullopt, {}, {}),
                          digests_show_unchanged(a, b));
    builder.add_unparsed("c.xml", 1, SourceStatus::Failed, "gone", digests_show_unchanged(a, none));
    const auto inv = builder.build("in", "d", "v");
    // unverified_sources counts every source added with false, whether recovered or unparsed.
    EXPECT_EQ(inv.unverified_sources, 2u);
    // The JSON ends with the integrity key, and the HTML writes '&' as "&amp;".
    EXPECT_NE(render_estate_json(inv).find("  \"integrity\": \"" + std::string(kMendedTwo) + "\"\n}\n"),
              std::string::npos);
    EXPECT_NE(render_estate_html(inv).find("<strong>Integrity &amp; read-only statement.</strong> 2 source file(s) "
                                           "in this scan could not be shown to be unchanged:"),
              std::string::npos);
}

}  // namespace
}  // namespace qm
