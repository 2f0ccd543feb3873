/*
 * Computes SM3 digests of data fed in pieces, and saves and restores a half-finished computation
 * as text fields. update and final pass bytes through feed_, which calls back into sm3_blocks with
 * runs of 64-byte blocks, and sm3_blocks mixes them into state_. final pads, writes the eight
 * words big-endian and resets, so one object can serve message after message. The round macros
 * rely on names at their place of use: w, kT and, for SM3_4, the variables a to h.
 */
#include "libpal/hash/sm3.h"

#include "liblog/log2.h"

using namespace pal_hash_detail;

namespace {

constexpr uint32_t kInit[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                               0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

// T_j rotated left by j mod 32, as every round uses it.
constexpr auto kT = [] {
    std::array<uint32_t, 64> t{};
    for (int j = 0; j < 64; ++j) t[j] = std::rotl(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
    return t;
}();

inline uint32_t p0(uint32_t x) { return x ^ std::rotl(x, 9) ^ std::rotl(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ std::rotl(x, 15) ^ std::rotl(x, 23); }

}  // namespace

#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
// Majority, bit by bit: the result is 1 where at least two of x, y and z are 1.
#define SM3_FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
// Choice without a branch: where a bit of x is 1 the xor with z cancels and y remains, elsewhere z
// remains.
#define SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
// One round with renamed variables: d receives the new a, h the new e; b
// and f are rotated in place (they become c and g).
#define SM3_E(k) \
    (w[k] = p1(w[(k) - 16] ^ w[(k) - 9] ^ std::rotl(w[(k) - 3], 15)) ^ std::rotl(w[(k) - 13], 7) ^ w[(k) - 6])
// Round j reads w[j + 4], so that word must be made first. Round 12 makes w[16] from words 0, 3,
// 7, 10 and 13, and round 63 makes the last one, w[67].
#define SM3_R(a, b, c, d, e, f, g, h, j, FF, GG)                      \
    do {                                                               \
        if ((j) + 4 >= 16 && (j) + 4 < 68) SM3_E((j) + 4);             \
        uint32_t a12 = std::rotl(a, 12);                               \
        uint32_t ss1 = std::rotl(a12 + e + kT[j], 7);                  \
        uint32_t ss2 = ss1 ^ a12;                                      \
        uint32_t tt1 = FF(a, b, c) + d + ss2 + (w[j] ^ w[(j) + 4]);    \
        uint32_t tt2 = GG(e, f, g) + h + ss1 + w[j];                   \
        b = std::rotl(b, 9);                                           \
        f = std::rotl(f, 19);                                          \
        d = tt1;                                                       \
        h = p0(tt2);                                                   \
    } while (0)
// Each round passes the names shifted by one place instead of moving eight values. After four
// rounds every name is back in its own role, so calls can follow one another as long as j advances
// by 4.
#define SM3_4(j, FF, GG)                                  \
    SM3_R(a, b, c, d, e, f, g, h, (j), FF, GG);           \
    SM3_R(d, a, b, c, h, e, f, g, (j) + 1, FF, GG);       \
    SM3_R(c, d, a, b, g, h, e, f, (j) + 2, FF, GG);       \
    SM3_R(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

namespace {

// Runs n blocks of 64 bytes from p through the compression; with n zero, st keeps its value.
void sm3_blocks(uint32_t st[8], const uint8_t* p, std::size_t n) {
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; n != 0; --n, p += 64) {
        uint32_t w[68];
        for (int j = 0; j < 16; ++j) w[j] = load_be32(p + 4 * j);
        // Words 16..67 are expanded inside the rounds, each four rounds
        // before its first use: a separate expansion loop gets vectorised
        // into slower code than the scalar chain.
        SM3_4(0, SM3_FF0, SM3_GG0);
        SM3_4(4, SM3_FF0, SM3_GG0);
        SM3_4(8, SM3_FF0, SM3_GG0);
        SM3_4(12, SM3_FF0, SM3_GG0);
        SM3_4(16, SM3_FF1, SM3_GG1);
        SM3_4(20, SM3_FF1, SM3_GG1);
        SM3_4(24, SM3_FF1, SM3_GG1);
        SM3_4(28, SM3_FF1, SM3_GG1);
        SM3_4(32, SM3_FF1, SM3_GG1);
        SM3_4(36, SM3_FF1, SM3_GG1);
        SM3_4(40, SM3_FF1, SM3_GG1);
        SM3_4(44, SM3_FF1, SM3_GG1);
        SM3_4(48, SM3_FF1, SM3_GG1);
        SM3_4(52, SM3_FF1, SM3_GG1);
        SM3_4(56, SM3_FF1, SM3_GG1);
        SM3_4(60, SM3_FF1, SM3_GG1);
        // SM3 chains by xor, not by addition as SHA-256 does. Each line updates st and also
        // reloads the working variable for the next block.
        a = st[0] ^= a;
        b = st[1] ^= b;
        c = st[2] ^= c;
        d = st[3] ^= d;
        e = st[4] ^= e;
        f = st[5] ^= f;
        g = st[6] ^= g;
        h = st[7] ^= h;
    }
}

}  // namespace

void pl_sm3::reset() {
    std::copy(std::begin(kInit), std::end(kInit), state_);
    feed_ = {};
}

void pl_sm3::update(std::span<const uint8_t> data) {
    feed_.update(data, [this](const uint8_t* p, std::size_t n) { sm3_blocks(state_, p, n); });
}

// A short out is refused before anything changes, so the caller can try again with a larger one.
bool pl_sm3::final(std::span<uint8_t> out) {
    if (out.size() < kSize) return false;
    uint8_t len[8];
    // The padding carries the length in bits: 3 bytes give 24.
    store_be64(len, feed_.bytes << 3);
    feed_.pad(len, [this](const uint8_t* p, std::size_t n) { sm3_blocks(state_, p, n); });
    for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state_[i]);
    reset();
    return true;
}

std::array<uint8_t, pl_sm3::kSize> pl_sm3::final() {
    std::array<uint8_t, kSize> d;
    (void)final(std::span<uint8_t>(d));
    return d;
}

void pl_sm3::get_ctx(std::string& out) const {
    field_writer w(out);
    w.put(feed_.bytes & 0xffffffff);
    w.put(feed_.bytes >> 32);
    for (uint32_t s : state_) w.put(s);
    feed_.put_buffer(w);
}

// Members are written only after every field has passed, so a rejected text leaves the running
// computation as it was.
bool pl_sm3::set_ctx(std::string_view fields) {
    uint64_t f[kFields];
    bool ok = parse_fields(fields, f);
    for (std::size_t i = 0; ok && i < 10; ++i) ok = f[i] <= 0xffffffff;
    for (std::size_t i = 10; ok && i < kFields; ++i) ok = f[i] <= 0xff;
    if (!ok) {
        LOGE("hash", "pl_sm3_set_ctx [%.*s] failed\n", static_cast<int>(fields.size()), fields.data());
        return false;
    }
    // With f[0] = 5 and f[1] = 1 the length is 4294967301 bytes.
    feed_.bytes = f[0] | f[1] << 32;
    for (int i = 0; i < 8; ++i) state_[i] = static_cast<uint32_t>(f[2 + i]);
    for (std::size_t i = 0; i < 64; ++i) feed_.buf[i] = static_cast<uint8_t>(f[10 + i]);
    return true;
}
