// Child processes of a test set apart from the machine: namespaces of their own, for tests that
// need a mount or a network setting that the machine must not see (the child unshares them and
// leaves the machine's mounts and settings as they are), and limits of their own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qm::app::test {

// Writes `text` into the existing file `path`.
inline bool put_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool ok =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
}

// Gives the calling process the namespaces `flags` (with CLONE_NEWNS among them) of its own, inside
// a user namespace of its own where it is not allowed to otherwise (the caller then is root there,
// mapped to itself), and makes every mount private to it. False where the system allows neither.
// The process must be single-threaded: call it in a forked child.
inline bool own_namespaces(int flags) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(flags) != 0) {
        if (::unshare(CLONE_NEWUSER | flags) != 0) return false;
        if (!put_text("/proc/self/setgroups", "deny") ||
            !put_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs `body` in a forked child once `prepare` has set the child up: what `body` returns, or
// nothing when `prepare` returned false or the child did not end normally.
inline std::optional<std::string> in_child(const std::function<bool()>& prepare,
                                           const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (!prepare()) ::_exit(77);
        const std::string text = body();
        const bool sent =
            ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// Runs `body` in a child process that sees `folder` read-only (a bind mount in a mount namespace
// of its own, so that the denial holds for root too): what `body` returns, or nothing where the
// system allows no mount namespace.
inline std::optional<std::string> in_read_only_child(const std::filesystem::path& folder,
                                                     const std::function<std::string()>& body) {
    return in_child(
        [&] {
            return own_namespaces(CLONE_NEWNS) &&
                   ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) ==
                       0 &&
                   ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                           nullptr) == 0;
        },
        body);
}

// Runs `body` in a child process whose files cannot grow past `bytes`, as on a full disk: a write
// past them fails with EFBIG, for root too. What `body` returns.
inline std::optional<std::string> in_size_limited_child(std::uint64_t bytes,
                                                        const std::function<std::string()>& body) {
    return in_child(
        [bytes] {
            const struct rlimit limit = {bytes, bytes};
            return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        body);
}

}  // namespace qm::app::test
