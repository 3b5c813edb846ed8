// The estate inventory over a generated estate of 400 form-data files in 8 solutions (each 25
// records of 24 leaves, a quarter of them dates): feeding the builder source by source, then
// rendering the JSON, page and PDF. The builder keeps only distinct paths and counts, so its
// rate (leaves per second) should not fall as the estate grows; the second benchmark doubles the
// estate to show that.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/version.hpp"
#include "inventory/inventory.hpp"

namespace {

constexpr int kSolutions = 8;
constexpr int kRecordsPerSource = 25;
constexpr int kLeavesPerRecord = 24;

std::vector<qm::FormContents> make_estate(int sources) {
    // The fixed seed gives the same estate on every run, so timings from different runs compare
    // like for like.
    std::mt19937 rng(0x5eed);
    std::vector<qm::FormContents> estate;
    estate.reserve(static_cast<std::size_t>(sources));
    for (int s = 0; s < sources; ++s) {
        qm::FormContents c;
        // Names repeat every 8 sources and versions every 5, and the check below expects exactly
        // kSolutions templates, so the versions must not split a solution into more templates.
        c.solution_name = "Solution " + std::to_string(s % kSolutions);
        c.solution_version = "1.0.0." + std::to_string(s % 5);
        for (int f = 0; f < kLeavesPerRecord; ++f)
            c.fields.push_back(
                {"f" + std::to_string(f), "inferred", "my.group.f" + std::to_string(f)});
        for (int r = 0; r < kRecordsPerSource; ++r) {
            qm::FormRecord record;
            for (int f = 0; f < kLeavesPerRecord; ++f) {
                std::string value;
                // Leaves 0, 4, 8, 12, 16 and 20 (6 of the 24) get dates with a year from 2010 to
                // 2024, a month from 1 to 9 and a day from 10 to 19; for example, draws of 3, 2
                // and 7 give "2013-03-17".
                if (f % 4 == 0) {
                    value = "20" + std::to_string(10 + rng() % 15) + "-0" +
                            std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10);
                } else if (rng() % 5 != 0) {
                    value = "value " + std::to_string(rng() % 100000);
                }
                // This path is the same one declared for field f above, which ties each leaf to
                // its field.
                record.push_back({"my.group.f" + std::to_string(f), std::move(value)});
            }
            c.records.push_back(std::move(record));
        }
        estate.push_back(std::move(c));
    }
    return estate;
}

qm::EstateInventory build(const std::vector<qm::FormContents>& estate) {
    qm::EstateBuilder builder;
    for (const auto& c : estate)
        builder.add_recovered("in/form.xml", 4096, qm::InputKind::FormData, c, true);
    // The fixed date and version keep the built inventory the same on every iteration.
    return builder.build("in", "2024-03-07", std::string{qm::kVersion});
}

void BM_EstateBuilder(benchmark::State& state) {
    const auto estate = make_estate(static_cast<int>(state.range(0)));
    // This one untimed build checks the inventory's shape first, so the timed loop cannot measure
    // a builder that produces something else.
    const auto check = build(estate);
    // At 400 sources this is 10,000 records, and each iteration counts 240,000 leaves.
    const std::uint64_t records = static_cast<std::uint64_t>(estate.size()) * kRecordsPerSource;
    if (check.templates.size() != kSolutions || check.total_records != records ||
        check.templates[0].fields.size() != kLeavesPerRecord ||
        check.templates[0].dated_values == 0) {
        return state.SkipWithError("inventory does not match the generated estate");
    }
    for (auto _ : state) benchmark::DoNotOptimize(build(estate));
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * records * kLeavesPerRecord));
}
BENCHMARK(BM_EstateBuilder)->Arg(400)->Arg(800)->Unit(benchmark::kMillisecond);

void BM_EstateRender(benchmark::State& state) {
    // The inventory is built once, outside the loop, so only rendering is timed.
    const auto inventory = build(make_estate(400));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string json = qm::render_estate_json(inventory);
        const std::string html = qm::render_estate_html(inventory);
        const std::string pdf = qm::render_estate_pdf(inventory);
        // Only the last iteration's size is kept, which is right because each iteration renders
        // the same inventory to the same bytes.
        bytes = json.size() + html.size() + pdf.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EstateRender)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
