// The estate inventory: the run's census of an InfoPath estate, one entry per solution (the
// sources that share a solution name) with its versions, records, leaf values, bytes, date range
// and field census with fill counts, plus the sources that yielded no data. An export run
// publishes it as "estate-inventory.html", "estate-inventory.json" and "estate-inventory.pdf".
//
// The run feeds an `EstateBuilder` one source at a time, in input order, right after recovering
// the source; the builder keeps per solution only running counts, the catalogue definitions, the
// distinct record paths with their filled counts and the date extremes, never the records
// themselves, so the run's memory does not grow with the estate's recovered values.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "format/writing.hpp"
#include "model/contents.hpp"
#include "model/records.hpp"
#include "model/run_files.hpp"
#include "publish/atomic.hpp"

namespace qm {

inline constexpr std::string_view kNoReasonRecorded = "no reason recorded";

// One field path of a solution.
struct EstateField {
    std::string path;
    std::string name;  // the catalogue's name; for a path seen only in records its last "."-segment
    std::string type;  // the catalogue's type; "inferred" for a path seen only in records
    std::uint64_t filled = 0;      // values at this path whose trimmed text is not empty
    std::uint64_t of_records = 0;  // the solution's record count

    friend bool operator==(const EstateField&, const EstateField&) = default;
};

// One solution: the recovered sources that share a solution name.
struct EstateTemplate {
    std::string solution_name;          // or kNoSolutionName
    bool solution_named = true;         // false exactly when solution_name is kNoSolutionName
    std::vector<std::string> versions;  // distinct, bytewise ascending
    std::uint64_t source_files = 0;
    bool has_template_source = false;
    std::uint64_t record_count = 0;
    std::uint64_t leaf_values = 0;
    std::uint64_t source_bytes = 0;
    std::optional<std::string> date_min;  // "YYYY-MM-DD"; both set or both absent
    std::optional<std::string> date_max;
    std::uint64_t dated_values = 0;
    std::vector<std::string> notes;   // none or one
    std::vector<EstateField> fields;  // typed catalogue, untyped catalogue, then record-only paths

    friend bool operator==(const EstateTemplate&, const EstateTemplate&) = default;
};

// A failed or unsupported source.
struct UnparsedSource {
    std::string source_file;  // the file name as text (the whole path when it has none)
    std::string status;       // "failed" or "unsupported"
    std::string reason;       // or kNoReasonRecorded

    friend bool operator==(const UnparsedSource&, const UnparsedSource&) = default;
};

struct EstateInventory {
    std::filesystem::path input;  // as the run received it
    std::string recovered_date;   // "YYYY-MM-DD", UTC
    std::string version;
    std::vector<EstateTemplate> templates;         // bytewise ascending by solution_name
    std::vector<UnparsedSource> unparsed_sources;  // input order
    std::uint64_t source_files_scanned = 0;
    std::uint64_t total_records = 0;
    std::uint64_t total_source_bytes = 0;  // saturating sum over every source
    // Sources whose SHA-256 just before and just after their reading differ or could not both be
    // taken; the integrity statement names them instead of vouching for every source.
    std::uint64_t unverified_sources = 0;

    friend bool operator==(const EstateInventory&, const EstateInventory&) = default;
};

// True when both digests were taken and are equal: the source is shown to be unchanged.
bool digests_show_unchanged(const std::optional<std::string>& before,
                            const std::optional<std::string>& after);

// What one recovered source's records add to the census, worked out apart from the builder (on any
// thread): its record paths in first-seen order with their counts of non-blank values, its leaf
// count and the dates its values begin with.
struct SourceCensus {
    struct Path {
        std::string path;
        std::uint64_t filled = 0;
    };
    std::vector<Path> paths;
    std::uint64_t leaf_values = 0;
    std::uint64_t dated_values = 0;
    std::optional<std::array<char, 10>> date_min;  // "YYYY-MM-DD"
    std::optional<std::array<char, 10>> date_max;
};
SourceCensus take_census(const FormContents& contents);

// Collects the inventory source by source. Add every input file once, in input order; then call
// `build` once. Cannot fail.
class EstateBuilder {
public:
    EstateBuilder();
    ~EstateBuilder();
    EstateBuilder(EstateBuilder&&) noexcept;
    EstateBuilder& operator=(EstateBuilder&&) noexcept;

    // A recovered source: its size from its metadata (0 when unreadable), how it was read, and
    // the contents as exported (masked values masked). `shown_unchanged`: see
    // `digests_show_unchanged`. The contents are only read; nothing of them is kept but counts,
    // the catalogue, the distinct record paths and the date extremes.
    void add_recovered(const std::filesystem::path& source_path, std::uint64_t size_bytes,
                       InputKind input_kind, const FormContents& contents, bool shown_unchanged);
    // The same with the census of the contents' records already taken (`take_census(contents)`).
    void add_recovered(const std::filesystem::path& source_path, std::uint64_t size_bytes,
                       InputKind input_kind, const FormContents& contents, bool shown_unchanged,
                       const SourceCensus& census);

    // A failed or unsupported source, with the error's display text (failed) or the NotInfoPath
    // message (unsupported) as its reason. Any status but Unsupported is listed as "failed".
    void add_unparsed(const std::filesystem::path& source_path, std::uint64_t size_bytes,
                      SourceStatus status, std::optional<std::string> reason, bool shown_unchanged);

    // The inventory of every source added so far. `recovered_date` is the run's UTC date
    // ("YYYY-MM-DD"), `version` the tool version. Built from a temporary
    // (`std::move(builder).build`), the builder's lists move into the inventory and the builder is
    // left empty.
    EstateInventory build(const std::filesystem::path& input, std::string recovered_date,
                          std::string version) const&;
    EstateInventory build(const std::filesystem::path& input, std::string recovered_date,
                          std::string version) &&;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The complete text of "estate-inventory.json". Cannot fail.
std::string render_estate_json(const EstateInventory& inventory);
// The same text, written in pieces to `out` (then finished).
void render_estate_json(const EstateInventory& inventory, TextSink& out);

// The complete text of "estate-inventory.html", a self-contained page. Cannot fail.
std::string render_estate_html(const EstateInventory& inventory);
// The same page, written in pieces to `out` (then finished).
void render_estate_html(const EstateInventory& inventory, TextSink& out);

// The bytes of "estate-inventory.pdf", the printable summary (no field census). Cannot fail.
std::string render_estate_pdf(const EstateInventory& inventory);

// The inventory's files rendered and written ahead under temporary names (see `stage_file`) on any
// thread, in publishing order, nothing published; `failure` is the first error, where
// `write_estate_inventory` would have stopped.
struct StagedEstateFiles {
    std::vector<StagedFile> files;
    std::optional<EngineError> failure;
};
StagedEstateFiles stage_estate_files(const EstateInventory& inventory,
                                     const std::filesystem::path& export_dir, bool with_pdf);

// The publishing half of `write_estate_inventory`, through `publisher`, with its result and
// errors.
Result<std::vector<std::filesystem::path>> publish_estate_files(Publisher& publisher,
                                                                StagedEstateFiles&& staged);

// Creates `export_dir` (and missing parents), then publishes the page, the JSON file and, when
// `with_pdf`, the PDF through the atomic publisher, in that order, stopping at the first error.
// Returns the paths the publisher used (a taken name gives a numbered sibling).
// Errors: Save (the export folder and the system error) when the folder cannot be created, with
// nothing published; otherwise the publisher's error (Save or Refused) unchanged, what was
// published before it staying.
Result<std::vector<std::filesystem::path>> write_estate_inventory(
    Publisher& publisher, const EstateInventory& inventory, const std::filesystem::path& export_dir,
    bool with_pdf);

}  // namespace qm
