// SHA-256 kernels: each one against the FIPS 180-4 and NIST example messages, and the SHA-NI
// kernel against the portable one for every length up to 300 fed in random pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/sha256_kernels_internal.hpp"

namespace qm {
namespace {

// Views the string's bytes as uint8_t without copying; the span lives only as long as `text`.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// `bytes` cut at `cuts` (ascending offsets); empty pieces are kept, since update() must take them.
std::vector<std::span<const std::uint8_t>> pieces_of(std::span<const std::uint8_t> bytes,
                                                     const std::vector<std::size_t>& cuts) {
    // The pieces together cover `bytes` exactly. For 10 bytes cut at {3, 3, 7}: [0,3), an empty
    // piece, [3,7) and [7,10).
    std::vector<std::span<const std::uint8_t>> out;
    std::size_t start = 0;
    for (const std::size_t cut : cuts) {
        // cut - start is a length, so cuts must not go down; a repeated cut gives an empty piece.
        out.push_back(bytes.subspan(start, cut - start));
        start = cut;
    }
    // The last piece runs from the final cut to the end, so there is one more piece than there are
    // cuts.
    out.push_back(bytes.subspan(start));
    return out;
}

std::string hex_with(Sha256Kernel kernel, std::span<const std::uint8_t> bytes) {
    // sha256_digest_with takes a list of pieces; a one-element array hashes the whole message in a
    // single piece.
    const std::span<const std::uint8_t> whole[] = {bytes};
    return hex_lower(sha256_digest_with(kernel, whole));
}

std::vector<Sha256Kernel> available_kernels() {
    // Portable is always listed. ShaNi is listed only where sha256_kernel_available reports it, so
    // every test below runs on every machine.
    std::vector<Sha256Kernel> out{Sha256Kernel::Portable};
    if (sha256_kernel_available(Sha256Kernel::ShaNi)) out.push_back(Sha256Kernel::ShaNi);
    return out;
}

const char* kernel_name(Sha256Kernel kernel) {
    // Anything other than ShaNi is labelled "portable".
    return kernel == Sha256Kernel::ShaNi ? "SHA-NI" : "portable";
}

TEST(Sha256Kernel, KnownAnswersForEveryKernel) {
    struct Case {
        const char* what;
        std::string message;
        const char* hex;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"one byte", "\xbd", "68325720aabd7c82f30f554b313d0570c95accbb7dc4b5aae11204c08ffe732b"},
        {"four bytes", "\xc9\x8c\x8e\x55",
         "7abc22c0ae5af26ce93dbb94433a0e0b2e119d014f8e7f65bd56c61ccccd9504"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"a million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Every case runs on every available kernel, and the trace names both the kernel and the case
    // on failure.
    for (const Sha256Kernel kernel : available_kernels()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kernel_name(kernel)) + ": " + c.what);
            EXPECT_EQ(hex_with(kernel, bytes_of(c.message)), c.hex);
        }
    }
}

// One digest over the digests of the first 0..300 bytes of a fixed pattern: every padding case
// (55, 56, 63, 64, 119, 120 bytes and the rest) in one known answer, taken from an independent
// implementation.
TEST(Sha256Kernel, EveryPaddingLengthForEveryKernel) {
    // Byte i is (i*31 + 7) & 0xFF; for example i = 0 gives 7, and i = 9 gives 286 & 255 = 30.
    std::string pattern(300, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    for (const Sha256Kernel kernel : available_kernels()) {
        SCOPED_TRACE(kernel_name(kernel));
        std::string digests;
        // n runs from 0 to 300 inclusive: 301 digests of 32 bytes each, concatenated and then
        // hashed with the same kernel.
        for (std::size_t n = 0; n <= pattern.size(); ++n) {
            const std::span<const std::uint8_t> whole[] = {bytes_of(pattern).first(n)};
            const auto digest = sha256_digest_with(kernel, whole);
            digests.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        }
        EXPECT_EQ(hex_with(kernel, bytes_of(digests)),
                  "78f25692e2f4dd74482ac3dcf4f505a7c278fa279588b764b99a497144bcd49c");
    }
}

TEST(Sha256Kernel, ShaNiMatchesPortableAtEveryLengthAndSplit) {
    if (!sha256_kernel_available(Sha256Kernel::ShaNi)) {
        GTEST_SKIP()
            << "this CPU has no SHA extensions; only the portable kernel can be checked here";
    }
    // Where SHA-NI exists, the kernel picked without a choice must be it, not only reachable by
    // name.
    EXPECT_EQ(sha256_chosen_kernel(), Sha256Kernel::ShaNi)
        << "the SHA-NI kernel is available but not used";
    // A fixed seed gives the same data and cuts on every run, so a failure repeats.
    std::mt19937 rng(20240611);
    std::vector<std::uint8_t> data(300);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::size_t len = 0; len <= data.size(); ++len) {
        const auto message = std::span<const std::uint8_t>(data).first(len);
        const std::span<const std::uint8_t> whole[] = {message};
        const auto expected = sha256_digest_with(Sha256Kernel::Portable, whole);
        for (int round = 0; round < 8; ++round) {
            // From 0 to 5 cuts, so each round splits the message into 1 to 6 pieces.
            std::vector<std::size_t> cuts(rng() % 6);
            for (auto& cut : cuts) cut = len == 0 ? 0 : rng() % (len + 1);
            // pieces_of needs ascending offsets; random cuts come unsorted.
            std::sort(cuts.begin(), cuts.end());
            const auto pieces = pieces_of(message, cuts);
            // ASSERT stops at the first mismatch, and the message names the length.
            ASSERT_EQ(sha256_digest_with(Sha256Kernel::ShaNi, pieces), expected)
                << "length " << len;
            // Portable is also fed the pieces, so both kernels' handling of split input is
            // compared against the single-piece digest.
            ASSERT_EQ(sha256_digest_with(Sha256Kernel::Portable, pieces), expected)
                << "length " << len;
        }
    }
}

// Many blocks in one call, so the kernel carries its state across blocks without a round trip
// through memory.
TEST(Sha256Kernel, ShaNiMatchesPortableOnALongBuffer) {
    if (!sha256_kernel_available(Sha256Kernel::ShaNi)) {
        GTEST_SKIP()
            << "this CPU has no SHA extensions; only the portable kernel can be checked here";
    }
    std::mt19937_64 rng(99);
    // 1 MiB plus 13 bytes, so the message does not end on a 64-byte block boundary.
    std::vector<std::uint8_t> data((1 << 20) + 13);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Pieces of 1, 63, 1, 4032, 595903 and 448589 bytes. Three of them start off a 64-byte block
    // boundary, and the last two span thousands of blocks.
    const std::vector<std::size_t> cuts = {1, 64, 65, 4097, 600000};
    EXPECT_EQ(sha256_digest_with(Sha256Kernel::ShaNi, pieces_of(data, cuts)),
              sha256_digest_with(Sha256Kernel::Portable, pieces_of(data, {})));
}

}  // namespace
}  // namespace qm
