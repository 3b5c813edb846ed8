// A whole export run over a generated estate (estate_generator.hpp: by default 2,000 form-data
// files of 5 to 200 KB and 20 MSZIP templates, about 200 MB), timed from the outside: sources per
// second, input MB per second and the run's peak memory, at a quarter of the estate and at the
// whole of it, so that memory growing with the number of sources shows. Each run happens in a child
// process whose peak resident size is reset just before the run.
//
// Beside each run the same bytes are moved without our own code: every source read once and hashed
// twice (as the run hashes it before and after), every output written once and flushed, and every
// output hashed again (as the receipt does). The run's time less that floor is the time spent in
// our own code. scripts/bench runs this program a second time under eatmydata, which skips the
// flushes, so that the share of the time spent flushing shows.
//
// Options (the benchmark library's options are accepted; --benchmark_filter selects
// "BM_RecoveryRun" or skips it; the others are ignored):
//   --sources=N     form-data files in the whole estate (default: $QM_BENCH_SOURCES, else 2000)
//   --templates=N   template cabinets (default 20)
//   --generate=DIR  only write the estate of N sources into DIR and stop
//   --run=DIR       only time one export run over the estate in DIR, in this process (for a
//                   profiler), into a temporary folder that is then removed
//   --workers=A,B   the run's worker threads, one timed run each (default 1,8; 0 = the machine's
//                   cores); the floor is measured once, and each run's ratio to it is printed
//   --keep          keep the temporary folders (their paths are printed)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "bench_support.hpp"
#include "run/run.hpp"
#include "support/estate_generator.hpp"

namespace {

namespace fs = std::filesystem;
using qm::bench::Clock;
using qm::bench::mb;
using qm::bench::seconds_since;
using qm::bench::status_kib;

constexpr const char* kBenchmarkName = "BM_RecoveryRun";

// The kernel's sync, called directly: eatmydata turns the library's sync into nothing, and both
// runs should start with the generated estate already on disk.
void sync_all() { ::syscall(SYS_sync); }

struct ChildResult {
    bool ok = false;
    double seconds = 0;
    std::uint64_t start_rss_kib = 0;  // resident size when the run began
    std::uint64_t peak_kib = 0;       // VmHWM at the end, reset just before the run
    double run_thread_seconds = 0;    // CPU time of the run's own (publishing) thread
    std::uint64_t total = 0, recovered = 0, failed = 0, unsupported = 0;
    char error[512] = {};
};

struct RunResult {
    ChildResult child;
    double user_seconds = 0;
    double system_seconds = 0;
    std::uint64_t maxrss_kib = 0;  // getrusage's view of the child, for comparison
};

// Runs the export in a child process, so that its peak memory is its own.
std::optional<RunResult> timed_run(const fs::path& input, const fs::path& export_dir,
                                   unsigned workers) {
    const auto measured = qm::bench::measure_in_child<ChildResult>([&](ChildResult& r) {
        qm::RunOptions options;
        options.input = input;
        options.export_dir = export_dir;
        options.report_path = export_dir / "recovery-report.json";
        options.export_run = true;
        options.workers = workers;
        const auto start = Clock::now();
        const auto tally = qm::run_recovery(options);
        r.seconds = seconds_since(start);
        struct rusage thread_usage {};
        if (::getrusage(RUSAGE_THREAD, &thread_usage) == 0) {
            r.run_thread_seconds =
                static_cast<double>(thread_usage.ru_utime.tv_sec + thread_usage.ru_stime.tv_sec) +
                (thread_usage.ru_utime.tv_usec + thread_usage.ru_stime.tv_usec) / 1e6;
        }
        if (tally) {
            r.ok = true;
            r.total = tally->total;
            r.recovered = tally->recovered;
            r.failed = tally->failed;
            r.unsupported = tally->unsupported;
        } else {
            std::snprintf(r.error, sizeof r.error, "%s", tally.error().display().c_str());
        }
    });
    if (!measured) return std::nullopt;
    RunResult result;
    result.child = measured->report;
    const struct rusage& usage = measured->usage;
    result.user_seconds = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
    result.system_seconds =
        static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
    result.maxrss_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
    return result;
}

std::vector<fs::path> regular_files_below(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::uint64_t total_size(const std::vector<fs::path>& files) {
    std::uint64_t bytes = 0;
    for (const auto& f : files) bytes += fs::file_size(f);
    return bytes;
}

bool read_whole(const fs::path& path, std::string& bytes) {
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return true;
}

// The floor under a run: the same reading, hashing, writing and flushing, without our own code.
struct Floor {
    double source_seconds = 0;  // every source read once and hashed twice
    double write_seconds = 0;   // every output written once and flushed
    double rehash_seconds = 0;  // every output hashed again
    double total() const { return source_seconds + write_seconds + rehash_seconds; }
};

std::optional<Floor> measure_floor(const std::vector<fs::path>& sources, const fs::path& export_dir,
                                   const fs::path& copy_dir) {
    Floor floor;
    std::string bytes;
    auto start = Clock::now();
    for (const auto& source : sources) {
        if (!qm::sha256_file(source, qm::LinkPolicy::Follow) || !read_whole(source, bytes) ||
            !qm::sha256_file(source, qm::LinkPolicy::Follow))
            return std::nullopt;
    }
    floor.source_seconds = seconds_since(start);

    const auto outputs = regular_files_below(export_dir);
    start = Clock::now();
    for (const auto& output : outputs) {
        if (!read_whole(output, bytes)) return std::nullopt;
        const fs::path target = copy_dir / output.lexically_relative(export_dir);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return std::nullopt;
        const bool ok =
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fdatasync(fd) == 0;
        ::close(fd);
        if (!ok) return std::nullopt;
    }
    floor.write_seconds = seconds_since(start);

    start = Clock::now();
    for (const auto& output : outputs) {
        if (!qm::sha256_file(output)) return std::nullopt;
    }
    floor.rehash_seconds = seconds_since(start);
    return floor;
}

// The floor measured in a child process of its own. Its reads of whole outputs free blocks of
// several MB, and glibc then raises, for the rest of the process and for every child forked after,
// the size above which it maps a block on its own: the runs measured after it would start with
// another allocator than a fresh program's, and show tens of MB more at their peak.
std::optional<Floor> measure_floor_apart(const std::vector<fs::path>& sources,
                                         const fs::path& export_dir, const fs::path& copy_dir) {
    struct FloorReport {
        bool ok = false;
        Floor floor;
        std::uint64_t start_rss_kib = 0;
        std::uint64_t peak_kib = 0;
    };
    const auto measured = qm::bench::measure_in_child<FloorReport>([&](FloorReport& report) {
        const auto floor = measure_floor(sources, export_dir, copy_dir);
        report.ok = floor.has_value();
        if (floor) report.floor = *floor;
    });
    if (!measured || !measured->report.ok) return std::nullopt;
    return measured->report.floor;
}

struct SizeResult {
    std::uint64_t sources = 0;
    std::vector<std::uint64_t> peak_kib;  // one per worker setting
    // The run's own share of the peak: less what the process held when the run began (the parent's
    // pages that the forked child still maps grow with the estate generated and listed).
    std::vector<std::uint64_t> own_kib;
};

std::optional<SizeResult> bench_one(std::uint64_t form_files, std::uint64_t templates,
                                    const std::vector<unsigned>& worker_settings, bool keep) {
    const fs::path root = qm::bench::fresh_folder("qm-bench-run");
    if (root.empty()) {
        std::fprintf(stderr, "bench_run_io: cannot make a temporary folder\n");
        return std::nullopt;
    }
    const qm::bench::FolderCleanup cleanup{root, keep};

    qm::bench::EstateShape shape;
    shape.form_files = form_files;
    shape.templates = templates;
    const fs::path estate = root / "estate";
    const auto gen_start = Clock::now();
    const auto stats = qm::bench::generate_estate(estate, shape);
    if (!stats) {
        std::fprintf(stderr, "bench_run_io: cannot write the estate below %s\n", estate.c_str());
        return std::nullopt;
    }
    const double gen_seconds = seconds_since(gen_start);
    sync_all();
    std::printf("%s/sources:%llu\n", kBenchmarkName, static_cast<unsigned long long>(stats->files));
    std::printf(
        "  estate     %llu files (%llu form data, %llu templates, %llu attachments), "
        "%.1f MB, generated in %.1f s%s%s\n",
        static_cast<unsigned long long>(stats->files), static_cast<unsigned long long>(form_files),
        static_cast<unsigned long long>(stats->files - form_files),
        static_cast<unsigned long long>(stats->attachments), mb(stats->bytes), gen_seconds,
        keep ? " in " : "", keep ? root.c_str() : "");

    SizeResult result;
    std::vector<double> seconds;
    fs::path first_out;
    for (const unsigned workers : worker_settings) {
        const fs::path out = root / ("out-" + std::to_string(workers));
        if (first_out.empty()) first_out = out;
        const auto run = timed_run(estate, out, workers);
        if (!run || !run->child.ok) {
            std::fprintf(stderr, "bench_run_io: the run failed: %s\n",
                         run ? run->child.error : "child process failed");
            return std::nullopt;
        }
        const ChildResult& c = run->child;
        const auto outputs = regular_files_below(out);
        const std::uint64_t output_bytes = total_size(outputs);
        std::printf(
            "  run        %u worker(s): %llu sources (%llu recovered, %llu failed, %llu "
            "unsupported) in %.2f s: %.1f sources/s, %.1f MB/s input\n",
            workers, static_cast<unsigned long long>(c.total),
            static_cast<unsigned long long>(c.recovered), static_cast<unsigned long long>(c.failed),
            static_cast<unsigned long long>(c.unsupported), c.seconds,
            static_cast<double>(c.total) / c.seconds, mb(stats->bytes) / c.seconds);
        // With idle cores the run cannot be faster than its publishing thread's own CPU time.
        std::printf("  cpu        user %.2f s, system %.2f s; the run thread %.2f s of it\n",
                    run->user_seconds, run->system_seconds, c.run_thread_seconds);
        std::printf(
            "  memory     peak %.1f MB during the run (%.1f MB resident at "
            "its start; getrusage max %.1f MB)\n",
            c.peak_kib / 1024.0, c.start_rss_kib / 1024.0, run->maxrss_kib / 1024.0);
        std::printf("  outputs    %llu files, %.1f MB\n",
                    static_cast<unsigned long long>(outputs.size()), mb(output_bytes));
        std::fflush(stdout);
        result.sources = c.total;
        result.peak_kib.push_back(c.peak_kib);
        result.own_kib.push_back(c.peak_kib > c.start_rss_kib ? c.peak_kib - c.start_rss_kib : 0);
        seconds.push_back(c.seconds);
        sync_all();
    }

    const auto sources = regular_files_below(estate);
    const auto floor = measure_floor_apart(sources, first_out, root / "floor");
    if (!floor) {
        std::fprintf(stderr, "bench_run_io: the floor measurement failed\n");
        return std::nullopt;
    }
    std::printf(
        "  floor      %.2f s: sources read + hashed twice %.2f s, outputs written + flushed "
        "%.2f s, outputs re-hashed %.2f s\n",
        floor->total(), floor->source_seconds, floor->write_seconds, floor->rehash_seconds);
    for (std::size_t i = 0; i < worker_settings.size(); ++i) {
        const double own = seconds[i] - floor->total();
        std::printf(
            "  ratio      %u worker(s): %.2f s = %.2fx the floor (own code %.2f s, %.0f%%)\n",
            worker_settings[i], seconds[i], seconds[i] / floor->total(), own,
            100.0 * own / seconds[i]);
    }
    std::fflush(stdout);
    return result;
}

std::uint64_t number_after(std::string_view arg, std::string_view prefix) {
    return std::strtoull(std::string(arg.substr(prefix.size())).c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t sources = qm::bench::default_sources();
    std::uint64_t templates = 20;
    bool keep = false;
    std::optional<fs::path> generate_only;
    std::optional<fs::path> run_only;
    std::vector<unsigned> worker_settings = {1, 8};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--sources=")) {
            sources = number_after(arg, "--sources=");
        } else if (arg.starts_with("--templates=")) {
            templates = number_after(arg, "--templates=");
        } else if (arg.starts_with("--generate=")) {
            generate_only = fs::path(arg.substr(std::string_view("--generate=").size()));
        } else if (arg.starts_with("--run=")) {
            run_only = fs::path(arg.substr(std::string_view("--run=").size()));
        } else if (arg.starts_with("--workers=")) {
            worker_settings.clear();
            std::string list(arg.substr(std::string_view("--workers=").size()));
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                worker_settings.push_back(static_cast<unsigned>(
                    std::strtoul(list.substr(at, comma - at).c_str(), nullptr, 10)));
                at = comma + 1;
            }
        } else if (arg == "--keep") {
            keep = true;
        } else if (const auto stop = qm::bench::benchmark_library_option(arg, kBenchmarkName)) {
            return *stop;
        }
    }
    if (sources < 4) sources = 4;

    if (generate_only) {
        qm::bench::EstateShape shape;
        shape.form_files = sources;
        shape.templates = templates;
        const auto stats = qm::bench::generate_estate(*generate_only, shape);
        if (!stats) {
            std::fprintf(stderr, "bench_run_io: cannot write the estate below %s\n",
                         generate_only->c_str());
            return 1;
        }
        std::printf("%llu files, %.1f MB in %s\n", static_cast<unsigned long long>(stats->files),
                    mb(stats->bytes), generate_only->c_str());
        return 0;
    }

    if (run_only) {
        const fs::path out = qm::bench::fresh_folder("qm-bench-run");
        if (out.empty()) return 1;
        qm::RunOptions options;
        options.input = *run_only;
        options.export_dir = out / "out";
        options.report_path = options.export_dir / "recovery-report.json";
        options.export_run = true;
        options.workers = worker_settings.front();
        const auto start = Clock::now();
        const auto tally = qm::run_recovery(options);
        const double seconds = seconds_since(start);
        struct rusage thread_usage {};
        const bool thread_usage_ok = ::getrusage(RUSAGE_THREAD, &thread_usage) == 0;
        std::error_code ec;
        if (!keep) fs::remove_all(out, ec);
        if (!tally) {
            std::fprintf(stderr, "bench_run_io: the run failed: %s\n",
                         tally.error().display().c_str());
            return 1;
        }
        std::printf("%llu sources in %.2f s; peak memory %.1f MB%s%s\n",
                    static_cast<unsigned long long>(tally->total), seconds,
                    status_kib("VmHWM") / 1024.0, keep ? "; exports in " : "",
                    keep ? options.export_dir.c_str() : "");
        if (thread_usage_ok) {
            std::printf(
                "the run thread's cpu time %.2f s\n",
                static_cast<double>(thread_usage.ru_utime.tv_sec + thread_usage.ru_stime.tv_sec) +
                    (thread_usage.ru_utime.tv_usec + thread_usage.ru_stime.tv_usec) / 1e6);
        }
        return 0;
    }

    std::vector<SizeResult> results;
    for (const std::uint64_t n : {sources / 4, sources}) {
        const auto r = bench_one(n, templates, worker_settings, keep);
        if (!r) return 1;
        results.push_back(*r);
    }
    const auto& small = results.front();
    const auto& large = results.back();
    for (std::size_t i = 0; i < worker_settings.size(); ++i) {
        std::printf(
            "%s/memory growth, %u worker(s): the run's own peak %.1f MB at %llu sources, %.1f MB "
            "at %llu sources: %.1f KB per added source\n",
            kBenchmarkName, worker_settings[i], small.own_kib[i] / 1024.0,
            static_cast<unsigned long long>(small.sources), large.own_kib[i] / 1024.0,
            static_cast<unsigned long long>(large.sources),
            (static_cast<double>(large.own_kib[i]) - static_cast<double>(small.own_kib[i])) /
                static_cast<double>(large.sources - small.sources));
    }
    return 0;
}
