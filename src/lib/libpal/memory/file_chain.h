// The range chain: the differing byte ranges of one step of a diff or sync
// job, each with its own buffer, read from a device, written to a device or
// compared between two devices, range by range or in chained requests
// (chain_req.h) that carry many ranges per call.
//
// Life of a chain: fill the settings (dual, batch_*, the device functions,
// callbacks, max_req), file_chain_init once; per step file_chain_reset,
// file_chain_add for each range and once with length 0 to close the
// collection, then file_chain_pread / file_chain_pread2 / file_chain_pwrite /
// file_chain_cmp, then file_chain_release. The chain owns its sides, their
// request and result buffers and every range buffer; the device pointers
// belong to the caller.
//
// Offsets: a range's `off` is relative to the side's `base` (the step's
// offset on that device). The plain functions get base + off, the chained
// requests carry base and off; both are offsets as the device's plain
// positional calls take them (for the block layer: relative to the volume
// window).
//
// Threads: collection, writing and comparing run on one thread. In a
// two-sided chain, side A and side B may be read at the same time on two
// threads; each touches only its own side, and the shared result word
// `err` is atomic so either side's callbacks may store into it.
//
// Failures: a device function that fails is reported once through
// on_error (which sees the side's op, device, err_off and err_is_read and
// stores a result code in `err`); the operation then returns `err`, or -1
// when it stayed 0. A malformed result from a device, or a short write, is
// logged at err and gives -1 without on_error. on_progress answering
// non-zero ends an operation at once with success (a stop request).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "libpal/memory/aligned_buf.h"

struct dev;  // the block layer's device; the chain only passes it on
struct file_chain;

// One range. data holds len bytes (page-aligned, for devices opened for
// direct I/O). Invariant: 0 <= rlen <= len, 0 <= wlen <= rlen.
struct file_chain_range {
    int32_t off = 0;   // from the side's base
    int32_t len = 0;   // > 0
    int32_t rlen = 0;  // bytes read into data
    int32_t wlen = 0;  // bytes written from data
    aligned_buf data;
};

// One side of the chain. req_buf and res_buf have max_req bytes each.
// Pending request invariants: req_used == 0 and req_count == 0 when empty;
// otherwise req_used <= max_req and, for a read request, res_need <= max_req.
struct file_chain_side {
    aligned_buf req_buf;
    aligned_buf res_buf;
    int64_t base = 0;       // device offset of the step, origin of every range offset
    int64_t res_need = 0;   // result bytes the pending chained read will need
    int64_t req_used = 0;   // bytes of req_buf in use
    int64_t req_first = 0;  // index of the first range in the pending request
    int64_t req_count = 0;  // ranges in the pending request
    const char* op = "";    // failed operation: "pread", "cpread", "pwrite", "cpwrite"
    dev* device = nullptr;
    int64_t err_off = 0;     // offset reported with a failure
    int32_t err_is_read = 0; // 1 read failure, 0 write failure
    int64_t read_total = 0;  // bytes read in the current operation
    int64_t written_new = 0;    // bytes written since on_progress last cleared it
    int64_t written_total = 0;  // bytes written in the current operation
    std::vector<file_chain_range> ranges;
};

// Device functions in the block layer's shapes (bd_pread, bd_pwrite,
// bd_chain_read, bd_chain_write), so those can be used as they are.
using file_chain_pread_fn = int64_t (*)(dev* d, void* buf, size_t len, int64_t off);
using file_chain_pwrite_fn = int64_t (*)(dev* d, void* buf, size_t len, int64_t off);
using file_chain_cpio_fn = int64_t (*)(dev* d, const void* req, uint64_t req_len, void* res, uint64_t res_size);

struct file_chain {
    // ---- Settings, filled by the owner before file_chain_init ----
    uint8_t dual = 0;         // 1: sides A and B (hash diff); 0: side A only (sync)
    uint8_t batch_read = 0;   // side reads use chained read requests
    uint8_t batch_write = 0;  // side writes use chained write requests
    file_chain_pread_fn pread = nullptr;
    file_chain_pwrite_fn pwrite = nullptr;
    file_chain_cpio_fn cpread = nullptr;
    file_chain_cpio_fn cpwrite = nullptr;
    // Called after every range and piece; non-zero asks the operation to
    // stop. May be null (never stops).
    int32_t (*on_progress)(file_chain& c, file_chain_side& s) = nullptr;
    // Called once when a device function fails. May be null.
    void (*on_error)(file_chain& c, file_chain_side& s) = nullptr;
    void* user = nullptr;  // the owner's context
    // Size of each side's request and result buffers and the largest piece
    // of a direct transfer; 16 to INT32_MAX.
    uint64_t max_req = 0;

    // ---- State ----
    // Result code stored by on_error or on_progress (0 when none). Written
    // by the callbacks of either side's thread.
    std::atomic<int32_t> err{0};
    int32_t pending_off = 0;  // the range being collected
    int32_t pending_len = 0;  // 0: none
    std::unique_ptr<file_chain_side> side_a;
    std::unique_ptr<file_chain_side> side_b;  // only when dual
};

// Smallest max_req: a request head and one entry header.
inline constexpr uint64_t FILE_CHAIN_MIN_REQ = 16;

// Allocates side A and, when dual, side B with their buffers. 0, or -1
// (logged) for a max_req outside 16..INT32_MAX, missing functions for the
// chosen modes, or failed allocation.
[[nodiscard]] int file_chain_init(file_chain& c);
// Frees the sides, their buffers and ranges.
void file_chain_free(file_chain& c);
// Start of a step: no pending range, empty requests, empty range lists.
void file_chain_reset(file_chain& c);
// Collects a range; a range starting where the pending one ends extends it.
// Length 0 closes the collection: the pending range is stored and every
// side's list is sorted by length, shortest first. 0, or -1 (logged) for an
// offset or length below 0, a range that ends past INT32_MAX, or failed
// allocation.
[[nodiscard]] int file_chain_add(file_chain& c, int32_t off, int32_t len);
// Reads side A's (pread2: side B's) ranges from the device at base + off.
// 0, or the failure code (see above); *total receives the side's
// read_total when total is not null.
[[nodiscard]] int file_chain_pread(dev* d, file_chain& c, int64_t base, int64_t* total);
[[nodiscard]] int file_chain_pread2(dev* d, file_chain& c, int64_t base, int64_t* total);
// Writes the bytes read into each of side A's ranges (rlen) to the device
// at base + off; *total receives written_total.
[[nodiscard]] int file_chain_pwrite(dev* d, file_chain& c, int64_t base, int64_t* total);

// Compare operation of the difference list: the absolute offset of the
// range on side A, the bytes of side A, the bytes of side B.
using file_chain_cmp_fn =
    std::function<void(int64_t off, std::span<const uint8_t> a, std::span<const uint8_t> b)>;
// Sorts both sides by offset and hands each pair of ranges with the bytes
// each side read (rlen) to cmp. 0, or -1 (logged) when the chain is not
// two-sided or the sides disagree on their ranges.
[[nodiscard]] int file_chain_cmp(file_chain& c, const file_chain_cmp_fn& cmp);
// Frees every range and its buffer.
void file_chain_release(file_chain& c);
