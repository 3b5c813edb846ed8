// The run's helpers for placing each source's exports: output folders, stems and the reports of
// sources that yield nothing. For the run's own files and tests.
#pragma once

#ifndef QM_ENGINE_INTERNAL
#error "run/run_internal.hpp is internal to the engine's run layer and its tests"
#endif

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace qm {

// One output folder per source: a folder input mirrors its subfolders below `export_dir`.
std::vector<std::filesystem::path> output_folders(const std::vector<std::filesystem::path>& listing,
                                                  bool input_is_folder,
                                                  const std::filesystem::path& export_dir,
                                                  const std::filesystem::path& input);

// One export stem per source, unique (ignoring ASCII case) within its output folder. The stems of
// the run's own files and of the estate tools' files (kEstateToolStems) are taken in the export
// folder itself from the start. A stem longer than kMaxStemBytes (publish/atomic.hpp) is cut by
// bounded_stem before uniqueness is settled.
std::vector<std::string> choose_stems(const std::vector<std::filesystem::path>& listing,
                                      const std::vector<std::filesystem::path>& folders,
                                      const std::filesystem::path& export_dir);

SourceReport unsupported_report(const std::filesystem::path& source, bool source_modified,
                                std::string message);
SourceReport failed_report(const std::filesystem::path& source, bool source_modified,
                           std::string error_text);

}  // namespace qm
