// The version floor: before an export the shell asks the maker's versions manifest for the lowest
// version still allowed to save exports. Only a clear "older" blocks; every failure permits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/version.hpp"

namespace qm::app {

inline constexpr std::string_view kAppVersion = kVersion;

// A check that blocks: this program's version and the manifest's minimum exactly as written.
struct FloorRefusal {
    std::string running_version;
    std::string minimum_version;

    friend bool operator==(const FloorRefusal&, const FloorRefusal&) = default;
};

enum class VersionOrder { Older, NotOlder };

// QUILLMARK_FLOOR_MANIFEST_URL when set and valid UTF-8 (unchanged, also when empty); otherwise
// the built-in address.
std::string floor_manifest_url();

// Older when `running` is below `minimum`, part by part (missing parts count as 0); nothing when
// either text is not a version.
std::optional<VersionOrder> is_version_older(std::string_view running, std::string_view minimum);

// Reads a manifest body; the minimum for product "quillmark", or nothing when the body is not a
// readable manifest or names no minimum for this product.
std::optional<std::string> manifest_minimum(std::string_view body);

// One GET of the manifest (5 s in all, User-Agent "Quillmark", http/https only, at most 10
// redirects, at most 1 MiB of body). Never fails: every failure yields nothing.
std::optional<FloorRefusal> check_version_floor(std::string_view running_version);

// The text shown for a refusal.
std::string refusal_text(const FloorRefusal& refusal);

}  // namespace qm::app
