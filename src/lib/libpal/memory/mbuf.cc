#include "libpal/memory/mbuf.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "libpal/env/pcond.h"
#include "libpal/memory/aligned_buf.h"
#include "libpal/memory/chk_assert.h"
#include "liblog/log2.h"

struct mbuf {
    uint64_t all_size = 0;
    uint64_t block_size = 0;
    uint64_t max_queue_size = 0;
    aligned_buf area;

    std::mutex lock;
    // Guarded by lock. short_idx is the index (not the address) of the short
    // slot, so that a later slot that reuses the same memory is not taken
    // for it; -1 when there is none.
    uint64_t used = 0;
    int64_t read_idx = 0;
    int64_t write_idx = 0;
    int64_t short_idx = -1;
    uint64_t short_len = 0;
    bool woken = false;  // mbuf_wake: the next empty peek returns at once

    pcond_ptr published;  // signalled after each publish
    pcond_ptr released;   // signalled after each release

    uint8_t* slot(int64_t idx) const {
        return area.data() + static_cast<uint64_t>(idx) % max_queue_size * block_size;
    }
    // Requires lock.
    uint64_t slot_len(int64_t idx) const { return idx == short_idx ? short_len : block_size; }
};

namespace {

using clock_type = std::chrono::steady_clock;

// Rounded up, so that a wait of 1 ms really waits instead of giving up on a
// remainder below one millisecond.
int remaining_ms(clock_type::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

mbuf* mbuf_init(uint64_t all_size, uint64_t block_size) {
    if (!PAL_CHK_ASSERT(all_size > 2)) return nullptr;
    if (!PAL_CHK_ASSERT(block_size > 0)) return nullptr;
    uint64_t slots = all_size / block_size;
    if (slots == 0) {
        LOGE("pal", "max_queue_size=%d <=0 error\n", 0);
        return nullptr;
    }
    auto q = std::unique_ptr<mbuf>(new (std::nothrow) mbuf);
    if (!q) return nullptr;
    q->all_size = all_size;
    q->block_size = block_size;
    q->max_queue_size = slots;
    q->area = aligned_buf(slots * block_size);
    q->published.reset(pcond_create());
    q->released.reset(pcond_create());
    if (q->area.empty() || !q->published || !q->released) {
        LOGE("pal", "mbuf area of %llu bytes or its events not allocated\n",
             static_cast<unsigned long long>(slots * block_size));
        return nullptr;
    }
    return q.release();
}

int mbuf_exit(mbuf* q) {
    if (!PAL_CHK_ASSERT(q != nullptr)) return -1;
    std::unique_ptr<mbuf> owned(q);
    return 0;
}

void mbuf_reset(mbuf* q) {
    {
        std::lock_guard guard(q->lock);
        q->used = 0;
        q->read_idx = 0;
        q->write_idx = 0;
        q->short_idx = -1;
        q->short_len = 0;
    }
    pcond_reset(q->published.get());
    pcond_reset(q->released.get());
}

uint64_t mbuf_block_size(const mbuf* q) { return q->block_size; }
uint64_t mbuf_max_queue_size(const mbuf* q) { return q->max_queue_size; }

uint8_t* mbuf_slot_get(mbuf* q) {
    std::lock_guard guard(q->lock);
    if (q->used + 1 > q->max_queue_size) return nullptr;
    return q->slot(q->write_idx);
}

void mbuf_alloc_unref(mbuf* q, uint64_t size) {
    const mbuf* ctx = q;
    if (!PAL_CHK_ASSERT(size > 0 && size <= ctx->block_size)) return;
    {
        std::lock_guard guard(q->lock);
        if (size < q->block_size) {
            q->short_idx = q->write_idx;
            q->short_len = size;
        }
        q->used += 1;
        q->write_idx += 1;
    }
    pcond_signal(q->published.get());
}

int mbuf_write(mbuf* q, const void* data, uint64_t size) {
    const mbuf* ctx = q;
    if (!PAL_CHK_ASSERT(size > 0 && size <= ctx->block_size)) return -1;
    uint8_t* slot = mbuf_slot_get(q);
    if (!slot) return -1;
    std::memcpy(slot, data, size);
    mbuf_alloc_unref(q, size);
    return 0;
}

bool mbuf_wait_empty(mbuf* q, int timeout_ms) {
    {
        std::lock_guard guard(q->lock);
        if (q->read_idx >= q->write_idx) return true;
    }
    (void)pcond_wait(q->released.get(), timeout_ms);
    std::lock_guard guard(q->lock);
    return q->read_idx >= q->write_idx;
}

uint8_t* mbuf_peek_ahead_wait(mbuf* q, uint64_t ahead, int timeout_ms, uint64_t* len) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    // The event wakes one waiter per publish and may hold a signal left from
    // an earlier publish, so the condition is checked again after every wake.
    while (true) {
        {
            std::lock_guard guard(q->lock);
            int64_t idx = q->read_idx + static_cast<int64_t>(ahead);
            if (idx < q->write_idx) {
                if (len) *len = q->slot_len(idx);
                return q->slot(idx);
            }
            if (q->woken) {
                q->woken = false;
                return nullptr;
            }
        }
        int left = remaining_ms(deadline);
        if (left <= 0) return nullptr;
        if (pcond_wait(q->published.get(), left) == -1) return nullptr;
    }
}

uint8_t* mbuf_peek_wait(mbuf* q, int timeout_ms, uint64_t* len) { return mbuf_peek_ahead_wait(q, 0, timeout_ms, len); }

void mbuf_release(mbuf* q) {
    {
        std::lock_guard guard(q->lock);
        if (!PAL_CHK_ASSERT(q->used > 0)) return;
        q->used -= 1;
        q->read_idx += 1;
    }
    pcond_signal(q->released.get());
}

void mbuf_wake(mbuf* q) {
    {
        std::lock_guard guard(q->lock);
        q->woken = true;
    }
    pcond_signal(q->published.get());
}

int64_t mbuf_read_wait(mbuf* q, void* buf, uint64_t capacity, int timeout_ms) {
    const mbuf* ctx = q;
    uint64_t len = capacity;
    if (!PAL_CHK_ASSERT(len >= ctx->block_size)) return -1;
    uint8_t* slot = mbuf_peek_wait(q, timeout_ms, &len);
    if (!slot) return 0;
    std::memcpy(buf, slot, len);
    mbuf_release(q);
    return static_cast<int64_t>(len);
}

namespace {

// Waits for releases until done() holds, for as long as `progress` moves:
// false once timeout_ms pass without progress. Only the producer waits on
// the release event, so a release between the check and the wait is kept
// as a signal and wakes it at once.
template <class Done>
bool wait_released(mbuf* q, const std::atomic<uint64_t>& progress, int timeout_ms, Done done) {
    uint64_t last = progress.load();
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        (void)pcond_wait(q->released.get(), remaining_ms(deadline));
        uint64_t now_done = progress.load();
        if (now_done != last) {
            last = now_done;
            deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        } else if (clock_type::now() >= deadline && !done()) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint8_t* mbuf_slot_wait(mbuf* q, const std::atomic<uint64_t>& progress, int timeout_ms) {
    uint8_t* slot = nullptr;
    return wait_released(q, progress, timeout_ms, [&] { return (slot = mbuf_slot_get(q)) != nullptr; }) ? slot
                                                                                                          : nullptr;
}

bool mbuf_drain(mbuf* q, const std::atomic<uint64_t>& progress, int timeout_ms) {
    return wait_released(q, progress, timeout_ms, [q] {
        std::lock_guard guard(q->lock);
        return q->read_idx >= q->write_idx;
    });
}
