// The plain digests: published vectors, agreement with the peer tools on
// random data, any split of the input, saved states that continue where
// they stopped, and rejected state texts. SHA-1 and SHA-256 run on both the
// SHA-extension and the portable block functions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libpal/hash/digest.h"
#include "libpal/hash/hash_algo.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"
#include "liblog/log2.h"
#include "unit/libpal/tool_oracle.h"

namespace {

using bytes = std::vector<uint8_t>;

// Checks digest objects and the raw block functions behind them, mainly by comparing lowercase hex
// strings. Most tests open an object with hash_digest_open, feed it with update and read it
// through final, while on_both_paths repeats a body with the portable switch off and then on. The
// state tests save with get_ctx and load with set_ctx, and those that look at single fields use
// the concrete classes. The order of kPlain matters, because
// SaveLoadAndContinueEqualsUninterrupted pairs it by index with a table of field counts.
constexpr uint32_t kPlain[] = {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SHA512, HASH_SM3, HASH_XXH3};

// Writes the high nibble first, so 0x1a becomes "1a" and the text can be compared directly with
// the vectors and the tools' output.
std::string hex(std::span<const uint8_t> d) {
    static constexpr char k[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s.push_back(k[b >> 4]);
        s.push_back(k[b & 15]);
    }
    return s;
}

// The standard fixes the output of mt19937 for a given seed, so a failing case gets the same bytes
// again on the next run. Each byte is the low 8 bits of one draw.
bytes random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

bytes as_bytes(std::string_view s) { return bytes(s.begin(), s.end()); }

// The buffer is sized from the object, since final returns false for a shorter one. A successful
// final also empties the object, so a caller that wants the state must save it before this call.
std::string finish(hash_digest& d) {
    bytes out(d.size());
    EXPECT_TRUE(d.final(out));
    return hex(out);
}

// Feeds the whole input in a single update, which makes it the reference for the split, state and
// pair tests. The algorithm must be a single plain one: the opened object is used without a null
// check.
std::string digest_of(uint32_t algo, std::span<const uint8_t> data) {
    auto d = hash_digest_open(algo);
    d->update(data);
    return finish(*d);
}

// For failure messages; the algorithm must be in the table, as the entry found is dereferenced at
// once.
const char* name(uint32_t algo) { return hash_algo_find(algo)->name; }

// Runs body once on the processor's faster paths (SHA instructions, the
// vector SHA-512 schedule; when present) and once on the portable code; the
// switch affects SHA-1, SHA-256 and SHA-512.
template <class Body>
void on_both_paths(Body body) {
    // The loop ends with the portable code forced on. The destructor switches that off however the
    // function is left, otherwise later tests in the same process would silently stay on the
    // portable code.
    struct restore {
        ~restore() { hash_force_portable(false); }
    } r;
    for (bool portable : {false, true}) {
        // With neither feature present the first pass would only repeat the portable one. One of
        // the two is enough to run it, because each speeds up different algorithms.
        if (!portable && !hash_cpu_has_sha_ni() && !hash_cpu_has_avx512vl()) continue;
        hash_force_portable(portable);
        SCOPED_TRACE(portable ? "portable" : "accelerated");
        body();
    }
}

using qztest::log_capture;

TEST(HashDigest, PublishedVectors) {
    // 56 bytes, or 448 bits. In a 64-byte block the 0x80 marker and the 8-byte length no longer
    // fit after them (56 + 1 + 8 = 65), so the padding spills into a second block. The 112-byte
    // text does the same for SHA-512's 128-byte blocks and 16-byte length (112 + 1 + 16 = 129).
    const std::string v448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string v896 =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
    // Exactly 15625 blocks of 64 bytes, so the padding gets a block of its own; with 128-byte
    // blocks half a block is left over.
    const std::string million(1000000, 'a');
    struct Case {
        uint32_t algo;
        // Points at the strings around the table, so the million-byte input is not copied for each
        // algorithm. Those strings must outlive the table.
        const std::string* input;
        const char* expect;
    };
    const std::string empty, abc = "abc";
    const Case cases[] = {
        {HASH_MD5, &empty, "d41d8cd98f00b204e9800998ecf8427e"},
        {HASH_MD5, &abc, "900150983cd24fb0d6963f7d28e17f72"},
        {HASH_MD5, &v448, "8215ef0796a20bcaaae116d3876c664a"},
        {HASH_MD5, &v896, "03dd8807a93175fb062dfb55dc7d359c"},
        {HASH_MD5, &million, "7707d6ae4e027c70eea2a935c2296f21"},
        {HASH_SHA1, &empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {HASH_SHA1, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HASH_SHA1, &v448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {HASH_SHA1, &v896, "a49b2446a02c645bf419f995b67091253a04a259"},
        {HASH_SHA1, &million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {HASH_SHA256, &empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {HASH_SHA256, &abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HASH_SHA256, &v448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {HASH_SHA256, &v896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {HASH_SHA256, &million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {HASH_SHA512, &empty,
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {HASH_SHA512, &abc,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {HASH_SHA512, &v448,
         "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
        {HASH_SHA512, &v896,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {HASH_SHA512, &million,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
        {HASH_SM3, &empty, "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
        {HASH_SM3, &abc, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {HASH_SM3, &v448, "639b6cc5e64d9e37a390b192df4fa1ea0720ab747ff692b9f38c4e66ad7b8c05"},
        {HASH_SM3, &v896, "78bcfb586acd983d7fae8e6930157f1562019e2caf68f1c98a855f1a95bb89bb"},
        {HASH_SM3, &million, "c8aaf89429554029e231941a2acc0ad61ff2a5acd8fadd25847a3a732b3b02c3"},
        {HASH_XXH3, &empty, "99aa06d3014798d86001c324468d497f"},
        {HASH_XXH3, &abc, "06b05ab6733a618578af5f94892f3950"},
        {HASH_XXH3, &v448, "3d62d22a5169b016c0d894fd4828a1a7"},
        {HASH_XXH3, &v896, "97d535cb0c62bf199c12d0b7e499edb8"},
        {HASH_XXH3, &million, "a545df8e384a9579b1fd6fae5285c4eb"},
    };
    on_both_paths([&] {
        for (const auto& c : cases)
            EXPECT_EQ(digest_of(c.algo, as_bytes(*c.input)), c.expect) << name(c.algo) << " of " << c.input->size();
    });
}

using pal_test::tool_oracle;

TEST(HashDigest, AgreesWithPeerTools) {
    const struct {
        uint32_t algo;
        const char* tool;
    } tools[] = {
        {HASH_MD5, "md5sum"},
        {HASH_SHA1, "sha1sum"},
        {HASH_SHA256, "sha256sum"},
        {HASH_SHA512, "sha512sum"},
        {HASH_SM3, "openssl dgst -sm3 -r"},
        {HASH_XXH3, "xxhsum -H2"},
    };
    // Lengths around the padding boundaries of 64- and 128-byte blocks and
    // XXH3's internal thresholds, plus a few large odd sizes.
    for (std::size_t n : {1u, 17u, 55u, 56u, 63u, 64u, 111u, 112u, 127u, 129u, 240u, 241u, 1025u, 100003u, 1048589u}) {
        // The length doubles as the seed, so the size printed on failure is enough to rebuild the
        // data.
        bytes data = random_bytes(n, static_cast<uint32_t>(n));
        tool_oracle oracle(data);
        // Every expected value below comes from the oracle, so there is nothing to compare without
        // it.
        ASSERT_TRUE(oracle.ok());
        for (const auto& t : tools) {
            // The tool runs once per algorithm and length, outside on_both_paths, and both code
            // paths are held to that one answer.
            std::string expect = oracle.run(t.tool);
            on_both_paths([&] { EXPECT_EQ(digest_of(t.algo, data), expect) << t.tool << " of " << n << " bytes"; });
        }
    }
}

TEST(HashDigest, AnySplitOfTheInputGivesTheSameDigest) {
    bytes data = random_bytes(300000, 7);
    // Sizes just below, at and above the 64- and 128-byte blocks, so that pieces start and end at
    // varying places in the internal buffer. One round adds up to 70224 bytes, so 300000 bytes
    // take four full rounds and part of a fifth. The 0 checks that an empty update changes
    // nothing; the index still moves on, so the loop ends.
    const std::size_t pieces[] = {1, 3, 63, 64, 65, 127, 128, 129, 4096, 7, 0, 65536 + 5};
    on_both_paths([&] {
        for (uint32_t algo : kPlain) {
            std::string whole = digest_of(algo, data);
            auto d = hash_digest_open(algo);
            std::size_t at = 0, i = 0;
            while (at < data.size()) {
                // The last piece is cut to what is left: in the fifth round 14421 bytes remain
                // when the 65541-byte piece comes up.
                std::size_t n = std::min(pieces[i++ % std::size(pieces)], data.size() - at);
                d->update(std::span(data).subspan(at, n));
                at += n;
            }
            EXPECT_EQ(finish(*d), whole) << name(algo);
            // final leaves the object empty and reusable.
            d->update(data);
            EXPECT_EQ(finish(*d), whole) << name(algo) << " after reuse";
        }
    });
}

TEST(HashDigest, SaveLoadAndContinueEqualsUninterrupted) {
    bytes data = random_bytes(20000, 11);
    // Parallel to kPlain, so both must be changed together. MD5's 70 are 4 state words, 2 length
    // fields and 64 buffer bytes; SHA-256's 74 are the length, 8 state words, the pending count
    // and 64 buffer bytes.
    const std::size_t field_count[] = {70, 71, 74, 138, 74, 1};
    on_both_paths([&] {
        for (std::size_t k = 0; k < std::size(kPlain); ++k) {
            uint32_t algo = kPlain[k];
            std::string whole = digest_of(algo, data);
            // 0 saves a state that has seen no data and 20000 one that has seen all of it, so the
            // continued object gets an empty update. The sizes between leave the buffer empty,
            // nearly full or just begun.
            for (std::size_t split : {0u, 1u, 55u, 63u, 64u, 65u, 127u, 128u, 1000u, 4099u, 20000u}) {
                auto first = hash_digest_open(algo);
                first->update(std::span(data).first(split));
                std::string text = first->get_ctx();

                if (algo == HASH_XXH3) {
                    // XXH3 saves its raw state as hex without separators, two characters for each
                    // byte.
                    EXPECT_EQ(text.size(), 2 * pl_xxh3::kStateBytes);
                } else {
                    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1, field_count[k])
                        << name(algo);
                }

                // A fresh object, loaded and continued.
                auto second = hash_digest_open(algo);
                // A failure here leaves only the body for the current path; on_both_paths still
                // runs the other one.
                ASSERT_TRUE(second->set_ctx(text)) << name(algo) << " at " << split;
                // Saving again right after loading must give the same text, which shows a lost
                // field even where the digest would not depend on it.
                EXPECT_EQ(second->get_ctx(), text) << name(algo) << " at " << split;
                second->update(std::span(data).subspan(split));
                EXPECT_EQ(finish(*second), whole) << name(algo) << " at " << split;
            }
        }
    });
}

TEST(HashDigest, StateTextDependsOnlyOnTheDataHashed) {
    // Pending bytes are saved with zeros after them, whatever the buffer held
    // before; so two states that saw the same bytes in different pieces save
    // the same text. (XXH3 keeps the library's own layout and is left out.)
    bytes data = random_bytes(1000, 3);
    for (uint32_t algo : {HASH_MD5, HASH_SHA1, HASH_SHA256, HASH_SHA512, HASH_SM3}) {
        auto a = hash_digest_open(algo), b = hash_digest_open(algo);
        a->update(std::span(data).first(190));
        // Ten steps of 19 bytes reach the same 190. Either block size leaves 62 bytes pending (190
        // - 128), so the rest of the buffer has to be saved as zeros even where earlier input once
        // lay.
        for (std::size_t at = 0; at < 190; at += 19) b->update(std::span(data).subspan(at, 19));
        EXPECT_EQ(a->get_ctx(), b->get_ctx()) << name(algo);
    }
    pl_md5 md5;
    md5.update(as_bytes("abc"));
    // No block is full yet, so the first four fields are still MD5's initial values. 18 is hex for
    // 24 bits, the length of "abc", whose bytes 61, 62, 63 are followed by 61 zeros to fill the
    // 64-byte buffer.
    EXPECT_EQ(md5.get_ctx(),
              "67452301,efcdab89,98badcfe,10325476,18,0,61,62,63" + [] {
                  std::string z;
                  for (int i = 0; i < 61; ++i) z += ",0";
                  return z;
              }());
}

TEST(HashDigest, SavedSha256CarriesLengthStateAndPendingCount) {
    pl_sha256 d;
    bytes data = random_bytes(70, 5);
    d.update(data);
    std::string text = d.get_ctx();
    // 70 bytes: one block compressed, 6 pending; the length is in bits.
    EXPECT_EQ(text.substr(0, text.find(',')), "230");
    std::vector<std::string> f;
    // Splits at commas. After the last field, min turns npos into the text's size, and at becomes
    // size + 1, which ends the loop. Because of the <=, a trailing comma would yield one more,
    // empty field and fail the count below.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t c = std::min(text.find(',', at), text.size());
        f.push_back(text.substr(at, c - at));
        at = c + 1;
    }
    ASSERT_EQ(f.size(), 74u);
    // Field 0 is the length and 1 to 8 are the state words, so the pending count is field 9.
    // Fields 10 to 15 then hold data[64] to data[69], and field 16 is the first zero after them.
    EXPECT_EQ(f[9], "6");
    EXPECT_EQ(std::stoul(f[10], nullptr, 16), data[64]);
    EXPECT_EQ(f[16], "0");
}

TEST(HashDigest, Sm3SavesItsLengthInBytes) {
    pl_sm3 d;
    d.update(random_bytes(300, 1));
    std::string text = d.get_ctx();
    // Cuts the text at its second comma. 300 is 0x12c, whereas a length in bits would read 960.
    EXPECT_EQ(text.substr(0, text.find(',', text.find(',') + 1)), "12c,0");
}

TEST(HashDigest, BadStateTextsAreRejectedAndChangeNothing) {
    bytes data = random_bytes(100, 9);
    const struct {
        uint32_t algo;
        const char* log_name;
    } algos[] = {
        {HASH_MD5, "pl_md5_set_ctx"}, {HASH_SHA1, "pl_sha1_set_ctx"}, {HASH_SHA256, "pl_sha256_set_ctx"},
        {HASH_SHA512, "pl_sha512_set_ctx"}, {HASH_SM3, "pl_sm3_set_ctx"}, {HASH_XXH3, "pl_xxh3_set_ctx"},
    };
    for (const auto& a : algos) {
        auto d = hash_digest_open(a.algo);
        d->update(data);
        // Both the source of the damaged texts and the state the object must still have after each
        // refusal.
        const std::string good = d->get_ctx();
        std::vector<std::string> bad = {
            "",
            good + ",0",
            good + ",",
            "," + good,
            good.substr(0, good.size() - 1) + "g",
        };
        if (a.algo != HASH_XXH3) {
            bad.push_back(good.substr(0, good.rfind(',')));  // one field short
            // A field of more than 64 bits, a buffer byte above 0xff.
            bad.push_back("1" + std::string(16, '0') + good.substr(good.find(',')));
            // Hex 100 is 256, one more than a byte holds.
            bad.push_back(good.substr(0, good.rfind(',')) + ",100");
            // md5 and sm3 start with a 32-bit field.
            if (a.algo == HASH_MD5 || a.algo == HASH_SM3) bad.push_back("100000000" + good.substr(good.find(',')));
        } else {
            bad.push_back(good.substr(2));  // one byte short
            std::string big_fill = good;
            // bufferedSize (offset 512) above the 256-byte buffer.
            big_fill.replace(2 * 512, 8, "01020000");
            bad.push_back(big_fill);
        }
        for (const auto& text : bad) {
            // A new capture for each text, so a message logged for an earlier one cannot satisfy
            // the check.
            log_capture log;
            EXPECT_FALSE(d->set_ctx(text)) << a.log_name << " accepted [" << text << "]";
            EXPECT_TRUE(log.contains(std::string(a.log_name) + " [" + text + "] failed")) << a.log_name;
            // The same object meets all the bad texts in turn, so a load that fails halfway must
            // not have stored the fields it had already read.
            EXPECT_EQ(d->get_ctx(), good) << a.log_name;
        }
    }
}

TEST(HashDigest, InconsistentLengthsAreRejected) {
    pl_md5 md5;
    // In an empty state the four state words are not zero, so the first ",0,0," begins right
    // before the length, and one character further is its first digit.
    std::string t = md5.get_ctx();
    // Bit length 4: not a whole number of bytes.
    t.replace(t.find(",0,0,") + 1, 1, "4");
    EXPECT_FALSE(md5.set_ctx(t));

    pl_sha256 s;
    s.update(as_bytes("abc"));
    std::string u = s.get_ctx();
    std::size_t ninth = 0;
    // Each step moves just past the next comma, so nine steps land on the tenth field, the pending
    // count. The check after the loop confirms the position before the text is edited.
    for (int i = 0; i < 9; ++i) ninth = u.find(',', ninth) + 1;
    EXPECT_EQ(u.substr(ninth, 2), "3,");
    u.replace(ninth, 1, "4");  // pending count disagrees with the length
    EXPECT_FALSE(s.set_ctx(u));
}

TEST(HashDigest, XxhLoadedStateUsesThisProcessSecret) {
    bytes data = random_bytes(5000, 13);
    pl_xxh3 first;
    first.update(std::span(data).first(3000));
    std::string text = first.get_ctx();
    // Overwrite the saved secret address (the last 8 bytes) with garbage, as
    // a text from another process would carry.
    text.replace(text.size() - 16, 16, "efbeaddeefbeadde");
    pl_xxh3 second;
    // The foreign address must not be a reason to refuse the text; it has to be replaced while
    // loading, because the hashing that follows reads through it.
    ASSERT_TRUE(second.set_ctx(text));
    second.update(std::span(data).subspan(3000));
    EXPECT_EQ(hex(second.final()), digest_of(HASH_XXH3, data));
}

TEST(HashDigest, ShaBlockFunctionsAgreeOnRandomStates) {
    const bool ni = hash_cpu_has_sha_ni(), vec = hash_cpu_has_avx512vl();
    if (!ni && !vec) GTEST_SKIP() << "no SHA instructions and no AVX-512VL on this processor";
    std::mt19937 rng(42);
    for (int round = 0; round < 50; ++round) {
        // Odd and even counts: the vector SHA-512 goes two blocks at a time.
        std::size_t blocks = 1 + rng() % 9;
        // One buffer serves both block sizes: it holds `blocks` blocks of 128 bytes for SHA-512 or
        // twice as many of 64 bytes for SHA-1 and SHA-256.
        bytes data = random_bytes(128 * blocks, rng());
        uint32_t s1a[5], s1b[5], s2a[8], s2b[8];
        uint64_t s5a[8], s5b[8];
        for (auto& w : s1a) w = rng();
        for (auto& w : s2a) w = rng();
        // The cast comes before the shift, so moving a draw up by 32 bits is valid whatever the
        // width of the generator's result type.
        for (auto& w : s5a) w = static_cast<uint64_t>(rng()) << 32 | rng();
        // The block functions update the state in place, so each side needs its own copy of the
        // same start values.
        std::copy(std::begin(s1a), std::end(s1a), s1b);
        std::copy(std::begin(s2a), std::end(s2a), s2b);
        std::copy(std::begin(s5a), std::end(s5a), s5b);
        if (ni) {
            pal_sha1_blocks_portable(s1a, data.data(), 2 * blocks);
            pal_sha1_blocks_ni(s1b, data.data(), 2 * blocks);
            pal_sha256_blocks_portable(s2a, data.data(), 2 * blocks);
            pal_sha256_blocks_ni(s2b, data.data(), 2 * blocks);
            EXPECT_TRUE(std::equal(std::begin(s1a), std::end(s1a), s1b)) << round;
            EXPECT_TRUE(std::equal(std::begin(s2a), std::end(s2a), s2b)) << round;
        }
        if (vec) {
            pal_sha512_blocks_portable(s5a, data.data(), blocks);
            pal_sha512_blocks_vec(s5b, data.data(), blocks);
            EXPECT_TRUE(std::equal(std::begin(s5a), std::end(s5a), s5b)) << round << ", " << blocks << " blocks";
        }
    }
}

// Two messages hashed together give their own SHA-256 digests, for lengths
// around the padding boundaries, for unequal lengths and for a pair fed in
// pieces, on both paths.
TEST(HashDigest, Sha256PairEqualsTwoDigests) {
    on_both_paths([] {
        const struct {
            std::size_t a, b;
        } lengths[] = {{0, 0}, {1, 1}, {55, 55}, {56, 56}, {63, 63}, {64, 64}, {65, 65}, {119, 119}, {120, 120},
                       {4096 + 3, 4096 + 3}, {1000, 999}, {64, 0}};
        for (const auto& l : lengths) {
            // The + 1 gives messages of equal length different contents, so swapped digests would
            // be noticed. For 1000/999 both seeds are 1000, which makes b the first 999 bytes of
            // a.
            bytes a = random_bytes(l.a, static_cast<uint32_t>(l.a)), b = random_bytes(l.b, static_cast<uint32_t>(l.b + 1));
            uint8_t da[32], db[32];
            pal_sha256_pair(a, b, da, db);
            EXPECT_EQ(hex(da), digest_of(HASH_SHA256, a)) << l.a << "/" << l.b;
            EXPECT_EQ(hex(db), digest_of(HASH_SHA256, b)) << l.a << "/" << l.b;
        }
        // Fed in steps that cut blocks anywhere.
        bytes a = random_bytes(10000, 21), b = random_bytes(10000, 22);
        pl_sha256_pair pair;
        for (std::size_t at = 0, i = 0; at < a.size(); ++i) {
            // 1 and 63 together end exactly on a block edge, then 65 leaves one byte pending for
            // the steps after it.
            const std::size_t steps[] = {1, 63, 65, 0, 128, 4096, 7};
            std::size_t n = std::min(steps[i % std::size(steps)], a.size() - at);
            pair.update(std::span(a).subspan(at, n), std::span(b).subspan(at, n));
            at += n;
        }
        uint8_t da[32], db[32];
        pair.final(da, db);
        EXPECT_EQ(hex(da), digest_of(HASH_SHA256, a));
        EXPECT_EQ(hex(db), digest_of(HASH_SHA256, b));
    });
}

TEST(HashDigest, FinalNeedsRoomForTheDigest) {
    for (uint32_t algo : kPlain) {
        auto d = hash_digest_open(algo);
        d->update(as_bytes("abc"));
        std::string before = d->get_ctx();
        bytes small(d->size() - 1);
        EXPECT_FALSE(d->final(small)) << name(algo);
        // A refused final must not have padded or cleared the state, so the caller can try again
        // with a larger buffer.
        EXPECT_EQ(d->get_ctx(), before) << name(algo);
        EXPECT_EQ(d->algo(), algo);
        EXPECT_EQ(d->size(), hash_algo_find(algo)->size);
    }
    // An object stands for exactly one plain digest, so HASH_PMD5 and a combination of two flags
    // both give null.
    EXPECT_EQ(hash_digest_open(HASH_PMD5), nullptr);
    EXPECT_EQ(hash_digest_open(HASH_MD5 | HASH_SHA1), nullptr);
}

}  // namespace
