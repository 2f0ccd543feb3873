// AES-256 and the two-key XTS core against FIPS-197 and openssl, on both the
// instruction path and the table path.
#include <gtest/gtest.h>

#include <cstring>

#include "libcrypt/aes.h"
#include "libcrypt/xts.h"
#include "unit/libcrypt/crypt_oracle.h"

using namespace crypt_test;

namespace {

// Runs each test on every implementation (those the processor lacks are
// skipped).
class AesPath : public testing::TestWithParam<aes_impl> {
protected:
    void SetUp() override {
        if (aes_cpu_best() < GetParam()) GTEST_SKIP() << "processor lacks these instructions";
        aes_force_impl(GetParam());
        ASSERT_EQ(aes_impl_now(), GetParam());
    }
    void TearDown() override { aes_force_impl(aes_impl::vaes); }
};

aes256_key schedule(const bytes& k) {
    aes256_key s{};
    aes256_expand(s, std::span<const uint8_t, 32>(k.data(), 32));
    return s;
}

INSTANTIATE_TEST_SUITE_P(Paths, AesPath, testing::Values(aes_impl::portable, aes_impl::ni, aes_impl::vaes),
                         [](const auto& info) {
                             return info.param == aes_impl::portable ? "portable"
                                    : info.param == aes_impl::ni   ? "aesni"
                                                                   : "vaes";
                         });

}  // namespace

TEST(Aes256, Fips197AppendixC3) {
    const aes256_key k = schedule(from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    const bytes plain = from_hex("00112233445566778899aabbccddeeff");
    const bytes cipher = from_hex("8ea2b7ca516745bfeafc49904b496089");
    uint8_t out[16];
    aes256_encrypt_block_portable(k, plain.data(), out);
    EXPECT_EQ(bytes(out, out + 16), cipher);
    aes256_decrypt_block_portable(k, cipher.data(), out);
    EXPECT_EQ(bytes(out, out + 16), plain);
}

TEST(Aes256, MatchesOpensslEcbOnManyKeysAndBlocks) {
    if (!have_openssl()) GTEST_SKIP() << "openssl not installed";
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        const bytes key = random_bytes(32, seed), plain = random_bytes(16 * 64, seed + 100);
        const aes256_key k = schedule(key);
        bytes enc(plain.size()), dec(plain.size());
        for (std::size_t i = 0; i < plain.size(); i += 16) {
            aes256_encrypt_block_portable(k, &plain[i], &enc[i]);
            aes256_decrypt_block_portable(k, &enc[i], &dec[i]);
        }
        EXPECT_EQ(enc, openssl_ecb(key, plain, true)) << "seed " << seed;
        EXPECT_EQ(dec, plain);
    }
}

TEST(Aes256, WipeClearsBothSchedules) {
    aes256_key k = schedule(random_bytes(32, 9));
    aes256_wipe(k);
    const aes256_key zero{};
    EXPECT_EQ(std::memcmp(&k, &zero, sizeof k), 0);
}

// IEEE 1619 vector 10: XTS-AES-256 with two keys, data unit 0xff, plaintext
// 00..ff twice. The first blocks of the published ciphertext.
TEST_P(AesPath, Ieee1619Vector10Prefix) {
    const aes256_key k1 = schedule(from_hex("2718281828459045235360287471352662497757247093699959574966967627"));
    const aes256_key k2 = schedule(from_hex("3141592653589793238462643383279502884197169399375105820974944592"));
    bytes data(512);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    const bytes plain = data;
    xts_encrypt(k1, k2, 0xff, data.data(), data.size());
    EXPECT_EQ(to_hex(bytes(data.begin(), data.begin() + 32)),
              "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b");
    xts_decrypt(k1, k2, 0xff, data.data(), data.size());
    EXPECT_EQ(data, plain);
}

// The two-key core against the reference on lengths that are and are not
// multiples of 16 and 512, and on sectors beyond 32 bits.
TEST_P(AesPath, TwoKeyXtsMatchesReference) {
    if (!have_openssl()) GTEST_SKIP() << "openssl not installed";
    const bytes k1 = random_bytes(32, 1), k2 = random_bytes(32, 2);
    const aes256_key s1 = schedule(k1), s2 = schedule(k2);
    struct Case {
        uint64_t sector;
        std::size_t len;
    } cases[] = {
        {0, 512},          // one unit
        {1, 16},           // one block
        {7, 8},            // no whole block: unchanged
        {3, 520},          // a unit and 8 loose bytes
        {5, 1000},         // a unit, 30 blocks of the next, 8 loose bytes
        {0x1234567890ULL, 512 * 9 + 16 * 13 + 5},  // more units than one batch, a partial unit, a tail
        {42, 512 * 17},    // several batches of units
        {9, 16 * 7},       // fewer blocks than one group
    };
    for (const Case& c : cases) {
        const bytes plain = random_bytes(c.len, static_cast<uint32_t>(c.len));
        const bytes want = oracle_xts(k1, k2, c.sector, plain, true);
        ASSERT_EQ(want.size(), plain.size());
        bytes data = plain;
        xts_encrypt(s1, s2, c.sector, data.data(), data.size());
        EXPECT_EQ(data, want) << "sector " << c.sector << " len " << c.len;
        // The bytes after the last whole block are never touched.
        const std::size_t whole = c.len / 16 * 16;
        EXPECT_TRUE(std::equal(data.begin() + static_cast<long>(whole), data.end(), plain.begin() + static_cast<long>(whole)));
        xts_decrypt(s1, s2, c.sector, data.data(), data.size());
        EXPECT_EQ(data, plain) << "sector " << c.sector << " len " << c.len;
        // Decryption of arbitrary data agrees with the reference too.
        bytes junk = random_bytes(c.len, 77);
        const bytes junk_plain = oracle_xts(k1, k2, c.sector, junk, false);
        xts_decrypt(s1, s2, c.sector, junk.data(), junk.size());
        EXPECT_EQ(junk, junk_plain) << "sector " << c.sector << " len " << c.len;
    }
}

TEST(XtsPaths, AllImplementationsAgree) {
    const aes256_key k = schedule(random_bytes(32, 5));
    const bytes plain = random_bytes(512 * 40 + 48 + 3, 6);
    bytes want = plain;
    xts_crypt_portable(k, k, 1000, want.data(), want.size(), true);
    if (aes_cpu_best() >= aes_impl::ni) {
        bytes a = plain;
        xts_crypt_ni(k, k, 1000, a.data(), a.size(), true);
        EXPECT_EQ(a, want);
        xts_crypt_ni(k, k, 1000, a.data(), a.size(), false);
        EXPECT_EQ(a, plain);
    }
    if (aes_cpu_best() >= aes_impl::vaes) {
        bytes a = plain;
        xts_crypt_vaes(k, k, 1000, a.data(), a.size(), true);
        EXPECT_EQ(a, want);
        xts_crypt_vaes(k, k, 1000, a.data(), a.size(), false);
        EXPECT_EQ(a, plain);
    }
}
