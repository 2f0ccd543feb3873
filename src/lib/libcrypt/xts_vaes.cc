// XTS on the vector AES instructions over 64-byte registers (four blocks
// each).
//
// Only these functions are compiled for AVX-512, VAES and VPCLMULQDQ
// (function-level target attributes); they are reached only after
// aes_cpu_best() has reported all of them and the operating system's
// support for the wide registers.
//
// One whole sector is 32 blocks = eight registers; the 15 broadcast round
// keys, eight data and eight tweak registers fit in the 32 registers, so a
// sector runs without spills. Tweaks of four consecutive blocks share a
// register; the next register's tweaks are these times x^4, computed per
// 128-bit lane with one carry-less multiply for the folded bits.
#include "libcrypt/xts.h"

#include <cstring>

#if defined(__x86_64__)
// GCC 12's AVX-512 headers start several intrinsics from a deliberately
// undefined register (x = x), which its own flow analysis then reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#define CRYPT_VAES __attribute__((target("aes,sse4.1,avx2,avx512f,avx512vl,avx512bw,vaes,vpclmulqdq")))

namespace {

constexpr int kRegs = XTS_BLOCKS_PER_SECTOR / 4;  // registers per sector
constexpr int kSectorBatch = 8;                    // sector tweaks computed together

CRYPT_VAES inline __m128i mul_x(__m128i t) {
    const __m128i fold = _mm_set_epi32(0, 1, 0, 0x87);
    const __m128i m = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x13);
    return _mm_xor_si128(_mm_slli_epi64(t, 1), _mm_and_si128(m, fold));
}

// Each 128-bit lane times x^4: the top 4 bits of the low half move into the
// high half; the top 4 bits of the high half fold back times 0x87.
CRYPT_VAES inline __m512i mul_x4(__m512i t) {
    const __m512i high_half = _mm512_set_epi64(-1, 0, -1, 0, -1, 0, -1, 0);
    const __m512i poly = _mm512_set_epi64(0, 0x87, 0, 0x87, 0, 0x87, 0, 0x87);
    const __m512i top = _mm512_shuffle_epi32(_mm512_srli_epi64(t, 60), _MM_PERM_BADC);
    const __m512i folded = _mm512_clmulepi64_epi128(top, poly, 0x00);
    return _mm512_ternarylogic_epi64(_mm512_slli_epi64(t, 4), _mm512_and_si512(top, high_half), folded, 0x96);
}

template <bool Enc, int N>
CRYPT_VAES inline void rounds(const __m512i* rk, __m512i* b) {
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) b[i] = _mm512_xor_si512(b[i], rk[0]);
#pragma GCC unroll 13
    for (int r = 1; r < AES256_ROUNDS; ++r) {
        const __m512i k = rk[r];
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) b[i] = Enc ? _mm512_aesenc_epi128(b[i], k) : _mm512_aesdec_epi128(b[i], k);
    }
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        b[i] = Enc ? _mm512_aesenclast_epi128(b[i], rk[AES256_ROUNDS]) : _mm512_aesdeclast_epi128(b[i], rk[AES256_ROUNDS]);
}

template <bool Enc>
CRYPT_VAES inline void whole_sector(const __m512i* rk, __m128i t, uint8_t* p) {
    const __m128i t1 = mul_x(t), t2 = mul_x(t1), t3 = mul_x(t2);
    __m512i tw[kRegs], b[kRegs];
    tw[0] = _mm512_inserti32x4(
        _mm512_inserti32x4(_mm512_inserti32x4(_mm512_castsi128_si512(t), t1, 1), t2, 2), t3, 3);
#pragma GCC unroll 8
    for (int i = 1; i < kRegs; ++i) tw[i] = mul_x4(tw[i - 1]);
#pragma GCC unroll 8
    for (int i = 0; i < kRegs; ++i) b[i] = _mm512_xor_si512(_mm512_loadu_si512(p + 64 * i), tw[i]);
    rounds<Enc, kRegs>(rk, b);
#pragma GCC unroll 8
    for (int i = 0; i < kRegs; ++i) _mm512_storeu_si512(p + 64 * i, _mm512_xor_si512(b[i], tw[i]));
}

// A trailing part of a sector (fewer than 32 blocks), one block at a time
// on the low lane: rare, so kept simple.
template <bool Enc>
CRYPT_VAES inline void part_sector(const __m512i* rk, __m128i t, uint8_t* p, std::size_t n) {
    for (; n; --n, p += AES_BLOCK) {
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), t);
        b = _mm_xor_si128(b, _mm512_castsi512_si128(rk[0]));
        for (int r = 1; r < AES256_ROUNDS; ++r)
            b = Enc ? _mm_aesenc_si128(b, _mm512_castsi512_si128(rk[r])) : _mm_aesdec_si128(b, _mm512_castsi512_si128(rk[r]));
        b = Enc ? _mm_aesenclast_si128(b, _mm512_castsi512_si128(rk[AES256_ROUNDS]))
                : _mm_aesdeclast_si128(b, _mm512_castsi512_si128(rk[AES256_ROUNDS]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_xor_si128(b, t));
        t = mul_x(t);
    }
}

template <bool Enc>
CRYPT_VAES void crypt(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* p,
                      std::size_t len) {
    __m512i rk[AES256_ROUNDS + 1], tk[AES256_ROUNDS + 1];
    for (int r = 0; r <= AES256_ROUNDS; ++r) {
        rk[r] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(Enc ? data.enc[r] : data.dec[r])));
        tk[r] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(tweak.enc[r])));
    }
    std::size_t blocks = len / AES_BLOCK;
    while (blocks) {
        const std::size_t units = (blocks + XTS_BLOCKS_PER_SECTOR - 1) / XTS_BLOCKS_PER_SECTOR;
        const int batch = units < kSectorBatch ? static_cast<int>(units) : kSectorBatch;
        // Eight sector numbers as 128-bit little-endian values, four per
        // register; lanes past the batch are enciphered too and ignored.
        const auto s = static_cast<long long>(sector);
        __m512i t[2] = {_mm512_set_epi64(0, s + 3, 0, s + 2, 0, s + 1, 0, s),
                        _mm512_set_epi64(0, s + 7, 0, s + 6, 0, s + 5, 0, s + 4)};
        rounds<true, 2>(tk, t);
        alignas(64) __m128i lanes[kSectorBatch];
        _mm512_store_si512(lanes, t[0]);
        _mm512_store_si512(lanes + 4, t[1]);
        for (int i = 0; i < batch; ++i) {
            if (blocks >= XTS_BLOCKS_PER_SECTOR) {
                whole_sector<Enc>(rk, lanes[i], p);
                p += XTS_SECTOR;
                blocks -= XTS_BLOCKS_PER_SECTOR;
            } else {
                part_sector<Enc>(rk, lanes[i], p, blocks);
                blocks = 0;
            }
        }
        sector += static_cast<uint64_t>(batch);
    }
    // The stack copies of the round keys are key material too.
    explicit_bzero(rk, sizeof rk);
    explicit_bzero(tk, sizeof tk);
}

}  // namespace

void xts_crypt_vaes(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf,
                    std::size_t len, bool encrypt) {
    if (encrypt)
        crypt<true>(data, tweak, sector, buf, len);
    else
        crypt<false>(data, tweak, sector, buf, len);
}

#else

// No vector AES path on other processors; aes_cpu_best() never names it.
void xts_crypt_vaes(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf,
                    std::size_t len, bool encrypt) {
    xts_crypt_ni(data, tweak, sector, buf, len, encrypt);
}

#endif
