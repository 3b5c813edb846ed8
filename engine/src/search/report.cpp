/*
 * Renders a SearchReport as the "estate-search" JSON document and as the plain-text methodology
 * note. Both share the match-kind phrase, the completeness sentence and the statement. The
 * statement's sentence about the corpus switches on whether any source was skipped. folder_text
 * turns a match's folder position back into its directory.
 */
#include <string_view>

#include "base/text.hpp"
#include "format/writing.hpp"
#include "search/search.hpp"
#include "search/unicode.hpp"

namespace qm {

namespace {

// The same phrase appears as "match_kind" in the JSON and as the method line in the note.
constexpr std::string_view kMatchKind =
    "case-insensitive substring match over recovered field values";

constexpr std::string_view kStatementLead =
    "This report states facts about a search over recovered form data: the size of the corpus "
    "searched, the exact query, and every recovered value that contains the query term, each cited "
    "by template, source file, record, output file, and field path. ";
constexpr std::string_view kWholeCorpus =
    "The corpus is exactly the set of records the wrenfold run recorded as recovered in its "
    "receipt.";
constexpr std::string_view kCorpusLessSkipped =
    "The corpus is the set of records the wrenfold run recorded as recovered in its receipt, "
    "except those of the skipped sources listed with their reasons.";
constexpr std::string_view kStatementEnd =
    " The search is a plain text-substring match; it draws no conclusion about the meaning, "
    "completeness, admissibility, or standing of any record. All searching is local and "
    "read-only.";

// The statement; the sentence about the corpus says when sources were skipped.
std::string statement(const SearchReport& report) {
    // The lead ends with a space and the closing part begins with one, so the three sentences join
    // without doubled or missing spaces.
    std::string out(kStatementLead);
    out += report.skipped_sources.empty() ? kWholeCorpus : kCorpusLessSkipped;
    out += kStatementEnd;
    return out;
}

// For example, 12 records across 2 templates with none skipped gives: "Every one of the 12
// record(s) in this corpus (across 2 template(s)) was examined for the query; none was skipped or
// sampled." The closing disclaimer follows.
std::string completeness(const SearchReport& report) {
    std::string out = "Every one of the " + decimal(report.records_searched) +
                      " record(s) in this corpus (across " + decimal(report.templates_searched) +
                      " template(s)) was examined for the query; ";
    if (report.skipped_sources.empty()) {
        out += "none was skipped or sampled.";
    } else {
        out += "none was sampled. Skipped: " +
               decimal(static_cast<std::uint64_t>(report.skipped_sources.size())) +
               " recovered source(s) whose per-source JSON export could not be read, is not the "
               "one the receipt recorded, or holds no records (each is listed with its reason); "
               "their records are not in this corpus.";
    }
    return out +
           " This is a factual statement about the search, not a claim about the completeness "
           "or standing of the recovered data.";
}

// The folder at `position` of the report's folders, as text ("" for a position it does not hold).
std::string folder_text(const SearchReport& report, std::uint64_t position) {
    // Matches take their folder position from the corpus's directories, so the position is in
    // range when the report's directories are a copy of the corpus's.
    return position < report.directories.size() ? path_text(report.directories[position])
                                                : std::string();
}

}  // namespace

// Members are written in a fixed order with indents of 2, 4 and 6 spaces. "skipped_sources" is
// last, and it is present as an empty array when nothing was skipped.
std::string search_json(const SearchReport& report) {
    JsonLines json;
    json.line(0, "{", true);
    json.string_member(2, "report", "estate-search");
    json.open(2, "corpus", '{');
    json.open(4, "directories", '[');
    for (std::size_t i = 0; i < report.directories.size(); ++i) {
        // true is passed only for the last directory, as it is for the last member of each object
        // below.
        json.line(6, json_string(path_text(report.directories[i])),
                  i + 1 == report.directories.size());
    }
    json.line(4, "]");
    json.member(4, "records_searched", decimal(report.records_searched));
    json.member(4, "templates_searched", decimal(report.templates_searched));
    json.member(4, "fields_searched", decimal(report.fields_searched), true);
    json.line(2, "}");
    json.string_member(2, "query", report.query);
    json.string_member(2, "match_kind", kMatchKind);
    json.open(2, "summary", '{');
    // match_count counts matched values, and matched_records counts distinct records. Two matching
    // fields of one record give 2 and 1.
    json.member(4, "match_count", decimal(static_cast<std::uint64_t>(report.matches.size())));
    json.member(4, "matched_records", decimal(count_matched_records(report.matches)), true);
    json.line(2, "}");
    // The lambda captures the report only to turn each match's folder position into its export_dir
    // text.
    json.object_array(2, "matches", report.matches, [&report](JsonLines& j, const SearchMatch& m) {
        j.string_member(6, "template", m.template_name);
        j.string_member(6, "source_path", m.source_path);
        j.string_member(6, "export_dir", folder_text(report, m.folder));
        j.string_member(6, "output_file", m.output_file);
        j.member(6, "record_index", decimal(m.record_index));
        j.string_member(6, "field_path", m.field_path);
        j.string_member(6, "value", m.value, true);
    });
    json.string_member(2, "completeness", completeness(report));
    json.string_member(2, "statement", statement(report));
    // The trailing true marks this array as the document's last member.
    json.object_array(
        2, "skipped_sources", report.skipped_sources,
        [](JsonLines& j, const SkippedSource& skipped) {
            j.string_member(6, "export_dir", path_text(skipped.export_dir));
            j.string_member(6, "source_path", skipped.source_path);
            j.string_member(6, "reason", skipped.reason, true);
        },
        true);
    json.line(0, "}", true);
    return json.take();
}

// Each underline is as long as its heading: "Search methodology" has 18 characters, "Corpus
// searched" 15 and "Completeness" 12.
std::string search_methodology_text(const SearchReport& report) {
    std::string out = "Search methodology\n" + std::string(18, '=') + "\n\n";
    out += "Corpus searched\n" + std::string(15, '-') + "\n";
    for (const auto& dir : report.directories)
        out += "  export directory: " + line_safe_path(dir) + "\n";
    out += "  " + decimal(report.records_searched) + " record(s) across " +
           decimal(report.templates_searched) + " template(s); " + decimal(report.fields_searched) +
           " field value(s) examined.\n";
    for (const SkippedSource& skipped : report.skipped_sources) {
        out += "  skipped source: " + line_safe_text(skipped.source_path) + " in " +
               line_safe_path(skipped.export_dir) + ": " + line_safe_text(skipped.reason) + "\n";
    }
    out += '\n';
    // The query is shown untrimmed, exactly as passed, with quoted_text escaping anything that
    // could break or hide a line.
    out += "Query\n-----\n  term: " + quoted_text(report.query) +
           "\n  method: " + std::string(kMatchKind) + ".\n\n";
    out += "Result\n------\n  " + decimal(static_cast<std::uint64_t>(report.matches.size())) +
           " match(es) in " + decimal(count_matched_records(report.matches)) + " record(s).\n\n";
    // This branch is also taken when the query trims to nothing, since such a term matches no
    // value.
    if (report.matches.empty()) {
        out += "  No recovered value in the corpus contains the query term.\n\n";
    } else {
        for (const SearchMatch& m : report.matches) {
            out += "  [" + line_safe_text(m.template_name) + "] record " + decimal(m.record_index) +
                   " \xC2\xB7 " + line_safe_text(m.field_path) + " = " + quoted_text(m.value) +
                   "\n";
            out += "        source: " + line_safe_text(m.source_path) +
                   " \xC2\xB7 output: " + line_safe_text(m.output_file) + " in " +
                   line_safe_text(folder_text(report, m.folder)) + "\n";
        }
        out += '\n';
    }
    // The note ends with the same completeness sentence and statement as the JSON document.
    out += "Completeness\n" + std::string(12, '-') + "\n  " + completeness(report) + "\n\n";
    out += statement(report);
    out += '\n';
    return out;
}

}  // namespace qm
