/*
 * Wraps Linux file calls for the engine: descriptors owned by UniqueFd, write and read loops that
 * run until done, and opens that accept only regular files. open_beneath confines a relative path
 * to a held folder. It uses openat2 with RESOLVE_BENEATH, or a component-by-component walk that
 * follows no link when the kernel answers ENOSYS or a test forces it. read_from_start reserves the
 * file's size plus one byte, advises huge pages for large buffers, and lets read_fd fill the
 * string with pread from offset zero. Failures come back as SystemError from errno, or with code 0
 * from the I/O layer.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/fs_internal.hpp"

namespace qm {

// A file is identified by its device and inode pair, so two paths that reach the same file compare
// equal.
FileIdentity identity_of(const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<FileIdentity> handle_identity(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return identity_of(info);
}

std::set<FileIdentity> identities_of(std::span<const std::filesystem::path> paths) {
    std::set<FileIdentity> identities;
    for (const auto& path : paths) {
        struct stat info;
        // Paths that cannot be stat'ed are left out without an error.
        if (::stat(path.c_str(), &info) == 0) identities.insert(identity_of(info));
    }
    return identities;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // The self-check keeps a descriptor from being closed and then handed back to itself.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<void, SystemError> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may write only part of the buffer, so the loop resumes at done until every byte is
        // written.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A write interrupted by a signal is retried.
            if (errno == EINTR) continue;
            return std::unexpected(last_system_error());
        }
        // A write that made no progress would loop forever, so it is reported as kShortWrite with
        // code 0.
        if (n == 0) return std::unexpected(io_error(std::string(kShortWrite)));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, SystemError> write_all(int fd, std::string_view text) {
    return write_all(fd,
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<UniqueFd, SystemError> open_for_reading(const std::filesystem::path& path,
                                                      LinkPolicy links) {
    const int no_follow = links == LinkPolicy::NoFollow ? O_NOFOLLOW : 0;
    // O_NONBLOCK means opening a FIFO with no writer returns at once instead of hanging.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow));
    if (!fd.is_open()) return std::unexpected(last_system_error());
    return fd;
}

std::expected<RegularFile, SystemError> open_regular_file(const std::filesystem::path& path,
                                                          LinkPolicy links, FolderIs folders) {
    auto fd = open_for_reading(path, links);
    if (!fd) return std::unexpected(fd.error());
    return regular_file(std::move(*fd), folders);
}

std::expected<RegularFile, SystemError> regular_file(UniqueFd fd, FolderIs folders) {
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_system_error());
    // The folder check comes first so that a directory yields EISDIR when the caller asks for it,
    // and "not a regular file" otherwise.
    if (folders == FolderIs::IsDirectory && S_ISDIR(info.st_mode))
        return std::unexpected(system_error(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(io_error("not a regular file"));
    // The size is taken from the same fstat, so it describes the file that was actually opened.
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

std::expected<UniqueFd, SystemError> open_folder(const std::filesystem::path& path) {
    // An O_PATH descriptor serves only as the base for later *at calls. The empty path opens the
    // current folder.
    UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return std::unexpected(last_system_error());
    return fd;
}

std::expected<UniqueFd, SystemError> open_in_folder(int folder, std::string_view name,
                                                    LinkPolicy links) {
    // Copied to get the NUL terminator that openat needs.
    const std::string terminated(name);
    const int no_follow = links == LinkPolicy::NoFollow ? O_NOFOLLOW : 0;
    UniqueFd fd(
        ::openat(folder, terminated.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow));
    if (!fd.is_open()) return std::unexpected(last_system_error());
    return fd;
}

namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Set once the kernel answered ENOSYS: every later open walks.
std::atomic<bool> g_no_openat2{false};
// Set only through fs_detail::force_beneath_walk, so the walk can be run on kernels that have
// openat2.
std::atomic<bool> g_force_walk{false};

// The components of a relative path without empty and "." ones; nothing for an absolute path or
// one with a ".." component.
std::optional<std::vector<std::string>> beneath_components(std::string_view relative) {
    // Precondition: relative is not empty, which open_beneath checks before calling.
    if (relative.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // The "<=" lets a trailing slash end with an empty part, which is skipped. For example,
    // "./a//b.json/" gives [a, b.json], while "x/../y" gives nothing at all.
    while (pos <= relative.size()) {
        std::size_t end = relative.find('/', pos);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(pos, end - pos);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        pos = end + 1;
    }
    return parts;
}

// Folder by folder, no link followed anywhere: each folder is opened relative to the one before.
std::expected<UniqueFd, SystemError> walk_beneath(int folder,
                                                  const std::vector<std::string>& parts) {
    // A path of only "." parts opens the folder itself; regular_file then refuses it with EISDIR.
    if (parts.empty()) {
        UniqueFd self(::openat(folder, ".", kReadFlags));
        if (!self.is_open()) return std::unexpected(last_system_error());
        return self;
    }
    UniqueFd current;
    // Every folder except the last part is opened O_PATH | O_DIRECTORY | O_NOFOLLOW, each relative
    // to the one before. The first is relative to folder, since current starts closed.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(current.is_open() ? current.get() : folder, parts[i].c_str(),
                               O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.is_open()) return std::unexpected(last_system_error());
        current = std::move(next);
    }
    // O_NOFOLLOW on the last part too, so this path refuses even a link that openat2 would follow
    // because it stays inside.
    UniqueFd file(::openat(current.is_open() ? current.get() : folder, parts.back().c_str(),
                           kReadFlags | O_NOFOLLOW));
    if (!file.is_open()) return std::unexpected(last_system_error());
    return file;
}

}  // namespace

namespace fs_detail {

void force_beneath_walk(bool on) { g_force_walk.store(on, std::memory_order_relaxed); }

}  // namespace fs_detail

std::expected<UniqueFd, SystemError> open_beneath(int folder, std::string_view relative) {
    // These checks run before either route, so both give the same errors for an empty path
    // (ENOENT), a NUL byte (EINVAL) and an absolute or ".." path (EXDEV).
    if (relative.empty()) return std::unexpected(system_error(ENOENT));
    if (relative.find('\0') != std::string_view::npos) return std::unexpected(system_error(EINVAL));
    const auto parts = beneath_components(relative);
    if (!parts) return std::unexpected(system_error(EXDEV));
    if (g_force_walk.load(std::memory_order_relaxed) ||
        g_no_openat2.load(std::memory_order_relaxed)) {
        return walk_beneath(folder, *parts);
    }
    const std::string terminated(relative);
    open_how how{};
    how.flags = kReadFlags;
    // RESOLVE_BENEATH follows links only while they resolve inside folder; RESOLVE_NO_MAGICLINKS
    // also refuses /proc-style magic links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, folder, terminated.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS) return std::unexpected(last_system_error());
    // ENOSYS is remembered, so every later call walks without trying the syscall again.
    g_no_openat2.store(true, std::memory_order_relaxed);
    return walk_beneath(folder, *parts);
}

std::expected<void, SystemError> read_fd(int fd, std::uint64_t offset, std::uint64_t limit,
                                         std::string& out) {
    // When the string has no spare capacity left, it grows by 1 MiB per read.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::uint64_t done = 0;
    while (done < limit) {
        const std::size_t old = out.size();
        const std::size_t room = out.capacity() - old;
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(room > 0 ? room : kChunk, limit - done));
        ssize_t n = 0;
        out.resize_and_overwrite(old + want, [&](char* data, std::size_t) {
            n = ::pread(fd, data + old, want, static_cast<off_t>(offset + done));
            // On failure or end of file the string keeps its old size, so out never holds
            // unwritten bytes.
            return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
        });
        if (n < 0) {
            // An interrupted read is retried at the same offset.
            if (errno == EINTR) continue;
            return std::unexpected(last_system_error());
        }
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

namespace {

// From this size on, a whole-file buffer asks for transparent huge pages before it is first
// touched: the read then faults it in 2 MiB at a time instead of 4 KiB. Where page faults are dear
// (virtual machines), reading a 45 MB custody pack into fresh 4 KiB pages took ten times as long
// as hashing it (bench_custody); below a few huge pages the saving is not worth the rounding.
constexpr std::size_t kHugePageReadBytes = std::size_t{8} << 20;

// Advice only: a kernel without transparent huge pages ignores it or refuses it harmlessly.
void advise_huge_pages(char* data, std::size_t size_bytes) {
    if (size_bytes < kHugePageReadBytes) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounded up to a page boundary, because madvise needs an aligned start. With 4 KiB pages, a
    // start of 0x1000f00 becomes 0x1001000 and the length shrinks by 0x100.
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    (void)::madvise(reinterpret_cast<void*>(first), size_bytes - (first - start), MADV_HUGEPAGE);
}

}  // namespace

std::expected<std::string, SystemError> read_from_start(const RegularFile& file,
                                                        std::uint64_t limit) {
    // Reads from offset 0 with pread, so the descriptor's own position is neither used nor moved.
    std::string text;
    // The size and one byte more, so that the read that finds the end needs no larger string.
    text.reserve(static_cast<std::size_t>(std::min(file.size_bytes + 1, limit)));
    // Advised before the first touch, since pages already faulted in are not affected.
    advise_huge_pages(text.data(), text.capacity());
    if (auto read = read_fd(file.fd.get(), 0, limit, text); !read)
        return std::unexpected(read.error());
    return text;
}

std::expected<std::string, SystemError> read_regular_file(const std::filesystem::path& path,
                                                          LinkPolicy links, std::uint64_t cap) {
    // Looked at before it is opened, so that a FIFO or device is never opened at all.
    struct stat info;
    // stat or lstat, matching links, so the check looks at the same file the open will reach.
    if ((links == LinkPolicy::Follow ? ::stat(path.c_str(), &info)
                                     : ::lstat(path.c_str(), &info)) != 0) {
        return std::unexpected(last_system_error());
    }
    if (!S_ISREG(info.st_mode)) return std::unexpected(io_error("not a regular file"));
    auto file = open_regular_file(path, links, FolderIs::NotRegular);
    if (!file) return std::unexpected(file.error());
    // The cap plus one exposes a file longer than the cap as EFBIG; for kNoReadLimit itself, no
    // one is added.
    auto text = read_from_start(*file, cap < kNoReadLimit ? cap + 1 : cap);
    if (text && text->size() > cap) return std::unexpected(system_error(EFBIG));
    return text;
}

}  // namespace qm
