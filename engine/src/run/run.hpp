// The recovery run: lists the sources, guards the originals, opens the run marker, recovers every
// source in order with its SHA-256 before and after, writes the run files, checks completeness and
// closes the marker.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "model/records.hpp"

namespace qm {

// Runs one recovery. Everything that names, links, numbers, lists or marks a file happens on the
// calling thread, in input order; `options.workers` threads read, render and write sources ahead of
// it (at most two per thread ahead), so the outputs, the published list and the marker lines are the
// same for any number of workers. On success the tally names where this run's report was
// published. Errors: those of listing (Read, Invalid), the originals guard (Invalid), the marker
// (Save, Refused), the run-level writers and the completeness check (Invalid); a source that
// fails never fails the run.
Result<RunTally> run_recovery(const RunOptions& options);

// `path` when absolute, else the current folder joined with it (nothing resolved).
std::filesystem::path absolute_path(const std::filesystem::path& path);

// True when `inner` equals `outer` or lies inside it, component by component on the text alone
// (repeated "/", "." components and a trailing "/" do not count; ".." is an ordinary component).
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// One output folder per source: a folder input mirrors its subfolders below `export_dir`.
std::vector<std::filesystem::path> output_folders(const std::vector<std::filesystem::path>& listing,
                                                  bool input_is_folder, const std::filesystem::path& export_dir,
                                                  const std::filesystem::path& input);

// The longest stem given out, in bytes. Every export name adds to its stem ("-record-NNNN.pdf",
// "-attachments", "__xsn-N") and the publisher may add " (1000)"; a source whose name is near the
// file system's 255-byte limit would otherwise fail on its own exports.
inline constexpr std::size_t kMaxStemBytes = 200;

// One export stem per source, unique (ignoring ASCII case) within its output folder. The stems of
// the run's own files are taken in the export folder itself from the start. A stem longer than
// kMaxStemBytes is cut at a character boundary before uniqueness is settled.
std::vector<std::string> choose_stems(const std::vector<std::filesystem::path>& listing,
                                      const std::vector<std::filesystem::path>& folders,
                                      const std::filesystem::path& export_dir);

SourceReport unsupported_report(const std::filesystem::path& source, bool source_modified, std::string message);
SourceReport failed_report(const std::filesystem::path& source, bool source_modified, std::string error_text);

}  // namespace qm
