// "recovery-integrity-report.html": a self-contained page (no script, no external resource, no
// link) recording one export run from its run report: when it ran, what it read and where it
// wrote, the SHA-256 of every source just before and just after it was read, what was recovered
// and what was not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/run_files.hpp"
#include "publish/atomic.hpp"
#include "run/run_report.hpp"

namespace qm {

// The complete text of the page for `report`. Cannot fail, touches no file.
std::string render_integrity_report(const RunReport& report);
// The same page for the run `head` and its `files`, written in pieces to `out` (then finished).
void render_integrity_report(const RunReportHead& head, const SourceReportList& files,
                             TextSink& out);

// Renders the page and publishes it at `export_dir` joined with "recovery-integrity-report.html"
// (a taken name gives a numbered sibling). Returns the path the publisher used.
// Errors: the publisher's (Save or Refused), unchanged.
Result<std::filesystem::path> write_integrity_report(Publisher& publisher,
                                                     const std::filesystem::path& export_dir,
                                                     const RunReport& report);

// A digest as the page shows it: "—" when absent, the text itself below 20 characters, else its
// first 10 characters, "…" and its last 10 (digests are ASCII).
std::string short_digest(const std::optional<std::string>& digest);

// "YYYY-MM-DD hh:mm:ss" (the year at least four digits) of whole seconds since 1970, UTC.
std::string utc_date_time(std::uint64_t unix_seconds);

}  // namespace qm
