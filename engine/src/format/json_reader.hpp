#pragma once
// The engine's own JSON reader, for reading back what runs left behind (receipts, inventories,
// per-source JSON exports) and the manifest inside a custody pack. Strict about structure, lenient
// inside strings (raw control bytes kept, malformed UTF-8 and lone surrogate escapes dropped).
// A parse gives one owned tree or one error text naming the 0-based byte offset.

#include <cstddef>
#include <expected>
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

// Exactly one of six kinds. Numbers keep only the double.
struct JsonValue {
    std::variant<JsonNull, bool, double, std::string, JsonArray, JsonObject> data;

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

// The whole document as bytes; no prior UTF-8 check is needed.
std::expected<JsonValue, std::string> parse_json(std::string_view document);

}  // namespace qm
