// SHA-1 and SHA-256 block functions on the x86 SHA extensions, and the
// run-time choice between them and the portable code.
//
// Only these functions are compiled for the extensions (function-level
// target attributes), so the rest of the program runs on any x86-64; they
// are called only after cpuid has reported SHA, SSSE3 and SSE4.1.
#include <atomic>
#include <utility>

#include "libpal/hash/digest.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define PAL_HAVE_SHA_NI_CODE 1
#endif

namespace {

bool detect_sha_ni() {
#ifdef PAL_HAVE_SHA_NI_CODE
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
#else
    return false;
#endif
}

// Written only by tests (hash_force_portable), read on every update.
std::atomic<bool> g_force_portable{false};

}  // namespace

bool hash_cpu_has_sha_ni() {
    static const bool has = detect_sha_ni();
    return has;
}

void hash_force_portable(bool on) { g_force_portable.store(on, std::memory_order_relaxed); }

bool hash_portable_forced() { return g_force_portable.load(std::memory_order_relaxed); }

bool hash_use_sha_ni() { return hash_cpu_has_sha_ni() && !hash_portable_forced(); }

#ifdef PAL_HAVE_SHA_NI_CODE

#define PAL_SHA_TARGET __attribute__((target("sha,sse4.1")))

// SHA-1: ABCD live in one register with A in the highest lane; E is carried
// in the highest lane of a second register and folded into the first
// schedule word of every group of four rounds (sha1nexte). W for group g
// (rounds 4g..4g+3) is m[g % 4]; the schedule for group g is made from the
// four groups before it: msg1, xor, msg2.
#define SHA1_NI_GROUP(g, f)                                                                              \
    do {                                                                                                 \
        if ((g) >= 4)                                                                                    \
            m[(g) % 4] = _mm_sha1msg2_epu32(                                                             \
                _mm_xor_si128(_mm_sha1msg1_epu32(m[(g) % 4], m[((g) + 1) % 4]), m[((g) + 2) % 4]),       \
                m[((g) + 3) % 4]);                                                                       \
        __m128i e_in = (g) == 0 ? _mm_add_epi32(e0, m[0]) : _mm_sha1nexte_epu32(e_prev, m[(g) % 4]);     \
        e_prev = abcd;                                                                                   \
        abcd = _mm_sha1rnds4_epu32(abcd, e_in, f);                                                       \
    } while (0)

PAL_SHA_TARGET void pal_sha1_blocks_ni(uint32_t st[5], const uint8_t* p, std::size_t n) {
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0x1b);
    __m128i e0 = _mm_set_epi32(static_cast<int>(st[4]), 0, 0, 0);
    for (; n != 0; --n, p += 64) {
        const __m128i abcd_save = abcd, e_save = e0;
        __m128i m[4], e_prev = abcd;
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), reverse);
        SHA1_NI_GROUP(0, 0);
        SHA1_NI_GROUP(1, 0);
        SHA1_NI_GROUP(2, 0);
        SHA1_NI_GROUP(3, 0);
        SHA1_NI_GROUP(4, 0);
        SHA1_NI_GROUP(5, 1);
        SHA1_NI_GROUP(6, 1);
        SHA1_NI_GROUP(7, 1);
        SHA1_NI_GROUP(8, 1);
        SHA1_NI_GROUP(9, 1);
        SHA1_NI_GROUP(10, 2);
        SHA1_NI_GROUP(11, 2);
        SHA1_NI_GROUP(12, 2);
        SHA1_NI_GROUP(13, 2);
        SHA1_NI_GROUP(14, 2);
        SHA1_NI_GROUP(15, 3);
        SHA1_NI_GROUP(16, 3);
        SHA1_NI_GROUP(17, 3);
        SHA1_NI_GROUP(18, 3);
        SHA1_NI_GROUP(19, 3);
        // E after the last round is A before it, rotated: nexte adds it to
        // the saved E.
        e0 = _mm_sha1nexte_epu32(e_prev, e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), _mm_shuffle_epi32(abcd, 0x1b));
    st[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// SHA-256: the state is split into ABEF and CDGH as sha256rnds2 wants it;
// each group of four rounds adds its constants to its four schedule words
// and runs two double rounds. The schedule for group g comes from the four
// groups before it: msg1, the words t-7..t-4 (alignr) and msg2.
#define SHA256_NI_GROUP(g)                                                                                 \
    do {                                                                                                   \
        if ((g) >= 4)                                                                                      \
            m[(g) % 4] = _mm_sha256msg2_epu32(                                                             \
                _mm_add_epi32(_mm_sha256msg1_epu32(m[(g) % 4], m[((g) + 1) % 4]),                          \
                              _mm_alignr_epi8(m[((g) + 3) % 4], m[((g) + 2) % 4], 4)),                     \
                m[((g) + 3) % 4]);                                                                         \
        __m128i wk = _mm_add_epi32(m[(g) % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(pal_sha256_k) + (g))); \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                                                      \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));                             \
    } while (0)

namespace {

// The state words in the order sha256rnds2 wants them, and back.
PAL_SHA_TARGET inline void sha256_ni_load(const uint32_t st[8], __m128i& abef, __m128i& cdgh) {
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(st));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(st + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    abef = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
}

PAL_SHA_TARGET inline void sha256_ni_store(uint32_t st[8], __m128i abef, __m128i cdgh) {
    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace

// Two messages: the groups of the two alternate, so that the rounds of one
// run while those of the other wait for their results.
PAL_SHA_TARGET void pal_sha256_blocks_ni_x2(uint32_t sa[8], const uint8_t* pa, uint32_t sb[8], const uint8_t* pb,
                                            std::size_t n) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i abef, cdgh, abef_b, cdgh_b;
    sha256_ni_load(sa, abef, cdgh);
    sha256_ni_load(sb, abef_b, cdgh_b);
    for (; n != 0; --n, pa += 64, pb += 64) {
        const __m128i abef_save = abef, cdgh_save = cdgh, abef_b_save = abef_b, cdgh_b_save = cdgh_b;
        __m128i m[4], mb[4];
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + 16 * i)), swap);
            mb[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + 16 * i)), swap);
        }
        // The group macro works on m, abef and cdgh: swap the second
        // message's in and out around each of its groups.
#define SHA256_NI_GROUP_X2(g)            \
    SHA256_NI_GROUP(g);                  \
    std::swap(m, mb);                    \
    std::swap(abef, abef_b);             \
    std::swap(cdgh, cdgh_b);             \
    SHA256_NI_GROUP(g);                  \
    std::swap(m, mb);                    \
    std::swap(abef, abef_b);             \
    std::swap(cdgh, cdgh_b)
        SHA256_NI_GROUP_X2(0);
        SHA256_NI_GROUP_X2(1);
        SHA256_NI_GROUP_X2(2);
        SHA256_NI_GROUP_X2(3);
        SHA256_NI_GROUP_X2(4);
        SHA256_NI_GROUP_X2(5);
        SHA256_NI_GROUP_X2(6);
        SHA256_NI_GROUP_X2(7);
        SHA256_NI_GROUP_X2(8);
        SHA256_NI_GROUP_X2(9);
        SHA256_NI_GROUP_X2(10);
        SHA256_NI_GROUP_X2(11);
        SHA256_NI_GROUP_X2(12);
        SHA256_NI_GROUP_X2(13);
        SHA256_NI_GROUP_X2(14);
        SHA256_NI_GROUP_X2(15);
#undef SHA256_NI_GROUP_X2
        abef = _mm_add_epi32(abef, abef_save);
        cdgh = _mm_add_epi32(cdgh, cdgh_save);
        abef_b = _mm_add_epi32(abef_b, abef_b_save);
        cdgh_b = _mm_add_epi32(cdgh_b, cdgh_b_save);
    }
    sha256_ni_store(sa, abef, cdgh);
    sha256_ni_store(sb, abef_b, cdgh_b);
}

PAL_SHA_TARGET void pal_sha256_blocks_ni(uint32_t st[8], const uint8_t* p, std::size_t n) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i abef, cdgh;
    sha256_ni_load(st, abef, cdgh);
    for (; n != 0; --n, p += 64) {
        const __m128i abef_save = abef, cdgh_save = cdgh;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
        SHA256_NI_GROUP(0);
        SHA256_NI_GROUP(1);
        SHA256_NI_GROUP(2);
        SHA256_NI_GROUP(3);
        SHA256_NI_GROUP(4);
        SHA256_NI_GROUP(5);
        SHA256_NI_GROUP(6);
        SHA256_NI_GROUP(7);
        SHA256_NI_GROUP(8);
        SHA256_NI_GROUP(9);
        SHA256_NI_GROUP(10);
        SHA256_NI_GROUP(11);
        SHA256_NI_GROUP(12);
        SHA256_NI_GROUP(13);
        SHA256_NI_GROUP(14);
        SHA256_NI_GROUP(15);
        abef = _mm_add_epi32(abef, abef_save);
        cdgh = _mm_add_epi32(cdgh, cdgh_save);
    }
    sha256_ni_store(st, abef, cdgh);
}

#else

void pal_sha1_blocks_ni(uint32_t st[5], const uint8_t* p, std::size_t n) { pal_sha1_blocks_portable(st, p, n); }
void pal_sha256_blocks_ni(uint32_t st[8], const uint8_t* p, std::size_t n) { pal_sha256_blocks_portable(st, p, n); }
void pal_sha256_blocks_ni_x2(uint32_t sa[8], const uint8_t* pa, uint32_t sb[8], const uint8_t* pb, std::size_t n) {
    pal_sha256_blocks_portable(sa, pa, n);
    pal_sha256_blocks_portable(sb, pb, n);
}

#endif
