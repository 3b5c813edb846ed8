/*
 * Checks a path before handing it to a FolderOpener. A path that cannot be examined, or that
 * resolves inside the preview staging folder, is turned away with a user-facing text. Anything
 * that is not a folder is swapped for the folder that holds it.
 */
#include "core/reveal.hpp"

#include <sys/stat.h>

#include <system_error>

#include "base/path.hpp"
#include "run/run.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

// Falls back to `path` unchanged when it cannot be resolved (for example a broken link), so the
// staging comparison still runs on the path as given.
fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

}  // namespace

std::expected<void, std::string> reveal_folder(const std::string& path,
                                               const std::optional<fs::path>& staging,
                                               FolderOpener& opener) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return std::unexpected("That folder no longer exists.");
    if (staging && lies_within(canonical_or_same(path), canonical_or_same(*staging))) {
        return std::unexpected(
            "That's an internal preview area, not an export folder \xE2\x80\x94 "
            "there's nothing to open there.");
    }
    // The file manager is only ever handed a folder: for anything else, the folder that holds it.
    fs::path folder = absolute_path(path);
    if (!S_ISDIR(st.st_mode)) folder = folder.parent_path();
    if (const auto opened = opener.open_folder(folder); !opened) {
        // The opener's own description of the failure is kept inside the sentence.
        return std::unexpected("Couldn't open the folder (" + opened.error() + ").");
    }
    return {};
}

}  // namespace qm::app
