// SHA-256 (FIPS 180-4).
//
// Saved state fields (74): the message length in bits as one 64-bit number;
// the 8 state words; the number of pending bytes; the 64 buffer bytes,
// pending bytes first. The pending count must equal bit length / 8 mod 64.
//
// Whole blocks go through the processor's SHA instructions when
// hash_use_sha_ni() says so, else through portable code; both give the same
// states.
#pragma once

#include <array>

#include "libpal/hash/digest.h"
#include "libpal/hash/digest_detail.h"

class pl_sha256 final : public hash_digest {
public:
    static constexpr std::size_t kSize = 32;
    static constexpr std::size_t kFields = 74;

    pl_sha256() { reset(); }

    uint32_t algo() const override { return 0x10; }
    std::size_t size() const override { return kSize; }
    void reset() override;
    void update(std::span<const uint8_t> data) override;
    using hash_digest::final;
    [[nodiscard]] bool final(std::span<uint8_t> out) override;
    std::array<uint8_t, kSize> final();
    using hash_digest::get_ctx;
    void get_ctx(std::string& out) const override;
    [[nodiscard]] bool set_ctx(std::string_view fields) override;

private:
    uint32_t state_[8];
    pal_hash_detail::block_feed<64> feed_;
};

// Two SHA-256 messages hashed side by side, fed in steps of the same
// length (a.size() == b.size() in every update); the digests are those of
// two pl_sha256. On the SHA instructions the two interleave: each
// instruction waits for the one before in its own message only, so two
// messages take little longer than one.
class pl_sha256_pair {
public:
    pl_sha256_pair() { reset(); }
    void reset();
    void update(std::span<const uint8_t> a, std::span<const uint8_t> b);
    // Writes both digests and resets.
    void final(std::span<uint8_t, 32> out_a, std::span<uint8_t, 32> out_b);

private:
    uint32_t state_a_[8];
    uint32_t state_b_[8];
    uint64_t bytes_;  // of each message; the first bytes_ % 64 of each buffer are pending
    uint8_t buf_a_[64];
    uint8_t buf_b_[64];
};

// The SHA-256 digests of two messages; side by side when their lengths are
// equal.
void pal_sha256_pair(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, 32> out_a,
                     std::span<uint8_t, 32> out_b);

// Block functions: n blocks of 64 bytes at p; the _x2 ones n blocks of each
// of two messages.
void pal_sha256_blocks_portable(uint32_t state[8], const uint8_t* p, std::size_t n);
void pal_sha256_blocks_ni(uint32_t state[8], const uint8_t* p, std::size_t n);
void pal_sha256_blocks_ni_x2(uint32_t state_a[8], const uint8_t* pa, uint32_t state_b[8], const uint8_t* pb,
                             std::size_t n);

// The 64 round constants, aligned for vector loads.
alignas(64) extern const uint32_t pal_sha256_k[64];
