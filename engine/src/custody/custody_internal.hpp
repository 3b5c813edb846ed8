// Internal to the custody layer and its tests: reading whole files, and the member lines of the
// hand-laid JSON documents.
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

// An open regular file and its size when it was opened.
struct OpenedFile {
    int fd = -1;
    std::uint64_t size_bytes = 0;
    OpenedFile() = default;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    OpenedFile(OpenedFile&& other) noexcept : fd(other.fd), size_bytes(other.size_bytes) { other.fd = -1; }
    OpenedFile& operator=(OpenedFile&&) = delete;
    ~OpenedFile();
};

// Opens `path` read-only without blocking (a FIFO never hangs the caller); the file must be a
// regular file. With LinkPolicy::NoFollow a final symbolic link is refused (ELOOP), so a link
// planted under an artefact's name never stands in for the file it points at.
// Errors: the system error; "not a regular file" for anything else.
std::expected<OpenedFile, SystemError> open_regular_file(const std::filesystem::path& path, LinkPolicy links);

// The whole content of an opened file, read to its end.
std::expected<std::string, SystemError> read_to_end(const OpenedFile& file);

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
