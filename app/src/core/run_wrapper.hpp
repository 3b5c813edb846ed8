// The one wrapper around every recovery run of the shell (preview, export, command line): input
// check, export folder, digest of the originals before and after, the engine run, and the outcome
// that the page renders and the command line writes — or exactly one user-facing text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/originals.hpp"

namespace qm::app {

struct OriginalsDigest {
    std::string hex_digest;
    std::uint64_t files_hashed = 0;
    std::uint64_t files_listed = 0;  // 0 also when the listing failed
};

struct ExportedFile {
    std::string name;
    std::uint64_t bytes = 0;
};

struct IntegrityCheck {
    std::string algorithm = "SHA-256";
    std::string before;
    std::string after;
    bool verified = false;
    std::uint64_t files_hashed = 0;
    // How many originals the listing before the run held; 0 when nothing was listed or no digest
    // was taken. Not serialised.
    std::uint64_t files_listed = 0;
};

// The check from the digests taken before and after a run: verified only when every original of
// both listings was hashed, the listings held the same number of files (at least one) and the
// digests agree.
IntegrityCheck integrity_check(const OriginalsDigest& before, const OriginalsDigest& after);

struct RunOutcome {
    std::string report_json;
    std::string export_dir;
    std::vector<ExportedFile> exported_files;
    IntegrityCheck integrity;
    std::string engine_version;
    // Every file the run published, in publishing order, as the publisher named them.
    std::vector<std::filesystem::path> published;
};

// SHA-256 over the UTF-8 text of every listed original's path followed by its bytes (regular files
// only, opened without blocking, read in 64 KiB chunks). Never fails: what cannot be listed, opened
// or read lowers `files_hashed`. The listing leaves `left_out` out (see collect_inputs).
OriginalsDigest digest_originals(const std::filesystem::path& input,
                                 const std::filesystem::path& left_out = {});

// The user-facing text of an engine error, its words on the originals those of `originals`.
std::string engine_error_text(const EngineError& error, OriginalsState originals);

// A run that ended without an outcome: its one user-facing text, and the check of the originals
// (`files_listed` 0 when the run stopped before their digest was taken).
struct RunFailure {
    std::string text;
    IntegrityCheck integrity;
};

// Runs one recovery. Returns the outcome, or the failure with its one complete user-facing text.
// `left_out` is a folder that is not part of the originals (RunOptions::left_out): a preview's
// staging folder; the digest of the originals does not cover it either.
std::expected<RunOutcome, RunFailure> perform_checked_run(
    const std::filesystem::path& input, const std::filesystem::path& export_dir, bool export_run,
    bool mask_sensitive, const std::filesystem::path& left_out = {});

// The same with the failure as its text alone.
std::expected<RunOutcome, std::string> perform_run(const std::filesystem::path& input,
                                                   const std::filesystem::path& export_dir,
                                                   bool export_run, bool mask_sensitive,
                                                   const std::filesystem::path& left_out = {});

// The outcome as JSON: compact for the page; two-space indented, no final line break, for the
// command line's report file.
std::string outcome_json_compact(const RunOutcome& outcome);
std::string outcome_json_pretty(const RunOutcome& outcome);

// The top-level "version" string of a run report, or "unknown".
std::string report_engine_version(const std::string& report_json);

}  // namespace qm::app
