// The command-line modes: mode selection and the recovery run with its report file and exit codes.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/run_wrapper.hpp"

namespace qm::app {

enum class Mode { RecoveryRun, VerifyPack, Desktop };

// "--wrenfold-run" anywhere wins; then "verify-pack" as the first argument; else the desktop.
Mode select_mode(const std::vector<std::string>& args);

struct RunArguments {
    std::optional<std::string> input;
    std::optional<std::string> report_file;
    std::optional<std::string> export_dir;
    bool mask_sensitive = false;
    // The first argument that is neither one of the run's switches ("--wrenfold-run" included)
    // nor the value of one: a mistyped switch must not let the run go ahead as if it were absent.
    std::optional<std::string> unknown;
};

RunArguments scan_run_arguments(const std::vector<std::string>& args);

// The files the run reads as its sources (the input listing). An input that does not exist lists
// nothing; every other failure to list it is the listing's error.
Result<std::vector<std::filesystem::path>> list_sources(const std::filesystem::path& input);

// Whether `path` (links followed) is the same file as one of `files`: device and inode, so a
// symbolic or hard link to one of them counts too. False when `path` does not exist.
bool is_one_of(const std::filesystem::path& path, std::span<const std::filesystem::path> files);

// Replaces the report file with the pretty outcome; the system's error text on failure. A report
// file that is one of `run_exports` (the same file: device and inode, links followed) is left
// untouched and gives the text "the file is one of this run's exports".
std::expected<void, std::string> write_outcome_report(
    const std::filesystem::path& report_file, const RunOutcome& outcome,
    std::span<const std::filesystem::path> run_exports);

std::uint64_t count_failed_sources(const std::string& report_json);
// The closing line of a run with failed sources: failures counted among the forms (sources with
// the status "unsupported" are named apart), and the words on the originals of `originals`.
std::string run_summary(const std::string& report_json, OriginalsState originals);
std::string report_write_error(const std::filesystem::path& report_file,
                               const std::string& error_text, OriginalsState originals);

// The recovery-run mode: returns the process's exit code; messages go to `err` (each with a line
// break), nothing to standard output.
int run_recovery_mode(const std::vector<std::string>& args, std::string& err);

}  // namespace qm::app
