#include "format/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/keyed_hash.hpp"
#include "base/text.hpp"

namespace qm {

const JsonValue* JsonValue::get(std::string_view key) const {
    const auto* members = std::get_if<JsonObject>(&data);
    if (members == nullptr) return nullptr;
    for (const auto& [name, value] : *members) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::optional<std::string_view> JsonValue::as_str() const {
    if (const auto* s = std::get_if<std::string>(&data)) return std::string_view(*s);
    if (const auto* s = std::get_if<std::string_view>(&data)) return *s;
    return std::nullopt;
}

std::optional<double> JsonValue::as_number() const {
    if (const auto* d = std::get_if<double>(&data)) return *d;
    return std::nullopt;
}

std::optional<bool> JsonValue::as_bool() const {
    if (const auto* b = std::get_if<bool>(&data)) return *b;
    return std::nullopt;
}

const JsonArray* JsonValue::as_array() const { return std::get_if<JsonArray>(&data); }

const JsonObject* JsonValue::as_object() const { return std::get_if<JsonObject>(&data); }

namespace {

enum class JsonFault : std::uint8_t {
    TrailingData,       // offset
    UnexpectedByte,     // byte (or end), offset
    BadLiteral,         // offset
    BadNumber,          // token
    ExpectedArraySep,   // offset, byte (or end)
    ExpectedKey,        // offset
    ExpectedColon,      // offset
    ExpectedObjectSep,  // offset, byte (or end)
    UnterminatedString,
    UnterminatedEscape,
    BadEscape,  // byte
    TruncatedHexEscape,
    BadHexEscapeUtf8,
    BadHexDigits,
    BadSurrogatePair,
    TruncatedUtf8,
    TooDeep,        // offset
    StringTooLong,  // offset
    // strict reading only
    RepeatedKey,            // offset
    RawControlByte,         // byte, offset
    InvalidUtf8,            // offset
    UnpairedSurrogate,      // offset
    LeadingZero,            // offset
    PointNotBetweenDigits,  // offset
};

struct JsonFailure {
    JsonFault fault;
    std::size_t offset = 0;
    int byte = -1;  // -1 stands for the end of the document
    std::string_view token;
    std::uint64_t byte_count = 0;
};

// A token as an error quotes it: whole when short, else its first kExcerptBytes bytes and "…", so
// that no error grows with its input. Number tokens are ASCII: the cut splits no character.
constexpr std::size_t kExcerptBytes = 32;
std::string excerpt(std::string_view token) {
    if (token.size() <= kExcerptBytes) return std::string(token);
    return std::string(token.substr(0, kExcerptBytes)) + "\xE2\x80\xA6";
}

std::string shown_byte(int byte) {
    return byte < 0 ? std::string("None")
                    : "Some(" + decimal(static_cast<std::uint64_t>(byte)) + ")";
}

// The only place the reader's texts are written.
std::string describe(const JsonFailure& f) {
    const std::string at = decimal(static_cast<std::uint64_t>(f.offset));
    switch (f.fault) {
    case JsonFault::TrailingData: return "trailing data at byte " + at;
    case JsonFault::UnexpectedByte: return "unexpected byte " + shown_byte(f.byte) + " at " + at;
    case JsonFault::BadLiteral: return "bad literal at " + at;
    case JsonFault::BadNumber: return "bad number '" + excerpt(f.token) + "'";
    case JsonFault::ExpectedArraySep:
        return "expected ',' or ']' at " + at + ", got " + shown_byte(f.byte);
    case JsonFault::ExpectedKey: return "expected object key at " + at;
    case JsonFault::ExpectedColon: return "expected ':' at " + at;
    case JsonFault::ExpectedObjectSep:
        return "expected ',' or '}' at " + at + ", got " + shown_byte(f.byte);
    case JsonFault::UnterminatedString: return "unterminated string";
    case JsonFault::UnterminatedEscape: return "unterminated escape";
    case JsonFault::BadEscape: {
        std::string text = "bad escape \\";
        append_utf8(text, static_cast<char32_t>(f.byte));
        return text;
    }
    case JsonFault::TruncatedHexEscape: return "truncated \\u escape";
    case JsonFault::BadHexEscapeUtf8: return "bad \\u escape";
    case JsonFault::BadHexDigits: return "bad \\u hex";
    case JsonFault::BadSurrogatePair: return "bad surrogate pair";
    case JsonFault::TruncatedUtf8: return "truncated UTF-8 in string";
    case JsonFault::TooDeep:
        return "nesting deeper than " + decimal(static_cast<std::uint64_t>(kJsonMaxDepth)) +
               " levels at byte " + at;
    case JsonFault::StringTooLong:
        return "string longer than " + decimal(f.byte_count) + " bytes at byte " + at;
    case JsonFault::RepeatedKey: return "repeated member name at byte " + at;
    case JsonFault::RawControlByte:
        return "raw control byte " + decimal(static_cast<std::uint64_t>(f.byte)) +
               " in string at byte " + at;
    case JsonFault::InvalidUtf8: return "invalid UTF-8 in string at byte " + at;
    case JsonFault::UnpairedSurrogate: return "unpaired surrogate escape at byte " + at;
    case JsonFault::LeadingZero: return "number with a leading zero at byte " + at;
    case JsonFault::PointNotBetweenDigits:
        return "number with a point not between digits at byte " + at;
    }
    std::unreachable();
}

enum : std::uint8_t {
    kWhitespace = 1,
    kNumberByte = 2,
    kPlainStringByte = 4,
    kStrictPlainStringByte = 8,
};
constexpr auto kByteClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') t[c] |= kWhitespace;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')
            t[c] |= kNumberByte;
        // ASCII bytes a string body copies unchanged (raw control bytes included).
        if (c < 0x80 && c != '"' && c != '\\') t[c] |= kPlainStringByte;
        // The same without the control bytes, which strict reading refuses.
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') t[c] |= kStrictPlainStringByte;
    }
    return t;
}();
static_assert((kByteClass[' '] & kWhitespace) && !(kByteClass[0x0C] & kWhitespace));
static_assert((kByteClass['E'] & kNumberByte) && !(kByteClass['x'] & kNumberByte));
static_assert((kByteClass[0x00] & kPlainStringByte) && !(kByteClass['"'] & kPlainStringByte));
static_assert(!(kByteClass[0x1F] & kStrictPlainStringByte) &&
              (kByteClass[' '] & kStrictPlainStringByte));

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A number token that std::from_chars reported out of range: its magnitude is beyond the double
// range (infinity) or below the smallest double (zero). The token has already passed the grammar
// check, so the decimal exponent of its first non-zero digit tells the two apart.
double out_of_range_value(std::string_view token) {
    const bool negative = !token.empty() && token.front() == '-';
    std::size_t i = (negative || (!token.empty() && token.front() == '+')) ? 1 : 0;
    std::int64_t digits_before_point = 0;  // of the significant digits, before the point
    bool seen_nonzero = false;
    std::int64_t leading_fraction_zeros = 0;
    bool in_fraction = false;
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
        const char c = token[i];
        if (c == '.') {
            in_fraction = true;
            continue;
        }
        if (!seen_nonzero && c == '0') {
            if (in_fraction) ++leading_fraction_zeros;
            continue;
        }
        seen_nonzero = true;
        if (!in_fraction) ++digits_before_point;
    }
    constexpr std::int64_t kSaturate = std::int64_t{1} << 40;
    std::int64_t exponent = 0;
    if (i < token.size()) {
        ++i;
        bool exponent_negative = false;
        if (token[i] == '+' || token[i] == '-') exponent_negative = token[i++] == '-';
        for (; i < token.size(); ++i) {
            exponent = std::min<std::int64_t>(exponent * 10 + (token[i] - '0'), kSaturate);
        }
        if (exponent_negative) exponent = -exponent;
    }
    const std::int64_t magnitude =
        exponent + (digits_before_point > 0 ? digits_before_point : -leading_fraction_zeros);
    const double value =
        seen_nonzero && magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
}

// Optional sign, digits with at most one point (digits on at least one side), optional exponent
// of an `e` or `E`, an optional sign and at least one digit.
bool number_grammar(std::string_view token) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
        return i - start;
    };
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    std::size_t mantissa_digits = digits();
    if (i < token.size() && token[i] == '.') {
        ++i;
        mantissa_digits += digits();
    }
    if (mantissa_digits == 0) return false;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == token.size();
}

std::optional<double> convert_number(std::string_view token) {
    if (!number_grammar(token)) return std::nullopt;
    // from_chars takes no leading '+'; the value is the same without it.
    const std::string_view digits = token.front() == '+' ? token.substr(1) : token;
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                           std::chars_format::general);
    if (ec == std::errc::result_out_of_range) return out_of_range_value(token);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The text of a string body that a strict reading took without fault (every escape whole, every
// surrogate escape paired), decoded a piece at a time without a copy: runs of the document's own
// bytes, and the few bytes of each escape.
class DecodedPieces {
public:
    explicit DecodedPieces(std::string_view body) : rest_(body) {}

    // The next piece; empty at the end. It stays valid until the next call.
    std::string_view next() {
        if (rest_.empty()) return {};
        if (rest_.front() != '\\') {
            const std::size_t run = std::min(rest_.find('\\'), rest_.size());
            const std::string_view piece = rest_.substr(0, run);
            rest_.remove_prefix(run);
            return piece;
        }
        const char e = rest_[1];
        rest_.remove_prefix(2);
        std::size_t n = 1;
        switch (e) {
        case 'b': bytes_[0] = '\b'; break;
        case 'f': bytes_[0] = '\f'; break;
        case 'n': bytes_[0] = '\n'; break;
        case 'r': bytes_[0] = '\r'; break;
        case 't': bytes_[0] = '\t'; break;
        case 'u': {
            char32_t c = hex4();
            if (c >= 0xD800 && c <= 0xDBFF) {  // paired, as strict reading requires
                rest_.remove_prefix(2);
                c = 0x10000 + ((c - 0xD800) << 10) + (hex4() - 0xDC00);
            }
            std::string text;
            append_utf8(text, c);
            n = text.size();
            std::copy(text.begin(), text.end(), bytes_.begin());
            break;
        }
        default: bytes_[0] = e;  // '"', '\\' or '/'
        }
        return {bytes_.data(), n};
    }

private:
    char32_t hex4() {
        char32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value =
                value * 16 + static_cast<char32_t>(hex_value(static_cast<unsigned char>(rest_[i])));
        rest_.remove_prefix(4);
        return value;
    }

    std::string_view rest_;
    std::array<char, 4> bytes_{};
};

// One cursor over the document: the bytes and a 0-based offset that only moves forward. The first
// failure is kept and ends the parse; nothing parsed so far is kept.
class Parser {
public:
    Parser(std::string_view doc, const JsonReadOptions& options)
        : doc_(doc),
          strict_(options.strictness == JsonStrictness::Strict),
          plain_(strict_ ? kStrictPlainStringByte : kPlainStringByte),
          max_string_bytes_(
              options.max_string_bytes.value_or(std::numeric_limits<std::size_t>::max())),
          options_(options) {}

    std::expected<JsonValue, JsonFailure> parse_document() {
        auto value = parse_json_value(true);
        if (!value) return value;
        skip_whitespace();
        if (pos_ != doc_.size()) return failure(JsonFault::TrailingData, pos_);
        return value;
    }

private:
    using Parsed = std::expected<JsonValue, JsonFailure>;

    // Whether a string is read for its text or only checked (the same faults, nothing decoded).
    enum class StringUse : bool { Text, Check };

    // A string as read: the document's own bytes (`raw`, between the quotes), and whether decoding
    // changes them (an escape, or something dropped). A string read for its text holds the decoded
    // text when it differs; one only checked holds none.
    struct ReadString {
        std::string_view raw;
        std::optional<std::string> decoded;
        bool differs = false;
        bool overlong =
            false;  // longer than max_string_bytes once decoded: neither decoded nor kept

        std::string_view text() const { return decoded ? std::string_view(*decoded) : raw; }
        std::string take() && { return decoded ? std::move(*decoded) : std::string(raw); }
    };

    bool at_end() const { return pos_ >= doc_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(doc_[pos_]); }
    int peek_or_end() const { return at_end() ? -1 : static_cast<int>(peek()); }
    void skip_whitespace() {
        while (!at_end() && (kByteClass[peek()] & kWhitespace)) ++pos_;
    }
    std::unexpected<JsonFailure> failure(JsonFault fault, std::size_t offset = 0,
                                         int byte = -1) const {
        return std::unexpected(JsonFailure{fault, offset, byte, {}});
    }
    // A kept string or a member name, at `offset`, longer than the options allow.
    std::unexpected<JsonFailure> too_long(std::size_t offset) const {
        return std::unexpected(
            JsonFailure{JsonFault::StringTooLong, offset, -1, {}, max_string_bytes_});
    }

    // A value not kept is read and checked as any other; it comes back as null, for the caller to
    // leave out.
    Parsed parse_json_value(bool keep) {
        skip_whitespace();
        if (at_end()) return failure(JsonFault::UnexpectedByte, pos_);
        const unsigned char b = peek();
        switch (b) {
        case '"': {
            const std::size_t quote_at = pos_;
            auto text = parse_json_string(keep ? StringUse::Text : StringUse::Check);
            if (!text) return std::unexpected(text.error());
            if (!keep) return JsonValue{};
            if (text->overlong) return too_long(quote_at);
            if (options_.view_strings && !text->decoded) return JsonValue{text->raw};
            return JsonValue{std::move(*text).take()};
        }
        case '[': return parse_array(false, keep);
        case '{': return parse_object(keep);
        case 't': return literal("true", JsonValue{true});
        case 'f': return literal("false", JsonValue{false});
        case 'n': return literal("null", JsonValue{JsonNull{}});
        default: break;
        }
        if (b == '-' || (b >= '0' && b <= '9')) return parse_number();
        return failure(JsonFault::UnexpectedByte, pos_, b);
    }

    // Nothing after a literal is checked: the enclosing step sees whatever follows.
    Parsed literal(std::string_view word, JsonValue value) {
        if (doc_.substr(pos_, word.size()) != word) return failure(JsonFault::BadLiteral, pos_);
        pos_ += word.size();
        return value;
    }

    Parsed parse_number() {
        const std::size_t start = pos_;
        while (!at_end() && (kByteClass[peek()] & kNumberByte)) ++pos_;
        const std::string_view token = doc_.substr(start, pos_ - start);
        const auto value = convert_number(token);
        if (!value) return std::unexpected(JsonFailure{JsonFault::BadNumber, start, -1, token});
        if (strict_) {
            const auto unwritten = unwritten_number_byte(token);
            if (unwritten) return failure(unwritten->first, start + unwritten->second);
        }
        return JsonValue{*value};
    }

    // In a token the lenient grammar took, the first thing a JSON writer would not write: a zero
    // that another digit follows at the start of the whole part, or a point without a digit on
    // both sides; its fault and its offset in the token.
    static std::optional<std::pair<JsonFault, std::size_t>> unwritten_number_byte(
        std::string_view token) {
        const auto is_digit = [&token](std::size_t i) {
            return i < token.size() && token[i] >= '0' && token[i] <= '9';
        };
        std::size_t i = token.front() == '-' ? 1 : 0;
        if (token[i] == '0' && is_digit(i + 1)) return std::pair{JsonFault::LeadingZero, i};
        while (is_digit(i)) ++i;
        if (i < token.size() && token[i] == '.' && (i == 0 || !is_digit(i - 1) || !is_digit(i + 1)))
            return std::pair{JsonFault::PointNotBetweenDigits, i};
        return std::nullopt;
    }

    // Opens one level of arrays and objects; the bound is checked before anything is read.
    bool enter_level() {
        if (depth_ >= kJsonMaxDepth) return false;
        ++depth_;
        return true;
    }

    // After an element: true when a ',' announces another, false when `close` ends the container.
    std::expected<bool, JsonFailure> another_element(char close, JsonFault fault) {
        skip_whitespace();
        const int b = peek_or_end();
        if (b == ',' || b == close) {
            ++pos_;
            return b == ',';
        }
        return failure(fault, pos_, b);
    }

    // Whether the options keep a value at the current depth, under `name` or as an array element.
    bool kept(bool keep, std::optional<std::string_view> name) const {
        return keep && (!options_.keep || options_.keep(depth_, name));
    }

    // With `streamed`, each element goes to the options' take_element instead of the array.
    Parsed parse_array(bool streamed, bool keep) {
        if (!enter_level()) return failure(JsonFault::TooDeep, pos_);
        ++pos_;
        JsonArray items;
        skip_whitespace();
        if (!at_end() && peek() == ']') {
            ++pos_;
            --depth_;
            return JsonValue{std::move(items)};
        }
        const bool keep_items = streamed || kept(keep, std::nullopt);
        for (;;) {
            auto item = parse_json_value(keep_items);
            if (!item) return item;
            if (streamed) options_.take_element(std::move(*item));
            else if (keep_items) items.push_back(std::move(*item));
            const auto more = another_element(']', JsonFault::ExpectedArraySep);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
        }
        --depth_;
        if (!keep) return JsonValue{};
        return JsonValue{std::move(items)};
    }

    // An object's members, those the options keep in its tree. A strict reading that leaves
    // members out still has to find a repeated name among all of them: it holds a 32-bit keyed hash
    // of each name, four bytes a key, and looks for a repeat when the object ends or a fault inside
    // it ends the reading; the first repeat is then reported in the fault's place, since it stands
    // before it (a reading that keeps everything would have stopped there).
    Parsed parse_object(bool keep) {
        if (!enter_level()) return failure(JsonFault::TooDeep, pos_);
        ++pos_;
        JsonObject members;
        std::optional<ObjectKeys> all_keys;
        if (strict_ && options_.keep && compact_keys_fit()) all_keys.emplace(pos_);
        const auto read = object_members(keep, members, all_keys);
        if (all_keys) {
            if (const auto repeat = first_repeated_key(*all_keys))
                return failure(JsonFault::RepeatedKey, *repeat);
        }
        if (!read) return std::unexpected(read.error());
        --depth_;
        if (!keep) return JsonValue{};
        return JsonValue{std::move(members)};
    }

    // What a strict reading that leaves members out holds of an object's names.
    struct ObjectKeys {
        explicit ObjectKeys(std::size_t at) : members_at(at) {}

        std::size_t members_at;  // where the members start, past the opening brace
        // Each key's hash, in document order until a repeat is looked for.
        std::deque<std::uint32_t> hashes;
        // Once the object has many keys, a bit for each possible name of at most two bytes, so
        // that a short name repeated over and over ends the reading at once rather than costing
        // four bytes a repeat: a name seen twice here is a repeat for certain.
        std::vector<std::uint64_t> short_names;
    };

    // Names of at most two bytes: "" is 0, one byte b is 1 + b, two bytes 257 + 256 b0 + b1.
    static constexpr std::size_t kShortNames = 1 + 256 + 256 * 256;
    // The keys an object holds before its short names get their bits.
    static constexpr std::size_t kKeysBeforeShortNames = 1024;

    // Records the key just read, with its decoded name when it was decoded, and tells whether it
    // repeats a short name for certain.
    bool add_key(ObjectKeys& keys, const ReadString& key, std::optional<std::string_view> name) {
        keys.hashes.push_back(key_hash(key, name));
        // A name of at most two bytes takes at most twelve in the document: it was decoded.
        if (!name || name->size() > 2 || keys.hashes.size() <= kKeysBeforeShortNames) return false;
        if (keys.short_names.empty()) keys.short_names.assign((kShortNames + 63) / 64, 0);
        std::size_t bit = 0;
        if (name->size() == 1) bit = 1 + static_cast<unsigned char>((*name)[0]);
        if (name->size() == 2)
            bit = 257 + 256 * static_cast<unsigned char>((*name)[0]) +
                  static_cast<unsigned char>((*name)[1]);
        std::uint64_t& word = keys.short_names[bit / 64];
        const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        const bool seen = (word & mask) != 0;
        word |= mask;
        return seen;
    }

    // The members up to the closing brace: those kept, and the hash of every key in `all_keys`
    // when there is one. Without it, a strict reading holds every member (a value not kept as
    // null) so as to find a repeated name as it is read.
    std::expected<void, JsonFailure> object_members(bool keep, JsonObject& members,
                                                    std::optional<ObjectKeys>& all_keys) {
        skip_whitespace();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return {};
        }
        RepeatedKeys repeated(members);
        std::string name_storage;
        for (;;) {
            skip_whitespace();
            if (at_end() || peek() != '"') return failure(JsonFault::ExpectedKey, pos_);
            const std::size_t key_at = pos_;
            // With all_keys, a name is decoded only when it is short enough to be wanted.
            auto key = parse_json_string(all_keys ? StringUse::Check : StringUse::Text);
            if (!key) return std::unexpected(key.error());
            if (key->overlong) return too_long(key_at);
            skip_whitespace();
            if (at_end() || peek() != ':') return failure(JsonFault::ExpectedColon, pos_);
            ++pos_;
            std::optional<std::string_view> name;
            if (!all_keys) {
                name = key->text();
            } else {
                if (!key->differs || key->raw.size() <= kDecodedNameBytes)
                    name = decoded_text(*key, name_storage);
                // The repeat is then looked for among the keys read so far.
                if (add_key(*all_keys, *key, name)) return failure(JsonFault::RepeatedKey, key_at);
            }
            // Only the first member of the streamed name, and only when it is an array.
            bool streamed = depth_ == 1 && !streamed_ && !options_.streamed_key.empty() && name &&
                            *name == options_.streamed_key;
            streamed_ = streamed_ || streamed;
            skip_whitespace();
            streamed = streamed && !at_end() && peek() == '[';
            const bool keep_value = streamed || (name && kept(keep, *name));
            const bool held = keep_value || (strict_ && !all_keys);
            if (held) {
                members.push_back(JsonMember{all_keys ? std::string(*name) : std::move(*key).take(),
                                             JsonValue{}});
                if (strict_ && !all_keys && repeated.added_repeats())
                    return failure(JsonFault::RepeatedKey, key_at);
            }
            Parsed value = streamed ? parse_array(true, true) : parse_json_value(keep_value);
            if (!value) return std::unexpected(value.error());
            if (held) members.back().second = std::move(*value);
            const auto more = another_element('}', JsonFault::ExpectedObjectSep);
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
        }
    }

    // Whether the offset of every key fits the four bytes held per key.
    bool compact_keys_fit() const {
        return doc_.size() <= std::numeric_limits<std::uint32_t>::max();
    }

    // A checked name that holds an escape is decoded for the caller's keep() only up to this size
    // of its document bytes; a longer one is never kept (no name a reader looks for is that long),
    // so that no name is ever copied whole.
    static constexpr std::size_t kDecodedNameBytes = 4096;

    // The text of a string a strict reading checked: its own bytes, or decoded into `storage`.
    static std::string_view decoded_text(const ReadString& s, std::string& storage) {
        if (!s.differs) return s.raw;
        storage.clear();
        DecodedPieces pieces(s.raw);
        for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next())
            storage.append(piece);
        return storage;
    }

    // The keyed hash of a checked name's decoded text: `name` when the caller decoded it, else fed
    // a piece at a time.
    std::uint32_t key_hash(const ReadString& key, std::optional<std::string_view> name = {}) {
        if (!hash_key_) hash_key_ = fresh_hash_key();
        KeyedHash h(*hash_key_);
        if (!key.differs) name = key.raw;
        if (name) {
            h.update(*name);
        } else {
            DecodedPieces pieces(key.raw);
            for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next())
                h.update(piece);
        }
        return static_cast<std::uint32_t>(h.value());
    }

    // The offset of the first key (in document order) that repeats an earlier one, in an object
    // whose keys were all read without fault. The hashes are sorted in place and cut down to those
    // that occur more than once; the keys are then read again, and each key whose hash is one of
    // those is compared with the first key of that hash (and any other keys that only share its
    // hash), decoded a piece at a time.
    std::optional<std::size_t> first_repeated_key(ObjectKeys& keys) {
        std::deque<std::uint32_t>& shared = keys.hashes;
        const std::size_t count = shared.size();
        keep_shared_hashes(shared);
        if (shared.empty()) return std::nullopt;

        constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
        std::vector<std::uint32_t> first(shared.size(), kNone);
        std::unordered_multimap<std::uint32_t, std::uint32_t> others;  // collisions only
        const std::size_t resume = pos_;
        pos_ = keys.members_at;
        std::optional<std::size_t> repeat;
        for (std::size_t i = 0; i < count && !repeat; ++i) {
            skip_whitespace();
            const auto key_at = static_cast<std::uint32_t>(pos_);
            const auto key = parse_json_string(StringUse::Check);  // read without fault before
            const std::uint32_t h = key_hash(*key);
            const auto found = std::lower_bound(shared.begin(), shared.end(), h);
            if (found != shared.end() && *found == h) {
                std::uint32_t& first_at = first[static_cast<std::size_t>(found - shared.begin())];
                if (first_at == kNone) {
                    first_at = key_at;
                } else if (same_key(first_at, key_at)) {
                    repeat = key_at;
                } else {
                    const auto [from, to] = others.equal_range(h);
                    for (auto it = from; it != to && !repeat; ++it)
                        if (same_key(it->second, key_at)) repeat = key_at;
                    if (!repeat) others.emplace(h, key_at);
                }
            }
            if (i + 1 < count) {  // the value after it was read without fault too
                skip_whitespace();
                ++pos_;  // ':'
                skip_checked_value();
                skip_whitespace();
                ++pos_;  // ','
            }
        }
        pos_ = resume;
        return repeat;
    }

    // Whether the keys at `a` and `b`, read without fault before, decode to the same name.
    bool same_key(std::size_t a, std::size_t b) {
        const std::size_t resume = pos_;
        pos_ = a;
        const auto first = parse_json_string(StringUse::Check);
        pos_ = b;
        const auto second = parse_json_string(StringUse::Check);
        pos_ = resume;
        if (!first->differs && !second->differs) return first->raw == second->raw;
        DecodedPieces x(first->raw), y(second->raw);
        std::string_view px, py;
        for (;;) {
            if (px.empty()) px = x.next();
            if (py.empty()) py = y.next();
            if (px.empty() || py.empty()) return px.empty() && py.empty();
            const std::size_t n = std::min(px.size(), py.size());
            if (px.substr(0, n) != py.substr(0, n)) return false;
            px.remove_prefix(n);
            py.remove_prefix(n);
        }
    }

    // Moves past a value that was read without fault before (so strictly: every quote inside a
    // string is escaped), without checking it again.
    void skip_checked_value() {
        skip_whitespace();
        std::size_t depth = 0;
        do {
            const unsigned char b = peek();
            if (b == '"') {
                skip_checked_string();
                continue;
            }
            if (b == '[' || b == '{') {
                ++depth;
            } else if (b == ']' || b == '}') {
                --depth;
            } else if (depth == 0) {  // a number or a literal: up to what ends it
                while (!at_end() && peek() != ',' && peek() != '}' && peek() != ']' &&
                       !(kByteClass[peek()] & kWhitespace))
                    ++pos_;
                return;
            }
            ++pos_;
        } while (depth > 0);
    }

    void skip_checked_string() {
        ++pos_;
        for (;;) {
            const std::size_t stop = doc_.find_first_of("\"\\", pos_);
            pos_ = stop + 1;
            if (doc_[stop] == '"') return;
            ++pos_;  // the escaped byte
        }
    }

    // The string body from its opening quote; the offset ends past the closing quote. Nothing is
    // copied until the decoded text first differs from the document's bytes, and nothing at all
    // when the string is only checked. A string whose decoded text grows longer than the
    // options' max_string_bytes is read on as if only checked and comes back `overlong`, with
    // no more than that much of it ever decoded.
    std::expected<ReadString, JsonFailure> parse_json_string(StringUse use = StringUse::Text) {
        ++pos_;
        const std::size_t start = pos_;
        std::optional<std::string> text;
        bool differs = false;
        std::size_t length = 0;  // of the decoded text so far
        std::string escaped;     // when only checked: one escape's bytes
        // Past the bound, the text is dropped and the rest only checked.
        const auto grow = [&](std::size_t n) {
            length += n;
            if (length > max_string_bytes_ && use == StringUse::Text) {
                use = StringUse::Check;
                text.reset();
            }
            return use == StringUse::Text;
        };
        // The decoded text, begun with the bytes read so far; when only checked, a scratch.
        const auto decoded = [&]() -> std::string& {
            differs = true;
            if (use == StringUse::Check) {
                escaped.clear();
                return escaped;
            }
            if (!text) text.emplace(doc_.substr(start, pos_ - start));
            return *text;
        };
        const auto done = [&]() {
            ReadString read{doc_.substr(start, pos_ - 1 - start), std::move(text), differs};
            read.overlong = length > max_string_bytes_;
            return read;
        };
        for (;;) {
            const std::size_t run_start = pos_;
            while (!at_end() && (kByteClass[peek()] & plain_)) ++pos_;
            if (grow(pos_ - run_start) && text)
                text->append(doc_.data() + run_start, pos_ - run_start);
            if (at_end()) return failure(JsonFault::UnterminatedString);
            const unsigned char b = peek();
            if (b == '"') {
                ++pos_;
                return done();
            }
            if (b == '\\') {
                std::string& out = decoded();
                const std::size_t before = out.size();
                if (pos_ + 1 >= doc_.size()) return failure(JsonFault::UnterminatedEscape);
                const unsigned char e = static_cast<unsigned char>(doc_[pos_ + 1]);
                pos_ += 2;
                char simple = 0;
                switch (e) {
                case '"': simple = '"'; break;
                case '\\': simple = '\\'; break;
                case '/': simple = '/'; break;
                case 'b': simple = '\b'; break;
                case 'f': simple = '\f'; break;
                case 'n': simple = '\n'; break;
                case 'r': simple = '\r'; break;
                case 't': simple = '\t'; break;
                case 'u': {
                    auto unicode = unicode_escape(out, pos_ - 2);
                    if (!unicode) return std::unexpected(unicode.error());
                    grow(out.size() - before);
                    continue;
                }
                default: return failure(JsonFault::BadEscape, 0, e);
                }
                out.push_back(simple);
                grow(1);
                continue;
            }
            if (b < 0x20) return failure(JsonFault::RawControlByte, pos_, b);  // strict only
            // A multi-byte sequence, or a byte that starts none: its first byte announces the
            // length.
            const std::size_t announced = b >= 0xF0 && b <= 0xF7   ? 4
                                          : b >= 0xE0 && b <= 0xEF ? 3
                                          : b >= 0xC0 && b <= 0xDF ? 2
                                                                   : 1;
            if (doc_.size() - pos_ < announced) return failure(JsonFault::TruncatedUtf8);
            const std::string_view sequence = doc_.substr(pos_, announced);
            if (announced > 1 && utf8_sequence_length(sequence, 0) == announced) {
                if (grow(announced) && text) text->append(sequence);
            } else if (strict_) {
                return failure(JsonFault::InvalidUtf8, pos_);
            } else {
                decoded();  // an invalid sequence is dropped whole, whatever it covers
            }
            pos_ += announced;
        }
    }

    // Four hexadecimal digits after "\u".
    std::expected<std::uint16_t, JsonFailure> parse_hex4() {
        if (doc_.size() - pos_ < 4) return failure(JsonFault::TruncatedHexEscape);
        const std::string_view digits = doc_.substr(pos_, 4);
        if (!is_valid_utf8(digits)) return failure(JsonFault::BadHexEscapeUtf8);
        std::uint16_t value = 0;
        for (const char c : digits) {
            const int v = hex_value(static_cast<unsigned char>(c));
            if (v < 0) return failure(JsonFault::BadHexDigits);
            value = static_cast<std::uint16_t>(value * 16 + v);
        }
        pos_ += 4;
        return value;
    }

    // After "\u" (whose backslash is at `escape_at`): a character, a surrogate pair, or nothing
    // for a lone surrogate (an error when strict).
    std::expected<void, JsonFailure> unicode_escape(std::string& text, std::size_t escape_at) {
        const auto first = parse_hex4();
        if (!first) return std::unexpected(first.error());
        const char32_t u = *first;
        const auto is_surrogate = [](char32_t c) { return c >= 0xD800 && c <= 0xDFFF; };
        if (!is_surrogate(u)) {
            append_utf8(text, u);
            return {};
        }
        const auto unpaired = [&]() -> std::expected<void, JsonFailure> {
            if (strict_) return failure(JsonFault::UnpairedSurrogate, escape_at);
            return {};
        };
        if (u >= 0xDC00) return unpaired();  // a lone low surrogate
        if (at_end() || peek() != '\\')
            return unpaired();  // a lone high surrogate; what follows is read as usual
        ++pos_;
        if (at_end() || peek() != 'u') return failure(JsonFault::BadSurrogatePair);
        ++pos_;
        const auto second = parse_hex4();
        if (!second) return std::unexpected(second.error());
        const char32_t lo = *second;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
            append_utf8(text, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            return {};
        }
        if (strict_) return failure(JsonFault::UnpairedSurrogate, escape_at);
        if (!is_surrogate(lo)) append_utf8(text, lo);
        return {};
    }

    // Whether the member just appended to an object repeats an earlier member's name: a scan of
    // the few members most objects have, then a set of member positions hashed by name.
    class RepeatedKeys {
    public:
        explicit RepeatedKeys(const JsonObject& members)
            : members_(members), seen_(0, Hash{&members}, Equal{&members}) {}

        bool added_repeats() {
            const std::size_t last = members_.size() - 1;
            if (members_.size() <= kScanned) {
                for (std::size_t i = 0; i < last; ++i)
                    if (members_[i].first == members_[last].first) return true;
                return false;
            }
            if (seen_.empty())
                for (std::size_t i = 0; i < last; ++i) seen_.insert(i);
            return !seen_.insert(last).second;
        }

    private:
        static constexpr std::size_t kScanned = 8;
        struct Hash {
            const JsonObject* members;
            std::size_t operator()(std::size_t i) const {
                return std::hash<std::string_view>{}((*members)[i].first);
            }
        };
        struct Equal {
            const JsonObject* members;
            bool operator()(std::size_t a, std::size_t b) const {
                return (*members)[a].first == (*members)[b].first;
            }
        };
        const JsonObject& members_;
        std::unordered_set<std::size_t, Hash, Equal> seen_;
    };

    std::string_view doc_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    bool strict_ = false;
    std::uint8_t plain_ = kPlainStringByte;  // the bytes a string body copies in runs
    bool streamed_ = false;                  // the first member of the streamed name has been met
    std::optional<HashKey> hash_key_;        // keys the names' hashes; made when first needed
    std::size_t max_string_bytes_;           // the longest text kept or taken as a member name
    const JsonReadOptions& options_;
};

}  // namespace

std::expected<JsonValue, std::string> parse_json(std::string_view document,
                                                 const JsonReadOptions& options) {
    Parser parser(document, options);
    auto value = parser.parse_document();
    if (!value) return std::unexpected(describe(value.error()));
    return std::move(*value);
}

std::expected<JsonValue, std::string> parse_json(std::string_view document,
                                                 JsonStrictness strictness) {
    return parse_json(document, JsonReadOptions{.strictness = strictness,
                                                .streamed_key = {},
                                                .take_element = {},
                                                .keep = {},
                                                .max_string_bytes = {},
                                                .view_strings = false});
}

}  // namespace qm
