/*
 * Builds the estate search corpus from the receipts of export folders, then searches it.
 * load_search_corpus reads each folder's receipt, keeps only the sources whose disposition is the
 * recovered status word, and picks each one's record file through choose_record_file. It feeds
 * every string member, or attachment file name, of each record to a CorpusBuilder. The builder
 * interns the citation texts and appends each value, plus its lowered form when that differs, to
 * the corpus's one shared text. search_corpus puts the query in search form once and scans every
 * value's lowered span; count_matched_records then counts the distinct records among the hits.
 */
#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "artefact/run_folder.hpp"
#include "base/text.hpp"
#include "model/records.hpp"
#include "search/search.hpp"
#include "search/unicode.hpp"

namespace qm {

namespace fs = std::filesystem;

// The four refs are positions in `strings` handed out by CorpusBuilder::intern, and the value is
// copied out of the shared text, so the match stays valid after the corpus is gone.
SearchMatch EstateCorpus::match(const CorpusValue& v) const {
    return SearchMatch{strings[v.template_ref],
                       strings[v.source_ref],
                       strings[v.output_ref],
                       strings[v.field_ref],
                       std::string(value(v)),
                       v.record_index,
                       v.folder};
}

namespace {

// A single byte at or above 0x80 sends the value through search_form instead of the byte-wise
// lowering.
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Builds a corpus: interns the citation texts and keeps each value with its search form
// (lower-cased, final sigma folded).
class CorpusBuilder {
public:
    explicit CorpusBuilder(EstateCorpus& corpus) : corpus_(corpus) {}

    // Text already seen returns its first number; new text is appended to corpus.strings under the
    // next position. For example, interning "a", "b", "a" gives 0, 1, 0.
    std::uint32_t intern(std::string_view text) {
        const auto found = refs_.find(text);
        if (found != refs_.end()) return found->second;
        const auto ref = static_cast<std::uint32_t>(corpus_.strings.size());
        corpus_.strings.emplace_back(text);
        refs_.emplace(std::string(text), ref);
        return ref;
    }

    // The value always goes into the shared text. A lowered copy is added only when lowering
    // changes it. For example, "Ab" on an empty text gives value_at 0 and bytes 2, then "ab" at
    // lowered_at 2. "ab" alone gives one span at 0 that serves both.
    void add_value(CorpusValue v, std::string_view text) {
        v.value_at = corpus_.text.size();
        v.value_bytes = text.size();
        corpus_.text.append(text);
        v.lowered_at = v.value_at;  // already in search form: one copy serves both
        v.lowered_bytes = text.size();
        if (is_ascii(text)) {
            // ASCII lowers byte by byte, as the full mapping does; most values take this way.
            if (std::any_of(text.begin(), text.end(),
                            [](char c) { return c >= 'A' && c <= 'Z'; })) {
                v.lowered_at = corpus_.text.size();
                corpus_.text.append(text);
                // Only the copy starting at lowered_at is rewritten, so the value's own bytes keep
                // their case.
                for (std::size_t i = v.lowered_at; i < corpus_.text.size(); ++i) {
                    char& c = corpus_.text[i];
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                }
            }
        } else {
            // The search form can change the byte length (U+0130, two bytes, lowers to three), so
            // lowered_bytes comes from the result, not from the value.
            const std::string lowered = search_form(text);
            if (lowered != text) {
                v.lowered_at = corpus_.text.size();
                v.lowered_bytes = lowered.size();
                corpus_.text.append(lowered);
            }
        }
        // v carries the citation refs chosen by the caller. Values are kept in the order they are
        // added, which becomes the order of the report's matches.
        corpus_.values.push_back(v);
    }

    // A source of folder `folder` whose record file holds `records` elements.
    void count_records(std::size_t folder, std::uint32_t source_ref, std::uint64_t records) {
        // Only the largest count per (folder, interned source path) pair is kept. A source path
        // listed twice in one receipt, with lists of 3 and 5 records, therefore adds 5, not 8.
        auto& seen = records_[{folder, source_ref}];
        if (records > seen) seen = records;
    }

    // Call this once, after every source is added: the sums are added onto record_count, so a
    // second call would count every record again.
    void finish() {
        // Each (folder, source path) pair saw the positions 0 .. n-1 of its longest record list.
        for (const auto& [key, records] : records_) corpus_.record_count += records;
    }

private:
    // is_transparent, together with std::equal_to<>, lets refs_.find take a string_view without
    // building a std::string first.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    EstateCorpus& corpus_;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> refs_;
    std::map<std::pair<std::size_t, std::uint32_t>, std::uint64_t> records_;
};

// The suffix is compared case-insensitively, so "A.JSON" qualifies. A path shorter than five bytes
// never does.
bool ends_with_json(std::string_view path) {
    return path.size() >= 5 && ascii_lower(path.substr(path.size() - 5)) == ".json";
}

// The first output of a source that names a per-source JSON export as the run left it, with a
// "records" array; or why there is none (the reason of the first ".json" output tried).
struct RecordFile {
    std::string_view output_path;
    JsonValue document;
};
// Outputs are tried in listed order, and the first ".json" one that read_record_file accepts wins.
// Only the first failure's reason is kept. A null or non-array outputs member yields the "lists no
// per-source JSON export" reason.
std::expected<RecordFile, std::string> choose_record_file(const RunFolder& folder,
                                                          const JsonValue* outputs) {
    std::optional<std::string> reason;
    const JsonArray* listed = outputs != nullptr ? outputs->as_array() : nullptr;
    for (const JsonValue& output :
         listed != nullptr ? std::span(*listed) : std::span<const JsonValue>{}) {
        const auto path = text_member(output, "path");
        if (!path || !ends_with_json(*path)) continue;
        // An output with no recorded "sha256" is read against the empty digest.
        auto document = read_record_file(folder, *path, text_member(output, "sha256").value_or(""));
        if (document) return RecordFile{*path, std::move(*document)};
        if (!reason) reason = std::move(document.error());
    }
    return std::unexpected(reason.value_or("the receipt lists no per-source JSON export for it"));
}

// A member's searchable text: a string, or the file name of a decoded attachment.
std::optional<std::string_view> searchable_text(const JsonValue& value) {
    // Any other value, such as a number or an object without an "attachment" object holding a text
    // "file_name", yields no text and is not searched.
    if (const auto text = value.as_str()) return text;
    const JsonValue* attachment = value.get("attachment");
    if (attachment == nullptr || attachment->as_object() == nullptr) return std::nullopt;
    return text_member(*attachment, "file_name");
}

}  // namespace

// Folders are read in the order given, and each index i becomes the value's folder position. The
// first unreadable or invalid receipt returns its error, and everything gathered from earlier
// folders is dropped.
std::expected<EstateCorpus, SearchError> load_search_corpus(std::span<const fs::path> directories) {
    EstateCorpus corpus;
    corpus.directories.assign(directories.begin(), directories.end());
    CorpusBuilder builder(corpus);
    for (std::size_t i = 0; i < directories.size(); ++i) {
        const RunFolder folder(directories[i]);
        const auto receipt = read_folder_receipt(folder);
        if (!receipt) return std::unexpected(receipt.error().as<SearchErrorWords>());
        for (const JsonValue& source : receipt_sources(*receipt)) {
            // Sources of any other disposition are neither searched nor listed as skipped.
            if (text_member(source, "disposition") != status_word(SourceStatus::Recovered))
                continue;
            const std::string_view source_path = text_member(source, "source_path").value_or("");
            const auto record_file = choose_record_file(folder, source.get("outputs"));
            if (!record_file) {
                // Recovered, yet none of its records can be searched: the report says so and why.
                corpus.skipped_sources.push_back(
                    {directories[i], std::string(source_path), record_file.error()});
                continue;
            }

            const std::string_view solution =
                text_member(record_file->document, "solution_name").value_or("");
            // A missing or empty solution name falls back to kNoSolutionName, so all such sources
            // count as one template in template_names.
            const std::string_view template_name = solution.empty() ? kNoSolutionName : solution;
            corpus.template_names.emplace(template_name);
            // One CorpusValue is reused for the whole source; only record_index and field_ref
            // change in the loops below.
            CorpusValue cited;
            cited.folder = static_cast<std::uint32_t>(i);
            cited.template_ref = builder.intern(template_name);
            cited.source_ref = builder.intern(source_path);
            cited.output_ref = builder.intern(record_file->output_path);
            const JsonArray& records = *record_file->document.get("records")->as_array();
            // Every element of "records" is counted, including non-object ones that the loop
            // skips, so records_searched can include records with no searchable field.
            builder.count_records(i, cited.source_ref, records.size());
            for (std::size_t k = 0; k < records.size(); ++k) {
                const JsonObject* members = records[k].as_object();
                if (members == nullptr) continue;
                cited.record_index = k;
                // Each member with searchable text adds one value, cited by its key as the field
                // path.
                for (const auto& [key, value] : *members) {
                    const auto text = searchable_text(value);
                    if (!text) continue;
                    cited.field_ref = builder.intern(key);
                    builder.add_value(cited, *text);
                }
            }
        }
    }
    builder.finish();
    return corpus;
}

// The counts and skipped sources are copied before the term is checked, so a blank query still
// reports the corpus. A value appears at most once among the matches, however many times it holds
// the term.
SearchReport search_corpus(const EstateCorpus& corpus, std::string_view query) {
    SearchReport report;
    report.directories = corpus.directories;
    report.query = std::string(query);
    report.records_searched = corpus.record_count;
    report.templates_searched = corpus.template_names.size();
    report.fields_searched = corpus.values.size();
    report.skipped_sources = corpus.skipped_sources;
    // Invalid bytes are replaced by lossy_utf8 before trimming and lowering; report.query keeps
    // the query as passed.
    const std::string valid = is_valid_utf8(query) ? std::string(query) : lossy_utf8(query);
    const std::string term = search_form(trim_white_space(valid));
    if (term.empty()) return report;
    for (const CorpusValue& v : corpus.values) {
        if (corpus.lowered(v).find(term) != std::string_view::npos)
            report.matches.push_back(corpus.match(v));
    }
    return report;
}

// Distinct (folder, source path, record index) tuples are counted. Two matched fields of record 3
// in one source count as 1; the same record read from two folders counts as 2.
std::uint64_t count_matched_records(std::span<const SearchMatch> matches) {
    std::set<std::tuple<std::uint64_t, std::string_view, std::uint64_t>> records;
    for (const SearchMatch& m : matches) records.emplace(m.folder, m.source_path, m.record_index);
    return records.size();
}

}  // namespace qm
