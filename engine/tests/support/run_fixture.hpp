// Runs for the run-file tests: the options of a run as the desktop gives them, the run files only
// an export run publishes, and a small hand-built run (a recovered template, a recovered form-data
// file with two attachments in its first record, a failed source, an unsupported source and a
// source whose name is not valid UTF-8).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "run/run.hpp"
#include "run/run_report.hpp"

namespace qm::test {

inline constexpr const char* kDigestAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline constexpr const char* kDigestEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The options of a run over `input` into `export_dir`, with its report in the export folder: an
// export run as the desktop's export makes it or, with `export_run` false, a preview run.
RunOptions run_options(const std::filesystem::path& input, const std::filesystem::path& export_dir,
                       bool export_run = true);

// An export run of `input` into `export_dir`, as the desktop's export makes it; fails the current
// test when the run fails, and says whether it succeeded.
bool export_run(const std::filesystem::path& input, const std::filesystem::path& export_dir);

// The run files that only an export run publishes.
inline constexpr const char* kExportOnlyFiles[] = {"estate-inventory.json", "estate-inventory.html",
                                                   "estate-inventory.pdf",
                                                   "recovery-integrity-report.html"};

// The run's sources below `root`: inputs under root/in, exports under root/out.
std::vector<SourceReport> small_run_reports(const std::filesystem::path& root);

// The same sources (below "") as the report of a run over "in" into "out", made at
// `generated_unix_seconds`.
RunReport small_run_report(std::uint64_t generated_unix_seconds);

// Python's json module parses `text` (rejecting duplicate keys) and prints the result of
// `expression` over the parsed value `v`; the output is returned, or a failure message.
std::string python_json(const std::string& text, const std::string& expression);

}  // namespace qm::test
