// Consolidation: the export folders of several earlier runs joined into one master register, held
// in memory. Every source that any run's receipt recorded is listed once per distinct SHA-256,
// with every place it was seen; every solution gets one merged template whose columns unite the
// runs' inventory field catalogues with the field paths met in the recovered records, and whose
// rows are those records, each tagged with its source file and run.
//
// Consolidation only reads: "recovery-receipt.json" and "estate-inventory.json" of every folder
// and the per-source "<stem>.json" of every source that has one. It writes nothing and changes
// nothing in the folders (the register's files are written by write_master_register,
// consolidate/register_files.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artefact/run_folder.hpp"
#include "artefact/tool_error.hpp"
#include "model/records.hpp"

namespace qm {

// The error of consolidation and of writing the register's files.
enum class ConsolidationErrorKind : std::uint8_t {
    ReadWrite,  // a file could not be read or written; the message is the system's text
    NotValid,   // a run file was read but lacks what consolidation needs; the message says why
};

// "could not read/write {path}: {message}" or "{path} is not a valid run artefact: {message}".
struct ConsolidationErrorWords {
    using Kind = ConsolidationErrorKind;
    static constexpr std::string_view kUnreadable = "could not read/write ";
    static constexpr std::string_view kNotValid = " is not a valid run artefact: ";
};
using ConsolidationError = ToolError<ConsolidationErrorWords>;

template <typename T>
using ConsolidationResult = std::expected<T, ConsolidationError>;

enum class OrphanKind : std::uint8_t {
    RecordsWithoutTemplate,  // rows, but no run holds a template source for the solution
    TemplateWithoutRecords,  // a run holds a template source, but the template has no rows
};
// "records-without-template" or "template-without-records".
std::string_view orphan_kind_text(OrphanKind kind);

// One place where a source was seen: the receipt element's "source_path" ("" when it had none)
// and the run's number (its position in the folder list).
struct ProvenanceEntry {
    std::string source_path;
    std::uint64_t run = 0;
    friend bool operator==(const ProvenanceEntry&, const ProvenanceEntry&) = default;
};

// A location's per-source JSON export: the run, the location's "source_path", the first output
// path ending in ".json" as recorded, and the SHA-256 the receipt recorded for that output ("" when
// none).
struct RecordCopy {
    std::uint64_t run = 0;
    std::string source_path;
    std::string record_file;
    std::string sha256;
    friend bool operator==(const RecordCopy&, const RecordCopy&) = default;
};

// One per distinct recorded digest, and one per receipt element without a digest.
struct RegisterSource {
    std::string disposition;                  // recorded at the first location; "" when none
    std::vector<ProvenanceEntry> provenance;  // every location in the order seen; never empty
    std::optional<std::string> sha256;        // the first location's "source_sha256" as written
    // The record files of the locations that list one, in the order seen. The rows come from the
    // first of them that is still as its run left it.
    std::vector<RecordCopy> record_copies;
    friend bool operator==(const RegisterSource&, const RegisterSource&) = default;
};

// A source whose records are not in the register: no copy of its record file could be used, or
// it was recorded as recovered without one. Each copy tried gives its run and why ("{file} could
// not be read: {message}", "{file} has changed since the run (...)", "the receipt records no
// SHA-256 for {file}", "{file} is not valid JSON: {message}", "{file} holds no "records" array");
// a recovered source without a record file gives its first location's run and "the receipt lists
// no per-source JSON export for it".
struct RecordsNotTaken {
    std::string source_path;  // of the source's first location
    std::optional<std::string> sha256;
    struct Copy {
        std::uint64_t run = 0;
        std::string reason;
        friend bool operator==(const Copy&, const Copy&) = default;
    };
    std::vector<Copy> copies;
    friend bool operator==(const RecordsNotTaken&, const RecordsNotTaken&) = default;
};

struct MergedColumn {
    std::string path;  // the column's key, unique within its template
    std::string name;
    std::string type;  // the inventory's type, "unknown" or "inferred"
    friend bool operator==(const MergedColumn&, const MergedColumn&) = default;
};

// One present value of a row: the column's position in its template and the text.
struct MergedValue {
    std::size_t column = 0;
    std::string text;
    friend bool operator==(const MergedValue&, const MergedValue&) = default;
};

// A row holds only the values that are present, in ascending column order, so that a template
// with many sparsely filled columns costs memory in proportion to its values, not to
// rows × columns. A column without an entry has no usable value in this row.
struct MergedRow {
    std::string source_file;  // the "source_path" of the source's first location
    std::vector<MergedValue> values;
    std::uint64_t source_run = 0;  // the run whose record file the row was read from

    // The value of `column`, or nothing when the row has none there.
    const std::string* value(std::size_t column) const;
    friend bool operator==(const MergedRow&, const MergedRow&) = default;
};

struct MergedTemplate {
    std::string solution_name;
    std::vector<MergedColumn> columns;
    std::vector<MergedRow> rows;
    bool has_template_source =
        false;  // any run's inventory lists the solution with a template source
    std::optional<OrphanKind> orphan;
    friend bool operator==(const MergedTemplate&, const MergedTemplate&) = default;
};

struct MasterRegister {
    std::vector<std::filesystem::path>
        runs;                             // as the caller gave them; a run's number is its position
    std::vector<RegisterSource> sources;  // in the order first seen
    std::vector<MergedTemplate> templates;           // in ascending byte order of solution name
    std::uint64_t total_sources = 0;                 // elements of all receipts' "sources" arrays
    std::vector<RecordsNotTaken> records_not_taken;  // in `sources` order

    std::uint64_t unique_sources() const { return sources.size(); }
    std::uint64_t duplicate_sources() const { return total_sources - sources.size(); }
    std::uint64_t orphan_count() const;
};

// Run files and record files larger than this are not read (see kArtefactMaxBytes).
inline constexpr std::uint64_t kRunArtefactMaxBytes = kArtefactMaxBytes;

// Joins the export folders `runs` (in this order) into a master register. Reads every receipt
// first, then every inventory, then the record files; the first receipt or inventory that cannot
// be read or lacks its array ends the call with its error. Every file of a run is opened from
// its folder (the empty path is the current folder). A source's rows come from the first of its
// record files that still has the SHA-256 its receipt recorded (read_recorded_as_run_left_it) and
// holds a "records" array; a source none of whose record files can be used (or a recovered one
// that lists none) is named, with each copy's reason, in `records_not_taken`. A recorded output
// path is only followed beneath its run folder (RunFolder::open_recorded) to a regular file.
ConsolidationResult<MasterRegister> consolidate_runs(
    const std::vector<std::filesystem::path>& runs);

}  // namespace qm
