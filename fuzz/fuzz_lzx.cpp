// The LZX decoder on arbitrary frames. Input: one byte choosing the window (15 + byte % 7 bits),
// then frames, each a 16-bit little-endian output size (taken modulo 32769, so a few are too long),
// a 16-bit little-endian length and that many bytes of compressed data.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "read/lzx_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The stream's total output, as the cabinet reader passes it; odd first bytes leave it
    // unbounded.
    std::uint64_t total = 0;
    for (std::size_t at = 1; size - at >= 4;) {
        total += static_cast<std::size_t>(data[at] | data[at + 1] << 8) % 32770;
        at += 4 + std::min<std::size_t>(static_cast<std::size_t>(data[at + 2] | data[at + 3] << 8),
                                        size - at - 4);
    }
    qm::LzxDecoder decoder(qm::kLzxMinWindowBits + data[0] % 7,
                           (data[0] & 0x80) ? UINT64_MAX : total);
    std::size_t at = 1;
    std::vector<std::uint8_t> out;
    while (size - at >= 4) {
        const std::size_t out_size = static_cast<std::size_t>(data[at] | data[at + 1] << 8) % 32770;
        std::size_t length = static_cast<std::size_t>(data[at + 2] | data[at + 3] << 8);
        at += 4;
        if (length > size - at) length = size - at;
        out.assign(out_size, 0);
        if (out_size > qm::kLzxMaxFrameBytes) {
            if (decoder.decode_frame(std::span(data + at, length), out)) __builtin_trap();
            break;
        }
        if (!decoder.decode_frame(std::span(data + at, length), out)) break;
        at += length;
    }
    return 0;
}
