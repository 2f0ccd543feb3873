/*
 * Compares two buffers and records where they differ, either byte by byte or as one difference per
 * range. Both ways of adding a difference go through one helper, which counts it, sets the verdict
 * and stores the position only while the list has room.
 */
#include "libpal/memory/mem_diff.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "liblog/log2.h"

namespace {

constexpr const char* kTag = "pal";

// Counts one difference and keeps its position while there is room.
int add(mem_diff& d, mem_diff_pos pos) {
    // Count and verdict are set before the test for a full list, so they do not depend on whether
    // the position is kept.
    d.count += 1;
    d.status = MEM_DIFF_FOUND;
    if (d.full) return 0;
    try {
        d.list.push_back(pos);
    } catch (const std::bad_alloc&) {
        d.status = MEM_DIFF_NOMEM;
        LOGE(kTag, "mem_diff: no memory for position %lld\n", static_cast<long long>(pos.off));
        return MEM_DIFF_NOMEM;
    }
    if (d.list.size() >= d.max) d.full = 1;
    return 0;
}

}  // namespace

std::unique_ptr<mem_diff> mem_diff_new(int32_t unit, uint32_t max) {
    if (unit != MEM_DIFF_BYTE && unit != MEM_DIFF_BLOCK) {
        LOGE(kTag, "mem_diff: unit=%d is neither %d (bytes) nor %d (blocks)\n", unit, MEM_DIFF_BYTE, MEM_DIFF_BLOCK);
        return nullptr;
    }
    auto d = std::unique_ptr<mem_diff>(new (std::nothrow) mem_diff);
    if (!d) return nullptr;
    d->flags = unit;
    d->max = max;
    // A maximum of 0 has to start out full, because add tests the size only after storing and
    // would otherwise keep one position.
    d->full = max == 0 ? 1 : 0;
    return d;
}

int mem_diff_cmp(mem_diff& d, int64_t off, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) {
        d.status = MEM_DIFF_UNEQUAL;
        return MEM_DIFF_UNEQUAL;
    }
    const auto len = static_cast<int64_t>(a.size());
    int rc = 0;
    if (d.flags == MEM_DIFF_BLOCK) {
        if (!a.empty() && std::memcmp(a.data(), b.data(), a.size()) != 0) rc = add(d, {off, 0, 0});
    } else {
        // Equal stretches are skipped a chunk at a time; memcmp is far
        // faster than a byte loop, and most data compared is equal.
        constexpr size_t kChunk = 4096;
        for (size_t at = 0; at < a.size() && rc == 0; at += kChunk) {
            size_t n = std::min(kChunk, a.size() - at);
            if (std::memcmp(a.data() + at, b.data() + at, n) == 0) continue;
            // Goes through the whole chunk, since each differing byte counts. With off 1000 and
            // 5000 bytes that differ only at index 4100, the first 4096 are skipped, the second
            // chunk has 904 bytes, and the position stored is 5100.
            for (size_t i = at; i < at + n && rc == 0; ++i)
                if (a[i] != b[i]) rc = add(d, {off + static_cast<int64_t>(i), a[i], b[i]});
        }
    }
    d.end = off + len;
    return rc;
}

int mem_diff_add_bs(mem_diff& d, int64_t off, int64_t len) {
    if (d.flags != MEM_DIFF_BLOCK) {
        LOGE(kTag, "mem_diff_add_bs: the list records byte positions\n");
        return -1;
    }
    // Takes the caller's word that the block differs; no bytes are compared.
    int rc = add(d, {off, 0, 0});
    d.end = off + len;
    return rc;
}

void mem_diff_set_status(mem_diff& d, int32_t status) { d.status = status; }
