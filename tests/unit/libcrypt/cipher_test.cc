// The sector cipher context: one-key XTS keyed by absolute offsets, the
// worker split, the refusals, the alignment rule and device keys.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "libcrypt/aes.h"
#include "libcrypt/cipher.h"
#include "libcrypt/xts.h"
#include "unit/libcrypt/crypt_oracle.h"

using namespace crypt_test;

namespace {

// Gives an empty pointer when either the open or the key fails, so a test needs just one check
// before using the context.
cipher_bs_ptr keyed(const bytes& key, int32_t workers = 0) {
    cipher_bs_ptr c(cipher_bs_open_ex("aes", workers));
    if (c && cipher_setkey(c.get(), key) != 0) c.reset();
    return c;
}

// Takes the data by value: encryption works in place, and the copy leaves the caller's plain text
// intact for comparison. It uses EXPECT because gtest's ASSERT cannot be used in a function that
// returns a value.
bytes encrypted(cipher_bs_ctx* c, int64_t off, bytes data) {
    EXPECT_EQ(cipher_bs_encrypt(c, off, data.data(), data.size()), 0);
    return data;
}

}  // namespace

TEST(CipherOpen, OnlyAesIsKnown) {
    cipher_bs_ptr c(cipher_bs_open("aes"));
    ASSERT_TRUE(c);
    EXPECT_EQ(cipher_bs_alg(c.get()), CIPHER_ALG_AES);
    EXPECT_GE(cipher_bs_workers(c.get()), 1);
    // The name must match exactly; even "AES" in capitals is refused.
    for (const char* name : {"AES", "des", "", "aes256"}) EXPECT_EQ(cipher_bs_open(name), nullptr) << name;
    EXPECT_EQ(cipher_bs_open(nullptr), nullptr);
}

// The product mode (the same key for data and tweak) against the reference,
// with sector numbers taken from the absolute offset, on every
// implementation. Buffers: whole sectors, a sector plus loose bytes, a
// partial sector, and one big enough to go through the workers.
TEST(CipherTransform, OneKeyXtsMatchesReferenceOnEveryImplementation) {
    // The expected bytes come from the openssl tool, so without it there is nothing to compare
    // with.
    if (!have_openssl()) GTEST_SKIP() << "openssl not installed";
    const bytes key = random_bytes(32, 11);
    cipher_bs_ptr c = keyed(key, 3);
    ASSERT_TRUE(c);
    struct Case {
        int64_t off;
        std::size_t len;
    } cases[] = {{0, 512}, {512 * 7, 4096}, {1024, 520}, {512, 1000}, {int64_t{1} << 40, 512},
                 {512 * 3, 200000 + 8}};
    for (aes_impl impl : {aes_impl::portable, aes_impl::ni, aes_impl::vaes}) {
        // Relies on the enum running from the plainest implementation to the most demanding one,
        // so those beyond this processor are skipped.
        if (aes_cpu_best() < impl) continue;
        // The call takes no context, so the choice is not tied to c and has to be set anew in each
        // round.
        aes_force_impl(impl);
        for (const Case& cs : cases) {
            // The length is the seed, so each implementation gets the same data for the same case.
            const bytes plain = random_bytes(cs.len, static_cast<uint32_t>(cs.len));
            const bytes want = oracle_xts(key, key, static_cast<uint64_t>(cs.off) / 512, plain, true);
            ASSERT_EQ(want.size(), plain.size());
            bytes data = encrypted(c.get(), cs.off, plain);
            EXPECT_EQ(data, want) << "impl " << static_cast<int>(impl) << " off " << cs.off << " len " << cs.len;
            // Decrypts the output in place, which must bring back the plain text at the same
            // offset.
            ASSERT_EQ(cipher_bs_decrypt(c.get(), cs.off, data.data(), data.size()), 0);
            EXPECT_EQ(data, plain);
        }
    }
    aes_force_impl(aes_impl::vaes);
}

// The sector number goes into the tweak, so equal sectors at different offsets encrypt
// differently. Without that, repeated data would show on the disk.
TEST(CipherTransform, SamePlainSectorDiffersByPosition) {
    cipher_bs_ptr c = keyed(random_bytes(32, 1));
    ASSERT_TRUE(c);
    const bytes sector(512, 0x5a);
    const bytes a = encrypted(c.get(), 0, sector), b = encrypted(c.get(), 512, sector);
    EXPECT_NE(a, b);
    EXPECT_NE(a, sector);
    // Sector 1 of a two-sector buffer is the same as sector 1 alone.
    bytes two(1024, 0x5a);
    two = encrypted(c.get(), 0, two);
    // The second half lies 512 bytes in, so it must be numbered sector 1 although the call began
    // at sector 0.
    EXPECT_EQ(bytes(two.begin() + 512, two.end()), b);
}

TEST(CipherTransform, A520ByteBufferLeavesItsLast8BytesPlain) {
    cipher_bs_ptr c = keyed(random_bytes(32, 2));
    ASSERT_TRUE(c);
    const bytes plain = random_bytes(520, 3);
    const bytes data = encrypted(c.get(), 4096, plain);
    // The 8 loose bytes are less than one 16-byte AES block and stay as they were. They must not
    // change the full sector before them either.
    EXPECT_EQ(bytes(data.begin(), data.begin() + 512), encrypted(c.get(), 4096, bytes(plain.begin(), plain.begin() + 512)));
    EXPECT_EQ(bytes(data.begin() + 512, data.end()), bytes(plain.begin() + 512, plain.end()));
}

// The split over workers must not change a byte: whole-sector parts, the
// last one taking the rest, sector numbers from the absolute offset (also
// when the offset itself is not sector aligned).
TEST(CipherTransform, WorkerCountDoesNotChangeTheResult) {
    const bytes key = random_bytes(32, 4);
    // 2048 sectors, then five 16-byte blocks, then 7 bytes. Neither 3 nor 6 workers divide 2048
    // evenly, so the parts differ in size.
    const bytes plain = random_bytes(1048576 + 16 * 5 + 7, 5);
    // Offset 700 counts as sector 1, since 700 / 512 rounds down. A part that starts n sectors
    // into the buffer must then use 1 + n.
    for (int64_t off : {int64_t{0}, int64_t{512} * 1001, int64_t{700}}) {
        aes256_key k{};
        aes256_expand(k, std::span<const uint8_t, 32>(key.data(), 32));
        bytes want = plain;
        // The expected bytes come from one direct call over the whole buffer, with the same
        // expanded key for data and tweak, so no split is involved.
        xts_encrypt(k, k, static_cast<uint64_t>(off) / 512, want.data(), want.size());
        for (int32_t workers : {1, 3, 6}) {
            cipher_bs_ptr c = keyed(key, workers);
            ASSERT_TRUE(c);
            // Makes sure the requested number is really in use; otherwise the comparison would
            // prove nothing about the split.
            ASSERT_EQ(cipher_bs_workers(c.get()), workers);
            bytes data = encrypted(c.get(), off, plain);
            EXPECT_EQ(data, want) << "workers " << workers << " off " << off;
            ASSERT_EQ(cipher_bs_decrypt(c.get(), off, data.data(), data.size()), 0);
            EXPECT_EQ(data, plain) << "workers " << workers << " off " << off;
        }
    }
}

// A missing context or a negative offset is a parameter error, a missing key a state error. Both
// directions must refuse before changing a byte, so that a caller never mistakes half-processed
// data for its own.
TEST(CipherTransform, RefusesWithoutTouchingTheBuffer) {
    const bytes plain = random_bytes(1024, 6);
    cipher_bs_ptr unkeyed(cipher_bs_open("aes"));
    cipher_bs_ptr c = keyed(random_bytes(32, 7));
    ASSERT_TRUE(unkeyed && c);
    struct Case {
        cipher_bs_ctx* ctx;
        int64_t off;
        int want;
        const char* what;
    } cases[] = {{nullptr, 0, QZ_ERR_PARAM, "null context"},
                 {unkeyed.get(), 0, QZ_ERR_INVALID_STATE, "no key"},
                 {c.get(), -1, QZ_ERR_PARAM, "current position"}};
    for (const Case& cs : cases) {
        bytes data = plain;
        EXPECT_EQ(cipher_bs_encrypt(cs.ctx, cs.off, data.data(), data.size()), cs.want) << cs.what;
        EXPECT_EQ(cipher_bs_decrypt(cs.ctx, cs.off, data.data(), data.size()), cs.want) << cs.what;
        EXPECT_EQ(data, plain) << cs.what;
    }
    EXPECT_EQ(cipher_setkey(nullptr, plain), QZ_ERR_PARAM);
}

// 20 bytes act like the same 20 followed by twelve zeros, and bytes after the 32nd are ignored.
TEST(CipherKey, ShortKeysArePaddedAndOnly32BytesCount) {
    bytes k32 = random_bytes(32, 8);
    bytes k20(k32.begin(), k32.begin() + 20), k20_padded = k20;
    k20_padded.resize(32, 0);
    bytes k64 = k32;
    k64.resize(64, 0xee);
    const bytes plain = random_bytes(512, 9);
    // The context made by keyed() is a temporary that lives until the whole statement ends, so the
    // raw pointer stays valid during the call.
    EXPECT_EQ(encrypted(keyed(k20).get(), 0, plain), encrypted(keyed(k20_padded).get(), 0, plain));
    EXPECT_EQ(encrypted(keyed(k64).get(), 0, plain), encrypted(keyed(k32).get(), 0, plain));
    // Guards the checks above: bytes 21 to 32 do matter when they are given.
    EXPECT_NE(encrypted(keyed(k20).get(), 0, plain), encrypted(keyed(k32).get(), 0, plain));
}

// Length and offset must both be multiples of 512, and a length of 0 is accepted. When both are
// wrong, the message names the length. The last row is 2^33 + 1, which would show as 1 if the
// length were cut to 32 bits.
TEST(CipherCheck, TransfersMustBeSectorAligned) {
    struct Case {
        uint64_t len;
        int64_t off;
        const char* message;  // null: accepted
    } cases[] = {
        {512, 0, nullptr},
        {1048576, int64_t{512} << 30, nullptr},
        {0, 512, nullptr},
        {1000, 0, "len=1000 crypt must 512 alignment"},
        {1000, 100, "len=1000 crypt must 512 alignment"},  // length first
        {512, 100, "offset=100 crypt must 512 alignment"},
        {512, -1, "offset=-1 crypt must 512 alignment"},
        {uint64_t{1} << 33 | 1, 0, "len=8589934593 crypt must 512 alignment"},
    };
    for (const Case& cs : cases) {
        vperror err;
        const int ret = cipher_bs_check(cs.len, cs.off, &err);
        if (!cs.message) {
            EXPECT_EQ(ret, 0) << cs.len << " " << cs.off;
            continue;
        }
        EXPECT_EQ(ret, -2);
        EXPECT_EQ(err.code, -2);
        EXPECT_STREQ(vperror_text(&err), cs.message);
    }
}

TEST(CipherKey, HexKeysDecodeOrAreRefusedWithAsterisks) {
    // 128 digits are 64 bytes, the longest key text accepted.
    const std::string k64hex(128, 'a');
    struct Case {
        const char* text;
        const char* message;  // null: accepted
    } cases[] = {
        {"00ff10", nullptr},
        {k64hex.c_str(), nullptr},
        {"", "invalid encryption key: (2 to 128 hexadecimal digits)"},
        {nullptr, "invalid encryption key: (2 to 128 hexadecimal digits)"},
        {"abc", "invalid encryption key: _ (2 to 128 hexadecimal digits)"},
        {"00fg", "invalid encryption key: _ (2 to 128 hexadecimal digits)"},
        {"secret!!", "invalid encryption key: _ (2 to 128 hexadecimal digits)"},
    };
    for (const Case& cs : cases) {
        std::array<uint8_t, CIPHER_KEY_BUF_LEN> out;
        // Filled with a nonzero byte so that the zeros checked below can only come from the call
        // itself.
        out.fill(0x11);
        vperror err;
        const int ret = cipher_key_from_hex(cs.text, out, &err);
        if (!cs.message) {
            EXPECT_EQ(ret, 0) << cs.text;
            continue;
        }
        EXPECT_EQ(ret, -2) << (cs.text ? cs.text : "(null)");
        // The message shows "_" and not the text that was typed, so a mistyped key does not end up
        // in an error message or a log. For empty or null text there is no "_".
        EXPECT_STREQ(vperror_text(&err), cs.message);
        // A refused key leaves the buffer all zeros, even for "00fg", whose first two digits are
        // valid.
        EXPECT_EQ(out, (std::array<uint8_t, CIPHER_KEY_BUF_LEN>{}));
    }
    std::array<uint8_t, CIPHER_KEY_BUF_LEN> out{};
    // The error argument may be null.
    ASSERT_EQ(cipher_key_from_hex("00ff10", out, nullptr), 0);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x10);
    EXPECT_EQ(out[3], 0x00);
    // 65 bytes do not fit.
    vperror err;
    EXPECT_EQ(cipher_key_from_hex((k64hex + "00").c_str(), out, &err), -2);
    EXPECT_STREQ(vperror_text(&err), "invalid encryption key: _ (2 to 128 hexadecimal digits)");
}

// The algorithm and the key are each refused with their own message. The unknown algorithm is
// tried with a valid key, so only the name can be the cause.
TEST(CipherKey, DeviceOpenFromAlgorithmAndHexKey) {
    vperror err;
    EXPECT_EQ(cipher_bs_open_hex("des", "00ff", &err), nullptr);
    EXPECT_STREQ(vperror_text(&err), "Unsupported encryption algorithm: des");
    EXPECT_EQ(cipher_bs_open_hex("aes", "", &err), nullptr);
    EXPECT_STREQ(vperror_text(&err), "invalid encryption key: (2 to 128 hexadecimal digits)");
    EXPECT_EQ(cipher_bs_open_hex("aes", "c0ffee!", &err), nullptr);
    EXPECT_STREQ(vperror_text(&err), "invalid encryption key: _ (2 to 128 hexadecimal digits)");

    const bytes key = random_bytes(32, 12);
    cipher_bs_ptr c(cipher_bs_open_hex("aes", to_hex(key).c_str(), &err));
    ASSERT_TRUE(c) << vperror_text(&err);
    const bytes plain = random_bytes(4096, 13);
    // A key given as hex text must encrypt exactly like the same 32 bytes set directly.
    EXPECT_EQ(encrypted(c.get(), 8192, plain), encrypted(keyed(key).get(), 8192, plain));
}
