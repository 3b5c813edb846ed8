#pragma once
// A keyed 64-bit hash (SipHash-2-4) for telling names apart in input we do not trust. Keyed afresh
// with random bytes, no input can be made whose names all share a hash, so an index or a sort by
// these hashes stays fast whatever it is given; equal hashes still have to be confirmed by
// comparing the names. Fed in pieces: the hash of every prefix is at hand as the bytes go by.

#include <array>
#include <cstdint>
#include <deque>
#include <string_view>

namespace qm {

using HashKey = std::array<std::uint64_t, 2>;

// 16 bytes from the system's source of randomness (the clock where there is none).
HashKey fresh_hash_key();

class KeyedHash {
public:
    explicit KeyedHash(const HashKey& key);

    void update(std::string_view bytes);
    void update(char byte);
    // The hash of everything fed so far; the hasher can go on being fed.
    std::uint64_t value() const;

    // The hash of `bytes` alone.
    static std::uint64_t of(const HashKey& key, std::string_view bytes);

private:
    void absorb(std::uint64_t word);

    std::array<std::uint64_t, 4> v_{};
    std::uint64_t tail_ = 0;    // the bytes of the word not yet absorbed, little-endian
    std::uint64_t length_ = 0;  // bytes fed
};

// Sorts `hashes` in place and keeps one of each value that occurs more than once, in order, in
// place of all of them: what is left are the hashes whose names have to be compared again. Holds
// nothing besides the hashes.
void keep_shared_hashes(std::deque<std::uint32_t>& hashes);

}  // namespace qm
