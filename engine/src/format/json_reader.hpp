#pragma once
// The engine's own JSON reader, for reading back what runs left behind (receipts, inventories,
// per-source JSON exports) and the manifest inside a custody pack. Strict about structure, lenient
// inside strings (raw control bytes kept, malformed UTF-8 and lone surrogate escapes dropped)
// unless asked to be strict there too. A parse gives one owned tree or one error text naming the
// 0-based byte offset. An error quotes no more than 32 bytes of the document: a longer number token
// shows as its first 32 bytes and "…" ("bad number '{token}'").

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

struct JsonValue;
struct JsonMember;

// An object's members in document order; a key that occurs twice is kept twice.
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;

struct JsonNull {
    bool operator==(const JsonNull&) const = default;
};

// Exactly one of six kinds. Numbers keep only the double. A string is held as a std::string, or
// as a view into the document when the reading asked for one (JsonReadOptions::view_strings);
// as_str reads either.
struct JsonValue {
    std::variant<JsonNull, bool, double, std::string, JsonArray, JsonObject, std::string_view> data;

    // The value of the FIRST member whose key equals `key` byte for byte; nothing when this is
    // not an object or no member has that key. A later duplicate is never consulted.
    const JsonValue* get(std::string_view key) const;

    // Each yields nothing for a value of any other kind.
    std::optional<std::string_view> as_str() const;
    std::optional<double> as_number() const;
    std::optional<bool> as_bool() const;
    const JsonArray* as_array() const;
    const JsonObject* as_object() const;
    bool is_null() const { return std::holds_alternative<JsonNull>(data); }
};

// One member of an object: its key and its value. (A struct rather than std::pair, whose traits
// some compilers instantiate while JsonValue is still incomplete.)
struct JsonMember {
    std::string first;
    JsonValue second;
};

// Arrays and objects nested deeper than this are refused ("nesting deeper than 128 levels at
// byte {offset}"); a run receipt, the deepest file the engine writes, nests five levels.
inline constexpr std::size_t kJsonMaxDepth = 128;

// How the reader takes what the engine itself never writes. Lenient keeps a repeated member name
// (look-ups take the first), raw control bytes in strings, drops malformed UTF-8 and lone
// surrogate escapes, and reads numbers with leading zeros (01, -007) or a point without a digit on
// one side (1., -.5, 1.e5). Strict refuses each of them, so that no two JSON readers can read the
// document differently: "repeated member name at byte {offset}" (the repeating key's opening
// quote), "raw control byte {b} in string at byte {offset}", "invalid UTF-8 in string at byte
// {offset}", "unpaired surrogate escape at byte {offset}" (its backslash), "number with a leading
// zero at byte {offset}" (the zero) and "number with a point not between digits at byte {offset}"
// (the point). For the run files that serve as evidence: the run receipt and the custody pack's
// manifest.
enum class JsonStrictness : std::uint8_t { Lenient, Strict };

struct JsonReadOptions {
    JsonStrictness strictness = JsonStrictness::Lenient;
    // When `streamed_key` is not empty and the document is an object whose first member of that
    // name is an array, each element of that array is handed to `take_element` as soon as it is
    // read and is not kept: the tree holds the array empty. For a document whose one long array
    // is better consumed than held.
    std::string_view streamed_key;
    std::function<void(JsonValue&& element)> take_element;
    // When set, whether the tree keeps a value: called with the depth of the array or object the
    // value stands in (1 for the document's own) and its member name, or nothing for an array
    // element. A value not kept, and everything inside it, is read and checked all the same but
    // left out of the tree (its object lacks the member, its array the element), so that a
    // reader that needs a few members of a document holds no more than those. The streamed
    // array is kept all the same, and its elements handed over (their own members asked about as
    // usual). A strict reading then looks for a repeated member name when an object ends rather
    // than as each name is read: the error is the same, but elements may have been handed over
    // before it.
    std::function<bool(std::size_t depth, std::optional<std::string_view> name)> keep;
    // When set, a kept string or a member name whose text is longer than this many bytes fails
    // the reading with "string longer than {n} bytes at byte {offset}" (its opening quote), and no
    // more of it than that is ever decoded or copied: for a reader that looks only for texts of a
    // bounded length, in a document that may hold texts of any length (a string not kept is only
    // checked, whatever its length).
    std::optional<std::size_t> max_string_bytes;
    // Whether a kept string that holds the document's own bytes (no escape) stands in the tree as
    // a view into the document, which must then outlive the tree, rather than as a copy.
    bool view_strings = false;
};

// The whole document as bytes; no prior UTF-8 check is needed.
std::expected<JsonValue, std::string> parse_json(std::string_view document,
                                                 const JsonReadOptions& options = {});
// The same with nothing streamed.
std::expected<JsonValue, std::string> parse_json(std::string_view document,
                                                 JsonStrictness strictness);

}  // namespace qm
