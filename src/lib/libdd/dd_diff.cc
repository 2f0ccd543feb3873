// Diff and sync jobs: hash both sides of a step in parallel, then read,
// compare or copy only the blocks whose digests differ.
#include "libdd/dd_diff.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string_view>
#include <vector>

#include "libdd/dd_ctx.h"
#include "libpal/hash/hash_algo.h"
#include "libpal/tframe/threadpool.h"
#include "liblog/log2.h"

namespace {

// The algorithm chosen automatically when both sides offer it, and the one
// every side has.
constexpr uint32_t kAutoAlgo = HASH_PXXH3;
constexpr uint32_t kFallbackAlgo = HASH_MD5;

// A step waits this long for its two tasks before it counts as stalled.
constexpr int kStallMs = 120000;

constexpr size_t kStateTextSize = 8192;
constexpr size_t kRecordBytesPerBlock = 256;

dev* in_dev(dd_ctx* ctx) { return ctx->in_bd.get(); }
dev* out_dev(dd_ctx* ctx) { return ctx->out_bd.get(); }

const char* name_of(dd_ctx* ctx, dev* d) {
    return d == in_dev(ctx) ? ctx->in_name.c_str() : ctx->out_name.c_str();
}

// Read failures of diff and sync transfers: -1 when retrying cannot help
// (a server that cannot seek answers the same way every time).
int read_class(dev* d, int code) {
    if (code == QZ_ERR_FILE_NOT_FOUND || code == QZ_ERR_NO_DEVICE || code == QZ_ERR_NOT_IMPLEMENTED ||
        code == QZ_ERR_SEEK || bd_is_file(d))
        return DD_ERR_FAIL;
    return DD_ERR_READ;
}

bool media_error(int code) { return code == QZ_ERR_CRC || code == QZ_ERR_IO; }

void show_progress(dd_ctx* ctx) {
    if (!ctx->has(DD_F_STATUS_NONE)) dd_print_progress(ctx, ctx->count, -1, -1);
}

// ---- The chain's callbacks ---------------------------------------------------------

int32_t chain_progress(file_chain& c, file_chain_side& s) {
    auto* ctx = static_cast<dd_ctx*>(c.user);
    if (ctx->type == DD_MODE_SYNC) {
        ctx->diff->sync_bytes.fetch_add(s.written_new, std::memory_order_relaxed);
        s.written_new = 0;
    }
    show_progress(ctx);
    if (ctx->stopping()) {
        c.err = DD_ERR_STOPPED;
        return 1;
    }
    return 0;
}

void chain_error(file_chain& c, file_chain_side& s) {
    auto* ctx = static_cast<dd_ctx*>(c.user);
    dev* d = s.device;
    const int code = bd_last_errno(d);
    dd_colour_print(stderr, DD_COLOUR_ERROR, "%s [%s] offset=%li errno=%d error: %s\n", s.op, name_of(ctx, d),
                    static_cast<long>(s.err_off), code, bd_last_error(d));
    c.err = s.err_is_read ? read_class(d, code) : dd_write_error_class(ctx, code);
}

// ---- The step's two tasks ----------------------------------------------------------

struct side_task {
    dd_ctx* ctx;
    bool input;
    int rc = 0;  // chain reads only
};

void hash_task(void* arg) {
    auto* t = static_cast<side_task*>(arg);
    dd_ctx* ctx = t->ctx;
    dd_diff_rec& r = *ctx->diff;
    dev* d = t->input ? in_dev(ctx) : out_dev(ctx);
    const int64_t off = t->input ? ctx->in_off : ctx->out_off;
    std::vector<char> text(kStateTextSize);
    if (bd_hash_cal(d, off, r.step_len, text) < 0) {
        const int code = bd_last_errno(d);
        if (!ctx->stopping())
            dd_colour_print(stderr, DD_COLOUR_ERROR, "bd_hash_cal [%s] offset=%lld error: %s\n", name_of(ctx, d),
                            static_cast<long long>(off), bd_last_error(d));
        (t->input ? r.in_err : r.out_err) = dd_calc_error_class(code);
        return;
    }
    (t->input ? r.in_text : r.out_text) = text.data();
}

// Reads [off, off + len) of a byte-diff side after a read there failed with
// a media error. The range is halved down to single sectors: what reads
// goes into buf, and the sectors that still fail are zeroed and added to
// `bad` (offsets from `step`, the step's start), so that they are left out
// of the comparison instead of counting as differences. Halving costs a
// few reads per bad sector where reading every sector would cost thousands
// per step. 0, or a job result when a read fails otherwise.
int read_around(dd_ctx* ctx, dev* d, uint8_t* buf, int64_t len, int64_t off, int64_t step, int64_t sector,
                std::vector<dd_unreadable>& bad) {
    int64_t got = 0;
    int64_t n = 0;
    while (got < len && (n = bd_pread(d, buf + got, static_cast<size_t>(len - got), off + got)) > 0) got += n;
    if (got == len) return 0;
    buf += got;
    off += got;
    len -= got;
    if (ctx->stopping()) return DD_ERR_STOPPED;
    // Data that ends early is not there to compare either.
    const int code = n < 0 ? bd_last_errno(d) : -110;
    if (n < 0 && !media_error(code)) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "read [%s] offset=%lld bs=%lld errno=%d error: %s\n", name_of(ctx, d),
                        static_cast<long long>(off), static_cast<long long>(len), code, bd_last_error(d));
        return read_class(d, code);
    }
    if (n == 0 || off / sector == (off + len - 1) / sector) {
        std::memset(buf, 0, static_cast<size_t>(len));
        if (!bad.empty() && bad.back().off + bad.back().len == off - step && bad.back().code == code)
            bad.back().len += len;
        else
            bad.push_back({off - step, len, code, d == in_dev(ctx)});
        return 0;
    }
    // A sector boundary inside the range: the range spans two sectors at least.
    const int64_t mid = std::max((off + len / 2) / sector, off / sector + 1) * sector;
    const int rc = read_around(ctx, d, buf, mid - off, off, step, sector, bad);
    if (rc != 0) return rc;
    return read_around(ctx, d, buf + (mid - off), off + len - mid, mid, step, sector, bad);
}

void read_task(void* arg) {
    auto* t = static_cast<side_task*>(arg);
    dd_ctx* ctx = t->ctx;
    dd_diff_rec& r = *ctx->diff;
    dev* d = t->input ? in_dev(ctx) : out_dev(ctx);
    const int64_t off = t->input ? ctx->in_off : ctx->out_off;
    uint8_t* buf = t->input ? ctx->ibuf : r.buf_b.data();
    std::vector<dd_unreadable>& bad = t->input ? r.in_bad : r.out_bad;
    const int32_t sector_size = t->input ? ctx->in_sector_size : ctx->out_sector_size;
    const int64_t sector = sector_size > 0 ? sector_size : 512;
    bad.clear();
    // A pipe hands out what it has: read on until the step is full or the
    // side ends, so that only a real end counts as a length difference.
    int64_t got = 0;
    while (got < r.step_len) {
        bool filled = false;
        const int64_t n = dd_preadz_imp(ctx, d, buf + got, r.step_len - got, off + got, nullptr, &filled);
        int rc = n < 0 ? static_cast<int>(n) : 0;
        if (rc == 0 && n > 0 && filled) rc = read_around(ctx, d, buf + got, n, off + got, off, sector, bad);
        if (rc != 0) {
            (t->input ? r.in_err : r.out_err) = rc;
            return;
        }
        if (n == 0) break;
        got += n;
    }
    (t->input ? r.in_n : r.out_n) = got;
}

void chain_read_task(void* arg) {
    auto* t = static_cast<side_task*>(arg);
    dd_ctx* ctx = t->ctx;
    file_chain& c = ctx->diff->chain;
    t->rc = t->input ? file_chain_pread(in_dev(ctx), c, ctx->in_off, nullptr)
                     : file_chain_pread2(out_dev(ctx), c, ctx->out_off, nullptr);
}

// Runs fn for both sides on the job's pool and waits for both. 0, or -8
// when a stop was asked meanwhile, or -1 when a task was lost or stalled.
int run_both(dd_ctx* ctx, thread_task_fn fn, side_task& a, side_task& b) {
    thread_pool* pool = ctx->pool.get();
    const bool lost = thead_ctx_create(pool, fn, &a) != 0 || thead_ctx_create(pool, fn, &b) != 0;
    // The tasks use both devices and this frame: whatever happens, they
    // must have returned before this does.
    if (thread_pool_wait_idle(pool, kStallMs) != 0) {
        LOGE(DD_TAG, "thread_pool_wait_idle timeout\n");
        ctx->in_stop.store(1, std::memory_order_relaxed);
        ctx->out_stop.store(1, std::memory_order_relaxed);
        while (thread_pool_wait_idle(pool, 1000) != 0) {
        }
        return DD_ERR_FAIL;
    }
    if (ctx->stopping()) return DD_ERR_STOPPED;
    if (lost) {
        LOGE(DD_TAG, "thead_ctx_create failed\n");
        return DD_ERR_FAIL;
    }
    return 0;
}

// The result of one side's task: media errors let the step go on.
int side_result(dd_ctx* ctx, dev* d, int32_t err) {
    if (err == 0) return 0;
    if (ctx->stopping()) return DD_ERR_STOPPED;
    if (ctx->has(DD_F_NOERROR)) return err;
    const int code = bd_last_errno(d);
    if (code == QZ_ERR_FILE_NOT_FOUND || code == QZ_ERR_NO_DEVICE || code == QZ_ERR_SEEK) return DD_ERR_FAIL;
    if (code == QZ_ERR_CRC || code == QZ_ERR_IO) return 0;
    return DD_ERR_READ;
}

// ---- Detailed comparison -----------------------------------------------------------

// The block digests of the device's last hash call: the first algorithm's
// line "name d0|d1|...|", split at each "|".
bool block_records(dd_ctx* ctx, dev* d, std::string& buf, std::vector<std::string_view>& out) {
    out.clear();
    buf.assign(static_cast<size_t>(ctx->diff->bs_count) * kRecordBytesPerBlock + 64, '\0');
    if (bd_hash_bs_get(d, buf) != 0) return false;
    std::string_view text(buf.c_str());
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
        LOGE(DD_TAG, "return hash_item error\n");
        return false;
    }
    text = text.substr(blank + 1);
    text = text.substr(0, text.find('\n'));
    while (!text.empty()) {
        const size_t bar = text.find('|');
        out.push_back(text.substr(0, bar));
        if (bar == std::string_view::npos) break;
        text.remove_prefix(bar + 1);
    }
    return true;
}

// Compares the chain's two sides into the difference list: byte by byte,
// or hash block by hash block for block positions.
int compare_sides(dd_ctx* ctx) {
    dd_diff_rec& r = *ctx->diff;
    mem_diff& list = *r.diff_list;
    int failed = 0;
    int rc = file_chain_cmp(r.chain, [&](int64_t off, std::span<const uint8_t> a, std::span<const uint8_t> b) {
        if (r.unit == MEM_DIFF_BYTE) {
            if (mem_diff_cmp(list, off, a, b) == MEM_DIFF_NOMEM) failed = 1;
            return;
        }
        const auto bs = static_cast<size_t>(r.hash_bs);
        for (size_t at = 0; at < std::max(a.size(), b.size()); at += bs) {
            auto part = [&](std::span<const uint8_t> s) {
                return at < s.size() ? s.subspan(at, std::min(bs, s.size() - at)) : std::span<const uint8_t>();
            };
            if (mem_diff_cmp(list, off + static_cast<int64_t>(at), part(a), part(b)) == MEM_DIFF_NOMEM) failed = 1;
        }
    });
    return rc != 0 || failed ? DD_ERR_FAIL : 0;
}

// Every range read from the input must be whole before it is written: a
// range cut short would leave stale bytes in the output.
int check_whole(dd_ctx* ctx) {
    const file_chain_side& s = *ctx->diff->chain.side_a;
    for (const file_chain_range& g : s.ranges) {
        if (g.rlen == g.len) continue;
        dd_colour_print(stderr, DD_COLOUR_ERROR, "pread [%s] offset=%li len=%d rlen=%d error: short read\n",
                        ctx->in_name.c_str(), static_cast<long>(s.base + g.off), g.len, g.rlen);
        return DD_ERR_READ;
    }
    return 0;
}

int sync_ranges(dd_ctx* ctx) {
    dd_diff_rec& r = *ctx->diff;
    file_chain& c = r.chain;
    int rc = file_chain_pread(in_dev(ctx), c, ctx->in_off, nullptr);
    if (rc == 0) rc = c.err.load();
    if (rc == 0) rc = check_whole(ctx);
    if (rc != 0) return rc;
    rc = file_chain_pwrite(out_dev(ctx), c, ctx->out_off, nullptr);
    r.sync_bytes.fetch_add(c.side_a->written_new, std::memory_order_relaxed);
    c.side_a->written_new = 0;
    return rc != 0 ? rc : c.err.load();
}

int diff_ranges(dd_ctx* ctx) {
    file_chain& c = ctx->diff->chain;
    if (c.side_a->ranges.empty()) return 0;
    side_task a{ctx, true}, b{ctx, false};
    int rc = run_both(ctx, chain_read_task, a, b);
    if (rc == 0) rc = a.rc != 0 ? a.rc : b.rc;
    if (rc == 0) rc = c.err.load();
    if (rc == 0) rc = compare_sides(ctx);
    return rc;
}

// The step's texts differ (or may hide a difference): single out the
// blocks whose digests differ, then copy or compare them.
int dd_diff_or_sync(dd_ctx* ctx, int64_t step_len, bool texts_differ) {
    dd_diff_rec& r = *ctx->diff;
    const bool sync = ctx->type == DD_MODE_SYNC;
    const int64_t n = (step_len + r.hash_bs - 1) / r.hash_bs;
    // After a media error the block digests are not this step's.
    const bool hashed = r.in_err == 0 && r.out_err == 0;
    texts_differ = texts_differ || !hashed;
    std::vector<std::string_view> rin, rout;
    const bool have = hashed && block_records(ctx, in_dev(ctx), r.in_records, rin) &&
                      block_records(ctx, out_dev(ctx), r.out_records, rout) &&
                      static_cast<int64_t>(rin.size()) == n && static_cast<int64_t>(rout.size()) == n;
    // The sums of block digests do not see blocks trade places, so equal
    // texts are only trusted when the block digests agree as well; without
    // block digests (a plain digest) the texts decide, and a step whose
    // texts differ is then compared or copied as a whole.
    if (!have && !texts_differ) return 0;

    file_chain& c = r.chain;
    file_chain_reset(c);
    int rc = 0;
    for (int64_t i = 0; i < n && rc == 0; ++i) {
        const int64_t off = i * r.hash_bs;
        const int64_t len = std::min(r.hash_bs, step_len - off);
        if (have && rin[static_cast<size_t>(i)] == rout[static_cast<size_t>(i)]) continue;
        if (!sync && r.unit == MEM_DIFF_BLOCK && have) {
            if (mem_diff_add_bs(*r.diff_list, ctx->in_off + off, len) == MEM_DIFF_NOMEM) rc = DD_ERR_FAIL;
        } else if (file_chain_add(c, static_cast<int32_t>(off), static_cast<int32_t>(len)) != 0) {
            rc = DD_ERR_FAIL;
        }
        if (ctx->stopping()) rc = DD_ERR_STOPPED;
    }
    if (rc == 0 && file_chain_add(c, 0, 0) != 0) rc = DD_ERR_FAIL;
    if (rc == 0) rc = sync ? sync_ranges(ctx) : diff_ranges(ctx);
    file_chain_release(c);
    if (r.diff_list) r.diff_count.store(mem_diff_count(*r.diff_list), std::memory_order_relaxed);
    return rc;
}

// The byte diff's comparison of a step: every byte both sides read, the
// ranges either side could not read left out and reported instead.
int compare_step(dd_ctx* ctx) {
    dd_diff_rec& r = *ctx->diff;
    mem_diff& list = *r.diff_list;
    std::span<const uint8_t> in(ctx->ibuf, static_cast<size_t>(r.in_n));
    std::span<const uint8_t> out(r.buf_b.data(), static_cast<size_t>(r.out_n));
    // Both sides' ranges, step-relative and sorted, to be skipped.
    std::vector<dd_unreadable> skip;
    for (const auto* bad : {&r.in_bad, &r.out_bad}) {
        for (const dd_unreadable& u : *bad) {
            const int64_t base = u.input ? ctx->in_off : ctx->out_off;
            dd_colour_print(stderr, DD_COLOUR_ERROR, "pread [%s] offset=%lld len=%lld errno=%d error: %s\n",
                            u.input ? ctx->in_name.c_str() : ctx->out_name.c_str(),
                            static_cast<long long>(base + u.off), static_cast<long long>(u.len), u.code,
                            verr2str(u.code));
            r.unreadable_ranges += 1;
            if (r.unreadable.size() < r.max) r.unreadable.push_back({base + u.off, u.len, u.code, u.input});
            skip.push_back(u);
        }
    }
    std::sort(skip.begin(), skip.end(), [](const dd_unreadable& a, const dd_unreadable& b) { return a.off < b.off; });
    auto cmp = [&](int64_t from, int64_t to) {
        const auto at = static_cast<size_t>(from), n = static_cast<size_t>(to - from);
        return mem_diff_cmp(list, ctx->in_off + from, in.subspan(at, n), out.subspan(at, n)) == MEM_DIFF_NOMEM;
    };
    bool nomem = false;
    if (skip.empty() || in.size() != out.size()) {
        // Sides of unequal length are not compared (the list says so).
        nomem = mem_diff_cmp(list, ctx->in_off, in, out) == MEM_DIFF_NOMEM;
    } else {
        const auto size = static_cast<int64_t>(in.size());
        int64_t at = 0;
        for (const dd_unreadable& u : skip) {
            if (u.off > at) nomem = nomem || cmp(at, std::min(u.off, size));
            at = std::max(at, std::min(u.off + u.len, size));
        }
        if (at < size) nomem = nomem || cmp(at, size);
        // The share of differences is taken over the whole step.
        list.end = std::max(list.end, ctx->in_off + size);
    }
    // Bytes not compared: the union of both sides' ranges.
    int64_t covered = 0;
    for (const dd_unreadable& u : skip) {
        const int64_t from = std::max(u.off, covered);
        if (u.off + u.len > from) r.unreadable_bytes += u.off + u.len - from;
        covered = std::max(covered, u.off + u.len);
    }
    r.diff_count.store(mem_diff_count(list), std::memory_order_relaxed);
    return nomem ? DD_ERR_FAIL : 0;
}

// The part of a sync step beyond the output's end, copied as it is.
int copy_tail(dd_ctx* ctx, int64_t tail) {
    dd_diff_rec& r = *ctx->diff;
    dev* in = in_dev(ctx);
    dev* out = out_dev(ctx);
    for (int64_t done = 0; done < tail;) {
        if (ctx->stopping()) return DD_ERR_STOPPED;
        const int64_t len = std::min(r.blk_len, tail - done);
        const int64_t at_in = ctx->in_off + done;
        const int64_t at_out = ctx->out_off + done;
        const int64_t n = dd_preadz_imp(ctx, in, r.buf_a.data(), len, at_in, nullptr);
        if (n <= 0) {
            if (n == DD_ERR_STOPPED || ctx->stopping()) return DD_ERR_STOPPED;
            // An input that ends before its size said can never complete
            // the output.
            const int code = n == 0 ? -110 : bd_last_errno(in);
            dd_colour_print(stderr, DD_COLOUR_ERROR, "pread [%s] offset=%li bs=%d errno=%d error: %s\n",
                            ctx->in_name.c_str(), static_cast<long>(at_in), static_cast<int>(len), code,
                            n == 0 ? verr2str(-110) : bd_last_error(in));
            return n == 0 ? DD_ERR_READ : read_class(in, code);
        }
        const int64_t w = bd_pwrite(out, r.buf_a.data(), static_cast<size_t>(n), at_out);
        if (w != n) {
            const int code = w < 0 ? bd_last_errno(out) : 0;
            dd_colour_print(stderr, DD_COLOUR_ERROR, "pwrite [%s] offset=%li bs=%d errno=%d error: %s\n",
                            ctx->out_name.c_str(), static_cast<long>(at_out), static_cast<int>(n), code,
                            w < 0 ? bd_last_error(out) : "short write");
            return w < 0 ? dd_write_error_class(ctx, code) : DD_ERR_WRITE;
        }
        done += n;
        r.sync_bytes.fetch_add(n, std::memory_order_relaxed);
        if (done < tail) show_progress(ctx);
    }
    ctx->in_off += tail;
    ctx->out_off += tail;
    return 0;
}

}  // namespace

int dd_diff_setup(dd_ctx* ctx, const dd_opt* o) {
    if (ctx->type == DD_MODE_DIFF_AUTO) ctx->type = DD_MODE_DIFF_HASH;
    auto r = std::make_unique<dd_diff_rec>();
    r->blk_len = ctx->ibs;
    r->unit = o->diff_unit == MEM_DIFF_BLOCK ? MEM_DIFF_BLOCK : MEM_DIFF_BYTE;
    r->max = static_cast<uint32_t>(std::max(o->diff_max_count, 0));
    r->bs_count = std::max(o->bs_count, 1);
    r->hash_bs = ctx->hash_bs;
    r->algos_in = r->algos_out = static_cast<uint32_t>(o->hash_algos);
    r->use_pool = ctx->has(DD_F_CAL_ONE_TASK) ? 0 : 1;
    r->force_local = ctx->has(DD_F_CAL_FORCE_LOCAL) ? 1 : 0;

    if (ctx->type != DD_MODE_DIFF_BIN) {
        if (r->hash_bs <= 0) {
            LOGE(DD_TAG, "hash_bs must > 0\n");
            return 1;
        }
        if (ctx->ibs % r->hash_bs != 0) {
            LOGE(DD_TAG, "hash_bs=%d bs/hash_bs Must be a multiple\n", static_cast<int>(r->hash_bs));
            return 1;
        }
        // Ranges of a step are addressed with 32-bit offsets.
        const int64_t step = int64_t{r->bs_count} * r->hash_bs;
        if (step > INT32_MAX) {
            LOGE(DD_TAG, "bs_count=%d hash_bs=%d: a step of %lld bytes is above %d\n", r->bs_count,
                 static_cast<int>(r->hash_bs), static_cast<long long>(step), INT32_MAX);
            return 1;
        }
        ctx->ibs = ctx->obs = step;
        r->chained = 1;
        file_chain& c = r->chain;
        c.dual = ctx->type == DD_MODE_DIFF_HASH ? 1 : 0;
        c.pread = bd_pread;
        c.pwrite = bd_pwrite;
        c.cpread = bd_chain_read;
        c.cpwrite = bd_chain_write;
        c.on_progress = chain_progress;
        c.on_error = chain_error;
        c.user = ctx;
        c.max_req = static_cast<uint64_t>(std::max<int64_t>(r->blk_len, FILE_CHAIN_MIN_REQ));
        if (file_chain_init(c) != 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "malloc [%u] fail\n", static_cast<unsigned>(c.max_req));
            return 1;
        }
    }
    aligned_buf* own = ctx->type == DD_MODE_SYNC ? &r->buf_a : ctx->type == DD_MODE_DIFF_BIN ? &r->buf_b : nullptr;
    if (own) {
        *own = aligned_buf(static_cast<size_t>(r->blk_len));
        if (own->empty()) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "malloc [%u] fail\n", static_cast<unsigned>(r->blk_len));
            return 1;
        }
    }
    if (ctx->type != DD_MODE_SYNC) {
        r->diff_list = mem_diff_new(r->unit, r->max);
        if (!r->diff_list) return 1;
    }
    ctx->has_input = ctx->has_output = 1;
    ctx->diff = std::move(r);
    return 0;
}

int dd_diff_prepare(dd_ctx* ctx) {
    if (ctx->type != DD_MODE_DIFF_HASH && ctx->type != DD_MODE_SYNC) return 0;
    dd_diff_rec& r = *ctx->diff;
    dev* sides[] = {in_dev(ctx), out_dev(ctx)};
    // One flag serves both sides of a hash diff's reads: chained requests
    // only when every side that is read accepts them.
    r.chain.batch_read = bd_is_file(sides[0]) && (!r.chain.dual || bd_is_file(sides[1])) ? 1 : 0;
    r.chain.batch_write = bd_is_file(sides[1]) ? 1 : 0;
    if (r.algos_in == 0) {
        uint32_t common = ~0u;
        for (dev* d : sides) {
            uint64_t algos = 0;
            if (bd_hash_algos(d, &algos) < 0) {
                dd_colour_print(stderr, DD_COLOUR_ERROR, "bd_ioctl BLOCK_GET_HASH_ALGO [%s] error: %s\n",
                                name_of(ctx, d), bd_last_error(d));
                return DD_ERR_FAIL;
            }
            common &= static_cast<uint32_t>(algos);
        }
        r.algos_in = r.algos_out = (common & kAutoAlgo) ? kAutoAlgo : kFallbackAlgo;
        if (!ctx->has(DD_F_STATUS_NONE)) dd_note("real_hash_mode=%s\n", r.algos_in == kAutoAlgo ? "xxh3_128" : "md5");
        std::fflush(stderr);
    }
    for (dev* d : sides) {
        bd_hash_req req;
        req.algos = d == sides[0] ? r.algos_in : r.algos_out;
        req.block_len = r.hash_bs;
        req.bs_count = r.bs_count;
        req.use_pool = r.use_pool;
        req.force_local = r.force_local;
        // Each opening starts both engines afresh at the same positions, so
        // their texts stay comparable whatever an earlier attempt hashed.
        if (bd_hash_init(d, req) != 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "bd_hash_init [%s] error: %s\n", name_of(ctx, d),
                            bd_last_error(d));
            return DD_ERR_FAIL;
        }
        if (bd_hash_bs_get(d, {}) != 0)
            dd_colour_print(stderr, DD_COLOUR_ERROR, "bd_hash_bs_get [%s] error: %s\n", name_of(ctx, d),
                            bd_last_error(d));
    }
    return 0;
}

int dd_diff_first_open(dd_ctx* ctx) {
    dd_diff_rec& r = *ctx->diff;
    // Block positions must be whole sectors on both sides.
    const int64_t unit = ctx->type == DD_MODE_DIFF_BIN ? ctx->ibs : r.hash_bs;
    const int32_t iss = ctx->in_sector_size, oss = ctx->out_sector_size;
    if (iss != oss && ((iss > 0 && unit % iss != 0) || (oss > 0 && unit % oss != 0))) {
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "sector_size in=%d out=%d: %s=%lld must be a multiple of both sector sizes\n", iss, oss,
                        ctx->type == DD_MODE_DIFF_BIN ? "bs" : "mbs", static_cast<long long>(unit));
        return DD_ERR_FAIL;
    }
    // A source without a size (a pipe, a character device) is taken for as
    // long as the target; with neither size known nothing bounds the job.
    const bool in_unknown = ctx->in_size == 0 && ctx->in_size_type == BLOCK_SIZE_UNLIMITED;
    if (in_unknown) {
        if (ctx->out_size == 0 && ctx->out_size_type == BLOCK_SIZE_UNLIMITED) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "in=[%s] out=[%s] error: neither side has a known size\n",
                            ctx->in_name.c_str(), ctx->out_name.c_str());
            return DD_ERR_FAIL;
        }
        ctx->in_size = ctx->out_size;
    }
    if (ctx->type != DD_MODE_SYNC && ctx->in_size != ctx->out_size) {
        mem_diff_set_status(*r.diff_list, MEM_DIFF_UNEQUAL);
        ctx->in_size = ctx->out_size = std::min(ctx->in_size, ctx->out_size);
    }
    return 0;
}

int diff_sync(dd_ctx* ctx) {
    dd_diff_rec& r = *ctx->diff;
    const bool sync = ctx->type == DD_MODE_SYNC;
    int64_t step = ctx->ibs;
    int64_t tail = 0;
    if (ctx->count != -1 && ctx->in_size != 0) {
        if (sync) {
            const int64_t common = std::min(ctx->in_size, ctx->out_size);
            tail = std::min(ctx->ibs, ctx->in_size - ctx->in_off);
            if (common <= ctx->in_off) {
                step = 0;
            } else {
                step = std::min(ctx->ibs, common - ctx->in_off);
                tail -= step;
            }
        } else {
            step = std::min(ctx->ibs, ctx->in_size - ctx->in_off);
        }
    }
    r.step_len = std::max<int64_t>(step, 0);
    LOGV(DD_TAG, "off=%lld len=%d\n", static_cast<long long>(ctx->in_off), static_cast<int>(r.step_len));

    if (r.step_len > 0) {
        r.in_err = r.out_err = 0;
        r.in_n = r.out_n = 0;
        side_task a{ctx, true}, b{ctx, false};
        const bool bin = ctx->type == DD_MODE_DIFF_BIN;
        int rc = run_both(ctx, bin ? read_task : hash_task, a, b);
        if (rc == 0) rc = side_result(ctx, in_dev(ctx), r.in_err);
        if (rc == 0) rc = side_result(ctx, out_dev(ctx), r.out_err);
        if (rc != 0) return rc;
        if (bin) {
            if (int crc = compare_step(ctx)) return crc;
        } else {
            rc = dd_diff_or_sync(ctx, r.step_len, r.in_text != r.out_text);
            if (!sync) LOGV(DD_TAG, "ret=%d\n", rc);
            if (rc < 0) return rc;
            // The share of differences is taken over everything compared,
            // not only up to the last difference.
            if (r.diff_list) r.diff_list->end = std::max(r.diff_list->end, ctx->in_off + r.step_len);
        }
        ctx->in_off += r.step_len;
        ctx->out_off += r.step_len;
    }
    if (sync && tail > 0) {
        if (int rc = copy_tail(ctx, tail)) return rc;
        r.step_len += tail;
    }
    if (r.step_len == ctx->obs)
        ctx->records_out_full.fetch_add(1, std::memory_order_relaxed);
    else if (r.step_len != 0)
        ctx->records_out_partial.fetch_add(1, std::memory_order_relaxed);
    ctx->bytes_done.fetch_add(r.step_len, std::memory_order_relaxed);
    return 0;
}

int dd_sync_finish(dd_ctx* ctx) {
    // Only a sync that reached the input's end may cut the output there: a
    // sync limited by count= leaves the rest of the output alone. Devices
    // keep their size.
    if (ctx->in_off < ctx->in_size || ctx->out_size_type != BLOCK_SIZE_EXTENSIBLE) return 0;
    dev* out = out_dev(ctx);
    const int64_t size = bd_size(out);
    if (size == ctx->out_off) return 0;
    if (size < 0 || bd_set_size(out, ctx->out_off) < 0) {
        const int code = bd_last_errno(out);
        dd_colour_print(stderr, DD_COLOUR_ERROR, "truncate [%s] error: %s\n", ctx->out_name.c_str(), bd_last_error(out));
        return dd_write_error_class(ctx, code);
    }
    return 0;
}
