// The job context shared by the parts of the copy engine. Internal.
//
// Written only by the job thread, except: the stop words and the stop bit
// (written by dd_stop from any thread) and the counters, which the signal
// thread reads for an interim summary. Those are atomics; everything else is
// plain and belongs to the job thread while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libblock/block.h"
#include "libcrypt/cipher.h"
#include "libdd/dd.h"
#include "libdd/dd_diff.h"
#include "libdd/dd_opt.h"
#include "libdd/dd_read_ahead.h"
#include "libdd/dd_side_task.h"
#include "libdd/dd_window.h"
#include "libpal/hash/digest.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/memory/aligned_buf.h"
#include "libpal/os/stop_event.h"
#include "libpal/os/thread.h"
#include "libpal/string/url.h"
#include "libpal/tframe/threadpool.h"

inline constexpr const char* DD_TAG = "dd_a";

// Colour sequences of the visible lines.
inline constexpr const char* DD_COLOUR_RESULT = "\033[07;37m";
inline constexpr const char* DD_COLOUR_ERROR = "\033[01;31m";
inline constexpr const char* DD_COLOUR_RESET = "\033[0m";

struct dd_file_closer {
    void operator()(std::FILE* f) const { (void)std::fclose(f); }
};

struct dd_dev_closer {
    void operator()(dev* d) const;
};
using dd_dev_ptr = std::unique_ptr<dev, dd_dev_closer>;

// One more target of a copy (of= given again). While the set-up, a retry's
// reopening and the read-back work on it, it is swapped into the context's
// out_* fields (dd_swap_target), so every check the first target gets, it
// gets too.
struct dd_target {
    char path[URL_BUF_SIZE] = {};
    std::string name;
    int32_t kind = 0;
    dd_dev_ptr bd;
    dev_info info{};
    int64_t size = 0;
    int32_t size_type = 0, sector_size = 0;
    int64_t written = 0;  // bytes of the job that landed in it
    std::string verify_text;
    // The block being written: its thread (for blocks written beside the
    // first target), a copy for a device cipher to encipher, and what
    // landed with, when not all did, the reason.
    std::unique_ptr<dd_side_task> side;
    std::vector<uint8_t> scratch;
    int64_t step_landed = 0;
    std::string step_why;
};

struct dd_ctx {
    const dd_opt* opt = nullptr;
    int32_t type = DD_MODE_COPY;

    // Locations as handed to the block layer, and as shown in messages.
    char in_path[URL_BUF_SIZE] = {};
    char out_path[URL_BUF_SIZE] = {};
    std::string in_name, out_name;
    int32_t in_kind = 0, out_kind = 0;
    int32_t in_size_type = 0, out_size_type = 0;

    // ibuf holds ibs bytes; obuf is a separate obs-byte buffer only when
    // re-blocking (DD_F_OBUF), otherwise it aliases ibuf.
    aligned_buf ibuf_mem, obuf_mem;
    uint8_t* ibuf = nullptr;
    uint8_t* obuf = nullptr;
    // The next input block read while this one is written: set up at the
    // first opening for plain copies between sides that cannot share
    // storage, dropped once a read ahead fails (dd_read_ahead.h).
    std::unique_ptr<dd_read_ahead> read_ahead;

    int64_t ibs = 0, ibs_orig = 0, obs = 0, hash_bs = 0;
    int64_t seek = 0, skip = 0;  // as given, in blocks or bytes
    // The operands' offsets in bytes, checked against overflow at set-up.
    int64_t seek_bytes = 0, skip_bytes = 0;

    std::atomic<uint32_t> flags{0};
    uint32_t oflags = 0;
    int32_t initialized = 0;
    uint8_t has_input = 0, has_output = 0;

    // Polled by blocking device operations; set by dd_stop.
    std::atomic<int32_t> in_stop{0}, out_stop{0};
    // Readable once dd_stop has run: waits on a descriptor (a pipe, a FIFO,
    // a terminal, the pauses between retries) watch it beside their own.
    os_stop_event stop_event;
    // The defaults each side is opened with (stop word, proxy; for the
    // target of a copy also what an image writer records about the source).
    // Views into this context and its options.
    bd_open_opts in_open, out_open;
    std::string software;

    uint8_t disable_os_hibernate = 0, disable_pack_transport = 0;
    // Compressed pass-through (dd_pack_mode), decided at the first opening:
    // blocks move still compressed, ibs = obs = the images' block length,
    // and ibuf holds two blocks (compressed data may exceed its plain
    // length). zlen is the compressed length of the block in ibuf, 0 when
    // ibuf holds plain data.
    bool pack_decided = false;
    bool pack_on = false;
    int32_t zlen = 0;
    // The target takes whole blocks of obs only, a shorter one ending it (a
    // compressed image).
    bool out_whole_blocks = false;
    int64_t cool_down_work_ms = 0, cool_down_rest_ms = 0;

    dev_info in_info{}, out_info{};
    dd_dev_ptr in_bd, out_bd;
    // The copy's further targets, written after the first at the same
    // offsets.
    std::vector<dd_target> more_out;

    int64_t in_off = 0, out_off = 0;
    int64_t in_size = 0, out_size = 0;  // in_size 0: unknown
    int32_t in_sector_size = 0, out_sector_size = 0;
    int64_t obuf_fill = 0;

    int64_t count = 0;  // steps to run; -1: until the input ends
    int64_t all_count = 0, off_count = 0;
    int64_t total_bytes = 0;  // -1: unknown
    // The input's own size bounds total_bytes: a copy that moved less has
    // lost data. Without it (a pipe, count= past a short stream) the end of
    // the input is simply the end of the job.
    bool total_exact = false;
    int64_t in_end = -1;  // input offset where reading stops; -1: its end
    int64_t resumed_at = -1;  // output offset a resumed copy started from
    int64_t short_by = 0;  // bytes a complete-looking copy did not move
    // An input without a size ended before the start offset (warned once).
    bool skip_short = false;
    // A read step found the end of the input.
    bool input_ended = false;
    std::atomic<int64_t> bytes_done{0};
    std::atomic<int64_t> records_out_full{0}, records_out_partial{0};
    std::atomic<int64_t> records_in_full{0}, records_in_partial{0};
    // Bytes of conv=sync padding written; left out of the completeness check.
    // Written by the job thread, read by an interim summary.
    std::atomic<int64_t> pad_bytes{0};
    // Re-blocking: bytes of the current input block already moved into obuf.
    // A retried attempt reads that block again and skips them, so the output
    // continues exactly after the last byte that landed.
    int64_t in_consumed = 0;
    // Set by failures that retrying cannot mend (a full target, a failed
    // final length or close): the attempt's result ends the job.
    bool no_retry = false;

    uint64_t start_ms = 0;
    // The progress state; diff and sync steps update it from pool threads.
    std::mutex progress_mu;
    uint64_t last_progress_ms = 0;
    int64_t last_progress_bytes = 0;
    uint64_t cool_start_ms = 0;

    int32_t retry_mode = 0, retry_open = 0, retry_delay_s = 0;
    int64_t retry_timeout_ms = 0;
    int32_t failures = 0;
    uint64_t retry_deadline_ms = 0;

    int32_t bad_retry_count = 0, bad_skip_sectors = 0, bad_read_len = 0;
    char bad_fill[33] = {};
    std::atomic<int64_t> bad_bytes{0};
    std::atomic<int64_t> first_bad_off{-1};  // input offset of the first filled byte
    // The filled input ranges (offset, length), sorted and merged; the job
    // thread's only (an interim summary does not read them).
    dd_window::ranges bad_ranges;

    os_thread thread;  // "dd_work"
    std::atomic<int32_t> running{0};
    std::atomic<int32_t> finished{0};  // the job thread has returned its result
    int result = 0;
    std::atomic<uint8_t> progress_shown{0};  // also read by an interim summary

    std::unique_ptr<pl_md5> md5;
    std::unique_ptr<pl_sha1> sha1;
    // The finished digests of a copy's written data (algorithm bit, hex), in
    // the order MD5, SHA-1; taken once by the job thread at its end.
    std::vector<std::pair<uint32_t, std::string>> copy_digests;
    // Bytes from the target's start those digests cover when that is not
    // bytes_done: a rescue digests the whole finished target; -1 otherwise.
    int64_t digest_bytes = -1;

    // conv=verify: digests of what was written, one per kVerifyChunk bytes
    // of the output from its first written offset; null without the flag,
    // so a plain copy does no extra work.
    // The record (with the digest state) is defined in dd_verify.cc only,
    // hence the deleter that comes with it.
    struct verify_rec;
    std::unique_ptr<verify_rec, void (*)(verify_rec*)> verify{nullptr, nullptr};
    std::string verify_text;     // the summary's verify line; empty: not run
    // map=: the rescue's map and passes (defined in dd_rescue.cc); null for
    // every other job, which then runs dd_loop as before.
    struct rescue_rec;
    std::unique_ptr<rescue_rec, void (*)(rescue_rec*)> rescue{nullptr, nullptr};
    // hash_window=: the window digests, fed with the same bytes as the
    // whole digests; opened once the start offset is known.
    std::unique_ptr<dd_window> window;
    // Digests large blocks for the windows beside the whole digests.
    std::unique_ptr<dd_side_task> window_side;
    // A hash job with hash_window= reads the data itself and digests it
    // here (whole digests in canonical order) instead of in the device.
    bool hash_local = false;
    std::vector<std::unique_ptr<hash_digest>> local_hash;
    // log=: the record file, open for appending from the set-up on, and
    // the job's start by the wall clock.
    std::unique_ptr<std::FILE, dd_file_closer> record;
    std::chrono::system_clock::time_point record_start;
    int64_t verify_bad_off = -1;  // output offset of the first differing block

    // Kind records: at most one is in use, according to `type`.
    struct clear_rec {
        int32_t value = 0;  // 0x00..0xFF fill byte, 0x100 random
        int64_t block_len = 0;
        int32_t blocks = 1;
    } clear;
    struct hash_rec {
        bd_hash_req req;
        std::string state_text;  // after the last calculation call; continues a reopened device
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> digests;  // canonical order
    } hash;
    struct bcount_rec {
        bd_count_req req;
        std::string counts_text;  // totals so far; continues a reopened device
    } bcount;

    std::unique_ptr<dd_diff_rec> diff;  // diff and sync jobs
    // "dd_thread_pool": both sides of a diff or sync step at once.
    thread_pool_ptr pool;

    // Whole-job cipher from the environment; cipher_enc 1 encrypts.
    cipher_bs_ptr cipher;
    int32_t cipher_enc = 1;

    bool stopping() const { return (flags.load(std::memory_order_relaxed) & DD_F_STOP) != 0; }
    bool has(uint32_t bit) const { return (flags.load(std::memory_order_relaxed) & bit) != 0; }
    int64_t steps_done() const { return records_in_full.load() + records_in_partial.load(); }
};

// Exchanges a further target with the context's out_* fields.
void dd_swap_target(dd_ctx* ctx, dd_target& t);

// Milliseconds of the monotonic clock.
uint64_t dd_now_ms();
// Waits ms milliseconds or until a stop is requested; false when stopped.
bool dd_pause(dd_ctx* ctx, int ms);

// Creates the missing folders above the local path `path` (dd would fail
// instead; scripts rely on it) and warns about each one, so that a typo in
// a mount point does not silently fill another file system. `operand`
// names the operand in the warning ("of", "hash_log"); `raw` takes the
// path as the system does (no backslash separators).
void dd_make_parents(const char* path, const char* operand, bool raw = false);

// Opening and positioning, once per attempt: 0 or a job result.
[[nodiscard]] int dd_init_in_out(dd_ctx* ctx);
// Compressed targets and pass-through, after both sides are open: 0 or a
// job result.
[[nodiscard]] int dd_pack_mode(dd_ctx* ctx);
// Job results of failed writes, pattern writes and flushes (by the status
// code and whether the output is a local file), and of failed hash and
// count calls.
int dd_write_error_class(dd_ctx* ctx, int code);
int dd_calc_error_class(int code);

// Closes whatever side is open; prints a failed close. -1 when closing the
// output failed (its data may not have landed); DD_ERR_READ when the input
// found, having been read whole, that its data is not what it stores (an
// image's digest: its close answers QZ_ERR_BAD_DATA and has said why);
// else 0.
[[nodiscard]] int dd_close_sides(dd_ctx* ctx);

// Reads `len` bytes at `off` of `bd` with the damaged-media handling: the
// byte count, 0 at the end, or a job result. With zlen (pass-through on
// for bd), one compressed block of plain length len: buf holds 2 x ibs
// bytes and *zlen gets the compressed length (0 when a damaged block was
// filled with plain bytes instead).
// *filled (when given) tells whether a media error had the bytes filled.
[[nodiscard]] int64_t dd_preadz_imp(dd_ctx* ctx, dev* bd, uint8_t* buf, int64_t len, int64_t off, int32_t* zlen,
                      bool* filled = nullptr);
// The duty-cycle check: 0 or a job result.
[[nodiscard]] int dd_cool_down(dd_ctx* ctx);

// Header lines at preparation, description lines after the first opening.
void dd_print_header(dd_ctx* ctx);
void dd_print_desc(dd_ctx* ctx);
// Summary: `final` is false for an interim summary (SIGUSR1), which leaves
// the running digests alone.
void dd_print_result_imp(dd_ctx* ctx, int result, bool final);
// The colour sequence to write: "" when NO_COLOR is set to any non-empty
// value (the common convention), the sequence otherwise.
const char* dd_colour(const char* colour);
// status=json for the process (one job per process): set by dd_work before
// the job thread starts, read by every printing function.
void dd_json_mode(bool on);
bool dd_json_on();
class dd_json_obj;
// Writes one object as a line on standard error.
void dd_json_emit(const dd_json_obj& o);
// An informational line on standard error (an object in status=json mode).
void dd_note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Finishes the copy's running digests into copy_digests, for a copy that
// completed (`result` 0 or DD_ERR_FILLED); digests of anything else would
// be taken for the digest of the data.
void dd_take_digests(dd_ctx* ctx, int result);
// hash_log=: writes the run's digests for md5sum -c and its kin. 0, or a
// job result when a log could not be written.
int dd_write_hash_log(dd_ctx* ctx);
// hash_window=: the algorithms the windows digest (those of the whole
// digests), and the windows' lines to FILE.windows of hash_log=FILE (0, or
// a job result when the file could not be written).
uint32_t dd_run_algos(const dd_ctx* ctx);
int dd_write_windows(dd_ctx* ctx);
// log=: opens the record file at the set-up (0, or 1 when it cannot be
// opened for appending), and appends the job's record at its end, `result`
// the job result (0, or DD_ERR_FAIL when it could not be written). Without
// log= both do nothing.
int dd_record_open(dd_ctx* ctx);
int dd_record_write(dd_ctx* ctx, int result);
// The exit status's meaning, for a job result.
const char* dd_exit_meaning(int result);
// The job's kind as one word ("copy", "hash", ...).
const char* dd_job_kind(int type);
// conv=verify: refuses, before anything is opened, a target that cannot be
// read back (0 or 1), records each written block, and reads the written
// range back after the copy (0 or DD_ERR_VERIFY).
int dd_verify_check_target(dd_ctx* ctx);
// dd_verify_record digests a block about to be written (a cipher of the
// target enciphers the buffer in place while writing); dd_verify_undo
// forgets it again when the write did not land, since a retry writes it anew.
void dd_verify_record(dd_ctx* ctx, const uint8_t* buf, int64_t len);
void dd_verify_undo(dd_ctx* ctx);
// Reads the written range back through a new opening of the target, or
// through the open output when its contents end with its closing (a memory
// disk: dd_verify_before_close). Sets verify_text.
int dd_verify_read_back(dd_ctx* ctx);
bool dd_verify_before_close(dev* out);
// The read-back's progress line ("verify ..."), at most once a second; 0
// bytes starts its rate.
void dd_print_verify_progress(dd_ctx* ctx, int64_t done, int64_t total);
// map=: dd_rescue_setup checks the operands and reads the map before
// anything is opened (0, or 1 after printing why); dd_rescue_check_source
// holds the map against the opened source and dd_rescue_check_target
// against the opened target, before anything is written (0 or a job
// result). dd_rescue_loop runs the passes in place of dd_loop (0 once every
// pass has run, or a job result; the map is saved either way), and
// dd_rescue_finish gives the job's result from the map and replaces the
// running digests by those of the finished target.
int dd_rescue_setup(dd_ctx* ctx);
int dd_rescue_check_source(dd_ctx* ctx);
int dd_rescue_check_target(dd_ctx* ctx);
int dd_rescue_loop(dd_ctx* ctx);
int dd_rescue_finish(dd_ctx* ctx, int rc);
// The map's totals for the summary: a text line, or fields of the JSON
// result. Safe from the signal thread (a snapshot the job thread keeps).
void dd_rescue_print(dd_ctx* ctx);
void dd_rescue_json(dd_ctx* ctx, dd_json_obj& o);
// Writes a coloured line to a stream: colour, text, reset.
void dd_colour_print(std::FILE* f, const char* colour, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
