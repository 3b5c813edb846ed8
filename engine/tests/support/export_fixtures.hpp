// Small builders shared by the per-source export tests: attachment envelopes as field values
// (attachment_builder.hpp), and bytes as hexadecimal for comparing with what a Python oracle
// prints.
#pragma once

#include <string>
#include <string_view>

#include "support/attachment_builder.hpp"
#include "support/test_support.hpp"

namespace qm::test {

// Lower-case hexadecimal of bytes, for comparing texts that a Python oracle prints.
inline std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += kDigits[(static_cast<unsigned char>(c) >> 4) & 0xF];
        out += kDigits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

}  // namespace qm::test
