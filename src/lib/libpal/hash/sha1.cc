/*
 * Computes SHA-1 over a message that arrives in pieces. Input goes through feed_, which hands
 * 64-byte blocks to a lambda that folds them into state_; final pads the pending bytes, writes
 * state_ out big-endian and resets the object for the next message. get_ctx and set_ctx turn a
 * half-done digest into text fields and back, so that hashing can go on from the same point.
 */
#include "libpal/hash/sha1.h"

#include "liblog/log2.h"

using namespace pal_hash_detail;

namespace {

constexpr uint32_t kInit[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

inline void sha1_blocks(uint32_t st[5], const uint8_t* p, std::size_t n) {
    if (hash_use_sha_ni())
        pal_sha1_blocks_ni(st, p, n);
    else
        pal_sha1_blocks_portable(st, p, n);
}

}  // namespace

// The message schedule lives in a ring of 16 words: W[t] for t >= 16 replaces
// W[t-16], which is its last reader.
#define SHA1_W(t) (w[(t) & 15] = std::rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
// (b & (c ^ d)) ^ d takes each bit from c where b is 1 and from d where b is 0. A round changes
// only e and b (and the ring, once words are scheduled); renaming the arguments of the next round
// stands in for moving the five variables.
#define SHA1_R0(a, b, c, d, e, t) \
    e += std::rotl(a, 5) + ((b & (c ^ d)) ^ d) + 0x5a827999 + w[t]; b = std::rotl(b, 30)
// From round 16 on the word has to be made first: round 16 fills slot 0 from slots 13, 8, 2 and 0.
#define SHA1_R1(a, b, c, d, e, t) \
    e += std::rotl(a, 5) + ((b & (c ^ d)) ^ d) + 0x5a827999 + SHA1_W(t); b = std::rotl(b, 30)
#define SHA1_R2(a, b, c, d, e, t) \
    e += std::rotl(a, 5) + (b ^ c ^ d) + 0x6ed9eba1 + SHA1_W(t); b = std::rotl(b, 30)
// A bitwise majority of b, c and d: the two terms never share a set bit, so their sum carries
// nothing.
#define SHA1_R3(a, b, c, d, e, t) \
    e += std::rotl(a, 5) + ((b & c) + (d & (b ^ c))) + 0x8f1bbcdc + SHA1_W(t); b = std::rotl(b, 30)
#define SHA1_R4(a, b, c, d, e, t) \
    e += std::rotl(a, 5) + (b ^ c ^ d) + 0xca62c1d6 + SHA1_W(t); b = std::rotl(b, 30)
#define SHA1_5(R, t)          \
    R(a, b, c, d, e, (t));     \
    R(e, a, b, c, d, (t) + 1); \
    R(d, e, a, b, c, (t) + 2); \
    R(c, d, e, a, b, (t) + 3); \
    R(b, c, d, e, a, (t) + 4)

void pal_sha1_blocks_portable(uint32_t st[5], const uint8_t* p, std::size_t n) {
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    for (; n != 0; --n, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
        const uint32_t sa = a, sb = b, sc = c, sd = d, se = e;
        SHA1_5(SHA1_R0, 0);
        SHA1_5(SHA1_R0, 5);
        SHA1_5(SHA1_R0, 10);
        // Rounds 15 to 19 are written out because the switch from loaded to scheduled words falls
        // inside this group of five.
        SHA1_R0(a, b, c, d, e, 15);
        SHA1_R1(e, a, b, c, d, 16);
        SHA1_R1(d, e, a, b, c, 17);
        SHA1_R1(c, d, e, a, b, 18);
        SHA1_R1(b, c, d, e, a, 19);
        SHA1_5(SHA1_R2, 20);
        SHA1_5(SHA1_R2, 25);
        SHA1_5(SHA1_R2, 30);
        SHA1_5(SHA1_R2, 35);
        SHA1_5(SHA1_R3, 40);
        SHA1_5(SHA1_R3, 45);
        SHA1_5(SHA1_R3, 50);
        SHA1_5(SHA1_R3, 55);
        SHA1_5(SHA1_R4, 60);
        SHA1_5(SHA1_R4, 65);
        SHA1_5(SHA1_R4, 70);
        SHA1_5(SHA1_R4, 75);
        a += sa;
        b += sb;
        c += sc;
        d += sd;
        e += se;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
    st[4] = e;
}

void pl_sha1::reset() {
    std::copy(std::begin(kInit), std::end(kInit), state_);
    feed_ = {};
}

void pl_sha1::update(std::span<const uint8_t> data) {
    feed_.update(data, [this](const uint8_t* p, std::size_t n) { sha1_blocks(state_, p, n); });
}

// A short buffer is refused before any padding, so the digest in progress survives and final can
// be called again.
bool pl_sha1::final(std::span<uint8_t> out) {
    if (out.size() < kSize) return false;
    uint8_t len[8];
    store_be64(len, feed_.bytes << 3);
    feed_.pad(len, [this](const uint8_t* p, std::size_t n) { sha1_blocks(state_, p, n); });
    for (int i = 0; i < 5; ++i) store_be32(out.data() + 4 * i, state_[i]);
    reset();
    return true;
}

std::array<uint8_t, pl_sha1::kSize> pl_sha1::final() {
    std::array<uint8_t, kSize> d;
    (void)final(std::span<uint8_t>(d));
    return d;
}

void pl_sha1::get_ctx(std::string& out) const {
    field_writer w(out);
    for (uint32_t s : state_) w.put(s);
    uint64_t bits = feed_.bytes << 3;
    w.put(bits & 0xffffffff);
    w.put(bits >> 32);
    feed_.put_buffer(w);
}

// Fields are checked before the first member is written, so a rejected text leaves the digest as
// it was.
bool pl_sha1::set_ctx(std::string_view fields) {
    uint64_t f[kFields];
    bool ok = parse_fields(fields, f);
    for (std::size_t i = 0; ok && i < 7; ++i) ok = f[i] <= 0xffffffff;
    for (std::size_t i = 7; ok && i < kFields; ++i) ok = f[i] <= 0xff;
    // Low word 8 and high word 1 give 2^32 + 8 bits: 536870913 bytes, one of them pending.
    uint64_t bits = ok ? (f[5] | f[6] << 32) : 0;
    if (!ok || bits % 8 != 0) {
        LOGE("hash", "pl_sha1_set_ctx [%.*s] failed\n", static_cast<int>(fields.size()), fields.data());
        return false;
    }
    for (int i = 0; i < 5; ++i) state_[i] = static_cast<uint32_t>(f[i]);
    feed_.bytes = bits >> 3;
    for (std::size_t i = 0; i < 64; ++i) feed_.buf[i] = static_cast<uint8_t>(f[7 + i]);
    return true;
}
