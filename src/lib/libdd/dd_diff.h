// Diff and sync jobs of the copy engine. Internal.
//
// The hash diff and the sync hash a step of both sides at once on the job's
// thread pool, then look at the per-block digests of the steps that differ
// and read, compare or copy only the blocks that differ. The byte diff
// reads a step of both sides at once and compares every byte; a media error
// there does not stop it: the sectors that do not read are singled out,
// left out of the comparison and reported as unreadable, and the job ends
// as a read failure once everything else is compared.
//
// Thread rules: everything here runs on the job thread except the two tasks
// of a step (one per side), which touch only their own side's fields and
// device; the job thread waits for both before it looks at their results.
// sync_bytes and diff_count are atomics because the progress line and the
// interim summary read them from other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/memory/aligned_buf.h"
#include "libpal/memory/file_chain.h"
#include "libpal/memory/mem_diff.h"

struct dd_ctx;
struct dd_opt;

// A range of one side of a byte diff that could not be read.
struct dd_unreadable {
    int64_t off = 0;  // from the start of the step; in the job's list, the side's own offset
    int64_t len = 0;
    int32_t code = 0;  // status of the failing read
    bool input = true;
};

struct dd_diff_rec {
    int32_t unit = 0;    // MEM_DIFF_BYTE or MEM_DIFF_BLOCK
    uint32_t max = 0;    // positions kept
    uint8_t chained = 0; // hash diff and sync: differing ranges go through the chain
    file_chain chain;    // two-sided for the hash diff, one-sided for the sync
    int32_t bs_count = 0;
    int64_t step_len = 0;
    int32_t in_err = 0, out_err = 0;  // results of the step's two tasks
    int64_t in_n = 0, out_n = 0;      // bytes the byte diff's two reads obtained
    std::vector<dd_unreadable> in_bad, out_bad;  // the byte diff step's unreadable ranges, in order
    // Job thread only; the final report reads them.
    std::vector<dd_unreadable> unreadable;  // the first `max` ranges of the job
    int64_t unreadable_ranges = 0;
    int64_t unreadable_bytes = 0;  // bytes not compared because either side did not read
    int64_t blk_len = 0;              // bs operand: chunk of direct copies
    aligned_buf buf_a, buf_b;         // buf_a: sync tail chunks; buf_b: byte diff output side
    std::string in_records, out_records;
    std::atomic<int64_t> sync_bytes{0};
    std::atomic<int64_t> diff_count{0};  // mirror of the list's count for other threads
    std::unique_ptr<mem_diff> diff_list;
    uint32_t algos_in = 0, algos_out = 0;  // 0: chosen when the job opens
    int64_t hash_bs = 0;
    uint8_t use_pool = 1, force_local = 0;
    std::string in_text, out_text;  // state texts of the last hash call
};

// Kind set-up in dd_work (kinds 3 to 6): the diff record, step sizes, the
// buffers. 0, or 1 when the options cannot make a job (logged).
[[nodiscard]] int dd_diff_setup(dd_ctx* ctx, const dd_opt* o);
// Every opening of a hash diff or sync, after both sides are open: the
// chained-transfer choice, the algorithm choice and the hash engines of
// both devices. 0 or a job result.
[[nodiscard]] int dd_diff_prepare(dd_ctx* ctx);
// First opening, both sides' information known: refuses sector sizes the
// compared blocks do not fit, and limits diffs to the common length.
[[nodiscard]] int dd_diff_first_open(dd_ctx* ctx);
// One loop step; advances in_off and out_off itself. 0 or a job result.
[[nodiscard]] int diff_sync(dd_ctx* ctx);
// After the loop of a sync that succeeded: the output ends where the input
// ends. 0 or a job result.
[[nodiscard]] int dd_sync_finish(dd_ctx* ctx);
