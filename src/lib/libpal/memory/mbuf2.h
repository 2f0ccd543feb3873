// Block pool: one reserved area cut into fixed-size slots that are handed
// out one by one, each to one user (a task of a thread pool, or an engine
// that lends it to its tasks in turn), until the pool is reset.
//
// Each slot has a descriptor: its address, set by the pool, and three words
// for the task that uses it (the hash engine stores the block's length, its
// index and the engine). Descriptors and slots live as long as the pool.
//
// Ownership: mbuf2_init hands the pool to the caller, who frees it with
// mbuf2_free (or holds it in an mbuf2_ptr).
//
// Thread rules: one thread hands slots out (mbuf2_get_block) and resets the
// pool; a slot, once handed out, belongs to its user until the next reset.
// The caller resets only after every task using a slot has finished.
#pragma once

#include <cstdint>
#include <memory>

struct mbuf2_block {
    uint8_t* addr = nullptr;  // set by the pool
    int64_t len = 0;          // for the task: bytes of the block held
    int64_t index = 0;        // for the task: index of the block within its call
    void* owner = nullptr;    // for the task: whoever interprets the block
};
static_assert(sizeof(mbuf2_block) == 4 * 8, "a slot descriptor is four 64-bit words");

struct mbuf2;

// A pool of all_size / block_size slots (rounded down), or null: all_size
// must be more than 2 and block_size more than 0 ("expr[%s]: chk_assert
// failed\n" otherwise); allocation failures also give null.
[[nodiscard]] mbuf2* mbuf2_init(uint64_t all_size, uint64_t block_size);
// Every slot available again.
void mbuf2_reset(mbuf2* pool);
// The next free slot's descriptor, or null when all are handed out (logged).
[[nodiscard]] mbuf2_block* mbuf2_get_block(mbuf2* pool);
// Slots handed out since the last reset, and the number of slots.
uint64_t mbuf2_used(const mbuf2* pool);
uint64_t mbuf2_max(const mbuf2* pool);
uint64_t mbuf2_block_size(const mbuf2* pool);
// Frees the pool; null is ignored.
void mbuf2_free(mbuf2* pool);

struct mbuf2_deleter {
    void operator()(mbuf2* pool) const { mbuf2_free(pool); }
};
using mbuf2_ptr = std::unique_ptr<mbuf2, mbuf2_deleter>;
