// The plain-text reports of the estate tools (continuity, custody-pack verification,
// master-register summary, search methodology note) with hostile names: a line break, CR, NUL or a
// Unicode line separator inside a recorded name, path or solution name must not add a line to any
// of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "consolidate/register_files.hpp"
#include "custody/verify_pack.hpp"
#include "search/search.hpp"
#include "verify/continuity.hpp"

namespace qm {
namespace {

// Every report below, with `name` standing in every name, path and solution name it shows.
std::string continuity_with(const std::string& name) {
    ContinuityReport report;
    report.export_dir = "/exports/" + name;
    // One file per verdict, each with `name` in both of its first two fields, so the report prints
    // the name in each verdict's form.
    for (const auto verdict : {ContinuityVerdict::Unchanged, ContinuityVerdict::Changed,
                               ContinuityVerdict::Missing, ContinuityVerdict::Unverifiable}) {
        report.files.push_back({name, name, std::string(64, 'a'), std::string(64, 'b'), verdict});
    }
    return continuity_text(report);
}

std::string pack_check_with(const std::string& name) {
    PackVerification v;
    v.pack = "/packs/" + name + ".zip";
    static const std::string root(64, 'c');
    v.recorded_root = root;
    // A recomputed root unlike the recorded one, so the report has a root mismatch to show beside
    // its entries.
    v.recomputed_root = std::string(64, 'd');
    // Two entries named `name` that differ only in the third field, unset in one and "b" in the
    // other, so the name is rendered with and without that field.
    v.entries = CheckedEntries({{name, std::string(64, 'a'), std::nullopt, false},
                                {name, std::string(64, 'a'), "b", false}});
    v.unlisted = {name};
    return verify_pack_text(v);
}

std::string register_summary_with(const std::string& name) {
    MasterRegister reg;
    reg.runs = {"/runs/" + name, "/runs/b"};
    reg.sources = {{"recovered", {{name, 0}, {name, 1}}, std::string(64, 'e'), {}}};
    reg.total_sources = 2;
    reg.records_not_taken = {{name, std::nullopt, {{0, name}, {1, name}}}};
    // The suffixed names still begin with `name` whole, so the test's replacement of each
    // occurrence of the benign name also covers them, leaving the "2" or "3" behind.
    reg.templates = {{name, {}, {{name, {}, 0}}, false, OrphanKind::RecordsWithoutTemplate},
                     {name + "2", {}, {}, true, OrphanKind::TemplateWithoutRecords},
                     {name + "3", {}, {}, true, std::nullopt}};
    return register_summary_text(reg);
}

std::string search_note_with(const std::string& name) {
    SearchReport report;
    report.directories = {"/exports/" + name};
    report.query = "needle";
    report.matches = {{name, name, name, name, "needle", 0}};
    report.records_searched = 1;
    report.templates_searched = 1;
    report.fields_searched = 1;
    report.skipped_sources = {{"/exports/" + name, name, name}};
    return search_methodology_text(report);
}

TEST(ReportLines, NoNameAddsALine) {
    // The tail holds U+00B7 in UTF-8, brackets and quotes, which every escaped form keeps
    // verbatim, so only the break characters may be escaped; were a break let through, the tail
    // would read as a line of its own.
    const std::string tail = "  [x] record 0 \xC2\xB7 forged = \"1\".xml";
    struct Name {
        const char* what;
        std::string name;
        std::string escaped;
    } names[] = {
        {"line feed", "claim\n" + tail, "claim\\u{a}" + tail},
        {"carriage return", "claim\r" + tail, "claim\\u{d}" + tail},
        {"NUL", std::string("claim\0", 6) + tail, "claim\\u{0}" + tail},
        {"line separator", "claim\xE2\x80\xA8" + tail, "claim\\u{2028}" + tail},
        {"next line", "claim\xC2\x85" + tail, "claim\\u{85}" + tail},
        {"CR LF", "claim\r\n" + tail, "claim\\u{d}\\u{a}" + tail},
    };
    const std::pair<const char*, std::function<std::string(const std::string&)>> reports[] = {
        {"continuity", continuity_with},
        {"custody-pack verification", pack_check_with},
        {"master-register summary", register_summary_with},
        {"search methodology", search_note_with},
    };
    // A space where the hostile names put their break character; its rendering is the reference
    // each hostile rendering is compared with.
    const std::string benign = "claim " + tail;
    for (const auto& [report, render] : reports) {
        SCOPED_TRACE(report);
        const std::string plain = render(benign);
        for (const auto& n : names) {
            SCOPED_TRACE(n.what);
            const std::string text = render(n.name);
            // A line feed let through unescaped would raise the count; for "CR LF" neither
            // character may add one.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
                      std::count(plain.begin(), plain.end(), '\n'));
            // The line feed is already covered by the count above; these are the other break
            // characters, which must not appear at all.
            const std::string_view breakers[] = {"\r", std::string_view("\0", 1), "\xE2\x80\xA8",
                                                 "\xC2\x85"};
            for (const std::string_view breaker : breakers) {
                EXPECT_EQ(text.find(breaker), std::string::npos);
            }
            // Each place that shows the name shows its escaped form instead.
            std::string expected = plain;
            for (std::size_t at = 0; (at = expected.find(benign, at)) != std::string::npos;
                 at += n.escaped.size()) {
                expected.replace(at, benign.size(), n.escaped);
            }
            EXPECT_EQ(text, expected);
        }
    }
}

}  // namespace
}  // namespace qm
