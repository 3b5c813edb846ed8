// Small helpers shared by the benchmarks that time whole operations from the outside: wall-clock
// seconds, the process's memory figures, a measurement taken in a child process, and a fresh
// temporary folder.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>

namespace qm::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The estate size of the benchmarks that generate one: $QM_BENCH_SOURCES when set, else 2,000.
inline std::uint64_t default_sources() {
    const char* env = std::getenv("QM_BENCH_SOURCES");
    return env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 10) : 2000;
}

// The benchmark library's own options, for the benchmarks that time themselves from the outside:
// --benchmark_list_tests prints `name`, and a --benchmark_filter that does not select `name` skips
// it. Returns the exit code when the program should stop there, nothing otherwise.
inline std::optional<int> benchmark_library_option(std::string_view arg, const char* name) {
    if (arg == "--benchmark_list_tests" || arg == "--benchmark_list_tests=true") {
        std::printf("%s\n", name);
        return 0;
    }
    constexpr std::string_view kFilter = "--benchmark_filter=";
    if (arg.starts_with(kFilter)) {
        const std::string filter(arg.substr(kFilter.size()));
        if (!filter.empty() && filter != "all" && !std::regex_search(name, std::regex(filter)))
            return 0;
    }
    return std::nullopt;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); 0 when absent.
inline std::uint64_t status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
}

// Resets VmHWM to the present resident size, so that the peak that follows is the next step's own.
inline void reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// What a step measured in a child process sent back, with the child's resource use as its parent
// saw it.
template <class Report>
struct ChildMeasurement {
    Report report;
    struct rusage usage {};
};

// Runs `step(report)` in a child process, so that the peak memory measured is the step's own: the
// child resets its peak resident size, records its resident size in `report.start_rss_kib`, runs
// the step, records its peak (VmHWM) in `report.peak_kib`, and sends `report` back through a pipe.
// `Report` is a plain struct (copied as bytes). Nothing when the child cannot be started, does not
// send the whole report, or does not exit normally.
template <class Report, class Step>
std::optional<ChildMeasurement<Report>> measure_in_child(Step&& step) {
    static_assert(std::is_trivially_copyable_v<Report>, "the report crosses a pipe as bytes");
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        Report report{};
        reset_peak_memory();
        report.start_rss_kib = status_kib("VmRSS");
        step(report);
        report.peak_kib = status_kib("VmHWM");
        const bool sent =
            ::write(pipe_fds[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    ChildMeasurement<Report> result{};
    const bool read_ok = ::read(pipe_fds[0], &result.report, sizeof result.report) ==
                         static_cast<ssize_t>(sizeof result.report);
    ::close(pipe_fds[0]);
    int status = 0;
    if (::wait4(pid, &status, 0, &result.usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || !read_ok)
        return std::nullopt;
    return result;
}

// A new empty folder "{prefix}-XXXXXX" under the system's temporary folder; empty on failure.
// Removes `root` and everything below it when it goes out of scope, unless `keep` is set.
struct FolderCleanup {
    std::filesystem::path root;
    bool keep = false;
    ~FolderCleanup() {
        std::error_code ec;
        if (!keep) std::filesystem::remove_all(root, ec);
    }
};

inline std::filesystem::path fresh_folder(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

}  // namespace qm::bench
