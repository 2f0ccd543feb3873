/*
 * Builds the CRC-8 table at compile time and uses it to fold block digests into column sums.
 * Digests go in through add, final reduces each sum to one output byte, and get_ctx and set_ctx
 * carry the sums through text so that folding can resume elsewhere.
 */
#include "libpal/hash/crc8.h"

#include <algorithm>

#include "libpal/hash/digest_detail.h"
#include "liblog/log2.h"

using namespace pal_hash_detail;

namespace {

// Entry i is the CRC of the single byte i. For i = 1, seven shifts give 0x80, and the eighth drops
// the top bit and xors in 0x07, so t[1] = 0x07.
constexpr auto kCrc8Table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
        t[i] = c;
    }
    return t;
}();

}  // namespace

uint8_t crc8_smbus(std::span<const uint8_t> data, uint8_t crc) {
    for (uint8_t b : data) crc = kCrc8Table[crc ^ b];
    return crc;
}

// Clamping keeps every loop over columns_ inside sums_: 0 becomes 1 and 100 becomes 64.
hash_psum::hash_psum(std::size_t columns) : columns_(std::clamp<std::size_t>(columns, 1, kMaxColumns)) {}

void hash_psum::add(std::span<const uint8_t> digest) {
    std::size_t n = std::min(digest.size(), columns_);
    for (std::size_t i = 0; i < n; ++i) sums_[i] += digest[i];
}

bool hash_psum::final(std::span<uint8_t> out) const {
    if (out.size() < columns_) return false;
    for (std::size_t i = 0; i < columns_; ++i) {
        uint8_t le[4];
        store_le32(le, sums_[i]);
        out[i] = crc8_smbus(le);
    }
    return true;
}

void hash_psum::get_ctx(std::string& out) const {
    field_writer w(out);
    for (std::size_t i = 0; i < columns_; ++i) w.put(sums_[i]);
}

bool hash_psum::set_ctx(std::string_view fields) {
    // Fields are parsed into a local array and range-checked first, so a rejected text leaves the
    // sums as they were.
    uint64_t f[kMaxColumns];
    bool ok = parse_fields(fields, std::span<uint64_t>(f, columns_));
    for (std::size_t i = 0; ok && i < columns_; ++i) ok = f[i] <= 0xffffffff;
    if (!ok) {
        LOGE("hash", "set_sum [%.*s] failed\n", static_cast<int>(fields.size()), fields.data());
        return false;
    }
    for (std::size_t i = 0; i < columns_; ++i) sums_[i] = static_cast<uint32_t>(f[i]);
    return true;
}
