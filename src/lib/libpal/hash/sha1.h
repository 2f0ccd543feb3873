// SHA-1 (FIPS 180-4).
//
// Saved state fields (71): the 5 state words; the message length in bits as
// a 32-bit low word and a 32-bit high word; the 64 buffer bytes, pending
// bytes first, their number being bit length / 8 mod 64.
//
// Whole blocks go through the processor's SHA instructions when
// hash_use_sha_ni() says so, else through portable code; both give the same
// states.
#pragma once

#include <array>

#include "libpal/hash/digest.h"
#include "libpal/hash/digest_detail.h"

class pl_sha1 final : public hash_digest {
public:
    static constexpr std::size_t kSize = 20;
    static constexpr std::size_t kFields = 71;

    pl_sha1() { reset(); }

    uint32_t algo() const override { return 0x2; }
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
    uint32_t state_[5];
    pal_hash_detail::block_feed<64> feed_;
};

// Block functions, exposed for the tests and the dispatch: n blocks of 64
// bytes at p.
void pal_sha1_blocks_portable(uint32_t state[5], const uint8_t* p, std::size_t n);
void pal_sha1_blocks_ni(uint32_t state[5], const uint8_t* p, std::size_t n);
