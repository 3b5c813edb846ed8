// Attachment field values built from their parts: the envelope a form keeps an attached file in,
// and base64. Free of the test framework, so that the benchmarks' estate generator uses it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::test {

// The bytes of a well-formed attachment envelope holding `payload` under `name` (ASCII), with
// `version` in the header field that readers do not read.
inline std::string envelope_bytes(std::string_view name, std::string_view payload,
                                  std::uint32_t version = 0) {
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
    };
    u32(0x414649C7);                                   // signature
    u32(20);                                           // header size
    u32(version);                                      // not read
    u32(0);                                            // not read
    u32(static_cast<std::uint32_t>(payload.size()));   // payload size
    u32(static_cast<std::uint32_t>(name.size() + 1));  // name units, with a closing NUL
    for (const char c : name) {
        out += c;
        out += '\0';
    }
    out += std::string(2, '\0');
    out += payload;
    return out;
}

// Standard base64 with padding; a line break after every `line_length` characters when not 0.
inline std::string base64_encode(std::string_view bytes, std::size_t line_length = 0) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t on_line = 0;
    const auto put = [&](char c) {
        if (line_length != 0 && on_line == line_length) {
            out += "\r\n";
            on_line = 0;
        }
        out += c;
        ++on_line;
    };
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
        put(kAlphabet[(group >> 18) & 63]);
        put(kAlphabet[(group >> 12) & 63]);
        put(i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
        put(i + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
    }
    return out;
}

// A field value holding an attachment envelope.
inline std::string attachment_value(std::string_view name, std::string_view payload,
                                    std::size_t line_length = 0) {
    return base64_encode(envelope_bytes(name, payload), line_length);
}

}  // namespace qm::test
