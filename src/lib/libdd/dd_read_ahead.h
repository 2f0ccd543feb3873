// Reading the next block of the input while the current one is written.
//
// A plain copy between two local devices spends its time in turn on the
// read and on the write; with the next read already under way on a thread
// of its own, the two overlap. The read ahead is only a guess: its block is
// used when it is exactly the range the copy asks for next and came back
// whole. Anything else (a failure, a short read, another range) is dropped
// and the copy reads that range as it always does, with its retries, fills
// and messages, so errors are never handled twice or differently.
//
// One job thread drives it: start, then take or cancel, then start again.
// While a read is under way the job thread leaves the input device alone;
// cancel waits for the read, and must come before the input is closed or
// used for anything else.
#pragma once

#include <cstdint>

#include "libblock/block.h"
#include "libdd/dd_side_task.h"
#include "libpal/memory/aligned_buf.h"

class dd_read_ahead {
public:
    dd_read_ahead() = default;
    dd_read_ahead(const dd_read_ahead&) = delete;
    dd_read_ahead& operator=(const dd_read_ahead&) = delete;
    ~dd_read_ahead() { cancel(); }

    // Starts reading len bytes at off of `in` into a buffer of buf_size
    // bytes (the job's input buffer's size). False when nothing was started
    // (no memory for the buffer): the copy reads as usual.
    bool start(dev* in, int64_t off, int64_t len, std::size_t buf_size);

    // When the read under way is of exactly [off, off + len) and came back
    // whole: waits for it, swaps its buffer with `buf` and returns true.
    // Otherwise drops it (waiting for it first) and returns false. *failed
    // tells whether the read ahead failed, so the caller can stop guessing
    // on a source that has errors.
    bool take(int64_t off, int64_t len, aligned_buf& buf, bool* failed);

    // Waits for a read under way and drops it.
    void cancel();

private:
    aligned_buf buf_;
    dev* in_ = nullptr;
    int64_t off_ = 0, len_ = 0, got_ = 0;  // got_: written by the read, read after the wait
    bool asked_ = false;                   // a read was started and not yet taken or dropped
    dd_side_task reader_;                  // last: ends before the buffer goes
};
