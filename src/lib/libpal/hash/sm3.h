// SM3 (GB/T 32905-2016).
//
// Saved state fields (74): the message length in BYTES (not bits) as a
// 32-bit low word and a 32-bit high word; the 8 state words; the 64 buffer
// bytes, pending bytes first, their number being byte length mod 64.
#pragma once

#include <array>

#include "libpal/hash/digest.h"
#include "libpal/hash/digest_detail.h"

class pl_sm3 final : public hash_digest {
public:
    static constexpr std::size_t kSize = 32;
    static constexpr std::size_t kFields = 74;

    pl_sm3() { reset(); }

    uint32_t algo() const override { return 0x100; }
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
