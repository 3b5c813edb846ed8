#include "core/runs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

// The one value that preview runs share: every attempt at a working folder takes its own number.
std::atomic<std::uint64_t> g_working_folder_counter{0};

// A token file holds a few dozen bytes; anything longer is not ours.
constexpr std::size_t kMaxTokenFileBytes = 256;

std::string working_folder_text(std::string_view description) {
    return "Sorry — a working folder couldn't be prepared (" + std::string(description) + ").";
}

std::string error_code_text(const std::error_code& ec) {
    return system_error(ec.value()).display();
}

// Writes the token file; the failure's text otherwise.
std::expected<void, std::string> write_token(const fs::path& file, const std::string& token) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_system_error().display());
    const auto written = write_all(fd, token);
    const bool closed = ::close(fd) == 0;
    if (!written) return std::unexpected(written.error().display());
    if (!closed) return std::unexpected(last_system_error().display());
    return {};
}

// The token file's whole content, or nothing when it cannot be read (or is too long to be a token).
std::optional<std::string> read_token(const fs::path& file) {
    auto text = read_regular_file(file, LinkPolicy::NoFollow, kMaxTokenFileBytes);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

bool is_directory_following_links(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

fs::path preview_staging_folder(const fs::path& app_data_folder) { return app_data_folder / "preview-staging"; }

std::string next_run_token() {
    const std::uint64_t n = g_working_folder_counter.fetch_add(1);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::uint64_t clock = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
    return decimal(static_cast<std::uint64_t>(::getpid())) + "-" + decimal(clock) + "-" + decimal(n);
}

std::expected<WorkingFolder, std::string> make_working_folder(const fs::path& staging,
                                                              const std::function<std::string()>& next_token) {
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(working_folder_text(error_code_text(ec)));
    if (!is_directory_following_links(staging)) {
        return std::unexpected(working_folder_text(system_error(ENOTDIR).display()));
    }
    for (int attempt = 0; attempt < kWorkingFolderAttempts; ++attempt) {
        WorkingFolder folder;
        folder.token = next_token();
        folder.path = staging / ("run-" + folder.token);
        if (::mkdir(folder.path.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(working_folder_text(last_system_error().display()));
        }
        if (const auto written = write_token(folder.path / kTokenFileName, folder.token); !written) {
            fs::remove_all(folder.path, ec);
            return std::unexpected(working_folder_text(written.error()));
        }
        return folder;
    }
    return std::unexpected(working_folder_text("no free name"));
}

RunResult analyze_blocking_with(const std::string& input, const fs::path& staging,
                                const std::function<std::string()>& next_token, const RunFunction& run) {
    auto folder = make_working_folder(staging, next_token);
    if (!folder) return std::unexpected(folder.error());
    RunResult outcome = run(fs::path(input), folder->path);
    // Only a folder that still carries this run's token is this run's to remove.
    if (read_token(folder->path / kTokenFileName) == folder->token) {
        std::error_code ec;
        fs::remove_all(folder->path, ec);
    }
    return outcome;
}

RunResult analyze_blocking(const std::string& input, const fs::path& staging) {
    return analyze_blocking_with(input, staging, next_run_token, [](const fs::path& in, const fs::path& out) {
        return perform_run(in, out, /*export_run=*/false, /*mask_sensitive=*/false);
    });
}

RunResult export_all_blocking(const std::string& input, const std::string& dest, const std::optional<FloorRefusal>& floor,
                              bool mask_sensitive) {
    if (floor) return std::unexpected(refusal_text(*floor));
    if (is_directory_following_links(input)) {
        std::error_code input_ec;
        std::error_code dest_ec;
        const fs::path canonical_input = fs::canonical(input, input_ec);
        const fs::path canonical_dest = fs::canonical(dest, dest_ec);
        if (!input_ec && !dest_ec && canonical_input == canonical_dest) {
            return std::unexpected(
                "That's the folder your original forms live in — to keep your originals well away from the exports, "
                "please choose a different folder (a new empty one is perfect). Nothing has been changed.");
        }
        // A destination inside the originals is refused by the run's own guard, which resolves links
        // too; perform_run then takes back the folders it created for it.
    }
    return perform_run(input, dest, /*export_run=*/true, mask_sensitive);
}

}  // namespace qm::app
