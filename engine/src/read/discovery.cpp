#include "read/discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace qm {

namespace {

enum class EntryType : std::uint8_t { File, Folder, Other };

struct PendingFolder {
    std::string path;
    int depth = 0;
};

// The folder that the walk leaves out, by identity, so that any spelling of its path matches.
struct LeftOut {
    bool any = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool is(const struct stat& st) const {
        return any && st.st_dev == device && st.st_ino == inode;
    }
};

// Closes the listing (and with it its descriptor) on every way out of the loop.
struct DirCloser {
    DIR* dir;
    ~DirCloser() { ::closedir(dir); }
};

// The entry's type as the listing reports it; a symbolic link, FIFO, socket or device is Other,
// so that it is neither listed nor entered. Only a file system that leaves the type open in its
// listings costs an lstat.
Result<EntryType> entry_type(DIR* dir, const dirent& entry, const std::string& folder) {
    switch (entry.d_type) {
    case DT_REG: return EntryType::File;
    case DT_DIR: return EntryType::Folder;
    case DT_UNKNOWN: break;
    default: return EntryType::Other;
    }
    struct stat st;
    if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail_read(folder, last_system_error());
    }
    if (S_ISREG(st.st_mode)) return EntryType::File;
    if (S_ISDIR(st.st_mode)) return EntryType::Folder;
    return EntryType::Other;
}

bool is_source_name(const std::string& path) {
    const auto extension = lowercase_extension(path);
    return extension && (*extension == "xsn" || *extension == "xml");
}

std::string join(const std::string& folder, std::string_view name) {
    std::string out = folder;
    out.reserve(folder.size() + 1 + name.size());
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// Lists one folder: its matching files go to `selected`, its subfolders onto `pending` unless
// they lie deeper than kMaxFolderDepth. Subfolders are opened without following a final link, so
// one replaced by a link after its parent was listed fails instead of leading elsewhere.
Result<void> list_folder(const PendingFolder& folder, bool follow_link, const LeftOut& left_out,
                         std::vector<PendingFolder>& pending, std::vector<std::string>& selected) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(folder.path.c_str(), flags));
    if (!fd.is_open()) return fail_read(folder.path, last_system_error());
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return fail_read(folder.path, last_system_error());
    fd.release();  // the listing owns it now
    DirCloser closer{dir};
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) return fail_read(folder.path, last_system_error());
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const auto type = entry_type(dir, *entry, folder.path);
        if (!type) return std::unexpected(type.error());
        switch (*type) {
        case EntryType::Folder: {
            if (folder.depth >= kMaxFolderDepth) break;
            if (left_out.any) {
                struct stat st;
                if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    return fail_read(folder.path, last_system_error());
                }
                if (left_out.is(st)) break;
            }
            pending.push_back({join(folder.path, name), folder.depth + 1});
            break;
        }
        case EntryType::File: {
            std::string path = join(folder.path, name);
            if (is_source_name(path)) selected.push_back(std::move(path));
            break;
        }
        case EntryType::Other: break;
        }
    }
}

// Component-wise order: runs of "/" separate components, components compare by their bytes
// (unsigned), a component that is a prefix of the other sorts first, and so does a path that runs
// out of components first. Unlike a plain byte comparison this puts a folder "a" before "a-1" and
// "a.xml", since "/" is not smaller than every byte that can follow a shared prefix.
bool component_less(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    for (;;) {
        while (i < a.size() && a[i] == '/') ++i;
        while (j < b.size() && b[j] == '/') ++j;
        if (i == a.size()) return j < b.size();
        if (j == b.size()) return false;
        const std::size_t a_end = std::min(a.find('/', i), a.size());
        const std::size_t b_end = std::min(b.find('/', j), b.size());
        // char_traits<char> compares as unsigned char, so bytes >= 0x80 sort after ASCII.
        const int order = a.substr(i, a_end - i).compare(b.substr(j, b_end - j));
        if (order != 0) return order < 0;
        i = a_end;
        j = b_end;
    }
}

}  // namespace

Result<std::vector<std::filesystem::path>> collect_inputs(const std::filesystem::path& input,
                                                          const std::filesystem::path& left_out) {
    struct stat st;
    if (::stat(input.c_str(), &st) != 0) return fail_read(input, last_system_error());
    if (S_ISREG(st.st_mode)) return std::vector<std::filesystem::path>{input};
    // A FIFO, socket or device is refused here: opening one to hash or read it could block the run.
    if (!S_ISDIR(st.st_mode))
        return fail(ErrorKind::Invalid, path_text(input) + " is neither a file nor a directory");
    LeftOut skip;
    if (struct stat left;
        !left_out.empty() && ::stat(left_out.c_str(), &left) == 0 && S_ISDIR(left.st_mode)) {
        skip = LeftOut{true, left.st_dev, left.st_ino};
    }
    if (skip.is(st)) return std::vector<std::filesystem::path>{};

    std::vector<std::string> selected;
    std::vector<PendingFolder> pending{{input.native(), 0}};
    bool first = true;
    while (!pending.empty()) {
        const PendingFolder folder = std::move(pending.back());
        pending.pop_back();
        // The input folder itself may be reached through a link; the folders below it never are.
        auto listed = list_folder(folder, first, skip, pending, selected);
        if (!listed) return std::unexpected(listed.error());
        first = false;
    }
    std::stable_sort(selected.begin(), selected.end(), component_less);
    std::vector<std::filesystem::path> out;
    out.reserve(selected.size());
    for (auto& path : selected) out.emplace_back(std::move(path));
    return out;
}

std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
    std::string_view name = path.native();
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) return std::nullopt;
    return ascii_lower(extension);
}

}  // namespace qm
