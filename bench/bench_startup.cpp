// What a script that verifies many packs pays per pack: "quillmark verify-pack" of a one-entry pack
// as a whole process (start-up, reading, hashing, the side file, the exit), beside "sha256sum" of
// the same pack. Median wall time, CPU time and peak memory of 7 runs of each; the first run of
// each is a warm-up and not counted. QM_BENCH_OTHER_PROGRAM names another build of the program to
// time in the same run (an earlier one, say).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/version.hpp"
#include "custody/pack.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 7;

struct Sample {
    double ms = 0;
    double cpu_ms = 0;  // user and system time: what a busy machine's waiting does not inflate
    double peak_mb = 0;
    int status = -1;
};

Sample run_once(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int nowhere = ::open("/dev/null", O_WRONLY);
        ::dup2(nowhere, STDOUT_FILENO);
        ::dup2(nowhere, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    Sample sample;
    sample.ms = std::chrono::duration<double, std::milli>(end - start).count();
    const auto to_ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    sample.cpu_ms = to_ms(usage.ru_utime) + to_ms(usage.ru_stime);
    sample.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    sample.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool report(const char* what, const std::vector<std::string>& command) {
    (void)run_once(command);
    std::vector<double> ms, cpu, mb;
    for (int i = 0; i < kRuns; ++i) {
        const Sample s = run_once(command);
        if (s.status != 0) {
            std::printf("%-28s exit code %d\n", what, s.status);
            return false;
        }
        ms.push_back(s.ms);
        cpu.push_back(s.cpu_ms);
        mb.push_back(s.peak_mb);
    }
    std::printf("%-28s %8.1f ms wall %8.1f ms cpu %8.1f MB peak   (medians of %d)\n", what,
                median(ms), median(cpu), median(mb), kRuns);
    return true;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/qm-bench-startup-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir = pattern;
    const fs::path export_dir = dir / "export";
    fs::create_directories(export_dir);
    std::ofstream(export_dir / "recovery-receipt.json")
        << "{\n  \"version\": \"" << qm::kVersion
        << "\",\n  \"generated_unix_seconds\": 1700000000,\n  \"sources\": []\n}\n";
    const auto pack = qm::build_custody_pack(export_dir);
    if (!pack) {
        std::printf("could not build the pack: %s\n", pack.error().display().c_str());
        return 1;
    }
    const std::string zip = pack->zip_path.string();
    std::printf("pack: %s (%ju bytes)\n", zip.c_str(),
                static_cast<std::uintmax_t>(fs::file_size(pack->zip_path)));
    bool ok = report("quillmark verify-pack", {QM_PROGRAM, "verify-pack", zip});
    if (const char* other = std::getenv("QM_BENCH_OTHER_PROGRAM");
        other != nullptr && other[0] != '\0') {
        ok = report("other build: verify-pack", {other, "verify-pack", zip}) && ok;
    }
    ok = report("sha256sum", {"sha256sum", zip}) && ok;
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
