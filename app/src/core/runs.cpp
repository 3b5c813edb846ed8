#include "core/runs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <set>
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

// Creates the token file, takes its lock, and writes the token: the descriptor that holds the lock,
// or the failure's text. The lock is taken before the token is written, so that a clean-up that
// holds it finds a token file that is empty or no longer in use.
std::expected<UniqueFd, std::string> write_token(const fs::path& file, const std::string& token) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.is_open()) return std::unexpected(last_system_error().display());
    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return std::unexpected(last_system_error().display());
    if (const auto written = write_all(fd.get(), token); !written)
        return std::unexpected(written.error().display());
    return fd;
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

// The token file of the open working folder `folder` with its lock taken, when it is a regular file
// (not a link), no preview holds its lock, and it is still in the folder: the descriptor that
// holds the lock and the file's whole content. Nothing otherwise.
struct LockedToken {
    UniqueFd lock;
    std::string text;
};

std::optional<LockedToken> lock_token_at(int folder) {
    const std::string name(kTokenFileName);
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // Open for writing: a lock on a network file system is exclusive only then.
    UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.is_open()) return std::nullopt;
    auto file = regular_file(std::move(fd), FolderIs::NotRegular);
    if (!file || ::flock(file->fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    // Removed by its preview between the look and the lock.
    if (::fstat(file->fd.get(), &st) != 0 || st.st_nlink == 0) return std::nullopt;
    auto text = read_from_start(*file, kMaxTokenFileBytes + 1);
    if (!text || text->size() > kMaxTokenFileBytes) return std::nullopt;
    return LockedToken{std::move(file->fd), std::move(*text)};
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
    ::rewinddir(dir);  // the copy shares its position with `folder`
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

UniqueFd open_sub_folder(int folder, const char* name) {
    return UniqueFd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes everything inside the open folder `top` except its entry `keep`, without recursion and
// with at most three descriptors of its own open at a time, however deep the tree: a sub-folder is
// opened from its parent without following a link (a link met on the way is removed itself), and
// the walk climbs back through ".." only to the very folder it came down from (same device and
// inode); anywhere else it stops. A sub-folder that cannot be emptied or removed is left and not
// entered again. True when everything but `keep` went.
bool remove_contents(int top, std::string_view keep) {
    struct Level {
        std::string name;            // of this folder in its parent
        FileIdentity parent;         // that parent's identity
        std::set<std::string> left;  // sub-folders of this folder that stay
    };
    std::vector<Level> below;  // the folders entered under `top`, outermost first
    std::set<std::string> left_at_top;
    UniqueFd current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (!current.is_open()) return false;
    bool all = true;
    for (;;) {
        const auto names = names_in(current.get());
        if (!names) all = false;
        std::set<std::string>& left = below.empty() ? left_at_top : below.back().left;
        const auto here = handle_identity(current.get());
        UniqueFd entered;
        const std::vector<std::string> none;
        for (const auto& name : names ? *names : none) {
            if ((below.empty() && name == keep) || left.contains(name)) continue;
            struct stat st;
            if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                all = false;
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                if (::unlinkat(current.get(), name.c_str(), 0) != 0) all = false;
                continue;
            }
            entered = open_sub_folder(current.get(), name.c_str());
            if (!here || !entered.is_open()) {
                entered.reset();
                left.insert(name);
                all = false;
                continue;
            }
            below.push_back(Level{name, *here, {}});
            break;
        }
        if (entered.is_open()) {
            current = std::move(entered);
            continue;
        }
        // This folder is as empty as it gets: back up to its parent and remove it from there.
        if (below.empty()) return all;
        Level level = std::move(below.back());
        below.pop_back();
        UniqueFd parent = open_sub_folder(current.get(), "..");
        if (!parent.is_open() || handle_identity(parent.get()) != level.parent) return false;
        if (::unlinkat(parent.get(), level.name.c_str(), AT_REMOVEDIR) != 0) {
            (below.empty() ? left_at_top : below.back().left).insert(level.name);
            all = false;
        }
        current = std::move(parent);
    }
}

// Removes the working folder `name`, open as `folder`, from the open staging folder: its contents
// first, its token file last, then the folder itself. Whatever resists is left, and with it the
// token file, so that a later clean-up tries again. True when the folder is gone.
bool remove_working_folder(int staging, const std::string& name, int folder) {
    return remove_contents(folder, kTokenFileName) &&
           ::unlinkat(folder, std::string(kTokenFileName).c_str(), 0) == 0 &&
           ::unlinkat(staging, name.c_str(), AT_REMOVEDIR) == 0;
}

bool remove_working_folder(const fs::path& path) {
    const UniqueFd staging(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!staging.is_open()) return false;
    const std::string name = path.filename().string();
    const UniqueFd folder = open_sub_folder(staging.get(), name.c_str());
    return folder.is_open() && remove_working_folder(staging.get(), name, folder.get());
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
        auto lock = write_token(folder.path / kTokenFileName, folder.token);
        if (!lock) {
            fs::remove_all(folder.path, ec);
            return std::unexpected(working_folder_text(lock.error()));
        }
        folder.lock = std::move(*lock);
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
        const UniqueFd folder = open_sub_folder(staging_fd.get(), name.c_str());
        if (!folder.is_open()) continue;
        // The lock is held until the folder is gone, so no preview can start using it meanwhile.
        const auto token = lock_token_at(folder.get());
        if (!token || "run-" + token->text != name || process_runs(*pid)) continue;
        if (remove_working_folder(staging_fd.get(), name, folder.get())) ++removed;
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
    // Only a folder that still carries this run's token is this run's to remove; its lock is let go
    // only after that.
    if (read_token(folder->path / kTokenFileName) == folder->token)
        remove_working_folder(folder->path);
    folder->lock.reset();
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
                "is perfect). Nothing has been written.");
        }
        // A destination inside the originals is refused by the run's own guard, which resolves
        // links too; perform_run then takes back the folders it created for it.
    }
    return perform_run(input, dest, /*export_run=*/true, mask_sensitive);
}

}  // namespace qm::app
