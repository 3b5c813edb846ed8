// Publishing many small files into one folder: files per second through the atomic publisher,
// with and without an open run marker, beside a plain exclusive create-write-flush of the same
// files. scripts/bench runs this program a second time under eatmydata, which skips the flushes,
// so that the share of the time spent flushing shows.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "publish/atomic.hpp"

namespace {

namespace fs = std::filesystem;

// Each iteration writes 10,000 files of 1,024 bytes, 10,240,000 bytes in all.
constexpr int kFiles = 10000;
constexpr std::size_t kFileBytes = 1024;

// Random bytes with a fixed seed, built on the first call and kept. run calls this before the
// timed loop, so building them is never timed.
const std::vector<std::string>& contents() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        std::mt19937 gen(42);
        for (int i = 0; i < kFiles; ++i) {
            std::string bytes(kFileBytes, '\0');
            for (auto& b : bytes) b = static_cast<char>(gen());
            out.push_back(std::move(bytes));
        }
        return out;
    }();
    return all;
}

// One name per index, made once and reused by every iteration and every mode.
const std::vector<std::string>& names() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (int i = 0; i < kFiles; ++i) out.push_back("record-" + qm::decimal(i) + ".json");
        return out;
    }();
    return all;
}

// mkdtemp replaces the XXXXXX suffix in place and creates the folder. An empty path signals
// failure, which run turns into a skipped benchmark.
fs::path fresh_folder() {
    std::string pattern = (fs::temp_directory_path() / "qm-bench-publish-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// Reads until read returns 0 or an error. A file that cannot be opened yields an empty string,
// which never equals 1,024 bytes of content, so the check in run fails.
std::string read_all(const fs::path& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// The peer: what writing each file once, directly and flushed, costs.
bool plain_write(const fs::path& path, const std::string& bytes) {
    // O_EXCL makes the create fail if the name already exists; it succeeds here because every
    // iteration gets a fresh folder.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // A short write or a failed fdatasync counts as failure, and the descriptor is closed either
    // way.
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}

enum class Mode { Publish, PublishUnderMarker, PlainWrite };

void run(benchmark::State& state, Mode mode) {
    const auto& bytes = contents();
    const auto& file_names = names();
    for (auto _ : state) {
        // The folder, the publisher and the marker are set up with the clock paused, so only the
        // 10,000 writes are timed.
        state.PauseTiming();
        const fs::path folder = fresh_folder();
        if (folder.empty()) return state.SkipWithError("cannot create a temporary folder");
        qm::Publisher publisher;
        if (mode == Mode::PublishUnderMarker &&
            !qm::begin_run_marker(publisher, folder, 1).has_value()) {
            return state.SkipWithError("cannot open the run marker");
        }
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i) {
            const auto index = static_cast<std::size_t>(i);
            const fs::path wanted = folder / file_names[index];
            if (mode == Mode::PlainWrite) {
                if (!plain_write(wanted, bytes[index]))
                    return state.SkipWithError("plain write failed");
            } else {
                const auto published = qm::publish_file(publisher, wanted, bytes[index]);
                // Besides succeeding, the publish must return the very path that was asked for.
                if (!published || *published != wanted)
                    return state.SkipWithError("publish failed");
            }
        }
        state.PauseTiming();
        // Check the answer: every file holds its bytes, and nothing else is left in the folder.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
        // While the marker is open, the folder holds one entry beyond the files; the count is
        // taken before the marker is finished.
        const std::size_t expected = kFiles + (mode == Mode::PublishUnderMarker ? 1 : 0);
        // Only the first and last files are compared byte for byte, while the entry count catches
        // extra or missing files.
        if (entries != expected || read_all(folder / file_names[0]) != bytes[0] ||
            read_all(folder / file_names[kFiles - 1]) != bytes[kFiles - 1]) {
            return state.SkipWithError("published files differ from what was written");
        }
        if (mode == Mode::PublishUnderMarker &&
            !qm::finish_run_marker(publisher, folder).has_value()) {
            return state.SkipWithError("cannot finish the run marker");
        }
        // The folder is removed with the clock paused, which keeps deletion out of the time and
        // leaves nothing behind between iterations.
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    // kIsRate divides the file count by the elapsed time, giving files per second.
    state.counters["files_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFiles, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles *
                            static_cast<std::int64_t>(kFileBytes));
}

void BM_Publish10kFiles(benchmark::State& state) { run(state, Mode::Publish); }
void BM_Publish10kFilesUnderMarker(benchmark::State& state) {
    run(state, Mode::PublishUnderMarker);
}
void BM_PlainWrite10kFiles(benchmark::State& state) { run(state, Mode::PlainWrite); }

// Real time is used because time spent waiting on flushes is not CPU time; each run does exactly
// two iterations of 10,000 files.
BENCHMARK(BM_Publish10kFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Publish10kFilesUnderMarker)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_PlainWrite10kFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
