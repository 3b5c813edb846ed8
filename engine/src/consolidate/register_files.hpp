// The master register's files: "master-register.json", "master-register-summary.txt", and per
// merged template "<stem>-merged.csv" and "<stem>-merged.json", all published through the atomic
// publisher (an existing file is never replaced; a taken name gets its numbered variant).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "consolidate/consolidate.hpp"
#include "publish/atomic.hpp"

namespace qm {

// The statement that closes both the register JSON and its summary.
inline constexpr std::string_view kRegisterStatement =
    "This register states facts derived from the runs' own artefacts: how many source files were "
    "seen across all runs, how many are distinct after folding by the SHA-256 each run recorded, "
    "how many were duplicates, which templates carry records without a template source (or a "
    "template source without records), and the merged per-template row counts. Every merged row "
    "keeps its source and run provenance. It draws no conclusion about the meaning, completeness, "
    "admissibility, or standing of any record or estate. All processing is local and read-only.";

// Creates `output_folder` (with missing parents) and publishes into it, in this order, the
// register JSON, the summary, then each template's CSV and JSON under its unique stem. Returns the
// paths actually used, in publishing order. The first failure ends the call; files published
// before it stay. Errors: ReadWrite naming the folder (it cannot be created) or the requested file
// path (its publication failed). `publisher` lists every file published, also after a failure.
ConsolidationResult<std::vector<std::filesystem::path>> write_master_register(
    Publisher& publisher, const MasterRegister& reg, const std::filesystem::path& output_folder);
// The same through a publisher of its own.
ConsolidationResult<std::vector<std::filesystem::path>> write_master_register(
    const MasterRegister& reg, const std::filesystem::path& output_folder);

// Publishes `bytes` at `path` (or its first free numbered variant) and returns the path used.
// Errors: ReadWrite with `path` and the publisher's text ("{path}: {system error}" for a failed
// read or save, else its message).
ConsolidationResult<std::filesystem::path> publish_register_file(Publisher& publisher,
                                                                 const std::filesystem::path& path,
                                                                 std::string_view bytes);

// The base file stem of a template: its solution name with ASCII letters lower-cased, ASCII
// letters and digits kept, every other character (whatever its UTF-8 length) as "_", leading "_"
// removed, cut to kMaxStemBytes (publish/atomic.hpp), then trailing "_" removed; "unnamed" when
// nothing is left.
std::string template_file_stem(const MergedTemplate& merged);

// The texts of the register's files. Pure; they cannot fail.
// The JSON counts the sources whose records could not be taken ("records_not_taken" in "summary")
// and lists them, each copy with its run and reason, in "records_not_taken" before "statement".
std::string register_json(const MasterRegister& reg);
// The summary names those sources, with each copy's run and reason, under "Records not taken"
// (a section written only when there is one). It writes the recorded texts (run folders, digests,
// source paths, solution names, reasons) through line_safe_text, so that none of them can add a
// line or a heading.
std::string register_summary_text(const MasterRegister& reg);
// Every cell carries the same formula guard as the per-source CSV (a leading apostrophe before a
// value that begins with "=", "+", "-", "@", TAB or CR).
std::string merged_csv(const MergedTemplate& merged);
std::string merged_template_json(const MergedTemplate& merged);

}  // namespace qm
