#include "base/sha256_shani_internal.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <utility>

namespace qm {

namespace {

// The hash value lives in two registers laid out as sha256rnds2 wants them: `abef` holds the words
// a, b, e, f and `cdgh` the words c, d, g, h (highest lane first). Each sha256rnds2 runs two
// rounds on the two message-plus-constant words in the low half of its third operand, so a group
// of four rounds is two calls, the second on the high half moved down.
//
// The schedule is kept as four registers of four words each, w[g % 4] holding words 4g..4g+3.
// Words 16..63 are built in two steps spread over the groups so that they overlap the rounds:
// sha256msg1 adds sigma0 terms three groups ahead, then the group before they are needed adds
// the w[i-7] terms (an alignr of the two latest registers) and sha256msg2 the sigma1 terms.

#define QM_SHANI [[gnu::target("sha,sse4.1"), gnu::always_inline]] inline

struct Schedule {
    __m128i w[4];
};

template <int G>
QM_SHANI void four_rounds(__m128i& abef, __m128i& cdgh, Schedule& s) {
    constexpr int cur = G % 4, next = (G + 1) % 4, prev = (G + 3) % 4;
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kSha256Round[4 * G]));
    __m128i msg = _mm_add_epi32(s.w[cur], k);
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
    if constexpr (G >= 3 && G <= 14) {  // finish words 4(G+1)..4(G+1)+3
        s.w[next] = _mm_add_epi32(s.w[next], _mm_alignr_epi8(s.w[cur], s.w[prev], 4));
        s.w[next] = _mm_sha256msg2_epu32(s.w[next], s.w[cur]);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
    if constexpr (G >= 1 && G <= 12) {  // start words 4(G+3)..4(G+3)+3
        s.w[prev] = _mm_sha256msg1_epu32(s.w[prev], s.w[cur]);
    }
}

template <int... G>
QM_SHANI void all_rounds(__m128i& abef, __m128i& cdgh, Schedule& s,
                         std::integer_sequence<int, G...>) {
    (four_rounds<G>(abef, cdgh, s), ...);
}

#undef QM_SHANI

}  // namespace

bool sha256_shani_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
}

[[gnu::target("sha,sse4.1")]] void sha256_compress_shani(Sha256State& state,
                                                         const std::uint8_t* blocks,
                                                         std::size_t count) {
    // Message words are big-endian; this shuffle swaps the bytes of each 32-bit lane.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // state a..d and e..h into the abef / cdgh layout.
    __m128i dcba_lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i hgfe_lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    const __m128i cdab = _mm_shuffle_epi32(dcba_lanes, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe_lanes, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        Schedule s;
        for (int i = 0; i < 4; ++i) {
            s.w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byte_swap);
        }
        all_rounds(abef, cdgh, s, std::make_integer_sequence<int, 16>{});
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    // Back from abef / cdgh to a..d and e..h.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba_lanes = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe_lanes = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), dcba_lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), hgfe_lanes);
}

}  // namespace qm

#else

#include <cstdlib>

namespace qm {

bool sha256_shani_supported() { return false; }

void sha256_compress_shani(Sha256State&, const std::uint8_t*, std::size_t) { std::abort(); }

}  // namespace qm

#endif
