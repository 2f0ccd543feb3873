#include "libpal/tframe/threadpool.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

#include "libpal/os/thread.h"
#include "liblog/log2.h"

namespace {

struct pool_task {
    thread_task_fn fn;
    void* arg;
};

// A worker sleeps on its condition variable until a task or the stop comes:
// an idle pool makes no context switches.
struct pool_worker {
    std::mutex mu;
    std::condition_variable wake;    // a task was queued, or the worker must stop
    std::deque<pool_task> queue;     // guarded by mu; this worker is its only consumer
    bool run = true;                 // guarded by mu; cleared by exit (and a failed init)
    pthread_t thread{};
    bool started = false;  // thread was created; only init and exit touch it
    char name[256] = {};
};

// Owned by the pool handle; the workers use it until exit has joined them.
struct pool_core {
    int32_t thread_count = 0;
    std::atomic<uint32_t> next{0};  // round-robin counter
    std::unique_ptr<pool_worker[]> workers;

    std::mutex idle_mu;
    std::condition_variable idle_cv;  // pending reached 0
    // Tasks submitted and not yet finished or dropped; guarded by idle_mu.
    // Counted up before the push, so it never reads 0 while a task is queued.
    int32_t pending = 0;

    void add_pending(int32_t n) {
        std::lock_guard lock(idle_mu);
        pending += n;
        if (pending == 0) idle_cv.notify_all();
    }
};

struct worker_start {
    pool_core* core;
    int32_t index;
};

void* worker_main(void* arg) {
    pool_core* core;
    int32_t index;
    {
        std::unique_ptr<worker_start> start(static_cast<worker_start*>(arg));
        core = start->core;
        index = start->index;
    }
    pool_worker& w = core->workers[index];
    os_thread_set_name(w.name);
    LOGV("pal", "==>\n");
    for (;;) {
        pool_task task;
        {
            std::unique_lock lock(w.mu);
            w.wake.wait(lock, [&w] { return !w.run || !w.queue.empty(); });
            if (!w.run) break;
            task = w.queue.front();
            w.queue.pop_front();
        }
        if (task.fn) task.fn(task.arg);
        core->add_pending(-1);
    }
    LOGV("pal", "<==\n");
    // Tasks still queued are dropped unrun.
    int32_t dropped;
    {
        std::lock_guard lock(w.mu);
        dropped = static_cast<int32_t>(w.queue.size());
        w.queue.clear();
    }
    if (dropped) core->add_pending(-dropped);
    return nullptr;
}

int32_t online_processors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

// Tells the worker to stop: it ends when it is idle, or as soon as the task
// it is running returns.
void tell_stop(pool_worker& w) {
    LOGV("pal", "[%s]\n", w.name);
    {
        std::lock_guard lock(w.mu);
        w.run = false;
    }
    w.wake.notify_one();
}

void join_worker(pool_worker& w) {
    if (!w.started) return;
    pthread_join(w.thread, nullptr);
    w.started = false;
}

// Tells every started worker to stop, then joins them: the running tasks
// end side by side rather than one after the other.
void stop_workers(pool_core& core) {
    for (int32_t i = 0; i < core.thread_count; ++i)
        if (core.workers[i].started) tell_stop(core.workers[i]);
    for (int32_t i = 0; i < core.thread_count; ++i) join_worker(core.workers[i]);
}

bool start_worker(pool_core* core, int32_t index, size_t stack_size) {
    pool_worker& w = core->workers[index];
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0)
        LOGW("pal", "stack size %zu refused (ret=%d), [%s] gets the system default\n", stack_size, rc, w.name);
    std::unique_ptr<worker_start> start;
    try {
        start = std::make_unique<worker_start>(worker_start{core, index});
    } catch (const std::bad_alloc&) {
        pthread_attr_destroy(&attr);
        return false;
    }
    int rc = pthread_create(&w.thread, &attr, worker_main, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        LOGE("pal", "pthread_create [%s] failed ret=%d\n", w.name, rc);
        return false;
    }
    start.release();  // the worker owns it now
    w.started = true;
    return true;
}

}  // namespace

struct thread_pool {
    std::unique_ptr<pool_core> core;
};

thread_pool* thread_pool_init(const thread_pool_param& param) {
    if (param.thread_count < 0) {
        LOGE("pal", "thread_count=%d is negative\n", param.thread_count);
        return nullptr;
    }
    const int32_t count = param.thread_count == 0 ? online_processors() : param.thread_count;
    const char* base = param.name ? param.name : "thread_pool";
    const size_t stack_size = os_thread_stack_size(param.stack_size, THREAD_POOL_DEFAULT_STACK);

    std::unique_ptr<thread_pool> pool;
    try {
        pool = std::make_unique<thread_pool>();
        pool->core = std::make_unique<pool_core>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    pool_core& core = *pool->core;
    try {
        core.workers = std::make_unique<pool_worker[]>(count);
    } catch (const std::bad_alloc&) {
        LOGE("pal", "malloc workq failed!\n");
        return nullptr;
    }
    for (int32_t i = 0; i < count; ++i) std::snprintf(core.workers[i].name, sizeof core.workers[i].name, "%s_%d", base, i);
    // Submitters read thread_count for the round-robin; set before any
    // worker can be handed a task.
    core.thread_count = count;
    bool ok = true;
    for (int32_t i = 0; ok && i < count; ++i) ok = start_worker(&core, i, stack_size);
    if (!ok) {
        stop_workers(core);
        return nullptr;
    }
    return pool.release();
}

int thead_ctx_create(thread_pool* pool, thread_task_fn fn, void* arg) {
    pool_core& core = *pool->core;
    // Unsigned, so the counter wraps without going negative.
    pool_worker& w = core.workers[(core.next.fetch_add(1) + 1) % static_cast<uint32_t>(core.thread_count)];
    core.add_pending(1);
    try {
        std::lock_guard lock(w.mu);
        w.queue.push_back({fn, arg});
    } catch (const std::bad_alloc&) {
        core.add_pending(-1);
        LOGE("pal", "Failed to allocate task\n");
        return -1;
    }
    w.wake.notify_one();
    return 0;
}

int32_t thread_pool_pending(thread_pool* pool) {
    pool_core& core = *pool->core;
    std::lock_guard lock(core.idle_mu);
    return core.pending;
}

int thread_pool_wait_idle(thread_pool* pool, int timeout_ms) {
    pool_core& core = *pool->core;
    std::unique_lock lock(core.idle_mu);
    const bool idle = core.idle_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                                            [&core] { return core.pending == 0; });
    return idle ? 0 : -2;
}

int32_t thread_pool_thread_count(thread_pool* pool) { return pool->core->thread_count; }

void thread_ctx_exit(thread_pool* pool) {
    if (!pool) return;
    std::unique_ptr<thread_pool> owned(pool);
    stop_workers(*owned->core);
}
