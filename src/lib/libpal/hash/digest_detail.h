// Building blocks shared by the Merkle-Damgard digests of this folder: byte
// order helpers, the pending-block buffer with its padding, and the
// comma-separated hexadecimal field text of the saved states.
//
// Not an interface: only the digest implementations include this header.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace pal_hash_detail {

inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}
inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}
inline void store_le32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void store_be32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void store_le64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}
inline void store_be64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Appends comma-separated lower-case hexadecimal numbers without leading
// zeros ("0" for zero).
class field_writer {
public:
    explicit field_writer(std::string& out) : out_(out) {}
    void put(uint64_t v) {
        if (!first_) out_.push_back(',');
        first_ = false;
        char tmp[17];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v, 16);
        out_.append(tmp, r.ptr);
    }
    void put_bytes(std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) put(b);
    }

private:
    std::string& out_;
    bool first_ = true;
};

// The bytes not yet compressed, and the count of every byte fed.
// Invariant: the first (bytes % Block) bytes of buf are pending; whole blocks
// of the input go straight to the compression function, so update does no
// per-byte work beyond filling one partial block at each end.
template <std::size_t Block>
struct block_feed {
    static_assert(Block == 64 || Block == 128);
    uint64_t bytes = 0;
    uint8_t buf[Block] = {};

    std::size_t pending() const { return static_cast<std::size_t>(bytes % Block); }

    // compress(const uint8_t* blocks, std::size_t count)
    template <class Compress>
    void update(std::span<const uint8_t> data, Compress&& compress) {
        const uint8_t* p = data.data();
        std::size_t n = data.size();
        std::size_t have = pending();
        bytes += n;
        if (have != 0) {
            std::size_t take = std::min(n, Block - have);
            std::memcpy(buf + have, p, take);
            p += take;
            n -= take;
            if (have + take < Block) return;
            compress(buf, 1);
        }
        if (n >= Block) {
            compress(p, n / Block);
            p += n - n % Block;
            n %= Block;
        }
        if (n != 0) std::memcpy(buf, p, n);
    }

    // Appends 0x80, zeros and the length field (its bytes given by the
    // caller, right-aligned in the last block) and compresses what is left.
    template <class Compress>
    void pad(std::span<const uint8_t> length_field, Compress&& compress) {
        std::size_t have = pending();
        buf[have++] = 0x80;
        if (have > Block - length_field.size()) {
            std::memset(buf + have, 0, Block - have);
            compress(buf, 1);
            have = 0;
        }
        std::memset(buf + have, 0, Block - length_field.size() - have);
        std::memcpy(buf + Block - length_field.size(), length_field.data(), length_field.size());
        compress(buf, 1);
    }

    // Buffer bytes as they appear in a saved state: the pending bytes, then
    // zeros, so that the text depends only on the data hashed and not on how
    // it was split into update calls.
    void put_buffer(field_writer& w) const {
        std::size_t have = pending();
        for (std::size_t i = 0; i < Block; ++i) w.put(i < have ? buf[i] : 0);
    }
};

// Splits a field text into exactly out.size() numbers, each of at most 16
// hexadecimal digits. False on any other count, an empty field or a
// character that is not a hexadecimal digit.
bool parse_fields(std::string_view text, std::span<uint64_t> out);

}  // namespace pal_hash_detail
