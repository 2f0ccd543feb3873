// The copy engine's whole-job cipher, configured from the environment.
//
// QZ_CRYPT_NAME names the algorithm ("aes"); unset means no cipher for the
// job. QZ_CRYPT_KEY is the key text, of which the first 32 bytes are the
// key (zero padded); unset means a random key that is never shown, which
// turns the copy into irreversible pseudo-random output. QZ_CRYPT_ENC is 1
// (encrypt, the default) or 0 (decrypt).
//
// The settings are echoed on the standard error stream as
// "QZ_CRYPT_NAME=%s" (control characters escaped), "QZ_CRYPT_KEY=_" (only
// for a given key; like every secret it shows as "_", without its length)
// and "QZ_CRYPT_ENC=%d"; a key shorter than 32 bytes adds a warning that it
// is padded and weak (it stays accepted: existing images may need it).
// Setup failures log at level crit, which ends the process.
//
// The cipher covers whole 512-byte sectors only. The context handed out
// refuses any transform that is not whole sectors (cipher_bs_require_sectors),
// so a block from a source without a known size that ends inside a sector
// fails the job instead of reaching the output partly in plain text; an
// input whose known size is not whole sectors is refused at set-up by
// dd_crypt_check_size, before the output is opened.
//
// Called from the job thread at the start of a copy job; reads the
// environment, so it must not race with setenv.
#pragma once

#include <cstdint>

#include "libcrypt/cipher.h"

// Fills cipher (left null when QZ_CRYPT_NAME is unset) and enc (1 encrypt,
// 0 decrypt). 0 on success; a failure only if a crit line returned instead
// of ending the process (QZ_ERR_PARAM for a setting, QZ_ERR_NOT_SUPPORTED
// for an unknown algorithm, QZ_ERR_NO_RESOURCES when the cipher's workers
// cannot start, the system's code when no random key can be drawn), in
// which case cipher is null and the job must fail rather than copy
// unencrypted data.
[[nodiscard]] int dd_crypt_init(cipher_bs_ptr& cipher, int32_t& enc);

// What dd_crypt_check_size answers for an input it refuses: the copy
// engine's result for a failed set-up, which it passes on as the job's
// result (exit status 1).
inline constexpr int DD_CRYPT_REFUSED = -1;

// Set-up check of a ciphered copy once the input's size is known: 0 without
// a cipher, for an unknown size (0) and for whole sectors; otherwise
// DD_CRYPT_REFUSED with
// an err line naming the size and the bytes past the last whole sector.
[[nodiscard]] int dd_crypt_check_size(const cipher_bs_ctx* cipher, int64_t in_size);
