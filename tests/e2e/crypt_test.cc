// The whole-copy cipher from the environment (QZ_CRYPT_NAME, QZ_CRYPT_KEY,
// QZ_CRYPT_ENC): both directions, the key never shown.
#include <gtest/gtest.h>

#include <cstdio>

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
    EXPECT_TRUE(contains(r.err, "QZ_CRYPT_KEY=_\n")) << r.err;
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

TEST(DeviceCipher, AlgAndKeyOnAnyDevice) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(1 << 20, 43);
    write_file(dir.path("plain"), data);
    // The hex form of the text key used through the environment below, so
    // the two ways of enciphering must agree byte for byte.
    const std::string text_key = "0123456789abcdef0123456789abcdef";
    std::string hex;
    for (unsigned char c : text_key) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    const std::string q = "?alg=aes&key=" + hex;
    e2e::options dbg;
    dbg.env = {"QZ_SH_DBG=1"};

    auto r = run({"if=" + dir.path("plain"), "of=" + dir.path("enc") + q, "bs=64k"}, dbg);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err + r.out, hex)) << "the key must never be shown";
    e2e::options env;
    env.env = {"QZ_CRYPT_NAME=aes", "QZ_CRYPT_KEY=" + text_key};
    r = run({"if=" + dir.path("plain"), "of=" + dir.path("env"), "bs=64k"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("enc")), read_file(dir.path("env")));
    EXPECT_NE(read_file(dir.path("enc")), data);

    // Reading through the cipher gives the plain data back, also through a
    // window: sectors are numbered from the start of the object.
    r = run({"if=" + dir.path("enc") + q, "of=" + dir.path("back"), "bs=4k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("back")), data);
    r = run({"if=" + dir.path("enc") + q + "&sector_off=3", "of=" + dir.path("win"), "bs=4k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("win")), data.substr(1536));

    struct Bad {
        std::string name;
        const char* err;
    } bad[] = {
        {dir.path("enc") + "?alg=aes", "invalid encryption key: "},
        {dir.path("enc") + "?alg=aes&key=abc", "invalid encryption key: _ (2 to 128 hexadecimal digits)"},
        {dir.path("enc") + "?alg=aes&key=zz", "invalid encryption key: _ (2 to 128 hexadecimal digits)"},
        {dir.path("enc") + "?alg=des&key=00", "Unsupported encryption algorithm: des"},
    };
    for (const auto& b : bad) {
        r = run({"if=" + b.name, "of=" + dir.path("x")});
        EXPECT_EQ(r.status, 2) << b.name << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, b.err)) << b.name << "\n" << r.err;
    }
    // Unaligned transfers fail and leave the output unwritten.
    r = run({"if=" + dir.path("enc") + q, "of=" + dir.path("odd"), "bs=1000"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "len=1000 crypt must 512 alignment")) << r.err;
    EXPECT_EQ(read_file(dir.path("odd")), "");
}
