#include "format/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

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
    TooDeep,  // offset
    // strict reading only
    RepeatedKey,        // offset
    RawControlByte,     // byte, offset
    InvalidUtf8,        // offset
    UnpairedSurrogate,  // offset
};

struct JsonFailure {
    JsonFault fault;
    std::size_t offset = 0;
    int byte = -1;  // -1 stands for the end of the document
    std::string_view token;
};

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
    case JsonFault::BadNumber: return "bad number '" + std::string(f.token) + "'";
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
    case JsonFault::RepeatedKey: return "repeated member name at byte " + at;
    case JsonFault::RawControlByte:
        return "raw control byte " + decimal(static_cast<std::uint64_t>(f.byte)) +
               " in string at byte " + at;
    case JsonFault::InvalidUtf8: return "invalid UTF-8 in string at byte " + at;
    case JsonFault::UnpairedSurrogate: return "unpaired surrogate escape at byte " + at;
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

// One cursor over the document: the bytes and a 0-based offset that only moves forward. The first
// failure is kept and ends the parse; nothing parsed so far is kept.
class Parser {
public:
    Parser(std::string_view doc, const JsonReadOptions& options)
        : doc_(doc),
          strict_(options.strictness == JsonStrictness::Strict),
          plain_(strict_ ? kStrictPlainStringByte : kPlainStringByte),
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

    // A value not kept is read and checked as any other; it comes back as null, for the caller to
    // leave out.
    Parsed parse_json_value(bool keep) {
        skip_whitespace();
        if (at_end()) return failure(JsonFault::UnexpectedByte, pos_);
        const unsigned char b = peek();
        switch (b) {
        case '"': {
            auto text = parse_json_string();
            if (!text) return std::unexpected(text.error());
            if (!keep) return JsonValue{};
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
        return JsonValue{*value};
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
    // members out still has to find a repeated name among all of them: it holds only the offsets of
    // the keys, four bytes each, and looks for a repeat when the object ends or a fault inside it
    // ends the reading; the first repeat is then reported in the fault's place, since it stands
    // before it (a reading that keeps everything would have stopped there).
    Parsed parse_object(bool keep) {
        if (!enter_level()) return failure(JsonFault::TooDeep, pos_);
        ++pos_;
        JsonObject members;
        std::optional<std::deque<std::uint32_t>> all_keys;
        if (strict_ && options_.keep && compact_keys_fit()) all_keys.emplace();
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

    // The members up to the closing brace: those kept, and the offset of every key in `all_keys`
    // when there is one. Without it, a strict reading holds every member (a value not kept as
    // null) so as to find a repeated name as it is read.
    std::expected<void, JsonFailure> object_members(
        bool keep, JsonObject& members, std::optional<std::deque<std::uint32_t>>& all_keys) {
        skip_whitespace();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return {};
        }
        RepeatedKeys repeated(members);
        for (;;) {
            skip_whitespace();
            if (at_end() || peek() != '"') return failure(JsonFault::ExpectedKey, pos_);
            const std::size_t key_at = pos_;
            auto key = parse_json_string();
            if (!key) return std::unexpected(key.error());
            skip_whitespace();
            if (at_end() || peek() != ':') return failure(JsonFault::ExpectedColon, pos_);
            ++pos_;
            if (all_keys) all_keys->push_back(static_cast<std::uint32_t>(key_at));
            // Only the first member of the streamed name, and only when it is an array.
            bool streamed = depth_ == 1 && !streamed_ && !options_.streamed_key.empty() &&
                            key->text() == options_.streamed_key;
            streamed_ = streamed_ || streamed;
            skip_whitespace();
            streamed = streamed && !at_end() && peek() == '[';
            const bool keep_value = streamed || kept(keep, key->text());
            const bool held = keep_value || (strict_ && !all_keys);
            if (held) {
                members.push_back(JsonMember{std::move(*key).take(), JsonValue{}});
                if (strict_ && repeated.added_repeats())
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

    // A string as read: the document's own bytes when decoding left them as they are (no escape,
    // nothing dropped), else the decoded text.
    struct ReadString {
        std::string_view raw;
        std::optional<std::string> decoded;

        std::string_view text() const { return decoded ? std::string_view(*decoded) : raw; }
        std::string take() && { return decoded ? std::move(*decoded) : std::string(raw); }
    };

    // The offset of the first key (in document order) that repeats an earlier one among `keys`:
    // the keys are sorted by name, then offset, in place, and the later ones of each run of equal
    // names are the repeats.
    std::optional<std::uint32_t> first_repeated_key(std::deque<std::uint32_t>& keys) {
        if (keys.size() < 2) return std::nullopt;
        std::optional<std::string> a_storage, b_storage;
        std::sort(keys.begin(), keys.end(), [&](std::uint32_t a, std::uint32_t b) {
            const int order = key_at(a, a_storage).compare(key_at(b, b_storage));
            return order < 0 || (order == 0 && a < b);
        });
        std::optional<std::uint32_t> first;
        for (std::size_t i = 1; i < keys.size(); ++i) {
            if (key_at(keys[i], a_storage) == key_at(keys[i - 1], b_storage) &&
                (!first || keys[i] < *first))
                first = keys[i];
        }
        return first;
    }

    // The name of the key read before at `at`, decoded into `storage` when it holds an escape.
    std::string_view key_at(std::uint32_t at, std::optional<std::string>& storage) {
        const std::size_t resume = pos_;
        pos_ = at;
        auto key = parse_json_string();  // read without fault before
        pos_ = resume;
        if (!key || !key->decoded) return key ? key->raw : std::string_view();
        storage = std::move(key->decoded);
        return *storage;
    }

    // The string body from its opening quote; the offset ends past the closing quote. Nothing is
    // copied until the decoded text first differs from the document's bytes.
    std::expected<ReadString, JsonFailure> parse_json_string() {
        ++pos_;
        const std::size_t start = pos_;
        std::optional<std::string> text;
        // The decoded text, begun with the bytes read so far.
        const auto decoded = [&]() -> std::string& {
            if (!text) text.emplace(doc_.substr(start, pos_ - start));
            return *text;
        };
        for (;;) {
            const std::size_t run_start = pos_;
            while (!at_end() && (kByteClass[peek()] & plain_)) ++pos_;
            if (text) text->append(doc_.data() + run_start, pos_ - run_start);
            if (at_end()) return failure(JsonFault::UnterminatedString);
            const unsigned char b = peek();
            if (b == '"') {
                ++pos_;
                return ReadString{doc_.substr(start, pos_ - 1 - start), std::move(text)};
            }
            if (b == '\\') {
                std::string& out = decoded();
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
                    auto done = unicode_escape(out, pos_ - 2);
                    if (!done) return std::unexpected(done.error());
                    continue;
                }
                default: return failure(JsonFault::BadEscape, 0, e);
                }
                out.push_back(simple);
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
                if (text) text->append(sequence);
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
                                                .view_strings = false});
}

}  // namespace qm
