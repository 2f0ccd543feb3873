// AES-256 from FIPS-197: key expansion, the equivalent inverse cipher's
// schedule and a table-driven block transform.
//
// The tables are computed by the compiler from the field arithmetic (S-box =
// multiplicative inverse in GF(2^8) followed by the affine map), so they are
// read-only data and cannot be mistyped.
#include "libcrypt/aes.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
// Guards the cpuid and xgetbv code; on other processors `detect_best` reports `portable`.
#define CRYPT_X86 1
#endif

namespace {

// Doubles in GF(2^8): when the top bit is shifted out, 0x1b reduces the result by the AES
// polynomial 0x11b. For example, 0x80 gives 0x1b.
constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication with XOR as the addition: for b = 3, 0x57 gives 0x57 ^ 0xae = 0xf9.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t rotl8(uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); }
// n must be 1 to 31, because n = 0 would shift by 32, which is undefined; `make_tables` therefore
// handles row 0 separately.
constexpr uint32_t rotr32(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

struct aes_tables {
    std::array<uint8_t, 256> sbox{};
    std::array<uint8_t, 256> inv_sbox{};
    // te[r][x]: the MixColumns column contributed by S[x] entering in row r;
    // td[r][x]: the InvMixColumns column contributed by InvS[x] in row r.
    std::array<std::array<uint32_t, 256>, 4> te{};
    std::array<std::array<uint32_t, 256>, 4> td{};
};

constexpr aes_tables make_tables() {
    aes_tables t;
    for (int x = 0; x < 256; ++x) {
        // x^254 is the inverse of x in GF(2^8) (and maps 0 to 0).
        uint8_t inv = 1, base = static_cast<uint8_t>(x);
        // Square-and-multiply: 254 is binary 11111110, so the factors are x^2, x^4 and so on up to
        // x^128, whose exponents add up to 254.
        for (int e = 254; e; e >>= 1) {
            if (e & 1) inv = gmul(inv, base);
            base = gmul(base, base);
        }
        const uint8_t s = inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63;
        t.sbox[x] = s;
        t.inv_sbox[s] = static_cast<uint8_t>(x);
    }
    // A separate loop, because `inv_sbox` is filled at index s, out of order, and is complete only
    // once the first loop has ended.
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x], i = t.inv_sbox[x];
        // Row 0 sits in the top byte, with MixColumns factors 2, 1, 1, 3. For x = 0, s is 0x63 and
        // e is 0xc66363a5.
        const uint32_t e = uint32_t{gmul(s, 2)} << 24 | uint32_t{s} << 16 | uint32_t{s} << 8 | gmul(s, 3);
        const uint32_t d = uint32_t{gmul(i, 14)} << 24 | uint32_t{gmul(i, 9)} << 16 | uint32_t{gmul(i, 13)} << 8 |
                           gmul(i, 11);
        // A byte entering one row lower contributes the same column rotated by one byte, so
        // te[1][0] is 0xa5c66363.
        for (int r = 0; r < 4; ++r) {
            t.te[r][x] = r ? rotr32(e, 8 * r) : e;
            t.td[r][x] = r ? rotr32(d, 8 * r) : d;
        }
    }
    return t;
}

constexpr aes_tables T = make_tables();
static_assert(T.sbox[0x00] == 0x63 && T.sbox[0x53] == 0xed, "S-box values of FIPS-197 figure 7");

inline uint32_t load_be(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void store_be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// Row 0 is the most significant byte, matching `load_be`; row 3 needs no shift.
inline uint8_t byte_of(uint32_t w, int row) { return static_cast<uint8_t>(w >> (24 - 8 * row)); }

// Written only by tests (aes_force_impl), read on every transform.
std::atomic<int> g_highest{static_cast<int>(aes_impl::vaes)};

#ifdef CRYPT_X86
// XCR0: the operating system saves SSE, AVX, the opmask and both halves of
// the 512-bit registers (bits 1, 2, 5, 6, 7).
uint64_t read_xcr0() {
    uint32_t lo, hi;
    // ECX = 0 selects XCR0, returned in EDX:EAX. The instruction faults unless the system has
    // enabled it, so `detect_best` tests the OSXSAVE bit first.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t{hi} << 32 | lo;
}
#endif

aes_impl detect_best() {
#ifdef CRYPT_X86
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return aes_impl::portable;
    const bool aes = c & (1u << 25), sse41 = c & (1u << 19), osxsave = c & (1u << 27);
    if (!aes || !sse41) return aes_impl::portable;
    // All five state bits must be set, hence the comparison with the whole mask: 2 + 4 + 32 + 64 +
    // 128 = 0xE6. The short circuit keeps xgetbv from running without OSXSAVE.
    if (!osxsave || (read_xcr0() & 0xE6) != 0xE6) return aes_impl::ni;
    // Overwrites a to d, so the leaf 1 flags had to be taken out before this call.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return aes_impl::ni;
    const bool avx512f = b & (1u << 16), avx512bw = b & (1u << 30), avx512vl = b & (1u << 31);
    const bool vaes = c & (1u << 9), vpclmul = c & (1u << 10);
    return avx512f && avx512bw && avx512vl && vaes && vpclmul ? aes_impl::vaes : aes_impl::ni;
#else
    return aes_impl::portable;
#endif
}

}  // namespace

// Fills 60 four-byte words, exactly the 15 round keys of `enc`, then derives `dec` from them, so
// the encryption schedule has to be finished first.
void aes256_expand(aes256_key& k, std::span<const uint8_t, AES256_KEY_LEN> key) {
    constexpr int nk = 8, nw = 4 * (AES256_ROUNDS + 1);
    uint8_t* w = &k.enc[0][0];  // word i is bytes 4i..4i+3
    std::memcpy(w, key.data(), AES256_KEY_LEN);
    uint8_t rcon = 1;
    for (int i = nk; i < nw; ++i) {
        uint8_t t[4];
        std::memcpy(t, w + 4 * (i - 1), 4);
        // Taken for i = 8, 16 up to 56, so rcon runs through seven values, 0x01 to 0x40.
        if (i % nk == 0) {
            // RotWord, SubWord, Rcon
            const uint8_t t0 = t[0];
            t[0] = static_cast<uint8_t>(T.sbox[t[1]] ^ rcon);
            t[1] = T.sbox[t[2]];
            t[2] = T.sbox[t[3]];
            t[3] = T.sbox[t0];
            rcon = xtime(rcon);
        } else if (i % nk == 4) {
            // The additional SubWord of 256-bit keys, halfway through each group of eight words,
            // first at i = 12.
            for (auto& b : t) b = T.sbox[b];
        }
        for (int j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
    }

    // The outermost round keys are copied unchanged, since they are not combined with an
    // InvMixColumns step.
    std::memcpy(k.dec[0], k.enc[AES256_ROUNDS], AES_BLOCK);
    std::memcpy(k.dec[AES256_ROUNDS], k.enc[0], AES_BLOCK);
    // dec[1] comes from enc[13], and dec[13] from enc[1]. The `td` tables already include
    // InvMixColumns, so a key XORed in after the lookup must have gone through the same linear
    // map.
    for (int r = 1; r < AES256_ROUNDS; ++r) {
        const uint8_t* src = k.enc[AES256_ROUNDS - r];
        uint8_t* dst = k.dec[r];
        for (int c = 0; c < 4; ++c) {
            const uint8_t* a = src + 4 * c;
            dst[4 * c + 0] = gmul(a[0], 14) ^ gmul(a[1], 11) ^ gmul(a[2], 13) ^ gmul(a[3], 9);
            dst[4 * c + 1] = gmul(a[0], 9) ^ gmul(a[1], 14) ^ gmul(a[2], 11) ^ gmul(a[3], 13);
            dst[4 * c + 2] = gmul(a[0], 13) ^ gmul(a[1], 9) ^ gmul(a[2], 14) ^ gmul(a[3], 11);
            dst[4 * c + 3] = gmul(a[0], 11) ^ gmul(a[1], 13) ^ gmul(a[2], 9) ^ gmul(a[3], 14);
        }
    }
}

// `explicit_bzero` is used because a plain memset of memory that is not read again may be
// optimized away.
void aes256_wipe(aes256_key& k) { explicit_bzero(&k, sizeof k); }

// The input is loaded completely into s before anything is stored, which is what lets in and out
// be the same buffer. Each full round does SubBytes, ShiftRows and MixColumns in four lookups per
// column, then adds the round key.
void aes256_encrypt_block_portable(const aes256_key& k, const uint8_t in[AES_BLOCK], uint8_t out[AES_BLOCK]) {
    uint32_t s[4], t[4];
    for (int c = 0; c < 4; ++c) s[c] = load_be(in + 4 * c) ^ load_be(k.enc[0] + 4 * c);
    for (int r = 1; r < AES256_ROUNDS; ++r) {
        // ShiftRows moves row i of column c+i into column c.
        for (int c = 0; c < 4; ++c)
            t[c] = T.te[0][byte_of(s[c], 0)] ^ T.te[1][byte_of(s[(c + 1) & 3], 1)] ^
                   T.te[2][byte_of(s[(c + 2) & 3], 2)] ^ T.te[3][byte_of(s[(c + 3) & 3], 3)] ^
                   load_be(k.enc[r] + 4 * c);
        // The new state is built in t because each column reads all four old columns; updating s
        // in place would mix rounds.
        std::memcpy(s, t, sizeof s);
    }
    // The last round has no MixColumns, so it uses the bare S-box instead of `te`.
    for (int c = 0; c < 4; ++c) {
        const uint32_t v = uint32_t{T.sbox[byte_of(s[c], 0)]} << 24 | uint32_t{T.sbox[byte_of(s[(c + 1) & 3], 1)]} << 16 |
                           uint32_t{T.sbox[byte_of(s[(c + 2) & 3], 2)]} << 8 | T.sbox[byte_of(s[(c + 3) & 3], 3)];
        store_be(out + 4 * c, v ^ load_be(k.enc[AES256_ROUNDS] + 4 * c));
    }
}

// Mirrors the encryption with `td` and the `dec` keys taken in ascending order. Rows shift the
// other way: (c + 3) & 3 is column c - 1 modulo 4, so column 0 takes its row 1 byte from column 3.
void aes256_decrypt_block_portable(const aes256_key& k, const uint8_t in[AES_BLOCK], uint8_t out[AES_BLOCK]) {
    uint32_t s[4], t[4];
    for (int c = 0; c < 4; ++c) s[c] = load_be(in + 4 * c) ^ load_be(k.dec[0] + 4 * c);
    for (int r = 1; r < AES256_ROUNDS; ++r) {
        // InvShiftRows moves row i of column c-i into column c.
        for (int c = 0; c < 4; ++c)
            t[c] = T.td[0][byte_of(s[c], 0)] ^ T.td[1][byte_of(s[(c + 3) & 3], 1)] ^
                   T.td[2][byte_of(s[(c + 2) & 3], 2)] ^ T.td[3][byte_of(s[(c + 1) & 3], 3)] ^
                   load_be(k.dec[r] + 4 * c);
        std::memcpy(s, t, sizeof s);
    }
    // As in encryption, the last round leaves out the column mixing and uses `inv_sbox` directly.
    for (int c = 0; c < 4; ++c) {
        const uint32_t v = uint32_t{T.inv_sbox[byte_of(s[c], 0)]} << 24 |
                           uint32_t{T.inv_sbox[byte_of(s[(c + 3) & 3], 1)]} << 16 |
                           uint32_t{T.inv_sbox[byte_of(s[(c + 2) & 3], 2)]} << 8 |
                           T.inv_sbox[byte_of(s[(c + 1) & 3], 3)];
        store_be(out + 4 * c, v ^ load_be(k.dec[AES256_ROUNDS] + 4 * c));
    }
}

aes_impl aes_cpu_best() {
    // A function-local static is initialized once even when several threads arrive together.
    static const aes_impl best = detect_best();
    return best;
}

// Relaxed order is enough because the limit is a single number that publishes no other data.
void aes_force_impl(aes_impl highest) { g_highest.store(static_cast<int>(highest), std::memory_order_relaxed); }

aes_impl aes_impl_now() {
    // The lower of the two wins, which relies on the enum being ordered from slowest to fastest. A
    // limit of `vaes` on a processor whose best is `ni` still gives `ni`, so a forced value cannot
    // select unsupported instructions.
    const int best = static_cast<int>(aes_cpu_best()), limit = g_highest.load(std::memory_order_relaxed);
    return static_cast<aes_impl>(best < limit ? best : limit);
}
