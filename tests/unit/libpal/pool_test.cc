#include "libpal/tframe/threadpool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/thread.h"

namespace {

// A one-shot flag that tasks and the test wait on, with a generous bound so
// that a fault shows as a failed check instead of a hung test.
class Flag {
public:
    void set() {
        std::lock_guard lock(mu_);
        set_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return set_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;  // guarded by mu_
};

thread_pool_ptr make_pool(int32_t threads, const char* name, size_t stack = 0) {
    return thread_pool_ptr(thread_pool_init({.thread_count = threads, .name = name, .stack_size = stack}));
}

// Records the name of the worker that ran it.
struct NameSlot {
    std::string name;
    Flag done;
    static void run(void* arg) {
        auto* slot = static_cast<NameSlot*>(arg);
        const char* n = os_thread_get_name();
        slot->name = n ? n : "";
        slot->done.set();
    }
};

void count_task(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }
void wait_task(void* arg) { static_cast<Flag*>(arg)->wait(); }

constexpr int kGenerousMs = 60000;

}  // namespace

TEST(PoolTest, RoundRobinStartsAtWorkerOne) {
    struct Case {
        int32_t threads;
        std::vector<std::string> expected;
    } cases[] = {
        {4, {"rr_1", "rr_2", "rr_3", "rr_0", "rr_1", "rr_2", "rr_3", "rr_0"}},
        {1, {"rr_0", "rr_0", "rr_0"}},
    };
    for (const auto& c : cases) {
        auto pool = make_pool(c.threads, "rr");
        ASSERT_TRUE(pool);
        EXPECT_EQ(thread_pool_thread_count(pool.get()), c.threads);
        std::vector<NameSlot> slots(c.expected.size());
        for (auto& s : slots) ASSERT_EQ(thead_ctx_create(pool.get(), NameSlot::run, &s), 0);
        for (size_t i = 0; i < slots.size(); ++i) {
            ASSERT_TRUE(slots[i].done.wait());
            EXPECT_EQ(slots[i].name, c.expected[i]) << c.threads << " workers, task " << i;
        }
    }
}

TEST(PoolTest, ZeroThreadsMeansOnePerProcessor) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    auto pool = make_pool(0, "cpu");
    ASSERT_TRUE(pool);
    ASSERT_EQ(thread_pool_thread_count(pool.get()), cpus);
    std::vector<NameSlot> slots(cpus);
    for (auto& s : slots) ASSERT_EQ(thead_ctx_create(pool.get(), NameSlot::run, &s), 0);
    std::set<std::string> names;
    for (auto& s : slots) {
        ASSERT_TRUE(s.done.wait());
        names.insert(s.name);
    }
    std::set<std::string> expected;
    for (long i = 0; i < cpus; ++i) expected.insert("cpu_" + std::to_string(i));
    EXPECT_EQ(names, expected);
}

TEST(PoolTest, PendingAndIdle) {
    auto pool = make_pool(2, "idle");
    ASSERT_TRUE(pool);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), kGenerousMs), 0);  // no task at all
    EXPECT_EQ(thread_pool_pending(pool.get()), 0);

    Flag gate;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(thead_ctx_create(pool.get(), wait_task, &gate), 0);
    ASSERT_EQ(thead_ctx_create(pool.get(), nullptr, nullptr), 0);  // a task without a function
    EXPECT_EQ(thread_pool_pending(pool.get()), 5);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 1), -2);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 0), -2);
    gate.set();
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), kGenerousMs), 0);
    EXPECT_EQ(thread_pool_pending(pool.get()), 0);

    // Idle again after a second batch: the event left over from the first
    // must not end the wait while the new tasks are still held.
    Flag gate2;
    ASSERT_EQ(thead_ctx_create(pool.get(), wait_task, &gate2), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), 30), -2);
    gate2.set();
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), kGenerousMs), 0);
}

// Several submitters at once; each task must run exactly once, and idle
// must not be reported while any of them is still queued or running.
TEST(PoolTest, ManyProducersEveryTaskRunsOnce) {
    constexpr int kProducers = 4, kPerProducer = 3000;
    auto pool = make_pool(3, "many");
    ASSERT_TRUE(pool);
    std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
    std::vector<std::thread> producers;
    std::atomic<int> failures{0};
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                if (thead_ctx_create(pool.get(), count_task, &runs[p * kPerProducer + i]) != 0) ++failures;
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_EQ(thread_pool_wait_idle(pool.get(), kGenerousMs), 0);
    EXPECT_EQ(failures.load(), 0);
    int wrong = 0;
    for (auto& r : runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0);
}

// Exit must not run tasks that have not started, and must not return while
// a task still runs: the worker is joined, never left behind. The task is
// held for longer than a second, past any give-up a stop might have.
TEST(PoolTest, ExitWaitsForTheRunningTaskAndDropsTheQueued) {
    auto pool = make_pool(1, "stuck");
    ASSERT_TRUE(pool);
    Flag started, gate;
    std::atomic<bool> finished{false};
    struct Blocker {
        Flag *started, *gate;
        std::atomic<bool>* finished;
        static void run(void* arg) {
            auto* b = static_cast<Blocker*>(arg);
            b->started->set();
            b->gate->wait();
            b->finished->store(true);
        }
    } blocker{&started, &gate, &finished};
    std::atomic<int> ran{0};
    ASSERT_EQ(thead_ctx_create(pool.get(), Blocker::run, &blocker), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(thead_ctx_create(pool.get(), count_task, &ran), 0);
    ASSERT_TRUE(started.wait());
    std::atomic<bool> exited{false};
    std::thread exiter([&] {
        pool.reset();  // thread_ctx_exit
        exited.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(exited.load()) << "exit returned while its worker was still inside a task";
    gate.set();
    exiter.join();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(ran.load(), 0) << "a task queued behind the running one was run after the stop";
}

// Exit right after a burst of submissions: whatever has not started is
// dropped (the sanitizer build checks that it is freed), nothing runs twice.
TEST(PoolTest, ExitWithBacklogDropsRest) {
    constexpr int kTasks = 20000;
    std::atomic<int> ran{0};
    {
        auto pool = make_pool(2, "burst");
        ASSERT_TRUE(pool);
        for (int i = 0; i < kTasks; ++i) ASSERT_EQ(thead_ctx_create(pool.get(), count_task, &ran), 0);
    }
    EXPECT_LE(ran.load(), kTasks);
}

TEST(PoolTest, StackSize) {
    struct Case {
        const char* env;  // null: unset
        size_t param;
        size_t expected;
    } cases[] = {
        {nullptr, 0, THREAD_POOL_DEFAULT_STACK},
        {"0", 0, THREAD_POOL_DEFAULT_STACK},
        {"4194304", 0, 4194304},
        {"4194304", 524288, 524288},
    };
    struct Probe {
        size_t stack = 0;
        Flag done;
        static void run(void* arg) {
            auto* p = static_cast<Probe*>(arg);
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &p->stack);
                pthread_attr_destroy(&attr);
            }
            p->done.set();
        }
    };
    for (const auto& c : cases) {
        if (c.env)
            setenv("QZ_THREAD_STACK_SIZE", c.env, 1);
        else
            unsetenv("QZ_THREAD_STACK_SIZE");
        auto pool = make_pool(1, "stack", c.param);
        ASSERT_TRUE(pool);
        Probe probe;
        ASSERT_EQ(thead_ctx_create(pool.get(), Probe::run, &probe), 0);
        ASSERT_TRUE(probe.done.wait());
        // The C library may give a new thread the cached stack of an ended
        // one up to four times the size asked for, and reports that size.
        // The cases differ by more than that.
        EXPECT_GE(probe.stack, c.expected) << (c.env ? c.env : "(unset)") << " param " << c.param;
        EXPECT_LE(probe.stack, 4 * c.expected) << (c.env ? c.env : "(unset)") << " param " << c.param;
    }
    unsetenv("QZ_THREAD_STACK_SIZE");
}

TEST(PoolTest, NegativeThreadCountIsRefused) { EXPECT_EQ(thread_pool_init({.thread_count = -1}), nullptr); }

namespace {

// Context switches of this process's threads whose name starts with
// `prefix`, from /proc (voluntary and involuntary).
long switches_of(const std::string& prefix) {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) != 0) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

}  // namespace

TEST(PoolTest, IdleWorkersSleepUntilWorkComes) {
    auto pool = make_pool(2, "idle");
    ASSERT_TRUE(pool);
    std::atomic<int> n{0};
    ASSERT_EQ(thead_ctx_create(pool.get(), count_task, &n), 0);
    ASSERT_EQ(thread_pool_wait_idle(pool.get(), kGenerousMs), 0);
    const long before = switches_of("idle_");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A polling worker wakes every millisecond or so: hundreds of switches.
    EXPECT_LE(switches_of("idle_") - before, 4);
    // And a wait for an idle pool returns at once, not after a poll period.
    ASSERT_EQ(thead_ctx_create(pool.get(), count_task, &n), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool.get(), kGenerousMs), 0);
    EXPECT_EQ(n.load(), 2);
}
