// XTS on the processor's AES instructions.
//
// Only the functions in this file are compiled for AES and SSE4.1
// (function-level target attributes), so the rest of the program runs on any
// x86-64; they are reached only after aes_cpu_has_ni() has answered true.
//
// Speed comes from keeping eight blocks in flight: one aesenc has a latency
// of several cycles but the unit accepts a new one every cycle or two, so
// each round is issued for eight independent blocks before the next round.
// The eight tweaks of a group follow from one another by cheap doublings;
// the tweaks of up to eight sectors are enciphered together the same way.
#include "libcrypt/xts.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define CRYPT_NI __attribute__((target("aes,sse4.1")))

namespace {

constexpr int kLanes = 8;

// Tweak times x in GF(2^128), little-endian: shift each 64-bit half left;
// bit 63 carries into bit 64 and bit 127 folds back as 0x87. The sign masks
// of 32-bit lanes 1 and 3 are moved to lanes 2 and 0 to supply both.
CRYPT_NI inline __m128i mul_x(__m128i t) {
    const __m128i fold = _mm_set_epi32(0, 1, 0, 0x87);
    const __m128i m = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x13);
    return _mm_xor_si128(_mm_slli_epi64(t, 1), _mm_and_si128(m, fold));
}

template <bool Enc>
CRYPT_NI inline void rounds8(const __m128i* rk, __m128i* b) {
#pragma GCC unroll 8
    for (int i = 0; i < kLanes; ++i) b[i] = _mm_xor_si128(b[i], rk[0]);
#pragma GCC unroll 13
    for (int r = 1; r < AES256_ROUNDS; ++r) {
#pragma GCC unroll 8
        for (int i = 0; i < kLanes; ++i)
            b[i] = Enc ? _mm_aesenc_si128(b[i], rk[r]) : _mm_aesdec_si128(b[i], rk[r]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < kLanes; ++i)
        b[i] = Enc ? _mm_aesenclast_si128(b[i], rk[AES256_ROUNDS]) : _mm_aesdeclast_si128(b[i], rk[AES256_ROUNDS]);
}

template <bool Enc>
CRYPT_NI inline __m128i rounds1(const __m128i* rk, __m128i b) {
    b = _mm_xor_si128(b, rk[0]);
#pragma GCC unroll 13
    for (int r = 1; r < AES256_ROUNDS; ++r) b = Enc ? _mm_aesenc_si128(b, rk[r]) : _mm_aesdec_si128(b, rk[r]);
    return Enc ? _mm_aesenclast_si128(b, rk[AES256_ROUNDS]) : _mm_aesdeclast_si128(b, rk[AES256_ROUNDS]);
}

// n blocks (at most one sector) starting with tweak t. The sector's tweaks
// are computed first into memory: the doubling chain is serial, and kept
// apart from the rounds it neither holds registers nor stalls them.
template <bool Enc>
CRYPT_NI inline void unit_blocks(const __m128i* rk, __m128i t, uint8_t* p, std::size_t n) {
    alignas(16) __m128i tw[XTS_BLOCKS_PER_SECTOR];
    tw[0] = t;
    for (std::size_t i = 1; i < n; ++i) tw[i] = mul_x(tw[i - 1]);
    std::size_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        __m128i b[kLanes];
#pragma GCC unroll 8
        for (int i = 0; i < kLanes; ++i)
            b[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + (j + i) * AES_BLOCK)), tw[j + i]);
        rounds8<Enc>(rk, b);
#pragma GCC unroll 8
        for (int i = 0; i < kLanes; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + (j + i) * AES_BLOCK), _mm_xor_si128(b[i], tw[j + i]));
    }
    for (; j < n; ++j) {
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j * AES_BLOCK)), tw[j]);
        b = rounds1<Enc>(rk, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + j * AES_BLOCK), _mm_xor_si128(b, tw[j]));
    }
}

template <bool Enc>
CRYPT_NI void crypt(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* p,
                    std::size_t len) {
    __m128i rk[AES256_ROUNDS + 1], tk[AES256_ROUNDS + 1];
    for (int r = 0; r <= AES256_ROUNDS; ++r) {
        rk[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(Enc ? data.enc[r] : data.dec[r]));
        tk[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(tweak.enc[r]));
    }
    std::size_t blocks = len / AES_BLOCK;
    while (blocks) {
        const std::size_t units = (blocks + XTS_BLOCKS_PER_SECTOR - 1) / XTS_BLOCKS_PER_SECTOR;
        const int batch = units < kLanes ? static_cast<int>(units) : kLanes;
        __m128i t[kLanes];
        // Lanes past the batch are enciphered too and ignored: one code path.
#pragma GCC unroll 8
        for (int i = 0; i < kLanes; ++i) t[i] = _mm_set_epi64x(0, static_cast<long long>(sector + i));
        rounds8<true>(tk, t);
        for (int i = 0; i < batch; ++i) {
            const std::size_t n = blocks < XTS_BLOCKS_PER_SECTOR ? blocks : XTS_BLOCKS_PER_SECTOR;
            unit_blocks<Enc>(rk, t[i], p, n);
            p += n * AES_BLOCK;
            blocks -= n;
        }
        sector += static_cast<uint64_t>(batch);
    }
    // The stack copies of the round keys are key material too.
    explicit_bzero(rk, sizeof rk);
    explicit_bzero(tk, sizeof tk);
}

}  // namespace

void xts_crypt_ni(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf,
                  std::size_t len, bool encrypt) {
    if (encrypt)
        crypt<true>(data, tweak, sector, buf, len);
    else
        crypt<false>(data, tweak, sector, buf, len);
}

#else

// No instruction path on other processors; aes_cpu_has_ni() is false there.
void xts_crypt_ni(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf,
                  std::size_t len, bool encrypt) {
    xts_crypt_portable(data, tweak, sector, buf, len, encrypt);
}

#endif
