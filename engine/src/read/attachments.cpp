/*
 * Decodes base64 text into bytes and unpacks an attachment envelope from them: a little-endian
 * header (signature, header size, payload size, name length in UTF-16 units), then the UTF-16LE
 * name and the payload. `parse_attachment_envelope` checks the fields in a fixed order and gives
 * `NotEnvelope`, a `MalformedEnvelope` whose fault `describe` turns into text, or a
 * `DecodedAttachment` holding a copy of the payload. The stored name passes through
 * `sanitize_file_name`, which keeps only its last path component and turns reserved and control
 * characters into "_".
 */
#include "read/attachments.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace qm {

namespace {

// Base64 byte classes: 0..63 are sextet values, the rest mark the bytes that are not.
constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kSkip = -2;  // TAB, LF, CR and space, skipped wherever they stand
constexpr std::int8_t kPad = -3;   // "="

// Built at compile time from `kBase64Alphabet`, so a lookup is one array index per input byte; the
// asserts below pin three alphabet positions and a few bytes that must stay invalid.
constexpr auto kBase64Class = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(kInvalid);
    for (std::size_t v = 0; v < kBase64Alphabet.size(); ++v) {
        t[static_cast<unsigned char>(kBase64Alphabet[v])] = static_cast<std::int8_t>(v);
    }
    t['='] = kPad;
    for (const int c : {'\t', '\n', '\r', ' '}) t[c] = kSkip;
    return t;
}();
static_assert(kBase64Class['A'] == 0 && kBase64Class['z'] == 51 && kBase64Class['/'] == 63);
static_assert(kBase64Class['\v'] == kInvalid && kBase64Class['-'] == kInvalid &&
              kBase64Class[0] == kInvalid);

// At most two "=" end a base64 text: one group of four holds at least two alphabet characters.
constexpr unsigned kMaxPads = 2;

// Envelope layout, little-endian, offsets from the start of the decoded bytes.
constexpr std::uint32_t kSignature = 0x414649C7;  // bytes C7 49 46 41
constexpr std::uint32_t kHeaderSize = 20;
constexpr std::size_t kOffsetHeaderSize = 4;
constexpr std::size_t kOffsetPayloadSize = 16;
constexpr std::size_t kOffsetNameLength = 20;
constexpr std::size_t kOffsetName = 24;
// Fewer bytes than the header words up to the payload size are never an envelope.
constexpr std::size_t kMinimumEnvelope = 20;

// Assembles four bytes, lowest first: C7 49 46 41 gives `kSignature`. The caller must ensure
// offset + 4 <= bytes.size(); nothing here checks it.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Strict UTF-16LE to UTF-8: an unpaired surrogate gives nothing.
std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> units_bytes) {
    std::string out;
    out.reserve(units_bytes.size());
    // An odd final byte belongs to no unit and is ignored.
    const std::size_t units = units_bytes.size() / 2;
    const auto unit = [&](std::size_t i) -> char32_t {
        return static_cast<char32_t>(units_bytes[2 * i]) |
               static_cast<char32_t>(units_bytes[2 * i + 1]) << 8;
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = unit(i);
        if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
        // A high surrogate must be followed by a low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600, and `i` skips the low unit.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return std::nullopt;
            const char32_t low = unit(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++i;
            continue;
        }
        append_utf8(out, u);
    }
    return out;
}

// NUL, the punctuation that Windows reserves in names, C0 controls, DEL and C1 controls. "/" and
// "\" are not listed because `sanitize_file_name` has already cut the name after the last of them.
constexpr bool replaced_in_file_name(char32_t c) {
    switch (c) {
    case 0:
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '|': return true;
    default: return (c >= 0x01 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
    }
}

// Only used to test whether a name is nothing but dots and white space; an all-dot text gives
// empty.
std::string_view trim_dots(std::string_view text) {
    const auto first = text.find_first_not_of('.');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of('.') - first + 1);
}

}  // namespace

std::string_view describe(EnvelopeFault fault) {
    switch (fault) {
    case EnvelopeFault::HeaderSize: return "unexpected header size";
    case EnvelopeFault::ZeroNameLength: return "zero-length file name";
    case EnvelopeFault::NamePastEnd: return "declared file name runs past the end of the data";
    case EnvelopeFault::NameNotUtf16: return "file name is not valid UTF-16";
    case EnvelopeFault::EmptyName: return "empty file name after decoding";
    case EnvelopeFault::PayloadPastEnd:
        return "declared payload size runs past the end of the data";
    }
    std::unreachable();
}

// Gives nothing for text with no base64 character, a trailing partial group, a character after "="
// or more than two "=", so "=" can stand only at the end of the last group. White space anywhere
// is skipped. Eight characters ending in one "=" write six bytes and are cut to five at the end.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t group = 0;  // sextets of the group being read, "=" counting as zero bits
    unsigned in_group = 0;    // characters of that group so far
    unsigned pads = 0;
    bool any = false;
    for (const char ch : text) {
        const std::int8_t v = kBase64Class[static_cast<unsigned char>(ch)];
        if (v == kSkip) continue;
        if (v == kInvalid) return std::nullopt;
        if (v == kPad) {
            if (++pads > kMaxPads) return std::nullopt;
            group <<= 6;
        } else {
            if (pads != 0) return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        any = true;
        if (++in_group == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            in_group = 0;
        }
    }
    // Every group must be complete, so "QQ" without padding is refused.
    if (!any || in_group != 0) return std::nullopt;
    // Each "=" stands in the last group (checked above), so at least three bytes were written.
    out.resize(out.size() - pads);
    return out;
}

EnvelopeOutcome parse_attachment_envelope(std::span<const std::uint8_t> bytes) {
    const std::uint64_t length = bytes.size();
    if (length < kMinimumEnvelope || read_u32(bytes, 0) != kSignature) return NotEnvelope{};
    if (read_u32(bytes, kOffsetHeaderSize) != kHeaderSize)
        return MalformedEnvelope{EnvelopeFault::HeaderSize};
    // The header-size check comes before this one, so 20 to 23 bytes with the right signature and
    // header size count as not an envelope, while a wrong header size is malformed even at 20
    // bytes.
    if (length < kOffsetName) return NotEnvelope{};

    const std::uint64_t name_units = read_u32(bytes, kOffsetNameLength);
    if (name_units == 0) return MalformedEnvelope{EnvelopeFault::ZeroNameLength};
    // 64-bit: 24 + 2 * 0xFFFFFFFF does not fit in 32 bits.
    const std::uint64_t name_end = std::uint64_t{kOffsetName} + 2 * name_units;
    if (length < name_end) return MalformedEnvelope{EnvelopeFault::NamePastEnd};

    // Trailing NUL units are dropped. A name of only NULs decodes to empty and ends as
    // `EmptyName`.
    std::uint64_t kept_units = name_units;
    while (kept_units > 0 && bytes[kOffsetName + 2 * (kept_units - 1)] == 0 &&
           bytes[kOffsetName + 2 * (kept_units - 1) + 1] == 0) {
        --kept_units;
    }
    const auto stored_name =
        utf16le_to_utf8(bytes.subspan(kOffsetName, static_cast<std::size_t>(2 * kept_units)));
    if (!stored_name) return MalformedEnvelope{EnvelopeFault::NameNotUtf16};
    std::string file_name = sanitize_file_name(*stored_name);
    if (file_name.empty()) return MalformedEnvelope{EnvelopeFault::EmptyName};

    // The payload starts right after the name. The subtraction cannot wrap because `length >=
    // name_end` was checked, and bytes past the payload are ignored.
    const std::uint64_t payload_size = read_u32(bytes, kOffsetPayloadSize);
    if (length - name_end < payload_size) return MalformedEnvelope{EnvelopeFault::PayloadPastEnd};
    const auto payload =
        bytes.subspan(static_cast<std::size_t>(name_end), static_cast<std::size_t>(payload_size));
    return DecodedAttachment{std::move(file_name),
                             std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

// Invalid UTF-8 is first made lossy, so every later step sees valid code points.
std::string sanitize_file_name(std::string_view name) {
    std::string valid;
    if (!is_valid_utf8(name)) {
        valid = lossy_utf8(name);
        name = valid;
    }
    if (const auto last = name.find_last_of("/\\"); last != std::string_view::npos)
        name.remove_prefix(last + 1);
    name = trim_white_space(name);
    if (name.empty() || name == "." || name == "..") return {};

    std::string cleaned;
    cleaned.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(name, pos);
        if (replaced_in_file_name(c)) {
            cleaned.push_back('_');
        } else {
            cleaned.append(name.substr(start, pos - start));
        }
    }
    // Only checks: "..." is refused, but a kept name keeps its own dots and inner spaces, and
    // "a:b" becomes "a_b".
    if (trim_white_space(trim_dots(cleaned)).empty()) return {};
    return cleaned;
}

}  // namespace qm
