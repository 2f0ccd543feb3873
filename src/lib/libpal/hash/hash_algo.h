// The hash algorithm set: twelve algorithms as bits of a uint32, with their
// names (command line and saved states), labels (digest lines), digest
// sizes and the canonical order in which every list of them is produced.
//
// Six are plain digests of the data in order; each "p" variant digests
// fixed-size blocks separately and folds the block digests (crc8.h), with
// the digest size of its plain algorithm. Everything here is constant data
// and may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

enum : uint32_t {
    HASH_MD5 = 0x1,
    HASH_SHA1 = 0x2,
    HASH_PMD5 = 0x4,
    HASH_PSHA1 = 0x8,
    HASH_SHA256 = 0x10,
    HASH_PSHA256 = 0x20,
    HASH_SHA512 = 0x40,
    HASH_PSHA512 = 0x80,
    HASH_SM3 = 0x100,
    HASH_PSM3 = 0x200,
    HASH_XXH3 = 0x400,
    HASH_PXXH3 = 0x800,
    HASH_ALL = 0xFFF,
    HASH_PLAIN = HASH_MD5 | HASH_SHA1 | HASH_SHA256 | HASH_SHA512 | HASH_SM3 | HASH_XXH3,
    HASH_P = HASH_PMD5 | HASH_PSHA1 | HASH_PSHA256 | HASH_PSHA512 | HASH_PSM3 | HASH_PXXH3,
};

struct hash_algo_info {
    uint32_t bit;
    const char* name;   // "md5", "psha1", ...
    const char* label;  // "MD5", "PSHA1", ...
    uint32_t size;      // digest bytes
    uint32_t plain;     // the plain algorithm whose block digests a "p" variant folds; bit itself for a plain one
    bool is_p() const { return plain != bit; }
};

// All twelve in canonical order: md5, sha1, sha256, sha512, sm3, xxh3, pmd5,
// psha1, psha256, psha512, psm3, pxxh3.
std::span<const hash_algo_info> hash_algos();
// The entry of one bit, or null.
const hash_algo_info* hash_algo_find(uint32_t bit);
// The entry of an exact name, or null.
const hash_algo_info* hash_algo_find(std::string_view name);

// Comma list of names: each item that equals a name adds its bit, other
// items are ignored. 0 when no item names an algorithm.
uint32_t hash_mode_parse(std::string_view text);
// The names of the set's members in canonical order, joined by "|" ("" for
// an empty set). The text lives in a 512-byte buffer of the calling thread,
// valid until its next call.
const char* hash_mode_name(uint32_t set);
