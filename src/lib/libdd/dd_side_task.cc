/*
 * Runs one task at a time on a worker thread that the first run starts. The two threads share
 * task_, busy_ and failure_ under mutex_: run stores the task and sets busy_, loop clears busy_
 * once the task has ended, and wait sleeps until then.
 */
#include "libdd/dd_side_task.h"

#include <system_error>
#include <utility>

dd_side_task::~dd_side_task() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
}

void dd_side_task::run(std::function<void()> task) {
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
            // An exception from the task leaves run itself here; busy_ stays false, so the next
            // wait returns at once.
            task();
            return;
        }
    }
    {
        std::lock_guard lock(mutex_);
        task_ = std::move(task);
        busy_ = true;
    }
    wake_.notify_one();
}

void dd_side_task::wait() {
    std::exception_ptr failure;
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return !busy_; });
        // The swap empties failure_, so one failure is thrown once.
        std::swap(failure, failure_);
    }
    if (failure) std::rethrow_exception(failure);
}

void dd_side_task::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return busy_ || ending_; });
        // The destructor runs only after the last task was waited for.
        if (!busy_) return;
        std::function<void()> task = std::move(task_);
        lock.unlock();
        std::exception_ptr failure;
        try {
            task();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
        busy_ = false;
        done_.notify_one();
    }
}
