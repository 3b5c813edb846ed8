#include "core/pack_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "custody/verify_pack.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

constexpr int kExitChecked = 0;
constexpr int kExitUnreadable = 1;
constexpr int kExitUsage = 2;

// Tries this many temporary names before giving up on a side file.
constexpr unsigned kSideFileAttempts = 100;
// Bytes of the side file's name kept in its temporary name: with ".tmp-{pid}-{n}" (at most 36
// bytes) the temporary name stays within the 255-byte name limit. A cut inside a UTF-8 sequence
// does no harm: the name is only used until the rename.
constexpr std::size_t kSideFileNameKeep = 200;

bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<fs::path> verification_side_file(const fs::path& pack) {
    if (pack.empty() || pack == pack.root_path()) return std::nullopt;
    const fs::path name = pack.filename();
    const bool named = !name.empty() && name != "." && name != "..";
    const std::string stem = named ? path_text(pack.stem()) : std::string("custody-pack");
    return pack.parent_path() / fs::path(stem + "-verification.txt");
}

bool replace_side_file(const fs::path& target, std::string_view text) {
    const fs::path folder = target.parent_path();
    const std::string name = target.filename().string();
    for (unsigned attempt = 0; attempt < kSideFileAttempts; ++attempt) {
        const fs::path temporary = folder / (name.substr(0, kSideFileNameKeep) + ".tmp-" +
                                             decimal(static_cast<std::uint64_t>(::getpid())) + "-" + decimal(attempt));
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        const bool written = write_all(fd, text) && ::fsync(fd) == 0;
        const bool closed = ::close(fd) == 0;
        if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
            ::unlink(temporary.c_str());
            return false;
        }
        return true;
    }
    return false;
}

std::expected<std::string, std::string> verify_custody_pack_blocking(const fs::path& pack) {
    const auto verification = check_custody_pack(pack);
    if (!verification) {
        return std::unexpected("Couldn't read that custody pack (" + verification.error().display() +
                               "). Nothing has been changed.");
    }
    if (const auto side_file = verification_side_file(pack)) {
        // A bare file name has an empty folder part: the current folder.
        const fs::path target = side_file->has_parent_path() ? *side_file : fs::path(".") / *side_file;
        (void)replace_side_file(target, verify_pack_text(*verification));
    }
    return verify_pack_json(*verification);
}

int run_verify_pack_mode(const std::vector<std::string>& args, std::string& out) {
    if (args.size() < 2) {
        out += "usage: verify-pack <custody-pack.zip>\n";
        return kExitUsage;
    }
    const auto answer = verify_custody_pack_blocking(fs::path(args[1]));
    if (answer) {
        out += *answer;
        out += "\n";
        return kExitChecked;
    }
    const nlohmann::json error = {{"error", answer.error()}};
    out += error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += "\n";
    return kExitUnreadable;
}

}  // namespace qm::app
