// The two small readers over a template's members: the solution's identity from manifest.xsf and
// the field definitions of one XML schema. Both decode the member as UTF-8 (invalid sequences as
// U+FFFD), match element names by their local part and take attribute values raw: references in
// them stay unresolved, so a value reads exactly as written between its quotes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contents.hpp"
#include "error.hpp"

namespace qm {

// A schema may hold at most this many elements open at once. Real InfoPath schemas nest a few
// dozen deep; the bound keeps the dotted paths built per declaration from growing quadratically
// with a hostile schema, and matches the form-data nesting limit.
inline constexpr std::size_t kMaxSchemaDepth = 4096;

// The solution's identity as manifest.xsf states it on its xDocumentClass element.
struct ManifestInfo {
    std::optional<std::string> name;              // the `name` attribute, raw
    std::optional<std::string> solution_version;  // the `solutionVersion` attribute, raw

    friend bool operator==(const ManifestInfo&, const ManifestInfo&) = default;
};

// Takes the bytes of manifest.xsf. Returns the attributes of the first xDocumentClass element
// (any prefix), both absent when there is none; reading stops at that element, so faults after
// it go unnoticed. Malformed or repeated attributes are passed over. Errors: FormXml
// "manifest.xsf parse error: <reader's description>" for a fault before that element.
Result<ManifestInfo> read_manifest(std::span<const std::uint8_t> bytes);

// Takes the bytes of one schema member. Returns a definition per named `element` declaration
// that has a `type` attribute (or, written as an empty-element tag, none: type "unknown"), in
// declaration order, its path the names of the enclosing named declarations and its own joined
// by ".". Errors: FormXml "XSD parse error: <reader's description>" for any reader fault, and
// FormXml "XSD parse error: schema elements are nested beyond a safe depth" when a start tag
// would open more than kMaxSchemaDepth elements; nothing is returned on error.
Result<std::vector<FieldDefinition>> read_xsd_fields(std::span<const std::uint8_t> bytes);

}  // namespace qm
