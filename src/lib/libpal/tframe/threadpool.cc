#include "libpal/tframe/threadpool.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "libpal/basic/queue.h"
#include "libpal/env/pcond.h"
#include "libpal/os/thread.h"
#include "liblog/log2.h"

namespace {

// How long exit waits for each worker to end before detaching it.
constexpr int STOP_WAIT_MS = 1000;

struct pool_task {
    thread_task_fn fn;
    void* arg;
};

void free_task(void* /*user*/, void* item) { std::unique_ptr<pool_task> owned(static_cast<pool_task*>(item)); }

struct pool_worker {
    std::atomic<int32_t> run{1};  // written by exit (and failed init), polled by the worker
    pthread_t thread{};
    bool started = false;  // thread was created; only init and exit touch it
    queue_ptr queue;       // this worker is its only consumer
    // Tasks pushed to this worker and not yet finished or dropped. Counted
    // up before the push, so the total never reads 0 while a task is queued.
    std::atomic<int32_t> pending{0};
    char name[256] = {};
    pcond_ptr stopped;  // signalled by the worker as it ends
};

// Shared by the pool handle and every worker thread, so that a worker that
// had to be detached at exit still finds its queue and counters when its
// task finally returns.
struct pool_core {
    int32_t thread_count = 0;
    std::atomic<uint32_t> next{0};  // round-robin counter
    std::unique_ptr<pool_worker[]> workers;
    pcond_ptr idle;  // signalled by idle workers when nothing is pending

    int32_t pending() const {
        int32_t total = 0;
        for (int32_t i = 0; i < thread_count; ++i) total += workers[i].pending.load();
        return total;
    }
};

struct worker_start {
    std::shared_ptr<pool_core> core;
    int32_t index;
};

void* worker_main(void* arg) {
    std::shared_ptr<pool_core> core;
    int32_t index;
    {
        std::unique_ptr<worker_start> start(static_cast<worker_start*>(arg));
        core = std::move(start->core);
        index = start->index;
    }
    pool_worker& w = core->workers[index];
    os_thread_set_name(w.name);
    LOGV("pal", "==>\n");
    while (w.run.load() == 1) {
        auto* task = static_cast<pool_task*>(queue_pop(w.queue.get()));
        if (!task) {
            if (core->pending() == 0) pcond_signal(core->idle.get());
            task = static_cast<pool_task*>(queue_pop_wait(w.queue.get(), 1));
            if (!task) continue;
        }
        std::unique_ptr<pool_task> owned(task);
        if (owned->fn) owned->fn(owned->arg);
        w.pending.fetch_sub(1);
    }
    LOGV("pal", "<==\n");
    // Tasks still queued are dropped unrun. The worker does this itself
    // because it is its queue's consumer, also when exit has given up on it.
    while (void* item = queue_pop(w.queue.get())) {
        free_task(nullptr, item);
        w.pending.fetch_sub(1);
    }
    pcond_signal(w.stopped.get());
    return nullptr;  // core may be freed here, by the last owner
}

size_t default_stack_size() {
    if (const char* env = std::getenv("QZ_THREAD_STACK_SIZE")) {
        unsigned long long v = std::strtoull(env, nullptr, 0);
        if (v != 0) return static_cast<size_t>(v);
    }
    return THREAD_POOL_DEFAULT_STACK;
}

int32_t online_processors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

// Tells the worker to stop and waits for it; detaches it when it does not
// end in time.
void stop_worker(pool_worker& w) {
    LOGV("pal", "[%s]\n", w.name);
    w.run.store(0);
    if (!w.started) return;
    int rc = pcond_wait(w.stopped.get(), STOP_WAIT_MS);
    if (rc == 0) {
        pthread_join(w.thread, nullptr);
    } else {
        LOGD("pal", "os_thread_wait_kill_exit [%s] ret=%d\n", w.name, rc);
        LOGE("pal", "worker [%s] still busy %d ms after stop, detached\n", w.name, STOP_WAIT_MS);
        pthread_detach(w.thread);
    }
    w.started = false;
}

bool start_worker(const std::shared_ptr<pool_core>& core, int32_t index, size_t stack_size) {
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
    std::shared_ptr<pool_core> core;
};

thread_pool* thread_pool_init(const thread_pool_param& param) {
    if (param.thread_count < 0) {
        LOGE("pal", "thread_count=%d is negative\n", param.thread_count);
        return nullptr;
    }
    const int32_t count = param.thread_count == 0 ? online_processors() : param.thread_count;
    const char* base = param.name ? param.name : "thread_pool";
    const size_t stack_size = param.stack_size ? param.stack_size : default_stack_size();

    std::unique_ptr<thread_pool> pool;
    try {
        pool = std::make_unique<thread_pool>();
        pool->core = std::make_shared<pool_core>();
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
    core.idle.reset(pcond_create());
    if (!core.idle) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        pool_worker& w = core.workers[i];
        std::snprintf(w.name, sizeof w.name, "%s_%d", base, i);
        w.queue.reset(queue_create(nullptr, 0, false, free_task));
        w.stopped.reset(pcond_create());
        if (!w.queue || !w.stopped) {
            LOGE("pal", "cannot create the queue of [%s]\n", w.name);
            break;
        }
    }
    // Workers read thread_count (for the pending total) from their first
    // loop round, so it is set before any of them starts.
    core.thread_count = count;
    bool ok = true;
    for (int32_t i = 0; ok && i < count; ++i) {
        pool_worker& w = core.workers[i];
        ok = w.queue && w.stopped && start_worker(pool->core, i, stack_size);
    }
    if (!ok) {
        for (int32_t i = 0; i < count; ++i) {
            if (core.workers[i].started) stop_worker(core.workers[i]);
        }
        return nullptr;
    }
    return pool.release();
}

int thead_ctx_create(thread_pool* pool, thread_task_fn fn, void* arg) {
    pool_core& core = *pool->core;
    if (core.pending() == 0) pcond_reset(core.idle.get());
    // Unsigned, so the counter wraps without going negative.
    pool_worker& w = core.workers[(core.next.fetch_add(1) + 1) % static_cast<uint32_t>(core.thread_count)];
    std::unique_ptr<pool_task> task;
    try {
        task = std::make_unique<pool_task>(pool_task{fn, arg});
    } catch (const std::bad_alloc&) {
        LOGE("pal", "Failed to allocate task\n");
        return -1;
    }
    w.pending.fetch_add(1);
    if (queue_push(w.queue.get(), task.get()) != 0) {
        w.pending.fetch_sub(1);
        LOGE("pal", "Failed to push task to queue");
        return -1;
    }
    task.release();  // the worker frees it
    return 0;
}

int32_t thread_pool_pending(thread_pool* pool) { return pool->core->pending(); }

int thread_pool_wait_idle(thread_pool* pool, int timeout_ms) {
    pool_core& core = *pool->core;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    int wait_ms = timeout_ms;
    for (;;) {
        // The event only hints; idle can be signalled just as a new task is
        // submitted, so the count decides.
        (void)pcond_wait(core.idle.get(), wait_ms);
        if (core.pending() == 0) return 0;
        if (std::chrono::steady_clock::now() - start >= limit) return -2;
        wait_ms = 1;
    }
}

int32_t thread_pool_thread_count(thread_pool* pool) { return pool->core->thread_count; }

void thread_ctx_exit(thread_pool* pool) {
    if (!pool) return;
    std::unique_ptr<thread_pool> owned(pool);
    pool_core& core = *owned->core;
    for (int32_t i = 0; i < core.thread_count; ++i) stop_worker(core.workers[i]);
    // Dropping the handle's share frees the queues (and any task still in
    // them) unless a detached worker holds the last share.
}
