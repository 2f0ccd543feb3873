#include "libpal/basic/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// An item of an intrusive queue: the link word comes first.
struct Item {
    queue_link link;
    int value;
};

// Items 0..n-1 for either node form; an allocated-node queue gets the same
// addresses, the queue only looks at them as opaque pointers.
struct Items {
    explicit Items(int n) : items(n) {
        for (int i = 0; i < n; ++i) items[i].value = i;
    }
    void* operator[](int i) { return &items[i]; }
    static int value(void* p) { return p ? static_cast<Item*>(p)->value : -1; }
    std::vector<Item> items;
};

struct FreeLog {
    std::vector<int> freed;
    static void fn(void* user, void* item) { static_cast<FreeLog*>(user)->freed.push_back(Items::value(item)); }
};

int pop_value(queue_ctx* q, int timeout_ms = 0) { return Items::value(queue_pop_wait(q, timeout_ms)); }

// Lets another thread get into its blocking call before the test goes on.
// Only makes a fault more likely to show; the results do not depend on it.
void settle_after(const std::atomic<bool>& ready) {
    while (!ready) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

class QueueForms : public ::testing::TestWithParam<bool> {};

}  // namespace

// Pushes and pops interleave so that some items are already in the
// consumer list while others still wait in the producer list.
TEST_P(QueueForms, FifoAcrossHandOver) {
    queue_ptr q(queue_create(nullptr, 0, GetParam(), nullptr));
    ASSERT_TRUE(q);
    Items it(8);
    EXPECT_EQ(pop_value(q.get()), -1);
    for (int i : {0, 1, 2}) ASSERT_EQ(queue_push(q.get(), it[i]), 0);
    EXPECT_EQ(pop_value(q.get()), 0);  // 1 and 2 now in the consumer list
    for (int i : {3, 4}) ASSERT_EQ(queue_push(q.get(), it[i]), 0);
    EXPECT_EQ(queue_size(q.get()), 4);
    EXPECT_EQ(pop_value(q.get()), 1);
    ASSERT_EQ(queue_push(q.get(), it[5]), 0);
    EXPECT_EQ(pop_value(q.get()), 2);
    EXPECT_EQ(pop_value(q.get()), 3);  // second hand-over
    ASSERT_EQ(queue_push(q.get(), it[6]), 0);
    for (int want : {4, 5, 6}) EXPECT_EQ(pop_value(q.get()), want);
    EXPECT_EQ(pop_value(q.get()), -1);
    EXPECT_TRUE(queue_empty(q.get()));
    // An intrusive item may be queued again once popped.
    ASSERT_EQ(queue_push(q.get(), it[0]), 0);
    ASSERT_EQ(queue_push(q.get(), it[7]), 0);
    EXPECT_EQ(pop_value(q.get()), 0);
    EXPECT_EQ(pop_value(q.get()), 7);
}

TEST_P(QueueForms, CapacityAndTimeouts) {
    queue_ptr q(queue_create(nullptr, 2, GetParam(), nullptr));
    Items it(4);
    EXPECT_FALSE(queue_isfull(q.get()));
    ASSERT_EQ(queue_push(q.get(), it[0]), 0);
    ASSERT_EQ(queue_push(q.get(), it[1]), 0);
    EXPECT_TRUE(queue_isfull(q.get()));
    EXPECT_EQ(queue_push(q.get(), it[2]), -2);
    EXPECT_EQ(queue_push_wait(q.get(), it[2], 20), -2);
    EXPECT_EQ(queue_size(q.get()), 2);
    EXPECT_EQ(pop_value(q.get()), 0);
    EXPECT_FALSE(queue_isfull(q.get()));
    ASSERT_EQ(queue_push_wait(q.get(), it[2], 20), 0);
    EXPECT_EQ(pop_value(q.get()), 1);
    EXPECT_EQ(pop_value(q.get()), 2);
    EXPECT_EQ(pop_value(q.get(), 20), -1);
}

// Earlier pops leave a signal behind on "not full"; a push that then finds
// the queue full must still wait for room rather than give up at once.
TEST_P(QueueForms, BlockedPushWaitsPastStaleSignal) {
    queue_ptr q(queue_create(nullptr, 1, GetParam(), nullptr));
    Items it(4);
    ASSERT_EQ(queue_push(q.get(), it[0]), 0);
    EXPECT_EQ(pop_value(q.get()), 0);  // signals "not full" with nobody waiting
    ASSERT_EQ(queue_push(q.get(), it[1]), 0);
    int rc = 1;
    std::atomic<bool> ready{false};
    std::thread producer([&] {
        ready = true;
        rc = queue_push_wait(q.get(), it[2], 60000);
    });
    settle_after(ready);
    EXPECT_EQ(pop_value(q.get()), 1);
    producer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(pop_value(q.get()), 2);
}

// Likewise for "not empty": pushes leave a signal that the pops did not
// consume, and a later waiting pop must not take it for an item.
TEST_P(QueueForms, BlockedPopWaitsPastStaleSignal) {
    queue_ptr q(queue_create(nullptr, 0, GetParam(), nullptr));
    Items it(3);
    ASSERT_EQ(queue_push(q.get(), it[0]), 0);
    ASSERT_EQ(queue_push(q.get(), it[1]), 0);
    EXPECT_EQ(pop_value(q.get()), 0);
    EXPECT_EQ(pop_value(q.get()), 1);
    int got = -2;
    std::atomic<bool> ready{false};
    std::thread consumer([&] {
        ready = true;
        got = pop_value(q.get(), 60000);
    });
    settle_after(ready);
    ASSERT_EQ(queue_push(q.get(), it[2]), 0);
    consumer.join();
    EXPECT_EQ(got, 2);
}

// Several producers on a small bounded queue: every item arrives once, in
// each producer's order, and the queue never holds more than its capacity.
TEST_P(QueueForms, ManyProducersRespectCapacity) {
    constexpr int kProducers = 4, kPerProducer = 2000, kCap = 3;
    queue_ptr q(queue_create(nullptr, kCap, GetParam(), nullptr));
    Items it(kProducers * kPerProducer);
    std::atomic<int> failures{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                if (queue_push_wait(q.get(), it[p * kPerProducer + i], 60000) != 0) ++failures;
        });
    }
    std::vector<int> last(kProducers, -1);
    int received = 0, max_size = 0;
    while (received < kProducers * kPerProducer) {
        max_size = std::max(max_size, static_cast<int>(queue_size(q.get())));
        int v = pop_value(q.get(), 60000);
        ASSERT_GE(v, 0) << "pop timed out after " << received;
        int p = v / kPerProducer;
        EXPECT_LT(last[p], v % kPerProducer);
        last[p] = v % kPerProducer;
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(max_size, kCap);
    EXPECT_TRUE(queue_empty(q.get()));
}

TEST_P(QueueForms, ClearAndCloseHandItemsToFreeItem) {
    FreeLog log;
    queue_ctx* q = queue_create(&log, 0, GetParam(), FreeLog::fn);
    Items it(6);
    for (int i : {0, 1, 2}) ASSERT_EQ(queue_push(q, it[i]), 0);
    EXPECT_EQ(pop_value(q), 0);  // not discarded: the caller has it
    ASSERT_EQ(queue_push(q, it[3]), 0);
    queue_clear(q);  // 1, 2 from the consumer list, 3 from the producer list
    EXPECT_EQ(log.freed, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue_size(q), 0);
    EXPECT_EQ(pop_value(q), -1);
    ASSERT_EQ(queue_push(q, it[4]), 0);
    ASSERT_EQ(queue_push(q, it[5]), 0);
    EXPECT_EQ(pop_value(q), 4);
    queue_close(q);
    EXPECT_EQ(log.freed, (std::vector<int>{1, 2, 3, 5}));
}

// A clear makes room, so a producer waiting on a full queue goes ahead.
TEST_P(QueueForms, ClearReleasesBlockedProducer) {
    queue_ptr q(queue_create(nullptr, 1, GetParam(), nullptr));
    Items it(2);
    ASSERT_EQ(queue_push(q.get(), it[0]), 0);
    int rc = 1;
    std::thread producer([&] { rc = queue_push_wait(q.get(), it[1], 60000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue_clear(q.get());
    producer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(pop_value(q.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(QueueNodeForms, QueueForms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Intrusive" : "Allocated"; });

TEST(QueueTest, DeleteFindsItemInEitherList) {
    FreeLog log;
    queue_ptr q(queue_create(&log, 0, false, FreeLog::fn));
    Items it(6);
    for (int i : {0, 1, 2}) ASSERT_EQ(queue_push(q.get(), it[i]), 0);
    EXPECT_EQ(pop_value(q.get()), 0);  // 1, 2 in the consumer list
    for (int i : {3, 4}) ASSERT_EQ(queue_push(q.get(), it[i]), 0);
    EXPECT_EQ(queue_del(q.get(), it[2]), 0);   // consumer list, last
    EXPECT_EQ(queue_del(q.get(), it[4]), 0);   // producer list, tail
    EXPECT_EQ(queue_del(q.get(), it[4]), -1);  // already gone
    EXPECT_EQ(queue_del(q.get(), it[5]), -1);  // never queued
    EXPECT_EQ(log.freed, (std::vector<int>{2, 4}));
    EXPECT_EQ(queue_size(q.get()), 2);
    // The producer list's tail was removed: a new push must still link up.
    ASSERT_EQ(queue_push(q.get(), it[5]), 0);
    for (int want : {1, 3, 5}) EXPECT_EQ(pop_value(q.get()), want);
    EXPECT_EQ(pop_value(q.get()), -1);
}

TEST(QueueTest, DeleteWakesBlockedProducer) {
    queue_ptr q(queue_create(nullptr, 1, false, nullptr));
    Items it(2);
    ASSERT_EQ(queue_push(q.get(), it[0]), 0);
    int rc = 1;
    std::thread producer([&] { rc = queue_push_wait(q.get(), it[1], 60000); });
    EXPECT_EQ(queue_del(q.get(), it[0]), 0);
    producer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(pop_value(q.get()), 1);
}

TEST(QueueTest, NegativeCapacityIsRefused) { EXPECT_EQ(queue_create(nullptr, -1, false, nullptr), nullptr); }

TEST(QueueDeathTest, MisuseAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    queue_ptr allocated(queue_create(nullptr, 0, false, nullptr));
    queue_ptr intrusive(queue_create(nullptr, 0, true, nullptr));
    Items it(1);
    EXPECT_DEATH((void)queue_push(nullptr, it[0]), "expr\\[hq!=NULL\\]: assert failed");
    EXPECT_DEATH(queue_pop(nullptr), "expr\\[hq!=NULL\\]: assert failed");
    EXPECT_DEATH((void)queue_push(allocated.get(), nullptr), "expr\\[node!=NULL\\]: assert failed");
    EXPECT_DEATH((void)queue_del(intrusive.get(), it[0]), "expr\\[ctx->not_alloc_node == FALSE\\]: assert failed");
}
