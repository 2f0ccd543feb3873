#include "libdd/dd_side_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

// The task runs on another thread, and what it wrote is there once wait
// returns; one object carries task after task.
TEST(SideTask, EachTaskRunsAwayFromTheCallerAndIsDoneAfterWait) {
    dd_side_task side;
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 100; ++i) {
        int seen = -1;
        std::thread::id where;
        side.run([&seen, &where, i] {
            seen = i;
            where = std::this_thread::get_id();
        });
        side.wait();
        ASSERT_EQ(seen, i);
        EXPECT_NE(where, caller);
    }
    // Waiting with nothing handed over returns at once.
    side.wait();
}

// A failure inside the task reaches the caller at wait, once; the worker
// goes on with the next task.
TEST(SideTask, ATaskThatThrowsFailsTheWaitNotTheThread) {
    dd_side_task side;
    side.run([] { throw std::runtime_error("disk on fire"); });
    EXPECT_THROW(side.wait(), std::runtime_error);
    EXPECT_NO_THROW(side.wait());
    std::atomic<bool> ran{false};
    side.run([&ran] { ran = true; });
    side.wait();
    EXPECT_TRUE(ran);
}

// An object that never ran a task, or whose last task was waited for,
// ends without hanging.
TEST(SideTask, EndsCleanly) {
    { dd_side_task unused; }
    dd_side_task side;
    side.run([] {});
    side.wait();
}
