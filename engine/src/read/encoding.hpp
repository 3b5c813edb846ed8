// Text encoding detection for form-data files: turns the raw bytes of one file into UTF-8 text,
// choosing the encoding from a byte-order mark, else from the encoding declaration, else UTF-8.
// It never guesses from the content and never drops or replaces a character: a byte sequence the
// chosen decoder cannot read fails the whole file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qm {

// Decoded form-data text.
struct DecodedXml {
    std::string text;  // the whole document as UTF-8, without the byte-order mark
    std::string
        encoding;  // "utf-8", "utf-16le", "utf-16be", "windows-1252", "iso-8859-1" or "us-ascii"
    bool had_bom = false;  // a byte-order mark was found at the start and skipped

    friend bool operator==(const DecodedXml&, const DecodedXml&) = default;
};

// Takes a file's bytes (any length, empty included). Returns the decoded text, or a FormXml
// error whose message names the encoding problem (invalid UTF-8 with its place, odd-length or
// unpaired-surrogate UTF-16, a non-ASCII byte under us-ascii, an unlisted label over bytes that
// are not UTF-8). Only the first 1024 bytes are searched for the encoding declaration.
Result<DecodedXml> decode_form_bytes(std::string_view bytes);

// decode_form_bytes for callers that keep the bytes while they use the text: where the text is
// the bytes themselves (UTF-8 and us-ascii), nothing is copied.
struct DecodedForm {
    DecodedXml xml;              // `xml.text` stays empty when `text_is_input`
    bool text_is_input = false;  // the text is the input from `input_offset` on
    std::size_t input_offset = 0;

    std::string_view text(std::string_view bytes) const {
        return text_is_input ? bytes.substr(input_offset) : std::string_view(xml.text);
    }
};
Result<DecodedForm> decode_form_bytes_in_place(std::string_view bytes);

// Where and why `bytes` stops being valid UTF-8: "invalid utf-8 sequence of <n> bytes from index
// <i>" or "incomplete utf-8 byte sequence from index <i>"; nothing when the bytes are valid.
// Other readers use it to word their own UTF-8 failures the same way.
std::optional<std::string> utf8_error_reason(std::string_view bytes);

}  // namespace qm
