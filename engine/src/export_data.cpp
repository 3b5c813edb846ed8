#include "export_data.hpp"

#include <optional>

#include "text.hpp"

namespace qm {
namespace {

constexpr bool is_base64_char(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// The number of base64 characters of `value`, white space skipped; nothing when any other code
// point (or an ill-formed byte) occurs.
std::optional<std::uint64_t> base64_char_count(std::string_view value) {
    std::uint64_t count = 0;
    std::size_t pos = 0;
    while (pos < value.size()) {
        const auto byte = static_cast<unsigned char>(value[pos]);
        if (byte < 0x80) {
            ++pos;
            if (is_base64_char(byte)) {
                ++count;
            } else if (!is_white_space(byte)) {
                return std::nullopt;
            }
            continue;
        }
        if (utf8_sequence_length(value, pos) == 0) return std::nullopt;
        if (!is_white_space(next_code_point(value, pos))) return std::nullopt;
    }
    return count;
}

}  // namespace

bool looks_like_base64(std::string_view value) {
    const auto count = base64_char_count(value);
    return count && *count >= kBinaryValueMinChars;
}

}  // namespace qm
