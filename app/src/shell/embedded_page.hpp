// The page and its bridge script, embedded at build time (generated from the ui folder by
// embed_page).
#pragma once

#include <span>
#include <string_view>

#include "core/assets.hpp"

namespace qm::shell {

std::span<const app::EmbeddedAsset> embedded_assets();
// The script's hash source for the policy applied to every page response.
std::string_view script_hash_source();
// The bridge script (ui/bridge.js) that the window injects into its own pages; NUL-terminated.
const char* bridge_script();

}  // namespace qm::shell
