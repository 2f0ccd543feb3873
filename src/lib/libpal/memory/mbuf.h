// Block queue: one reserved area cut into fixed-size slots, filled in order
// by one producer thread and consumed in order by one consumer thread,
// without copying: the producer reads its data straight into the next slot
// (mbuf_slot_get) and publishes it (mbuf_alloc_unref); the consumer works on
// the oldest published slot in place (mbuf_peek_wait) and releases it
// (mbuf_release).
//
// Invariants: 0 <= used <= max_queue_size; read_idx <= write_idx;
// write_idx - read_idx == used. Slot k is the block_size bytes at
// buf + (k mod max_queue_size) * block_size. Indexes only grow between
// resets; a slot is handed to the producer again only after the consumer
// has released it, so a published slot is never overwritten. At most one
// slot per reset holds a block shorter than block_size (the end of the
// data); the consumer sees that slot with its own length.
//
// Ownership: mbuf_init hands the queue to the caller, who frees it with
// mbuf_exit (or holds it in an mbuf_ptr). Slot addresses stay valid until
// then.
//
// Thread rules: exactly one producer thread (slot_get, slot_wait,
// alloc_unref, write, wait_empty, drain) and one consumer thread (peek_wait, peek_ahead_wait, release,
// read_wait) at a time. mbuf_reset and mbuf_exit need both sides idle.
// The producer fills a slot outside the lock; publishing under the lock
// hands the bytes to the consumer. Each side waits on a condition variable
// under the queue's lock, so a publish, release or wake is never missed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

struct mbuf;

// A queue of all_size / block_size slots (rounded down), or null: all_size
// must be more than 2 and block_size more than 0 ("expr[%s]: chk_assert
// failed\n" otherwise), block_size not more than all_size ("max_queue_size=%d
// <=0 error\n"); allocation failures also give null.
[[nodiscard]] mbuf* mbuf_init(uint64_t all_size, uint64_t block_size);
// Frees the queue; -1 for a null queue (logged), 0 otherwise.
[[nodiscard]] int mbuf_exit(mbuf* q);
// Empties the queue: used, both indexes and the short slot back to 0.
void mbuf_reset(mbuf* q);

uint64_t mbuf_block_size(const mbuf* q);
uint64_t mbuf_max_queue_size(const mbuf* q);

// ---- producer side ----
// The slot to fill next, or null when every slot is published and not yet
// released.
[[nodiscard]] uint8_t* mbuf_slot_get(mbuf* q);
// Publishes the slot returned by mbuf_slot_get with size bytes (1 to
// block_size; any other size is logged and ignored) and wakes the consumer.
void mbuf_alloc_unref(mbuf* q, uint64_t size);
// Copies data into the next slot and publishes it; -1 when the queue is full
// or size is out of range, 0 otherwise.
[[nodiscard]] int mbuf_write(mbuf* q, const void* data, uint64_t size);
// The slot to fill next, waiting for the consumer to release one for as long
// as it keeps making progress (`progress` counts what it has taken); null
// once timeout_ms pass without progress.
[[nodiscard]] uint8_t* mbuf_slot_wait(mbuf* q, const std::atomic<uint64_t>& progress, int timeout_ms);
// Waits once, at most timeout_ms, for a release unless the queue already is
// drained; then tells whether everything published has been released.
[[nodiscard]] bool mbuf_wait_empty(mbuf* q, int timeout_ms);
// Waits until everything published has been released, for as long as the
// consumer keeps making progress (`progress` counts what it has taken):
// false once timeout_ms pass without progress.
[[nodiscard]] bool mbuf_drain(mbuf* q, const std::atomic<uint64_t>& progress, int timeout_ms);

// ---- consumer side ----
// The oldest published slot that is not released, and its length in *len;
// waits at most timeout_ms for one to be published; null when none was.
[[nodiscard]] uint8_t* mbuf_peek_wait(mbuf* q, int timeout_ms, uint64_t* len);
// The published slot `ahead` places after the oldest unreleased one (0 is
// what mbuf_peek_wait gives), waiting at most timeout_ms; null when it is not
// published by then. Lets a consumer hand several slots to helpers before
// releasing them in order.
[[nodiscard]] uint8_t* mbuf_peek_ahead_wait(mbuf* q, uint64_t ahead, int timeout_ms, uint64_t* len);
// Releases the oldest unreleased slot and wakes a waiting producer.
void mbuf_release(mbuf* q);
// Makes a consumer's mbuf_peek_wait that finds nothing return null at once
// (now, or at its next call when nobody waits yet), so that it looks at its
// own stop condition.
void mbuf_wake(mbuf* q);
// mbuf_peek_wait, a copy into buf and mbuf_release; the length copied, 0
// when no slot was ready, -1 when capacity is below block_size.
[[nodiscard]] int64_t mbuf_read_wait(mbuf* q, void* buf, uint64_t capacity, int timeout_ms);

struct mbuf_deleter {
    void operator()(mbuf* q) const { (void)mbuf_exit(q); }
};
using mbuf_ptr = std::unique_ptr<mbuf, mbuf_deleter>;
