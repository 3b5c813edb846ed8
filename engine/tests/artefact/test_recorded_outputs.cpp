// Which files directly in an export folder a receipt records as outputs: the paths that name one,
// and the streamed reading of a receipt, which must agree with the receipt's whole reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "artefact/run_folder.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

// Only the last segment may name the file. A leading "./", even with a doubled slash, and a
// trailing slash are accepted. A subfolder, a deeper path, a different letter case, a trailing
// space, a parent step, "", "." and "/" are not.
TEST(RecordedOutputs, PathsThatNameAFileInTheFolder) {
    const struct {
        const char* recorded;
        bool names;
    } cases[] = {
        {"estate-search.json", true},
        {"./estate-search.json", true},
        {".//estate-search.json", true},
        {"estate-search.json/", true},
        {"sub/estate-search.json", false},
        {"estate-search.json/x", false},
        {"Estate-Search.json", false},
        {"estate-search.json ", false},
        {"../estate-search.json", false},
        {"", false},
        {".", false},
        {"/", false},
    };
    // The streamed message shows which recorded string failed.
    for (const auto& c : cases)
        EXPECT_EQ(recorded_path_names(c.recorded, "estate-search.json"), c.names) << c.recorded;
}

// recorded_outputs_among gives one flag per entry of names, in that order, set when any output of
// any source names it. Non-object sources and outputs without a string path are skipped rather
// than rejected. A path written with a JSON escape still counts once it is decoded.
TEST(RecordedOutputs, ReadFromTheReceiptsSources) {
    const std::string_view names[] = {"a.json", "b.txt"};
    // The long path names nothing, yet the output after it in the same list is still found.
    const std::string long_path(4000, 'x');
    const struct {
        const char* what;
        std::string receipt;
        std::vector<bool> recorded;  // empty: an error
        std::string error;
    } cases[] = {
        {"none", R"({"sources": []})", {false, false}, ""},
        {"one of two",
         R"({"sources": [{"outputs": [{"path": "sub/a.json"}, {"path": "b.txt"}]}]})",
         {false, true},
         ""},
        {"both, in later sources, one written with escapes",
         R"({"version": "1", "sources": [{"outputs": []}, {"disposition": "recovered",)"
         R"( "outputs": [{"sha256": "", "path": "./a\u002ejson"}]}, 7, {"outputs": [)"
         R"({"path": "b.txt"}]}]})",
         {true, true},
         ""},
        {"a path longer than any other text",
         R"({"sources": [{"outputs": [{"path": ")" + long_path + R"("}, {"path": "a.json"}]}]})",
         {true, false},
         ""},
        {"odd shapes",
         R"({"sources": [{"outputs": {"path": "a.json"}}, {"outputs": [1, {"path": 2}]}]})",
         {false, false},
         ""},
        {"no sources array",
         R"({"sources": {"outputs": [{"path": "a.json"}]}})",
         {},
         "r.json is not a valid run file: receipt has no \"sources\" array"},
        {"a repeated member",
         R"({"sources": [{"outputs": [{"path": "a.json", "path": "b"}]}]})",
         {},
         "r.json is not a valid run file: repeated member name at byte 45"},
        {"not JSON", "{", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs the streamed reading on the text alone; the whole reading via parse_receipt must
        // then agree on whether the receipt is accepted.
        const auto recorded = recorded_outputs_among("r.json", c.receipt, names);
        // The streamed reading accepts exactly what the whole reading accepts.
        EXPECT_EQ(recorded.has_value(), parse_receipt("r.json", c.receipt).has_value());
        // An empty flag list marks an error case. Its text is compared only when the case gives
        // one, so "not JSON" only has to fail.
        if (c.recorded.empty()) {
            ASSERT_FALSE(recorded);
            if (!c.error.empty()) {
                EXPECT_EQ(recorded.error().display(), c.error);
            }
        } else {
            ASSERT_TRUE(recorded) << recorded.error().display();
            EXPECT_EQ(*recorded, c.recorded);
        }
    }
}

TEST(RecordedOutputs, OfAFolderThatHasNoReceipt) {
    test::TempDir dir;
    const std::string_view names[] = {"a.json"};
    // Reading from a folder rather than from text: the error names the receipt path inside the
    // folder, followed by the system's message.
    const auto recorded = recorded_outputs_among(RunFolder(dir.path()), names);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().display(), "could not read " +
                                              (dir.path() / "recovery-receipt.json").string() +
                                              ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qm
