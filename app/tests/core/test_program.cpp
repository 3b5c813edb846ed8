// The built program as a process: which libraries each command-line mode maps and when it starts
// a thread (watched with ptrace from the first instruction to the exit), and how the desktop mode
// fails to start when its window module is missing or broken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "core/desktop_module.hpp"
#include "custody/pack.hpp"
#include "support/custody_fixtures.hpp"
#include "support/loopback_server.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using qm::test::TempDir;

struct Traced {
    int status = -1;
    int threads_started = 0;
    std::set<std::string>
        libraries;  // file names of the shared objects mapped just before the exit
};

// Runs the program with `args` and the environment changed by `env` ("NAME=value"), traced: every
// thread it starts stops it and calls `on_thread`, and its maps are read as it exits. Its output
// goes nowhere. LeakSanitizer cannot run under a tracer, so a sanitizer build runs without it.
Traced trace_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::function<void()>& on_thread = {}) {
    std::vector<std::string> argv_text = {QM_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = env;
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& mine : env_text) replaced = replaced || mine.starts_with(name + "=");
        if (!replaced) env_text.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    Traced traced;
    const pid_t child = ::fork();
    if (child == 0) {
        const int nowhere = ::open("/dev/null", O_WRONLY);
        ::dup2(nowhere, STDOUT_FILENO);
        ::dup2(nowhere, STDERR_FILENO);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        ADD_FAILURE() << "the program could not be started under a tracer";
        return traced;
    }
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
             PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
    for (;;) {
        const pid_t pid = ::waitpid(-1, &status, __WALL);
        if (pid < 0) break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid != child) continue;
            traced.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        const int event = status >> 16;
        int deliver = 0;
        if (event == PTRACE_EVENT_CLONE) {
            ++traced.threads_started;
            if (on_thread) on_thread();
        } else if (event == PTRACE_EVENT_EXIT) {
            if (pid == child) {
                std::istringstream maps(
                    qm::test::read_file("/proc/" + std::to_string(child) + "/maps"));
                for (std::string line; std::getline(maps, line);) {
                    const auto slash = line.rfind('/');
                    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos)
                        continue;
                    traced.libraries.insert(line.substr(slash + 1));
                }
            }
        } else if (event == 0 && WSTOPSIG(status) != SIGSTOP && WSTOPSIG(status) != SIGTRAP) {
            deliver = WSTOPSIG(status);
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    return traced;
}

// The libraries of the engine and the C and C++ runtime (and the sanitizers' of a test build).
bool is_engine_or_runtime(const std::string& library) {
    for (const char* prefix :
         {"ld-linux", "libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "libz.so", "libicuuc.so",
          "libicudata.so", "libasan.so", "libubsan.so"}) {
        if (library.starts_with(prefix)) return true;
    }
    return false;
}

bool is_desktop_library(const std::string& library) {
    for (const char* part : {"gtk", "gdk", "webkit", "javascriptcore", "glib", "gobject", "gio-",
                             "quillmark-desktop"}) {
        if (library.find(part) != std::string::npos) return true;
    }
    return false;
}

std::string listed(const std::set<std::string>& libraries) {
    std::string text;
    for (const auto& library : libraries) text += library + " ";
    return text;
}

TEST(Program, VerifyPackMapsOnlyTheEngineAndStartsNoThread) {
    TempDir dir;
    fs::create_directories(dir / "export");
    qm::test::write_all_artifacts(dir / "export");
    const auto pack = build_custody_pack(dir / "export");
    ASSERT_TRUE(pack.has_value());

    const Traced traced = trace_program({"verify-pack", pack->zip_path.string()}, {});
    EXPECT_EQ(traced.status, 0);
    EXPECT_EQ(traced.threads_started, 0);
    ASSERT_FALSE(traced.libraries.empty());
    for (const auto& library : traced.libraries)
        EXPECT_TRUE(is_engine_or_runtime(library)) << library;
}

TEST(Program, RecoveryRunLoadsLibcurlOnlyForTheFloorAndStartsThreadsOnlyForTheRun) {
    TempDir dir;
    fs::create_directories(dir / "in");
    for (const char* name : {"a.xml", "b.xml", "c.xml"})
        qm::test::write_file(dir / "in" / name, "<r><a>1</a></r>");
    const auto run_args = [&](const std::string& out) {
        return std::vector<std::string>{"--wrenfold-run",
                                        "--input",
                                        (dir / "in").string(),
                                        "--report",
                                        (dir / (out + ".json")).string(),
                                        "--export-dir",
                                        (dir / out).string()};
    };

    // No floor asked: nothing beyond the engine, and no thread until the export folder is there.
    bool thread_before_work = false;
    const Traced quiet = trace_program(run_args("quiet"), {"QUILLMARK_FLOOR_MANIFEST_URL="}, [&] {
        thread_before_work = thread_before_work || !fs::exists(dir / "quiet");
    });
    EXPECT_EQ(quiet.status, 0);
    EXPECT_GT(quiet.threads_started, 0);  // the run's own workers
    EXPECT_FALSE(thread_before_work);
    for (const auto& library : quiet.libraries)
        EXPECT_TRUE(is_engine_or_runtime(library)) << library;

    // The floor asked: libcurl, and still nothing of the desktop.
    test::LoopbackServer server([](int fd, const std::string&) {
        test::LoopbackServer::respond(
            fd, 200, R"({"products": {"quillmark": {"minimum_supported": "1.0"}}})");
    });
    const Traced floor =
        trace_program(run_args("floor"), {"QUILLMARK_FLOOR_MANIFEST_URL=" + server.url("/v.json")});
    EXPECT_EQ(floor.status, 0);
    EXPECT_TRUE(
        std::any_of(floor.libraries.begin(), floor.libraries.end(),
                    [](const std::string& library) { return library.starts_with("libcurl"); }))
        << listed(floor.libraries);
    for (const auto& library : floor.libraries)
        EXPECT_FALSE(is_desktop_library(library)) << library;
}

// The desktop mode of a copy of the program whose module is missing, or is not a module.
TEST(Program, DesktopWithoutItsModuleEnds101) {
    TempDir dir;
    const fs::path program = dir / "bin" / "quillmark";
    fs::create_directories(program.parent_path());
    fs::copy_file(QM_BINARY, program);
    fs::permissions(program, fs::perms::owner_all);
    const fs::path module = desktop_module_path(program);
    ASSERT_TRUE(module.string().starts_with(dir.path().string())) << module;
    const auto start = [&] {
        const auto err = dir / "stderr.txt";
        const auto result = qm::test::run_command("env -u DISPLAY -u WAYLAND_DISPLAY " +
                                                  qm::test::shell_quote(program.string()) + " 2>" +
                                                  qm::test::shell_quote(err.string()));
        return std::make_pair(result.status, qm::test::read_file(err));
    };

    const auto [missing_status, missing] = start();
    EXPECT_EQ(missing_status, 101);
    EXPECT_EQ(missing, "error while running the InfoPath wrenfold app: " + module.string() +
                           ": cannot open shared object file: No such file or directory\n");

    fs::create_directories(module.parent_path());
    qm::test::write_file(module, "not a module");
    const auto [broken_status, broken] = start();
    EXPECT_EQ(broken_status, 101);
    EXPECT_TRUE(broken.starts_with(
        "error while running the InfoPath wrenfold app: " + module.string() + ": "))
        << broken;
    EXPECT_EQ(std::count(broken.begin(), broken.end(), '\n'), 1) << broken;
}

}  // namespace
}  // namespace qm::app
