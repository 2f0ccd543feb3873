#include "libpal/tframe/file_bcount.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "libpal/memory/mbuf.h"
#include "libpal/memory/mbuf2.h"
#include "libpal/os/thread.h"
#include "libpal/tframe/threadpool.h"
#include "liblog/log2.h"

namespace {

constexpr int64_t kDefaultBlockLen = 2097152;
constexpr int kDefaultTimeoutMs = 120000;
// An idle calculation thread sleeps until a block is published or the engine
// closes (both wake it at once); it looks at its stop word at least this
// often all the same.
constexpr int kIdleWaitMs = 60000;

using clock_type = std::chrono::steady_clock;

// What the counting side touches: "bcount_cal" and the pool's tasks. It
// outlives both, as close joins them before it goes.
struct bcount_core {
    std::mutex counts_lock;  // guards counts in parallel mode
    // Sequential mode: written by "bcount_cal" only during a call, read by
    // the caller between calls (ordered by the queue's lock).
    bcount_totals counts{};

    mbuf_ptr queue;
    std::atomic<bool> closing{false};   // written by close, read by "bcount_cal"
    std::atomic<uint64_t> consumed{0};  // slots counted

    mbuf2_ptr blocks;
    std::mutex done_lock;
    std::condition_variable task_ended_cv;  // notified under done_lock as a task ends
    uint64_t tasks_done = 0;                // guarded by done_lock
};

void bcount_cal_main(bcount_core* core) {
    os_thread_set_name("bcount_cal");
    // Close sets the word, then wakes the wait, which then ends at once.
    while (!core->closing.load()) {
        uint64_t len = 0;
        uint8_t* slot = mbuf_peek_wait(core->queue.get(), kIdleWaitMs, &len);
        if (!slot) continue;
        bcount_add({slot, static_cast<std::size_t>(len)}, core->counts);
        core->consumed.fetch_add(1);
        mbuf_release(core->queue.get());
    }
}

void bcount_task(void* arg) {
    auto* b = static_cast<mbuf2_block*>(arg);
    auto* core = static_cast<bcount_core*>(b->owner);
    bcount_totals local{};
    bcount_add({b->addr, static_cast<std::size_t>(b->len)}, local);
    {
        std::lock_guard guard(core->counts_lock);
        for (std::size_t i = 0; i < local.size(); ++i) core->counts[i] += local[i];
    }
    // Notified under the lock: the caller may free the core as soon as it
    // has seen the last task end.
    std::lock_guard guard(core->done_lock);
    core->tasks_done += 1;
    core->task_ended_cv.notify_all();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void bcount_add(std::span<const uint8_t> data, bcount_totals& totals) {
    // Four tables of 32-bit counters break the store-to-load chain of runs of
    // equal bytes; they are folded before any of them can overflow.
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    uint32_t t[4][256];
    while (!data.empty()) {
        std::size_t n = std::min(data.size(), kChunk);
        std::memset(t, 0, sizeof t);
        const uint8_t* p = data.data();
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            t[0][p[i]]++;
            t[1][p[i + 1]]++;
            t[2][p[i + 2]]++;
            t[3][p[i + 3]]++;
        }
        for (; i < n; ++i) t[0][p[i]]++;
        for (std::size_t v = 0; v < 256; ++v) totals[v] += uint64_t{t[0][v]} + t[1][v] + t[2][v] + t[3][v];
        data = data.subspan(n);
    }
}

std::string bcount_text(const bcount_totals& totals) {
    std::string s;
    s.reserve(256 * 4);
    char field[24];
    for (std::size_t v = 0; v < totals.size(); ++v) {
        int n = std::snprintf(field, sizeof field, v ? ",%" PRIx64 : "%" PRIx64, totals[v]);
        s.append(field, static_cast<std::size_t>(n));
    }
    return s;
}

bool bcount_parse(std::string_view text, bcount_totals& totals) {
    bcount_totals out{};
    std::size_t v = 0;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view f = text.substr(0, comma);
        if (v >= out.size() || f.empty() || f.size() > 16) return false;
        uint64_t x = 0;
        for (char c : f) {
            int d = hex_digit(c);
            if (d < 0) return false;
            x = x << 4 | static_cast<uint64_t>(d);
        }
        out[v++] = x;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (v != out.size()) return false;
    totals = out;
    return true;
}

std::optional<std::string> bcount_report(std::string_view totals_text) {
    bcount_totals t;
    if (!bcount_parse(totals_text, t)) return std::nullopt;
    uint64_t total = 0;
    for (uint64_t x : t) total += x;
    std::string s = "Hex\tDec\tChr\tNo\t%\n";
    char line[96];
    for (int v = 0; v < 256; ++v) {
        // With nothing counted every share is 0, not 0/0.
        double share = total ? static_cast<double>(t[v]) / static_cast<double>(total) * 100.0 : 0.0;
        int c = v >= 32 && v <= 126 ? v : '.';
        int n = std::snprintf(line, sizeof line, "%02X\t%d\t%c\t%" PRIu64 "\t%0.2f%%\n", v, v, c, t[v], share);
        s.append(line, static_cast<std::size_t>(n));
    }
    return s;
}

struct file_bcount {
    std::unique_ptr<bcount_core> core;
    vperror own_err;
    vperror* errp = nullptr;
    int timeout_ms = kDefaultTimeoutMs;
    int64_t block_len = kDefaultBlockLen;
    int64_t max_len = 0;  // 0 until the first call
    bool use_pool = false;
    bool broken = false;  // a call timed out: the counting side may still add
    range_reader reader;
    bcount_totals good{};  // totals after the last successful call

    // Declared after core: their destructors join the threads that use it.
    os_thread count_thread;
    aligned_buf fallback;
    thread_pool_ptr pool;
    uint64_t tasks_submitted = 0;  // since open; the pool's tasks count up to it

    explicit file_bcount(const file_bcount_param& p) : reader(p.read, p.user, p.on_error, p.fd) {}

    int prepare(int64_t first_len);
    // The counting of one call in each mode: the bytes counted (fewer than
    // len only where the data ends), or -1 with errp filled.
    int64_t cal_sequential(int64_t off, int64_t len);
    int64_t cal_fallback(int64_t off, int64_t len);
    int64_t cal_parallel(int64_t off, int64_t len);
    int drain_queue();
    // Reads one block; its length, 0 at the end of the data (-110 recorded
    // when that is the range's start), -1 on failure.
    int64_t read_block(uint8_t* dst, int64_t want, int64_t pos, int64_t off) {
        int64_t n = reader.read_full(dst, static_cast<std::size_t>(want), pos, errp);
        if (n == 0 && pos == off) {
            VPERROR_SET(errp, QZ_ERR_EOF, nullptr);
            return -1;
        }
        return n;
    }
};

int file_bcount::prepare(int64_t first_len) {
    max_len = (first_len + block_len - 1) / block_len * block_len;
    if (!reader.init_cache()) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, nullptr);
        return -1;
    }
    if (use_pool) {
        core->blocks.reset(mbuf2_init(static_cast<uint64_t>(max_len), static_cast<uint64_t>(block_len)));
        if (!core->blocks) {
            VPERROR_SET(errp, QZ_ERR_NOMEM, nullptr);
            return -1;
        }
        return 0;
    }
    core->queue.reset(mbuf_init(static_cast<uint64_t>(max_len), static_cast<uint64_t>(block_len)));
    if (core->queue) {
        const int rc = count_thread.start("bcount_cal", 0, [c = core.get()] { bcount_cal_main(c); });
        if (rc == 0) return 0;
        LOGE("pal", "bcount_cal thread not started: %s\n", os_errno_str(rc));
    } else {
        LOGE("pal", "mbuf_init(bs=%d) failed\n", static_cast<int>(block_len));
    }
    core->queue.reset();
    fallback = aligned_buf(static_cast<std::size_t>(block_len));
    if (fallback.empty()) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, nullptr);
        return -1;
    }
    return 0;
}

int file_bcount::drain_queue() {
    if (mbuf_drain(core->queue.get(), core->consumed, timeout_ms)) return 0;
    LOGE("pal", "bcount_cal made no progress for %d ms\n", timeout_ms);
    VPERROR_SET(errp, QZ_ERR_TIMEOUT, nullptr);
    broken = true;
    return -1;
}

int64_t file_bcount::cal_sequential(int64_t off, int64_t len) {
    mbuf* q = core->queue.get();
    mbuf_reset(q);
    int rc = 0;
    int64_t pos = off;
    for (int64_t end = off + len; pos < end;) {
        int64_t want = std::min(block_len, end - pos);
        uint8_t* slot = mbuf_slot_get(q);
        if (!slot) {
            if (drain_queue() != 0) return -1;
            continue;
        }
        int64_t n = read_block(slot, want, pos, off);
        if (n <= 0) {
            rc = static_cast<int>(n);
            break;
        }
        mbuf_alloc_unref(q, static_cast<uint64_t>(n));
        pos += n;
        if (n < want) break;
    }
    if (drain_queue() != 0) return -1;
    return rc != 0 ? -1 : pos - off;
}

int64_t file_bcount::cal_fallback(int64_t off, int64_t len) {
    int64_t pos = off;
    for (int64_t end = off + len; pos < end;) {
        int64_t want = std::min(block_len, end - pos);
        int64_t n = read_block(fallback.data(), want, pos, off);
        if (n < 0) return -1;
        if (n == 0) break;
        bcount_add({fallback.data(), static_cast<std::size_t>(n)}, core->counts);
        pos += n;
        if (n < want) break;
    }
    return pos - off;
}

int64_t file_bcount::cal_parallel(int64_t off, int64_t len) {
    mbuf2* blocks = core->blocks.get();
    mbuf2_reset(blocks);
    int rc = 0;
    int64_t pos = off;
    for (int64_t end = off + len; pos < end;) {
        int64_t want = std::min(block_len, end - pos);
        mbuf2_block* b = mbuf2_get_block(blocks);
        if (!b) {
            LOGE("pal", "alloc_wait_wctx failed\n");
            VPERROR_SET(errp, QZ_ERR_FAIL, "alloc_wait_wctx failed");
            rc = -1;
            break;
        }
        int64_t n = read_block(b->addr, want, pos, off);
        if (n <= 0) {
            rc = static_cast<int>(n);
            break;
        }
        b->len = n;
        b->owner = core.get();
        if (thead_ctx_create(pool.get(), bcount_task, b) != 0) {
            VPERROR_SET(errp, QZ_ERR_NOMEM, "count task not submitted");
            rc = -1;
            break;
        }
        tasks_submitted += 1;
        pos += n;
        if (n < want) break;
    }
    // Every task ending wakes this wait; the time-out counts from the last
    // one that did. A worker counts its task until the task has returned.
    const auto limit = std::chrono::milliseconds(timeout_ms);
    bool stalled = false;
    {
        std::unique_lock lock(core->done_lock);
        uint64_t last = core->tasks_done;
        auto deadline = clock_type::now() + limit;
        while (core->tasks_done != tasks_submitted) {
            const bool timed_out = core->task_ended_cv.wait_until(lock, deadline) == std::cv_status::timeout;
            if (core->tasks_done != last) {
                last = core->tasks_done;
                deadline = clock_type::now() + limit;
            } else if (timed_out) {
                stalled = true;
                break;
            }
        }
    }
    if (stalled || thread_pool_wait_idle(pool.get(), timeout_ms) != 0) {
        // A time-out is a failure: the totals miss the blocks not counted.
        LOGE("pal", "thread_pool_wait_idle timeout !!!\n");
        VPERROR_SET(errp, QZ_ERR_TIMEOUT, nullptr);
        broken = true;
        return -1;
    }
    return rc != 0 ? -1 : pos - off;
}

file_bcount* file_bcount_open(const file_bcount_param& param, vperror* errp) {
    if (param.block_len < 0) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "block_len=%lld", static_cast<long long>(param.block_len));
        return nullptr;
    }
    std::unique_ptr<file_bcount> ctx;
    try {
        ctx = std::make_unique<file_bcount>(param);
        ctx->core = std::make_unique<bcount_core>();
    } catch (const std::bad_alloc&) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, nullptr);
        return nullptr;
    }
    ctx->errp = param.errp ? param.errp : &ctx->own_err;
    ctx->block_len = param.block_len ? param.block_len : kDefaultBlockLen;
    ctx->use_pool = param.use_pool;
    ctx->timeout_ms = param.timeout_ms > 0 ? param.timeout_ms : kDefaultTimeoutMs;
    if (param.counts_text && *param.counts_text) {
        if (!bcount_parse(param.counts_text, ctx->core->counts)) {
            LOGE("pal", "counts text [%.64s] is not 256 totals\n", param.counts_text);
            VPERROR_SET(errp, QZ_ERR_PARAM, "byte totals to continue from do not have 256 fields");
            return nullptr;
        }
    }
    ctx->good = ctx->core->counts;
    if (ctx->use_pool) {
        ctx->pool.reset(thread_pool_init(
            {.thread_count = 0, .name = "bcount_thread_pool", .stack_size = param.stack_size}));
        if (!ctx->pool) {
            LOGE("pal", "thread_pool_init failed\n");
            VPERROR_SET(errp, QZ_ERR_NOMEM, "thread_pool_init failed");
            return nullptr;
        }
    }
    return ctx.release();
}

int64_t file_bcount_cal(file_bcount* ctx, int64_t offset, int64_t length) {
    if (ctx->broken) {
        VPERROR_SET(ctx->errp, QZ_ERR_TIMEOUT, "byte counter stalled in an earlier call");
        return -1;
    }
    if (length <= 0 || offset < 0) {
        VPERROR_SET(ctx->errp, QZ_ERR_PARAM, "offset=%lld len=%lld", static_cast<long long>(offset),
                    static_cast<long long>(length));
        return -1;
    }
    if (ctx->max_len == 0 && ctx->prepare(length) != 0) {
        ctx->max_len = 0;
        return -1;
    }
    if (length > ctx->max_len) {
        LOGE("pal", "len=%u > max_len=%u\n", static_cast<unsigned>(length), static_cast<unsigned>(ctx->max_len));
        VPERROR_SET(ctx->errp, QZ_ERR_PARAM, "len=%lld > max_len=%lld", static_cast<long long>(length),
                    static_cast<long long>(ctx->max_len));
        return -1;
    }
    ctx->reader.begin(offset + length);
    int64_t n;
    if (ctx->use_pool)
        n = ctx->cal_parallel(offset, length);
    else if (ctx->core->queue)
        n = ctx->cal_sequential(offset, length);
    else
        n = ctx->cal_fallback(offset, length);
    if (ctx->broken) return -1;
    std::lock_guard guard(ctx->core->counts_lock);
    if (n < 0) {
        ctx->core->counts = ctx->good;
        return -1;
    }
    ctx->good = ctx->core->counts;
    return n;
}

int file_bcount_text(file_bcount* ctx, std::span<char> out) {
    std::string s;
    {
        std::lock_guard guard(ctx->core->counts_lock);
        s = bcount_text(ctx->core->counts);
    }
    if (out.size() < s.size() + 1) return -1;
    std::memcpy(out.data(), s.data(), s.size());
    out[s.size()] = '\0';
    return static_cast<int>(s.size());
}

const bcount_totals& file_bcount_totals(const file_bcount* ctx) { return ctx->good; }

const vperror* file_bcount_error(const file_bcount* ctx) { return ctx->errp; }

void file_bcount_close(file_bcount* ctx) {
    if (!ctx) return;
    std::unique_ptr<file_bcount> owned(ctx);
    if (ctx->count_thread.joinable()) {
        ctx->core->closing.store(true);
        mbuf_wake(ctx->core->queue.get());
        ctx->count_thread.join();
    }
    // Joins the workers once the tasks they are running have returned.
    ctx->pool.reset();
}
