// The whole-copy cipher from the environment (QZ_CRYPT_NAME, QZ_CRYPT_KEY,
// QZ_CRYPT_ENC): both directions, the key never shown.
#include <gtest/gtest.h>

#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

TEST(EnvCipher, EncryptsAndDecryptsAWholeCopy) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(1000000, 41);  // ends in a partial sector
    write_file(dir.path("plain"), data);
    const std::string key = "0123456789abcdef0123456789abcdefXYZ";
    e2e::options enc, dec;
    enc.env = {"QZ_CRYPT_NAME=aes", "QZ_CRYPT_KEY=" + key};
    dec.env = {"QZ_CRYPT_NAME=aes", "QZ_CRYPT_KEY=" + key, "QZ_CRYPT_ENC=0"};

    auto r = run({"if=" + dir.path("plain"), "of=" + dir.path("enc"), "bs=64k"}, enc);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "QZ_CRYPT_KEY=" + std::string(key.size(), '*'))) << r.err;
    EXPECT_FALSE(contains(r.err + r.out, "0123456789abcdef"));
    std::string cipher = read_file(dir.path("enc"));
    ASSERT_EQ(cipher.size(), data.size());
    EXPECT_NE(cipher.substr(0, 512), data.substr(0, 512));

    // Another block size reads the same sectors back.
    r = run({"if=" + dir.path("enc"), "of=" + dir.path("back"), "bs=4k"}, dec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("back")), data);

    // Without a key the output cannot be decrypted by anyone, and no key
    // text appears.
    e2e::options keyless;
    keyless.env = {"QZ_CRYPT_NAME=aes"};
    r = run({"if=" + dir.path("plain"), "of=" + dir.path("noise"), "bs=64k"}, keyless);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "QZ_CRYPT_KEY="));
    EXPECT_NE(read_file(dir.path("noise")).substr(0, 4096), data.substr(0, 4096));

    // Blocks that end inside a sector would leave plain bytes in the output.
    r = run({"if=" + dir.path("plain"), "of=" + dir.path("bad"), "bs=1000"}, enc);
    EXPECT_EQ(r.status, 1) << r.err;
}
