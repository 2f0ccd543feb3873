// The difference list: what is counted, what is kept, and the verdict.
#include "libpal/memory/mem_diff.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Compares buffers whose differing positions are known in advance: every byte is 0x11 except the
// listed ones, which must lie below len and become 0xee. A list made by mem_diff_new is fed
// through mem_diff_cmp or mem_diff_add_bs and then asked for its count, kept items, end offset and
// verdict. The limit given at creation restricts only the kept items; count, end and verdict go on
// past it.
std::vector<uint8_t> with_diffs(size_t len, std::vector<size_t> at) {
    std::vector<uint8_t> v(len, 0x11);
    for (size_t i : at) v[i] = 0xee;
    return v;
}

// max is the limit handed to mem_diff_new, and kept is the smaller of it and the number of
// differences. The positions must ascend, as item i is compared with diffs[i].
struct byte_case {
    const char* name;
    uint32_t max;
    std::vector<size_t> diffs;
    size_t kept;
    int32_t status;
};

TEST(MemDiff, ByteModeCountsEveryDifferenceAndKeepsUpToMax) {
    const byte_case cases[] = {
        {"equal", 8, {}, 0, MEM_DIFF_SAME},
        {"ten differences, eight kept", 8, {0, 1, 2, 100, 4095, 4096, 4097, 5000, 8190, 8191}, 8, MEM_DIFF_FOUND},
        {"three differences, one kept", 1, {7, 9, 11}, 1, MEM_DIFF_FOUND},
        // Keeping nothing must not turn a difference into "same".
        {"nothing kept", 0, {42}, 0, MEM_DIFF_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = mem_diff_new(MEM_DIFF_BYTE, c.max);
        ASSERT_TRUE(d);
        const auto a = with_diffs(8192, {});
        const auto b = with_diffs(8192, c.diffs);
        EXPECT_EQ(mem_diff_cmp(*d, 1000, a, b), 0);
        EXPECT_EQ(mem_diff_count(*d), static_cast<int64_t>(c.diffs.size()));
        EXPECT_EQ(mem_diff_status(*d), c.status);
        // The end is where the compared range stops, here 9192, and not the position of the last
        // difference.
        EXPECT_EQ(mem_diff_end(*d), 1000 + 8192);
        auto items = mem_diff_items(*d);
        ASSERT_EQ(items.size(), c.kept);
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].off, 1000 + static_cast<int64_t>(c.diffs[i]));
            EXPECT_EQ(items[i].in, 0x11);
            EXPECT_EQ(items[i].out, 0xee);
        }
    }
}

TEST(MemDiff, CountsContinueAcrossCallsOnceFull) {
    auto d = mem_diff_new(MEM_DIFF_BYTE, 2);
    ASSERT_TRUE(d);
    const auto a = with_diffs(16, {});
    EXPECT_EQ(mem_diff_cmp(*d, 0, a, with_diffs(16, {3, 4})), 0);
    EXPECT_EQ(d->full, 1);
    // Offset 16 is counted as the third difference but no longer stored, so the last item stays at
    // 4.
    EXPECT_EQ(mem_diff_cmp(*d, 16, a, with_diffs(16, {0})), 0);
    EXPECT_EQ(mem_diff_count(*d), 3);
    ASSERT_EQ(mem_diff_items(*d).size(), 2u);
    EXPECT_EQ(mem_diff_items(*d)[1].off, 4);
    EXPECT_EQ(mem_diff_end(*d), 32);
}

TEST(MemDiff, UnequalLengthsAreNotCompared) {
    auto d = mem_diff_new(MEM_DIFF_BYTE, 8);
    ASSERT_TRUE(d);
    // Position 1 differs as well, yet the count stays 0 because the lengths are checked first.
    EXPECT_EQ(mem_diff_cmp(*d, 0, with_diffs(100, {}), with_diffs(90, {1})), MEM_DIFF_UNEQUAL);
    EXPECT_EQ(mem_diff_status(*d), MEM_DIFF_UNEQUAL);
    EXPECT_EQ(mem_diff_count(*d), 0);
    // A difference inside the common length is the stronger verdict.
    EXPECT_EQ(mem_diff_cmp(*d, 0, with_diffs(90, {}), with_diffs(90, {5})), 0);
    EXPECT_EQ(mem_diff_status(*d), MEM_DIFF_FOUND);
}

TEST(MemDiff, BlockModeCountsRangesAndBlocks) {
    auto d = mem_diff_new(MEM_DIFF_BLOCK, 1);
    ASSERT_TRUE(d);
    const auto a = with_diffs(512, {});
    EXPECT_EQ(mem_diff_cmp(*d, 0, a, with_diffs(512, {1, 2, 3})), 0);  // one range, one difference
    EXPECT_EQ(mem_diff_cmp(*d, 512, a, a), 0);
    // Records a block without comparing any data and moves the end to 4096 + 512 = 4608. The equal
    // range before it added nothing to the count.
    EXPECT_EQ(mem_diff_add_bs(*d, 4096, 512), 0);
    EXPECT_EQ(mem_diff_count(*d), 2);
    ASSERT_EQ(mem_diff_items(*d).size(), 1u);
    EXPECT_EQ(mem_diff_items(*d)[0].off, 0);
    EXPECT_EQ(mem_diff_end(*d), 4608);
    EXPECT_EQ(mem_diff_status(*d), MEM_DIFF_FOUND);
}

TEST(MemDiff, RefusesWhatItCannotRecord) {
    EXPECT_FALSE(mem_diff_new(3, 8));
    auto bytes = mem_diff_new(MEM_DIFF_BYTE, 8);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(mem_diff_add_bs(*bytes, 0, 512), -1);
    EXPECT_EQ(mem_diff_count(*bytes), 0);
}

}  // namespace
