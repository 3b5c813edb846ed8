// A test-side LZX stream writer: random content coded as a random mix of verbatim, aligned-offset
// and uncompressed blocks with random (complete) prefix codes, random repeated and new offsets,
// pretree runs, an empty length tree where no long match occurs, and optional E8 translation.
// It does not try to compress; it tries to use every part of the format so that decoders can be
// compared with each other and with the content it meant.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace qm::test {

// Usage is to construct with a window size and seed, call write once, then read content() and
// chunks(). The repeated offsets in r_ and the previous tree lengths in main_prev_ and
// length_prev_ carry from block to block, because each block's lengths are sent as deltas against
// the last ones.
class LzxWriter {
public:
    // Each chunk covers 32768 output bytes except the last, which holds the remainder. 32768 fits
    // the 16-bit count.
    struct Chunk {
        std::vector<std::uint8_t> data;  // one cabinet data block
        std::uint16_t uncompressed = 0;
    };

    // window_bits must be 15 to 21 because it indexes kSlots at window_bits - 15, and slots_
    // becomes the number of position slots.
    LzxWriter(unsigned window_bits, std::uint64_t seed) : bits_(window_bits), rng_(seed) {
        static constexpr std::array<unsigned, 7> kSlots{30, 32, 34, 36, 38, 42, 50};
        slots_ = kSlots[window_bits - 15];
        // Slots 0 to 3 keep 0 extra bits. Slot s then gets (s - 2) / 2, capped at 17: slot 4 gets
        // 1, slot 10 gets 4, and slot 38 gets 17.
        for (unsigned s = 4; s <= 50; ++s) extra_[s] = std::min(17u, (s - 2) / 2);
        // Each base is the previous base plus 2^extra, giving 0, 1, 2, 3, 4, 6, 8, 12, 16, and so
        // on. A slot covers offset + 2 values from its base up to the next slot's base.
        for (unsigned s = 0; s < 50; ++s) base_[s + 1] = base_[s] + (1u << extra_[s]);
    }

    // Writes a stream of `size` output bytes; `e8_size` announces E8 translation (0: none).
    void write(std::size_t size, std::uint32_t e8_size) {
        // One header bit announces translation. When it is set, the size follows as its high 16
        // bits and then its low 16 bits.
        put(e8_size != 0, 1);
        if (e8_size != 0) {
            put(e8_size >> 16, 16);
            put(e8_size & 0xFFFF, 16);
        }
        while (content_.size() < size) {
            const std::size_t left = size - content_.size();
            // A block is 1 to 70000 bytes one time in four and 1 to 9000 otherwise, never more
            // than what is left.
            std::size_t block =
                std::min<std::size_t>(left, 1 + rng_() % (pick(4) == 0 ? 70000 : 9000));
            // Block types are uncompressed one time in ten, and otherwise verbatim (1) or aligned
            // (2) with equal odds.
            const unsigned type = pick(10) == 0 ? 3 : 1 + pick(2);
            if (type == 3) {
                // An odd block ending on a frame boundary would leave its pad byte between frames.
                if ((content_.size() + block) % 32768 == 0 && (block & 1)) {
                    // A one-byte block cannot be shortened, so the loop draws a fresh block size
                    // instead.
                    if (block == 1) continue;
                    --block;
                }
                uncompressed_block(block);
            } else {
                compressed_block(type, block);
            }
        }
        // Closes the last partial frame. When the content ended exactly on a frame boundary that
        // was already flushed and no bits are pending, no empty chunk is added.
        if (!chunk_.empty() || nbits_ != 0 || content_.size() % 32768 != 0) flush_frame();
    }

    // Declares the first verbatim or aligned block that ends in a match one byte shorter than it
    // is, so that its last match runs past the block's end.
    bool declare_one_short = false;

    const std::vector<std::uint8_t>& content() const { return content_; }
    const std::vector<Chunk>& chunks() const { return chunks_; }

private:
    // Either a literal byte, or a match with its length, its slot and the value of the slot's
    // extra bits.
    struct Op {
        bool literal = true;
        std::uint8_t byte = 0;
        unsigned length = 0, slot = 0;
        std::uint32_t extra = 0;
    };

    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

    // Bits, most significant first, into 16-bit little-endian words.
    void put(std::uint32_t value, unsigned count) {
        // Bits collect in acc_, most significant first. Every 16 bits go out as the low byte and
        // then the high byte.
        for (unsigned i = count; i-- > 0;) {
            acc_ = acc_ << 1 | ((value >> i) & 1);
            if (++nbits_ == 16) {
                chunk_.push_back(static_cast<std::uint8_t>(acc_));
                chunk_.push_back(static_cast<std::uint8_t>(acc_ >> 8));
                acc_ = 0;
                nbits_ = 0;
            }
        }
    }
    void pad_to_word() {
        while (nbits_ != 0) put(0, 1);
    }
    // The chunk's output count is whatever content was produced since frame_start_. chunk_ is
    // cleared after the move so the next frame starts empty.
    void flush_frame() {
        pad_to_word();
        const std::size_t end = content_.size();
        chunks_.push_back(Chunk{std::move(chunk_), static_cast<std::uint16_t>(end - frame_start_)});
        chunk_.clear();
        frame_start_ = end;
    }
    void produced(std::size_t n) {
        (void)n;
        // Called after each byte of an uncompressed block, so a frame closes exactly at 32768
        // bytes even in the middle of a block.
        if (content_.size() - frame_start_ == 32768) flush_frame();
    }

    void uncompressed_block(std::size_t size) {
        // The type is 3, and the 24-bit size goes out as its high 16 bits then its low 8 bits.
        put(3, 3);
        put(static_cast<std::uint32_t>(size >> 8), 16);
        put(static_cast<std::uint32_t>(size & 0xFF), 8);
        if (nbits_ == 0) put(0, 16);  // 1 to 16 bits of padding
        pad_to_word();
        // After the padding come the three repeated offsets as 32-bit little-endian values. An
        // offset that reaches back beyond the content so far is reset to 1 before it is written,
        // and only when there is content.
        for (unsigned i = 0; i < 3; ++i) {
            if (r_[i] > content_.size() && content_.size() > 0) r_[i] = 1;
            for (int b = 0; b < 32; b += 8) chunk_.push_back(static_cast<std::uint8_t>(r_[i] >> b));
        }
        for (std::size_t i = 0; i < size; ++i) {
            // One byte in eight is 0xE8, so that blocks contain the byte that translation acts on.
            const auto byte = static_cast<std::uint8_t>(pick(8) == 0 ? 0xE8 : rng_());
            content_.push_back(byte);
            chunk_.push_back(byte);
            produced(1);
        }
        // An odd-sized block is followed by one pad byte, which is not part of the content.
        if (size & 1) chunk_.push_back(0);
    }

    // Random complete code lengths for `n` symbols, none longer than `max_len`.
    std::vector<unsigned> random_code(std::size_t n, unsigned max_len) {
        // The code starts as a single leaf at depth 0. Each step splits a leaf into two one level
        // deeper, which keeps the code complete. For n = 3, {0} becomes {1, 1} and then {1, 2, 2}.
        // Half the time the deepest leaf is split, which favours long codes. A leaf already at
        // max_len is swapped for the shallowest one.
        std::vector<unsigned> leaves{0};
        while (leaves.size() < n) {
            std::size_t i = rng_() % leaves.size();
            if (pick(2) == 0)
                i = static_cast<std::size_t>(std::max_element(leaves.begin(), leaves.end()) -
                                             leaves.begin());
            if (leaves[i] >= max_len)
                i = static_cast<std::size_t>(std::min_element(leaves.begin(), leaves.end()) -
                                             leaves.begin());
            const unsigned d = leaves[i] + 1;
            leaves[i] = d;
            leaves.push_back(d);
        }
        // The shuffle randomises which symbol receives which length.
        std::shuffle(leaves.begin(), leaves.end(), rng_);
        return leaves;
    }

    // Lengths for a tree of `n` symbols where `used` are used: every used symbol gets a code, and a
    // second symbol joins a lone one so the code is complete. All zero when nothing is used and
    // `may_be_empty`.
    std::vector<std::uint8_t> lengths_for(std::vector<bool> used, unsigned max_len,
                                          bool may_be_empty) {
        std::vector<std::size_t> symbols;
        for (std::size_t i = 0; i < used.size(); ++i)
            if (used[i]) symbols.push_back(i);
        std::vector<std::uint8_t> lengths(used.size(), 0);
        if (symbols.empty() && may_be_empty) return lengths;
        // This guarantees at least two coded symbols, and with one chance in four per round it
        // adds further unused ones. The break stops the loop once every symbol has a code.
        while (symbols.size() < 2 || pick(4) == 0) {  // sometimes codes for unused symbols too
            const std::size_t extra = rng_() % used.size();
            if (!used[extra]) {
                used[extra] = true;
                symbols.push_back(extra);
            } else if (symbols.size() == used.size()) {
                break;
            }
        }
        const auto code = random_code(symbols.size(), max_len);
        for (std::size_t i = 0; i < symbols.size(); ++i)
            lengths[symbols[i]] = static_cast<std::uint8_t>(code[i]);
        return lengths;
    }

    // Canonical codes: by length, then by symbol.
    static std::vector<std::uint32_t> codes_of(const std::vector<std::uint8_t>& lengths) {
        // count[0] is cleared so unused symbols take no codes. Each length's first code is (the
        // previous first code + the previous count) << 1, and codes are handed out in symbol
        // order. Lengths {1, 2, 2} give 0, 10 and 11.
        std::array<std::uint32_t, 18> count{}, next{};
        for (auto l : lengths) ++count[l];
        count[0] = 0;
        std::uint32_t code = 0;
        for (unsigned len = 1; len <= 16; ++len) {
            code = (code + count[len - 1]) << 1;
            next[len] = code;
        }
        std::vector<std::uint32_t> codes(lengths.size(), 0);
        for (std::size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s]) codes[s] = next[lengths[s]]++;
        return codes;
    }
    void put_symbol(const std::vector<std::uint8_t>& lengths,
                    const std::vector<std::uint32_t>& codes, std::size_t sym) {
        put(codes[sym], lengths[sym]);
    }

    // Sends lengths[first..last) against the previous lengths through a fresh pretree.
    void write_lengths(std::uint8_t* previous, const std::vector<std::uint8_t>& lengths,
                       std::size_t first, std::size_t last) {
        // A pretree symbol with its extra bits. For symbol 19, `same` is the delta symbol that
        // follows it.
        struct Code {
            unsigned symbol;
            unsigned extra_bits;
            std::uint32_t extra;
            int same = -1;
        };
        std::vector<Code> out;
        for (std::size_t x = first; x < last;) {
            std::size_t zeros = 0;
            while (x + zeros < last && lengths[x + zeros] == 0 && zeros < 51) ++zeros;
            std::size_t same = 0;
            while (x + same < last && lengths[x + same] == lengths[x] && same < 5) ++same;
            // Each choice is random, so plain deltas and every run code all get used. Symbol 18
            // covers 20 to 51 zeros, symbol 17 covers 4 to 19, and symbol 19 covers 4 to 5 equal
            // lengths.
            if (zeros >= 20 && pick(3) != 0) {
                out.push_back({18, 5, static_cast<std::uint32_t>(zeros - 20)});
                x += zeros;
            } else if (zeros >= 4 && pick(3) != 0) {
                const std::size_t n = std::min<std::size_t>(zeros, 19);
                out.push_back({17, 4, static_cast<std::uint32_t>(n - 4)});
                x += n;
            } else if (same >= 4 && pick(2) == 0) {
                const auto z = static_cast<unsigned>((previous[x] + 17 - lengths[x]) % 17);
                out.push_back({19, 1, static_cast<std::uint32_t>(same - 4), static_cast<int>(z)});
                x += same;
            } else {
                // The delta is (previous - new) mod 17. For example, previous 3 and new 5 give 15.
                out.push_back({static_cast<unsigned>((previous[x] + 17 - lengths[x]) % 17), 0, 0});
                ++x;
            }
        }
        std::vector<bool> used(20, false);
        for (const Code& c : out) {
            used[c.symbol] = true;
            if (c.same >= 0) used[static_cast<std::size_t>(c.same)] = true;
        }
        // The pretree gets codes only for the symbols this run uses, plus any filler that
        // lengths_for adds.
        const auto pre = lengths_for(used, 15, false);
        const auto pre_codes = codes_of(pre);
        // All 20 pretree lengths go out at 4 bits each before the coded entries.
        for (unsigned i = 0; i < 20; ++i) put(pre[i], 4);
        for (const Code& c : out) {
            put_symbol(pre, pre_codes, c.symbol);
            if (c.extra_bits) put(c.extra, c.extra_bits);
            if (c.same >= 0) put_symbol(pre, pre_codes, static_cast<std::size_t>(c.same));
        }
        // The new lengths become the baseline for the same tree's deltas in the next block.
        for (std::size_t x = first; x < last; ++x) previous[x] = lengths[x];
    }

    void compressed_block(unsigned type, std::size_t size) {
        // Plan the block's symbols, producing the content as we go.
        std::vector<Op> ops;
        std::size_t left = size;
        // This is the largest offset the slots can express, since a slot codes offset + 2.
        const std::size_t max_offset = base_[slots_] - 3;
        while (left > 0) {
            const std::size_t pos = content_.size();
            // The room left in the current frame caps each match, so no match crosses a 32768-byte
            // frame boundary.
            const std::size_t room = std::min(left, 32768 - (pos - frame_start_total(pos)));
            Op op;
            // A literal is used when there is nothing to copy yet, when a match would not fit, or
            // by one chance in three.
            if (pos == 0 || room < 2 || pick(3) == 0) {
                op.byte = static_cast<std::uint8_t>(pick(6) == 0 ? 0xE8 : 'a' + pick(20));
                content_.push_back(op.byte);
                ops.push_back(op);
                --left;
                continue;
            }
            op.literal = false;
            const unsigned cap = static_cast<unsigned>(std::min<std::size_t>(room, 257));
            // The length runs from 2 to cap one time in four, and otherwise from 2 to min(cap, 9).
            // cap is at most 257.
            op.length = 2 + static_cast<unsigned>(pick(4) == 0 ? rng_() % (cap - 1)
                                                               : rng_() % std::min(cap - 1, 8u));
            const unsigned kind = pick(5);
            std::uint32_t offset = 0;
            // Three times in five one of the repeated offsets is reused, provided it does not
            // reach before the start. Using R1 or R2 swaps it with R0.
            if (kind < 3 && r_[kind] <= pos) {
                op.slot = kind;
                offset = r_[kind];
                if (kind != 0) std::swap(r_[0], r_[kind]);
            } else {
                const std::size_t most = std::min(pos, max_offset);
                offset = static_cast<std::uint32_t>(
                    1 + (pick(3) == 0 ? rng_() % most : rng_() % std::min<std::size_t>(most, 64)));
                unsigned slot = 3;
                while (base_[slot + 1] <= offset + 2) ++slot;
                op.slot = slot;
                op.extra = offset + 2 - base_[slot];
                // A new offset pushes R0 to R1 and R1 to R2.
                r_[2] = r_[1];
                r_[1] = r_[0];
                r_[0] = offset;
            }
            // Bytes are copied one at a time so that an offset shorter than the length repeats
            // bytes just produced.
            for (unsigned i = 0; i < op.length; ++i)
                content_.push_back(content_[content_.size() - offset]);
            left -= op.length;
            ops.push_back(op);
        }
        // Trees for the symbols used.
        const std::size_t main_symbols = 256 + 8 * slots_;
        std::vector<bool> main_used(main_symbols, false), length_used(249, false),
            aligned_used(8, false);
        for (const Op& op : ops) {
            if (op.literal) {
                main_used[op.byte] = true;
                continue;
            }
            // The header is length - 2 capped at 7. A header of 7 sends length - 9 through the
            // length tree, so length 9 gives symbol 0 and length 257 gives 248.
            const unsigned header = std::min(op.length - 2, 7u);
            main_used[256 + op.slot * 8 + header] = true;
            if (header == 7) length_used[op.length - 9] = true;
            // The aligned tree codes the low 3 bits of slots with at least 3 extra bits, and only
            // in type-2 blocks.
            if (type == 2 && op.slot >= 3 && extra_[op.slot] >= 3)
                aligned_used[op.extra & 7] = true;
        }
        const auto main_len = lengths_for(main_used, 16, false);
        // The length tree may be empty when no match is longer than 8.
        const auto length_len = lengths_for(length_used, 16, true);
        const auto main_codes = codes_of(main_len), length_codes = codes_of(length_len);
        std::vector<std::uint8_t> aligned_len;
        std::vector<std::uint32_t> aligned_codes;

        std::size_t declared = size;
        // The flag applies only when the block ends in a match. It is consumed once.
        if (declare_one_short && !ops.back().literal) {
            --declared;
            declare_one_short = false;
        }
        put(type, 3);
        put(static_cast<std::uint32_t>(declared >> 8), 16);
        put(static_cast<std::uint32_t>(declared & 0xFF), 8);
        // The 8 aligned lengths go out at 3 bits each, ahead of the main tree.
        if (type == 2) {
            aligned_len = lengths_for(aligned_used, 7, false);
            aligned_codes = codes_of(aligned_len);
            for (unsigned i = 0; i < 8; ++i) put(aligned_len[i], 3);
        }
        // The main tree is sent in two parts, the literals and then the match headers, each
        // through its own fresh pretree. The length tree follows.
        write_lengths(main_prev_.data(), main_len, 0, 256);
        write_lengths(main_prev_.data(), main_len, 256, main_symbols);
        write_lengths(length_prev_.data(), length_len, 0, 249);

        // pos restarts at the block's first byte, since planning has already appended the whole
        // block to content_.
        std::size_t pos = content_.size() - size;
        for (const Op& op : ops) {
            if (op.literal) {
                put_symbol(main_len, main_codes, op.byte);
                ++pos;
            } else {
                const unsigned header = std::min(op.length - 2, 7u);
                put_symbol(main_len, main_codes, 256 + op.slot * 8 + header);
                if (header == 7) put_symbol(length_len, length_codes, op.length - 9);
                // Slots 0 to 2 are the repeated offsets and take no extra bits.
                if (op.slot >= 3) {
                    const unsigned eb = extra_[op.slot];
                    if (type == 2 && eb >= 3) {
                        put(op.extra >> 3, eb - 3);
                        put_symbol(aligned_len, aligned_codes, op.extra & 7);
                    } else if (eb > 0) {
                        put(op.extra, eb);
                    }
                }
                pos += op.length;
            }
            // A frame is closed as soon as one completes. Matches never cross a boundary, so pos
            // lands on it exactly.
            if (pos - frame_start_ == 32768) flush_frame_at(pos);
        }
    }

    // The start of the frame holding stream offset `pos`, while planning ahead of the writer.
    static std::size_t frame_start_total(std::size_t pos) { return pos / 32768 * 32768; }
    void flush_frame_at(std::size_t pos) {
        pad_to_word();
        // Unlike flush_frame, this uses the given pos, because content_ already holds the rest of
        // the planned block.
        chunks_.push_back(Chunk{std::move(chunk_), static_cast<std::uint16_t>(pos - frame_start_)});
        chunk_.clear();
        frame_start_ = pos;
    }

    unsigned bits_;
    // The number of position slots for the window, taken from kSlots.
    unsigned slots_ = 0;
    std::mt19937_64 rng_;
    // extra_ holds the extra bits per slot, and base_ holds each slot's first value of offset + 2.
    std::array<unsigned, 51> extra_{};
    std::array<std::uint32_t, 51> base_{};
    // The three repeated offsets each start at 1.
    std::array<std::uint32_t, 3> r_{1, 1, 1};
    // 656 is 256 + 8 × 50, the main tree size for the largest slot count. The previous lengths of
    // both trees start at zero.
    std::array<std::uint8_t, 656> main_prev_{};
    std::array<std::uint8_t, 249> length_prev_{};
    std::vector<std::uint8_t> content_;
    std::vector<Chunk> chunks_;
    // The bytes of the frame being written.
    std::vector<std::uint8_t> chunk_;
    // acc_ holds bits not yet emitted, and nbits_ counts them, from 0 to 15 between calls.
    std::uint64_t acc_ = 0;
    unsigned nbits_ = 0;
    // The content offset where the current chunk began.
    std::size_t frame_start_ = 0;
};

}  // namespace qm::test
