// Consolidation over one, two and three export folders of the same generated estate
// (estate_generator.hpp: by default 2,000 form-data files and 20 templates): the time of
// consolidate_runs, the time of writing the register's files, and the peak memory of both, so
// that time or memory growing faster than the number of folders shows. Each consolidation runs in
// a child process whose peak resident size is reset just before it.
//
// Before timing, the answer is checked: with k folders of one estate every source is seen k times
// and folds to one entry, and the merged rows do not change with k.
//
// Options (the benchmark library's options are accepted; --benchmark_filter selects
// "BM_Consolidate" or skips it; the others are ignored):
//   --sources=N   form-data files in the estate (default: $QM_BENCH_SOURCES, else 2000)
//   --keep        keep the temporary folder (its path is printed)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "consolidate/consolidate.hpp"
#include "consolidate/register_files.hpp"
#include "run/run.hpp"
#include "support/estate_generator.hpp"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::seconds_since;

constexpr const char* kBenchmarkName = "BM_Consolidate";

struct Measured {
    bool ok = false;
    double consolidate_seconds = 0;
    double write_seconds = 0;
    std::uint64_t start_rss_kib = 0;
    std::uint64_t peak_kib = 0;
    std::uint64_t total_sources = 0, unique_sources = 0, templates = 0, rows = 0, files = 0;
    char error[512] = {};
};

// Consolidates `runs` and writes the register into `output`, in a child process.
std::optional<Measured> measure(const std::vector<fs::path>& runs, const fs::path& output) {
    const auto measured = qm::bench::measure_in_child<Measured>([&](Measured& m) {
        auto start = Clock::now();
        const auto reg = qm::consolidate_runs(runs);
        m.consolidate_seconds = seconds_since(start);
        if (reg) {
            start = Clock::now();
            const auto written = qm::write_master_register(*reg, output);
            m.write_seconds = seconds_since(start);
            m.ok = written.has_value();
            if (written) m.files = written->size();
            else std::snprintf(m.error, sizeof m.error, "%s", written.error().display().c_str());
            m.total_sources = reg->total_sources;
            m.unique_sources = reg->unique_sources();
            m.templates = reg->templates.size();
            for (const auto& t : reg->templates) m.rows += t.rows.size();
        } else {
            std::snprintf(m.error, sizeof m.error, "%s", reg.error().display().c_str());
        }
    });
    if (!measured) return std::nullopt;
    return measured->report;
}

int bench(std::uint64_t sources, bool keep) {
    const fs::path root = qm::bench::fresh_folder("qm-bench-consolidate");
    if (root.empty()) {
        std::fprintf(stderr, "bench_consolidate: cannot make a temporary folder\n");
        return 1;
    }
    const qm::bench::FolderCleanup cleanup{root, keep};

    qm::bench::EstateShape shape;
    shape.form_files = sources;
    const auto stats = qm::bench::generate_estate(root / "estate", shape);
    if (!stats) {
        std::fprintf(stderr, "bench_consolidate: cannot write the estate\n");
        return 1;
    }
    // Three export runs of the same estate: the folders to consolidate.
    std::vector<fs::path> exports;
    const auto export_start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        qm::RunOptions options;
        options.input = root / "estate";
        options.export_dir = root / ("export" + std::to_string(i));
        options.report_path = options.export_dir / "recovery-report.json";
        options.export_run = true;
        const auto tally = qm::run_recovery(options);
        if (!tally) {
            std::fprintf(stderr, "bench_consolidate: the export run failed: %s\n",
                         tally.error().display().c_str());
            return 1;
        }
        exports.push_back(options.export_dir);
    }
    std::printf("%s/sources:%llu\n", kBenchmarkName, static_cast<unsigned long long>(stats->files));
    std::printf("  estate     %llu files, exported three times in %.1f s%s%s\n",
                static_cast<unsigned long long>(stats->files), seconds_since(export_start),
                keep ? " into " : "", keep ? root.c_str() : "");

    std::optional<Measured> one;
    for (std::size_t k = 1; k <= exports.size(); ++k) {
        const std::vector<fs::path> runs(exports.begin(),
                                         exports.begin() + static_cast<std::ptrdiff_t>(k));
        const auto m = measure(runs, root / ("register" + std::to_string(k)));
        if (!m || !m->ok) {
            std::fprintf(stderr, "bench_consolidate: consolidation failed: %s\n",
                         m ? m->error : "child failed");
            return 1;
        }
        if (!one) one = m;
        if (m->total_sources != k * one->total_sources ||
            m->unique_sources != one->unique_sources || m->unique_sources != one->total_sources ||
            m->rows != one->rows || m->templates != one->templates) {
            std::fprintf(
                stderr,
                "bench_consolidate: %zu folders give %llu sources (%llu unique) and %llu rows\n", k,
                static_cast<unsigned long long>(m->total_sources),
                static_cast<unsigned long long>(m->unique_sources),
                static_cast<unsigned long long>(m->rows));
            return 1;
        }
        std::printf(
            "  %zu folder(s) consolidate %.3f s (%.3f s per folder), write %.3f s (%llu "
            "files); peak memory %.1f MB (%.1f MB above the start); %llu sources, %llu "
            "unique, %llu templates, %llu rows\n",
            k, m->consolidate_seconds, m->consolidate_seconds / static_cast<double>(k),
            m->write_seconds, static_cast<unsigned long long>(m->files), m->peak_kib / 1024.0,
            (static_cast<double>(m->peak_kib) - static_cast<double>(m->start_rss_kib)) / 1024.0,
            static_cast<unsigned long long>(m->total_sources),
            static_cast<unsigned long long>(m->unique_sources),
            static_cast<unsigned long long>(m->templates),
            static_cast<unsigned long long>(m->rows));
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t sources = qm::bench::default_sources();
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--sources=")) {
            sources = std::strtoull(std::string(arg.substr(10)).c_str(), nullptr, 10);
        } else if (arg == "--keep") {
            keep = true;
        } else if (const auto stop = qm::bench::benchmark_library_option(arg, kBenchmarkName)) {
            return *stop;
        }
    }
    return bench(sources < 4 ? 4 : sources, keep);
}
