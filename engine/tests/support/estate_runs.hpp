// Two export runs of one small estate, made by the engine itself: run A over the first state of
// the input folder, then one source changed, one removed and one added, then run B. The added form
// leaves the field Visits.Note out and brings a field Visits.Badge, so that fill rates move. The
// forms carry the values the search tests look for (mixed case, ß, a final capital sigma, a dotted
// capital I) and one of them, copied from the bundled samples, a decoded attachment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/test_support.hpp"

namespace qm::test {

struct EstateRuns {
    std::filesystem::path input;     // the estate (in its state for run B)
    std::filesystem::path export_a;  // run A's export folder
    std::filesystem::path export_b;  // run B's export folder
};

// A form-data file of solution `solution` with one field per (name, value) pair; the values are
// written as XML text (escaped).
std::string form_xml(std::string_view solution,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// Makes both runs below `root` (root/in, root/out-a, root/out-b). Fails the current test (and
// returns empty paths) when a run fails.
EstateRuns make_estate_runs(const std::filesystem::path& root);

// A test suite whose tests share one pair of runs, made once before the first test of the suite
// and removed after the last.
class EstateRunsSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        runs_ = make_estate_runs(dir_->path());
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static inline std::unique_ptr<TempDir> dir_;
    static inline EstateRuns runs_;
};

}  // namespace qm::test
