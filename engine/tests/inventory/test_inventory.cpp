// The estate inventory: the model against a literal whole-estate census, its tables of edge
// cases, and the exact JSON and page of a small run checked by Python's parsers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "inventory/inventory.hpp"
#include "inventory/inventory_internal.hpp"
#include "support/html_check.hpp"
#include "support/pdf_tools.hpp"
#include "support/pieces_sink.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

// ---- hand-built sources -------------------------------------------------------------------------

FieldDefinition def(std::string name, std::string type, std::string path) {
    // Packs a declared field as name, type, path. The census keys on the path, and literal_typed
    // reads the type to sort it into the typed or untyped sweep.
    return FieldDefinition{std::move(name), std::move(type), std::move(path)};
}

// Assembles one source's recovered contents. A nullopt solution name sends the source to the "(no
// solution name recovered)" group, and a nullopt version adds nothing to the group's version list.
FormContents contents(std::optional<std::string> name, std::optional<std::string> version,
                      std::vector<FieldDefinition> fields, std::vector<FormRecord> records) {
    FormContents c;
    c.solution_name = std::move(name);
    c.solution_version = std::move(version);
    c.fields = std::move(fields);
    c.records = std::move(records);
    return c;
}

// One reason text is shared by the builder input, the expected unparsed entry and the JSON, HTML
// and PDF expectations, so they all agree byte for byte.
constexpr std::string_view kNotInfoPath =
    "Input was not a recognised InfoPath .xsn template or form-data XML.";

// Two solutions, one group without a solution name and one unsupported source.
EstateInventory small_inventory() {
    // Sizes sum to 2048 + 512 + 300 + 100 + 10 = 2970 bytes over five files. Records sum to 0 + 1
    // + 3 + 1 = 5. These are the totals the JSON, HTML and PDF expectations show.
    EstateBuilder builder;
    // This template source declares two typed fields and one "unknown" field. It has no records,
    // so it adds versions, bytes and declarations but nothing to the fill counts.
    builder.add_recovered("in/Expense.xsn", 2048, InputKind::Template,
                          contents("Expense Claim", "1.0.0.10",
                                   {def("amount", "xsd:decimal", "myFields.amount"),
                                    def("date", "xsd:date", "myFields.date"),
                                    def("notes", "unknown", "myFields.notes")},
                                   {}),
                          true);
    // Same solution, another version. Its "inferred" amount and date lose to the template's typed
    // ones. Notes stays "unknown" because the template declared it first in the untyped sweep, and
    // the cost path is new. The notes value is white space only, so notes ends at 0 of 1 filled.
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
    // The name holds & and < so the page must escape it. With no declarations, every path is
    // data-only. "soon" is not a date, the empty "who" leaves that field at 2 of 3, and
    // "leave@kind" has no dot, so its name is the whole path.
    builder.add_recovered(
        "in/b.xml", 300, InputKind::FormData,
        contents("Leave & <Request>", "2", {},
                 {{{"leave.start", "2023-12-31T09:00:00Z"}, {"leave.who", "Ann"}},
                  {{"leave.start", "2024-01-02"}, {"leave.who", ""}},
                  {{"leave.start", "soon"}, {"leave.who", "Bo"}, {"leave@kind", "x"}}}),
        true);
    // No name and no version. This group sorts first because '(' orders before every letter
    // bytewise, and its single leaf "x" becomes a data-only field named "x".
    builder.add_recovered("in/c.xml", 100, InputKind::FormData,
                          contents(std::nullopt, std::nullopt, {}, {{{"x", "1"}}}), true);
    // Counted among the scanned files and in the byte total, but listed only as unparsed, never as
    // a template or a record.
    builder.add_unparsed("in/bad.xml", 10, SourceStatus::Unsupported, std::string(kNotInfoPath),
                         true);
    // The three strings are carried into every rendering as the scanned input, the recovered date
    // and the version.
    return builder.build("in", "2024-03-07", "1.0.18");
}

// ---- the census as literally described: every record of the estate held at once
// -------------------

struct LiteralSource {
    // Each literal source mirrors the arguments of one add_recovered or add_unparsed call, so the
    // builder and the literal census can be fed the same estate.
    std::filesystem::path path;
    // Added to the estate byte total whatever the status, and to a group's bytes only when
    // recovered.
    std::uint64_t size = 0;
    // Any status other than Recovered sends the source to the unparsed list; kind and contents are
    // then ignored.
    SourceStatus status = SourceStatus::Recovered;
    InputKind kind = InputKind::None;
    FormContents contents;
    // A nullopt reason reads as "no reason recorded" in the unparsed entry.
    std::optional<std::string> reason;
};

// Only the two sentinel types count as untyped. Any other text, "my:custom" included, is a
// declared type.
bool literal_typed(const std::string& type) { return type != "unknown" && type != "inferred"; }

// Returns the value's date part as YYYY-MM-DD when the trimmed value starts with a fixed-form
// date, and nullopt otherwise. It is the reference the builder's date counting is checked against.
std::optional<std::string> literal_date(std::string_view value) {
    // Surrounding white space is dropped first, so a padded value still counts. A leading
    // non-space character such as "x" still rejects it.
    const std::string_view t = trim_white_space(value);
    // The value needs at least ten characters, with dashes at 4 and 7. A single-digit month or day
    // fails here because the dashes land elsewhere.
    if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    // Anything after the date must begin with a space, '+', 'T', 't', 'Z' or 'z'. So a trailing
    // "-05:00" or "x" rejects the value, while a time or zone suffix is allowed.
    if (t.size() > 10 && std::string_view(" +TtZz").find(t[10]) == std::string_view::npos)
        return std::nullopt;
    // The eight other positions must be ASCII digits, which also means the stoi calls below always
    // get plain digit strings.
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    }
    const int year = std::stoi(std::string(t.substr(0, 4)));
    const int month = std::stoi(std::string(t.substr(5, 2)));
    const int day = std::stoi(std::string(t.substr(8, 2)));
    // Only ranges are checked, not the calendar: month 1 to 12 and day 1 to 31. So a 31st of
    // February counts, and year 0000 is accepted.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // Left-pads with zeros to width w. The min keeps the zero count at zero when the number
    // already has w digits or more; year 0 gives "0" and then "0000".
    const auto pad = [](int v, int w) {
        std::string s = std::to_string(v);
        return std::string(static_cast<std::size_t>(w) - std::min<std::size_t>(s.size(), w), '0') +
               s;
    };
    // A fixed-width result lets plain string comparison order dates chronologically, which the min
    // and max tracking below relies on.
    return pad(year, 4) + "-" + pad(month, 2) + "-" + pad(day, 2);
}

// Builds one group's expected template straight from its member sources, in member order.
EstateTemplate literal_template(const std::string& key,
                                const std::vector<const LiteralSource*>& sources) {
    EstateTemplate t;
    t.solution_name = key;
    // Only the placeholder key is unnamed. A source whose name literally equals the placeholder
    // joins the unnamed group and counts as unnamed too.
    t.solution_named = key != "(no solution name recovered)";
    // Counts group members, whether or not they carried records or declarations.
    t.source_files = sources.size();
    std::vector<const FormRecord*> records;
    for (const auto* s : sources) {
        // One version per member that has one; repeats are removed after the loop.
        if (s->contents.solution_version) t.versions.push_back(*s->contents.solution_version);
        // True when any member was a template file, even if the others are form data.
        if (s->kind == InputKind::Template) t.has_template_source = true;
        t.source_bytes += s->size;
        // Pointers into the sources' records, which outlive this function.
        for (const auto& r : s->contents.records) records.push_back(&r);
    }
    std::sort(t.versions.begin(), t.versions.end());
    t.versions.erase(std::unique(t.versions.begin(), t.versions.end()), t.versions.end());
    t.record_count = records.size();
    // Counts every leaf, including blanks and a path repeated within one record.
    for (const auto* r : records) t.leaf_values += r->size();

    // The map gives lookup by path, while order keeps first-seen order, which the map alone would
    // lose to sorting.
    std::map<std::string, EstateField> census;
    std::vector<std::string> order;
    // Two sweeps over all declarations, typed first. A typed declaration wins over an untyped one
    // for the same path whichever source came first, and within a sweep the first declaration
    // wins.
    for (const bool typed_sweep : {true, false}) {
        for (const auto* s : sources) {
            for (const auto& d : s->contents.fields) {
                if (literal_typed(d.type) != typed_sweep || census.contains(d.path)) continue;
                // Declared fields start at 0 filled out of all the group's records, so a declared
                // path absent from every record still shows 0 of record_count.
                census[d.path] = EstateField{d.path, d.name, d.type, 0, t.record_count};
                order.push_back(d.path);
            }
        }
    }
    // Record leaves are visited in source order, then record order, then leaf order, which fixes
    // where data-only paths land in the field list.
    for (const auto* r : records) {
        for (const auto& leaf : *r) {
            // A path seen only in records becomes an "inferred" field named after its last dot, or
            // by the whole path when there is no dot. So "[x].y" is named "y" and "r@id" stays
            // "r@id".
            if (!census.contains(leaf.path)) {
                const auto dot = leaf.path.rfind('.');
                census[leaf.path] = EstateField{
                    leaf.path, dot == std::string::npos ? leaf.path : leaf.path.substr(dot + 1),
                    "inferred", 0, 0};
                order.push_back(leaf.path);
            }
            auto& entry = census[leaf.path];
            // Set on every leaf, so data-only fields, created with 0 records, also end at the
            // group's record count.
            entry.of_records = t.record_count;
            // Non-blank leaves count once per occurrence. A path twice in one record counts twice,
            // so filled can exceed of_records.
            if (!trim_white_space(leaf.value).empty()) ++entry.filled;
            // Dates come from any leaf, typed or not. Each date-shaped leaf adds to dated_values,
            // even when it repeats a date already seen.
            if (const auto date = literal_date(leaf.value)) {
                ++t.dated_values;
                if (!t.date_min || *date < *t.date_min) t.date_min = date;
                if (!t.date_max || *date > *t.date_max) t.date_max = date;
            }
        }
    }
    // Final order: typed declarations, then untyped declarations, then data-only paths in record
    // order.
    for (const auto& path : order) t.fields.push_back(census[path]);

    // typed counts the typed fields, and roots collects their path roots, the part before the
    // first '.' or '['.
    std::uint64_t typed = 0;
    std::set<std::string> roots;
    for (const auto& f : t.fields) {
        if (!literal_typed(f.type)) continue;
        ++typed;
        roots.insert(std::string(path_root(f.path)));
    }
    // Untyped covers both untyped declarations and data-only paths.
    const std::uint64_t untyped = t.fields.size() - typed;
    // A note appears only when a template mixes both kinds; all typed or all untyped gives none.
    if (typed > 0 && untyped > 0) {
        // Shared when any untyped field lies under a typed root. In the small run, notes and cost
        // sit under myFields like the typed amount and date, which gives the first text with
        // counts 2 and 2.
        bool shared = false;
        for (const auto& f : t.fields) {
            if (!literal_typed(f.type) && roots.contains(std::string(path_root(f.path)))) {
                shared = true;
                break;
            }
        }
        t.notes.push_back(
            shared
                ? std::to_string(typed) + " field(s) here carry their declared XSD type; " +
                      std::to_string(untyped) +
                      " further leaf path(s) were seen only in the form data (typically "
                      "repeating/nested sections the flat schema walk did not enumerate) and are "
                      "marked as inferred. All are listed so nothing is hidden."
                : "This template's XSD declares " + std::to_string(typed) +
                      " typed field path(s), while its form data uses " + std::to_string(untyped) +
                      " leaf path(s) under a different root element, so the two do not align by "
                      "path. The " +
                      std::to_string(t.fields.size()) +
                      " field(s) below are the honest UNION of both \xE2\x80\x94 typed "
                      "schema fields plus data-only (inferred) fields \xE2\x80\x94 "
                      "not a reconciled single schema.");
    }
    return t;
}

// Builds the expected inventory from the sources alone, with the same fixed input, date and
// version strings the test passes to build.
EstateInventory literal_inventory(const std::vector<LiteralSource>& sources) {
    EstateInventory inv;
    inv.input = "in";
    inv.recovered_date = "2024-03-07";
    inv.version = "1.0.18";
    // std::map keys sort bytewise, so templates come out in that order: an empty name first, then
    // the placeholder, then uppercase names before lowercase ones.
    std::map<std::string, std::vector<const LiteralSource*>> groups;
    for (const auto& s : sources) {
        // Every source's size counts toward the estate total, parsed or not.
        inv.total_source_bytes += s.size;
        if (s.status != SourceStatus::Recovered) {
            // Unparsed entries keep only the file name. Unsupported reads "unsupported", and every
            // other status reads "failed".
            inv.unparsed_sources.push_back(
                {path_text(s.path.filename()),
                 s.status == SourceStatus::Unsupported ? "unsupported" : "failed",
                 s.reason.value_or("no reason recorded")});
            continue;
        }
        // Recovered sources group by exact, case-sensitive solution name; a missing name uses the
        // placeholder key.
        groups[s.contents.solution_name.value_or("(no solution name recovered)")].push_back(&s);
    }
    for (const auto& [key, members] : groups) {
        inv.templates.push_back(literal_template(key, members));
        // The estate's record total is the sum of its templates' record counts.
        inv.total_records += inv.templates.back().record_count;
    }
    // Counts all sources, unparsed ones included.
    inv.source_files_scanned = sources.size();
    return inv;
}

// Random small estates with few distinct names, paths and values, so that groups, repeated
// declarations, typed/untyped overlaps, record-only paths, blanks and dates all meet.
std::vector<LiteralSource> random_estate(std::mt19937& rng) {
    // Picks a uniformly random element of a fixed array; the bounds come from std::size, so every
    // entry can be drawn.
    const auto pick = [&](auto& items) -> const auto& {
        return items[std::uniform_int_distribution<std::size_t>(0, std::size(items) - 1)(rng)];
    };
    // True with the given percent probability, drawn from 0 to 99.
    const auto chance = [&](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
    };
    // Includes an empty name, a case pair and the placeholder text itself, so empty-but-named
    // groups, case-sensitive grouping and placeholder merging all come up.
    static const std::string names[] = {"A", "B", "a", "", "(no solution name recovered)"};
    // One version is listed twice, so duplicate versions in a group are common and deduplication
    // is exercised.
    static const std::string versions[] = {"1.0.0.2", "1.0.0.10", "2", "1.0.0.2"};
    // The paths cover nesting, a repeat suffix, an attribute, a dotless path and a leading
    // bracket, so field names and path roots hit their edge cases.
    static const std::string paths[] = {"r.a",  "r.b", "r.c[2]", "s.d",
                                        "r@id", "t",   "[x].y",  "r.g.h"};
    // Both sentinel untyped types sit next to standard and custom typed ones.
    static const std::string types[] = {"xsd:string", "xsd:date", "unknown", "inferred",
                                        "my:custom"};
    // Empty and white-space-only values, plain text, and date-shaped values that the date rule
    // accepts or rejects, some padded with white space.
    static const std::string values[] = {"",
                                         "  ",
                                         "x",
                                         "2024-03-05",
                                         " 2023-12-31 ",
                                         "0000-01-01",
                                         "2024-13-01",
                                         "2024-01-05-05:00",
                                         "2024-02-31T00:00",
                                         "9999-12-31z",
                                         "2024-3-5",
                                         "\xE3\x80\x80"
                                         "2024-06-01\xE2\x80\x83"};
    // Zero to seven sources, so empty estates occur too.
    std::vector<LiteralSource> sources(std::uniform_int_distribution<int>(0, 7)(rng));
    int n = 0;
    for (auto& s : sources) {
        // Every source gets a distinct file name, which the unparsed entries show.
        s.path = "in/s" + std::to_string(n++) + ".xml";
        s.size = std::uniform_int_distribution<std::uint64_t>(0, 5000)(rng);
        // Roughly one source in ten fails (half of those with a reason), one in ten is
        // unsupported, and the rest are recovered.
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
        // Recovered sources are templates about 40% of the time, which drives has_template_source.
        s.kind = chance(40) ? InputKind::Template : InputKind::FormData;
        if (chance(80)) s.contents.solution_name = pick(names);
        if (chance(70)) s.contents.solution_version = pick(versions);
        // Up to five declarations with random types and paths, so one path is often declared more
        // than once with conflicting types.
        for (int i = std::uniform_int_distribution<int>(0, 5)(rng); i > 0; --i)
            s.contents.fields.push_back(
                def(std::string("n").append(std::to_string(i)), pick(types), pick(paths)));
        // Up to four records of up to five leaves each; a path can repeat inside one record.
        for (int r = std::uniform_int_distribution<int>(0, 4)(rng); r > 0; --r) {
            FormRecord record;
            for (int i = std::uniform_int_distribution<int>(0, 5)(rng); i > 0; --i)
                record.push_back({pick(paths), pick(values)});
            s.contents.records.push_back(std::move(record));
        }
    }
    return sources;
}

// Across 2000 random estates, the builder must equal the literal census in every member. The fixed
// seed makes any failing round repeatable by its number.
TEST(EstateModel, BuilderGivesTheCensusOfTheWholeEstate) {
    std::mt19937 rng(20240307);
    for (int round = 0; round < 2000; ++round) {
        const auto sources = random_estate(rng);
        EstateBuilder builder;
        for (const auto& s : sources) {
            // Both sides get the same sources in the same order, because field order and which
            // declaration wins both depend on source order.
            if (s.status == SourceStatus::Recovered)
                builder.add_recovered(s.path, s.size, s.kind, s.contents, true);
            else builder.add_unparsed(s.path, s.size, s.status, s.reason, true);
        }
        // The three strings match the ones literal_inventory writes, so they never differ between
        // the two sides.
        const EstateInventory built = builder.build("in", "2024-03-07", "1.0.18");
        const EstateInventory expected = literal_inventory(sources);
        // On a mismatch, both inventories print as JSON so the differing member can be found by
        // eye.
        ASSERT_EQ(built, expected) << "round " << round << "\n"
                                   << render_estate_json(built) << "\nexpected\n"
                                   << render_estate_json(expected);
    }
}

// templates[0] is the unnamed group because the placeholder sorts first. Expense bytes are 2048 +
// 512 = 2560, records are 0 + 1 + 3 + 1 = 5, and the estate total of 2970 includes the unparsed 10
// bytes.
TEST(EstateModel, SmallRunTemplates) {
    const EstateInventory inv = small_inventory();
    ASSERT_EQ(inv.templates.size(), 3u);
    EXPECT_EQ(inv.templates[0].solution_name, "(no solution name recovered)");
    EXPECT_FALSE(inv.templates[0].solution_named);
    const EstateTemplate& expense = inv.templates[1];
    EXPECT_EQ(expense.versions, (std::vector<std::string>{"1.0.0.10", "1.0.0.2"}));
    EXPECT_EQ(expense.source_files, 2u);
    EXPECT_TRUE(expense.has_template_source);
    EXPECT_EQ(expense.source_bytes, 2560u);
    EXPECT_EQ(inv.source_files_scanned, 5u);
    EXPECT_EQ(inv.total_records, 5u);
    EXPECT_EQ(inv.total_source_bytes, 2970u);
    EXPECT_EQ(inv.unparsed_sources,
              (std::vector<UnparsedSource>{{"bad.xml", "unsupported", std::string(kNotInfoPath)}}));
}

// Five versions with one repeat give four distinct ones in bytewise order. The sixth source has no
// version and adds none, and no source is a template.
TEST(EstateModel, VersionsSortBytewiseOnceEach) {
    EstateBuilder builder;
    for (const char* version : {"1.0.0.2", "1.0.0.10", "1.0.0.2", "B", "a"})
        builder.add_recovered("f.xml", 1, InputKind::FormData, contents("S", version, {}, {}),
                              true);
    builder.add_recovered("g.xml", 1, InputKind::FormData, contents("S", std::nullopt, {}, {}),
                          true);
    const auto inv = builder.build("in", "2024-03-07", "1.0.18");
    ASSERT_EQ(inv.templates.size(), 1u);
    EXPECT_EQ(inv.templates[0].versions,
              (std::vector<std::string>{"1.0.0.10", "1.0.0.2", "B", "a"}));
    EXPECT_EQ(inv.templates[0].source_files, 6u);
    EXPECT_FALSE(inv.templates[0].has_template_source);
}

// Names group case-sensitively. "form" twice merges into one group of two files, while "" is a
// real name that sorts first and stays named.
TEST(EstateModel, GroupsAreCaseSensitiveAndAnEmptyNameIsNamed) {
    EstateBuilder builder;
    for (const char* name : {"form", "Form", "", "form"})
        builder.add_recovered("f.xml", 1, InputKind::FormData, contents(name, std::nullopt, {}, {}),
                              true);
    const auto inv = builder.build("in", "2024-03-07", "1.0.18");
    ASSERT_EQ(inv.templates.size(), 3u);
    EXPECT_EQ(inv.templates[0].solution_name, "");
    EXPECT_TRUE(inv.templates[0].solution_named);
    EXPECT_EQ(inv.templates[1].solution_name, "Form");
    EXPECT_EQ(inv.templates[2].solution_name, "form");
    EXPECT_EQ(inv.templates[2].source_files, 2u);
}

// Each case is one record with one leaf. The expected flag must agree with the count and with the
// presence of both range ends.
TEST(EstateModel, DatesCountOnlyInTheirFixedForm) {
    struct Case {
        const char* value;
        bool is_date;
    };
    const Case cases[] = {
        {"2024-03-05", true},
        {"2024-03-05T10:00:00Z", true},
        {"2024-03-05t10:00", true},
        {"2024-03-05 10:00", true},
        {"2024-03-05+02:00", true},
        {"2024-03-05Z", true},
        {"2024-03-05z", true},
        {" 2024-01-05 ", true},
        {"\xC2\xA0"
         "2024-01-05\xE3\x80\x80",
         true},
        {"0000-01-31", true},
        {"2024-02-31", true},
        {"2024-3-5", false},
        {"2024-13-01", false},
        {"2024-00-10", false},
        {"2024-01-00", false},
        {"2024-01-32", false},
        {"2024-01-05-05:00", false},
        {"2024-01-05x", false},
        {"2024/01/05", false},
        {"2024-0a-05", false},
        {"", false},
        {"2024-01-0", false},
        {"x2024-01-05", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EstateBuilder builder;
        builder.add_recovered("f.xml", 1, InputKind::FormData,
                              contents("S", std::nullopt, {}, {{{"p", c.value}}}), true);
        // A fresh builder per case keeps earlier cases from widening the range.
        const auto t = builder.build("in", "d", "v").templates.at(0);
        EXPECT_EQ(t.dated_values, c.is_date ? 1u : 0u);
        EXPECT_EQ(t.date_min.has_value(), c.is_date);
        EXPECT_EQ(t.date_max.has_value(), c.is_date);
        if (c.is_date) {
            // The normalized date equals the first ten characters of the trimmed value, because
            // the fixed form already has zero-padded digits.
            EXPECT_EQ(*t.date_min, std::string(trim_white_space(c.value).substr(0, 10)));
        }
    }
}

// Template order is bytewise by name: "none", then "one date twice", then "range".
TEST(EstateModel, DateRangeText) {
    EstateBuilder builder;
    builder.add_recovered("a.xml", 1, InputKind::FormData,
                          contents("one date twice", std::nullopt, {},
                                   {{{"d", "2024-01-05"}}, {{"d", "2024-01-05Z"}}}),
                          true);
    builder.add_recovered(
        "b.xml", 1, InputKind::FormData,
        contents("range", std::nullopt, {},
                 {{{"d", "2024-01-05"}}, {{"d", "1999-12-31"}}, {{"d", "2030-06-01"}}}),
        true);
    builder.add_recovered("c.xml", 1, InputKind::Template, contents("none", std::nullopt, {}, {}),
                          true);
    const auto inv = builder.build("in", "d", "v");
    ASSERT_EQ(inv.templates.size(), 3u);
    // No records means no dates, so the text says the range cannot be derived.
    EXPECT_EQ(date_range_text(inv.templates[0]), "not derivable from the data");
    // Two values with the same date count twice, yet form a single-date range.
    EXPECT_EQ(date_range_text(inv.templates[1]), "2024-01-05 (single date)");
    EXPECT_EQ(inv.templates[1].dated_values, 2u);
    // Minimum and maximum are taken over all records, not the first and last record.
    EXPECT_EQ(date_range_text(inv.templates[2]), "1999-12-31 to 2030-06-01");
}

// fill_percent truncates filled × 100 / of_records: 1 of 3 gives 33, 2 of 3 gives 66, and 3 of 2
// gives 150.
TEST(EstateModel, FillCountsAndPercentages) {
    struct Case {
        std::uint64_t filled, of_records;
        std::optional<std::uint32_t> percent;
    };
    // Zero records gives no percent. A result above the 32-bit range is capped at its maximum. The
    // last case must give 49 without the multiplication by 100 wrapping in 64 bits.
    const Case cases[] = {
        {3, 10, 30},
        {1, 3, 33},
        {2, 3, 66},
        {1, 2, 50},
        {0, 5, 0},
        {5, 5, 100},
        {3, 2, 150},
        {0, 0, std::nullopt},
        {std::numeric_limits<std::uint64_t>::max(), 1, std::numeric_limits<std::uint32_t>::max()},
        {std::numeric_limits<std::uint64_t>::max() / 2, std::numeric_limits<std::uint64_t>::max(),
         49},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.filled << "/" << c.of_records);
        EXPECT_EQ(fill_percent(EstateField{"p", "p", "t", c.filled, c.of_records}), c.percent);
    }

    // Blank values (white space only) do not count as filled; a path twice in a record counts
    // twice.
    EstateBuilder builder;
    // r.p is non-blank twice in the first record and blank in the other two, so 2 of 3. r.q is
    // declared but never seen, so 0 of 3. leaf_values is 2 + 1 + 1 = 4.
    builder.add_recovered(
        "a.xml", 1, InputKind::FormData,
        contents("S", std::nullopt, {def("p", "xsd:string", "r.p"), def("q", "unknown", "r.q")},
                 {{{"r.p", "x"}, {"r.p", "y"}}, {{"r.p", "\xE2\x80\x83"}}, {{"r.p", ""}}}),
        true);
    const auto t = builder.build("in", "d", "v").templates.at(0);
    ASSERT_EQ(t.fields.size(), 2u);
    // Typed r.p comes before untyped r.q because typed declarations are placed first.
    EXPECT_EQ(t.fields[0], (EstateField{"r.p", "p", "xsd:string", 2, 3}));
    EXPECT_EQ(t.fields[1], (EstateField{"r.q", "q", "unknown", 0, 3}));
    EXPECT_EQ(t.leaf_values, 4u);
}

// The typed declarations win in both source orders and bring their names with them. With no
// untyped field left, no note is written.
TEST(EstateModel, TypedDeclarationWinsWhicheverSourceComesFirst) {
    for (const bool typed_first : {true, false}) {
        SCOPED_TRACE(typed_first);
        const auto untyped = contents(
            "S", std::nullopt, {def("u", "unknown", "r.a"), def("x", "inferred", "r.x")}, {});
        const auto typed = contents(
            "S", std::nullopt, {def("t", "xsd:string", "r.a"), def("y", "xsd:int", "r.x")}, {});
        EstateBuilder builder;
        builder.add_recovered("1.xsn", 1, InputKind::Template, typed_first ? typed : untyped, true);
        builder.add_recovered("2.xsn", 1, InputKind::Template, typed_first ? untyped : typed, true);
        const auto t = builder.build("in", "d", "v").templates.at(0);
        EXPECT_EQ(t.fields, (std::vector<EstateField>{{"r.a", "t", "xsd:string", 0, 0},
                                                      {"r.x", "y", "xsd:int", 0, 0}}));
        EXPECT_TRUE(t.notes.empty());
    }
}

// A group with only a template has zero records, so every field's fill percent is null.
TEST(EstateModel, TemplateWithoutRecords) {
    EstateBuilder builder;
    builder.add_recovered(
        "t.xsn", 4096, InputKind::Template,
        contents("T", "1", {def("a", "xsd:string", "f.a"), def("b", "unknown", "f.b")}, {}), true);
    const auto inv = builder.build("in", "d", "v");
    const auto& t = inv.templates.at(0);
    EXPECT_EQ(t.record_count, 0u);
    EXPECT_TRUE(t.has_template_source);
    for (const auto& f : t.fields) {
        EXPECT_EQ(f.of_records, 0u);
        EXPECT_EQ(fill_percent(f), std::nullopt);
    }
    EXPECT_FALSE(t.date_min.has_value());
    // The page shows the template-only cell once per field, here twice.
    const std::string html = render_estate_html(inv);
    std::size_t cells = 0;
    for (std::size_t at = 0; (at = html.find("<span class=\"none\">n/a (template only)</span>",
                                             at)) != std::string::npos;
         ++at)
        ++cells;
    EXPECT_EQ(cells, 2u);
    // The JSON closes each field object with a null fill percent rather than a number.
    EXPECT_NE(render_estate_json(inv).find("\"fill_percent\": null }"), std::string::npos);
}

// Each case has at most one typed declaration plus some form data. The note depends on the counts
// and on whether any untyped path shares a typed root.
TEST(EstateModel, Notes) {
    const std::string further =
        "1 field(s) here carry their declared XSD type; 2 further leaf path(s) were seen only "
        "in the form data (typically repeating/nested sections the flat schema walk did not "
        "enumerate) and are marked as inferred. All are listed so nothing is hidden.";
    const std::string different =
        "This template's XSD declares 1 typed field path(s), while its form data uses 2 leaf "
        "path(s) under a different root element, so the two do not align by path. The 3 field(s) "
        "below are the honest UNION of both \xE2\x80\x94 typed schema fields plus data-only "
        "(inferred) fields \xE2\x80\x94 not a reconciled single schema.";
    struct Case {
        const char* what;
        std::vector<FieldDefinition> fields;
        std::vector<FormRecord> records;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"an untyped path shares the typed root",
         {def("a", "xsd:string", "my.a")},
         {{{"other.b", "1"}, {"my.group[2].c", "2"}}},
         {further}},
        {"a repeat suffix is cut from the root",
         {def("a", "xsd:string", "my[2].a")},
         {{{"x", "1"}, {"my@id", "1"}}},
         {different}},
        {"an attribute path is its own root",
         {def("a", "xsd:string", "my@id")},
         {{{"my@id", "1"}, {"my@id.b", "1"}, {"x.c", ""}}},
         {further}},
        {"no untyped path shares a root",
         {def("a", "xsd:string", "my.a")},
         {{{"other.b", "1"}, {"third", "2"}}},
         {different}},
        {"form data only", {}, {{{"my.a", "1"}}}, {}},
        {"typed only", {def("a", "xsd:string", "my.a")}, {{{"my.a", "1"}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EstateBuilder builder;
        builder.add_recovered("a.xml", 1, InputKind::FormData,
                              contents("S", std::nullopt, c.fields, c.records), true);
        EXPECT_EQ(builder.build("in", "d", "v").templates.at(0).notes, c.notes);
    }
}

// The root ends at the first '.' or '['. '@' does not end it, so a path starting with either
// separator has an empty root.
TEST(EstateModel, PathRoot) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"myFields.group[2].amount", "myFields"},
        {"group[2]", "group"},
        {"my@id", "my@id"},
        {"[2].a", ""},
        {"", ""},
        {"a.b.c", "a"},
        {"a[1]b.c", "a"},
        {".a", ""},
    };
    for (const auto& [path, root] : cases) EXPECT_EQ(path_root(path), root) << path;
}

// Below 1024 bytes the count is exact. Above that, one decimal is shown in KB, MB or GB, with the
// unit chosen from the byte count, so rounding can show 1024.0 of the smaller unit. GB is the
// largest unit used.
TEST(EstateModel, FormatVolume) {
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

// Three unparsed sources: one with a nullopt reason, one whose file name has an invalid byte, and
// one given a Recovered status through add_unparsed.
TEST(EstateModel, UnparsedSourcesAndTotals) {
    EstateBuilder builder;
    builder.add_unparsed("in/x/broken.xml", std::numeric_limits<std::uint64_t>::max(),
                         SourceStatus::Failed, std::nullopt, true);
    builder.add_unparsed("in/odd\xff.xml", 5, SourceStatus::Unsupported, "not a form", true);
    builder.add_unparsed("in/dir/", 1, SourceStatus::Recovered, "odd status", true);
    const auto inv = builder.build("in", "d", "v");
    // The invalid byte is replaced in the entry, the Recovered status is reported as "failed", and
    // a path ending in a slash keeps its whole text.
    EXPECT_EQ(inv.unparsed_sources,
              (std::vector<UnparsedSource>{{"broken.xml", "failed", "no reason recorded"},
                                           {"odd\xEF\xBF\xBD.xml", "unsupported", "not a form"},
                                           {"in/dir/", "failed", "odd status"}}));
    // The 64-bit maximum plus 6 more bytes stays at the maximum, so the total saturates rather
    // than wrapping.
    EXPECT_EQ(inv.total_source_bytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(inv.source_files_scanned, 3u);
    EXPECT_TRUE(inv.templates.empty());
}

// ---- the integrity statement
// ----------------------------------------------------------------------

constexpr std::string_view kStatement =
    "Every source file in this scan was opened READ-ONLY and this run wrote nothing to it; the "
    "SHA-256 of each source, taken just before and just after it was read, matched, so no source "
    "changed while it was read. These checksums cover the reading of each file, not the whole "
    "run. All processing was local \xE2\x80\x94 there is no network path. Counts in this report "
    "are derived directly from the parsed form data: no figure is estimated or fabricated, and "
    "any source that could not be parsed is listed above with its reason rather than silently "
    "omitted. Field types come from each template's XSD schema; where only form data was "
    "available, types are marked as inferred. This tool is independent software and is not "
    "affiliated with, endorsed by, or connected to Microsoft Corporation.";

// This text replaces the plain statement when some sources could not be shown unchanged, and it
// starts with their count.
constexpr std::string_view kMendedTwo =
    "2 source file(s) in this scan could not be shown to be unchanged while they were read: "
    "their SHA-256 taken just before and just after the reading differs or could not be taken; "
    "see the integrity report. Every source file was opened READ-ONLY and this run wrote nothing "
    "to it. These checksums cover the reading of each file, not the whole run. All processing "
    "was local \xE2\x80\x94 there is no network path. Counts in this report are derived directly "
    "from the parsed form data: no figure is estimated or fabricated, and any source that could "
    "not be parsed is listed above with its reason rather than silently omitted. Field types "
    "come from each template's XSD schema; where only form data was available, types are marked "
    "as inferred. This tool is independent software and is not affiliated with, endorsed by, "
    "or connected to Microsoft Corporation.";

// integrity_statement gives the plain text for zero unverified sources and the counted text
// otherwise.
TEST(EstateIntegrity, StatementNamesSourcesNotShownUnchanged) {
    EXPECT_EQ(integrity_statement(0), kStatement);
    EXPECT_EQ(integrity_statement(2), kMendedTwo);

    const std::optional<std::string> a = "aa", b = "bb", none;
    // A source is unchanged only when both digests exist and are equal; a missing digest on either
    // side counts as not shown unchanged.
    EXPECT_TRUE(digests_show_unchanged(a, a));
    EXPECT_FALSE(digests_show_unchanged(a, b));
    EXPECT_FALSE(digests_show_unchanged(a, none));
    EXPECT_FALSE(digests_show_unchanged(none, a));
    EXPECT_FALSE(digests_show_unchanged(none, none));

    // One changed recovered source and one unparsed source without an after digest.
    EstateBuilder builder;
    // The last argument records whether the source was shown unchanged. b.xml differs and c.xml
    // lacks an after digest, so two of three count as unverified, the unparsed one included.
    builder.add_recovered("a.xml", 1, InputKind::FormData, contents("S", std::nullopt, {}, {}),
                          true);
    builder.add_recovered("b.xml", 1, InputKind::FormData, contents("S", std::nullopt, {}, {}),
                          digests_show_unchanged(a, b));
    builder.add_unparsed("c.xml", 1, SourceStatus::Failed, "gone", digests_show_unchanged(a, none));
    const auto inv = builder.build("in", "d", "v");
    EXPECT_EQ(inv.unverified_sources, 2u);
    // The counted statement is the JSON's last member, and in the page the heading's ampersand is
    // escaped.
    EXPECT_NE(
        render_estate_json(inv).find("  \"integrity\": \"" + std::string(kMendedTwo) + "\"\n}\n"),
        std::string::npos);
    EXPECT_NE(render_estate_html(inv).find(
                  "<strong>Integrity &amp; read-only statement.</strong> 2 source file(s) "
                  "in this scan could not be shown to be unchanged while they were read:"),
              std::string::npos);
}

// ---- the files of a small run
// ---------------------------------------------------------------------

constexpr std::string_view kSmallJson = R"golden({
  "tool": "QuillmarkEngine",
  "report": "estate-inventory",
  "version": "1.0.18",
  "input": "in",
  "recovered_date": "2024-03-07",
  "summary": {
    "distinct_templates": 3,
    "total_records": 5,
    "source_files_scanned": 5,
    "unparsed_sources": 1,
    "total_source_bytes": 2970
  },
  "templates": [
    {
      "solution_name": "(no solution name recovered)",
      "solution_named": false,
      "versions": [],
      "source_files": 1,
      "has_template_source": false,
      "record_count": 1,
      "leaf_values": 1,
      "field_count": 1,
      "source_bytes": 100,
      "date_min": null,
      "date_max": null,
      "dated_values": 0,
      "notes": [],
      "fields": [
        { "path": "x", "name": "x", "type": "inferred", "filled": 1, "of_records": 1, "fill_percent": 100 }
      ]
    },
    {
      "solution_name": "Expense Claim",
      "solution_named": true,
      "versions": ["1.0.0.10", "1.0.0.2"],
      "source_files": 2,
      "has_template_source": true,
      "record_count": 1,
      "leaf_values": 4,
      "field_count": 4,
      "source_bytes": 2560,
      "date_min": "2024-03-05",
      "date_max": "2024-03-05",
      "dated_values": 1,
      "notes": ["2 field(s) here carry their declared XSD type; 2 further leaf path(s) were seen only in the form data (typically repeating/nested sections the flat schema walk did not enumerate) and are marked as inferred. All are listed so nothing is hidden."],
      "fields": [
        { "path": "myFields.amount", "name": "amount", "type": "xsd:decimal", "filled": 1, "of_records": 1, "fill_percent": 100 },
        { "path": "myFields.date", "name": "date", "type": "xsd:date", "filled": 1, "of_records": 1, "fill_percent": 100 },
        { "path": "myFields.notes", "name": "notes", "type": "unknown", "filled": 0, "of_records": 1, "fill_percent": 0 },
        { "path": "myFields.items.item[2].cost", "name": "cost", "type": "inferred", "filled": 1, "of_records": 1, "fill_percent": 100 }
      ]
    },
    {
      "solution_name": "Leave & <Request>",
      "solution_named": true,
      "versions": ["2"],
      "source_files": 1,
      "has_template_source": false,
      "record_count": 3,
      "leaf_values": 7,
      "field_count": 3,
      "source_bytes": 300,
      "date_min": "2023-12-31",
      "date_max": "2024-01-02",
      "dated_values": 2,
      "notes": [],
      "fields": [
        { "path": "leave.start", "name": "start", "type": "inferred", "filled": 3, "of_records": 3, "fill_percent": 100 },
        { "path": "leave.who", "name": "who", "type": "inferred", "filled": 2, "of_records": 3, "fill_percent": 66 },
        { "path": "leave@kind", "name": "leave@kind", "type": "inferred", "filled": 1, "of_records": 3, "fill_percent": 33 }
      ]
    }
  ],
  "unparsed_sources": [
    { "source_file": "bad.xml", "status": "unsupported", "reason": "Input was not a recognised InfoPath .xsn template or form-data XML." }
  ],
  "integrity": "Every source file in this scan was opened READ-ONLY and this run wrote nothing to it; the SHA-256 of each source, taken just before and just after it was read, matched, so no source changed while it was read. These checksums cover the reading of each file, not the whole run. All processing was local — there is no network path. Counts in this report are derived directly from the parsed form data: no figure is estimated or fabricated, and any source that could not be parsed is listed above with its reason rather than silently omitted. Field types come from each template's XSD schema; where only form data was available, types are marked as inferred. This tool is independent software and is not affiliated with, endorsed by, or connected to Microsoft Corporation."
}
)golden";

// The expected page for the small run. Names are HTML-escaped, 2970 bytes show as 2.9 KB and 2560
// as 2.5 KB, and bars scale the truncated percent to 60 pixels, so 66% gives 40px and 33% gives
// 20px.
constexpr std::string_view kSmallHtml = R"golden(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>InfoPath estate inventory</title>
<style>
body{font-family:-apple-system,Segoe UI,Arial,sans-serif;margin:2rem;color:#1a1a1a;max-width:1000px;}
h1{font-size:1.5rem;margin-bottom:0.2rem;} h2{font-size:1.15rem;margin-top:2rem;border-bottom:2px solid #e0e0e0;padding-bottom:0.2rem;}
h3{font-size:1.0rem;margin-top:1.5rem;}
.meta{color:#555;font-size:0.9rem;}
.cards{display:flex;flex-wrap:wrap;gap:1rem;margin:1rem 0;}
.card{border:1px solid #ddd;border-radius:8px;padding:0.8rem 1.2rem;min-width:150px;background:#fafafa;}
.card .n{font-size:1.8rem;font-weight:700;} .card .l{color:#555;font-size:0.85rem;}
table{border-collapse:collapse;margin:0.6rem 0 1.4rem;width:100%;}
th,td{border:1px solid #ccc;padding:5px 9px;text-align:left;font-size:0.88rem;vertical-align:top;}
th{background:#f4f4f4;} td.num{text-align:right;font-variant-numeric:tabular-nums;}
.bar{display:inline-block;height:0.7rem;background:#4a7;border-radius:2px;vertical-align:middle;margin-right:6px;}
.bar-bg{display:inline-block;width:60px;height:0.7rem;background:#eee;border-radius:2px;vertical-align:middle;margin-right:6px;}
.warn{color:#a40;} .none{color:#999;font-style:italic;}
.integrity{background:#f0f6ff;border:1px solid #cfe0ff;border-radius:8px;padding:0.8rem 1.2rem;margin:1.5rem 0;font-size:0.9rem;}
</style>
</head>
<body>
<h1>InfoPath form-library estate inventory</h1>
<p class="meta">Prepared by Quillmark 1.0.18 on 2024-03-07 — scan of <code>in</code>. Independent software; not affiliated with Microsoft Corporation.</p>
<h2>Executive summary</h2>
<div class="cards">
<div class="card"><div class="n">3</div><div class="l">distinct form templates</div></div>
<div class="card"><div class="n">5</div><div class="l">filled-in data records</div></div>
<div class="card"><div class="n">5</div><div class="l">source files scanned</div></div>
<div class="card"><div class="n">2.9 KB</div><div class="l">total data volume</div></div>
<div class="card"><div class="n"><span class="warn">1</span></div><div class="l">sources needing attention</div></div>
</div>
<h3>Templates at a glance</h3>
<table>
<tr><th>Form template (solution)</th><th>Version(s)</th><th>Fields</th><th>Records</th><th>Date range</th><th>Volume</th></tr>
<tr><td><span class="none">(no solution name recovered)</span></td><td><span class="none">unknown</span></td><td class="num">1</td><td class="num">1</td><td>not derivable from the data</td><td class="num">100 B</td></tr>
<tr><td>Expense Claim</td><td>1.0.0.10, 1.0.0.2</td><td class="num">4</td><td class="num">1</td><td>2024-03-05 (single date)</td><td class="num">2.5 KB</td></tr>
<tr><td>Leave &amp; &lt;Request&gt;</td><td>2</td><td class="num">3</td><td class="num">3</td><td>2023-12-31 to 2024-01-02</td><td class="num">300 B</td></tr>
</table>
<h2>Schema census by template</h2>
<h3><span class="none">(no solution name recovered)</span></h3>
<p class="meta">1 field(s), 1 record(s), 1 recovered data value(s), 100 B across 1 source file(s). Date range: not derivable from the data.</p>
<table>
<tr><th>Field</th><th>Type</th><th>Path</th><th>Fill rate</th></tr>
<tr><td>x</td><td>inferred</td><td><code>x</code></td><td><span class="bar-bg"><span class="bar" style="width:60px"></span></span>100% (1/1)</td></tr>
</table>
<h3>Expense Claim</h3>
<p class="meta">4 field(s), 1 record(s), 4 recovered data value(s), 2.5 KB across 2 source file(s). Date range: 2024-03-05 (single date).</p>
<p class="warn">Note: 2 field(s) here carry their declared XSD type; 2 further leaf path(s) were seen only in the form data (typically repeating/nested sections the flat schema walk did not enumerate) and are marked as inferred. All are listed so nothing is hidden.</p>
<table>
<tr><th>Field</th><th>Type</th><th>Path</th><th>Fill rate</th></tr>
<tr><td>amount</td><td>xsd:decimal</td><td><code>myFields.amount</code></td><td><span class="bar-bg"><span class="bar" style="width:60px"></span></span>100% (1/1)</td></tr>
<tr><td>date</td><td>xsd:date</td><td><code>myFields.date</code></td><td><span class="bar-bg"><span class="bar" style="width:60px"></span></span>100% (1/1)</td></tr>
<tr><td>notes</td><td>unknown</td><td><code>myFields.notes</code></td><td><span class="bar-bg"><span class="bar" style="width:0px"></span></span>0% (0/1)</td></tr>
<tr><td>cost</td><td>inferred</td><td><code>myFields.items.item[2].cost</code></td><td><span class="bar-bg"><span class="bar" style="width:60px"></span></span>100% (1/1)</td></tr>
</table>
<h3>Leave &amp; &lt;Request&gt;</h3>
<p class="meta">3 field(s), 3 record(s), 7 recovered data value(s), 300 B across 1 source file(s). Date range: 2023-12-31 to 2024-01-02.</p>
<table>
<tr><th>Field</th><th>Type</th><th>Path</th><th>Fill rate</th></tr>
<tr><td>start</td><td>inferred</td><td><code>leave.start</code></td><td><span class="bar-bg"><span class="bar" style="width:60px"></span></span>100% (3/3)</td></tr>
<tr><td>who</td><td>inferred</td><td><code>leave.who</code></td><td><span class="bar-bg"><span class="bar" style="width:40px"></span></span>66% (2/3)</td></tr>
<tr><td>leave@kind</td><td>inferred</td><td><code>leave@kind</code></td><td><span class="bar-bg"><span class="bar" style="width:20px"></span></span>33% (1/3)</td></tr>
</table>
<h2>What is recoverable, and in what format</h2>
<p>For every filled-in record in this estate, QuillmarkEngine produces:</p>
<ul>
<li><strong>CSV + JSON</strong> — the structured field data, ready for a records system or spreadsheet.</li>
<li><strong>HTML</strong> — a human-readable rendering of each form, with the original template views preserved.</li>
<li><strong>Archival PDF</strong> — one self-contained, printable PDF per record (see <code>archive-index.html</code> and the per-record <code>*-record-NNN.pdf</code> files in this export), each with a recovery-metadata footer an auditor accepts.</li>
</ul>
<p class="meta">The per-record archival PDFs and the record-level <code>archive-manifest.csv</code> / <code>archive-index.html</code> are produced by the same run that generated this inventory.</p>
<h2>Sources needing attention</h2>
<p>These source files could not be parsed. They are listed here in full — <strong>nothing is dropped silently</strong> and no count above includes them as recovered data.</p>
<table>
<tr><th>Source file</th><th>Status</th><th>Reason</th></tr>
<tr><td>bad.xml</td><td>unsupported</td><td>Input was not a recognised InfoPath .xsn template or form-data XML.</td></tr>
</table>
<div class="integrity"><strong>Integrity &amp; read-only statement.</strong> Every source file in this scan was opened READ-ONLY and this run wrote nothing to it; the SHA-256 of each source, taken just before and just after it was read, matched, so no source changed while it was read. These checksums cover the reading of each file, not the whole run. All processing was local — there is no network path. Counts in this report are derived directly from the parsed form data: no figure is estimated or fabricated, and any source that could not be parsed is listed above with its reason rather than silently omitted. Field types come from each template&#39;s XSD schema; where only form data was available, types are marked as inferred. This tool is independent software and is not affiliated with, endorsed by, or connected to Microsoft Corporation.</div>
</body>
</html>
)golden";

// The text must match the expected JSON exactly. Python's JSON parser then confirms key order,
// summary values, 14 members per template, the percents and the statement's ending; each
// expression reads the parsed document as v.
TEST(EstateFiles, JsonOfASmallRun) {
    const std::string text = render_estate_json(small_inventory());
    EXPECT_EQ(text, kSmallJson);
    EXPECT_EQ(test::python_json(text, "list(v.keys()), list(v['summary'].values())"),
              "['tool', 'report', 'version', 'input', 'recovered_date', 'summary', 'templates', "
              "'unparsed_sources', 'integrity'] [3, 5, 5, 1, 2970]\n");
    // The solution_named flags come back as Python booleans, which shows they were written as JSON
    // true and false, not as strings.
    EXPECT_EQ(
        test::python_json(
            text, "[(t['solution_name'], t['solution_named'], len(t)) for t in v['templates']]"),
        "[('(no solution name recovered)', False, 14), ('Expense Claim', True, 14), "
        "('Leave & <Request>', True, 14)]\n");
    EXPECT_EQ(test::python_json(
                  text, "[(f['path'], f['fill_percent']) for f in v['templates'][2]['fields']]"),
              "[('leave.start', 100), ('leave.who', 66), ('leave@kind', 33)]\n");
    EXPECT_EQ(
        test::python_json(text, "ascii(v['integrity'][-22:]), v['integrity'].count('\\u2014')"),
        "'Microsoft Corporation.' 1\n");
}

// A census too long to hold whole is written in pieces: the pieces are the whole text.
TEST(EstateFiles, PageAndJsonInPiecesAreTheWholeTexts) {
    EstateBuilder builder;
    for (int s = 0; s < 3; ++s) {
        FormRecord record;
        for (int f = 0; f < 400; ++f)
            record.push_back({"root.group[" + std::to_string(f) + "].value", "v & <w>"});
        builder.add_recovered("in/" + std::to_string(s) + ".xml", 1000, InputKind::FormData,
                              contents("Solution " + std::to_string(s), "1", {}, {record}), true);
        // With the flag false, these sources also bring the counted integrity text into both
        // renderings.
        builder.add_unparsed("in/bad" + std::to_string(s) + ".xml", 10, SourceStatus::Failed,
                             "broken", false);
    }
    const EstateInventory inventory = builder.build("in", "2024-03-07", "1.0.18");
    struct Case {
        const char* what;
        std::string whole;
        // Converting each renderer name to this function pointer type selects its sink-taking
        // overload.
        void (*render)(const EstateInventory&, TextSink&);
    };
    const Case cases[] = {
        {"page", render_estate_html(inventory), render_estate_html},
        {"json", render_estate_json(inventory), render_estate_json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::PiecesSink pieces(2048);
        c.render(inventory, pieces.sink());
        EXPECT_GT(pieces.pieces(), 10u);
        EXPECT_TRUE(pieces.joined() == c.whole);
    }
}

// An empty build prints every summary count as 0, each empty array as an opening bracket with the
// closing one on the next line, and the plain statement.
TEST(EstateFiles, JsonOfAnEmptyRunAndHostileTexts) {
    EXPECT_EQ(render_estate_json(EstateBuilder().build("in", "1970-01-01", "1.0.18")),
              "{\n"
              "  \"tool\": \"QuillmarkEngine\",\n"
              "  \"report\": \"estate-inventory\",\n"
              "  \"version\": \"1.0.18\",\n"
              "  \"input\": \"in\",\n"
              "  \"recovered_date\": \"1970-01-01\",\n"
              "  \"summary\": {\n"
              "    \"distinct_templates\": 0,\n"
              "    \"total_records\": 0,\n"
              "    \"source_files_scanned\": 0,\n"
              "    \"unparsed_sources\": 0,\n"
              "    \"total_source_bytes\": 0\n"
              "  },\n"
              "  \"templates\": [\n"
              "  ],\n"
              "  \"unparsed_sources\": [\n"
              "  ],\n"
              "  \"integrity\": \"" +
                  std::string(kStatement) +
                  "\"\n"
                  "}\n");

    EstateBuilder builder;
    builder.add_recovered("a.xsn", 1, InputKind::Template,
                          contents("say \"hi\" \\ \x01", "1", {}, {}), true);
    const std::string text = render_estate_json(builder.build("in\xff/x", "d", "v"));
    EXPECT_NE(text.find("      \"solution_name\": \"say \\\"hi\\\" \\\\ \\u0001\",\n"),
              std::string::npos);
    // A version list prints on one line, and an empty field list prints as two lines.
    EXPECT_NE(text.find("      \"versions\": [\"1\"],\n"), std::string::npos);
    EXPECT_NE(text.find("      \"fields\": [\n      ]\n"), std::string::npos);
    EXPECT_EQ(
        test::python_json(text, "ascii(v['input']), ascii(v['templates'][0]['solution_name'])"),
        "'in\\ufffd/x' 'say \"hi\" \\\\ \\x01'\n");
}

// Beyond the exact text, the parsed page is checked for the five card numbers, the first table
// row, the last three bar widths and the statement's ending.
TEST(EstateFiles, PageOfASmallRun) {
    const std::string html = render_estate_html(small_inventory());
    EXPECT_EQ(html, kSmallHtml);
    EXPECT_EQ(test::python_html(html, "[text(d) for d in v.iter('div') if d.get('class') == 'n']"),
              "['3', '5', '5', '2.9 KB', '1']\n");
    EXPECT_EQ(test::python_html(html, "[text(td) for td in v.iter('td')][:6]"),
              "['(no solution name recovered)', 'unknown', '1', '1', 'not "
              "derivable from the data', '100 B']\n");
    EXPECT_EQ(test::python_html(
                  html, "[s.get('style') for s in v.iter('span') if s.get('class') == 'bar'][-3:]"),
              "['width:60px', 'width:40px', 'width:20px']\n");
    EXPECT_EQ(test::python_html(html, "ascii(text(v.find('.//div[@class=\"integrity\"]'))[-22:])"),
              "'Microsoft Corporation.'\n");
}

// Template A has two sources and no fields. P has 3 + 98 = 101 records, with r.a filled once and
// r.b always empty.
TEST(EstateFiles, PageWithoutUnparsedSourcesOrFields) {
    EstateBuilder builder;
    builder.add_recovered("a.xsn", 1, InputKind::Template, contents("A", "1", {}, {}), true);
    builder.add_recovered("b.xml", 2, InputKind::FormData, contents("A", "2", {}, {}), true);
    builder.add_recovered(
        "c.xml", 1, InputKind::FormData,
        contents("P", std::nullopt, {}, {{{"r.a", "x"}}, {{"r.b", ""}}, {{"r.b", ""}}}), true);
    for (int i = 0; i < 98; ++i)
        builder.add_recovered("d.xml", 1, InputKind::FormData,
                              contents("P", std::nullopt, {}, {{{"r.b", ""}}}), true);
    const std::string html = render_estate_html(builder.build("in", "d", "v"));
    // The lowercase card label appears only on the attention card, which is left out when nothing
    // went unparsed.
    EXPECT_EQ(html.find("sources needing attention"), std::string::npos);
    EXPECT_NE(
        html.find("\n<p>None \xE2\x80\x94 every scanned source file parsed successfully.</p>\n"),
        std::string::npos);
    EXPECT_NE(
        html.find("\n<p class=\"none\">No schema fields were recovered for this template.</p>\n"),
        std::string::npos);
    // The versions of one template join with ", " in bytewise order.
    EXPECT_NE(html.find("<tr><td>A</td><td>1, 2</td>"), std::string::npos);
    // 1 of 101 records truncates to 0%; below, 1 of 100 is 1%, a 0.6-pixel bar rounded up to 1.
    EXPECT_NE(html.find("style=\"width:0px\"></span></span>0% (1/101)"), std::string::npos);
    // Four cards, because the attention card is omitted.
    EXPECT_EQ(
        test::python_html(html, "len([d for d in v.iter('div') if d.get('class') == 'card'])"),
        "4\n");

    // One record fewer makes 100 records, so 1 of 100 is exactly 1%.
    EstateBuilder one;
    one.add_recovered("c.xml", 1, InputKind::FormData,
                      contents("P", std::nullopt, {}, {{{"r.a", "x"}}}), true);
    for (int i = 0; i < 99; ++i)
        one.add_recovered("d.xml", 1, InputKind::FormData,
                          contents("P", std::nullopt, {}, {{{"r.b", ""}}}), true);
    EXPECT_NE(render_estate_html(one.build("in", "d", "v"))
                  .find("style=\"width:1px\"></span></span>1% (1/100)"),
              std::string::npos);
}

// ---- the PDF
// ----------------------------------------------------------------------------------------

struct DrawnText {
    // The counter drawn_texts keeps over content streams.
    std::size_t page;  // from 0
    // The translation of the text matrix that drew the text, in points; smaller y is further down
    // the page.
    double x, y;
    // A parenthesis in the text shows as "\(", which is why lookups below escape it.
    std::string text;  // the literal as written, escapes included
};

// Every "x y Tm (text) Tj" of the document's content streams, in order.
std::vector<DrawnText> drawn_texts(const std::string& pdf) {
    // Searches the raw bytes between stream markers, so only streams written uncompressed yield
    // texts.
    std::vector<DrawnText> out;
    std::size_t page = 0;
    std::size_t pos = 0;
    while ((pos = pdf.find("\nstream\n", pos)) != std::string::npos) {
        const std::size_t end = pdf.find("\nendstream", pos);
        // The offset 8 skips the "\nstream\n" marker itself.
        const std::string stream = pdf.substr(pos + 8, end - pos - 8);
        bool any = false;
        for (std::size_t at = 0; (at = stream.find(" Tm (", at)) != std::string::npos; at += 5) {
            // The position is read from the nearest "1 0 0 1 x y" matrix before the text.
            const std::size_t line = stream.rfind("1 0 0 1 ", at);
            double x = 0, y = 0;
            std::sscanf(stream.c_str() + line + 8, "%lf %lf", &x, &y);
            const std::size_t close = stream.find(") Tj ET", at);
            out.push_back({page, x, y, stream.substr(at + 5, close - at - 5)});
            any = true;
        }
        // Only a stream that draws text or moves to a point advances the page counter, so streams
        // with neither are not taken as pages.
        if (any || stream.find(" m ") != std::string::npos) ++page;
        pos = end;
    }
    return out;
}

// Returns the first drawn text that starts with the prefix, or null when none does.
const DrawnText* find_drawn(const std::vector<DrawnText>& texts, std::string_view start) {
    for (const auto& t : texts) {
        if (t.text.starts_with(start)) return &t;
    }
    return nullptr;
}

// The checks of validity, page count, metadata and extracted text need external PDF tools, so the
// test skips when they are absent.
TEST(EstatePdf, SmallRunSummary) {
    const std::string pdf = render_estate_pdf(small_inventory());
    const auto tools = test::inspect_pdf(pdf);
    if (!tools.tools_present) GTEST_SKIP() << "qpdf or poppler-utils missing";
    EXPECT_EQ(tools.qpdf_status, 0) << tools.qpdf_out;
    EXPECT_EQ(test::pdfinfo_field(tools.info, "Pages"), "1");
    EXPECT_EQ(test::pdfinfo_field(tools.info, "Title"),
              "InfoPath estate inventory \xE2\x80\x94 executive summary");
    EXPECT_EQ(test::pdfinfo_field(tools.info, "CreationDate"), "Thu Mar  7 00:00:00 2024 UTC");
    ASSERT_EQ(tools.pages.size(), 1u);
    // The extracted text has runs of white space collapsed, so wrapped lines can be matched as one
    // string.
    const std::string page = test::collapse_space(tools.pages[0]);
    for (const char* piece :
         {"InfoPath form-library estate inventory Prepared by Quillmark 1.0.18 on 2024-03-07 Scan "
          "of: in Executive summary Distinct form templates 3 Filled-in data records 5 Source "
          "files scanned 5 Total data volume 2.9 KB Sources needing attention 1 Templates ",
          "- (no solution name recovered) \xE2\x80\x94 1 field(s), 1 record(s), 100 B, range "
          "not derivable from the data - Expense Claim \xE2\x80\x94 4 field(s), 1 record(s), "
          "2.5 KB, range 2024-03-05 (single date) - Leave & <Request> \xE2\x80\x94 3 field(s), "
          "3 record(s), 300 B, range 2023-12-31 to 2024-01-02 Sources needing attention "
          "(listed, not dropped) - bad.xml [unsupported]: Input was not a recognised InfoPath "
          ".xsn template or form-data XML. Integrity & read-only statement Every source "
          "file in this scan was opened READ-ONLY",
          "connected to Microsoft Corporation."}) {
        EXPECT_NE(page.find(piece), std::string::npos) << piece << "\n" << page;
    }

    // The layout's fixed steps, from the title down.
    const auto texts = drawn_texts(pdf);
    // Baselines from the top of the page down. Section headings leave larger gaps, and one-line
    // template rows step 13.5 points, as from 600.89 to 587.39.
    const std::pair<std::string_view, double> rows[] = {
        {"InfoPath form-library", 777.89},
        {"Prepared by", 757.89},
        {"Scan of: in", 744.89},
        {"Executive summary", 710.89},
        {"Distinct form", 694.89},
        {"Sources needing attention", 638.89},
        {"Templates", 616.89},
        {"- \\(no solution", 600.89},
        {"- Expense", 587.39},
        {"Sources needing attention \\(", 552.39},
        {"- bad.xml", 537.39},
        {"Integrity", 516.39},
        {"Every source file", 503.39},
    };
    for (const auto& [start, y] : rows) {
        const auto* t = find_drawn(texts, start);
        ASSERT_NE(t, nullptr) << start;
        EXPECT_NEAR(t->y, y, 0.001) << start;
    }
    // The rule under the header block: a gray stroke at y 728.89 from x 50 to 545.28.
    EXPECT_NE(pdf.find("0.55 G 0.70 w 50.00 728.89 m 545.28 728.89 l S"), std::string::npos);
}

// With no templates, the Templates heading has no rows and the attention list follows it directly.
// 1536 bytes show as 1.5 KB.
TEST(EstatePdf, OneUnsupportedFile) {
    EstateBuilder builder;
    builder.add_unparsed("in/notes.xml", 1536, SourceStatus::Unsupported, std::string(kNotInfoPath),
                         true);
    const std::string pdf =
        render_estate_pdf(builder.build("in/notes.xml", "2024-03-07", "1.0.18"));
    const auto tools = test::inspect_pdf(pdf);
    if (!tools.tools_present) GTEST_SKIP() << "qpdf or poppler-utils missing";
    EXPECT_EQ(tools.qpdf_status, 0) << tools.qpdf_out;
    ASSERT_EQ(tools.pages.size(), 1u);
    const std::string page = test::collapse_space(tools.pages[0]);
    EXPECT_NE(page.find("Distinct form templates 0 Filled-in data records 0 Source files "
                        "scanned 1 Total data volume 1.5 KB Sources needing attention "
                        "1 Templates Sources needing attention (listed, not dropped) - "
                        "notes.xml [unsupported]: Input was not"),
              std::string::npos)
        << page;
}

TEST(EstatePdf, LongTemplateLineContinuesAtSixty) {
    EstateBuilder builder;
    std::string name;
    // 30 repeats of a 17-character phrase give a 510-character name.
    for (int i = 0; i < 30; ++i) name += "Quarterly budget ";
    builder.add_recovered("a.xml", 1, InputKind::FormData, contents(name, std::nullopt, {}, {}),
                          true);
    builder.add_recovered("b.xml", 1, InputKind::FormData, contents("Zed", std::nullopt, {}, {}),
                          true);
    const std::string pdf = render_estate_pdf(builder.build("in", "2024-03-07", "1.0.18"));
    const auto texts = drawn_texts(pdf);
    const auto first = std::find_if(texts.begin(), texts.end(), [](const DrawnText& t) {
        return t.text.starts_with("- Quarterly");
    });
    const auto next = std::find_if(texts.begin(), texts.end(),
                                   [](const DrawnText& t) { return t.text.starts_with("- Zed"); });
    ASSERT_NE(first, texts.end());
    ASSERT_NE(next, texts.end());
    ASSERT_GE(next - first, 3);  // the name alone needs more than two lines
    EXPECT_NEAR(first->x, 50.0, 0.001);
    // Each continuation line sits at x 60, 11.5 points below the one before it.
    for (auto line = first + 1; line != next; ++line) {
        EXPECT_NEAR(line->x, 60.0, 0.001) << line->text;
        EXPECT_NEAR(line->y, (line - 1)->y - 11.5, 0.001) << line->text;
    }
    // The summary after the name wraps along with it, so the range text ends the last line.
    EXPECT_TRUE((next - 1)->text.ends_with("range not derivable from the data"))
        << (next - 1)->text;
    // The next template follows 2 points below the last line.
    EXPECT_NEAR(next->x, 50.0, 0.001);
    EXPECT_NEAR(next->y, (next - 1)->y - 13.5, 0.001);
    const auto tools = test::inspect_pdf(pdf);
    if (!tools.tools_present) GTEST_SKIP() << "qpdf or poppler-utils missing";
    EXPECT_EQ(tools.qpdf_status, 0) << tools.qpdf_out;
}

TEST(EstatePdf, SectionHeadingThatDoesNotFitStartsTheNextPage) {
    // 37 one-line templates end page 1 at y 101.39: the attention heading (room 16 after 8 points)
    // moves to the top of page 2 instead of standing alone at the bottom.
    EstateBuilder builder;
    for (int i = 0; i < 37; ++i) {
        const std::string name = "Form " + std::to_string(100 + i);
        builder.add_recovered("a.xml", 1, InputKind::FormData, contents(name, std::nullopt, {}, {}),
                              true);
    }
    // One failed source makes the attention section, and so its heading, necessary.
    builder.add_unparsed("in/x.xml", 1, SourceStatus::Failed, "broken", true);
    const std::string pdf = render_estate_pdf(builder.build("in", "2024-03-07", "1.0.18"));
    const auto texts = drawn_texts(pdf);
    // The 37th form is the last row on page 1, 13.5 points above 101.39.
    const auto* last = find_drawn(texts, "- Form 136");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->page, 0u);
    EXPECT_NEAR(last->y, 114.89, 0.001);
    const auto* heading = find_drawn(texts, "Sources needing attention \\(");
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->page, 1u);
    // The moved heading takes the same top baseline as the title on page 1.
    EXPECT_NEAR(heading->y, 777.89, 0.001);

    const auto tools = test::inspect_pdf(pdf);
    if (!tools.tools_present) GTEST_SKIP() << "qpdf or poppler-utils missing";
    EXPECT_EQ(tools.qpdf_status, 0) << tools.qpdf_out;
    EXPECT_EQ(test::pdfinfo_field(tools.info, "Pages"), "2");
    ASSERT_EQ(tools.pages.size(), 2u);
    // Page 2 starts with the heading and its entry, and page 1 holds no copy of it.
    EXPECT_TRUE(test::collapse_space(tools.pages[1])
                    .starts_with(
                        "Sources needing attention (listed, not dropped) - x.xml [failed]: broken"))
        << tools.pages[1];
    EXPECT_EQ(test::collapse_space(tools.pages[0]).find("Sources needing attention ("),
              std::string::npos);
}

// The document byte for byte: one page, and a long scan path, long template lines, unverified
// sources and a page break before a heading.
TEST(EstatePdf, GoldenBytes) {
    std::string input = "in";
    // A 40-folder input path.
    for (int i = 0; i < 40; ++i) input += "/folder-" + std::to_string(i);
    EstateBuilder builder;
    std::string long_name;
    // A name of 12 repeats that include a non-ASCII character, long enough to wrap over several
    // lines.
    for (int i = 0; i < 12; ++i) long_name += "Quarterly budget \xCE\xA9 ";
    builder.add_recovered("a.xml", 1, InputKind::FormData,
                          contents(long_name, "1", {}, {{{"r.when", "2024-01-02"}}}), false);
    // 36 one-line templates with distinct sizes fill the page, so a later heading has to move to a
    // new page.
    for (int i = 0; i < 36; ++i) {
        const std::string name = "Form " + std::to_string(100 + i);
        builder.add_recovered("b.xml", 1000 + i, InputKind::FormData,
                              contents(name, std::nullopt, {}, {}), true);
    }
    // A 300-character reason wraps inside the attention list.
    builder.add_unparsed("in/x.xml", 1, SourceStatus::Failed, "broken: " + std::string(300, 'z'),
                         true);
    // A file name with a tab and a non-ASCII byte pair. This source and a.xml are the two
    // unverified sources, so the counted statement is drawn.
    builder.add_unparsed("in/caf\xC3\xA9\tnotes.xml", 1536, SourceStatus::Unsupported,
                         std::string(kNotInfoPath), false);
    const struct {
        const char* golden;
        EstateInventory inventory;
    } cases[] = {
        {"estate_inventory_small.pdf", small_inventory()},
        {"estate_inventory_pages.pdf", builder.build(input, "2024-03-07", "1.0.18")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        test::expect_golden_bytes(render_estate_pdf(c.inventory), c.golden);
    }
}

// An input path of 800 folders is far longer than a page, so it must wrap over pages without
// drawing below y 50 or above the top baseline.
TEST(EstatePdf, VeryLongInputPathStaysOnThePages) {
    std::string input;
    for (int i = 0; i < 800; ++i) input += "folder" + std::to_string(i) + "/";
    input += "end";
    const std::string pdf = render_estate_pdf(EstateBuilder().build(input, "2024-03-07", "1.0.18"));
    const auto texts = drawn_texts(pdf);
    ASSERT_FALSE(texts.empty());
    for (const auto& t : texts) {
        EXPECT_GT(t.y, 50.0) << t.text;
        EXPECT_LE(t.y, 777.89 + 0.001) << t.text;
    }
    const auto* summary = find_drawn(texts, "Executive summary");
    ASSERT_NE(summary, nullptr);
    // The path alone pushes the summary to page 2 or later.
    EXPECT_GE(summary->page, 1u);

    const auto tools = test::inspect_pdf(pdf);
    if (!tools.tools_present) GTEST_SKIP() << "qpdf or poppler-utils missing";
    EXPECT_EQ(tools.qpdf_status, 0) << tools.qpdf_out;
    std::string all;
    for (const auto& page : tools.pages) all += page;
    // Dropping spaces and newlines undoes the wrapping, so the whole path must appear unbroken
    // between its label and the next heading.
    std::string letters;
    for (const char c : all) {
        if (c != ' ' && c != '\n') letters += c;
    }
    EXPECT_NE(letters.find("Scanof:" + input + "Executivesummary"), std::string::npos);
}

// ---- publishing
// -----------------------------------------------------------------------------------

TEST(EstateFiles, PublishesPageJsonAndPdfInOrderWithoutOverwriting) {
    // write_estate_inventory creates the missing folders and returns the written paths in order:
    // page, JSON, PDF.
    Publisher publisher;
    test::TempDir dir;
    const auto out = dir / "export" / "deeper";
    const EstateInventory inv = small_inventory();
    const auto first = write_estate_inventory(publisher, inv, out, true);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(*first, (std::vector<std::filesystem::path>{out / "estate-inventory.html",
                                                          out / "estate-inventory.json",
                                                          out / "estate-inventory.pdf"}));
    // The files hold exactly the one-string renderings.
    EXPECT_EQ(test::read_file(out / "estate-inventory.json"), kSmallJson);
    EXPECT_EQ(test::read_file(out / "estate-inventory.html"), kSmallHtml);
    EXPECT_EQ(test::read_file(out / "estate-inventory.pdf"), render_estate_pdf(inv));

    // With the flag false, no PDF is written. The existing names are kept, the new files take a "
    // (2)" suffix, and the first JSON is left untouched.
    const auto second =
        write_estate_inventory(publisher, EstateBuilder().build("in", "d", "v"), out, false);
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(*second, (std::vector<std::filesystem::path>{out / "estate-inventory (2).html",
                                                           out / "estate-inventory (2).json"}));
    EXPECT_EQ(test::read_file(out / "estate-inventory.json"), kSmallJson);
    EXPECT_FALSE(std::filesystem::exists(out / "estate-inventory (2).pdf"));
}

// A regular file where a folder is needed makes folder creation fail with ENOTDIR, reported as a
// Save error naming the requested output folder.
TEST(EstateFiles, FolderThatCannotBeCreatedIsASaveError) {
    Publisher publisher;
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    const auto r = write_estate_inventory(publisher, small_inventory(), dir / "file" / "out", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Save);
    EXPECT_EQ(r.error().path(), dir / "file" / "out");
    EXPECT_EQ(r.error().system().code, ENOTDIR);
}

}  // namespace
}  // namespace qm
