#include "libpal/memory/mbuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <chrono>
#include <thread>
#include <vector>

#include "libpal/memory/mbuf2.h"

namespace {

constexpr int kGenerousMs = 60000;

// Fills a block with a pattern derived from its sequence number.
void fill(uint8_t* p, uint64_t len, uint32_t seq) {
    for (uint64_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(seq * 31 + i);
}
bool matches(const uint8_t* p, uint64_t len, uint32_t seq) {
    for (uint64_t i = 0; i < len; ++i)
        if (p[i] != static_cast<uint8_t>(seq * 31 + i)) return false;
    return true;
}

}  // namespace

TEST(MbufTest, InitChecksSizes) {
    const struct {
        uint64_t all, block;
        bool ok;
        uint64_t slots;
    } cases[] = {
        {2, 1, false, 0},       {3, 0, false, 0},      {4096, 8192, false, 0},
        {4194304, 65536, true, 64}, {10, 3, true, 3},  {65536, 65536, true, 1},
    };
    for (const auto& c : cases) {
        mbuf_ptr q(mbuf_init(c.all, c.block));
        EXPECT_EQ(q != nullptr, c.ok) << c.all << "/" << c.block;
        if (q) {
            EXPECT_EQ(mbuf_max_queue_size(q.get()), c.slots);
        }
    }
    EXPECT_EQ(mbuf_exit(nullptr), -1);
}

TEST(MbufTest, ShortLastSlotKeepsItsLength) {
    mbuf_ptr q(mbuf_init(4194304, 65536));
    ASSERT_TRUE(q);
    for (uint32_t i = 0; i < 63; ++i) {
        uint8_t* s = mbuf_slot_get(q.get());
        ASSERT_NE(s, nullptr);
        fill(s, 65536, i);
        mbuf_alloc_unref(q.get(), 65536);
    }
    uint8_t* last = mbuf_slot_get(q.get());
    ASSERT_NE(last, nullptr);
    fill(last, 100, 63);
    mbuf_alloc_unref(q.get(), 100);
    EXPECT_EQ(mbuf_slot_get(q.get()), nullptr) << "all 64 slots are published";
    EXPECT_EQ(mbuf_write(q.get(), last, 10), -1);

    for (uint32_t i = 0; i < 64; ++i) {
        uint64_t len = 0;
        uint8_t* s = mbuf_peek_wait(q.get(), 0, &len);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(len, i == 63 ? 100u : 65536u);
        EXPECT_TRUE(matches(s, len, i)) << "slot " << i;
        mbuf_release(q.get());
    }
    uint64_t len = 0;
    EXPECT_EQ(mbuf_peek_wait(q.get(), 1, &len), nullptr);
    EXPECT_TRUE(mbuf_wait_empty(q.get(), 1));
}

TEST(MbufTest, OutOfRangeSizesAreIgnored) {
    mbuf_ptr q(mbuf_init(4096, 1024));
    ASSERT_TRUE(q);
    uint8_t data[2048] = {};
    EXPECT_EQ(mbuf_write(q.get(), data, 0), -1);
    EXPECT_EQ(mbuf_write(q.get(), data, 1025), -1);
    ASSERT_NE(mbuf_slot_get(q.get()), nullptr);
    mbuf_alloc_unref(q.get(), 0);
    mbuf_alloc_unref(q.get(), 2048);
    uint64_t len = 0;
    EXPECT_EQ(mbuf_peek_wait(q.get(), 0, &len), nullptr) << "nothing was published";
    EXPECT_EQ(mbuf_read_wait(q.get(), data, 1023, 0), -1) << "capacity below the block size";
    EXPECT_EQ(mbuf_read_wait(q.get(), data, 1024, 0), 0);
}

// Slots released by the consumer are handed out again while later slots are
// still unconsumed: nothing published may be overwritten, and order holds.
TEST(MbufTest, ReusedSlotsKeepOrderAndUnconsumedData) {
    mbuf_ptr q(mbuf_init(4 * 16, 16));
    ASSERT_TRUE(q);
    uint8_t block[16];
    uint32_t next_write = 0, next_read = 0;
    auto push = [&] {
        fill(block, 16, next_write);
        if (mbuf_write(q.get(), block, 16) != 0) return false;
        ++next_write;
        return true;
    };
    auto pop = [&] {
        uint8_t out[16];
        int64_t n = mbuf_read_wait(q.get(), out, sizeof out, 0);
        if (n != 16) return false;
        EXPECT_TRUE(matches(out, 16, next_read)) << "block " << next_read;
        ++next_read;
        return true;
    };
    // Push and pop in uneven runs so the write position wraps around many
    // times relative to the read position.
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 1 + round % 4; ++i) (void)push();
        EXPECT_FALSE(next_write - next_read > 4);
        for (int i = 0; i < 1 + (round + 2) % 3; ++i) (void)pop();
    }
    while (pop()) {
    }
    EXPECT_EQ(next_read, next_write);
    EXPECT_GT(next_write, 40u);

    // A slot ahead of the oldest one is visible to peek_ahead only once
    // published.
    mbuf_reset(q.get());
    fill(block, 16, 7);
    ASSERT_EQ(mbuf_write(q.get(), block, 16), 0);
    ASSERT_EQ(mbuf_write(q.get(), block, 5), 0);
    uint64_t len = 0;
    uint8_t* s = mbuf_peek_ahead_wait(q.get(), 1, 0, &len);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(mbuf_peek_ahead_wait(q.get(), 2, 1, &len), nullptr);
}

// One producer and one consumer thread on a small queue: every block arrives
// once, in order, with its length, the short one last.
// The producer waits for free slots (mbuf_slot_wait) and for the end
// (mbuf_drain) on the consumer's releases.
TEST(MbufTest, ProducerAndConsumerThreadsHandOver) {
    constexpr uint32_t kBlocks = 5000;
    constexpr uint64_t kBlock = 64;
    mbuf_ptr q(mbuf_init(3 * kBlock, kBlock));
    ASSERT_TRUE(q);
    std::atomic<uint64_t> taken{0};
    bool produced = true;
    std::thread producer([&] {
        for (uint32_t i = 0; i < kBlocks && produced; ++i) {
            uint64_t len = i + 1 == kBlocks ? 9 : kBlock;
            uint8_t* s = mbuf_slot_wait(q.get(), taken, kGenerousMs);
            produced = s != nullptr;
            if (!s) break;
            fill(s, len, i);
            mbuf_alloc_unref(q.get(), len);
        }
        produced = produced && mbuf_drain(q.get(), taken, kGenerousMs);
    });
    uint32_t got = 0;
    bool in_order = true;
    while (got < kBlocks) {
        uint64_t len = 0;
        uint8_t* s = mbuf_peek_wait(q.get(), kGenerousMs, &len);
        ASSERT_NE(s, nullptr) << "after " << got << " blocks";
        uint64_t want = got + 1 == kBlocks ? 9 : kBlock;
        if (len != want || !matches(s, len, got)) in_order = false;
        taken.fetch_add(1);
        mbuf_release(q.get());
        ++got;
    }
    producer.join();
    EXPECT_TRUE(produced);
    EXPECT_TRUE(in_order);
}

// Without a consumer, waiting for a slot or for the end gives up after the
// time-out; a free slot is there at once.
TEST(MbufTest, WaitsGiveUpWithoutProgress) {
    mbuf_ptr q(mbuf_init(2 * 64, 64));
    ASSERT_TRUE(q);
    std::atomic<uint64_t> taken{0};
    uint8_t b[64] = {};
    EXPECT_EQ(mbuf_slot_wait(q.get(), taken, 0), mbuf_slot_get(q.get()));
    EXPECT_TRUE(mbuf_drain(q.get(), taken, 0));
    ASSERT_EQ(mbuf_write(q.get(), b, 64), 0);
    ASSERT_EQ(mbuf_write(q.get(), b, 64), 0);
    EXPECT_EQ(mbuf_slot_wait(q.get(), taken, 20), nullptr);
    EXPECT_FALSE(mbuf_drain(q.get(), taken, 20));
}

TEST(MbufTest, WaitEmptyTellsWhetherDrained) {
    mbuf_ptr q(mbuf_init(1024, 256));
    ASSERT_TRUE(q);
    EXPECT_TRUE(mbuf_wait_empty(q.get(), 0));
    uint8_t b[256] = {};
    ASSERT_EQ(mbuf_write(q.get(), b, 256), 0);
    EXPECT_FALSE(mbuf_wait_empty(q.get(), 1));
    std::thread consumer([&] {
        uint8_t out[256];
        EXPECT_EQ(mbuf_read_wait(q.get(), out, sizeof out, kGenerousMs), 256);
    });
    bool drained = false;
    for (int i = 0; i < kGenerousMs && !drained; ++i) drained = mbuf_wait_empty(q.get(), 1);
    consumer.join();
    EXPECT_TRUE(drained);
    mbuf_reset(q.get());
    EXPECT_NE(mbuf_slot_get(q.get()), nullptr);
}

TEST(Mbuf2Test, HandsOutEachSlotOnceUntilReset) {
    EXPECT_EQ(mbuf2_init(2, 1), nullptr);
    EXPECT_EQ(mbuf2_init(4096, 0), nullptr);
    mbuf2_ptr pool(mbuf2_init(10, 4));
    ASSERT_TRUE(pool);
    EXPECT_EQ(mbuf2_max(pool.get()), 2u) << "whole slots only";
    mbuf2_block* a = mbuf2_get_block(pool.get());
    mbuf2_block* b = mbuf2_get_block(pool.get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->addr - a->addr, 4);
    std::memset(a->addr, 1, 4);
    std::memset(b->addr, 2, 4);
    EXPECT_EQ(mbuf2_get_block(pool.get()), nullptr);
    mbuf2_reset(pool.get());
    mbuf2_block* again = mbuf2_get_block(pool.get());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->addr, a->addr);
    EXPECT_EQ(again->len, 0) << "task words cleared for the new user";

    mbuf2_ptr big(mbuf2_init(64 * 65536, 65536));
    ASSERT_TRUE(big);
    std::set<uint8_t*> seen;
    while (mbuf2_block* blk = mbuf2_get_block(big.get())) seen.insert(blk->addr);
    EXPECT_EQ(seen.size(), 64u);
}

TEST(MbufTest, AWakeEndsAnEmptyWait) {
    // A consumer sleeps in a long wait for a slot; closing its engine wakes
    // it to look at its stop flag. The wake must end the wait, also when it
    // comes before the wait starts, and only once.
    mbuf_ptr q(mbuf_init(4194304, 65536));
    ASSERT_TRUE(q);
    uint64_t len = 0;
    mbuf_wake(q.get());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mbuf_peek_wait(q.get(), 60000, &len), nullptr);
    std::thread waker([&q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mbuf_wake(q.get());
    });
    EXPECT_EQ(mbuf_peek_wait(q.get(), 60000, &len), nullptr);
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "a wake was lost";
    EXPECT_EQ(mbuf_peek_wait(q.get(), 10, &len), nullptr);  // no wake left: an ordinary time-out
}
