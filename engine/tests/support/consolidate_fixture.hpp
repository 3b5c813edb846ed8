// Export folders for the consolidation tests: real export runs of the engine, and hand-made run
// folders holding just the files that consolidation reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "run/run.hpp"
#include "support/test_support.hpp"

namespace qm::test {

// The sample forms of the repository (one template, four form-data files).
inline const std::filesystem::path kSampleForms =
    std::filesystem::path(QM_TEST_SOURCE_DIR) / ".." / ".." / "samples" / "forms";

// An export run of `input` into `export_dir`, as the desktop's export does it. Fails the test
// when the run fails.
inline void export_run(const std::filesystem::path& input, const std::filesystem::path& export_dir) {
    RunOptions options;
    options.input = input;
    options.export_dir = export_dir;
    options.report_path = export_dir / "recovery-report.json";
    options.export_run = true;
    const auto tally = run_recovery(options);
    ASSERT_TRUE(tally) << tally.error().display();
}

// A run folder holding the given receipt and inventory texts and further files (relative path,
// text), e.g. per-source record files.
inline void write_run_folder(const std::filesystem::path& folder, const std::string& receipt,
                             const std::string& inventory,
                             const std::vector<std::pair<std::string, std::string>>& files = {}) {
    std::filesystem::create_directories(folder);
    write_file(folder / "recovery-receipt.json", receipt);
    write_file(folder / "estate-inventory.json", inventory);
    for (const auto& [name, text] : files) {
        std::filesystem::create_directories((folder / name).parent_path());
        write_file(folder / name, text);
    }
}

}  // namespace qm::test
