#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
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
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_system_error());
        }
        if (n == 0) return std::unexpected(io_error(std::string(kShortWrite)));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, SystemError> write_all(int fd, std::string_view text) {
    return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<std::string, SystemError> read_regular_file(const std::filesystem::path& path, LinkPolicy links,
                                                          std::uint64_t cap) {
    const bool follow = links == LinkPolicy::Follow;
    struct stat info;
    if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
        return std::unexpected(last_system_error());
    }
    if (!S_ISREG(info.st_mode)) return std::unexpected(io_error("not a regular file"));
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.is_open()) return std::unexpected(last_system_error());
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_system_error());
    if (!S_ISREG(info.st_mode)) return std::unexpected(io_error("not a regular file"));
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_system_error());
        }
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > cap - text.size()) return std::unexpected(system_error(EFBIG));
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace qm
