// The block compressors: choosing one, round trips, bounds and bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "libpack/zcomp.h"

namespace {

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::vector<uint8_t> random_block(size_t n, uint32_t seed = 7) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(g());
    return v;
}

// Half text-like repetition, half noise: compresses, but not to nothing.
std::vector<uint8_t> mixed_block(size_t n) {
    std::vector<uint8_t> v = random_block(n);
    // i % 15 runs over the 15 characters of the text and never reaches its terminator.
    for (size_t i = 0; i < n / 2; ++i) v[i] = static_cast<uint8_t>("forensic image "[i % 15]);
    return v;
}

zcomp opened(const char* name, int32_t id) {
    zcomp z;
    std::strncpy(z.name, name, sizeof z.name - 1);
    z.id = id;
    EXPECT_EQ(zcomp_open_ex(&z), 0) << name << "/" << id;
    return z;
}

TEST(Zcomp, ChoosesByNameOrId) {
    struct Case {
        const char* name;
        int32_t id;
        int rc;
        int32_t id_after;
    } cases[] = {
        {"lz4", 0, 0, ZCOMP_LZ4},  // the name wins over the id
        {"none", 1, 0, ZCOMP_NONE}, {"", 0, 0, ZCOMP_NONE}, {"", 1, 0, ZCOMP_LZ4}, {"", 2, QZ_ERR_NOT_FOUND, 2},
        {"zstd", 1, QZ_ERR_NOT_FOUND, 1},         {"lz", 1, QZ_ERR_NOT_FOUND, 1},  // no prefix matches
    };
    // An empty name leaves the choice to the id, while an unknown name fails even with id 1, which
    // alone would select lz4. A failed open leaves the id as it was.
    for (const auto& c : cases) {
        zcomp z;
        std::strncpy(z.name, c.name, sizeof z.name - 1);
        z.id = c.id;
        EXPECT_EQ(zcomp_open_ex(&z), c.rc) << c.name << "/" << c.id;
        EXPECT_EQ(z.id, c.id_after) << c.name << "/" << c.id;
        EXPECT_EQ(z.handle.entry != nullptr, c.rc == 0);
        // Also called after a failed open, which it must accept.
        zcomp_close(&z);
        EXPECT_EQ(z.handle.entry, nullptr);
    }
}

TEST(Zcomp, ClosedContextRefusesWork) {
    zcomp z;
    uint8_t in[4] = {1, 2, 3, 4}, out[64];
    EXPECT_EQ(zcomp_pack(&z, in, out), -1);
    EXPECT_LT(zcomp_unpack(&z, in, out), 0);
}

TEST(Zcomp, RoundTripsEveryCompressor) {
    // Walks the table itself, so a compressor added there is tested without a change here.
    for (const zcomp_entry& e : zcomp_table()) {
        zcomp z = opened(e.name, 0);
        // The last size exceeds 64 KiB, the range within which an LZ4 match can refer back.
        for (size_t n : {size_t{1}, size_t{5}, size_t{16}, size_t{4096}, size_t{65536} + 3}) {
            for (const auto& block : {random_block(n), mixed_block(n), std::vector<uint8_t>(n, 0)}) {
                // Twice the length is enough even for n = 1, where LZ4 needs exactly 2 bytes: a
                // token and the literal.
                std::vector<uint8_t> packed(2 * n), back(n);
                const int64_t zl = zcomp_pack(&z, block, packed);
                ASSERT_GT(zl, 0) << e.name << " n=" << n;
                ASSERT_LE(zl, static_cast<int64_t>(2 * n)) << e.name << " n=" << n;
                ASSERT_EQ(zcomp_unpack(&z, {packed.data(), static_cast<size_t>(zl)}, back), static_cast<int64_t>(n));
                EXPECT_EQ(back, block) << e.name << " n=" << n;
            }
        }
        zcomp_close(&z);
    }
}

TEST(Zcomp, Lz4IncompressibleBlockFitsTwiceItsLength) {
    zcomp z = opened("lz4", 0);
    const auto block = random_block(1 << 20);
    std::vector<uint8_t> packed(2 * block.size());
    const int64_t zl = zcomp_pack(&z, block, packed);
    // Noise offers no matches, so the block is stored as literals and their length bytes make it
    // grow.
    EXPECT_GT(zl, static_cast<int64_t>(block.size()));
    EXPECT_LE(zl, zcomp_bound(static_cast<int64_t>(block.size())));
    // Too small a destination is a failure (0), never an overrun.
    std::vector<uint8_t> tight(block.size() / 2);
    // lz4 answers 0 here, but none answers -1 for a short destination (see
    // BadInputFailsUnpacking), so a caller has to treat both as failure.
    EXPECT_EQ(zcomp_pack(&z, block, tight), 0);
}

TEST(Zcomp, BadInputFailsUnpacking) {
    zcomp lz4 = opened("lz4", 0);
    const auto block = mixed_block(8192);
    std::vector<uint8_t> packed(2 * block.size());
    const int64_t zl = zcomp_pack(&lz4, block, packed);
    ASSERT_GT(zl, 0);
    // From here packed.size() is the compressed length, which the half-length cut below relies on.
    packed.resize(static_cast<size_t>(zl));

    std::vector<uint8_t> out(block.size());
    // Cut short, a literal length running past the end, a destination one
    // byte too small.
    const std::vector<uint8_t> garbage{0xF0, 0xFF, 0xFF, 0xFF, 0x10};
    EXPECT_LT(zcomp_unpack(&lz4, {packed.data(), packed.size() / 2}, out), 0);
    // The token 0xF0 announces 15 literals and more: 15 + 3 * 255 + 16 = 796, with no byte left to
    // supply them.
    EXPECT_LT(zcomp_unpack(&lz4, garbage, out), 0);
    std::vector<uint8_t> small(block.size() - 1);
    EXPECT_LT(zcomp_unpack(&lz4, packed, small), 0);

    zcomp none = opened("none", 0);
    EXPECT_EQ(zcomp_unpack(&none, block, small), -1);
    EXPECT_EQ(zcomp_pack(&none, block, small), -1);
}

TEST(Zcomp, Bound) {
    // n + n / 255 + 16: 1048576 + 4112 + 16 = 1052704.
    EXPECT_EQ(zcomp_bound(1048576), 1052704);
    EXPECT_EQ(zcomp_bound(0x7E000000), 0x7E000000 + 0x7E000000 / 255 + 16);
    // One more than 0x7E000000, the largest length accepted; beyond it, and for negative lengths,
    // the bound is 0.
    EXPECT_EQ(zcomp_bound(2113929217), 0);
    EXPECT_EQ(zcomp_bound(-1), 0);
}

TEST(Zcomp, ReopeningStartsAfresh) {
    zcomp z = opened("none", 0);
    // strncpy fills the rest of the field with zeros, so nothing of the longer "none" remains. The
    // id still belongs to none, and the name must override it.
    std::strncpy(z.name, "lz4", sizeof z.name - 1);
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    EXPECT_EQ(z.id, ZCOMP_LZ4);
    EXPECT_STREQ(z.handle.entry->name, "lz4");
}

}  // namespace
