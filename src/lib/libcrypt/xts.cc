// XTS dispatch and the portable XTS loop.
#include "libcrypt/xts.h"

#include <cstring>

namespace {

// Starts at p[7] so that p[0] ends up as the low byte whatever the host's byte order: bytes 01 02
// followed by zeros give 0x0201.
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
inline void store_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The tweak as a 128-bit little-endian number, lo and hi halves. Multiplying
// by x: shift left one bit; a bit falling out of the top folds back as 0x87
// (x^128 = x^7 + x^2 + x + 1).
struct tweak128 {
    uint64_t lo, hi;
    void double_it() {
        const uint64_t carry = hi >> 63;
        // hi must be updated before lo, because it takes in lo's old top bit.
        hi = hi << 1 | lo >> 63;
        // 0 - carry is all ones or zero, so the fold needs no branch: hi = 1 << 63 with lo = 0
        // becomes hi = 0, lo = 0x87.
        lo = lo << 1 ^ (0x87 & (0 - carry));
    }
    void xor_into(uint8_t* p) const {
        store_le64(p, load_le64(p) ^ lo);
        store_le64(p + 8, load_le64(p + 8) ^ hi);
    }
};

}  // namespace

void xts_crypt_portable(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf,
                        std::size_t len, bool encrypt) {
    std::size_t blocks = len / AES_BLOCK;
    while (blocks) {
        uint8_t t[AES_BLOCK] = {};
        store_le64(t, sector);
        // The tweak is enciphered even when the data is being decrypted, since both directions
        // must derive the same tweaks.
        aes256_encrypt_block_portable(tweak, t, t);
        tweak128 tw{load_le64(t), load_le64(t + 8)};
        // Only the last unit can be short: 1040 bytes are 65 blocks, taken as 32, 32 and 1.
        const std::size_t n = blocks < XTS_BLOCKS_PER_SECTOR ? blocks : XTS_BLOCKS_PER_SECTOR;
        for (std::size_t j = 0; j < n; ++j, buf += AES_BLOCK) {
            tw.xor_into(buf);
            if (encrypt)
                aes256_encrypt_block_portable(data, buf, buf);
            else
                aes256_decrypt_block_portable(data, buf, buf);
            tw.xor_into(buf);
            tw.double_it();
        }
        blocks -= n;
        ++sector;
        explicit_bzero(t, sizeof t);
    }
}

namespace {

void dispatch(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf, std::size_t len,
              bool encrypt) {
    // Asked once per call, so a single implementation handles the whole buffer; any value without
    // its own case takes the portable loop.
    switch (aes_impl_now()) {
    case aes_impl::vaes:
        xts_crypt_vaes(data, tweak, sector, buf, len, encrypt);
        break;
    case aes_impl::ni:
        xts_crypt_ni(data, tweak, sector, buf, len, encrypt);
        break;
    default:
        xts_crypt_portable(data, tweak, sector, buf, len, encrypt);
        break;
    }
}

}  // namespace

void xts_encrypt(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf, std::size_t len) {
    dispatch(data, tweak, sector, buf, len, true);
}

void xts_decrypt(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf, std::size_t len) {
    dispatch(data, tweak, sector, buf, len, false);
}
