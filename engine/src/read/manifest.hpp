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

#include "base/error.hpp"
#include "model/contents.hpp"

namespace qm {

// A schema may hold at most this many elements open at once. Real InfoPath schemas nest a few
// dozen deep; the bound keeps the dotted paths built per declaration from growing quadratically
// with a hostile schema, and matches the form-data nesting limit.
inline constexpr std::size_t kMaxSchemaDepth = 4096;

// The bytes that the definitions of a template's schemas may take together, each counted as its
// record plus its three texts. Depth alone does not bound them: every definition repeats the
// names of the declarations around it, so one long name followed by millions of short empty
// declarations (a 1 MB cabinet can expand to 256 MiB of them) would ask for terabytes. Real
// schemas give a few thousand definitions of well under a kilobyte each.
inline constexpr std::uint64_t kMaxSchemaFieldBytes = 268435456;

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
// would open more than kMaxSchemaDepth elements, and FormXml "XSD parse error: schema field
// definitions expand beyond a safe size" when the definitions would take more than
// kMaxSchemaFieldBytes; nothing is returned on error.
Result<std::vector<FieldDefinition>> read_xsd_fields(std::span<const std::uint8_t> bytes);

// The size that a definition is charged against the schema budget.
std::uint64_t field_definition_bytes(const FieldDefinition& field);

namespace detail {
// read_xsd_fields with `budget` bytes left for the definitions (the template reader shares one
// budget among all of a template's schemas; tests reach the limit with small input).
Result<std::vector<FieldDefinition>> read_xsd_fields(std::span<const std::uint8_t> bytes,
                                                     std::uint64_t budget);
}  // namespace detail

}  // namespace qm
