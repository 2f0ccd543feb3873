// The difference list of a diff job: how many differences were found and
// where the first few of them are.
//
// A list works in one unit, chosen at creation: byte positions (each kept
// with the input byte and the output byte) or block positions. It keeps at
// most `max` positions but counts every difference, and it remembers the
// end of the last range it looked at, which gives the share of differences
// in the report.
//
// Verdict (`status`): 0 no difference; MEM_DIFF_UNEQUAL the sides differ in
// length (a later difference inside the common length overrides it);
// MEM_DIFF_FOUND differences found; MEM_DIFF_NOMEM a position could not be
// stored. Any difference sets MEM_DIFF_FOUND, also once the list is full:
// the verdict never depends on how many positions are kept.
//
// Thread rules: none; one thread (the job thread) owns a list.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

enum : int32_t {
    MEM_DIFF_BYTE = 2,   // unit: byte positions with both byte values
    MEM_DIFF_BLOCK = 4,  // unit: block positions
};

enum : int32_t {
    MEM_DIFF_SAME = 0,
    MEM_DIFF_NOMEM = -1,
    MEM_DIFF_UNEQUAL = -2,
    MEM_DIFF_FOUND = -3,
};

struct mem_diff_pos {
    int64_t off = 0;
    uint8_t in = 0;   // byte mode only
    uint8_t out = 0;  // byte mode only
};

struct mem_diff {
    int32_t flags = MEM_DIFF_BYTE;
    uint32_t max = 0;    // positions to keep
    int32_t full = 0;    // set once max positions are kept
    int64_t count = 0;   // differences found, also beyond max
    int32_t status = MEM_DIFF_SAME;
    int64_t end = 0;     // end offset of the last range counted
    std::vector<mem_diff_pos> list;  // size() <= max
};

// A list in `unit` (MEM_DIFF_BYTE or MEM_DIFF_BLOCK) keeping up to `max`
// positions; null for another unit or when memory is exhausted.
[[nodiscard]] std::unique_ptr<mem_diff> mem_diff_new(int32_t unit, uint32_t max);

// Compares the bytes of the input (a) with those of the output (b), both
// starting at offset `off`. Lengths that differ: status := MEM_DIFF_UNEQUAL
// and MEM_DIFF_UNEQUAL is returned, nothing compared. Byte mode counts
// every differing byte; block mode counts one difference for the range
// when any byte differs. Returns 0, or MEM_DIFF_NOMEM when a position could
// not be stored.
[[nodiscard]] int mem_diff_cmp(mem_diff& d, int64_t off, std::span<const uint8_t> a, std::span<const uint8_t> b);

// Counts the block [off, off+len) as one difference (block mode only: -1
// otherwise).
[[nodiscard]] int mem_diff_add_bs(mem_diff& d, int64_t off, int64_t len);

void mem_diff_set_status(mem_diff& d, int32_t status);

inline int32_t mem_diff_status(const mem_diff& d) { return d.status; }
inline std::span<const mem_diff_pos> mem_diff_items(const mem_diff& d) { return d.list; }
inline int64_t mem_diff_count(const mem_diff& d) { return d.count; }
inline int64_t mem_diff_end(const mem_diff& d) { return d.end; }
