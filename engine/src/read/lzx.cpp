// LZX decoding as used in cabinet folders.
//
// The stream, in order:
//   at the very start: 1 bit "E8 translation on"; when set, the translation size as 16 high bits
//   then 16 low bits;
//   then blocks, each: 3 bits type (1 verbatim, 2 aligned-offset, 3 uncompressed), 24 bits size
//   (16 high bits then 8 low bits), then
//     aligned-offset: 8 aligned-tree lengths of 3 bits, then as verbatim;
//     verbatim: main-tree lengths 0..255 and 256..end, then the length tree's 249 lengths, each
//       range sent through its own pretree (20 lengths of 4 bits, then run-length codes);
//     uncompressed: 1 to 16 bits of padding up to a 16-bit boundary, R0 R1 R2 as three 32-bit
//       little-endian values, the block's bytes, and one pad byte when the size is odd.
// Bits come from 16-bit little-endian words, most significant bit first. Each cabinet data block
// holds one frame (32768 output bytes, the last one shorter) starting on a fresh word; blocks,
// trees and the window carry over from frame to frame. After a frame is complete its copy for the
// caller has E8 call targets turned back from absolute to relative (the first 32768 frames only).
//
// Symbols of the main tree: 0..255 are literals; 256 + 8*slot + length_header is a match whose
// length is length_header + 2 (header 7 adds a length-tree symbol) and whose offset comes from
// position slot `slot`: slots 0..2 reuse R0, R1, R2; others read extra bits (in aligned blocks the
// low three of them come from the aligned tree).
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "read/lzx_internal.hpp"

namespace qm {
namespace {

constexpr unsigned kNumChars = 256;
constexpr unsigned kPretreeSymbols = 20;
constexpr unsigned kLengthSymbols = 249;
constexpr unsigned kAlignedSymbols = 8;
constexpr unsigned kMaxPositionSlots = 50;
constexpr unsigned kMainSymbolsMax = kNumChars + 8 * kMaxPositionSlots;
constexpr unsigned kMinMatch = 2;
constexpr unsigned kMaxMatch = 257;  // 7 + 248 + 2
constexpr unsigned kMaxCodeBits = 16;
// E8 translation stops after this many frames (1 GiB of output), and skips frames of 10 bytes or
// less.
constexpr std::uint64_t kE8MaxFrames = 32768;
constexpr std::size_t kE8MinFrameBytes = 11;

enum BlockType : std::uint8_t { kNoBlock = 0, kVerbatim = 1, kAligned = 2, kUncompressed = 3 };

constexpr std::array<std::uint8_t, kMaxPositionSlots + 1> kExtraBits = [] {
    std::array<std::uint8_t, kMaxPositionSlots + 1> t{};
    for (unsigned s = 4; s <= kMaxPositionSlots; ++s)
        t[s] = static_cast<std::uint8_t>(std::min(17u, (s - 2) / 2));
    return t;
}();
constexpr std::array<std::uint32_t, kMaxPositionSlots + 1> kPositionBase = [] {
    std::array<std::uint32_t, kMaxPositionSlots + 1> t{};
    for (unsigned s = 0; s < kMaxPositionSlots; ++s) t[s + 1] = t[s] + (1u << kExtraBits[s]);
    return t;
}();
static_assert(kExtraBits[4] == 1 && kExtraBits[35] == 16 && kExtraBits[36] == 17);
static_assert(kPositionBase[4] == 4 && kPositionBase[30] == 32768 && kPositionBase[36] == 262144);

constexpr unsigned position_slots(unsigned window_bits) {
    constexpr std::array<unsigned, 7> slots{30, 32, 34, 36, 38, 42, 50};
    return slots[window_bits - kLzxMinWindowBits];
}

// Bits from 16-bit little-endian words, most significant first, held left-aligned in a 64-bit
// buffer. Past the end of the chunk it feeds zero words and counts them as phantom bits: peeking
// at them is fine (a table look-up reads ahead), consuming them is the UnexpectedEof fault.
struct BitReader {
    const std::uint8_t* start = nullptr;
    const std::uint8_t* p = nullptr;  // the next real word
    const std::uint8_t* end = nullptr;
    std::uint64_t buf = 0;  // next bit in bit 63
    unsigned count = 0;     // bits in buf
    unsigned phantom = 0;   // the last `phantom` bits of buf are zero fill

    void reset(const std::uint8_t* s, const std::uint8_t* at, const std::uint8_t* e) {
        start = s;
        p = at;
        end = e;
        buf = 0;
        count = 0;
        phantom = 0;
    }
    // Afterwards at least 49 bits are buffered.
    void refill() {
        while (count <= 48) {
            std::uint64_t word = 0;
            if (end - p >= 2) {
                word = static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8;
                p += 2;
            } else {
                phantom +=
                    16;  // an odd last byte is left for an uncompressed block to take bytewise
            }
            buf |= word << (48 - count);
            count += 16;
        }
    }
    std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(buf >> (64 - n)); }
    void consume(unsigned n) {
        buf <<= n;
        count -= n;
    }
    // Reads 1..32 bits; the caller has refilled enough.
    std::uint32_t take(unsigned n) {
        const std::uint32_t v = peek(n);
        consume(n);
        return v;
    }
    std::uint32_t read(unsigned n) {
        if (n == 0) return 0;
        if (count < n) refill();
        return take(n);
    }
    bool overrun() const { return phantom > count; }
    // Byte offset of the next unread byte when the buffer holds whole bytes.
    std::size_t byte_position() const {
        return static_cast<std::size_t>(p - start) - (count - phantom) / 8;
    }
};

// A canonical prefix-code decoding table: a first-level table indexed by the next `primary` bits,
// and for codes longer than that a second-level table of 2^(16 - primary) entries per prefix.
// An entry is symbol << 8 | code length, or kLink | second-level offset << 8.
struct HuffTable {
    static constexpr std::uint32_t kLink = 0x80000000u;
    std::vector<std::uint32_t> entries;
    unsigned primary = 0;
    bool empty = true;
};

std::expected<void, LzxFault> build_table(HuffTable& t, const std::uint8_t* lengths, unsigned n,
                                          unsigned primary) {
    std::array<unsigned, kMaxCodeBits + 1> count{};
    for (unsigned i = 0; i < n; ++i) {
        if (lengths[i] > kMaxCodeBits) return std::unexpected(LzxFault::InvalidPathLengths);
        ++count[lengths[i]];
    }
    t.primary = primary;
    t.entries.clear();
    count[0] = 0;
    if (std::all_of(count.begin(), count.end(), [](unsigned c) { return c == 0; })) {
        t.empty =
            true;  // legal until a symbol is wanted from it (an unused length tree is sent empty)
        return {};
    }
    // The lengths must make a complete code: neither over-subscribed nor leaving codes unused.
    std::int64_t left = 1;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
        left = left * 2 - count[len];
        if (left < 0) return std::unexpected(LzxFault::InvalidPathLengths);
    }
    if (left != 0) return std::unexpected(LzxFault::InvalidPathLengths);

    std::array<std::uint32_t, kMaxCodeBits + 2> next{};
    std::uint32_t code = 0;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    const unsigned sub_bits = kMaxCodeBits - primary;
    t.entries.assign(std::size_t{1} << primary, 0);
    for (unsigned sym = 0; sym < n; ++sym) {
        const unsigned len = lengths[sym];
        if (len == 0) continue;
        const std::uint32_t c = next[len]++;
        const std::uint32_t entry = sym << 8 | len;
        if (len <= primary) {
            const std::size_t from = std::size_t{c} << (primary - len);
            std::fill_n(t.entries.begin() + static_cast<std::ptrdiff_t>(from),
                        std::size_t{1} << (primary - len), entry);
            continue;
        }
        const std::uint32_t prefix = c >> (len - primary);
        if (!(t.entries[prefix] & HuffTable::kLink)) {
            t.entries[prefix] = HuffTable::kLink | static_cast<std::uint32_t>(t.entries.size())
                                                       << 8;
            t.entries.resize(t.entries.size() + (std::size_t{1} << sub_bits), 0);
        }
        const std::size_t base = (t.entries[prefix] & ~HuffTable::kLink) >> 8;
        const unsigned rest = len - primary;
        const std::uint32_t low = c & ((1u << rest) - 1);
        const std::size_t from = base + (std::size_t{low} << (sub_bits - rest));
        std::fill_n(t.entries.begin() + static_cast<std::ptrdiff_t>(from),
                    std::size_t{1} << (sub_bits - rest), entry);
    }
    t.empty = false;
    return {};
}

// Decodes one symbol; at least 16 bits must be buffered.
inline std::expected<unsigned, LzxFault> decode_symbol(const HuffTable& t, BitReader& br) {
    if (t.empty) return std::unexpected(LzxFault::EmptyTree);
    std::uint32_t e = t.entries[br.peek(t.primary)];
    if (e & HuffTable::kLink) {
        const unsigned sub_bits = kMaxCodeBits - t.primary;
        const std::size_t base = (e & ~HuffTable::kLink) >> 8;
        e = t.entries[base + static_cast<std::size_t>((br.buf << t.primary) >> (64 - sub_bits))];
    }
    br.consume(e & 0xFF);
    return e >> 8;
}

constexpr unsigned kMainPrimaryBits = 11;
constexpr unsigned kLengthPrimaryBits = 10;
constexpr unsigned kAlignedPrimaryBits = 7;
constexpr unsigned kPretreePrimaryBits = 8;

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::string_view lzx_fault_name(LzxFault fault) {
    switch (fault) {
    case LzxFault::OverreadBlock: return "OverreadBlock";
    case LzxFault::UnexpectedEof: return "UnexpectedEof";
    case LzxFault::InvalidBlock: return "InvalidBlock";
    case LzxFault::InvalidBlockSize: return "InvalidBlockSize";
    case LzxFault::InvalidPretreeElement: return "InvalidPretreeElement";
    case LzxFault::InvalidPretreeRle: return "InvalidPretreeRle";
    case LzxFault::InvalidPathLengths: return "InvalidPathLengths";
    case LzxFault::EmptyTree: return "EmptyTree";
    case LzxFault::WindowTooSmall: return "WindowTooSmall";
    case LzxFault::ChunkTooLong: return "ChunkTooLong";
    }
    return "InvalidBlock";
}

struct LzxDecoder::State {
    State(unsigned window_bits, std::uint64_t max_output)
        : window_size(std::uint64_t{1} << window_bits),
          slots(position_slots(window_bits)),
          max_output(max_output),
          // The ring holds the window (or the whole stream, when that is shorter) plus one frame
          // and a match's overrun (refused, but written first), so that a frame is still whole in
          // the ring when it is copied out.
          ring_size(
              std::bit_ceil(std::min(window_size, max_output) + kLzxMaxFrameBytes + 2 * kMaxMatch)),
          ring(new std::uint8_t[ring_size]),  // not cleared: no byte is read before it is written
          mask(ring_size - 1) {}

    std::uint64_t window_size;
    unsigned slots;
    std::uint64_t max_output;
    std::size_t ring_size;
    std::unique_ptr<std::uint8_t[]> ring;
    std::uint64_t mask;

    std::uint64_t pos = 0;          // bytes decoded into the ring so far
    std::uint64_t frame_start = 0;  // stream offset of the next frame to hand out
    std::uint64_t frames = 0;
    bool header_read = false;
    std::uint32_t e8_size = 0;  // 0: no E8 translation

    BlockType block_type = kNoBlock;
    std::uint32_t block_size = 0;
    std::uint32_t block_remaining = 0;
    std::array<std::uint32_t, 3> r{1, 1, 1};

    std::array<std::uint8_t, kMainSymbolsMax> main_lengths{};
    std::array<std::uint8_t, kLengthSymbols> length_lengths{};
    std::array<std::uint8_t, kAlignedSymbols> aligned_lengths{};
    std::array<std::uint8_t, kPretreeSymbols> pretree_lengths{};
    HuffTable main_tree, length_tree, aligned_tree, pretree;

    std::optional<LzxFault> failed;

    BitReader br;
    std::size_t raw_pos = 0;  // byte offset in the chunk while inside an uncompressed block

    std::expected<void, LzxFault> read_lengths(std::uint8_t* lengths, unsigned first,
                                               unsigned last);
    std::expected<void, LzxFault> read_block_header(std::span<const std::uint8_t> chunk);
    std::expected<void, LzxFault> decode_run(std::uint64_t target);
    std::expected<void, LzxFault> copy_match(std::uint32_t offset, unsigned length);
    std::expected<void, LzxFault> frame(std::span<const std::uint8_t> chunk,
                                        std::span<std::uint8_t> out);
};

std::expected<void, LzxFault> LzxDecoder::State::read_lengths(std::uint8_t* lengths, unsigned first,
                                                              unsigned last) {
    br.refill();
    for (unsigned i = 0; i < kPretreeSymbols; ++i) {
        if (br.count < 4) br.refill();
        pretree_lengths[i] = static_cast<std::uint8_t>(br.take(4));
    }
    if (auto b = build_table(pretree, pretree_lengths.data(), kPretreeSymbols, kPretreePrimaryBits);
        !b)
        return b;
    for (unsigned x = first; x < last;) {
        br.refill();
        auto z = decode_symbol(pretree, br);
        if (!z) return std::unexpected(z.error());
        if (*z <= 16) {
            lengths[x] = static_cast<std::uint8_t>((lengths[x] + 17 - *z) % 17);
            ++x;
            continue;
        }
        unsigned run = 0;
        std::uint8_t value = 0;
        if (*z == 17) {
            run = br.take(4) + 4;
        } else if (*z == 18) {
            run = br.take(5) + 20;
        } else {
            run = br.take(1) + 4;
            auto v = decode_symbol(pretree, br);
            if (!v) return std::unexpected(v.error());
            if (*v > 16) return std::unexpected(LzxFault::InvalidPretreeElement);
            value = static_cast<std::uint8_t>((lengths[x] + 17 - *v) % 17);
        }
        if (run > last - x) return std::unexpected(LzxFault::InvalidPretreeRle);
        std::fill_n(lengths + x, run, value);
        x += run;
    }
    if (br.overrun()) return std::unexpected(LzxFault::UnexpectedEof);
    return {};
}

std::expected<void, LzxFault> LzxDecoder::State::read_block_header(
    std::span<const std::uint8_t> chunk) {
    br.refill();
    const auto type = br.take(3);
    const std::uint32_t high = br.take(16);
    const std::uint32_t size = high << 8 | br.take(8);
    if (br.overrun()) return std::unexpected(LzxFault::UnexpectedEof);
    if (type < kVerbatim || type > kUncompressed) return std::unexpected(LzxFault::InvalidBlock);
    if (size == 0) return std::unexpected(LzxFault::InvalidBlockSize);
    block_type = static_cast<BlockType>(type);
    block_size = size;
    block_remaining = size;

    if (block_type == kUncompressed) {
        // 1 to 16 bits of padding: the rest of the current word, or a whole word when aligned.
        br.refill();
        br.consume(br.count % 16 == 0 ? 16 : br.count % 16);
        if (br.overrun()) return std::unexpected(LzxFault::UnexpectedEof);
        raw_pos = br.byte_position();
        if (chunk.size() - raw_pos < 12) return std::unexpected(LzxFault::UnexpectedEof);
        for (unsigned i = 0; i < 3; ++i) r[i] = le32(chunk.data() + raw_pos + 4 * i);
        raw_pos += 12;
        return {};
    }
    if (block_type == kAligned) {
        br.refill();
        for (unsigned i = 0; i < kAlignedSymbols; ++i)
            aligned_lengths[i] = static_cast<std::uint8_t>(br.take(3));
        if (auto b = build_table(aligned_tree, aligned_lengths.data(), kAlignedSymbols,
                                 kAlignedPrimaryBits);
            !b)
            return b;
    }
    const unsigned main_symbols = kNumChars + 8 * slots;
    if (auto l = read_lengths(main_lengths.data(), 0, kNumChars); !l) return l;
    if (auto l = read_lengths(main_lengths.data(), kNumChars, main_symbols); !l) return l;
    if (auto b = build_table(main_tree, main_lengths.data(), main_symbols, kMainPrimaryBits); !b)
        return b;
    if (auto l = read_lengths(length_lengths.data(), 0, kLengthSymbols); !l) return l;
    if (auto b =
            build_table(length_tree, length_lengths.data(), kLengthSymbols, kLengthPrimaryBits);
        !b)
        return b;
    return {};
}

std::expected<void, LzxFault> LzxDecoder::State::copy_match(std::uint32_t offset, unsigned length) {
    if (offset == 0 || offset > pos || offset > window_size)
        return std::unexpected(LzxFault::WindowTooSmall);
    std::uint64_t dst = pos & mask;
    std::uint64_t src = (pos - offset) & mask;
    std::uint8_t* w = ring.get();
    if (dst + length <= ring_size && src + length <= ring_size && offset >= length) {
        std::memcpy(w + dst, w + src, length);
    } else if (dst + length <= ring_size && src + length <= ring_size) {
        for (unsigned i = 0; i < length; ++i)
            w[dst + i] = w[src + i];  // overlapping: byte by byte repeats
    } else {
        for (unsigned i = 0; i < length; ++i) {
            w[dst] = w[src];
            dst = (dst + 1) & mask;
            src = (src + 1) & mask;
        }
    }
    pos += length;
    return {};
}

// Decodes verbatim or aligned-offset symbols until `target` bytes of the stream exist; the last
// match may run past it (the caller refuses that).
std::expected<void, LzxFault> LzxDecoder::State::decode_run(std::uint64_t target) {
    const bool aligned = block_type == kAligned;
    std::uint8_t* w = ring.get();
    while (pos < target) {
        br.refill();
        auto sym = decode_symbol(main_tree, br);
        if (!sym) return std::unexpected(sym.error());
        if (*sym < kNumChars) {
            w[pos & mask] = static_cast<std::uint8_t>(*sym);
            ++pos;
            continue;
        }
        const unsigned m = *sym - kNumChars;
        unsigned length = m & 7;
        const unsigned slot = m >> 3;
        if (length == 7) {
            auto extra = decode_symbol(length_tree, br);
            if (!extra) return std::unexpected(extra.error());
            length += *extra;
        }
        length += kMinMatch;
        std::uint32_t offset = 0;
        if (slot == 0) {
            offset = r[0];
        } else if (slot == 1) {
            offset = r[1];
            r[1] = r[0];
            r[0] = offset;
        } else if (slot == 2) {
            offset = r[2];
            r[2] = r[0];
            r[0] = offset;
        } else {
            const unsigned extra_bits = kExtraBits[slot];
            br.refill();
            offset = kPositionBase[slot] - 2;
            if (aligned && extra_bits >= 3) {
                offset += br.read(extra_bits - 3) << 3;
                auto low = decode_symbol(aligned_tree, br);
                if (!low) return std::unexpected(low.error());
                offset += *low;
            } else {
                offset += br.read(extra_bits);
            }
            r[2] = r[1];
            r[1] = r[0];
            r[0] = offset;
        }
        if (auto c = copy_match(offset, length); !c) return c;
    }
    if (br.overrun()) return std::unexpected(LzxFault::UnexpectedEof);
    return {};
}

std::expected<void, LzxFault> LzxDecoder::State::frame(std::span<const std::uint8_t> chunk,
                                                       std::span<std::uint8_t> out) {
    if (out.size() > kLzxMaxFrameBytes || out.size() > max_output - frame_start) {
        return std::unexpected(LzxFault::ChunkTooLong);
    }
    br.reset(chunk.data(), chunk.data(), chunk.data() + chunk.size());
    raw_pos =
        0;  // an uncompressed block carried over from the last frame goes on at this chunk's start
    if (!header_read) {
        br.refill();
        if (br.take(1)) {
            const std::uint32_t high = br.take(16);
            e8_size = high << 16 | br.take(16);
        }
        header_read = true;
    }
    const std::uint64_t frame_end = frame_start + out.size();
    while (pos < frame_end) {
        if (block_remaining == 0) {
            if (auto h = read_block_header(chunk); !h) return h;
        }
        const std::uint64_t run = std::min<std::uint64_t>(block_remaining, frame_end - pos);
        if (block_type == kUncompressed) {
            if (chunk.size() - raw_pos < run) return std::unexpected(LzxFault::UnexpectedEof);
            std::size_t done = 0;
            while (done < run) {  // in at most two pieces around the ring's end
                const std::size_t at = static_cast<std::size_t>((pos + done) & mask);
                const std::size_t piece =
                    std::min<std::size_t>(static_cast<std::size_t>(run - done), ring_size - at);
                std::memcpy(ring.get() + at, chunk.data() + raw_pos + done, piece);
                done += piece;
            }
            raw_pos += done;
            pos += done;
            block_remaining -= static_cast<std::uint32_t>(done);
            if (block_remaining == 0) {
                if ((block_size & 1) && raw_pos < chunk.size())
                    ++raw_pos;  // the pad byte after an odd size
                br.reset(chunk.data(), chunk.data() + raw_pos, chunk.data() + chunk.size());
            }
            continue;
        }
        const std::uint64_t target = pos + run;
        if (auto d = decode_run(target); !d) return d;
        // Matches stay within their block and their frame (cabinet encoders never cross either).
        if (pos != target) return std::unexpected(LzxFault::OverreadBlock);
        block_remaining -= static_cast<std::uint32_t>(run);
    }

    // Hand out the frame, then undo the E8 translation on the copy (the window keeps what was
    // coded).
    const std::size_t at = static_cast<std::size_t>(frame_start & mask);
    const std::size_t first = std::min(out.size(), ring_size - at);
    if (first > 0) std::memcpy(out.data(), ring.get() + at, first);
    if (out.size() > first) std::memcpy(out.data() + first, ring.get(), out.size() - first);
    if (e8_size != 0 && frames < kE8MaxFrames && out.size() >= kE8MinFrameBytes) {
        const std::int64_t size = e8_size;
        std::uint8_t* data = out.data();
        const std::size_t stop = out.size() - 10;
        for (std::size_t i = 0; i < stop;) {
            if (data[i] != 0xE8) {
                ++i;
                continue;
            }
            const std::int64_t cur = static_cast<std::int64_t>(frame_start + i);
            const std::int64_t abs = static_cast<std::int32_t>(le32(data + i + 1));
            if (abs >= -cur && abs < size) {
                const std::int64_t rel = abs >= 0 ? abs - cur : abs + size;
                const auto v = static_cast<std::uint32_t>(rel);
                data[i + 1] = static_cast<std::uint8_t>(v);
                data[i + 2] = static_cast<std::uint8_t>(v >> 8);
                data[i + 3] = static_cast<std::uint8_t>(v >> 16);
                data[i + 4] = static_cast<std::uint8_t>(v >> 24);
            }
            i += 5;
        }
    }
    frame_start = frame_end;
    ++frames;
    return {};
}

LzxDecoder::LzxDecoder(unsigned window_bits, std::uint64_t max_output)
    : state_(std::make_unique<State>(window_bits, max_output)) {}
LzxDecoder::~LzxDecoder() = default;
LzxDecoder::LzxDecoder(LzxDecoder&&) noexcept = default;
LzxDecoder& LzxDecoder::operator=(LzxDecoder&&) noexcept = default;

std::expected<void, LzxFault> LzxDecoder::decode_frame(std::span<const std::uint8_t> chunk,
                                                       std::span<std::uint8_t> out) {
    State& s = *state_;
    if (s.failed) return std::unexpected(*s.failed);
    auto r = s.frame(chunk, out);
    if (!r) s.failed = r.error();
    return r;
}

}  // namespace qm
