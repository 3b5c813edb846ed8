// The estate search: finds a piece of text, letter case ignored, among the field values that
// earlier recovery runs published in their per-source JSON exports. The receipt of each export
// folder decides which sources count; forms are never opened and nothing is written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artefact/tool_error.hpp"

namespace qm {

// The error of load_search_corpus, about one folder's receipt (its path: the folder joined with
// "recovery-receipt.json"): "could not read {path}: {message}" or "{path} is not a valid receipt:
// {message}".
struct SearchErrorWords {
    enum class Kind : std::uint8_t { Read, Invalid };
    static constexpr std::string_view kUnreadable = "could not read ";
    static constexpr std::string_view kNotValid = " is not a valid receipt: ";
};
using SearchError = ToolError<SearchErrorWords>;

// One hit: a copy of the searchable value that matched, with its citation.
struct SearchMatch {
    std::string
        template_name;        // the record file's solution name, or "(no solution name recovered)"
    std::string source_path;  // as the receipt recorded it; "" when it gives none
    std::string output_file;  // the chosen output's recorded "path"
    std::string field_path;   // the member key in the record
    std::string value;        // the recovered text, or an attachment's file name; unchanged
    std::uint64_t record_index = 0;  // 0-based position in the record file's "records"
    std::uint64_t folder = 0;        // the position in `directories` of the folder it was read from
};

// A recovered source whose records are not in the corpus: the folder whose receipt lists it, its
// recorded path, and why (no per-source JSON export listed, or the first one listed could not be
// read, no longer has the SHA-256 the receipt recorded for it, or holds no "records" array).
struct SkippedSource {
    std::filesystem::path export_dir;
    std::string source_path;
    std::string reason;
    friend bool operator==(const SkippedSource&, const SkippedSource&) = default;
};

// One searchable value. The citation texts repeat across thousands of values, so they are kept
// once each in EstateCorpus::strings and referred to by number; the value and its search form
// (search_form: lower-cased, final sigma folded; taken once, when the corpus is built) are spans
// of EstateCorpus::text.
struct CorpusValue {
    std::uint32_t template_ref = 0;
    std::uint32_t source_ref = 0;
    std::uint32_t output_ref = 0;
    std::uint32_t field_ref = 0;
    std::uint32_t folder = 0;  // position in EstateCorpus::directories
    std::uint64_t record_index = 0;
    std::size_t value_at = 0, value_bytes = 0;
    std::size_t lowered_at = 0, lowered_bytes = 0;
};

struct EstateCorpus {
    std::vector<std::filesystem::path> directories;  // as given, in order
    std::vector<CorpusValue> values;                 // corpus order
    std::set<std::string> template_names;            // of the sources whose record file was found
    std::uint64_t record_count = 0;  // distinct (folder, source path, position) records
    // The recovered sources that add nothing because no per-source JSON export of theirs could be
    // used, in corpus order.
    std::vector<SkippedSource> skipped_sources;
    std::vector<std::string> strings;  // the interned citation texts
    std::string text;                  // every value and lowered value, back to back

    std::string_view value(const CorpusValue& v) const {
        return std::string_view(text).substr(v.value_at, v.value_bytes);
    }
    std::string_view lowered(const CorpusValue& v) const {
        return std::string_view(text).substr(v.lowered_at, v.lowered_bytes);
    }
    SearchMatch match(const CorpusValue& v) const;
};

struct SearchReport {
    std::vector<std::filesystem::path> directories;
    std::string query;                 // exactly as passed, untrimmed
    std::vector<SearchMatch> matches;  // corpus order
    std::uint64_t records_searched = 0;
    std::uint64_t templates_searched = 0;
    std::uint64_t fields_searched = 0;
    std::vector<SkippedSource> skipped_sources;  // a copy of the corpus's
};

// Reads every folder's receipt and, for each recovered source, its first usable per-source JSON
// output: one whose bytes still have the SHA-256 the receipt recorded for it
// (read_recorded_as_run_left_it) and that holds a "records" array. Each folder is opened once (the
// empty path is the current folder) and its receipt and record files are opened from it, the
// recorded paths beneath it (RunFolder::open_recorded) and only to regular files; JSON files above
// kArtefactMaxBytes are passed over. A recovered source without a usable one is named in
// `skipped_sources` with the reason its first ".json" output gave. Errors: the first receipt that
// cannot be read (Read), is not JSON or has no "sources" array (Invalid); nothing from earlier
// folders survives.
std::expected<EstateCorpus, SearchError> load_search_corpus(
    std::span<const std::filesystem::path> directories);

// The query trimmed of Unicode white space and lower-cased (full default mapping, final sigma),
// matched as a contiguous run of bytes inside each lower-cased value, final sigma and small sigma
// counting as one letter on both sides (search_form). An empty term matches nothing.
SearchReport search_corpus(const EstateCorpus& corpus, std::string_view query);

// The number of distinct records among the matches: (folder position, source path, record
// index), counted as records_searched counts them, so that a record found in two folders (or in
// one folder given twice) counts twice.
std::uint64_t count_matched_records(std::span<const SearchMatch> matches);

// The "estate-search" JSON document, ending with LF. Each match names the export folder it was
// read from ("export_dir"). When sources were skipped, the completeness sentence and the
// statement's sentence about the corpus say so. Its last member, "skipped_sources", lists the
// skipped sources, each with its folder, path and reason (an empty array when none was skipped).
std::string search_json(const SearchReport& report);

// The "Search methodology" note, every line ending with LF. The folders and the matches' template
// names, paths and output files are written through line_safe_text, the query and the values
// quoted (quoted_text), so that none of them can add a line.
std::string search_methodology_text(const SearchReport& report);

}  // namespace qm
