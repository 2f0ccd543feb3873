/*
 * Holds the table of algorithms and answers lookups, list parsing and name printing by scanning
 * it. Parsing and printing both go through the table's bits and names, so a new row reaches both
 * at once. Opening a digest object is separate: it uses its own switch, which covers the plain
 * algorithms only.
 */
#include "libpal/hash/hash_algo.h"

#include <cstring>

#include "libpal/hash/digest.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"

namespace {

// Row order is what callers see in lists and joined names, and it is not the order of the bit
// values: HASH_PMD5 (0x4) comes after HASH_XXH3 (0x400).
constexpr hash_algo_info kAlgos[] = {
    {HASH_MD5, "md5", "MD5", 16, HASH_MD5},
    {HASH_SHA1, "sha1", "SHA1", 20, HASH_SHA1},
    {HASH_SHA256, "sha256", "SHA256", 32, HASH_SHA256},
    {HASH_SHA512, "sha512", "SHA512", 64, HASH_SHA512},
    {HASH_SM3, "sm3", "SM3", 32, HASH_SM3},
    {HASH_XXH3, "xxh3", "XXH3", 16, HASH_XXH3},
    {HASH_PMD5, "pmd5", "PMD5", 16, HASH_MD5},
    {HASH_PSHA1, "psha1", "PSHA1", 20, HASH_SHA1},
    {HASH_PSHA256, "psha256", "PSHA256", 32, HASH_SHA256},
    {HASH_PSHA512, "psha512", "PSHA512", 64, HASH_SHA512},
    {HASH_PSM3, "psm3", "PSM3", 32, HASH_SM3},
    {HASH_PXXH3, "pxxh3", "PXXH3", 16, HASH_XXH3},
};

// Twelve names and eleven separators fit many times over.
constexpr std::size_t kNameBufSize = 512;

}  // namespace

std::span<const hash_algo_info> hash_algos() { return kAlgos; }

const hash_algo_info* hash_algo_find(uint32_t bit) {
    for (const auto& a : kAlgos)
        if (a.bit == bit) return &a;
    return nullptr;
}

const hash_algo_info* hash_algo_find(std::string_view name) {
    for (const auto& a : kAlgos)
        if (name == a.name) return &a;
    return nullptr;
}

// Items must match exactly, so a space after a comma makes an item unknown. "md5,foo,sha1" gives
// 0x1 | 0x2 = 0x3, and a repeated name changes nothing.
uint32_t hash_mode_parse(std::string_view text) {
    uint32_t set = 0;
    while (true) {
        std::size_t comma = text.find(',');
        if (const auto* a = hash_algo_find(text.substr(0, comma))) set |= a->bit;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return set;
}

const char* hash_mode_name(uint32_t set) {
    thread_local char buf[kNameBufSize];
    std::size_t len = 0;
    buf[0] = '\0';
    // Walking the table rather than the bits gives canonical order: 0x14 prints as "sha256|pmd5".
    // Bits without a row are skipped.
    for (const auto& a : kAlgos) {
        if (!(set & a.bit)) continue;
        std::size_t n = std::strlen(a.name);
        if (len != 0) buf[len++] = '|';
        // Copying n + 1 bytes brings the terminating NUL along; the next separator overwrites it.
        std::memcpy(buf + len, a.name, n + 1);
        len += n;
    }
    return buf;
}

std::unique_ptr<hash_digest> hash_digest_open(uint32_t algo) {
    switch (algo) {
        case HASH_MD5: return std::make_unique<pl_md5>();
        case HASH_SHA1: return std::make_unique<pl_sha1>();
        case HASH_SHA256: return std::make_unique<pl_sha256>();
        case HASH_SHA512: return std::make_unique<pl_sha512>();
        case HASH_SM3: return std::make_unique<pl_sm3>();
        case HASH_XXH3: return std::make_unique<pl_xxh3>();
        default: return nullptr;
    }
}
