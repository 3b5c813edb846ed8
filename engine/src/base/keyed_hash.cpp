/*
 * Computes SipHash-2-4 incrementally: bytes are packed little-endian into 64-bit words, each full
 * word goes through absorb, and value finalizes a copy of the state with the pending tail and the
 * length. fresh_hash_key supplies the key, which the constructor mixes with four fixed constants.
 * keep_shared_hashes narrows a sorted list of short hashes to the values that repeat.
 */
#include "base/keyed_hash.hpp"

#include <algorithm>
#include <chrono>
#include <random>

namespace qm {

namespace {

// b must lie in 1..63, as a shift by 64 is undefined; sip_round uses only fixed counts in that
// range.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::array<std::uint64_t, 4>& v) {
    v[0] += v[1];
    v[1] = rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = rotl(v[2], 32);
}

}  // namespace

HashKey fresh_hash_key() {
    HashKey key{};
    try {
        std::random_device source;
        for (std::uint64_t& word : key)
            word = (std::uint64_t{source()} << 32) | std::uint64_t{source()};
    } catch (...) {
        // No source of randomness: the clock keys the hash instead.
        key[0] =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        key[1] =
            static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
    return key;
}

KeyedHash::KeyedHash(const HashKey& key)
    : v_{key[0] ^ 0x736F6D6570736575u, key[1] ^ 0x646F72616E646F6Du, key[0] ^ 0x6C7967656E657261u,
         key[1] ^ 0x7465646279746573u} {}

void KeyedHash::absorb(std::uint64_t word) {
    v_[3] ^= word;
    sip_round(v_);
    sip_round(v_);
    v_[0] ^= word;
}

void KeyedHash::update(char byte) {
    // The byte lands at position length_ mod 8 of the pending word; the eighth byte completes the
    // word, which is absorbed and cleared.
    tail_ |= std::uint64_t{static_cast<unsigned char>(byte)} << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
        absorb(tail_);
        tail_ = 0;
    }
}

void KeyedHash::update(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && length_ % 8 != 0) update(bytes[i++]);
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        for (int k = 7; k >= 0; --k) word = (word << 8) | static_cast<unsigned char>(bytes[i + k]);
        absorb(word);
        length_ += 8;
    }
    while (i < bytes.size()) update(bytes[i++]);
}

std::uint64_t KeyedHash::value() const {
    std::array<std::uint64_t, 4> v = v_;
    // Only the low byte of the length survives the shift into the top byte, beside the up to seven
    // pending bytes.
    const std::uint64_t last = tail_ | (length_ << 56);
    v[3] ^= last;
    sip_round(v);
    sip_round(v);
    v[0] ^= last;
    v[2] ^= 0xFF;
    for (int r = 0; r < 4; ++r) sip_round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t KeyedHash::of(const HashKey& key, std::string_view bytes) {
    KeyedHash h(key);
    h.update(bytes);
    return h.value();
}

void keep_shared_hashes(std::deque<std::uint32_t>& hashes) {
    std::sort(hashes.begin(), hashes.end());
    std::size_t shared = 0;
    // Trace [1,1,1,2,3,3]: the first repeat of 1 is written at 0, the third 1 is skipped as
    // hashes[0] holds it, the repeat of 3 goes to 1, leaving [1,3]. Writes land below i, so no
    // unread value is overwritten; fewer than two values leave it empty.
    for (std::size_t i = 1; i < hashes.size(); ++i) {
        const std::uint32_t h = hashes[i];
        if (h == hashes[i - 1] && (shared == 0 || hashes[shared - 1] != h)) hashes[shared++] = h;
    }
    hashes.resize(shared);
}

}  // namespace qm
