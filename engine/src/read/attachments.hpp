// File attachments stored in form field values: base64 text of a small envelope (a fixed header,
// the file's name in UTF-16 and the file's bytes). Pure functions over bytes; nothing here touches
// the file system, and nothing fails other than through the outcomes below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

// An envelope read whole.
struct DecodedAttachment {
    std::string file_name;           // cleaned by sanitize_file_name; never empty
    std::vector<std::uint8_t> data;  // the payload exactly as stored

    friend bool operator==(const DecodedAttachment&, const DecodedAttachment&) = default;
};

// Why bytes that carry the envelope signature are not a usable envelope.
enum class EnvelopeFault : std::uint8_t {
    HeaderSize,      // "unexpected header size"
    ZeroNameLength,  // "zero-length file name"
    NamePastEnd,     // "declared file name runs past the end of the data"
    NameNotUtf16,    // "file name is not valid UTF-16"
    EmptyName,       // "empty file name after decoding"
    PayloadPastEnd,  // "declared payload size runs past the end of the data"
};

// The fixed reason text of a fault (the texts listed beside the enum values).
std::string_view describe(EnvelopeFault fault);

// The bytes do not carry the envelope signature, or are too short to hold the name length.
struct NotEnvelope {
    friend bool operator==(const NotEnvelope&, const NotEnvelope&) = default;
};

// The bytes carry the signature but the envelope cannot be read.
struct MalformedEnvelope {
    EnvelopeFault fault = EnvelopeFault::HeaderSize;
    std::string_view reason() const { return describe(fault); }

    friend bool operator==(const MalformedEnvelope&, const MalformedEnvelope&) = default;
};

using EnvelopeOutcome = std::variant<NotEnvelope, MalformedEnvelope, DecodedAttachment>;

// Decodes base64 (RFC 4648 alphabet, "=" as pad). TAB, LF, CR and space are skipped wherever they
// stand; any other byte outside the alphabet, an alphabet character after a "=", more than two
// "=", or a count of alphabet characters and "=" that is 0 or not a multiple of 4 make the text
// not base64 (nothing is returned). Bits below the last whole byte are dropped unchecked.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Reads decoded bytes as an attachment envelope. Every size is summed in 64 bits, so a name
// length or payload size near 2^32 is held against the bytes present, never wrapped. Bytes after
// the payload are ignored.
EnvelopeOutcome parse_attachment_envelope(std::span<const std::uint8_t> bytes);

// Makes a stored file name safe to use as one file name: keeps what follows the last "/" or "\",
// trims Unicode white space, replaces NUL, '"', '*', ':', '<', '>', '?', '|', U+0001..U+001F and
// U+007F..U+009F with "_". Returns the empty text for an empty, "." or ".." result, or one that
// holds nothing but dots and white space. Invalid UTF-8 in `name` is read as U+FFFD.
std::string sanitize_file_name(std::string_view name);

}  // namespace qm
