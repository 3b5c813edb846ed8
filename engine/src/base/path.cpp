/*
 * Splits paths into textual components and compares them as lists, never asking the file system;
 * lies_within and path_below both build on path_components and the prefix test components_lead.
 */
#include "base/path.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qm {

std::vector<std::string_view> path_components(const std::filesystem::path& path) {
    std::vector<std::string_view> parts;
    const std::string_view text(path.native());
    if (!text.empty() && text.front() == '/') parts.push_back(text.substr(0, 1));
    std::size_t pos = 0;
    // Running to pos == size also takes the text after the last '/'; for "/a//./b/" the empty and
    // "." parts drop out, giving "/", "a", "b".
    while (pos <= text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(pos, end - pos);
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = end + 1;
    }
    return parts;
}

bool components_lead(std::span<const std::string_view> outer,
                     std::span<const std::string_view> inner) {
    if (outer.size() > inner.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i) {
        if (outer[i] != inner[i]) return false;
    }
    return true;
}

bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    return components_lead(path_components(outer), path_components(inner));
}

std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& folder) {
    const auto path_parts = path_components(path);
    const auto folder_parts = path_components(folder);
    if (!components_lead(folder_parts, path_parts)) return std::nullopt;
    std::filesystem::path rest;
    // A path equal to the folder leaves this loop without a step and yields an empty path, not
    // nothing.
    for (std::size_t i = folder_parts.size(); i < path_parts.size(); ++i)
        rest /= std::string(path_parts[i]);
    return rest;
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    const auto current = std::filesystem::current_path(ec);
    // When the current folder cannot be read, the relative path comes back unchanged.
    if (ec) return path;
    return current / path;
}

}  // namespace qm
