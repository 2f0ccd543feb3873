// Thread pool: a fixed set of named worker threads that run submitted tasks
// (a function and one argument), with a count of unfinished tasks and a wait
// until all of them are done.
//
// Each worker owns one unbounded queue and is its only consumer; tasks are
// handed to the workers round-robin, so a task may wait behind a long one
// on its worker while another worker is idle. Tasks run in submission order
// per worker, with no order between workers.
//
// Ownership: thread_pool_init hands the pool to the caller, who ends it with
// thread_ctx_exit (or holds it in a thread_pool_ptr). The argument of a task
// stays the submitter's; it must stay valid until the task has run, or until
// thread_ctx_exit has returned when the task may be dropped.
//
// Idle workers and waiters sleep on condition variables: an idle pool makes
// no context switches, and a wait returns as soon as the last task ends.
//
// Thread rules: any thread may submit, count or wait, concurrently. Exit
// must come after every other call has returned and must not be made from a
// task. At exit, tasks not yet started are dropped without being run; a task
// that is running is not interrupted: exit tells every worker to stop and
// joins it, so it returns once the running tasks have returned, and no
// worker outlives the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct thread_pool;

using thread_task_fn = void (*)(void* arg);

struct thread_pool_param {
    // 0: one worker per online processor.
    int32_t thread_count = 0;
    // Workers are named "<name>_<i>", i from 0; null gives "thread_pool".
    const char* name = nullptr;
    // 0: the value of QZ_THREAD_STACK_SIZE when it is set and not 0,
    // otherwise 262144 bytes.
    size_t stack_size = 0;
};

inline constexpr size_t THREAD_POOL_DEFAULT_STACK = 262144;

// Creates the pool and starts its workers; null when any part of it cannot
// be created (the workers already started are stopped again).
thread_pool* thread_pool_init(const thread_pool_param& param);

// Submits fn(arg). 0, or -1 when the task cannot be allocated or queued
// (the task is then not run). A null fn is a task that does nothing.
[[nodiscard]] int thead_ctx_create(thread_pool* pool, thread_task_fn fn, void* arg);

// Tasks submitted and not yet finished, over all workers.
int32_t thread_pool_pending(thread_pool* pool);

// 0 once no task is pending; -2 when tasks are still pending after
// timeout_ms.
[[nodiscard]] int thread_pool_wait_idle(thread_pool* pool, int timeout_ms);

int32_t thread_pool_thread_count(thread_pool* pool);

// Stops the workers, drops the tasks not yet started, joins the workers
// (after their running tasks) and frees the pool; null is ignored.
void thread_ctx_exit(thread_pool* pool);

struct thread_pool_deleter {
    void operator()(thread_pool* pool) const { thread_ctx_exit(pool); }
};
using thread_pool_ptr = std::unique_ptr<thread_pool, thread_pool_deleter>;
