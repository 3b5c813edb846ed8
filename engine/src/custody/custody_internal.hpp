// Internal to the custody layer and its tests: the member lines of the hand-laid JSON documents.
#pragma once

#ifndef QM_ENGINE_INTERNAL
#error "custody_internal.hpp is internal to the engine"
#endif

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sha256.hpp"

namespace qm::custody_detail {

// Appends one member line: `indent`, the key as a JSON string, ": ", `value` (already JSON), and a
// comma unless it is the last member of its object; then a line feed.
void json_member(std::string& out, std::string_view indent, std::string_view key, std::string_view value,
                 bool last = false);

// Appends the top-level member `key` holding an array of objects, one per item: "[" at the end of
// the key's line, "{" and "}" at indentation 4, the members that `members(out, item)` appends at
// indentation 6, and "]" with a comma at indentation 2 (an empty array is its two lines alone).
template <typename Items, typename Members>
void json_object_array(std::string& out, std::string_view key, const Items& items, Members members) {
    out += "  \"";
    out += key;
    out += "\": [\n";
    std::size_t left = items.size();
    for (const auto& item : items) {
        out += "    {\n";
        members(out, item);
        out += --left > 0 ? "    },\n" : "    }\n";
    }
    out += "  ],\n";
}

}  // namespace qm::custody_detail
