#pragma once
// Paths as byte strings split at "/": the textual checks that never ask the file system.

#include <filesystem>
#include <optional>

namespace qm {

// `path` relative to `folder` when the components of `folder` lead those of `path`; empty
// separators and "." components do not count, ".." is an ordinary component. Nothing when
// `folder` does not lead `path`. Purely textual: the file system is not asked.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& folder);

}  // namespace qm
