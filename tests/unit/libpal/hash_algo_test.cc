// The algorithm set (names, order, parser) and the "p" accumulator with its
// CRC-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libpal/hash/crc8.h"
#include "libpal/hash/hash_algo.h"
#include "libpal/hash/md5.h"
#include "liblog/log2.h"

namespace {

// Walks the table once, collecting names, labels and bits, so a reordered, added or dropped entry
// shows up in the joined strings or in the final mask.
TEST(HashAlgo, TableInCanonicalOrder) {
    std::string names, labels;
    uint32_t all = 0;
    for (const auto& a : hash_algos()) {
        names += std::string(a.name) + " ";
        labels += std::string(a.label) + " ";
        // The bits must stay disjoint because sets are built by OR-ing them; a shared bit would
        // select two algorithms at once.
        EXPECT_EQ(all & a.bit, 0u) << a.name;
        all |= a.bit;
        // The lookup result is dereferenced, so the plain field of every entry must itself be in
        // the table.
        EXPECT_EQ(a.size, hash_algo_find(a.plain)->size) << a.name;
        EXPECT_EQ(a.is_p(), (a.bit & HASH_P) != 0) << a.name;
        // Compares addresses: a lookup, by bit or by name, returns the table's own entry and not a
        // copy.
        EXPECT_EQ(hash_algo_find(a.bit), &a);
        EXPECT_EQ(hash_algo_find(std::string_view(a.name)), &a);
    }
    EXPECT_EQ(names, "md5 sha1 sha256 sha512 sm3 xxh3 pmd5 psha1 psha256 psha512 psm3 pxxh3 ");
    EXPECT_EQ(labels, "MD5 SHA1 SHA256 SHA512 SM3 XXH3 PMD5 PSHA1 PSHA256 PSHA512 PSM3 PXXH3 ");
    EXPECT_EQ(all, static_cast<uint32_t>(HASH_ALL));
    EXPECT_EQ(hash_algo_find(0x1000u), nullptr);
    EXPECT_EQ(hash_algo_find(std::string_view("MD5")), nullptr);
}

// Parsing matches whole names exactly, case and spaces included, and skips unknown or empty items,
// so "md5 " yields 0 while "md5,crc32" keeps 0x1. Naming goes by table order, not by the order of
// the text or the bit values: sha256 is 0x10 but comes third.
TEST(HashAlgo, ParseAndName) {
    const struct {
        const char* text;
        uint32_t set;
        const char* names;
    } cases[] = {
        {"md5", 0x1, "md5"},
        {"md5,sha256", 0x11, "md5|sha256"},
        {"md5,crc32", 0x1, "md5"},
        {"crc32", 0, ""},
        {"", 0, ""},
        {",,", 0, ""},
        {"MD5", 0, ""},
        {"md5 ", 0, ""},
        {"pxxh3,,md5,md5", 0x801, "md5|pxxh3"},
        {"psm3,xxh3,sha1,pmd5", 0x606, "sha1|xxh3|pmd5|psm3"},
        {"md5,sha1,sha256,sha512,sm3,xxh3,pmd5,psha1,psha256,psha512,psm3,pxxh3", 0xFFF,
         "md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hash_mode_parse(c.text), c.set) << c.text;
        EXPECT_STREQ(hash_mode_name(c.set), c.names) << c.text;
    }
    // A bit without a table entry adds nothing to the name.
    EXPECT_STREQ(hash_mode_name(0x1000 | 0x2), "sha1");
}

TEST(Crc8, SmbusParameters) {
    const std::string check = "123456789";
    EXPECT_EQ(crc8_smbus({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xF4);
    EXPECT_EQ(crc8_smbus({}), 0);
    const uint8_t one[] = {0x01}, high[] = {0x80};
    // The single 1 bit reaches the top after seven shifts; the eighth pushes it out and leaves the
    // polynomial 0x07.
    EXPECT_EQ(crc8_smbus(one), 0x07);
    EXPECT_EQ(crc8_smbus(high), 0x89);  // 0x80 shifted out once: no reflection
}

// With one block each column sum is just the digest byte, below 256, so its three upper
// little-endian bytes are zero.
TEST(HashPsum, OneBlockGivesCrcOfEachDigestByte) {
    pl_md5 md5;
    const uint8_t block[] = {'a', 'b', 'c'};
    md5.update(block);
    auto d = md5.final();
    hash_psum sum(16);
    sum.add(d);
    std::array<uint8_t, 16> out;
    ASSERT_TRUE(sum.final(out));
    for (std::size_t i = 0; i < 16; ++i) {
        const uint8_t le[4] = {d[i], 0, 0, 0};
        EXPECT_EQ(out[i], crc8_smbus(le)) << i;
    }
    // Finishing does not consume the sums.
    std::array<uint8_t, 16> again;
    ASSERT_TRUE(sum.final(again));
    EXPECT_EQ(out, again);
    // One byte short of the 16 columns, so the call must refuse.
    std::array<uint8_t, 15> small;
    EXPECT_FALSE(sum.final(small));
}

TEST(HashPsum, OrderDoesNotMatterAndSumsWrap) {
    std::mt19937 rng(1);
    std::vector<std::array<uint8_t, 64>> digests(40);
    for (auto& d : digests)
        for (auto& b : d) b = static_cast<uint8_t>(rng());
    // Equal saved texts mean equal sums in all 64 columns. Forty digests add at most 40 * 255 =
    // 10200 per column, so wrapping needs the separate case below.
    hash_psum forward(64), backward(64);
    for (const auto& d : digests) forward.add(d);
    for (auto it = digests.rbegin(); it != digests.rend(); ++it) backward.add(*it);
    const std::string text = forward.get_ctx();
    EXPECT_EQ(text, backward.get_ctx());
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 63);

    // Column sums are 32-bit and wrap; the final byte is the CRC of the sum's
    // four little-endian bytes.
    hash_psum wrap(16);
    // Fields are hex without leading zeros. Column 0 wraps, ffffffff + 2 = 1, with no carry into
    // column 1; column 15 becomes 12345678 + ff = 12345777.
    ASSERT_TRUE(wrap.set_ctx("ffffffff,1,2,3,4,5,6,7,8,9,a,b,c,d,e,12345678"));
    std::array<uint8_t, 16> d{};
    d[0] = 2;
    d[15] = 0xff;
    wrap.add(d);
    EXPECT_EQ(wrap.get_ctx(), "1,1,2,3,4,5,6,7,8,9,a,b,c,d,e,12345777");
    std::array<uint8_t, 16> out;
    ASSERT_TRUE(wrap.final(out));
    const uint8_t last[] = {0x77, 0x57, 0x34, 0x12};
    EXPECT_EQ(out[15], crc8_smbus(last));
}

TEST(HashPsum, SaveLoadAndBadLines) {
    hash_psum a(20), b(20);
    std::array<uint8_t, 20> d;
    d.fill(0xff);
    for (int i = 0; i < 3; ++i) a.add(d);
    std::string text = a.get_ctx();
    // Three additions of 0xff give 765, which is 2fd in hex.
    EXPECT_EQ(text.substr(0, 8), "2fd,2fd,");
    ASSERT_TRUE(b.set_ctx(text));
    EXPECT_EQ(b.get_ctx(), text);

    // In order: no fields, 21 fields, 19 fields, a first value of 2^32 that overflows its column,
    // a trailing comma, and a non-hex digit.
    const std::string bad[] = {"", text + ",0", text.substr(0, text.rfind(',')), "100000000" + text.substr(3),
                               text + ",", "x" + text.substr(3)};
    for (const auto& t : bad) {
        // A new capture for each text, so the count of one covers this load alone.
        qztest::log_capture cap;
        EXPECT_FALSE(b.set_ctx(t)) << t;
        // A refused text leaves the sums loaded earlier untouched, even when only its last field
        // is wrong.
        EXPECT_EQ(b.get_ctx(), text);
        const std::vector<std::string> lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << t;
        EXPECT_NE(lines[0].find("set_sum [" + t + "] failed"), std::string::npos) << lines[0];
    }
}

}  // namespace
