// Reading the files that runs left in their export folders: whole, as UTF-8 text, from regular
// files only, never blocking and never above kRunArtefactMaxBytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/error.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "consolidate/consolidate_internal.hpp"
#include "publish/atomic.hpp"

namespace qm {

namespace {

enum class ReadFault : std::uint8_t { System, NotRegular, TooLarge, NotUtf8 };

struct ReadFailure {
    ReadFault fault = ReadFault::System;
    SystemError system;       // for System
    std::uint64_t bytes = 0;  // for TooLarge
};

// The whole of the open file `fd`, after checking that it is a regular file within the cap. The
// descriptor that is measured is the one that is read, and reading stops one byte past the cap,
// so a file that grows meanwhile cannot sidestep it.
std::expected<std::string, ReadFailure> read_open_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(ReadFailure{ReadFault::System, last_system_error()});
    if (S_ISDIR(st.st_mode)) return std::unexpected(ReadFailure{ReadFault::System, system_error(EISDIR)});
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadFault::NotRegular, {}});
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kRunArtefactMaxBytes) return std::unexpected(ReadFailure{ReadFault::TooLarge, {}, size});

    std::string bytes;
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    bytes.reserve(static_cast<std::size_t>(size));
    while (bytes.size() <= kRunArtefactMaxBytes) {
        const std::size_t old = bytes.size();
        // Up to one byte past the size the file had (the read that finds its end), then on in chunks.
        const std::size_t want = old <= size ? std::min<std::size_t>(kChunk, size + 1 - old) : kChunk;
        ssize_t n = 0;
        bytes.resize_and_overwrite(old + want, [&](char* data, std::size_t) {
            n = ::read(fd, data + old, want);
            return old + (n > 0 ? static_cast<std::size_t>(n) : 0);
        });
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadFailure{ReadFault::System, last_system_error()});
        }
        if (n == 0) break;
    }
    if (bytes.size() > kRunArtefactMaxBytes) return std::unexpected(ReadFailure{ReadFault::TooLarge, {}, bytes.size()});
    if (!is_valid_utf8(bytes)) return std::unexpected(ReadFailure{ReadFault::NotUtf8, {}});
    return bytes;
}

std::expected<std::string, ReadFailure> read_path(const std::filesystem::path& path, int extra_flags) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags));
    if (!file.is_open()) return std::unexpected(ReadFailure{ReadFault::System, last_system_error()});
    return read_open_file(file.get());
}

}  // namespace

ConsolidationResult<std::string> read_run_artefact(const std::filesystem::path& path) {
    auto text = read_path(path, 0);
    if (text) return std::move(*text);
    const ReadFailure& failure = text.error();
    switch (failure.fault) {
    case ReadFault::System:
        return std::unexpected(ConsolidationError::read_write(path, failure.system.display()));
    case ReadFault::NotRegular:
        return std::unexpected(ConsolidationError::read_write(path, "not a regular file"));
    case ReadFault::TooLarge:
        return std::unexpected(ConsolidationError::not_valid(
            path, "the file holds " + decimal(failure.bytes) + " bytes, more than the limit of " +
                      decimal(kRunArtefactMaxBytes) + " bytes for a run file"));
    case ReadFault::NotUtf8:
        return std::unexpected(ConsolidationError::read_write(path, "stream did not contain valid UTF-8"));
    }
    std::unreachable();
}

namespace consolidate_detail {

std::optional<std::string> read_record_file(const std::filesystem::path& canonical_folder, std::string_view recorded) {
    // A NUL would end the path early at the system call: it names no file the run wrote.
    if (recorded.empty() || recorded.find('\0') != std::string_view::npos) return std::nullopt;
    const std::filesystem::path relative(recorded);
    if (relative.is_absolute()) return std::nullopt;
    for (const auto& part : relative) {
        if (part == "..") return std::nullopt;
    }
    // The path with every link resolved must still lie inside the folder; the resolved file itself
    // is then opened without following a link that may have appeared there since.
    char* resolved = ::realpath((canonical_folder / relative).c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    const std::filesystem::path target(resolved);
    std::free(resolved);
    const auto below = path_below(target, canonical_folder);
    if (!below || below->empty()) return std::nullopt;
    auto text = read_path(target, O_NOFOLLOW);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace consolidate_detail

}  // namespace qm
