// The copy engine: runs one job described by a dd_opt record.
//
// Lifecycle: dd_open -> dd_work (validates, prints the header, starts the
// job thread "dd_work") -> dd_wait_stop (waits for the job's result) ->
// dd_close. The job thread opens both sides through the block layer, runs
// the job loop, reopens and retries after transfer failures, prints the
// summary and closes both sides.
//
// Thread rules: dd_open/dd_work/dd_wait_stop/dd_close run on one thread (the
// front end's main thread). dd_stop and dd_print_result may be called from
// any thread at any time while the job runs (the signal thread does); they
// only store the stop words or read counters.
#pragma once

#include <cstdint>

#include "libdd/dd_opt.h"

struct dd_ctx;

// Job results; the exit status is the result negated.
enum : int {
    DD_OK = 0,
    DD_ERR_FAIL = -1,
    DD_ERR_OPEN = -2,
    DD_ERR_READ = -3,
    DD_ERR_WRITE = -4,
    // conv=verify: the target's read-back differs from what was written,
    // or could not be read back.
    DD_ERR_VERIFY = -5,
    // A copy that completed with unreadable input filled (zeros or the
    // bad_fill pattern): every byte reached the output, not all of it is
    // the source's.
    DD_ERR_FILLED = -6,
    DD_ERR_NOTHING = -7,
    DD_ERR_STOPPED = -8,
};

// A new job context, owned by the caller until dd_close; null when memory
// is exhausted or the job's stop descriptor (an eventfd) cannot be had
// (logged).
dd_ctx* dd_open();
// Validates and prepares the job and starts the job thread: 0, or 1 on any
// set-up failure (logged). `opt` must outlive the job thread.
[[nodiscard]] int dd_work(dd_ctx* ctx, const dd_opt* opt);
// Waits for the job thread and returns the negated job result.
[[nodiscard]] int dd_wait_stop(dd_ctx* ctx);
// Requests a stop: the job ends at its next check with -8.
void dd_stop(dd_ctx* ctx);
// Stops and waits for the job thread, closes both sides, frees the context.
void dd_close(dd_ctx* ctx);
// Closes both sides and frees the buffers and records; safe to repeat.
void dd_close_now(dd_ctx* ctx);

// Rewrites the progress line (standard error), at most once a second.
// bad_offset >= 0 shows the damaged-sector form, rest_s >= 0 the SLEEP form.
void dd_print_progress(dd_ctx* ctx, int64_t total_steps, int64_t bad_offset, int rest_s);
// Prints the summary for `result`.
void dd_print_result(dd_ctx* ctx, int result);
