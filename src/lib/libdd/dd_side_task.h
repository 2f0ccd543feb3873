// A worker thread that does one piece of a step beside the job thread.
//
// Some steps do two things with the same buffer that do not depend on
// each other: the block goes to a second target while the first target
// takes it, the window digests pass over the data while the whole digests
// do. On a machine with more than one core the two can run at once.
//
// One job thread drives it: run, then wait, then run again. The task may
// use whatever the caller keeps alive and leaves alone until wait returns;
// wait is also what makes the task's results visible to the caller. The
// thread starts with the first task and ends with the object.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class dd_side_task {
public:
    dd_side_task() = default;
    dd_side_task(const dd_side_task&) = delete;
    dd_side_task& operator=(const dd_side_task&) = delete;
    ~dd_side_task();

    // Hands `task` to the worker; the task before it must have been waited
    // for. When no thread can be started the task runs here, at once.
    void run(std::function<void()> task);

    // Waits for the task handed over last (nothing when there is none). An
    // exception the task threw is thrown here.
    void wait();

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;  // a task handed over, or the end
    std::condition_variable done_;  // the task finished
    std::function<void()> task_;
    std::exception_ptr failure_;
    bool busy_ = false;
    bool ending_ = false;
    std::thread worker_;
};

// Blocks smaller than this are not worth a hand-over between threads: the
// wake-up costs more than the work that would overlap.
inline constexpr std::size_t kSideTaskMinBytes = 256 * 1024;
