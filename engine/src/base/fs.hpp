// Files on the local file system: an owned descriptor, a file's identity, reading a whole regular
// file without blocking, and writing a whole buffer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qm {

// Whether a final symbolic link is followed when a file is opened. Sources are read by path like
// every reader reads them (a source given as a link is the file it names); files in an export
// folder are never followed, so a planted link is never taken for the file it points at.
enum class LinkPolicy { NoFollow, Follow };

// The identity of a file as the file system reports it: device and inode number.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// The identity that `info` reports.
FileIdentity identity_of(const struct stat& info);
// The identity of the open file `fd`, or nothing when it cannot be asked.
std::optional<FileIdentity> handle_identity(int fd);
// The identities of those of `paths` whose metadata can be read, links followed.
std::set<FileIdentity> identities_of(std::span<const std::filesystem::path> paths);

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// The text of the I/O layer's error for a write that made no progress.
inline constexpr std::string_view kShortWrite = "failed to write whole buffer";

// Writes all of `bytes` to `fd`, repeating interrupted and partial writes. A write that makes no
// progress fails with io_error(kShortWrite).
std::expected<void, SystemError> write_all(int fd, std::span<const std::uint8_t> bytes);
std::expected<void, SystemError> write_all(int fd, std::string_view text);

// Opens `path` read-only and close-on-exec without blocking (a FIFO never waits for a writer).
// With NoFollow a final link is refused (ELOOP), not followed. Errors: the system error.
std::expected<UniqueFd, SystemError> open_for_reading(const std::filesystem::path& path,
                                                      LinkPolicy links);

// What open_regular_file says of a folder found where a file was expected: "not a regular file"
// like every other kind of file, or the system's EISDIR text.
enum class FolderIs : bool { NotRegular, IsDirectory };

// A regular file open for reading, and its size when it was opened.
struct RegularFile {
    UniqueFd fd;
    std::uint64_t size_bytes = 0;
};

// open_for_reading, then the descriptor itself is examined (so the file measured is the file read):
// anything but a regular file fails with io_error("not a regular file"), or a folder with
// system_error(EISDIR) under FolderIs::IsDirectory. Errors: the system error otherwise.
std::expected<RegularFile, SystemError> open_regular_file(const std::filesystem::path& path,
                                                          LinkPolicy links, FolderIs folders);

// As open_regular_file, for a descriptor already open: the descriptor is examined and kept only
// when it is a regular file. Errors: as open_regular_file.
std::expected<RegularFile, SystemError> regular_file(UniqueFd fd, FolderIs folders);

// A folder open for looking files up in it (O_PATH: reading the folder itself needs no
// permission), links in `path` followed; the empty path is the current folder.
// Errors: the system error (ENOTDIR when it is not a folder).
std::expected<UniqueFd, SystemError> open_folder(const std::filesystem::path& path);

// The file `name`, a single component, in the folder `folder` (a descriptor from open_folder),
// opened as open_for_reading opens it. Errors: the system error.
std::expected<UniqueFd, SystemError> open_in_folder(int folder, std::string_view name,
                                                    LinkPolicy links);

// The file at `relative` below the folder `folder`, opened read-only, close-on-exec and without
// blocking, where nothing on the way can lead out of the folder: the kernel resolves the path
// beneath the folder (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so a link that stays
// inside is followed and one that leads out is refused, and a folder swapped for a link while the
// path is resolved cannot take the open elsewhere. Where the kernel lacks openat2, each folder on
// the way is opened relative to the one before with O_NOFOLLOW | O_DIRECTORY and the file with
// O_NOFOLLOW, so that no link at all is followed. The path is refused whole, before any system
// call, when it is empty (ENOENT), holds a NUL byte (which would end it early at the system call,
// EINVAL), is absolute or has a ".." component (EXDEV, as the kernel refuses a path leading out).
// Errors: the system error.
std::expected<UniqueFd, SystemError> open_beneath(int folder, std::string_view relative);

// Reads `fd` from byte `offset` on and appends to `out`, until the end of the file or until
// `limit` bytes were read (fewer only at the end). Each read goes straight into the string's
// room, never zero-filled first: first the room `out` already has (reserve the expected size and
// one byte more, so that the read finding the end needs no larger string), then 1 MiB at a time.
// Interrupted reads are repeated. Errors: the system error; `out` keeps what was read before it.
std::expected<void, SystemError> read_fd(int fd, std::uint64_t offset, std::uint64_t limit,
                                         std::string& out);

// A limit for read_from_start that never stops a read before the end of the file.
inline constexpr std::uint64_t kNoReadLimit = std::numeric_limits<std::uint64_t>::max();

// The content of `file` from its start to its end, or only its first `limit` bytes (pass one byte
// more than a cap to tell a file above the cap from one exactly as long). Room for the size the
// file had when it was opened is reserved first. Errors: the system error.
std::expected<std::string, SystemError> read_from_start(const RegularFile& file,
                                                        std::uint64_t limit);

// The whole content of the regular file at `path`, at most `cap` bytes (a longer file fails with
// EFBIG). The path is examined before it is opened, so that a FIFO or device is never opened, and
// the descriptor that is read is checked again; the open never blocks. With NoFollow a link is
// refused (ELOOP), not followed. Errors: the system error; io_error("not a regular file") for
// anything but a regular file.
std::expected<std::string, SystemError> read_regular_file(const std::filesystem::path& path,
                                                          LinkPolicy links, std::uint64_t cap);

}  // namespace qm
