// The sector cipher: XTS-AES-256 over 512-byte sectors, in place, so that an
// encrypted image keeps the size and layout of the plain data and any sector
// can be deciphered on its own.
//
// One 32-byte key serves as both the data key and the tweak key. XTS is
// defined for two independent keys; the single key is kept because images
// written by other tools with this scheme must stay readable. The sector
// number of a byte is its absolute offset / 512; the tweak is that number as
// a 128-bit little-endian integer.
//
// Ownership: cipher_bs_open hands the context to the caller, who ends it with
// cipher_bs_close (or holds it in a cipher_bs_ptr). The context owns its key
// schedules and its worker pool "cipher_thread_pool"; close stops the pool
// and wipes the key material before the memory is released.
//
// Thread rules: one caller at a time per context (setkey, transforms and
// close never run concurrently on the same context). Inside one transform
// the context's own workers process disjoint pieces of the caller's buffer,
// and the call returns only after all of them are done. Distinct contexts
// are independent. Keys are never logged or shown; messages about a key show
// it as one "_", as names show their keys (url_mask_secrets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "libpal/comm/comm.h"

struct cipher_bs_ctx;

inline constexpr int32_t CIPHER_ALG_AES = 1;
inline constexpr std::size_t CIPHER_SECTOR_SIZE = 512;
// Bytes of key the cipher uses; shorter keys are padded with zero bytes.
inline constexpr std::size_t CIPHER_KEY_LEN = 32;
// Size of the buffer a hexadecimal device key decodes into.
inline constexpr std::size_t CIPHER_KEY_BUF_LEN = 64;
// Buffers up to this length are transformed on the calling thread.
inline constexpr std::size_t CIPHER_BS_SERIAL_MAX = 65536;
// How long a parallel transform waits for its workers.
inline constexpr int CIPHER_BS_WAIT_MS = 120000;

// Opens a context for the algorithm name ("aes" is the only one). Null for
// any other name, or when the pool cannot be started ("thread_pool_init
// failed\n" logged at level err). The pool has one worker per online
// processor; cipher_bs_open_ex takes the worker count (0: per processor).
// The context has no key yet: set one before transforming.
cipher_bs_ctx* cipher_bs_open(const char* alg);
cipher_bs_ctx* cipher_bs_open_ex(const char* alg, int32_t workers);

// Computes the key schedules from the first 32 bytes of key (fewer bytes are
// padded with zeros). 0, or QZ_ERR_PARAM for a null context.
[[nodiscard]] int cipher_setkey(cipher_bs_ctx* ctx, std::span<const uint8_t> key);

// Transform len bytes in place. The buffer holds the data at byte offset off
// of the device; sector numbering starts at off / 512 and a new sector starts
// every 512 bytes of the buffer. Only whole 16-byte blocks are transformed:
// trailing bytes are left unchanged (callers that must not leave plain bytes
// behind check alignment first, see cipher_bs_check). Lengths above
// CIPHER_BS_SERIAL_MAX are spread over the workers; the result does not
// depend on the number of workers. 0, or a failure with the buffer
// untouched: QZ_ERR_PARAM for a null context or buffer or a negative
// offset, QZ_ERR_INVALID_STATE for a context without a key, and
// QZ_ERR_ALIGNMENT for a context that requires whole sectors (below) when
// off or len is not a multiple of 512 (logged at level err).
[[nodiscard]] int cipher_bs_encrypt(cipher_bs_ctx* ctx, int64_t off, void* buf, std::size_t len);
[[nodiscard]] int cipher_bs_decrypt(cipher_bs_ctx* ctx, int64_t off, void* buf, std::size_t len);

// Makes the context refuse every later transform that is not whole sectors
// at a sector-aligned offset, instead of leaving the tail as it is. For
// callers that pass on whatever the transform hands back, such as the copy
// engine, where a short read from a pipe would otherwise reach the output
// partly in plain text. Null is ignored.
void cipher_bs_require_sectors(cipher_bs_ctx* ctx);

// One piece of work: transforms the piece of the buffer that starts at
// absolute offset off.
using cipher_work_fn = void (*)(cipher_bs_ctx* ctx, int64_t off, uint8_t* buf, std::size_t len);

// The parallel step behind both transforms: splits the buffer into one part
// per worker, each part a whole number of sectors (the last takes the rest),
// runs work on every part on the pool and waits for all of them. A part that
// cannot be queued runs on the calling thread. When the wait fails the crit
// line "thread_pool_wait_idle ret=%d" ends the process: returning would hand
// the caller a half-transformed buffer.
void cipher_bs(cipher_bs_ctx* ctx, int64_t off, uint8_t* buf, std::size_t len, cipher_work_fn work);

// Stops the pool, wipes the keys and frees the context; null is ignored.
void cipher_bs_close(cipher_bs_ctx* ctx);

struct cipher_bs_deleter {
    void operator()(cipher_bs_ctx* ctx) const { cipher_bs_close(ctx); }
};
using cipher_bs_ptr = std::unique_ptr<cipher_bs_ctx, cipher_bs_deleter>;

// Algorithm id of the context (CIPHER_ALG_AES) and its worker count.
[[nodiscard]] int32_t cipher_bs_alg(const cipher_bs_ctx* ctx);
int32_t cipher_bs_workers(const cipher_bs_ctx* ctx);

// ---- Helpers for the block layer's device encryption ----

// The alignment rule of an encrypted transfer: 0, or QZ_ERR_PARAM with
// "len=%u crypt must 512 alignment" when len is not a multiple of 512, else
// QZ_ERR_PARAM with "offset=%lld crypt must 512 alignment" when off is negative (the
// current position, -1) or not a multiple of 512. The length is checked
// first.
[[nodiscard]] int cipher_bs_check(uint64_t len, int64_t off, vperror* errp);

// Decodes a device URL's hexadecimal key text into out, which is zeroed
// first (a shorter key leaves zero bytes after it). 0, or QZ_ERR_PARAM with
// "invalid encryption key: _ (2 to 128 hexadecimal digits)" ("_ " left out
// for a null or empty text) for a null or empty text, an odd number of
// digits, a character that is not a hex digit or more than 64 bytes; out is
// all zero after a failure.
[[nodiscard]] int cipher_key_from_hex(const char* text, std::span<uint8_t, CIPHER_KEY_BUF_LEN> out, vperror* errp);

// A device's cipher from its "alg" and "key" values: QZ_ERR_PARAM
// "Unsupported encryption algorithm: %s" for an unknown name, QZ_ERR_PARAM
// "invalid encryption key: %s" for a bad key, QZ_ERR_NO_RESOURCES
// "thread_pool_init failed" when the pool cannot start; null in all these
// cases. The decoded key is wiped before return.
cipher_bs_ctx* cipher_bs_open_hex(const char* alg, const char* key_hex, vperror* errp);
