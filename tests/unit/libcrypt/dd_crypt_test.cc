// The copy engine's cipher from QZ_CRYPT_NAME, QZ_CRYPT_KEY and QZ_CRYPT_ENC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "libcrypt/dd_crypt.h"
#include "unit/libcrypt/crypt_oracle.h"

using namespace crypt_test;

namespace {

class DdCrypt : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        unsetenv("QZ_CRYPT_NAME");
        unsetenv("QZ_CRYPT_KEY");
        unsetenv("QZ_CRYPT_ENC");
    }
    // Runs the set-up and returns what it printed.
    std::string init(cipher_bs_ptr& c, int32_t& enc) {
        testing::internal::CaptureStderr();
        const int ret = dd_crypt_init(c, enc);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, 0);
        return out;
    }
};

bytes encrypt_with(cipher_bs_ctx* c, const bytes& plain) {
    bytes d = plain;
    EXPECT_EQ(cipher_bs_encrypt(c, 0, d.data(), d.size()), 0);
    return d;
}

}  // namespace

TEST_F(DdCrypt, NoNameMeansNoCipher) {
    cipher_bs_ptr c;
    int32_t enc = 7;
    setenv("QZ_CRYPT_KEY", "ignored", 1);
    EXPECT_EQ(init(c, enc), "");
    EXPECT_FALSE(c);
    EXPECT_EQ(enc, 1);
}

TEST_F(DdCrypt, KeyTextIsUsedButNeverShown) {
    const std::string key_text = "correct horse battery staple, and then some more text";
    setenv("QZ_CRYPT_NAME", "aes", 1);
    setenv("QZ_CRYPT_KEY", key_text.c_str(), 1);
    cipher_bs_ptr c;
    int32_t enc = -1;
    const std::string out = init(c, enc);
    ASSERT_TRUE(c);
    EXPECT_EQ(enc, 1);
    // Masked like every secret: one "_", not even the length shows.
    EXPECT_EQ(out, "QZ_CRYPT_NAME=aes\nQZ_CRYPT_KEY=_\nQZ_CRYPT_ENC=1\n");
    EXPECT_EQ(out.find("horse"), std::string::npos);

    // The key is the first 32 bytes of the text.
    cipher_bs_ptr ref(cipher_bs_open("aes"));
    ASSERT_EQ(cipher_setkey(ref.get(), bytes(key_text.begin(), key_text.begin() + 32)), 0);
    const bytes plain = random_bytes(2048, 1);
    EXPECT_EQ(encrypt_with(c.get(), plain), encrypt_with(ref.get(), plain));
}

TEST_F(DdCrypt, DirectionFromQzCryptEnc) {
    setenv("QZ_CRYPT_NAME", "aes", 1);
    setenv("QZ_CRYPT_KEY", "k", 1);
    for (const auto& [text, want] : {std::pair{"0", 0}, std::pair{"1", 1}, std::pair{"", 1}}) {
        setenv("QZ_CRYPT_ENC", text, 1);
        cipher_bs_ptr c;
        int32_t enc = -1;
        const std::string out = init(c, enc);
        EXPECT_TRUE(c);
        EXPECT_EQ(enc, want) << "QZ_CRYPT_ENC=" << text;
        EXPECT_NE(out.find("QZ_CRYPT_ENC=" + std::to_string(want) + "\n"), std::string::npos);
    }
}

// Without a key, every job draws a fresh random key that is never shown,
// so two runs over the same data differ.
TEST_F(DdCrypt, KeylessRunsUseFreshHiddenKeys) {
    setenv("QZ_CRYPT_NAME", "aes", 1);
    cipher_bs_ptr a, b;
    int32_t enc = -1;
    const std::string out = init(a, enc);
    EXPECT_EQ(out, "QZ_CRYPT_NAME=aes\nQZ_CRYPT_ENC=1\n");
    (void)init(b, enc);
    ASSERT_TRUE(a && b);
    const bytes plain(4096, 0);
    EXPECT_NE(encrypt_with(a.get(), plain), encrypt_with(b.get(), plain));
}

// A key shorter than 32 bytes is padded with zero bytes: still accepted, as
// existing images may need it, but the user is told it is weak.
TEST_F(DdCrypt, ShortKeysAreWarnedAbout) {
    setenv("QZ_CRYPT_NAME", "aes", 1);
    struct Case {
        std::string key;
        bool warned;
    } cases[] = {{"00", true}, {std::string(31, 'k'), true}, {std::string(32, 'k'), false}, {std::string(40, 'k'), false}};
    for (const Case& cs : cases) {
        setenv("QZ_CRYPT_KEY", cs.key.c_str(), 1);
        cipher_bs_ptr c;
        int32_t enc = -1;
        const std::string out = init(c, enc);
        EXPECT_TRUE(c);
        // The same words for every short key: its length does not show.
        const std::string warning =
            "QZ_CRYPT_KEY=_\nwarning: QZ_CRYPT_KEY is shorter than 32 bytes: it is padded with zero bytes, which "
            "makes a weak key\nQZ_CRYPT_ENC=1\n";
        EXPECT_EQ(out.find(warning) != std::string::npos, cs.warned) << cs.key.size() << ": " << out;
    }
}

// The engine writes whatever the cipher hands back, so its context refuses
// a buffer that is not whole sectors instead of leaving the tail in plain
// text; a set-up check refuses such an input before anything is written.
TEST_F(DdCrypt, OnlyWholeSectorsPass) {
    setenv("QZ_CRYPT_NAME", "aes", 1);
    setenv("QZ_CRYPT_KEY", "0123456789abcdef0123456789abcdef", 1);
    cipher_bs_ptr c;
    int32_t enc = -1;
    (void)init(c, enc);
    ASSERT_TRUE(c);
    const bytes plain = random_bytes(1024, 3);
    bytes d = plain;
    EXPECT_EQ(cipher_bs_encrypt(c.get(), 0, d.data(), 1000), QZ_ERR_ALIGNMENT);
    EXPECT_EQ(cipher_bs_decrypt(c.get(), 512, d.data(), 1000), QZ_ERR_ALIGNMENT);
    EXPECT_EQ(cipher_bs_encrypt(c.get(), 100, d.data(), 512), QZ_ERR_ALIGNMENT);
    EXPECT_EQ(d, plain) << "a refused buffer is left untouched";
    EXPECT_EQ(cipher_bs_encrypt(c.get(), 512, d.data(), 1024), 0);
    EXPECT_NE(d, plain);

    struct Case {
        bool cipher;
        int64_t size;
        int want;
    } cases[] = {
        {false, 1000, 0},     // no cipher, nothing to check
        {true, 0, 0},         // unknown size (a pipe): the transform decides
        {true, 1024, 0},
        {true, 1000, -1},
        {true, 1000000, -1},  // 64 bytes past the last sector
        {true, (int64_t{1} << 40) + 1, -1},
    };
    for (const Case& cs : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(dd_crypt_check_size(cs.cipher ? c.get() : nullptr, cs.size), cs.want) << cs.size;
        const std::string err = testing::internal::GetCapturedStderr();
        if (cs.want != 0) {
            EXPECT_NE(err.find(std::to_string(cs.size) + " bytes are not whole 512-byte sectors"), std::string::npos)
                << err;
        }
    }
}

using DdCryptDeathTest = DdCrypt;

TEST_F(DdCryptDeathTest, SetupFailuresEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* key;  // null: unset
        const char* enc;  // null: unset
        const char* line;
    } cases[] = {
        {"des", "k", nullptr, "cipher_bs_open \\[des\\] failed"},
        {"", "k", nullptr, "cipher_bs_open \\[\\] failed"},
        {"aes", "k", "2", "QZ_CRYPT_ENC=2 invalid"},
        {"aes", "k", "decrypt", "QZ_CRYPT_ENC=decrypt invalid"},
        {"aes", "", nullptr, "QZ_CRYPT_KEY is empty"},
    };
    for (const Case& cs : cases) {
        setenv("QZ_CRYPT_NAME", cs.name, 1);
        cs.key ? setenv("QZ_CRYPT_KEY", cs.key, 1) : unsetenv("QZ_CRYPT_KEY");
        cs.enc ? setenv("QZ_CRYPT_ENC", cs.enc, 1) : unsetenv("QZ_CRYPT_ENC");
        EXPECT_EXIT(
            {
                cipher_bs_ptr c;
                int32_t enc;
                (void)dd_crypt_init(c, enc);
                std::exit(0);
            },
            testing::ExitedWithCode(1), cs.line);
    }
}
