// The LZX decoder for cabinet folders. Its one caller is the cabinet reader (cab.cpp); nothing else
// should use it. It decodes one folder's stream frame by frame: each cabinet data block holds the
// compressed bits of one frame of at most 32768 output bytes, and the decoder keeps the window, the
// repeated offsets and the tree lengths from frame to frame, as the format requires.
#pragma once

#ifndef QM_ENGINE_INTERNAL
#error "read/lzx_internal.hpp is internal to the engine's read layer and its tests"
#endif

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace qm {

// The decoder's faults; their names are what users read.
enum class LzxFault : std::uint8_t {
    OverreadBlock,          // a match runs past the end of its block or frame
    UnexpectedEof,          // a frame's compressed bytes end before its output is complete
    InvalidBlock,           // a block type other than verbatim, aligned-offset or uncompressed
    InvalidBlockSize,       // a block of zero bytes
    InvalidPretreeElement,  // a same-value run whose value is itself a run code
    InvalidPretreeRle,      // a run of tree lengths that goes past the end of the tree
    InvalidPathLengths,     // tree lengths that do not make a complete prefix code
    EmptyTree,              // a symbol is needed from a tree that has no codes
    WindowTooSmall,         // a match reaches back before the stream's start or beyond the window
    ChunkTooLong,           // a frame asked to produce more than 32768 bytes
};

// "OverreadBlock", "UnexpectedEof", ...: the fault's name.
std::string_view lzx_fault_name(LzxFault fault);

inline constexpr unsigned kLzxMinWindowBits = 15;
inline constexpr unsigned kLzxMaxWindowBits = 21;
// Every cabinet data block of an LZX folder decodes to one frame of at most this many bytes.
inline constexpr std::size_t kLzxMaxFrameBytes = 32768;

class LzxDecoder {
public:
    // `window_bits` must lie in kLzxMinWindowBits..kLzxMaxWindowBits (the caller checks it).
    // `max_output` bounds the whole stream's output (the sum of its frames' sizes); a small stream
    // then gets a small window buffer. A frame that would pass it fails with ChunkTooLong.
    explicit LzxDecoder(unsigned window_bits, std::uint64_t max_output = UINT64_MAX);
    ~LzxDecoder();
    LzxDecoder(LzxDecoder&&) noexcept;
    LzxDecoder& operator=(LzxDecoder&&) noexcept;

    // Decodes the next frame from `chunk` (one data block's compressed bytes) into all of `out`
    // (the block's uncompressed size). After a fault every later call returns the same fault.
    std::expected<void, LzxFault> decode_frame(std::span<const std::uint8_t> chunk,
                                               std::span<std::uint8_t> out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qm
