/*
 * Computes SHA-256 for one message or for two of equal length in step. The single digest passes
 * its input through feed_, while the pair keeps one byte count and two buffers of its own, since
 * both messages always stand at the same offset. Both end in block functions chosen by
 * hash_use_sha_ni(), and both reset after writing a digest. The single digest can also be saved as
 * text fields and restored, which replaces its whole state.
 */
#include "libpal/hash/sha256.h"

#include "liblog/log2.h"

using namespace pal_hash_detail;

alignas(64) const uint32_t pal_sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline void sha256_blocks(uint32_t st[8], const uint8_t* p, std::size_t n) {
    if (hash_use_sha_ni())
        pal_sha256_blocks_ni(st, p, n);
    else
        pal_sha256_blocks_portable(st, p, n);
}

// Both messages must have n whole blocks. The portable branch simply runs them one after the
// other, which gives the same states because neither depends on the other.
inline void sha256_blocks_x2(uint32_t sa[8], const uint8_t* pa, uint32_t sb[8], const uint8_t* pb, std::size_t n) {
    if (hash_use_sha_ni()) {
        pal_sha256_blocks_ni_x2(sa, pa, sb, pb, n);
    } else {
        pal_sha256_blocks_portable(sa, pa, n);
        pal_sha256_blocks_portable(sb, pb, n);
    }
}

// The pending bytes of a message of `total` bytes, padded: one or two blocks.
struct sha256_tail {
    uint8_t buf[128] = {};
    std::size_t blocks = 0;

    // The marker byte and the 8-byte length must fit after the pending bytes: 55 pending need 55 +
    // 1 + 8 = 64 bytes, one block, while 56 need 65 and so two. The length goes into the last 8
    // bytes of the last block; the gap before it is already zero from the initialiser of buf.
    sha256_tail(const uint8_t* pending, uint64_t total) {
        std::size_t rest = static_cast<std::size_t>(total % 64);
        std::memcpy(buf, pending, rest);
        buf[rest] = 0x80;
        blocks = rest + 1 + 8 <= 64 ? 1 : 2;
        store_be64(buf + 64 * blocks - 8, total << 3);
    }
};

}  // namespace

// The buffers keep their old bytes: with bytes_ at 0 none of them counts as pending.
void pl_sha256_pair::reset() {
    std::copy(std::begin(kInit), std::end(kInit), state_a_);
    std::copy(std::begin(kInit), std::end(kInit), state_b_);
    bytes_ = 0;
}

void pl_sha256_pair::update(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    const uint8_t* pa = a.data();
    const uint8_t* pb = b.data();
    std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return;  // an empty span may have no address to copy from
    // Taken before bytes_ grows, as it is the fill level of the buffers before this call.
    std::size_t have = static_cast<std::size_t>(bytes_ % 64);
    bytes_ += n;
    // Top up the started block first. With 60 bytes pending and 200 new ones, 4 complete the
    // buffered block, the next 192 are hashed as three blocks straight from the input, and the
    // last 4 are buffered.
    if (have != 0) {
        std::size_t take = std::min(n, 64 - have);
        std::memcpy(buf_a_ + have, pa, take);
        std::memcpy(buf_b_ + have, pb, take);
        pa += take;
        pb += take;
        n -= take;
        // Still no full block: the new bytes are stored and counted, so nothing is left to do.
        if (have + take < 64) return;
        sha256_blocks_x2(state_a_, buf_a_, state_b_, buf_b_, 1);
    }
    sha256_blocks_x2(state_a_, pa, state_b_, pb, n / 64);
    std::size_t rest = n % 64;
    // pa and pb were not moved past the whole blocks, hence + n - rest. No earlier byte is pending
    // here, so the remainder goes to the start of each buffer.
    std::memcpy(buf_a_, pa + n - rest, rest);
    std::memcpy(buf_b_, pb + n - rest, rest);
}

void pl_sha256_pair::final(std::span<uint8_t, 32> out_a, std::span<uint8_t, 32> out_b) {
    // Equal lengths give tails of the same number of blocks.
    sha256_tail ta(buf_a_, bytes_), tb(buf_b_, bytes_);
    sha256_blocks_x2(state_a_, ta.buf, state_b_, tb.buf, ta.blocks);
    for (int i = 0; i < 8; ++i) {
        store_be32(out_a.data() + 4 * i, state_a_[i]);
        store_be32(out_b.data() + 4 * i, state_b_[i]);
    }
    reset();
}

void pal_sha256_pair(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, 32> out_a,
                     std::span<uint8_t, 32> out_b) {
    // Messages of different lengths cannot share one byte count and block count, so each gets its
    // own digest.
    if (a.size() != b.size()) {
        pl_sha256 da, db;
        da.update(a);
        db.update(b);
        (void)da.final(out_a);
        (void)db.final(out_b);
        return;
    }
    pl_sha256_pair pair;
    pair.update(a, b);
    pair.final(out_a, out_b);
}

#define S256_S0(x) (std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22))
#define S256_S1(x) (std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25))
// The lower-case pair serves the schedule, the upper-case pair the rounds. Their last term is a
// shift, not a rotation, so the low bits drop out.
#define S256_s0(x) (std::rotr(x, 7) ^ std::rotr(x, 18) ^ ((x) >> 3))
#define S256_s1(x) (std::rotr(x, 17) ^ std::rotr(x, 19) ^ ((x) >> 10))
// Ring of 16 schedule words, as for SHA-1.
#define S256_W(t)                                                                               \
    (w[(t) & 15] += S256_s1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + S256_s0(w[((t) + 1) & 15]))
// One round with the variables renamed instead of moved: h receives the new
// a, d the new e.
#define S256_R(a, b, c, d, e, f, g, h, t, W)                                               \
    do {                                                                                    \
        uint32_t t1 = h + S256_S1(e) + (((f ^ g) & e) ^ g) + pal_sha256_k[t] + (W);         \
        d += t1;                                                                            \
        h = t1 + S256_S0(a) + ((a & b) | (c & (a | b)));                                    \
    } while (0)
// Wm is the name of a macro, so one body serves both loaded and scheduled words. S256_R must
// expand its W argument exactly once, because S256_W adds into the ring and a second expansion
// would change the word again. After eight rounds the names are back in their first places, so
// groups can follow each other unchanged.
#define S256_8(t, Wm)                                       \
    S256_R(a, b, c, d, e, f, g, h, (t), Wm(t));             \
    S256_R(h, a, b, c, d, e, f, g, (t) + 1, Wm((t) + 1));   \
    S256_R(g, h, a, b, c, d, e, f, (t) + 2, Wm((t) + 2));   \
    S256_R(f, g, h, a, b, c, d, e, (t) + 3, Wm((t) + 3));   \
    S256_R(e, f, g, h, a, b, c, d, (t) + 4, Wm((t) + 4));   \
    S256_R(d, e, f, g, h, a, b, c, (t) + 5, Wm((t) + 5));   \
    S256_R(c, d, e, f, g, h, a, b, (t) + 6, Wm((t) + 6));   \
    S256_R(b, c, d, e, f, g, h, a, (t) + 7, Wm((t) + 7))
#define S256_WLOAD(t) w[t]

void pal_sha256_blocks_portable(uint32_t st[8], const uint8_t* p, std::size_t n) {
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; n != 0; --n, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
        S256_8(0, S256_WLOAD);
        S256_8(8, S256_WLOAD);
        S256_8(16, S256_W);
        S256_8(24, S256_W);
        S256_8(32, S256_W);
        S256_8(40, S256_W);
        S256_8(48, S256_W);
        S256_8(56, S256_W);
        // Adds the state from before the block and reloads the working variables in one step, so
        // st and a to h agree at the start of the next block.
        a = st[0] += a;
        b = st[1] += b;
        c = st[2] += c;
        d = st[3] += d;
        e = st[4] += e;
        f = st[5] += f;
        g = st[6] += g;
        h = st[7] += h;
    }
}

void pl_sha256::reset() {
    std::copy(std::begin(kInit), std::end(kInit), state_);
    feed_ = {};
}

void pl_sha256::update(std::span<const uint8_t> data) {
    feed_.update(data, [this](const uint8_t* p, std::size_t n) { sha256_blocks(state_, p, n); });
}

// Fails only on a buffer under 32 bytes, and then before padding, so the state is kept.
bool pl_sha256::final(std::span<uint8_t> out) {
    if (out.size() < kSize) return false;
    uint8_t len[8];
    store_be64(len, feed_.bytes << 3);
    feed_.pad(len, [this](const uint8_t* p, std::size_t n) { sha256_blocks(state_, p, n); });
    for (int i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state_[i]);
    reset();
    return true;
}

std::array<uint8_t, pl_sha256::kSize> pl_sha256::final() {
    std::array<uint8_t, kSize> d;
    (void)final(std::span<uint8_t>(d));
    return d;
}

void pl_sha256::get_ctx(std::string& out) const {
    field_writer w(out);
    // Unlike SHA-1, the length comes first and as a single field; set_ctx depends on this order.
    w.put(feed_.bytes << 3);
    for (uint32_t s : state_) w.put(s);
    w.put(feed_.pending());
    feed_.put_buffer(w);
}

bool pl_sha256::set_ctx(std::string_view fields) {
    uint64_t f[kFields];
    bool ok = parse_fields(fields, f);
    // Field 9 is left out of both range loops because it is compared with the length instead: 800
    // bits are 100 bytes, so it must be 36. The ok test in each loop keeps fields from being
    // examined after a failed parse.
    for (std::size_t i = 1; ok && i < 9; ++i) ok = f[i] <= 0xffffffff;
    for (std::size_t i = 10; ok && i < kFields; ++i) ok = f[i] <= 0xff;
    // The pending count is redundant with the length; a text where they
    // disagree was not written by a consistent state.
    if (!ok || f[0] % 8 != 0 || f[9] != (f[0] >> 3) % 64) {
        // The precision bounds the print, as a string_view need not end in a null byte.
        LOGE("hash", "pl_sha256_set_ctx [%.*s] failed\n", static_cast<int>(fields.size()), fields.data());
        return false;
    }
    // Reached only after all checks, so a refused text changes nothing. The pending count is not
    // stored, since it follows from bytes.
    feed_.bytes = f[0] >> 3;
    for (int i = 0; i < 8; ++i) state_[i] = static_cast<uint32_t>(f[1 + i]);
    for (std::size_t i = 0; i < 64; ++i) feed_.buf[i] = static_cast<uint8_t>(f[10 + i]);
    return true;
}
