// The read path: damaged media, group re-reads, and the cool-down cycle.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "libdd/dd_ctx.h"
#include "libpal/comm/comm.h"
#include "liblog/log2.h"

namespace {

// A damaged record of a compressed image (QZ_ERR_BAD_DATA) is like a bad
// sector: it stays bad however often it is read, and the blocks past it are
// readable again from the image's next table entry on.
bool media_error(int code) { return code == QZ_ERR_CRC || code == QZ_ERR_IO || code == QZ_ERR_BAD_DATA; }

// Accounts for `len` input bytes at `off` that could not be read and were
// filled instead. A diff reports its unreadable ranges itself.
void count_filled(dd_ctx* ctx, int64_t off, int64_t len) {
    if (ctx->type != DD_MODE_COPY && !ctx->hash_local) return;
    ctx->bad_bytes.fetch_add(len, std::memory_order_relaxed);
    int64_t none = -1;
    (void)ctx->first_bad_off.compare_exchange_strong(none, off, std::memory_order_relaxed);
    // Kept sorted and merged: a block read again after a reopening fills
    // the same range once more.
    auto& r = ctx->bad_ranges;
    auto it = std::lower_bound(r.begin(), r.end(), std::pair<int64_t, int64_t>{off, 0});
    it = r.insert(it, {off, len});
    if (it != r.begin()) --it;
    while (it + 1 != r.end()) {
        auto next = it + 1;
        if (next->first > it->first + it->second) {
            if (next->first > off + len) break;
            it = next;
            continue;
        }
        it->second = std::max(it->first + it->second, next->first + next->second) - it->first;
        r.erase(next);
    }
}

struct side {
    const char* name;
    bool is_input;
    bool is_file;
};

side side_of(dd_ctx* ctx, dev* bd) {
    bool in = bd == ctx->in_bd.get();
    return {in ? ctx->in_name.c_str() : ctx->out_name.c_str(), in, bd_is_file(bd)};
}

// Re-reads [off, off+len) in groups; unreadable groups get the fill pattern.
int64_t reread_groups(dd_ctx* ctx, dev* bd, const side& s, uint8_t* buf, int64_t len, int64_t off) {
    int64_t group = ctx->bad_read_len > 0 ? ctx->bad_read_len : len;
    for (int64_t pos = 0; pos < len; pos += group) {
        int64_t n = std::min(group, len - pos);
        int64_t r = bd_pread(bd, buf + pos, static_cast<size_t>(n), off + pos);
        if (r < 0) {
            int code = bd_last_errno(bd);
            if (!media_error(code)) return s.is_file ? DD_ERR_FAIL : DD_ERR_READ;
            // Whole 32-byte units take the pattern; a shorter tail keeps what
            // it held.
            for (int64_t u = 0; u + 32 <= n; u += 32) std::memcpy(buf + pos + u, ctx->bad_fill, 32);
            if (s.is_input) count_filled(ctx, off + pos, n);
        }
        // A stop request is not a read failure: the job ends as stopped.
        if (ctx->stopping()) return DD_ERR_STOPPED;
        if (!ctx->has(DD_F_STATUS_NONE)) dd_print_progress(ctx, ctx->count, off + pos + n, -1);
    }
    return len;
}

}  // namespace

int64_t dd_preadz_imp(dd_ctx* ctx, dev* bd, uint8_t* buf, int64_t len, int64_t off, int32_t* zlen, bool* filled) {
    side s = side_of(ctx, bd);
    if (filled) *filled = false;
    const char* op = zlen ? "bd_preadz" : "bd_pread";
    int64_t r = zlen ? bd_preadz(bd, buf, static_cast<size_t>(2 * ctx->ibs), zlen, off)
                     : bd_pread(bd, buf, static_cast<size_t>(len), off);
    if (r == 0) {
        int code = bd_last_errno(bd);
        if (code != 0) LOGW(DD_TAG, "%s rlen=%u ret=0 ioerr=%d error\n", op, static_cast<unsigned>(len), code);
        return 0;
    }
    if (r > len) {
        LOGE(DD_TAG, "%s req_len=%d ret=%d ret>reqlen\n", op, static_cast<int>(len), static_cast<int>(r));
        return DD_ERR_FAIL;
    }
    if (r > 0) return r;
    if (ctx->stopping()) return DD_ERR_STOPPED;

    int code = bd_last_errno(bd);
    dd_colour_print(stderr, DD_COLOUR_ERROR, "read [%s] offset=%li bs=%d errno=%d error: %s\n", s.name,
                    static_cast<long>(off), static_cast<int>(len), code, bd_last_error(bd));
    if (ctx->has(DD_F_NOERROR)) {
        if (code == QZ_ERR_FILE_NOT_FOUND || code == QZ_ERR_NO_DEVICE || code == QZ_ERR_NOT_IMPLEMENTED || s.is_file)
            return DD_ERR_FAIL;
        return DD_ERR_READ;
    }
    if (code == QZ_ERR_FILE_NOT_FOUND || code == QZ_ERR_NO_DEVICE || code == QZ_ERR_SEEK) return DD_ERR_FAIL;
    if (!media_error(code)) return DD_ERR_READ;
    if (ctx->has(DD_F_BAD_READ)) {
        int64_t rc = reread_groups(ctx, bd, s, buf, len, off);
        if (rc < 0) return rc;
    } else {
        std::memset(buf, 0, static_cast<std::size_t>(len));
        if (s.is_input) count_filled(ctx, off, len);
    }
    if (zlen) *zlen = 0;
    if (filled) *filled = true;
    return len;
}

int dd_cool_down(dd_ctx* ctx) {
    if (dd_now_ms() - ctx->cool_start_ms < static_cast<uint64_t>(ctx->cool_down_work_ms)) return 0;
    uint64_t rest_start = dd_now_ms();
    int remaining = static_cast<int>(ctx->cool_down_rest_ms / 1000);
    int since_keepalive = 0;
    for (;;) {
        bool over = dd_now_ms() - rest_start >= static_cast<uint64_t>(ctx->cool_down_rest_ms);
        if (since_keepalive >= 30 && !over) {
            // Sessions over a network drop idle connections; a size query
            // keeps them.
            for (dev* bd : {ctx->in_bd.get(), ctx->out_bd.get()}) {
                if (bd && bd->drv->caps.network && !bd_is_file(bd)) {
                    if (bd_size(bd) < 0) return DD_ERR_READ;
                }
            }
            since_keepalive = 0;
        }
        if (ctx->stopping()) return DD_ERR_STOPPED;
        if (over) {
            ctx->cool_start_ms = dd_now_ms();
            return 0;
        }
        if (!dd_pause(ctx, 1000)) return DD_ERR_STOPPED;
        ++since_keepalive;
        dd_print_progress(ctx, ctx->count, -1, remaining);
        if (remaining > 0) --remaining;
    }
}
