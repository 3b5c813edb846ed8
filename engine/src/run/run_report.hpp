// The run report "recovery-report.json": one JSON document naming the run's input and export
// folder, its start time, the archive manifest's files and one entry per source with its outcome.
// The text is fixed byte for byte, because the shell and the page read it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.hpp"
#include "format/writing.hpp"
#include "model/records.hpp"
#include "model/run_files.hpp"

namespace qm {

// What the report says of the run as a whole.
struct RunReportHead {
    std::string tool{kToolName};
    std::string version{kVersion};
    std::filesystem::path input;               // as the caller gave it, not made absolute
    std::filesystem::path export_dir;          // as the caller gave it
    std::uint64_t generated_unix_seconds = 0;  // the run's one start time
    std::vector<std::filesystem::path> archive_manifests;  // as the publisher returned them
};

struct RunReport : RunReportHead {
    std::vector<SourceReport> files;  // one per input file, in input order
};

// The complete text of "recovery-report.json": UTF-8, LF line ends, a final LF. Paths are written
// as text (invalid UTF-8 as U+FFFD). Cannot fail; the caller publishes it at the run's
// `report_path`.
std::string render_run_report(const RunReport& report);
// The same text for the run `head` and its `files`, written in pieces to `out` (then finished).
void render_run_report(const RunReportHead& head, const SourceReportList& files, TextSink& out);

}  // namespace qm
