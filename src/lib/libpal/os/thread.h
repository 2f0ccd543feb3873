// Thread identity: the registered name and numeric id of the calling thread.
// Names are per thread (thread-local); any thread may call these.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// Registers a name for the calling thread (also given to the system, cut to
// its 15-character limit). A null name clears it.
void os_thread_set_name(const char* name);
// The name registered for the calling thread, or null when none is.
const char* os_thread_get_name();
// The system's numeric id of the calling thread.
uint64_t os_thread_id();

// The stack size of a new thread: `requested` when not 0, else
// QZ_THREAD_STACK_SIZE when it is set to a number that is not 0, else
// `fallback` (0: the system's default).
size_t os_thread_stack_size(size_t requested, size_t fallback);

// A joinable thread with a name and a stack size (std::thread offers
// neither). Owns the thread: join() before destruction, or the destructor
// joins; the owner tells the thread to stop first, whatever way its work
// defines. Not copyable; start and join from one owner thread.
class os_thread {
public:
    os_thread() = default;
    os_thread(const os_thread&) = delete;
    os_thread& operator=(const os_thread&) = delete;
    ~os_thread() { join(); }

    // Runs fn on a new thread named `name` with a stack of
    // os_thread_stack_size(stack_size, 0) bytes. 0, or the error number of
    // the failed creation (nothing runs then).
    [[nodiscard]] int start(const char* name, size_t stack_size, std::function<void()> fn);
    [[nodiscard]] bool joinable() const { return started_; }
    // Whether the calling thread is this one.
    [[nodiscard]] bool is_current() const;
    // Waits for the thread to end. On the thread itself (a process that
    // exits from within it, destroying its owner) it returns at once: a
    // thread cannot wait for its own end, and the process ends with it.
    void join();
    // For pthread calls aimed at the thread (pthread_kill); valid while
    // joinable.
    [[nodiscard]] pthread_t native_handle() const { return thread_; }

private:
    pthread_t thread_{};
    bool started_ = false;
};
