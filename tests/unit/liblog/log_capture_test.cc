// The unit tests' log capture (tests/common/log_capture.h): nesting, what it
// hands back, and lines from other threads while captures come and go (run
// under ThreadSanitizer, the last case also checks the lock order).
#include "common/log_capture.h"

#include <atomic>
#include <thread>
#include <vector>

#include "log_test_util.h"

namespace {

using qztest::log_capture;

int level_now() {
    int level = -1;
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_GET_LEVEL, &level, sizeof level), 0);
    return level;
}

// The default context as the tests here want it: quiet console, and put
// back afterwards.
class LogCapture : public ::testing::Test {
protected:
    void SetUp() override {
        level_ = level_now();
        (void)log2_ioctl_num(nullptr, LOG2_SHELL_ENABLE, 0);
    }
    void TearDown() override {
        (void)log2_ioctl(nullptr, LOG2_SET_OUT_HOOK, nullptr, 0);
        (void)log2_ioctl(nullptr, LOG2_SET_ERR_HOOK, nullptr, 0);
        (void)log2_ioctl_num(nullptr, LOG2_SET_LEVEL, level_);
        (void)log2_ioctl_num(nullptr, LOG2_SHELL_ENABLE, 1);
    }
    int level_ = 0;
};

TEST_F(LogCapture, NestedCapturesHandBackHooksAndLevel) {
    logtest::seen().clear();
    ASSERT_EQ(log2_ioctl(nullptr, LOG2_SET_OUT_HOOK, logtest::fn(logtest::record_hook), 0), 0);
    ASSERT_EQ(log2_ioctl(nullptr, LOG2_SET_ERR_HOOK, logtest::fn(logtest::record_hook), 0), 0);
    (void)log2_ioctl_num(nullptr, LOG2_SET_LEVEL, LOG2_INFO);
    {
        log_capture outer(LOG2_DBG);
        EXPECT_EQ(level_now(), static_cast<int>(LOG2_DBG));
        LOGD("t", "one\n");
        {
            log_capture inner(LOG2_VERB);
            LOGV("t", "two\n");
            LOGE("t", "three\n");
            EXPECT_EQ(inner.count("two"), 1u);
            EXPECT_EQ(inner.count("three"), 1u);
            inner.clear();
            EXPECT_TRUE(inner.lines().empty());
        }
        EXPECT_EQ(level_now(), static_cast<int>(LOG2_DBG));
        LOGD("t", "four\n");
        EXPECT_TRUE(outer.contains("one"));
        EXPECT_FALSE(outer.contains("two")) << outer.all();
        EXPECT_TRUE(outer.contains("four"));
        EXPECT_EQ(outer.lines().size(), 2u) << outer.all();
    }
    EXPECT_EQ(level_now(), static_cast<int>(LOG2_INFO));
    EXPECT_TRUE(logtest::seen().empty()) << "the hooks found first got a line while captured";
    LOGI("t", "five\n");
    ASSERT_EQ(logtest::seen().size(), 1u);
    EXPECT_NE(logtest::seen()[0].line.find("five"), std::string::npos);
}

TEST_F(LogCapture, LinesFromOtherThreadsWhileCapturesComeAndGo) {
    constexpr int kThreads = 4, kLines = 300;
    std::atomic<bool> stop{false};
    auto log_lines = [&](int t) {
        for (int i = 0; i < kLines; ++i) LOGI("mt", "thread %d line %d\n", t, i);
    };
    // Captures start, read and end while other threads log.
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([&, t] {
            while (!stop.load()) log_lines(t);
        });
    for (int round = 0; round < 200; ++round) {
        log_capture c(LOG2_DBG);
        // One line for certain through the hook, whatever the others do.
        LOGI("mt", "round %d\n", round);
        EXPECT_EQ(c.count("round"), 1u);
        c.clear();
    }
    stop.store(true);
    for (auto& th : loggers) th.join();

    // A capture that outlives the loggers has every one of their lines.
    log_capture c;
    loggers.clear();
    for (int t = 0; t < kThreads; ++t) loggers.emplace_back(log_lines, t);
    for (auto& th : loggers) th.join();
    EXPECT_EQ(c.count("thread "), static_cast<size_t>(kThreads * kLines)) << c.all().substr(0, 2000);
    EXPECT_EQ(c.count("thread 3 line 299"), 1u);
}

}  // namespace
