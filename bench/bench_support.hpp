// Small helpers shared by the benchmarks that time whole operations from the outside: wall-clock
// seconds, the process's memory figures, and a fresh temporary folder.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace qm::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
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
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

}  // namespace qm::bench
