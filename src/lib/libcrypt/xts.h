// XTS-AES-256 (IEEE Std 1619) over 512-byte data units, in place.
//
// The core takes the data key and the tweak key separately, as the standard
// defines XTS; the sector cipher passes the same schedule for both roles.
// Stateless: the schedules are only read, so any number of threads may
// transform disjoint buffers with the same schedules at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcrypt/aes.h"

inline constexpr std::size_t XTS_SECTOR = 512;
inline constexpr std::size_t XTS_BLOCKS_PER_SECTOR = XTS_SECTOR / AES_BLOCK;

// buf begins at the start of data unit `sector`; every following 512 bytes
// are the next unit. Only whole 16-byte blocks are transformed: the bytes
// after the last one are left unchanged (no ciphertext stealing), and a
// trailing part of a unit simply stops early in that unit's tweak sequence.
// The implementation is the one aes_impl_now() names.
void xts_encrypt(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf, std::size_t len);
void xts_decrypt(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf, std::size_t len);

// The implementations behind the dispatch above; each instruction path must
// only be called when aes_cpu_best() reaches it.
void xts_crypt_portable(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf,
                        std::size_t len, bool encrypt);
void xts_crypt_ni(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf,
                  std::size_t len, bool encrypt);
void xts_crypt_vaes(const aes256_key& data, const aes256_key& tweak, uint64_t sector, uint8_t* buf,
                    std::size_t len, bool encrypt);
