// XXH3 128-bit of xxHash 0.8.1: seed 0, the library's default secret,
// digest in the canonical big-endian form (high 64 bits first).
//
// Saved state: one field, the 576 bytes of XXH3_state_t in memory order as
// 1152 lower-case hexadecimal digits. The bytes include the address of the
// secret in the process that wrote them; a loaded state never uses that
// address but is pointed at this process's default secret, the only secret
// used here. set_ctx also rejects states whose buffer fill, stripe counts
// or seed could not come from this configuration, because the library
// trusts them as array bounds.
#pragma once

#include <array>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "libpal/hash/digest.h"

class pl_xxh3 final : public hash_digest {
public:
    static constexpr std::size_t kSize = 16;
    static constexpr std::size_t kStateBytes = 576;

    pl_xxh3() { reset(); }

    uint32_t algo() const override { return 0x400; }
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
    XXH3_state_t state_;
};
