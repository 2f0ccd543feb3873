/*
 * Passes blocks between two threads through a ring of fixed slots, with one mutex guarding the
 * indexes and two condition variables for the waits. The producer takes the slot at write_idx,
 * fills it without the lock and publishes it by advancing write_idx; the consumer works on the
 * slot at read_idx and gives it back by advancing that index. Block bytes are touched outside the
 * lock, because a slot belongs to one side at a time. Some waits have a fixed time limit, others a
 * limit that starts again whenever the caller's progress counter has moved.
 */
#include "libpal/memory/mbuf.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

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

    // Both wait under lock, so a change made under it cannot slip between a
    // waiter's check and its wait.
    std::condition_variable published;  // a slot was published, or mbuf_wake
    std::condition_variable released;   // a slot was released

    // Indexes keep growing and are wrapped only here: with 4 slots of 4096 bytes, index 6 gives
    // slot 2, at byte 8192 of the area.
    uint8_t* slot(int64_t idx) const {
        return area.data() + static_cast<uint64_t>(idx) % max_queue_size * block_size;
    }
    // The rest require lock.
    uint64_t slot_len(int64_t idx) const { return idx == short_idx ? short_len : block_size; }
    // Fullness is read from used, since write_idx wraps to the same address as read_idx both when
    // the ring is full and when it is empty.
    uint8_t* free_slot() const { return used + 1 > max_queue_size ? nullptr : slot(write_idx); }
    bool drained() const { return read_idx >= write_idx; }
};

namespace {

using clock_type = std::chrono::steady_clock;

}  // namespace

mbuf* mbuf_init(uint64_t all_size, uint64_t block_size) {
    if (!PAL_CHK_ASSERT(all_size > 2)) return nullptr;
    if (!PAL_CHK_ASSERT(block_size > 0)) return nullptr;
    // Rounds down, so a remainder stays unused: all_size 10 with block_size 4 gives 2 slots and an
    // area of 8 bytes. The product slots * block_size therefore cannot exceed all_size or
    // overflow.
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
    if (q->area.empty()) {
        LOGE("pal", "mbuf area of %llu bytes not allocated\n",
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
    std::lock_guard guard(q->lock);
    q->used = 0;
    q->read_idx = 0;
    q->write_idx = 0;
    q->short_idx = -1;
    q->short_len = 0;
}

uint64_t mbuf_block_size(const mbuf* q) { return q->block_size; }
uint64_t mbuf_max_queue_size(const mbuf* q) { return q->max_queue_size; }

uint8_t* mbuf_slot_get(mbuf* q) {
    std::lock_guard guard(q->lock);
    return q->free_slot();
}

void mbuf_alloc_unref(mbuf* q, uint64_t size) {
    const mbuf* ctx = q;
    if (!PAL_CHK_ASSERT(size > 0 && size <= ctx->block_size)) return;
    {
        std::lock_guard guard(q->lock);
        // Only a short block needs a record, as slot_len falls back to block_size. There is room
        // for one record, so the short block has to be the last one before a reset.
        if (size < q->block_size) {
            q->short_idx = q->write_idx;
            q->short_len = size;
        }
        // Relies on the caller having got a slot first; whether the ring is full is not checked
        // again here.
        q->used += 1;
        q->write_idx += 1;
    }
    q->published.notify_one();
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
    std::unique_lock guard(q->lock);
    // A single wait, which another release or a spurious wakeup can end early, so the answer comes
    // from testing the queue again and not from the wait's result.
    if (!q->drained()) (void)q->released.wait_for(guard, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0));
    return q->drained();
}

uint8_t* mbuf_peek_ahead_wait(mbuf* q, uint64_t ahead, int timeout_ms, uint64_t* len) {
    // Set before the lock is taken, so time spent getting the lock counts towards the timeout. A
    // timeout of 0 or less makes the call a plain check.
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    std::unique_lock guard(q->lock);
    // With read_idx 5 and ahead 2 the slot wanted is 7, which is published once write_idx reaches
    // 8.
    const auto published = [q, ahead] { return q->read_idx + static_cast<int64_t>(ahead) < q->write_idx; };
    (void)q->published.wait_until(guard, deadline, [&] { return published() || q->woken; });
    // A published slot wins over a wake; woken then stays set for a later peek that finds nothing.
    if (published()) {
        const int64_t idx = q->read_idx + static_cast<int64_t>(ahead);
        if (len) *len = q->slot_len(idx);
        return q->slot(idx);
    }
    // A wake is spent by the one empty peek that it ends.
    q->woken = false;
    return nullptr;
}

uint8_t* mbuf_peek_wait(mbuf* q, int timeout_ms, uint64_t* len) { return mbuf_peek_ahead_wait(q, 0, timeout_ms, len); }

void mbuf_release(mbuf* q) {
    {
        std::lock_guard guard(q->lock);
        // Keeps a surplus release from moving read_idx past write_idx.
        if (!PAL_CHK_ASSERT(q->used > 0)) return;
        q->used -= 1;
        q->read_idx += 1;
    }
    q->released.notify_one();
}

void mbuf_wake(mbuf* q) {
    {
        std::lock_guard guard(q->lock);
        q->woken = true;
    }
    q->published.notify_one();
}

int64_t mbuf_read_wait(mbuf* q, void* buf, uint64_t capacity, int timeout_ms) {
    const mbuf* ctx = q;
    uint64_t len = capacity;
    // Checked before peeking, because a slot may hold up to block_size bytes; a refused call
    // leaves the queue as it was.
    if (!PAL_CHK_ASSERT(len >= ctx->block_size)) return -1;
    uint8_t* slot = mbuf_peek_wait(q, timeout_ms, &len);
    if (!slot) return 0;
    // The copy has to come before mbuf_release, after which the producer may overwrite the slot.
    std::memcpy(buf, slot, len);
    mbuf_release(q);
    return static_cast<int64_t>(len);
}

namespace {

// Waits for releases until done() (called under the lock) holds, for as
// long as `progress` moves: false once timeout_ms pass without progress.
template <class Done>
bool wait_released(mbuf* q, const std::atomic<uint64_t>& progress, int timeout_ms, Done done) {
    const auto limit = std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
    std::unique_lock guard(q->lock);
    uint64_t last = progress.load();
    auto deadline = clock_type::now() + limit;
    while (!done()) {
        const bool timed_out = q->released.wait_until(guard, deadline) == std::cv_status::timeout;
        const uint64_t now_done = progress.load();
        // Progress is looked at only when a wait ends. With a limit of 500 ms and a last move at
        // 100 ms that released nothing, the timeout at 500 ms sees the move and sets the deadline
        // to 1000 ms.
        if (now_done != last) {
            last = now_done;
            deadline = clock_type::now() + limit;
        } else if (timed_out) {
            // A release may coincide with the timeout, so the condition gets one last test under
            // the lock.
            return done();
        }
    }
    return true;
}

}  // namespace

uint8_t* mbuf_slot_wait(mbuf* q, const std::atomic<uint64_t>& progress, int timeout_ms) {
    uint8_t* slot = nullptr;
    // The test stores the slot it finds, so address and check belong to the same locked moment; a
    // slot that is already free is returned without waiting.
    return wait_released(q, progress, timeout_ms, [&] { return (slot = q->free_slot()) != nullptr; }) ? slot : nullptr;
}

bool mbuf_drain(mbuf* q, const std::atomic<uint64_t>& progress, int timeout_ms) {
    return wait_released(q, progress, timeout_ms, [q] { return q->drained(); });
}
