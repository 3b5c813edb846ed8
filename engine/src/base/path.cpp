#include "base/path.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qm {

namespace {

// The components of a path's bytes split at "/", without empty and "." components; a leading
// "/" is kept as a component of its own so that "/a" and "a" never match.
std::vector<std::string_view> components(const std::string& native) {
    std::vector<std::string_view> parts;
    const std::string_view text(native);
    if (!text.empty() && text.front() == '/') parts.push_back(text.substr(0, 1));
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(pos, end - pos);
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = end + 1;
    }
    return parts;
}

}  // namespace

std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& folder) {
    const auto path_parts = components(path.native());
    const auto folder_parts = components(folder.native());
    if (folder_parts.size() > path_parts.size()) return std::nullopt;
    for (std::size_t i = 0; i < folder_parts.size(); ++i) {
        if (path_parts[i] != folder_parts[i]) return std::nullopt;
    }
    std::filesystem::path rest;
    for (std::size_t i = folder_parts.size(); i < path_parts.size(); ++i) rest /= std::string(path_parts[i]);
    return rest;
}

}  // namespace qm
