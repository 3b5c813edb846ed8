// The estate tools over an export of the real sample folder: continuity finds every output
// unchanged, the delta of the run against itself finds nothing moved, and the search finds values
// that Python reads out of the exported per-source JSON files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "format/json_reader.hpp"
#include "run/run.hpp"
#include "search/search.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"
#include "verify/continuity.hpp"
#include "verify/delta.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Prints, as one JSON array, up to 40 (source path, output path, record index, key, value) picks of
// string values from the per-source JSON files that the receipt lists for recovered sources.
constexpr const char* kPicker = R"PY(
import json, os, sys
out = sys.argv[1]
with open(os.path.join(out, 'recovery-receipt.json'), encoding='utf-8') as f:
    receipt = json.load(f)
picks = []
for source in receipt['sources']:
    if source['disposition'] != 'recovered':
        continue
    for output in source['outputs']:
        if not output['path'].lower().endswith('.json'):
            continue
        with open(os.path.join(out, output['path']), encoding='utf-8') as f:
            doc = json.load(f)
        for k, record in enumerate(doc['records']):
            strings = [(key, v) for key, v in record.items()
                       if isinstance(v, str) and len(v.strip()) >= 3]
            if strings:
                key, value = strings[len(strings) // 2]
                picks.append([source['source_path'], output['path'], k, key, value])
        break
print(json.dumps(picks[::max(1, len(picks) // 40)]))
)PY";

TEST(RealEstateTools, ExportThenVerifyAndSearch) {
    QM_REQUIRE_REAL_DATA(real);
    test::TempDir dir;
    const fs::path out = dir / "out";
    const auto tally = run_recovery(test::run_options(real, out));
    ASSERT_TRUE(tally) << tally.error().display();

    const auto continuity = check_continuity(out);
    ASSERT_TRUE(continuity) << continuity.error().display();
    EXPECT_GT(continuity->files.size(), tally->recovered * 3);
    for (const auto& entry : continuity->files) {
        EXPECT_EQ(entry.verdict, ContinuityVerdict::Unchanged) << entry.path;
    }

    const auto delta = compare_runs(out / "recovery-receipt.json", out / "recovery-receipt.json");
    ASSERT_TRUE(delta) << delta.error().display();
    EXPECT_TRUE(delta->fill_rate_available);
    EXPECT_TRUE(delta->fill_drift.empty());
    EXPECT_EQ(delta->sources.size(), tally->total);

    const std::vector<fs::path> folders = {out};
    const auto corpus = load_search_corpus(folders);
    ASSERT_TRUE(corpus) << corpus.error().display();
    const std::string picked = test::python_output(kPicker, {out.string()});
    const auto picks = parse_json(picked);
    ASSERT_TRUE(picks) << picked;
    ASSERT_GE(picks->as_array()->size(), 10u);
    for (const JsonValue& pick : *picks->as_array()) {
        const JsonArray& p = *pick.as_array();
        const std::string value(*p[4].as_str());
        SCOPED_TRACE(value);
        const SearchReport report = search_corpus(*corpus, value);
        bool found = false;
        for (const SearchMatch& m : report.matches) {
            found = found || (m.source_path == *p[0].as_str() && m.output_file == *p[1].as_str() &&
                              m.record_index == static_cast<std::uint64_t>(*p[2].as_number()) &&
                              m.field_path == *p[3].as_str() && m.value == value);
        }
        EXPECT_TRUE(found);
    }
}

}  // namespace
}  // namespace qm
