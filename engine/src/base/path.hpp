#pragma once
// Paths as byte strings split at "/": the textual checks that never ask the file system.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qm {

// The components of a path's bytes split at "/", without empty and "." components; a leading "/"
// is a component of its own, so that "/a" and "a" never match. The views point into `path`.
std::vector<std::string_view> path_components(const std::filesystem::path& path);

// True when the components `outer` lead the components `inner` (equal lists included).
bool components_lead(std::span<const std::string_view> outer,
                     std::span<const std::string_view> inner);

// `path` when absolute, else the current folder joined with it (nothing resolved).
std::filesystem::path absolute_path(const std::filesystem::path& path);

// True when `inner` equals `outer` or lies inside it, component by component on the text alone
// (repeated "/", "." components and a trailing "/" do not count; ".." is an ordinary component).
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// `path` relative to `folder` when the components of `folder` lead those of `path`; empty
// separators and "." components do not count, ".." is an ordinary component. Nothing when
// `folder` does not lead `path`. Purely textual: the file system is not asked.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& folder);

}  // namespace qm
