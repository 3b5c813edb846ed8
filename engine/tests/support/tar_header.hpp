// Archives whose first 512 bytes are also a tar header: what tar readers that pick the format by
// the bytes (bsdtar) take for a tar archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/zip.hpp"

namespace qm::test {

// How the checksum field is written, and over which bytes it holds.
enum class TarChecksum : std::uint8_t {
    Octal,        // octal digits after spaces, the sum of the bytes as unsigned bytes (POSIX)
    SignedOctal,  // the same with a "-" where the sum of the bytes as signed bytes is negative
    Base256,      // 0x80 and seven bytes, big-endian
};

// Bytes to store first in an archive, under `name` (with the header, at most 482 bytes), so that
// the archive's first 512 bytes form a tar header whose checksum holds: 600 `filler` bytes holding
// the checksum field at archive byte 148. The CRC-32 in the local header moves with every value
// tried; the first value that the bytes then add up to is kept (empty when none does). With `miss`,
// the field holds that much more than the sum, so that the checksum fails by `miss`.
inline std::string tar_checked_bytes(std::string_view name, char filler, TarChecksum how,
                                     std::int64_t miss = 0) {
    const std::size_t field_at = 148 - kZipLocalHeaderBytes - name.size();
    const auto field = [how](std::int64_t v) {
        std::string out(8, '\0');
        if (how == TarChecksum::Base256) {
            out[0] = static_cast<char>(0x80);
            for (int i = 7; i >= 1; --i) out[i] = static_cast<char>((v >> (8 * (7 - i))) & 0xFF);
            return out;
        }
        std::string digits;
        for (std::uint64_t u = static_cast<std::uint64_t>(v < 0 ? -v : v); u > 0 || digits.empty();
             u /= 8)
            digits.insert(digits.begin(), static_cast<char>('0' + u % 8));
        return (v < 0 ? " -" : "  ") + digits + std::string(6 - digits.size(), '\0');
    };
    const auto sum = [how](std::string_view block) {
        std::int64_t total = 0;
        for (std::size_t i = 0; i < 512; ++i) {
            const char c = i >= 148 && i < 156 ? ' ' : block[i];
            total += how == TarChecksum::SignedOctal ? static_cast<std::int8_t>(c)
                                                     : static_cast<std::uint8_t>(c);
        }
        return total;
    };
    std::string data(600, filler);
    const auto sum_with = [&](std::int64_t value) {
        data.replace(field_at, 8, field(value));
        const ZipEntry first[] = {{name, data}};
        return sum(write_stored_zip(first).value());
    };
    // The field counts as spaces: only the CRC-32's four bytes move the sum, by at most 1020. The
    // last byte, past the header, moves only the CRC-32: another value gives other chances.
    for (int last = 0; last < 256; ++last) {
        data.back() = static_cast<char>(last);
        const std::int64_t near = sum_with(0);
        for (std::int64_t guess = near - 1020; guess <= near + 1020; ++guess) {
            if (sum_with(guess + miss) == guess) return data;
        }
    }
    return {};
}

}  // namespace qm::test
