// Job set-up, the job thread and its loop with reopen-and-retry.
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <optional>
#include <cinttypes>
#include <cstring>

#include "libcrypt/dd_crypt.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_json.h"
#include "libpal/comm/comm.h"
#include "libpal/hash/hash_algo.h"
#include "libpal/os/thread.h"
#include "libpal/tframe/keep_awake.h"
#include "liblog/log2.h"

uint64_t dd_now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool dd_pause(dd_ctx* ctx, int ms) {
    if (ctx->stopping()) return false;
    // dd_open made sure the job has a stop descriptor: a stop ends the
    // wait at once.
    (void)os_wait_fd(-1, 0, ctx->stop_event.fd(), ms);
    return !ctx->stopping();
}

void dd_dev_closer::operator()(dev* d) const { (void)bd_close(d); }

// Write, pattern-write and flush failures: -1 when retrying cannot help.
int dd_write_error_class(dd_ctx* ctx, int code) {
    if (code == QZ_ERR_DISK_FULL || code == QZ_ERR_FILE_TOO_LARGE) {
        // A full target stays full, and a file at its size limit (the
        // filesystem's, or one set for the writer) stays there: say so at
        // once, as a write failure.
        ctx->no_retry = true;
        return DD_ERR_WRITE;
    }
    // -2 and -113: a write the target can never take (not at a compressed
    // image's end, or a finished image).
    if (code == QZ_ERR_NOT_IMPLEMENTED || code == QZ_ERR_NOMEM || code == QZ_ERR_FILE_NOT_FOUND ||
        code == QZ_ERR_NO_DEVICE || code == QZ_ERR_PARAM || code == QZ_ERR_WRITE_PROTECT)
        return DD_ERR_FAIL;
    if (ctx->out_bd && bd_is_file(ctx->out_bd.get())) return DD_ERR_FAIL;
    return DD_ERR_WRITE;
}

// Hash and count failures: -1 when retrying cannot help, -7 at the end of
// the input.
int dd_calc_error_class(int code) {
    if (code == QZ_ERR_NO_DEVICE || code == QZ_ERR_FILE_NOT_FOUND || code == QZ_ERR_CRC || code == QZ_ERR_IO ||
        code == QZ_ERR_SEEK)
        return DD_ERR_FAIL;
    if (code == QZ_ERR_EOF) return DD_ERR_NOTHING;
    return DD_ERR_READ;
}

namespace {

// conv=fsync: the output reaches stable storage after every step.
int flush_if_asked(dd_ctx* ctx) {
    if (!ctx->has(DD_F_FSYNC)) return 0;
    for (dd_target& t : ctx->more_out) {
        if (bd_flush(t.bd.get()) >= 0) continue;
        dd_colour_print(stderr, DD_COLOUR_ERROR, "sync [%s] error: %s\n", t.name.c_str(), bd_last_error(t.bd.get()));
        ctx->no_retry = true;
        return DD_ERR_WRITE;
    }
    dev* out = ctx->out_bd.get();
    if (bd_flush(out) >= 0) return 0;
    int code = bd_last_errno(out);
    dd_colour_print(stderr, DD_COLOUR_ERROR, "sync [%s] error: %s\n", ctx->out_name.c_str(), bd_last_error(out));
    return dd_write_error_class(ctx, code);
}

// Writes a block to one further target, at `off`; any thread. Sets what
// landed and, when not all did, why.
void write_one_target(dd_target& t, const uint8_t* buf, int64_t len, int64_t off) {
    dev* out = t.bd.get();
    const uint8_t* src = buf;
    if (out->cipher) {
        // A device cipher enciphers in place: it gets a copy of its own.
        t.scratch.assign(buf, buf + len);
        src = t.scratch.data();
    }
    t.step_landed = 0;
    t.step_why.clear();
    while (t.step_landed < len) {
        const int64_t n = bd_pwrite(out, const_cast<uint8_t*>(src) + t.step_landed,
                                    static_cast<size_t>(len - t.step_landed), off + t.step_landed);
        if (n < 0) t.step_why = bd_last_error(out);
        if (n <= 0) break;
        t.step_landed += n;
    }
}

// The further targets get each block at the offset the first target gets
// it. Large blocks go to each target on a thread of its own while the
// first target takes the block; otherwise (and always when a cipher in the
// first target's name enciphers the buffer in place while writing it)
// they are written one after another before the first target.
void more_targets_begin(dd_ctx* ctx, const uint8_t* buf, int64_t len, bool beside) {
    const int64_t off = ctx->out_off;
    for (dd_target& t : ctx->more_out) {
        if (!beside) {
            write_one_target(t, buf, len, off);
            continue;
        }
        if (!t.side) t.side = std::make_unique<dd_side_task>();
        t.side->run([&t, buf, len, off] { write_one_target(t, buf, len, off); });
    }
}

// Waits for the further targets' writes and accounts for them; `done` is
// the job's byte count before the block, `off` the block's offset. A target that did not take the
// whole block ends the job as a write failure naming it (the first such
// target in the order given); what landed elsewhere stays, and every
// target is closed as the job ends.
int more_targets_end(dd_ctx* ctx, int64_t len, int64_t done, int64_t off) {
    int rc = 0;
    for (dd_target& t : ctx->more_out) {
        if (t.side) t.side->wait();
        // A block written again after a retry counts once.
        t.written = std::max(t.written, done + t.step_landed);
        if (rc != 0 || t.step_landed == len) continue;
        if (ctx->stopping()) {
            rc = DD_ERR_STOPPED;
            continue;
        }
        const std::string why = t.step_why.empty() ? "No space left on device" : t.step_why;
        dd_colour_print(stderr, DD_COLOUR_ERROR, "writing '%s' offset=%li len=%d rlen=%d error: %s\n", t.name.c_str(),
                        static_cast<long>(off), static_cast<int>(len), static_cast<int>(t.step_landed), why.c_str());
        ctx->no_retry = true;
        rc = DD_ERR_WRITE;
    }
    return rc;
}

// Feeds one block to the whole digests (`whole`) and to the window
// digests. Large blocks go to the windows on the side thread, so that the
// two passes over the data run at once.
template <class Whole>
void digest_block(dd_ctx* ctx, std::span<const uint8_t> data, Whole&& whole) {
    dd_window* w = ctx->window.get();
    if (w == nullptr) {
        whole();
        return;
    }
    if (data.size() < kSideTaskMinBytes) {
        whole();
        w->update(data);
        return;
    }
    if (!ctx->window_side) ctx->window_side = std::make_unique<dd_side_task>();
    ctx->window_side->run([w, data] { w->update(data); });
    whole();
    ctx->window_side->wait();
}

// The copy's digests of a block that reached the output.
void digest_written(dd_ctx* ctx, std::span<const uint8_t> data) {
    digest_block(ctx, data, [&] {
        if (ctx->md5) ctx->md5->update(data);
        if (ctx->sha1) ctx->sha1->update(data);
    });
}

// Accounts for `len` bytes that reached the output (or, for hash and count
// jobs, were processed).
void count_written(dd_ctx* ctx, int64_t len) {
    ctx->out_off += len;
    if (len == ctx->obs)
        ctx->records_out_full.fetch_add(1, std::memory_order_relaxed);
    else if (len != 0)
        ctx->records_out_partial.fetch_add(1, std::memory_order_relaxed);
    ctx->bytes_done.fetch_add(len, std::memory_order_relaxed);
}

// Wipe step: the pattern over `len` bytes at out_off.
int dd_clear_step(dd_ctx* ctx, int64_t len) {
    dev* out = ctx->out_bd.get();
    if (len > 0 && bd_pwritex(out, ctx->clear.value, len, ctx->out_off) < 0) {
        int code = bd_last_errno(out);
        dd_colour_print(stderr, DD_COLOUR_ERROR, "pwritex [%s] offset=%li mode=%x eno=%d error: %s\n",
                        ctx->out_name.c_str(), static_cast<long>(ctx->out_off), static_cast<unsigned>(ctx->clear.value),
                        code, bd_last_error(out));
        return dd_write_error_class(ctx, code);
    }
    if (int rc = flush_if_asked(ctx)) return rc;
    count_written(ctx, len);
    return 0;
}

// The first target's write of a block: 0 when the whole block landed. A
// block that landed only in part is accounted for here.
int write_first_target(dd_ctx* ctx, const uint8_t* buf, int64_t len, int32_t zlen) {
    dev* out = ctx->out_bd.get();
    auto* data = const_cast<uint8_t*>(buf);
    int64_t w = zlen > 0 ? bd_pwritez(out, data, static_cast<size_t>(len), &zlen, ctx->out_off)
                         : bd_pwrite(out, data, static_cast<size_t>(len), ctx->out_off);
    // A stop request ends a write that waits on an idle reader.
    if (w < 0 && ctx->stopping()) return DD_ERR_STOPPED;
    if (w < 0) {
        int code = bd_last_errno(out);
        dd_colour_print(stderr, DD_COLOUR_ERROR, "writing '%s' offset=%li len=%d eno=%d error: %s\n",
                        ctx->out_name.c_str(), static_cast<long>(ctx->out_off), static_cast<int>(len), code,
                        bd_last_error(out));
        return dd_write_error_class(ctx, code);
    }
    if (w == len) return 0;
    // The target took only part of the block: it is full (a device or
    // window smaller than the data, a full file system, a file size
    // limit). As dd does, the rest is written on until the target refuses,
    // so that its own reason is the one reported; what did land is
    // accounted for. A compressed block cannot be continued, nor a buffer a
    // device cipher has enciphered in place.
    int64_t landed = std::max<int64_t>(w, 0);
    std::string why = "No space left on device";
    if (zlen <= 0 && !out->cipher) {
        while (landed < len) {
            const int64_t n = bd_pwrite(out, data + landed, static_cast<size_t>(len - landed), ctx->out_off + landed);
            if (n < 0) why = bd_last_error(out);
            if (n <= 0) break;
            landed += n;
        }
    }
    if (landed == len) return 0;
    digest_written(ctx, std::span<const uint8_t>(buf, static_cast<std::size_t>(landed)));
    count_written(ctx, landed);
    if (ctx->stopping()) return DD_ERR_STOPPED;
    dd_colour_print(stderr, DD_COLOUR_ERROR, "writing '%s' offset=%li len=%d rlen=%d error: %s\n",
                    ctx->out_name.c_str(), static_cast<long>(ctx->out_off - landed), static_cast<int>(len),
                    static_cast<int>(landed), why.c_str());
    ctx->no_retry = true;
    return DD_ERR_WRITE;
}

// The write itself (see dd_write_step).
int dd_write_step_imp(dd_ctx* ctx, const uint8_t* buf, int64_t len, int32_t zlen) {
    const std::span<const uint8_t> data(buf, static_cast<std::size_t>(std::max<int64_t>(len, 0)));
    const bool more = len > 0 && !ctx->more_out.empty();
    const bool beside = more && data.size() >= kSideTaskMinBytes && zlen <= 0 && !ctx->out_bd->cipher;
    const int64_t done = ctx->bytes_done.load(), off = ctx->out_off;
    if (more) {
        more_targets_begin(ctx, buf, len, beside);
        if (!beside) {
            if (int rc = more_targets_end(ctx, len, done, off)) return rc;
        }
    }
    // The further targets' threads use the block until they are waited for.
    struct join_targets {
        dd_ctx* ctx;
        bool pending;
        ~join_targets() {
            if (!pending) return;
            for (dd_target& t : ctx->more_out) {
                try {
                    if (t.side) t.side->wait();
                } catch (...) {
                }
            }
        }
    } joined{ctx, beside};
    int rc = len > 0 ? write_first_target(ctx, buf, len, zlen) : 0;
    if (beside) {
        joined.pending = false;
        const int more_rc = more_targets_end(ctx, len, done, off);
        if (rc != 0) return rc;
        if (more_rc != 0) {
            // The first target holds the block: the summary says so.
            digest_written(ctx, data);
            count_written(ctx, len);
            return more_rc;
        }
    }
    if (rc != 0) return rc;
    if (int frc = flush_if_asked(ctx)) return frc;
    digest_written(ctx, data);
    count_written(ctx, len);
    return 0;
}

// Writes `len` bytes of `buf` at out_off and accounts for them. A zlen
// above 0 says buf holds one compressed block of that length whose plain
// length is len (pass-through).
int dd_write_step(dd_ctx* ctx, const uint8_t* buf, int64_t len, int32_t zlen = 0) {
    if (ctx->verify && len > 0) {
        // Pass-through is off with conv=verify: buf holds plain data.
        dd_verify_record(ctx, buf, len);
        const int rc = dd_write_step_imp(ctx, buf, len, zlen);
        if (rc != 0) dd_verify_undo(ctx);
        return rc;
    }
    return dd_write_step_imp(ctx, buf, len, zlen);
}

// Hash or count step: the device processes the range itself. The bytes
// processed (fewer than len where a stream ends), 0 at the end of a source
// without a size, or a job result.
int64_t dd_calc_step(dd_ctx* ctx, int64_t len) {
    dev* in = ctx->in_bd.get();
    char text[8192];
    const bool hash = ctx->type == DD_MODE_HASH;
    int64_t n = hash ? bd_hash_cal(in, ctx->in_off, len, text) : bd_count_cal(in, ctx->in_off, len, text);
    if (n < 0) {
        if (ctx->stopping()) return DD_ERR_STOPPED;
        // A pipe or a character device ends where its data ends, and only a
        // call that starts there tells: that is its end, not a failure. An
        // input that never had data still ends as "nothing to do".
        if (bd_last_errno(in) == -110 && ctx->in_size == 0 && ctx->bytes_done.load() > 0) return 0;
        dd_colour_print(stderr, DD_COLOUR_ERROR, "%s [%s] offset=%lld error: %s\n", hash ? "bd_hash_cal" : "bd_count_cal",
                        ctx->in_name.c_str(), static_cast<long long>(ctx->in_off), bd_last_error(in));
        // Damaged image data reads the same on every try: a read error
        // at once, without the retries.
        if (bd_last_errno(in) == QZ_ERR_BAD_DATA) {
            ctx->no_retry = true;
            return DD_ERR_READ;
        }
        return dd_calc_error_class(bd_last_errno(in));
    }
    (hash ? ctx->hash.state_text : ctx->bcount.counts_text) = text;
    return n;
}

namespace {

// The block at in_off, when it was read ahead whole: now in ibuf.
bool read_ahead_taken(dd_ctx* ctx, int64_t len) {
    if (!ctx->read_ahead) return false;
    bool failed = false;
    if (!ctx->read_ahead->take(ctx->in_off, len, ctx->ibuf_mem, &failed)) {
        // A source with errors is read one block at a time from here on:
        // each bad range would otherwise be read twice.
        if (failed) ctx->read_ahead.reset();
        return false;
    }
    ctx->ibuf = ctx->ibuf_mem.data();
    if (!ctx->has(DD_F_OBUF)) ctx->obuf = ctx->ibuf;
    return true;
}

// Starts reading the block after the one just read (of len bytes at
// in_off), when the copy will ask for it.
void read_ahead_next(dd_ctx* ctx, int64_t len) {
    if (!ctx->read_ahead || ctx->in_bd->readz_on) return;
    if (ctx->count != -1 && ctx->steps_done() + 1 >= ctx->count) return;
    const int64_t off = ctx->in_off + len;
    int64_t next = ctx->ibs;
    if (ctx->in_end != -1) next = std::min(next, ctx->in_end - off);
    if (ctx->in_size > 0) next = std::min(next, ctx->in_size - off);
    if (next > 0) (void)ctx->read_ahead->start(ctx->in_bd.get(), off, next, ctx->ibuf_mem.size());
}

}  // namespace

// Read step: len bytes at in_off into ibuf, or processed by the device.
int64_t dd_read_step(dd_ctx* ctx) {
    int64_t len = ctx->ibs;
    if (ctx->in_end != -1) {
        len = std::min(len, ctx->in_end - ctx->in_off);
        if (len <= 0) return 0;
    }
    if ((ctx->type == DD_MODE_HASH && !ctx->hash_local) || ctx->type == DD_MODE_BCOUNT) return dd_calc_step(ctx, len);
    dev* in = ctx->in_bd.get();
    ctx->zlen = 0;
    int64_t n = 0;
    if (read_ahead_taken(ctx, len)) {
        n = len;
    } else {
        n = dd_preadz_imp(ctx, in, ctx->ibuf, len, ctx->in_off, in->readz_on ? &ctx->zlen : nullptr);
    }
    if (n == len) read_ahead_next(ctx, len);
    if (n > 0 && ctx->cipher && !ctx->hash_local) {
        // Sectors are numbered by their offset in the input; blocks and the
        // start are sector aligned (checked at set-up), so only the last
        // block of the input can end in a partial sector.
        int rc = ctx->cipher_enc ? cipher_bs_encrypt(ctx->cipher.get(), ctx->in_off, ctx->ibuf, static_cast<size_t>(n))
                                 : cipher_bs_decrypt(ctx->cipher.get(), ctx->in_off, ctx->ibuf, static_cast<size_t>(n));
        if (rc != 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "crypt [%s] offset=%li error\n", ctx->in_name.c_str(),
                            static_cast<long>(ctx->in_off));
            return DD_ERR_FAIL;
        }
    }
    return n;
}

// Copies n bytes read into ibuf to the output, padding and re-blocking as
// the flags say.
int dd_copy_out(dd_ctx* ctx, int64_t n) {
    int64_t len = n;
    if (ctx->has(DD_F_SYNC) && n < ctx->ibs) {
        std::memset(ctx->ibuf + n, 0, static_cast<std::size_t>(ctx->ibs - n));
        len = ctx->ibs;
    }
    // Padding counts once the block has gone out (or into obuf): a retried
    // block is padded again.
    const int64_t pad = len - n;
    if (!ctx->has(DD_F_OBUF)) {
        int rc = dd_write_step(ctx, ctx->ibuf, len, ctx->zlen);
        if (rc == 0) ctx->pad_bytes.fetch_add(pad, std::memory_order_relaxed);
        return rc;
    }
    // A full obuf is written before more is taken, so after a failed write
    // obuf still holds that block and in_consumed says how much of this
    // input block it already took.
    for (int64_t pos = ctx->in_consumed;;) {
        if (ctx->obuf_fill == ctx->obs) {
            int rc = dd_write_step(ctx, ctx->obuf, ctx->obs);
            if (rc < 0) return rc;
            ctx->obuf_fill = 0;
        }
        if (pos == len) break;
        int64_t take = std::min(len - pos, ctx->obs - ctx->obuf_fill);
        std::memcpy(ctx->obuf + ctx->obuf_fill, ctx->ibuf + pos, static_cast<std::size_t>(take));
        ctx->obuf_fill += take;
        pos += take;
        ctx->in_consumed = pos;
    }
    ctx->in_consumed = 0;
    ctx->pad_bytes.fetch_add(pad, std::memory_order_relaxed);
    return 0;
}

// The finished digests of a hash job, in canonical order.
int dd_collect_digests(dd_ctx* ctx) {
    if (ctx->hash_local) {
        for (auto& d : ctx->local_hash) {
            std::vector<uint8_t> out(d->size());
            (void)d->final(out);
            ctx->hash.digests.emplace_back(d->algo(), std::move(out));
        }
        return 0;
    }
    for (const auto& a : hash_algos()) {
        if (!(ctx->hash.req.algos & a.bit)) continue;
        std::vector<uint8_t> d(a.size);
        if (bd_hash_get(ctx->in_bd.get(), a.bit, d) != static_cast<int>(a.size)) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "bd_hash_get [%s] %s error: %s\n", ctx->in_name.c_str(), a.name,
                            bd_last_error(ctx->in_bd.get()));
            return DD_ERR_FAIL;
        }
        ctx->hash.digests.emplace_back(a.bit, std::move(d));
    }
    return 0;
}

// After the output refused its final length: the zero blocks written as
// holes past its end are not there, so the counters keep only what the
// output holds (a file size limit leaves it shorter than the data sent).
void count_landed(dd_ctx* ctx) {
    const int64_t size = bd_size(ctx->out_bd.get());
    const int64_t done = ctx->bytes_done.load();
    // Every byte counted moved out_off on by one: the job wrote from here.
    const int64_t start = ctx->out_off - done;
    if (size < 0 || size - start >= done) return;
    const int64_t landed = std::max<int64_t>(0, size - start);
    ctx->bytes_done = landed;
    ctx->out_off = start + landed;
    // Only the last record of a copy can be short: a shorter one ends it.
    ctx->records_out_full = landed / ctx->obs;
    ctx->records_out_partial = landed % ctx->obs != 0 ? 1 : 0;
}

// Whether a copy moved every byte it was expected to. The input's end ends
// the copy when the input has no size of its own (a stream, count= past a
// short input); a known size that was not reached means lost data.
bool copy_complete(dd_ctx* ctx) {
    if (ctx->total_bytes == -1 || !ctx->total_exact) return true;
    return ctx->bytes_done.load() - ctx->pad_bytes.load() == ctx->total_bytes;
}

// One attempt's loop; returns its result.
int dd_loop(dd_ctx* ctx) {
    LOGD(DD_TAG, "ctx->ibs:%u ctx->obs:%u\n", static_cast<unsigned>(ctx->ibs), static_cast<unsigned>(ctx->obs));
    LOGD(DD_TAG, "ctx->count: %li\n", static_cast<long>(ctx->count));
    LOGV(DD_TAG, "start...\n");
    ctx->cool_start_ms = dd_now_ms();
    int rc = 0;
    for (;;) {
        if (ctx->count != -1 && ctx->steps_done() == ctx->count) break;
        if (ctx->stopping()) {
            rc = DD_ERR_STOPPED;
            break;
        }
        int64_t n = 0;
        if (ctx->diff) {
            // The diff or sync step moves both positions itself.
            rc = diff_sync(ctx);
            if (rc < 0) return rc;
        } else {
            if (ctx->has_input) {
                n = dd_read_step(ctx);
                if (n == 0) {
                    ctx->input_ended = true;
                    break;
                }
                if (n < 0) return static_cast<int>(n);
            } else {
                n = ctx->ibs;
                if (ctx->out_size > 0) n = std::min(n, ctx->out_size - ctx->out_off);
                if (n <= 0) break;
            }
            switch (ctx->type) {
            case DD_MODE_CLEAR: rc = dd_clear_step(ctx, n); break;
            case DD_MODE_HASH:
                if (ctx->hash_local) {
                    std::span<const uint8_t> data(ctx->ibuf, static_cast<std::size_t>(n));
                    digest_block(ctx, data, [&] {
                        for (auto& d : ctx->local_hash) d->update(data);
                    });
                }
                count_written(ctx, n);
                break;
            case DD_MODE_BCOUNT: count_written(ctx, n); break;
            default: rc = dd_copy_out(ctx, n); break;
            }
            if (rc < 0) return rc;
            if (ctx->has_input) ctx->in_off += n;
        }
        if (n == ctx->ibs)
            ctx->records_in_full.fetch_add(1, std::memory_order_relaxed);
        else
            ctx->records_in_partial.fetch_add(1, std::memory_order_relaxed);
        ctx->failures = 0;
        if (!ctx->has(DD_F_STATUS_NONE)) dd_print_progress(ctx, ctx->count, -1, -1);
        if (ctx->cool_down_work_ms != 0) {
            rc = dd_cool_down(ctx);
            if (rc < 0) return rc;
        }
    }
    if (ctx->type == DD_MODE_HASH && rc == 0) rc = dd_collect_digests(ctx);
    if (ctx->type == DD_MODE_SYNC && rc == 0) rc = dd_sync_finish(ctx);
    if (ctx->diff && rc == 0 && ctx->diff->unreadable_bytes > 0) {
        // Bytes that could not be compared make the diff a read failure.
        // Everything readable has been compared and each range was read
        // sector by sector already: retrying would find no step left.
        ctx->no_retry = true;
        rc = DD_ERR_READ;
    }
    // A compressed image takes a short block only as its very last one: the
    // tail of a copy that did not reach the end of its input stays back,
    // so the image can still be continued (conv=resume reads it again).
    if (ctx->obuf_fill != 0 && (rc == 0 || !ctx->out_whole_blocks)) {
        // A stopped job stays stopped even when its tail reaches the output.
        // The tail stays in obuf until it has landed, for a retry.
        int wrc = dd_write_step(ctx, ctx->obuf, ctx->obuf_fill);
        if (wrc == 0) ctx->obuf_fill = 0;
        if (wrc < 0 || rc == 0) rc = wrc;
    }
    // The output takes the length of the data once all of it has arrived
    // (after the re-blocked tail, which is part of it): zero blocks written
    // as holes exist only once the length is set, so failing to set it
    // fails the copy.
    for (dd_target& t : ctx->more_out) {
        if (ctx->type != DD_MODE_COPY || rc != 0 || !copy_complete(ctx) ||
            bd_truncate_written(t.bd.get()) >= 0 ||
            bd_last_errno(t.bd.get()) == QZ_ERR_NOT_SUPPORTED)
            continue;
        dd_colour_print(stderr, DD_COLOUR_ERROR, "truncate [%s] error: %s\n", t.name.c_str(), bd_last_error(t.bd.get()));
        ctx->no_retry = true;
        rc = DD_ERR_WRITE;
    }
    if (ctx->type == DD_MODE_COPY && rc == 0 && copy_complete(ctx) &&
        bd_truncate_written(ctx->out_bd.get()) < 0 &&
        bd_last_errno(ctx->out_bd.get()) != QZ_ERR_NOT_SUPPORTED) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "truncate [%s] error: %s\n", ctx->out_name.c_str(),
                        bd_last_error(ctx->out_bd.get()));
        ctx->no_retry = true;
        rc = DD_ERR_WRITE;
        count_landed(ctx);
    }
    return rc;
}

// Whether the job ends after an attempt that gave `rc`.
bool dd_job_ends(dd_ctx* ctx, int rc) {
    if (ctx->stopping()) return true;
    if (ctx->bytes_done.load() == 0 || rc == 0 || rc == DD_ERR_FAIL || ctx->no_retry) {
        LOGD(DD_TAG, "dd_work_imp ret=%d break\n", rc);
        return true;
    }
    if (ctx->has(DD_F_NOERROR)) return true;
    if (ctx->retry_mode == 2) {
        bool ends = ctx->failures > ctx->retry_open;
        ctx->failures += 1;
        return ends;
    }
    if (ctx->retry_mode == 1) {
        ctx->failures += 1;
        uint64_t now = dd_now_ms();
        if (ctx->failures == 1) ctx->retry_deadline_ms = now + static_cast<uint64_t>(ctx->retry_timeout_ms);
        return now > ctx->retry_deadline_ms;
    }
    return true;
}

int dd_work_thread(dd_ctx* ctx) {
    LOGD(DD_TAG, "==>\n");
    if (ctx->disable_os_hibernate) (void)os_disable_hibernate_request("dd_work");
    ctx->running = 1;
    int rc;
    for (;;) {
        rc = dd_init_in_out(ctx);
        if (rc == 0 && ctx->opt->hash_window > 0 && !ctx->window) {
            // The windows are aligned on the input's offset 0, so they start
            // where the job's data does (skip=, a resumed copy).
            ctx->window = dd_window::open(dd_run_algos(ctx), ctx->opt->hash_window, ctx->in_off, &ctx->bad_ranges);
            if (!ctx->window) {
                dd_colour_print(stderr, DD_COLOUR_ERROR, "hash_window=%lld: cannot set up the window digests\n",
                                static_cast<long long>(ctx->opt->hash_window));
                rc = DD_ERR_FAIL;
                break;
            }
        }
        if (rc == 0) rc = ctx->rescue ? dd_rescue_loop(ctx) : dd_loop(ctx);
        // A memory disk's pages go with its closing: its read-back cannot
        // wait for a reopening.
        if (rc == 0 && ctx->verify && dd_verify_before_close(ctx->out_bd.get())) {
            rc = dd_verify_read_back(ctx);
            if (rc != 0) ctx->no_retry = true;  // the data is gone once closed
        }
        LOGD(DD_TAG, "ret=%d\n", rc);
        // The data is only safe once the output has closed without error.
        const int close_rc = dd_close_sides(ctx);
        if (close_rc == DD_ERR_READ && rc == 0) {
            // Read whole, and not what the input stores: reading it again
            // would give the same data.
            ctx->no_retry = true;
            rc = DD_ERR_READ;
        } else if (close_rc == -1 && rc == 0 && ctx->has_output && ctx->type != DD_MODE_DIFF_HASH &&
                   ctx->type != DD_MODE_DIFF_BIN) {
            ctx->no_retry = true;
            rc = DD_ERR_WRITE;
        }
        if (dd_job_ends(ctx, rc)) break;
        if (!dd_pause(ctx, ctx->retry_delay_s * 1000)) {
            rc = DD_ERR_STOPPED;
            break;
        }
    }
    if (ctx->rescue) {
        rc = dd_rescue_finish(ctx, rc);
    } else if (ctx->type == DD_MODE_COPY && rc == 0) {
        // conv=sync padding is not data of the input: left out of the check.
        if (!copy_complete(ctx)) {
            ctx->short_by = ctx->total_bytes - (ctx->bytes_done.load() - ctx->pad_bytes.load());
            rc = DD_ERR_FAIL;
        } else if (ctx->bad_bytes.load() != 0) {
            rc = DD_ERR_FILLED;
        }
    }
    if (ctx->type == DD_MODE_COPY && rc == 0 && ctx->bytes_done.load() == 0 && ctx->has(DD_F_RESUME) &&
        ctx->resumed_at > 0) {
        // A stream that ends where the target does: nothing was left.
        dd_colour_print(stderr, DD_COLOUR_ERROR, "file [%s] skip=%lld size=%ldd error: no data to copy\n",
                        ctx->out_name.c_str(), static_cast<long long>(ctx->in_off), static_cast<long>(ctx->in_size));
        rc = DD_ERR_NOTHING;
    } else if (ctx->type == DD_MODE_COPY && rc == 0 && ctx->bytes_done.load() == 0 && ctx->skip_bytes > 0 &&
               ctx->in_size == 0 && ctx->input_ended && !ctx->skip_short)
        dd_colour_print(stderr, DD_COLOUR_ERROR, "warn: [%s]: nothing left after skip=%lld bytes\n",
                        ctx->in_name.c_str(), static_cast<long long>(ctx->skip_bytes));
    // The digests are of the data written, whatever the read-back finds.
    dd_take_digests(ctx, rc);
    // The output is closed: what the read-back sees is what stays.
    if (ctx->verify && ctx->verify_text.empty() && (rc == 0 || rc == DD_ERR_FILLED)) {
        const int vrc = dd_verify_read_back(ctx);
        if (vrc != 0) rc = vrc;
        // Each further target is read back on its own.
        for (dd_target& t : ctx->more_out) {
            if (rc != 0 && rc != DD_ERR_FILLED) break;
            dd_swap_target(ctx, t);
            const int trc = dd_verify_read_back(ctx);
            dd_swap_target(ctx, t);
            if (trc != 0) rc = trc;
        }
    }
    if (ctx->window) {
        // Windows finished before a failure stand: only the last says it
        // holds part of its window.
        const bool ok = rc == 0 || rc == DD_ERR_FILLED;
        ctx->window->finish(ok && (ctx->input_ended || ctx->in_size <= 0 || ctx->in_off >= ctx->in_size));
    }
    if (ctx->opt->hash_log) {
        int lrc = dd_write_hash_log(ctx);
        if (lrc == 0 && ctx->window) lrc = dd_write_windows(ctx);
        if (lrc != 0 && (rc == 0 || rc == DD_ERR_FILLED)) rc = lrc;
    }
    dd_print_result_imp(ctx, rc, true);
    const int rrc = dd_record_write(ctx, rc);
    if (rrc != 0 && (rc == 0 || rc == DD_ERR_FILLED)) rc = rrc;
    dd_close_now(ctx);
    ctx->running = 0;
    if (ctx->disable_os_hibernate) os_disable_hibernate_release();
    LOGD(DD_TAG, "ret=%d <==\n", rc);
    return rc;
}

}  // namespace

namespace {

// status=json: the log records the terminal would show (errors) become
// message objects, so that every line on standard error stays an object.
void json_log_hook(int level, const char*, const char* line, int len) {
    if (level > static_cast<int>(LOG2_ERR) || len <= 0) return;
    std::string_view text(line, static_cast<size_t>(len));
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    dd_json_emit(dd_json_obj()
                     .str("type", "message")
                     .str("level", level <= static_cast<int>(LOG2_CRIT) ? "crit" : "error")
                     .str("text", text));
}

// skip= and seek= in bytes, counted in the operands' block sizes (not in a
// hash or wipe job's larger steps). A product past the 64-bit range would
// wrap to some other offset (the head of the output, say): refused before
// anything is opened.
int dd_offsets(dd_ctx* ctx) {
    struct side {
        const char* name;
        int64_t value;
        int64_t unit;
        int64_t* bytes;
    } sides[] = {
        {"skip", ctx->skip, ctx->has(DD_F_SKIP_BYTES) ? 1 : ctx->opt->ibs, &ctx->skip_bytes},
        {"seek", ctx->seek, ctx->has(DD_F_SEEK_BYTES) ? 1 : ctx->opt->obs, &ctx->seek_bytes},
    };
    for (const side& s : sides) {
        if (s.value < 0 || __builtin_mul_overflow(s.value, s.unit, s.bytes)) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "%s=%lld blocks of %lld bytes is beyond the largest offset\n",
                            s.name, static_cast<long long>(s.value), static_cast<long long>(s.unit));
            return 1;
        }
    }
    return 0;
}

// What a local name is on disk, to tell two names of one target apart:
// device and inode, or the device number of a block device; none when the
// name is not local or not there yet.
std::optional<std::pair<uint64_t, uint64_t>> local_identity(const char* name) {
    if (url_get_type(name) != URL_TYPE_FILE) return std::nullopt;
    std::array<char, URL_BUF_SIZE> path{};
    struct stat st {};
    if (url_get_path(name, path) != 0 || ::stat(path.data(), &st) != 0) return std::nullopt;
    if (S_ISBLK(st.st_mode)) return std::pair<uint64_t, uint64_t>{0, st.st_rdev};
    return std::pair<uint64_t, uint64_t>{st.st_dev, st.st_ino};
}

// of= given again: the further targets of a copy. 0, or 1 when the job
// cannot write them.
int dd_more_targets(dd_ctx* ctx) {
    const dd_opt* o = ctx->opt;
    const char* why = nullptr;
    if (ctx->type != DD_MODE_COPY)
        why = "several targets (of= given more than once) apply to copies only";
    else if (o->split > 0)
        why = "split= takes one target";
    if (why != nullptr) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "%s\n", why);
        return 1;
    }
    std::vector<std::string> names{*o->out};
    names.insert(names.end(), o->more_out.begin(), o->more_out.end());
    char shown[URL_BUF_SIZE];
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const auto a = local_identity(names[i].c_str()), b = local_identity(names[j].c_str());
            if (names[i] != names[j] && !(a && b && *a == *b)) continue;
            // Two writers of one target would interleave their blocks.
            dd_colour_print(stderr, DD_COLOUR_ERROR, "of=%s is given twice: each target may be named once\n",
                            url_mask_secrets(names[i], shown));
            return 1;
        }
    }
    ctx->more_out.resize(o->more_out.size());
    for (std::size_t i = 0; i < o->more_out.size(); ++i) {
        dd_target& t = ctx->more_out[i];
        std::snprintf(t.path, URL_BUF_SIZE, "%s", o->more_out[i].c_str());
        t.name = url_mask_secrets(o->more_out[i], shown);
        t.kind = url_get_type(t.path);
    }
    return 0;
}

// split=: the target's name gets the split driver's query. 0, or 1 when
// the job cannot write pieces.
int dd_split_target(dd_ctx* ctx) {
    const dd_opt* o = ctx->opt;
    const char* why = nullptr;
    if (ctx->type != DD_MODE_COPY)
        why = "applies to copies only";
    else if (!o->out || ctx->out_kind != URL_TYPE_FILE || o->out->find('?') != std::string::npos)
        why = "needs a local file name as the target (of=NAME)";
    else if (!ctx->has(DD_F_OIMAGE))
        why = "cannot be combined with oflag=file";
    if (why != nullptr) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "split=%lld %s\n", static_cast<long long>(o->split), why);
        return 1;
    }
    // A piece smaller than a block must still end on a sector boundary, or
    // the direct and sector-wise writes of a block would straddle pieces
    // at odd offsets.
    if (o->split < ctx->obs && o->split % 512 != 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "split=%lld is smaller than the block size (%lld bytes) and not a multiple of the sector "
                        "size (512)\n",
                        static_cast<long long>(o->split), static_cast<long long>(ctx->obs));
        return 1;
    }
    if (url_set_query(ctx->out_path, "split_size", std::to_string(o->split), false, URL_QUERY_SET_ALWAYS) != 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "split=%lld: the target's name is too long\n",
                        static_cast<long long>(o->split));
        return 1;
    }
    return 0;
}

// Per-kind records and step sizes: 0, or 1 when the options cannot make a job.
int dd_setup_kind(dd_ctx* ctx, const dd_opt* o) {
    const int32_t blocks = o->bs_count < 1 ? 1 : o->bs_count;
    switch (ctx->type) {
    case DD_MODE_COPY:
        ctx->has_input = ctx->has_output = 1;
        return 0;
    case DD_MODE_CLEAR:
        // Only a byte value or random data has a defined pattern.
        if (o->clear_fill < 0 || o->clear_fill > 0x100) {
            LOGE(DD_TAG, "clear_mode=%x error range: [0-100]\n", static_cast<unsigned>(o->clear_fill));
            dd_colour_print(stderr, DD_COLOUR_ERROR, "clear_mode=%x error range: [0-100]\n",
                            static_cast<unsigned>(o->clear_fill));
            return 1;
        }
        ctx->clear = {o->clear_fill, ctx->ibs, blocks};
        ctx->ibs = ctx->obs = ctx->ibs * blocks;
        ctx->has_output = 1;
        return 0;
    case DD_MODE_HASH:
        ctx->hash.req.algos = static_cast<uint32_t>(o->hash_algos);
        if (o->hash_window > 0) {
            // The windows need the data in the engine: it reads and digests
            // it itself, the whole digests beside the windows.
            if (ctx->hash.req.algos & HASH_P) {
                dd_colour_print(stderr, DD_COLOUR_ERROR,
                                "hash_window= digests windows of the data; hash_mode=%s digests blocks: use the "
                                "plain algorithms (md5, sha1, sha256, sha512, sm3, xxh3)\n",
                                hash_mode_name(ctx->hash.req.algos & HASH_P));
                return 1;
            }
            ctx->hash_local = true;
            for (const auto& a : hash_algos())
                if (ctx->hash.req.algos & a.bit) ctx->local_hash.push_back(hash_digest_open(a.bit));
            ctx->has_input = 1;
            return 0;
        }
        ctx->hash.req.block_len = ctx->ibs;
        ctx->hash.req.bs_count = blocks;
        ctx->hash.req.use_pool = ctx->has(DD_F_CAL_ONE_TASK) ? 0 : 1;
        ctx->hash.req.force_local = ctx->has(DD_F_CAL_FORCE_LOCAL) ? 1 : 0;
        ctx->ibs = ctx->obs = ctx->ibs * blocks;
        ctx->has_input = 1;
        return 0;
    case DD_MODE_BCOUNT:
        ctx->bcount.req.block_len = ctx->ibs;
        ctx->bcount.req.use_pool = ctx->has(DD_F_CAL_ONE_TASK) ? 0 : 1;
        ctx->bcount.req.force_local = ctx->has(DD_F_CAL_FORCE_LOCAL) ? 1 : 0;
        ctx->ibs = ctx->obs = ctx->ibs * blocks;
        ctx->has_input = 1;
        return 0;
    case DD_MODE_DIFF_AUTO:
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
    case DD_MODE_SYNC:
        return dd_diff_setup(ctx, o);
    default:
        LOGE(DD_TAG, "mode=%d error: unknown job kind\n", ctx->type);
        return 1;
    }
}

}  // namespace

dd_ctx* dd_open() {
    std::unique_ptr<dd_ctx> ctx;
    try {
        ctx = std::make_unique<dd_ctx>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Every wait of the job (pauses, pipes, FIFOs, remote transfers) ends
    // on a stop through this descriptor; a job without one could not be
    // stopped while it waits.
    if (ctx->stop_event.fd() < 0) {
        LOGE(DD_TAG, "stop event not created: no eventfd to spare\n");
        return nullptr;
    }
    return ctx.release();  // owned by the caller until dd_close
}

namespace {

// The two sides' names (masked for messages), stop words and proxies.
void setup_sides(dd_ctx* ctx, const dd_opt* o) {
    const std::string in = o->in ? *o->in : "/dev/stdin";
    const std::string out = o->out ? *o->out : "/dev/stdout";
    // The names only appear in messages: keep them with passwords and keys
    // masked, so no message can show a secret.
    char shown[URL_BUF_SIZE];
    ctx->in_name = url_mask_secrets(in, shown);
    ctx->out_name = url_mask_secrets(out, shown);
    std::snprintf(ctx->in_path, URL_BUF_SIZE, "%s", in.c_str());
    std::snprintf(ctx->out_path, URL_BUF_SIZE, "%s", out.c_str());
    // Both sides: the stop word, and the proxy for the network drivers (a
    // proxy the name gives itself wins).
    for (auto [opts, stop] : {std::pair{&ctx->in_open, &ctx->in_stop}, std::pair{&ctx->out_open, &ctx->out_stop}}) {
        opts->stop = stop;
        opts->stop_fd = ctx->stop_event.fd();
        if (o->proxy)
            opts->proxy = *o->proxy;
        else if (o->proxy_url)
            opts->proxy_url = *o->proxy_url;
    }
    ctx->in_kind = url_get_type(ctx->in_path);
    ctx->out_kind = url_get_type(ctx->out_path);
}

void copy_options(dd_ctx* ctx, const dd_opt* o) {
    ctx->type = o->mode;
    ctx->flags = o->flags;
    ctx->count = o->count;
    ctx->ibs = ctx->ibs_orig = o->ibs;
    ctx->obs = o->obs;
    ctx->hash_bs = o->mbs;
    ctx->seek = o->seek;
    ctx->skip = o->skip;
    ctx->retry_mode = o->retry_mode;
    ctx->disable_os_hibernate = o->disable_os_hibernate;
    ctx->disable_pack_transport = o->disable_pack_transport;
    ctx->cool_down_work_ms = o->cool_down_work_ms;
    ctx->cool_down_rest_ms = o->cool_down_rest_ms;
    ctx->start_ms = dd_now_ms();
    if (ctx->has(DD_F_OFF_BLOCKS)) ctx->flags &= ~(DD_F_SKIP_BYTES | DD_F_SEEK_BYTES);
}

// The job's kind and what it is refused for, before anything is opened.
// 0, or 1 after the message.
int setup_job(dd_ctx* ctx, const dd_opt* o) {
    if (dd_setup_kind(ctx, o) != 0) return 1;
    if (o->split > 0 && dd_split_target(ctx) != 0) return 1;
    if (!o->more_out.empty() && dd_more_targets(ctx) != 0) return 1;
    if (o->hash_window > 0 && (ctx->type != DD_MODE_COPY && ctx->type != DD_MODE_HASH)) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "hash_window= applies to copies and hash jobs only\n");
        return 1;
    }
    if (o->hash_window > 0 && dd_run_algos(ctx) == 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "hash_window= needs a digest to take: status=md5, status=sha1 or hash_mode=\n");
        return 1;
    }
    if (dd_offsets(ctx) != 0) return 1;
    if (ctx->has(DD_F_VERIFY) && dd_verify_check_target(ctx) != 0) return 1;
    if (dd_rescue_setup(ctx) != 0) return 1;
    if (ctx->has(DD_F_NOERROR) && ctx->has(DD_F_SYNC))
        // GNU dd's rescue idiom means the opposite here: say so once, then
        // run as asked.
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "warn: conv=noerror,sync: here conv=noerror stops at the first read error and conv=sync "
                        "pads short blocks; to read past bad sectors and fill them with zeros as GNU dd does, "
                        "use conv=bad_read (its default fill is zeros) without conv=noerror\n");
    return 0;
}

// conv=bad_read's groups and fill, and the retry mode's limits.
void setup_retries(dd_ctx* ctx, const dd_opt* o) {
    if (ctx->has(DD_F_BAD_READ)) {
        ctx->bad_skip_sectors = o->bad_skip_sectors ? o->bad_skip_sectors : 128;
        ctx->bad_retry_count = o->bad_retry_count ? o->bad_retry_count : 1;
        std::memcpy(ctx->bad_fill, o->bad_fill_str, sizeof ctx->bad_fill);
        LOGV(DD_TAG, "ctx->bad_skip_sectors=%d ctx->bad_fill_str=[%s]\n", ctx->bad_skip_sectors, ctx->bad_fill);
    }
    if (ctx->retry_mode == 2) {
        ctx->retry_open = std::max(o->retry_open, 1);
        ctx->retry_delay_s = std::max(o->retry_delay_seconds, 1);
    } else if (ctx->retry_mode == 1) {
        int64_t minutes = o->retry_timeout_minutes;
        ctx->retry_timeout_ms = minutes * 60000;
        if (ctx->retry_timeout_ms <= 0) {
            minutes = 1;
            ctx->retry_timeout_ms = 60000;
        }
        int64_t delay = o->retry_delay_seconds ? o->retry_delay_seconds : 5;
        ctx->retry_delay_s = static_cast<int32_t>(std::min(delay, minutes * 60));
    }
}

// The job's buffers, digests and cipher. 0, or 1 after the message.
int setup_buffers(dd_ctx* ctx) {
    // Only copies move data through the job's own buffers; the other kinds
    // let the devices read, hash, count or fill.
    if (ctx->type == DD_MODE_COPY || ctx->type == DD_MODE_DIFF_BIN || ctx->hash_local) {
        ctx->ibuf_mem = aligned_buf(static_cast<std::size_t>(ctx->ibs));
        if (ctx->ibuf_mem.empty()) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "malloc [%u] fail\n", static_cast<unsigned>(ctx->ibs));
            return 1;
        }
        ctx->ibuf = ctx->obuf = ctx->ibuf_mem.data();
    }
    if (ctx->type == DD_MODE_COPY && ctx->ibs != ctx->obs) {
        ctx->flags |= DD_F_OBUF;
        ctx->obuf_mem = aligned_buf(static_cast<std::size_t>(ctx->obs));
        if (ctx->obuf_mem.empty()) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "malloc [%u] fail\n", static_cast<unsigned>(ctx->obs));
            return 1;
        }
        ctx->obuf = ctx->obuf_mem.data();
    }
    if (ctx->ibs > 536870911)
        dd_colour_print(stderr, DD_COLOUR_ERROR, "warn: bs=%u is too large, timeout error may occur\n",
                        static_cast<unsigned>(ctx->ibs));
    if (ctx->has(DD_F_STATUS_MD5)) ctx->md5 = std::make_unique<pl_md5>();
    if (ctx->has(DD_F_STATUS_SHA1)) ctx->sha1 = std::make_unique<pl_sha1>();

    if (dd_crypt_init(ctx->cipher, ctx->cipher_enc) != 0) return 1;
    if (ctx->cipher && ctx->ibs % 512 != 0) {
        // A block that ends inside a sector would leave its tail unciphered
        // in the middle of the output.
        LOGE(DD_TAG, "ibs=%li must be a multiple of 512 with QZ_CRYPT_NAME\n", static_cast<long>(ctx->ibs));
        return 1;
    }
    return 0;
}

int dd_work_setup(dd_ctx* ctx, const dd_opt* o) {
    dd_json_mode(o->status_json);
    if (o->status_json) {
        (void)log2_ioctl(nullptr, LOG2_SET_ERR_HOOK, reinterpret_cast<const void*>(&json_log_hook), 0);
        (void)log2_ioctl(nullptr, LOG2_SHELL_ENABLE, reinterpret_cast<const void*>(intptr_t{0}), 0);
    }
    if (o->ibs < 1 || o->obs < 1) {
        LOGE(DD_TAG, "ibs=%li error range: [1-%li]\n", static_cast<long>(o->ibs < 1 ? o->ibs : o->obs),
             static_cast<long>(INT64_MAX));
        return 1;
    }
    ctx->opt = o;
    setup_sides(ctx, o);
    if (dd_record_open(ctx) != 0) return 1;
    copy_options(ctx, o);
    if (setup_job(ctx, o) != 0) return 1;
    dd_print_header(ctx);
    setup_retries(ctx, o);
    if (setup_buffers(ctx) != 0) return 1;

    const size_t stack = static_cast<size_t>(std::max<int64_t>(o->thread_stack_size, 0));
    if (ctx->diff) {
        thread_pool_param p;
        p.name = "dd_thread_pool";
        p.stack_size = stack;
        ctx->pool.reset(thread_pool_init(p));
        if (!ctx->pool) {
            LOGE(DD_TAG, "thread_pool_init failed\n");
            return 1;
        }
    }
    const int rc = ctx->thread.start("dd_work", stack, [ctx] {
        ctx->result = dd_work_thread(ctx);
        ctx->finished = 1;
    });
    if (rc != 0) {
        LOGE(DD_TAG, "os_thread_init error: %s\n", os_errno_str(rc));
        return 1;
    }
    return 0;
}

}  // namespace

int dd_work(dd_ctx* ctx, const dd_opt* o) {
    const int rc = dd_work_setup(ctx, o);
    // A job refused at its set-up has a record too: it says why nothing ran.
    if (rc != 0) (void)dd_record_write(ctx, DD_ERR_FAIL);
    return rc;
}

int dd_wait_stop(dd_ctx* ctx) {
    if (ctx->thread.joinable()) ctx->thread.join();
    return -ctx->result;
}

void dd_stop(dd_ctx* ctx) {
    ctx->in_stop.store(1, std::memory_order_relaxed);
    ctx->out_stop.store(1, std::memory_order_relaxed);
    ctx->flags.fetch_or(DD_F_STOP, std::memory_order_relaxed);
    // After the bit: a wait that wakes up finds the job stopping.
    ctx->stop_event.request();
}

void dd_close(dd_ctx* ctx) {
    if (!ctx) return;
    ctx->flags.fetch_or(DD_F_STOP, std::memory_order_relaxed);
    ctx->stop_event.request();
    if (ctx->thread.joinable()) {
        // The stop bit ends the loop at its next check; blocking device calls
        // give up through their stop words. Joining is the only safe way to
        // end the thread: it owns the devices it is using.
        ctx->thread.join();
    }
    std::unique_ptr<dd_ctx> owned(ctx);
    dd_close_now(ctx);
}

void dd_close_now(dd_ctx* ctx) {
    // The pool's tasks use the devices: it goes first.
    ctx->pool.reset();
    (void)dd_close_sides(ctx);
    if (ctx->diff) {
        // The record itself stays until the context goes: an interim
        // summary may still read its counters.
        file_chain_free(ctx->diff->chain);
        ctx->diff->buf_a = aligned_buf();
        ctx->diff->buf_b = aligned_buf();
    }
    ctx->ibuf = ctx->obuf = nullptr;
    ctx->ibuf_mem = aligned_buf();
    ctx->obuf_mem = aligned_buf();
}
