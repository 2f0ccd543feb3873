// CRC-8/SMBUS (polynomial 0x07, initial value 0, no reflection, no final
// xor) and the accumulator of the "p" digests.
//
// A "p" digest of n bytes keeps n 32-bit column sums, all 0 at first; each
// block digest is added byte i to sum i (wrapping modulo 2^32), so the
// result does not depend on the order of the blocks. The final byte i is
// the CRC-8 of sum i taken as 4 little-endian bytes; finishing leaves the
// sums unchanged.
//
// Saved state: the n sums as fields. set_ctx rejects a text with another
// number of fields or a field above 32 bits, logging "set_sum [%s] failed\n".
// An accumulator has no lock: whoever shares it between threads locks it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

uint8_t crc8_smbus(std::span<const uint8_t> data, uint8_t crc = 0);

class hash_psum {
public:
    static constexpr std::size_t kMaxColumns = 64;

    // columns: the digest size of the underlying algorithm (1..64).
    explicit hash_psum(std::size_t columns);

    std::size_t size() const { return columns_; }
    void clear() { sums_.fill(0); }
    // Adds one block digest; only its first size() bytes count (a shorter
    // digest adds to the first columns only).
    void add(std::span<const uint8_t> digest);
    // Writes size() bytes; false when out is smaller.
    [[nodiscard]] bool final(std::span<uint8_t> out) const;
    void get_ctx(std::string& out) const;
    std::string get_ctx() const {
        std::string s;
        get_ctx(s);
        return s;
    }
    [[nodiscard]] bool set_ctx(std::string_view fields);
    std::span<const uint32_t> sums() const { return {sums_.data(), columns_}; }

private:
    std::size_t columns_;
    std::array<uint32_t, kMaxColumns> sums_{};
};
