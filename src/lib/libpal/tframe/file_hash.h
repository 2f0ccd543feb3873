// Hash engine: one or more digests (hash_algo.h) over byte ranges of an
// input, read block by block through the caller's read function.
//
// Each file_hash_cal hashes one range; plain digest states and the "p"
// column sums carry on from call to call, so after any call the state text
// describes everything hashed since the engine was opened (or since the
// saved state it was opened with). A failed call leaves the states as the
// previous successful call left them, so the caller may retry the range or
// hand the last state text to a new engine.
//
// Modes. When every selected algorithm is a "p" variant and use_pool is
// set, blocks are read by the caller, two at a time, into a few buffers
// (mbuf2.h) and hashed by the tasks of a thread pool ("phash_thread_pool",
// one worker per online processor but one, unless the caller supplies a
// pool); while every buffer is out, and towards the end of a range, the
// caller hashes blocks itself instead of waiting (two at once, read piece by
// piece alternately, unless the input has no size and can only be read in
// order). Two blocks of equal length go through SHA-256 side by side
// (sha256.h). The "p" sums do not depend on
// the order of the blocks. Otherwise the caller reads slots into a block
// queue of 8 MiB (mbuf.h) that the thread "hash_cal" hashes in order while
// the caller reads on; when several algorithms are selected and more than one processor
// is online, "hash_cal" shares each run of slots with helper threads, one
// group of algorithms per thread, so that the call costs about its slowest
// digest. When only XXH3 digests are selected (and when the queue or
// "hash_cal" cannot be set up), the caller hashes on its own thread, in
// pieces of 256 KiB that stay in the processor's cache between read and
// digest: handing such cheap work to another thread costs more than it
// saves. Every digest state still sees the data in order.
//
// Ownership: file_hash_open hands the engine to the caller, who ends it with
// file_hash_close (or holds it in a file_hash_ptr). The user handle, the
// error record named in the parameters and a caller-supplied pool must
// outlive the engine. The engine's threads are its own: close tells
// "hash_cal", its helpers and the workers of its own pool to stop, and
// joins them once the block each is hashing is done; with a caller's pool
// it waits until every task it submitted has run. Nothing of the engine
// runs on after close has returned.
//
// Thread rules: one thread calls the engine at a time; the read function is
// only ever called on that thread. Only one calculation runs per engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "libpal/comm/comm.h"
#include "libpal/hash/hash_algo.h"
#include "libpal/tframe/range_reader.h"

struct thread_pool;
struct file_hash;

struct file_hash_param {
    uint32_t algos = 0;  // algorithm set: not 0, no bit above 0x800
    // Positional read (user, buffer, length, absolute offset) -> bytes, 0 at
    // the end, negative on failure. Null: pread on fd.
    pal_read_fn read = nullptr;
    void* user = nullptr;
    int fd = -1;
    // After a failed read: copies the handle's error into the engine's error
    // record. Null: the record gets the read's result and a generic message.
    pal_read_err_fn on_error = nullptr;
    // The engine's error record, filled by failed calls; null: the engine
    // keeps its own (file_hash_error).
    vperror* errp = nullptr;
    int timeout_ms = 0;       // stall time-out of a call; 0: 120000
    // Size of the input; negative is refused. 0: none known (a pipe, a
    // standard stream), which the engine then reads strictly in order.
    int64_t size = 0;
    int64_t block_len = 0;    // hash block length, more than 0
    int32_t bs_count = 0;     // blocks per call; 0: taken from the first call
    bool use_pool = true;
    const char* state_text = nullptr;  // saved state to continue from; null or "": none
    thread_pool* pool = nullptr;       // used instead of an own pool in parallel mode
    // Hashing threads of the sequential mode at most, "hash_cal" included
    // (a server running jobs for many clients bounds its threads so). 0:
    // one per online processor, 64 at most.
    int32_t max_threads = 0;
};

// The engine, or null with errp filled: -37 for bits above 0xFFF (logged
// "flag=0x%x\n"), -2 for an empty set, a block length of 0 or less, a
// negative size or bs_count, or a saved state that does not load (a line
// with the wrong number of fields, an unknown or unselected name, a selected
// algorithm without a line), -8 when memory runs out.
[[nodiscard]] file_hash* file_hash_open(const file_hash_param& param, vperror* errp);

// Hashes length bytes at offset. The bytes hashed, or -1 with the engine's
// error record filled: the read's error; -110 "Reached the end of the file."
// when the range starts at the end of the data; -40 when the hashing side
// stalls for the time-out; -2 for a range longer than the blocks per call
// allow ("len=%u > max_len=%u\n") or of length 0 or less; -8 when memory
// runs out; -1 "thread_pool must empty" when a supplied pool still has tasks.
// A range that runs past the end of the data (the end of a pipe or of a
// file) is hashed up to that end and succeeds with fewer than length bytes;
// the next call there gets -110. After a time-out the engine refuses every
// further call with -40.
[[nodiscard]] int64_t file_hash_cal(file_hash* ctx, int64_t offset, int64_t length);

// Writes the state text and a NUL; its length, or -1 when out is too small.
[[nodiscard]] int file_hash_state_text(file_hash* ctx, std::span<char> out);

// Writes the digest of one algorithm; its size, or -1 when the bit is not
// selected or out is too small. A plain digest is finished and its state
// starts empty again; a "p" digest is computed from the sums, which stay.
[[nodiscard]] int file_hash_digest(file_hash* ctx, uint32_t algo, std::span<uint8_t> out);

// For each selected "p" algorithm in canonical order, a line of its name, a
// blank and the block digests of the last call in hexadecimal, each followed
// by "|"; lines separated by a newline, a NUL after the last. Its length, or
// -1 when out is too small.
[[nodiscard]] int file_hash_block_records(file_hash* ctx, std::span<char> out);

// The engine's error record.
const vperror* file_hash_error(const file_hash* ctx);
// The blocks per call, 0 until known.
[[nodiscard]] int32_t file_hash_bs_count(const file_hash* ctx);

// Stops the engine's threads and frees it; null is ignored.
void file_hash_close(file_hash* ctx);

struct file_hash_deleter {
    void operator()(file_hash* ctx) const { file_hash_close(ctx); }
};
using file_hash_ptr = std::unique_ptr<file_hash, file_hash_deleter>;
