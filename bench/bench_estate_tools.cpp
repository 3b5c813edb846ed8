// The estate tools over the export of a generated estate (estate_generator.hpp): continuity
// re-hashing every output beside `sha256sum` over the same files, and the delta re-scan and the
// estate search at 500 and at 2,000 forms, whose times should grow about fourfold. Prints its
// numbers; not a timed test.
//
// Options: --sources=N (the larger estate; default 2000; the smaller is a quarter of it),
//          --keep (keep the temporary folder, whose path is printed),
//          --reuse=DIR (measure the folder an earlier --keep left, without exporting again).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "run/run.hpp"
#include "search/search.hpp"
#include "support/estate_generator.hpp"
#include "verify/continuity.hpp"
#include "verify/delta.hpp"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The best of `rounds` timings of `work`.
template <typename Work>
double best_of(int rounds, Work&& work) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

bool export_estate(const fs::path& root, std::uint64_t forms, const fs::path& out) {
    qm::bench::EstateShape shape;
    shape.form_files = forms;
    if (!qm::bench::generate_estate(root, shape)) return false;
    qm::RunOptions options;
    options.input = root;
    options.export_dir = out;
    options.report_path = out / "recovery-report.json";
    options.export_run = true;
    const auto tally = qm::run_recovery(options);
    if (!tally)
        std::fprintf(stderr, "bench_estate_tools: run failed: %s\n",
                     tally.error().display().c_str());
    return tally.has_value();
}

struct Scale {
    double delta = 0, digests = 0, load = 0, search = 0;
    std::size_t sources = 0, values = 0, matches = 0;
};

Scale measure(const fs::path& out) {
    Scale s;
    const fs::path receipt = out / "recovery-receipt.json";
    s.delta = best_of(3, [&] {
        const auto report = qm::compare_runs(receipt, receipt);
        s.sources = report ? report->sources.size() : 0;
    });
    // The digests alone: the inventory's field catalogue grows with the deepest repeating section,
    // not with the number of forms, so the whole delta is not expected to scale with the estate.
    s.digests = best_of(3, [&] { (void)qm::read_receipt_digests(receipt); });
    const std::vector<fs::path> folders = {out};
    std::optional<qm::EstateCorpus> corpus;
    s.load = best_of(2, [&] {
        auto loaded = qm::load_search_corpus(folders);
        if (loaded) corpus = std::move(*loaded);
    });
    if (!corpus) return s;
    s.values = corpus->values.size();
    s.search = best_of(3, [&] { s.matches = qm::search_corpus(*corpus, "travel").matches.size(); });
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t forms = 2000;
    bool keep = false;
    std::string reuse;  // a folder kept by an earlier --keep: measure it without exporting again
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--sources=")) forms = std::strtoull(argv[i] + 10, nullptr, 10);
        if (arg == "--keep") keep = true;
        if (arg.starts_with("--reuse=")) reuse = std::string(arg.substr(8));
    }
    char pattern[] = "/tmp/qm-bench-estate-tools-XXXXXX";
    if (reuse.empty() && ::mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = reuse.empty() ? fs::path(pattern) : fs::path(reuse);
    if (!reuse.empty()) keep = true;
    std::printf("bench_estate_tools in %s\n", root.c_str());
    const fs::path big = root / "out-big";
    const fs::path small = root / "out-small";
    const auto start = std::chrono::steady_clock::now();
    if (reuse.empty() && (!export_estate(root / "estate-big", forms, big) ||
                          !export_estate(root / "estate-small", forms / 4, small))) {
        return 1;
    }
    std::printf("  exports    %llu and %llu forms exported in %.1f s\n",
                static_cast<unsigned long long>(forms), static_cast<unsigned long long>(forms / 4),
                seconds_since(start));

    // Continuity against sha256sum over the same files (both with a warm cache).
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    const double before_mb = peak_mb();
    std::size_t unchanged = 0;
    const double ours = best_of(3, [&] {
        const auto report = qm::check_continuity(big);
        files = report ? report->files.size() : 0;
        unchanged = 0;
        if (!report) return;
        for (const auto& entry : report->files)
            unchanged += entry.verdict == qm::ContinuityVerdict::Unchanged ? 1 : 0;
    });
    if (files == 0 || unchanged != files) {
        std::fprintf(stderr, "bench_estate_tools: continuity found %zu of %zu outputs unchanged\n",
                     unchanged, files);
        return 1;
    }
    const double continuity_mb = peak_mb();
    std::string list;
    for (const auto& entry : fs::recursive_directory_iterator(big)) {
        if (!entry.is_regular_file() || entry.path().filename() == "recovery-receipt.json")
            continue;
        list += entry.path().string() + '\0';
        bytes += entry.file_size();
    }
    std::ofstream(root / "files.list", std::ios::binary) << list;
    const std::string command =
        "xargs -0 sha256sum < '" + (root / "files.list").string() + "' > /dev/null";
    const double theirs = best_of(3, [&] {
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "bench_estate_tools: sha256sum failed\n");
    });
    std::printf(
        "  continuity %zu outputs, %.1f MB: %.3f s (%.0f MB/s); sha256sum over the folder's %.1f "
        "MB: %.3f s (%.0f MB/s); speed ratio %.2f; peak memory %.1f MB before, %.1f MB after\n",
        files, static_cast<double>(bytes) / 1e6, ours, static_cast<double>(bytes) / 1e6 / ours,
        static_cast<double>(bytes) / 1e6, theirs, static_cast<double>(bytes) / 1e6 / theirs,
        theirs / ours, before_mb, continuity_mb);

    const Scale a = measure(small);
    const Scale b = measure(big);
    std::printf(
        "  delta      %zu sources %.4f s; %zu sources %.4f s; ratio %.2f (receipt digests "
        "alone: %.4f s; %.4f s; ratio %.2f)\n",
        a.sources, a.delta, b.sources, b.delta, b.delta / a.delta, a.digests, b.digests,
        b.digests / a.digests);
    std::printf("  corpus     %zu values %.3f s; %zu values %.3f s; ratio %.2f\n", a.values, a.load,
                b.values, b.load, b.load / a.load);
    std::printf("  search     %zu matches %.4f s; %zu matches %.4f s; ratio %.2f\n", a.matches,
                a.search, b.matches, b.search, b.search / a.search);
    if (keep) {
        std::printf("  kept %s\n", root.c_str());
    } else {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return 0;
}
