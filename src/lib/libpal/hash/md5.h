// MD5 (RFC 1321).
//
// Saved state fields (70): the 4 state words; the message length in bits as
// a 32-bit low word and a 32-bit high word; the 64 buffer bytes. The pending
// bytes sit at the start of the buffer; their number is bit length / 8 mod 64.
#pragma once

#include <array>

#include "libpal/hash/digest.h"
#include "libpal/hash/digest_detail.h"

class pl_md5 final : public hash_digest {
public:
    static constexpr std::size_t kSize = 16;
    static constexpr std::size_t kFields = 70;

    pl_md5() { reset(); }

    uint32_t algo() const override { return 0x1; }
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
    uint32_t state_[4];
    pal_hash_detail::block_feed<64> feed_;
};
