// Export folders for the consolidation tests: real export runs of the engine (export_run, from
// run_fixture.hpp), and hand-made run folders holding just the files that consolidation reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm::test {

// A run folder holding the given receipt and inventory texts and further files (relative path,
// text), e.g. per-source record files. Each "@{file}" string in the receipt becomes the SHA-256
// of that file's text (with_recorded_digests).
inline void write_run_folder(const std::filesystem::path& folder, const std::string& receipt,
                             const std::string& inventory,
                             const std::vector<std::pair<std::string, std::string>>& files = {}) {
    std::filesystem::create_directories(folder);
    write_file(folder / "recovery-receipt.json", with_recorded_digests(receipt, files));
    write_file(folder / "estate-inventory.json", inventory);
    for (const auto& [name, text] : files) {
        std::filesystem::create_directories((folder / name).parent_path());
        write_file(folder / name, text);
    }
}

}  // namespace qm::test
