// The recovery run: lists the sources, guards the originals, opens the run marker, recovers every
// source in order with its SHA-256 before and after, writes the run files, checks completeness and
// closes the marker.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "model/records.hpp"
#include "publish/atomic.hpp"

namespace qm {

// What a run gives back: its tally and every file it published, in publishing order, under the
// names the publisher chose. Compared as a tally.
struct RunResult : RunTally {
    std::vector<std::filesystem::path> published;
};

// Runs one recovery. Everything that names, links, numbers, lists or marks a file happens on the
// calling thread, in input order; `options.workers` threads read, render and write sources ahead of
// it (at most two per thread ahead), and at the end the receipt's hashing and the estate
// inventory's rendering happen on other threads too, so the outputs, the published list and the
// marker lines are the same for any number of workers. On success the tally names where this run's
// report was published. Errors: those of listing (Read, Invalid), the originals guard (Invalid,
// with the reason ExportInsideOriginals), the marker (Save, Refused), the run-level writers and the
// completeness check (Invalid); a source that fails never fails the run.
Result<RunResult> run_recovery(const RunOptions& options);
// The same through `publisher`, whose list names what the run published also when it fails.
Result<RunTally> run_recovery(Publisher& publisher, const RunOptions& options);

namespace detail {

// Tests: something that changes an original while a run reads it, the same way every time. A run
// calls `hook` with each source's path after it has read the source and before it takes the
// source's digest again, on the thread that read it (several sources at once with more than one
// worker). An empty hook turns it off; a run uses the hook set when it started. Process-wide.
void set_after_source_read(std::function<void(const std::filesystem::path&)> hook);

}  // namespace detail

}  // namespace qm
