#include "core/runs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <system_error>
#include <vector>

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
    return "Sorry \xE2\x80\x94 a working folder couldn't be prepared (" + std::string(description) +
           ").";
}

std::string error_code_text(const std::error_code& ec) {
    return system_error(ec.value()).display();
}

// Writes the token file; the failure's text otherwise.
std::expected<void, std::string> write_token(const fs::path& file, const std::string& token) {
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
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

// The process id of a working folder's name "run-{pid}-{nanos}-{n}", or nothing for any other
// name (and for a pid that no process can have).
std::optional<pid_t> working_folder_pid(std::string_view name) {
    constexpr std::string_view kPrefix = "run-";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    std::uint64_t parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? name.find('-') : name.size();
        if (end == std::string_view::npos || end == 0) return std::nullopt;
        const auto [stop, ec] = std::from_chars(name.data(), name.data() + end, parts[i]);
        if (ec != std::errc() || stop != name.data() + end) return std::nullopt;
        name.remove_prefix(i < 2 ? end + 1 : end);
    }
    if (parts[0] == 0 || parts[0] > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
    return static_cast<pid_t>(parts[0]);
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The whole content of the regular file `name` in `folder`, not through a link, or nothing.
std::optional<std::string> read_token_at(int folder, std::string_view name) {
    auto fd = open_in_folder(folder, name, LinkPolicy::NoFollow);
    if (!fd) return std::nullopt;
    const auto file = regular_file(std::move(*fd), FolderIs::NotRegular);
    if (!file) return std::nullopt;
    auto text = read_from_start(*file, kMaxTokenFileBytes + 1);
    if (!text || text->size() > kMaxTokenFileBytes) return std::nullopt;
    return std::move(*text);
}

// The names in the open folder `folder`, "." and ".." left out; nothing when it cannot be listed.
std::optional<std::vector<std::string>> names_in(int folder) {
    const int listing_fd = ::dup(folder);
    if (listing_fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
        ::close(listing_fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const bool listed = errno == 0;
    ::closedir(dir);
    if (!listed) return std::nullopt;
    return names;
}

// Removes everything inside the open folder `folder`. A sub-folder is opened from its parent
// without following a final link, so a link met on the way is removed itself, never followed.
bool remove_contents(int folder) {
    const auto names = names_in(folder);
    if (!names) return false;
    bool all = true;
    for (const auto& name : *names) {
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            all = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.is_open() || !remove_contents(sub.get()) ||
                ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
                all = false;
            }
        } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
            all = false;
        }
    }
    return all;
}

}  // namespace

fs::path preview_staging_folder(const fs::path& app_data_folder) {
    return app_data_folder / "preview-staging";
}

std::string next_run_token() {
    const std::uint64_t n = g_working_folder_counter.fetch_add(1);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::uint64_t clock = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
    return decimal(static_cast<std::uint64_t>(::getpid())) + "-" + decimal(clock) + "-" +
           decimal(n);
}

std::expected<WorkingFolder, std::string> make_working_folder(
    const fs::path& staging, const std::function<std::string()>& next_token) {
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
        if (const auto written = write_token(folder.path / kTokenFileName, folder.token);
            !written) {
            fs::remove_all(folder.path, ec);
            return std::unexpected(working_folder_text(written.error()));
        }
        return folder;
    }
    return std::unexpected(working_folder_text("no free name"));
}

std::size_t remove_stale_working_folders(const fs::path& staging) {
    UniqueFd staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!staging_fd.is_open()) return 0;
    const auto names = names_in(staging_fd.get());
    if (!names) return 0;
    std::size_t removed = 0;
    for (const auto& name : *names) {
        const auto pid = working_folder_pid(name);
        if (!pid) continue;
        UniqueFd folder(::openat(staging_fd.get(), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.is_open()) continue;
        const auto token = read_token_at(folder.get(), kTokenFileName);
        if (!token || "run-" + *token != name || process_runs(*pid)) continue;
        if (remove_contents(folder.get()) &&
            ::unlinkat(staging_fd.get(), name.c_str(), AT_REMOVEDIR) == 0)
            ++removed;
    }
    return removed;
}

RunResult analyze_blocking_with(const std::string& input, const fs::path& staging,
                                const std::function<std::string()>& next_token,
                                const RunFunction& run) {
    remove_stale_working_folders(staging);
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
    return analyze_blocking_with(
        input, staging, next_run_token, [&staging](const fs::path& in, const fs::path& out) {
            return perform_run(in, out, /*export_run=*/false, /*mask_sensitive=*/false,
                               /*left_out=*/staging);
        });
}

RunResult export_all_blocking(const std::string& input, const std::string& dest,
                              const std::optional<FloorRefusal>& floor, bool mask_sensitive) {
    if (floor) return std::unexpected(refusal_text(*floor));
    if (is_directory_following_links(input)) {
        std::error_code input_ec;
        std::error_code dest_ec;
        const fs::path canonical_input = fs::canonical(input, input_ec);
        const fs::path canonical_dest = fs::canonical(dest, dest_ec);
        if (!input_ec && !dest_ec && canonical_input == canonical_dest) {
            return std::unexpected(
                "That's the folder your original forms live in \xE2\x80\x94 to keep your originals "
                "well away from the exports, please choose a different folder (a new empty one "
                "is perfect). Nothing has been changed.");
        }
        // A destination inside the originals is refused by the run's own guard, which resolves
        // links too; perform_run then takes back the folders it created for it.
    }
    return perform_run(input, dest, /*export_run=*/true, mask_sensitive);
}

}  // namespace qm::app
