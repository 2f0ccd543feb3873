// Byte-distribution counter: how often each of the 256 byte values occurs
// in byte ranges of an input, read block by block through the caller's read
// function.
//
// Totals carry on from call to call and can start from a totals text of an
// earlier counter (a reopened or remote device), so that the totals always
// cover everything counted since the first counter. A failed call leaves the
// totals as the previous successful call left them.
//
// Modes. With use_pool, the caller reads blocks into a block pool (mbuf2.h)
// and the tasks of the counter's thread pool "bcount_thread_pool" count
// them; otherwise the caller reads slots into a block queue (mbuf.h) that
// the thread "bcount_cal" counts while the caller reads on.
//
// Totals text: the 256 totals in order of byte value, lower-case hexadecimal
// without leading zeros, separated by commas ("%lx" each, no trailing
// comma).
//
// Ownership: file_bcount_open hands the counter to the caller, who ends it
// with file_bcount_close (or holds it in a file_bcount_ptr); the user handle
// and the named error record must outlive it. Close tells "bcount_cal" and
// the pool's workers to stop and joins them once the block each is counting
// is done: nothing of the counter runs on after close has returned.
//
// Thread rules: one thread calls the counter at a time; the read function
// is only called on that thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libpal/comm/comm.h"
#include "libpal/tframe/range_reader.h"

struct file_bcount;

using bcount_totals = std::array<uint64_t, 256>;

struct file_bcount_param {
    pal_read_fn read = nullptr;  // as for the hash engine; null: pread on fd
    void* user = nullptr;
    int fd = -1;
    pal_read_err_fn on_error = nullptr;
    vperror* errp = nullptr;     // the counter's error record; null: its own
    int64_t block_len = 0;       // 0: 2097152
    bool use_pool = false;
    const char* counts_text = nullptr;  // totals to start from; null or "": zeros
    std::size_t stack_size = 0;  // of the pool threads; 0: the pool's default
    int timeout_ms = 0;          // stall time-out of a call; 0: 120000
};

// The counter, or null with errp filled: -2 for a negative block length or a
// starting totals text without exactly 256 fields (a damaged text would
// otherwise restart the totals at 0 and report a part as the whole), -8
// when the pool ("thread_pool_init failed\n") or memory cannot be had.
[[nodiscard]] file_bcount* file_bcount_open(const file_bcount_param& param, vperror* errp);

// Counts length bytes at offset. The bytes counted, or -1 with the error
// record filled: the read's error, -110 when the range starts at the end of
// the data, -40 when counting stalls for the time-out, -2 for a length of 0
// or less or longer than the first call's (rounded up to the block length),
// -8 when memory runs out. A range running past the end of the data (a
// pipe's or a file's) is counted up to it and answers fewer than length
// bytes; the next call there gets -110.
[[nodiscard]] int64_t file_bcount_cal(file_bcount* ctx, int64_t offset, int64_t length);

// Writes the totals text and a NUL; its length, or -1 when out is too small.
[[nodiscard]] int file_bcount_text(file_bcount* ctx, std::span<char> out);
// The totals.
const bcount_totals& file_bcount_totals(const file_bcount* ctx);
const vperror* file_bcount_error(const file_bcount* ctx);

void file_bcount_close(file_bcount* ctx);

struct file_bcount_deleter {
    void operator()(file_bcount* ctx) const { file_bcount_close(ctx); }
};
using file_bcount_ptr = std::unique_ptr<file_bcount, file_bcount_deleter>;

// Totals text <-> totals; parsing fails unless there are exactly 256 fields
// of 1 to 16 hexadecimal digits.
std::string bcount_text(const bcount_totals& totals);
[[nodiscard]] bool bcount_parse(std::string_view text, bcount_totals& totals);
// Adds the byte values of data to totals.
void bcount_add(std::span<const uint8_t> data, bcount_totals& totals);

// The distribution report: "Hex\tDec\tChr\tNo\t%\n", then per byte value v
// "%02X\t%d\t%c\t%lu\t%0.2f%%\n" (v, v, the character or ".", the total and
// its share of the sum). All-zero totals show every share as 0.00%. None
// when the text does not have exactly 256 fields.
std::optional<std::string> bcount_report(std::string_view totals_text);
