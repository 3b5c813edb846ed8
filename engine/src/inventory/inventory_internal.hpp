// Helpers shared by the inventory's builder and its three renderings (JSON, HTML, PDF).
#pragma once

#ifndef QM_ENGINE_INTERNAL
#error "inventory/inventory_internal.hpp is internal to the engine's inventory layer and its tests"
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "inventory/inventory.hpp"

namespace qm {

// The integrity statement of the inventory: the fixed text when every source was shown to be
// unchanged while it was read; otherwise its first sentence names the `unverified_sources` that
// were not. Either way it says that the digests cover each file's reading, not the whole run.
std::string integrity_statement(std::uint64_t unverified_sources);

// The text before the path's first "." (the whole path without one), cut before its first "[".
std::string_view path_root(std::string_view path);

// filled * 100 / of_records, truncated; nothing when of_records is 0. May exceed 100 when a path
// occurs more than once per record.
std::optional<std::uint32_t> fill_percent(const EstateField& field);

// "{n} B" below 1024, else the quotient by 1024, 1024^2 or 1024^3 with one decimal and " KB",
// " MB" or " GB" (1536 gives "1.5 KB"; an exact tie rounds to the even digit).
std::string format_volume(std::uint64_t bytes);

// "not derivable from the data", "{min} (single date)" or "{min} to {max}".
std::string date_range_text(const EstateTemplate& estate_template);

}  // namespace qm
