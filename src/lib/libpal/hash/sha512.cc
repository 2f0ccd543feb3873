#include "libpal/hash/sha512.h"

#include <utility>

#include "liblog/log2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define PAL_HAVE_SHA512_VEC 1
#endif

using namespace pal_hash_detail;

namespace {

constexpr uint64_t kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                               0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

}  // namespace

#define S512_S0(x) (std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39))
#define S512_S1(x) (std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41))
#define S512_s0(x) (std::rotr(x, 1) ^ std::rotr(x, 8) ^ ((x) >> 7))
#define S512_s1(x) (std::rotr(x, 19) ^ std::rotr(x, 61) ^ ((x) >> 6))
#define S512_W(t) (w[(t) & 15] += S512_s1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + S512_s0(w[((t) + 1) & 15]))
// K + W of round t: scheduled here, or loaded from the vector schedule.
#define S512_KW_LOAD(t) (kK[t] + w[t])
#define S512_KW_SCHED(t) (kK[t] + S512_W(t))
#define S512_KW_PRE(t) kw[4 * ((t) >> 1) + ((t) & 1)]
// Renaming rounds as in SHA-256: h receives the new a, d the new e.
// Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, and the b ^ c of a round is the
// a ^ b of the round before, so bc carries it over.
#define S512_R(a, b, c, d, e, f, g, h, KW)                                    \
    do {                                                                       \
        uint64_t t1 = h + S512_S1(e) + (((f ^ g) & e) ^ g) + (KW);             \
        d += t1;                                                               \
        uint64_t ab = a ^ b;                                                   \
        h = t1 + S512_S0(a) + ((ab & bc) ^ b);                                 \
        bc = ab;                                                               \
    } while (0)
#define S512_8(t, KWm)                                      \
    S512_R(a, b, c, d, e, f, g, h, KWm(t));                 \
    S512_R(h, a, b, c, d, e, f, g, KWm((t) + 1));           \
    S512_R(g, h, a, b, c, d, e, f, KWm((t) + 2));           \
    S512_R(f, g, h, a, b, c, d, e, KWm((t) + 3));           \
    S512_R(e, f, g, h, a, b, c, d, KWm((t) + 4));           \
    S512_R(d, e, f, g, h, a, b, c, KWm((t) + 5));           \
    S512_R(c, d, e, f, g, h, a, b, KWm((t) + 6));           \
    S512_R(b, c, d, e, f, g, h, a, KWm((t) + 7))
#define S512_FOLD()   \
    a = st[0] += a;   \
    b = st[1] += b;   \
    c = st[2] += c;   \
    d = st[3] += d;   \
    e = st[4] += e;   \
    f = st[5] += f;   \
    g = st[6] += g;   \
    h = st[7] += h

namespace {

[[gnu::always_inline]] inline void sha512_blocks_body(uint64_t st[8], const uint8_t* p, std::size_t n) {
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; n != 0; --n, p += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be64(p + 8 * i);
        uint64_t bc = b ^ c;
        S512_8(0, S512_KW_LOAD);
        S512_8(8, S512_KW_LOAD);
        S512_8(16, S512_KW_SCHED);
        S512_8(24, S512_KW_SCHED);
        S512_8(32, S512_KW_SCHED);
        S512_8(40, S512_KW_SCHED);
        S512_8(48, S512_KW_SCHED);
        S512_8(56, S512_KW_SCHED);
        S512_8(64, S512_KW_SCHED);
        S512_8(72, S512_KW_SCHED);
        S512_FOLD();
    }
}

#ifdef PAL_HAVE_SHA512_VEC
// The same rounds compiled for BMI2, whose rorx rotates without the copies
// that ror needs.
__attribute__((target("bmi2"))) void sha512_blocks_bmi2(uint64_t st[8], const uint8_t* p, std::size_t n) {
    sha512_blocks_body(st, p, n);
}

// The vector schedule uses AVX-512VL for its 64-bit rotates and three-way
// xor on 256-bit vectors, and for its 32 vector registers, which hold the
// whole schedule window: with AVX2 alone the schedule spills and saves
// little over the scalar one.
#define PAL_VEC_TARGET __attribute__((target("avx2,bmi2,avx512f,avx512vl")))

PAL_VEC_TARGET inline __m256i sigma0x4(__m256i x) {
    return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 1), _mm256_ror_epi64(x, 8), _mm256_srli_epi64(x, 7), 0x96);
}

PAL_VEC_TARGET inline __m256i sigma1x4(__m256i x) {
    return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 19), _mm256_ror_epi64(x, 61), _mm256_srli_epi64(x, 6), 0x96);
}

// Words 2m and 2m + 1 of both blocks, with K added, into their place in kw.
PAL_VEC_TARGET inline void store_kw(uint64_t* kw, int m, __m256i x) {
    __m256i k = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 2 * m)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(kw + 4 * m), _mm256_add_epi64(x, k));
}

// Step M (0 to 39) of the message schedule of two blocks at once: K + W of
// rounds 2M and 2M + 1. Each 128-bit lane holds two consecutive words of one
// block (p0 low, p1 high), so that the two words that depend on each other
// through sigma1 never share a vector; x[m % 8] holds the words 2m and
// 2m + 1. Round t of block b reads kw[4 * (t / 2) + 2 * b + t % 2].
template <int M>
[[gnu::always_inline]] PAL_VEC_TARGET inline void schedule_step(__m256i (&x)[8], const uint8_t* p0,
                                                                 const uint8_t* p1, uint64_t* kw) {
    if constexpr (M < 8) {
        const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                                               2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 16 * M));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 16 * M));
        x[M] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), bswap);
    } else {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16] for t = 2M, 2M + 1.
        __m256i w15 = _mm256_alignr_epi8(x[(M - 7) & 7], x[M & 7], 8);
        __m256i w7 = _mm256_alignr_epi8(x[(M - 3) & 7], x[(M - 4) & 7], 8);
        __m256i sum = _mm256_add_epi64(_mm256_add_epi64(x[M & 7], sigma0x4(w15)), w7);
        x[M & 7] = _mm256_add_epi64(sum, sigma1x4(x[(M - 1) & 7]));
    }
    store_kw(kw, M, x[M & 7]);
}

template <int... M>
[[gnu::always_inline]] PAL_VEC_TARGET inline void schedule_steps(__m256i (&x)[8], const uint8_t* p0,
                                                                  const uint8_t* p1, uint64_t* kw,
                                                                  std::integer_sequence<int, M...>) {
    (schedule_step<M>(x, p0, p1, kw), ...);
}

// The 80 rounds of one block from its K + W (kw as above, already offset by
// 2 * b), with schedule steps S to S + 19 of the next two blocks spread over
// them: the rounds are bound by latency, so the vector work fits in between.
template <int S>
[[gnu::always_inline]] PAL_VEC_TARGET inline void rounds_and_schedule(uint64_t st[8], const uint64_t* kw,
                                                                       __m256i (&x)[8], const uint8_t* n0,
                                                                       const uint8_t* n1, uint64_t* next_kw) {
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    uint64_t bc = b ^ c;
#define S512_8_SCHED(t)                                                    \
    S512_8(t, S512_KW_PRE);                                                \
    schedule_step<S + (t) / 4>(x, n0, n1, next_kw);                        \
    schedule_step<S + (t) / 4 + 1>(x, n0, n1, next_kw)
    S512_8_SCHED(0);
    S512_8_SCHED(8);
    S512_8_SCHED(16);
    S512_8_SCHED(24);
    S512_8_SCHED(32);
    S512_8_SCHED(40);
    S512_8_SCHED(48);
    S512_8_SCHED(56);
    S512_8_SCHED(64);
    S512_8_SCHED(72);
#undef S512_8_SCHED
    S512_FOLD();
}

bool cpu_has_bmi2() { return __builtin_cpu_supports("bmi2"); }
#endif

void sha512_blocks(uint64_t st[8], const uint8_t* p, std::size_t n) {
#ifdef PAL_HAVE_SHA512_VEC
    static const bool vec = hash_cpu_has_avx512vl();
    static const bool bmi2 = cpu_has_bmi2();
    if (!hash_portable_forced()) {
        if (vec) return pal_sha512_blocks_vec(st, p, n);
        if (bmi2) return sha512_blocks_bmi2(st, p, n);
    }
#endif
    sha512_blocks_body(st, p, n);
}

}  // namespace

bool hash_cpu_has_avx512vl() {
#ifdef PAL_HAVE_SHA512_VEC
    // Also checks that the system saves the vector and mask registers.
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("bmi2");
    return has;
#else
    return false;
#endif
}

void pal_sha512_blocks_portable(uint64_t st[8], const uint8_t* p, std::size_t n) { sha512_blocks_body(st, p, n); }

#ifdef PAL_HAVE_SHA512_VEC
PAL_VEC_TARGET void pal_sha512_blocks_vec(uint64_t st[8], const uint8_t* p, std::size_t n) {
    if (n == 0) return;
    // Two blocks at a time; the schedule of the next two is made during the
    // rounds of the current two (of the current ones again at the end, which
    // is wasted but harmless). A lone last block is scheduled twice.
    alignas(32) uint64_t kw[2][160];
    __m256i x[8];
    schedule_steps(x, p, n >= 2 ? p + 128 : p, kw[0], std::make_integer_sequence<int, 40>{});
    for (int cur = 0;; cur ^= 1) {
        const std::size_t here = n >= 2 ? 2 : 1;
        const std::size_t left = n - here;
        const uint8_t* n0 = left != 0 ? p + 128 * here : p;
        const uint8_t* n1 = left >= 2 ? n0 + 128 : n0;
        rounds_and_schedule<0>(st, kw[cur], x, n0, n1, kw[cur ^ 1]);
        if (here == 2) rounds_and_schedule<20>(st, kw[cur] + 2, x, n0, n1, kw[cur ^ 1]);
        if (left == 0) return;
        n = left;
        p = n0;
    }
}
#else
void pal_sha512_blocks_vec(uint64_t st[8], const uint8_t* p, std::size_t n) { sha512_blocks_body(st, p, n); }
#endif

void pl_sha512::reset() {
    std::copy(std::begin(kInit), std::end(kInit), state_);
    feed_ = {};
}

void pl_sha512::update(std::span<const uint8_t> data) {
    feed_.update(data, [this](const uint8_t* p, std::size_t n) { sha512_blocks(state_, p, n); });
}

bool pl_sha512::final(std::span<uint8_t> out) {
    if (out.size() < kSize) return false;
    uint8_t len[16];
    store_be64(len, feed_.bytes >> 61);
    store_be64(len + 8, feed_.bytes << 3);
    feed_.pad(len, [this](const uint8_t* p, std::size_t n) { sha512_blocks(state_, p, n); });
    for (int i = 0; i < 8; ++i) store_be64(out.data() + 8 * i, state_[i]);
    reset();
    return true;
}

std::array<uint8_t, pl_sha512::kSize> pl_sha512::final() {
    std::array<uint8_t, kSize> d;
    (void)final(std::span<uint8_t>(d));
    return d;
}

void pl_sha512::get_ctx(std::string& out) const {
    field_writer w(out);
    for (uint64_t s : state_) w.put(s);
    w.put(feed_.bytes << 3);
    w.put(feed_.bytes >> 61);
    feed_.put_buffer(w);
}

bool pl_sha512::set_ctx(std::string_view fields) {
    uint64_t f[kFields];
    bool ok = parse_fields(fields, f);
    for (std::size_t i = 10; ok && i < kFields; ++i) ok = f[i] <= 0xff;
    // A bit length of 2^67 or more is not a byte count this state can hold.
    if (!ok || f[8] % 8 != 0 || f[9] > 7) {
        LOGE("hash", "pl_sha512_set_ctx [%.*s] failed\n", static_cast<int>(fields.size()), fields.data());
        return false;
    }
    for (int i = 0; i < 8; ++i) state_[i] = f[i];
    feed_.bytes = f[8] >> 3 | f[9] << 61;
    for (std::size_t i = 0; i < 128; ++i) feed_.buf[i] = static_cast<uint8_t>(f[10 + i]);
    return true;
}
