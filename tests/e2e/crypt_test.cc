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
    const std::string data = e2e::random_bytes(1954 * 512, 41);  // whole sectors; see below for the rest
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

// The cipher covers whole sectors only: the last (size mod 16) bytes of a
// 1000-byte file used to reach the output in plain text. A known size that
// is not whole sectors is refused before the output is opened; a pipe fails
// at the block that ends inside a sector, and nothing of that block is
// written.
TEST(EnvCipher, PartialSectorsAreRefusedNotLeftPlain) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(1000, 42);
    write_file(dir.path("plain"), data);
    const std::string before = "earlier contents of the target";
    for (const char* enc : {"1", "0"}) {
        write_file(dir.path("out"), before);
        e2e::options o;
        o.env = {"QZ_CRYPT_NAME=aes", "QZ_CRYPT_KEY=0123456789abcdef0123456789abcdef", std::string("QZ_CRYPT_ENC=") + enc};
        auto r = run({"if=" + dir.path("plain"), "of=" + dir.path("out"), "bs=64k"}, o);
        EXPECT_EQ(r.status, 1) << enc << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "the input's 1000 bytes are not whole 512-byte sectors (488 bytes past the last "
                                    "one), which the cipher cannot cover: nothing copied"))
            << r.err;
        EXPECT_EQ(read_file(dir.path("out")), before) << enc;
    }

    // From a pipe the size is unknown: the block that ends inside a sector
    // fails the job, and what was written is whole enciphered sectors only.
    const std::string piped = e2e::random_bytes(4096 + 1000, 43);
    e2e::options o;
    o.env = {"QZ_CRYPT_NAME=aes", "QZ_CRYPT_KEY=0123456789abcdef0123456789abcdef"};
    o.input = piped;
    auto r = run({"of=" + dir.path("out"), "bs=64k"}, o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "are not whole 512-byte sectors, which the cipher cannot cover: refused")) << r.err;
    const std::string out = read_file(dir.path("out"));
    EXPECT_EQ(out.size() % 512, 0u) << out.size();
    EXPECT_LE(out.size(), 4096u);
    EXPECT_FALSE(contains(out, piped.substr(piped.size() - 8))) << "plain bytes reached the output";
    if (!out.empty()) {
        EXPECT_NE(out, piped.substr(0, out.size()));
    }
}

// A key shorter than 32 bytes is padded with zero bytes: accepted (older
// images need it) with a warning, and the key still never shows.
TEST(EnvCipher, ShortKeyIsWarnedAbout) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(4096, 44);
    write_file(dir.path("plain"), data);
    e2e::options o;
    o.env = {"QZ_CRYPT_NAME=aes", "QZ_CRYPT_KEY=00"};
    auto r = run({"if=" + dir.path("plain"), "of=" + dir.path("enc")}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "QZ_CRYPT_KEY=_\nwarning: QZ_CRYPT_KEY is shorter than 32 bytes: it is padded with "
                                "zero bytes, which makes a weak key\n"))
        << r.err;
    o.env.push_back("QZ_CRYPT_ENC=0");
    r = run({"if=" + dir.path("enc"), "of=" + dir.path("back")}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("back")), data);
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
