#include "core/reveal.hpp"

#include <sys/stat.h>

#include <system_error>

#include "base/path.hpp"
#include "run/run.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

}  // namespace

std::optional<std::string> reveal_folder(const std::string& path, const std::optional<fs::path>& staging,
                                         FolderOpener& opener) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return "That folder no longer exists.";
    if (staging && lies_within(canonical_or_same(path), canonical_or_same(*staging))) {
        return "That's an internal preview area, not an export folder — there's nothing to open there.";
    }
    // The file manager is only ever handed a folder: for anything else, the folder that holds it.
    fs::path folder = absolute_path(path);
    if (!S_ISDIR(st.st_mode)) folder = folder.parent_path();
    if (const auto failure = opener.open_folder(folder)) return "Couldn't open the folder (" + *failure + ").";
    return std::nullopt;
}

}  // namespace qm::app
