// Form-data flattening: turns the bytes of one filled-in form (form-data XML) into a
// FormContents holding exactly one record, the document's tree flattened into leaves (a field
// path and a text value each), with the solution's name and version from the document's
// mso-infoPathSolution processing instruction and up to two notes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/contents.hpp"

namespace qm {

// Elements open at once. Deeper nesting is refused rather than followed: no real form comes
// near it, and every open element costs a frame and a path segment.
inline constexpr std::size_t kMaxFormDepth = 4096;

// The bytes that the leaf paths and values built for one document may take together (leaves that
// mixed content drops again included). A small hostile document can otherwise ask for unbounded
// memory and time: 64 MiB of "<b/>" inside 4096 open elements is 16 million leaves whose paths
// are 44 KB each. 1 GiB is far beyond any real form.
inline constexpr std::uint64_t kMaxFlattenedBytes = 1073741824;

// Takes a form-data file's bytes. Returns a FormContents with `fields`, `views` and
// `limitations` empty, `records` holding one record (element leaves in document order, then
// every attribute leaf), `notes` holding the transcoding note and the mixed-content note where
// they apply, and the solution's name and version where the processing instruction before the
// first element gives them. Errors: FormXml for text that cannot be decoded, for XML the reader
// rejects (with the reader's description) and for a document that ends, or stops inside markup
// at its end, while elements are still open (a file cut short: the text names the innermost
// open element and the file's size); Unsafe for nesting beyond kMaxFormDepth, for leaves beyond
// kMaxFlattenedBytes and for a document without a single leaf.
Result<FormContents> parse_form_data(std::string_view bytes);

// The value of `name`="..." in a processing instruction's content: the text after the first
// occurrence of name, "=" and a double quote, up to the next double quote; nothing when either
// is missing. No unescaping, no trimming; single-quoted values are not found.
std::optional<std::string> pi_attribute_value(std::string_view content, std::string_view name);

namespace detail {
// parse_form_data with another leaf budget, so that tests can reach the limit with small input.
Result<FormContents> parse_form_data(std::string_view bytes, std::uint64_t max_flattened_bytes);
}  // namespace detail

}  // namespace qm
