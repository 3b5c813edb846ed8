// The inventory model: per-solution accumulators, the census, date detection and the small
// derivations that the three renderers share.
#include "inventory/inventory.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "inventory/inventory_internal.hpp"

namespace qm {

namespace {

// The run hashes each source just before and just after reading it; what those two digests show
// is that the file did not change while it was read, nothing about the rest of the run.
constexpr std::string_view kIntegrityFirstSentence =
    "Every source file in this scan was opened READ-ONLY and this run wrote nothing to it; the "
    "SHA-256 of each source, taken just before and just after it was read, matched, so no source "
    "changed while it was read.";
// Appended after whichever opening integrity_statement picks, both of which end in a full stop and
// no space, so this sentence carries its own leading space.
constexpr std::string_view kIntegrityReachSentence =
    " These checksums cover the reading of each file, not the whole run.";
// Closes every integrity statement, after the reach sentence; like that sentence it begins with a
// space so the parts join without a separator.
constexpr std::string_view kIntegrityRest =
    " All processing was local \xE2\x80\x94 there is no network path. Counts in this report are "
    "derived directly from the parsed form data: no figure is estimated or fabricated, and any "
    "source that could not be parsed is listed above with its reason rather than silently omitted. "
    "Field types come from each template's XSD schema; where only form data was available, "
    "types are marked as inferred. This tool is independent software and is not affiliated with, "
    "endorsed by, or connected to Microsoft Corporation.";

// is_typed treats only these two words as undeclared, so any other type string, an empty one
// included, counts as a declared type.
constexpr std::string_view kTypeUnknown = "unknown";
constexpr std::string_view kTypeInferred = "inferred";

// Byte totals stop at this ceiling instead of wrapping around.
constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

// Comparing b with kMaxBytes - a tests for overflow without forming the wrapped sum: a = kMaxBytes
// - 5 and b = 10 give kMaxBytes, while a = 3 and b = 4 give 7.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > kMaxBytes - a ? kMaxBytes : a + b;
}

// Decides which list Group::add_definition files a definition under, and which fields note_for
// counts as typed.
bool is_typed(std::string_view type) { return type != kTypeUnknown && type != kTypeInferred; }

// A date is "YYYY-MM-DD" at the start of a trimmed value, alone or followed by a space, a zone
// or a time ("+", "T", "t", "Z", "z"); the day is only held to 1..31, whatever the month. Returns
// the ten characters, which for such a value are already the zero-padded form.
std::optional<std::string_view> leading_date(std::string_view text) {
    constexpr std::size_t kDateBytes = 10;
    // A text shorter than ten characters is rejected before any index is read, so the separator
    // and digit checks below never read past the end.
    if (text.size() < kDateBytes || text[4] != '-' || text[7] != '-') return std::nullopt;
    // Exactly ten characters is a bare date; a longer text must go on with one of the listed
    // characters, so "2024-01-05T10:00" passes and "2024-01-050" does not.
    if (text.size() > kDateBytes) {
        const char next = text[kDateBytes];
        if (next != ' ' && next != '+' && next != 'T' && next != 't' && next != 'Z' && next != 'z')
            return std::nullopt;
    }
    const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    // Every position except the two separators must be an ASCII digit.
    for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
        if (!digit(i)) return std::nullopt;
    }
    const int month = (text[5] - '0') * 10 + (text[6] - '0');
    const int day = (text[8] - '0') * 10 + (text[9] - '0');
    // Only ranges are held, so "2024-02-31" is taken as a date while "2024-13-01" and "2024-00-10"
    // are not.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // The result views the caller's text; take_census copies its ten characters into an array
    // before the text goes.
    return text.substr(0, kDateBytes);
}

// The text after the path's last "." (the whole path without one).
std::string last_segment(std::string_view path) {
    // "a.b.c" gives "c", "abc" gives "abc", and a trailing dot as in "a." gives an empty name.
    const auto dot = path.rfind('.');
    return std::string(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

// A path whose file name is empty, "." or ".." is reported whole, so the unparsed list never shows
// an empty or bare dot name.
std::string source_file_text(const std::filesystem::path& path) {
    const auto name = path.filename();
    if (name.empty() || name == "." || name == "..") return path_text(path);
    return path_text(name);
}

// One path first seen in a record, with its count of non-blank values so far.
struct RecordPath {
    std::string path;
    // Summed over every source merged by Group::add_census; a path repeated within a record counts
    // once per occurrence.
    std::uint64_t filled = 0;
};

// What is kept of the sources of one solution. The census order is: catalogue paths declared
// with a type (first typed declaration wins), then catalogue paths only ever declared untyped
// (first untyped declaration wins), then paths seen only in records, in first-seen order; so
// typed and untyped declarations are kept apart until the end, and record paths are kept with
// their filled counts whether or not a catalogue declares them.
struct Group {
    std::uint64_t source_files = 0;
    bool has_template_source = false;
    std::uint64_t record_count = 0;
    std::uint64_t leaf_values = 0;
    std::uint64_t source_bytes = 0;
    std::uint64_t dated_values = 0;
    // Zero-padded "YYYY-MM-DD" arrays compare character by character, which is also date order, so
    // plain array comparison keeps the earliest and latest.
    std::optional<std::array<char, 10>> date_min;
    std::optional<std::array<char, 10>> date_max;
    // A set, so repeated versions collapse and take lists them sorted bytewise.
    std::set<std::string> versions;

    std::vector<FieldDefinition> typed;
    // Guards typed so the first typed declaration of a path wins; take also uses it to drop
    // untyped and record-only duplicates of that path.
    std::unordered_set<std::string> typed_paths;
    std::vector<FieldDefinition> untyped;
    std::unordered_set<std::string> untyped_paths;
    std::vector<RecordPath> record_paths;
    // Maps a path to its position in record_paths, so counts add up in place while the vector
    // keeps first-seen order.
    std::unordered_map<std::string, std::size_t> record_index;

    // A path declared both typed and untyped lands in both lists; take resolves this by skipping
    // the untyped copy.
    void add_definition(const FieldDefinition& definition) {
        if (is_typed(definition.type)) {
            if (typed_paths.insert(definition.path).second) typed.push_back(definition);
        } else if (untyped_paths.insert(definition.path).second) {
            untyped.push_back(definition);
        }
    }

    // Paths new to the group go to the end, so the group's order is first-seen order over sources
    // in the order add_recovered was called.
    void add_census(const SourceCensus& census) {
        leaf_values += census.leaf_values;
        for (const auto& seen : census.paths) {
            auto [it, inserted] = record_index.try_emplace(seen.path, record_paths.size());
            if (inserted) record_paths.push_back(RecordPath{seen.path, 0});
            record_paths[it->second].filled += seen.filled;
        }
        dated_values += census.dated_values;
        // The bounds move only when the source has dates of its own; a source without any leaves
        // them as they were.
        if (census.date_min && (!date_min || *census.date_min < *date_min))
            date_min = census.date_min;
        if (census.date_max && (!date_max || *census.date_max > *date_max))
            date_max = census.date_max;
    }

    // Catalogue paths that no record used report zero filled.
    std::uint64_t filled_at(const std::string& path) const {
        const auto it = record_index.find(path);
        return it == record_index.end() ? 0 : record_paths[it->second].filled;
    }

    // The solution's entry, its lists moved out of the group rather than copied.
    EstateTemplate take(const std::string& key);
};

// Requires a value; take calls it only once both bounds are known.
std::string date_text(const std::optional<std::array<char, 10>>& date) {
    return std::string(date->data(), date->size());
}

// Returns no note when every field is typed or none is. Otherwise any untyped field sharing a root
// with a typed one picks the first text: typed "form.a" and inferred "form[1].b" both have root
// "form".
std::string note_for(const std::vector<EstateField>& fields) {
    std::uint64_t typed_count = 0;
    std::set<std::string_view> typed_roots;
    for (const auto& field : fields) {
        if (!is_typed(field.type)) continue;
        ++typed_count;
        typed_roots.insert(path_root(field.path));
    }
    // Counts both "unknown" and "inferred" fields as untyped.
    const std::uint64_t untyped_count = fields.size() - typed_count;
    if (typed_count == 0 || untyped_count == 0) return {};

    const bool shares_root =
        std::any_of(fields.begin(), fields.end(), [&](const EstateField& field) {
            return !is_typed(field.type) && typed_roots.contains(path_root(field.path));
        });
    if (shares_root) {
        return decimal(typed_count) + " field(s) here carry their declared XSD type; " +
               decimal(untyped_count) +
               " further leaf path(s) were seen only in the form data (typically repeating/nested "
               "sections the flat schema walk did not enumerate) and are marked as inferred. "
               "All are listed so nothing is hidden.";
    }
    return "This template's XSD declares " + decimal(typed_count) +
           " typed field path(s), while its form data uses " + decimal(untyped_count) +
           " leaf path(s) under a different root element, so the two do not align by "
           "path. The " +
           decimal(static_cast<std::uint64_t>(fields.size())) +
           " field(s) below are the honest UNION of both \xE2\x80\x94 typed schema fields plus "
           "data-only (inferred) fields \xE2\x80\x94 not a reconciled single schema.";
}

// Moves the strings out of the group's lists, so the group is left only fit to be erased, as build
// does next.
EstateTemplate Group::take(const std::string& key) {
    EstateTemplate out;
    out.solution_name = key;
    out.solution_named = key != kNoSolutionName;
    out.versions.assign(versions.begin(), versions.end());
    out.source_files = source_files;
    out.has_template_source = has_template_source;
    out.record_count = record_count;
    out.leaf_values = leaf_values;
    out.source_bytes = source_bytes;
    // Without both bounds the entry's dates stay unset and date_range_text reports that no range
    // can be derived.
    if (date_min && date_max) {
        out.date_min = date_text(date_min);
        out.date_max = date_text(date_max);
    }
    out.dated_values = dated_values;

    // filled_at is looked up before definition.path is moved, since the move empties the path it
    // looks up.
    const auto entry = [&](FieldDefinition& definition) {
        const std::uint64_t filled = filled_at(definition.path);
        return EstateField{std::move(definition.path), std::move(definition.name),
                           std::move(definition.type), filled, record_count};
    };
    // An upper bound; duplicates across the three lists are skipped below.
    out.fields.reserve(typed.size() + untyped.size() + record_paths.size());
    for (auto& definition : typed) out.fields.push_back(entry(definition));
    // Untyped declarations of a path that also has a typed one are skipped, so each catalogue path
    // appears once, with its declared type.
    for (auto& definition : untyped) {
        if (!typed_paths.contains(definition.path)) out.fields.push_back(entry(definition));
    }
    // The path sets still hold their own copies of the moved strings, so these checks work after
    // the catalogue loops above. Record-only paths take their last dotted segment as name and the
    // type "inferred".
    for (auto& seen : record_paths) {
        if (typed_paths.contains(seen.path) || untyped_paths.contains(seen.path)) continue;
        std::string name = last_segment(seen.path);
        out.fields.push_back(EstateField{std::move(seen.path), std::move(name),
                                         std::string(kTypeInferred), seen.filled, record_count});
    }
    // The note is judged on the final field list, after duplicates were dropped.
    if (auto note = note_for(out.fields); !note.empty()) out.notes.push_back(std::move(note));
    return out;
}

}  // namespace

struct EstateBuilder::State {
    // A map, so build emits solutions ordered bytewise by key; sources with no solution name all
    // share the kNoSolutionName group.
    std::map<std::string, Group> groups;  // ordered bytewise by key
    std::vector<UnparsedSource> unparsed;
    std::uint64_t sources = 0;
    std::uint64_t total_bytes = 0;
    // Sources whose before and after digests did not show them unchanged.
    std::uint64_t unverified = 0;

    // Both add_recovered and add_unparsed call this once per source, so scan totals include
    // sources that failed to parse.
    void count(std::uint64_t size_bytes, bool shown_unchanged) {
        ++sources;
        total_bytes = saturating_add(total_bytes, size_bytes);
        if (!shown_unchanged) ++unverified;
    }
};

// The destructor and moves are defaulted here, where State is a complete type, as unique_ptr
// requires.
EstateBuilder::EstateBuilder() : state_(std::make_unique<State>()) {}
EstateBuilder::~EstateBuilder() = default;
EstateBuilder::EstateBuilder(EstateBuilder&&) noexcept = default;
EstateBuilder& EstateBuilder::operator=(EstateBuilder&&) noexcept = default;

SourceCensus take_census(const FormContents& contents) {
    SourceCensus census;
    std::unordered_map<std::string_view, std::size_t> index;
    // Position in census.paths where the next leaf's path is expected.
    std::size_t next_guess = 0;
    for (const auto& record : contents.records) {
        // Every leaf counts toward leaf_values, blank or not.
        census.leaf_values += record.size();
        for (const auto& leaf : record) {
            // Records of one solution mostly list their paths in the same order, so the path after
            // the previous leaf's is tried before the index.
            std::size_t at = next_guess;
            // Only on a miss is the index consulted. For two records [a,b,c]: the second record's
            // "a" misses (the guess is 3, past the end) and is found at 0; its "b" and "c" then
            // match the guesses 1 and 2 without a lookup.
            if (at >= census.paths.size() || census.paths[at].path != leaf.path) {
                auto [it, inserted] = index.try_emplace(leaf.path, census.paths.size());
                if (inserted) census.paths.push_back(SourceCensus::Path{leaf.path, 0});
                at = it->second;
            }
            next_guess = at + 1;
            // Whitespace-only values count neither as filled nor as dates, since an empty text
            // fails leading_date's length check.
            const std::string_view text = trim_white_space(leaf.value);
            if (!text.empty()) ++census.paths[at].filled;
            if (const auto date = leading_date(text)) {
                ++census.dated_values;
                std::array<char, 10> chars{};
                std::copy(date->begin(), date->end(), chars.begin());
                if (!census.date_min || chars < *census.date_min) census.date_min = chars;
                if (!census.date_max || chars > *census.date_max) census.date_max = chars;
            }
        }
    }
    return census;
}

// Works out the census here; the other overload is for callers that already hold one for these
// contents.
void EstateBuilder::add_recovered(const std::filesystem::path& source_path,
                                  std::uint64_t size_bytes, InputKind input_kind,
                                  const FormContents& contents, bool shown_unchanged) {
    add_recovered(source_path, size_bytes, input_kind, contents, shown_unchanged,
                  take_census(contents));
}

void EstateBuilder::add_recovered(const std::filesystem::path& /*source_path*/,
                                  std::uint64_t size_bytes, InputKind input_kind,
                                  const FormContents& contents, bool shown_unchanged,
                                  const SourceCensus& census) {
    state_->count(size_bytes, shown_unchanged);
    // operator[] creates the solution's group the first time its key is seen.
    Group& group = state_->groups[contents.solution_name ? *contents.solution_name
                                                         : std::string(kNoSolutionName)];
    ++group.source_files;
    if (input_kind == InputKind::Template) group.has_template_source = true;
    if (contents.solution_version) group.versions.insert(*contents.solution_version);
    group.source_bytes = saturating_add(group.source_bytes, size_bytes);
    for (const auto& definition : contents.fields) group.add_definition(definition);
    group.record_count += contents.records.size();
    group.add_census(census);
}

// Any status other than Unsupported is recorded as Failed, and a missing reason becomes
// kNoReasonRecorded.
void EstateBuilder::add_unparsed(const std::filesystem::path& source_path, std::uint64_t size_bytes,
                                 SourceStatus status, std::optional<std::string> reason,
                                 bool shown_unchanged) {
    state_->count(size_bytes, shown_unchanged);
    state_->unparsed.push_back(UnparsedSource{
        source_file_text(source_path),
        std::string(
            status_word(status == SourceStatus::Unsupported ? status : SourceStatus::Failed)),
        reason ? std::move(*reason) : std::string(kNoReasonRecorded),
    });
}

// Copies the whole state into a scratch builder and consumes that, so this builder keeps its data
// for more sources or another build.
EstateInventory EstateBuilder::build(const std::filesystem::path& input, std::string recovered_date,
                                     std::string version) const& {
    EstateBuilder copy;
    *copy.state_ = *state_;
    return std::move(copy).build(input, std::move(recovered_date), std::move(version));
}

// Consumes the state; afterwards state_ is reset to an empty State, so the builder starts a new
// scan.
EstateInventory EstateBuilder::build(const std::filesystem::path& input, std::string recovered_date,
                                     std::string version) && {
    EstateInventory inventory;
    inventory.input = input;
    inventory.recovered_date = std::move(recovered_date);
    inventory.version = std::move(version);
    inventory.templates.reserve(state_->groups.size());
    // Each solution's lists move into the inventory and its indexes go, one solution at a time, so
    // that the census is never held twice.
    for (auto it = state_->groups.begin(); it != state_->groups.end();
         it = state_->groups.erase(it)) {
        inventory.total_records += it->second.record_count;
        inventory.templates.push_back(it->second.take(it->first));
    }
    inventory.unparsed_sources = std::move(state_->unparsed);
    inventory.source_files_scanned = state_->sources;
    inventory.total_source_bytes = state_->total_bytes;
    inventory.unverified_sources = state_->unverified;
    *state_ = State{};
    return inventory;
}

// A digest missing on either side means the source is not shown unchanged.
bool digests_show_unchanged(const std::optional<std::string>& before,
                            const std::optional<std::string>& after) {
    return before && after && *before == *after;
}

// With no unverified source the fixed opening is used; otherwise the count replaces it. Both end
// with the reach sentence and the closing text.
std::string integrity_statement(std::uint64_t unverified_sources) {
    std::string text;
    if (unverified_sources == 0) {
        text = kIntegrityFirstSentence;
    } else {
        text = decimal(unverified_sources) +
               " source file(s) in this scan could not be shown to be unchanged while they were "
               "read: their SHA-256 taken just before and just after the reading differs or could "
               "not be taken; see the integrity report. Every source file was opened READ-ONLY "
               "and this run wrote nothing to it.";
    }
    text += kIntegrityReachSentence;
    text += kIntegrityRest;
    return text;
}

// The text before the first "." and then before the first "[": "a[2].b" and "a.b" both give "a",
// and a path with neither gives itself.
std::string_view path_root(std::string_view path) {
    const std::string_view head = path.substr(0, path.find('.'));
    return head.substr(0, head.find('['));
}

// Integer division truncates: 2 filled of 3 records gives 66. With no records there is no
// percentage.
std::optional<std::uint32_t> fill_percent(const EstateField& field) {
    if (field.of_records == 0) return std::nullopt;
    // filled is at most 2^64 - 1, so filled * 100 is below 2^71 and fits in 128 bits.
    __extension__ using Wide = unsigned __int128;  // filled * 100 cannot overflow it
    const Wide percent = static_cast<Wide>(field.filled) * 100u / field.of_records;
    // Only a path repeated millions of times per record could pass this; show the largest value
    // rather than a wrapped-around small one.
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    return percent > kMax ? kMax : static_cast<std::uint32_t>(percent);
}

// Below 1024 exact bytes are shown; otherwise one decimal in units of 1024 labelled KB, MB or GB.
// 1536 gives "1.5 KB"; the unit is picked before rounding, so 1048575 gives "1024.0 KB".
std::string format_volume(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    constexpr std::uint64_t kGiB = kMiB * 1024;
    if (bytes < kKiB) return decimal(bytes) + " B";
    const auto [unit, suffix] = bytes < kMiB   ? std::pair{kKiB, " KB"}
                                : bytes < kGiB ? std::pair{kMiB, " MB"}
                                               : std::pair{kGiB, " GB"};
    const double quotient = static_cast<double>(bytes) / static_cast<double>(unit);
    // to_chars rounds the exact binary value, so an exact tie (1.25) goes to the even digit.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, quotient, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr) + suffix;
}

// Both bounds are needed for a range; equal bounds are shown once, marked as a single date.
std::string date_range_text(const EstateTemplate& estate_template) {
    if (!estate_template.date_min || !estate_template.date_max)
        return "not derivable from the data";
    if (*estate_template.date_min == *estate_template.date_max)
        return *estate_template.date_min + " (single date)";
    return *estate_template.date_min + " to " + *estate_template.date_max;
}

}  // namespace qm
