/*
 * Hands out equal slots of one area in order by counting alloc_idx upwards, each with a descriptor
 * from a parallel vector. Single slots are not given back; a reset rewinds the counter and the
 * same memory goes round again. There is no lock, so handing out and resetting must stay on one
 * thread.
 */
#include "libpal/memory/mbuf2.h"

#include <new>
#include <vector>

#include "libpal/memory/aligned_buf.h"
#include "libpal/memory/chk_assert.h"
#include "liblog/log2.h"

struct mbuf2 {
    uint64_t block_size = 0;
    uint64_t max_idx = 0;    // whole slots of the area
    uint64_t alloc_idx = 0;  // slots handed out since the last reset
    aligned_buf area;        // ceil(all_size / block_size) slots
    std::vector<mbuf2_block> blocks;
};

mbuf2* mbuf2_init(uint64_t all_size, uint64_t block_size) {
    if (!PAL_CHK_ASSERT(all_size > 2)) return nullptr;
    if (!PAL_CHK_ASSERT(block_size > 0)) return nullptr;
    auto pool = std::unique_ptr<mbuf2>(new (std::nothrow) mbuf2);
    if (!pool) return nullptr;
    // Rounds up while max_idx rounds down: all_size 10 with block_size 4 reserves 3 slots but
    // hands out 2.
    uint64_t slots = (all_size + block_size - 1) / block_size;
    pool->block_size = block_size;
    pool->max_idx = all_size / block_size;
    pool->area = aligned_buf(slots * block_size);
    if (pool->area.empty()) {
        LOGE("pal", "mbuf2 area of %llu bytes not allocated\n", static_cast<unsigned long long>(slots * block_size));
        return nullptr;
    }
    try {
        // Sized once and not resized afterwards, which keeps the descriptor pointers given to
        // users valid.
        pool->blocks.resize(slots);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return pool.release();
}

void mbuf2_reset(mbuf2* pool) { pool->alloc_idx = 0; }

mbuf2_block* mbuf2_get_block(mbuf2* pool) {
    const mbuf2* ctx = pool;
    if (!PAL_CHK_ASSERT(ctx->alloc_idx < ctx->max_idx)) return nullptr;
    mbuf2_block& b = pool->blocks[pool->alloc_idx];
    // Clears what the slot's previous user left in the descriptor before the address is set again.
    b = mbuf2_block{};
    b.addr = pool->area.data() + pool->alloc_idx * pool->block_size;
    pool->alloc_idx += 1;
    return &b;
}

uint64_t mbuf2_used(const mbuf2* pool) { return pool->alloc_idx; }
uint64_t mbuf2_max(const mbuf2* pool) { return pool->max_idx; }
uint64_t mbuf2_block_size(const mbuf2* pool) { return pool->block_size; }

void mbuf2_free(mbuf2* pool) { std::unique_ptr<mbuf2> owned(pool); }
