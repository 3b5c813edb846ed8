// Showing an export folder in the system's file manager, never one of the preview working folders.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::app {

// Opens a folder in the file manager without waiting for it. Returns the system's description
// when it could not be started.
class FolderOpener {
public:
    virtual ~FolderOpener() = default;
    virtual std::expected<void, std::string> open_folder(
        const std::filesystem::path& absolute_folder) = 0;
};

// Decides what to open for `path` and opens it: nothing when the path cannot be examined ("That
// folder no longer exists.") or lies in the preview staging folder (compared canonically, component
// by component); otherwise the path made absolute, or for anything that is not a folder the folder
// that holds it. `staging` is the preview staging folder, or nothing when it cannot be resolved.
// Returns the one error text, or nothing when the opener was started.
std::expected<void, std::string> reveal_folder(const std::string& path,
                                               const std::optional<std::filesystem::path>& staging,
                                               FolderOpener& opener);

}  // namespace qm::app
