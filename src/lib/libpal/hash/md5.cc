/*
 * Computes MD5 over data fed in pieces. The feed buffer collects partial blocks and hands whole
 * ones to md5_blocks, which advances the four state words; final pads, writes those words out and
 * starts over. The same words, the bit count and the buffer make up the saved text, so get_ctx and
 * set_ctx must agree on the field order.
 */
#include "libpal/hash/md5.h"

#include "liblog/log2.h"

using namespace pal_hash_detail;

namespace {

constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

inline uint32_t rol(uint32_t x, int n) { return std::rotl(x, n); }

// The four auxiliary functions of RFC 1321 in forms that need fewer
// operations: F and G select bits, so they can be written with xor/and and,
// for G, as a sum of two disjoint masks.
#define MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One step updates only a; callers rotate the register names from step to step instead of moving
// values. The macro reads w from the scope where it is expanded.
#define MD5_STEP(f, a, b, c, d, k, s, t) a = b + rol(a + f(b, c, d) + w[k] + (t), s)

// Compresses n consecutive 64-byte blocks. The chaining values stay in locals across the blocks
// and are stored back to st once, after the last one.
void md5_blocks(uint32_t st[4], const uint8_t* p, std::size_t n) {
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (; n != 0; --n, p += 64) {
        uint32_t w[16];
        // Words are little-endian whatever the host, and p may have any alignment because
        // load_le32 copies the bytes.
        for (int i = 0; i < 16; ++i) w[i] = load_le32(p + 4 * i);
        // Kept for the additions after the last round, which make the block function hard to run
        // backwards.
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        // Round 1 takes the message words in order, with rotations 7, 12, 17 and 22.
        MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478);
        MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756);
        MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070db);
        MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceee);
        MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0faf);
        MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62a);
        MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613);
        MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501);
        MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8);
        MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7af);
        MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1);
        MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7be);
        MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122);
        MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193);
        MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438e);
        MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821);

        // Round 2 takes word (5i + 1) mod 16 at step i: 1, 6, 11, 0 and so on.
        MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562);
        MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340);
        MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51);
        MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
        MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105d);
        MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453);
        MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681);
        MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
        MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6);
        MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6);
        MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87);
        MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14ed);
        MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905);
        MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8);
        MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9);
        MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8a);

        // Round 3 takes word (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
        MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942);
        MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681);
        MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122);
        MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380c);
        MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44);
        MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9);
        MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60);
        MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70);
        MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6);
        MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fa);
        MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085);
        MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05);
        MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039);
        MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5);
        MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8);
        MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665);

        // Round 4 takes word 7i mod 16: 0, 7, 14, 5 and so on.
        MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244);
        MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97);
        MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7);
        MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039);
        MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3);
        MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92);
        MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47d);
        MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1);
        MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4f);
        MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
        MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314);
        MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1);
        MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82);
        MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235);
        MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
        MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391);

        a += sa;
        b += sb;
        c += sc;
        d += sd;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
}

}  // namespace

void pl_md5::reset() {
    std::copy(std::begin(kInit), std::end(kInit), state_);
    feed_ = {};
}

void pl_md5::update(std::span<const uint8_t> data) {
    // The block pointer is either the feed's own buffer, for a completed partial block, or the
    // caller's data, which is then compressed without a copy.
    feed_.update(data, [this](const uint8_t* p, std::size_t n) { md5_blocks(state_, p, n); });
}

bool pl_md5::final(std::span<uint8_t> out) {
    if (out.size() < kSize) return false;
    uint8_t len[8];
    // MD5 stores the length in bits modulo 2^64, so losing the top three bits in the shift is
    // correct. The value is taken before padding and counts only the data.
    store_le64(len, feed_.bytes << 3);
    // Padding may take one block or two. With 55 bytes pending, the 0x80 byte and the 8-byte
    // length just fill one block; with 56 the length no longer fits and goes into a second.
    feed_.pad(len, [this](const uint8_t* p, std::size_t n) { md5_blocks(state_, p, n); });
    for (int i = 0; i < 4; ++i) store_le32(out.data() + 4 * i, state_[i]);
    reset();
    return true;
}

// The array is exactly kSize bytes, so the size check in the other overload cannot fail and every
// byte gets written. The object is reset here as well.
std::array<uint8_t, pl_md5::kSize> pl_md5::final() {
    std::array<uint8_t, kSize> d;
    (void)final(std::span<uint8_t>(d));
    return d;
}

// Fields 0-3 are the state words, 4 and 5 the low and high halves of the bit count, and 6-69 the
// buffer bytes. After 3 bytes of input, fields 4 and 5 read "18" and "0".
void pl_md5::get_ctx(std::string& out) const {
    field_writer w(out);
    for (uint32_t s : state_) w.put(s);
    uint64_t bits = feed_.bytes << 3;
    w.put(bits & 0xffffffff);
    w.put(bits >> 32);
    feed_.put_buffer(w);
}

// Everything is checked in the local array before any member changes, so a rejected text leaves
// the running digest intact.
bool pl_md5::set_ctx(std::string_view fields) {
    uint64_t f[kFields];
    bool ok = parse_fields(fields, f);
    for (std::size_t i = 0; ok && i < 6; ++i) ok = f[i] <= 0xffffffff;
    for (std::size_t i = 6; ok && i < kFields; ++i) ok = f[i] <= 0xff;
    // The shift binds tighter than the or, so f[5] supplies the upper 32 bits. A count such as 0xc
    // is refused below, since it is no whole number of bytes.
    uint64_t bits = ok ? (f[4] | f[5] << 32) : 0;
    if (!ok || bits % 8 != 0) {
        LOGE("hash", "pl_md5_set_ctx [%.*s] failed\n", static_cast<int>(fields.size()), fields.data());
        return false;
    }
    for (int i = 0; i < 4; ++i) state_[i] = static_cast<uint32_t>(f[i]);
    // The byte count also fixes how many buffer bytes are pending: 0x218 bits are 67 bytes, so 3
    // are pending. The remaining buffer bytes are loaded too, but they are overwritten before they
    // are ever compressed.
    feed_.bytes = bits >> 3;
    for (std::size_t i = 0; i < 64; ++i) feed_.buf[i] = static_cast<uint8_t>(f[6 + i]);
    return true;
}
