// SHA-512 (FIPS 180-4).
//
// Saved state fields (138): the 8 state words of 64 bits; the message length
// in bits as a 64-bit low word and a 64-bit high word; the 128 buffer bytes,
// pending bytes first, their number being bit length / 8 mod 128.
#pragma once

#include <array>

#include "libpal/hash/digest.h"
#include "libpal/hash/digest_detail.h"

class pl_sha512 final : public hash_digest {
public:
    static constexpr std::size_t kSize = 64;
    static constexpr std::size_t kFields = 138;

    pl_sha512() { reset(); }

    uint32_t algo() const override { return 0x40; }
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
    uint64_t state_[8];
    // Byte count: a length of 2^64 bytes or more is out of reach, so the
    // high word of the bit length is always bytes >> 61.
    pal_hash_detail::block_feed<128> feed_;
};

// Block functions, exposed for the tests and the dispatch: n blocks of 128
// bytes at p. The vector one runs only where hash_cpu_has_avx512vl()
// (elsewhere it is the portable one); it computes the message schedule of
// two blocks at once in vectors while the scalar units do the rounds.
void pal_sha512_blocks_portable(uint64_t state[8], const uint8_t* p, std::size_t n);
void pal_sha512_blocks_vec(uint64_t state[8], const uint8_t* p, std::size_t n);
