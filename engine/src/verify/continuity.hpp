// Continuity verification: are the output files of an earlier export folder still byte for byte
// the ones its run receipt recorded? Read-only; writes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "verify/run_files.hpp"

namespace qm {

// The order numbers the words the renderers write.
enum class ContinuityVerdict : std::uint8_t {
    Unchanged,     // "unchanged": a digest is recorded and the file's digest now equals it
    Changed,       // "CHANGED": a digest is recorded and the file's digest now differs
    Missing,       // "missing": a digest is recorded and the file could not be read
    Unverifiable,  // "unverifiable": no digest is recorded (the file is hashed when readable)
};

struct ContinuityEntry {
    std::string source_path;                   // "" when the receipt gives none
    std::string path;                          // the output's recorded "path"; "" when none
    std::string recorded_sha256;               // "" when none is recorded
    std::optional<std::string> actual_sha256;  // absent when the file could not be read
    ContinuityVerdict verdict = ContinuityVerdict::Unverifiable;
};

struct ContinuityReport {
    std::filesystem::path export_dir;  // exactly as the caller gave it
    std::uint64_t run_generated_unix_seconds = 0;
    std::vector<ContinuityEntry> files;  // receipt order
};

// Reads "{export_dir}/recovery-receipt.json" (that name only; the empty path is the current
// folder) and re-hashes, one file at a time with constant memory, every output it lists. The
// folder is opened once; the receipt and every recorded output path are opened from it, each
// output beneath it (RunFolder::open_recorded) and only when it is a regular file; any other path
// counts as a file that cannot be read. Errors (before anything is hashed): those of read_receipt.
std::expected<ContinuityReport, VerifyError> check_continuity(
    const std::filesystem::path& export_dir);

// "continuity-verification.json": two-space indentation, LF line ends, a final LF.
std::string continuity_json(const ContinuityReport& report);

// "continuity-verification.txt". When the receipt records no outputs it says that there is
// nothing to check (neither that all match nor that some do not). The folder, the recorded paths
// and digests are written through line_safe_text, so that none of them can add a line.
std::string continuity_text(const ContinuityReport& report);

}  // namespace qm
