// The rescue passes of a copy with map=, in GNU ddrescue's order: copy the
// untried areas block by block, skipping ahead past read errors so that the
// good areas come first; trim each failed block from its edges inward
// sector by sector; scrape what is left sector by sector; read the bad
// sectors again on retry passes.
//
// Invariant of the saved map: it never says more is finished than the
// target holds. Data and fills are written first, the target is flushed,
// only then is the map saved (atomically), so a crash at any moment leaves
// a map a rerun can trust.
#include <sys/stat.h>

#include <array>
#include <cinttypes>
#include <filesystem>
#include <cstring>
#include <ctime>
#include <mutex>

#include "libdd/dd_ctx.h"
#include "libdd/dd_format.h"
#include "libdd/dd_json.h"
#include "libdd/dd_rescue_map.h"
#include "libpal/comm/comm.h"
#include "libpal/comm/version.h"
#include "liblog/log2.h"
#include "liblog/text_escape.h"

struct dd_ctx::rescue_rec {
    rescue_map map;
    std::string path;
    bool existed = false;  // the map was there: the rescue continues it
    int64_t interval_ms = 30000;
    int32_t retry_passes = 0;
    int64_t sector = 512;
    // The copy pass's skip after a read error: it doubles while errors
    // continue, halves with every good block.
    int64_t skip = 0, skip_min = 0, skip_max = 0;
    uint64_t last_save_ms = 0;
    bool save_failed = false;  // said once; the job ends without another try
    std::string start_time;
    aligned_buf fill;  // one sector of the fill pattern

    // What the summaries show; the signal thread reads it for an interim one.
    struct totals {
        int64_t size = 0, rescued = 0, bad = 0, bad_areas = 0, non_tried = 0, non_trimmed = 0, non_scraped = 0;
        char status = RM_NON_TRIED;
        int pass = 1;
    };
    std::mutex mu;
    totals snap;  // guarded by mu
};

namespace {

bool media_error(int code) { return code == QZ_ERR_CRC || code == QZ_ERR_IO || code == QZ_ERR_BAD_DATA; }

const char* phase_text(char status) {
    switch (status) {
    case RM_NON_TRIED: return "Copying non-tried blocks...";
    case RM_NON_TRIMMED: return "Trimming failed blocks...";
    case RM_NON_SCRAPED: return "Scraping failed blocks...";
    case RM_BAD: return "Retrying bad sectors...";
    case RM_FINISHED: return "Finished";
    default: return "";
    }
}

const char* phase_word(char status) {
    switch (status) {
    case RM_NON_TRIED: return "copy";
    case RM_NON_TRIMMED: return "trim";
    case RM_NON_SCRAPED: return "scrape";
    case RM_BAD: return "retry";
    default: return "finished";
    }
}

std::string now_text() {
    char b[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return b;
}

void take_snapshot(dd_ctx* ctx) {
    dd_ctx::rescue_rec& r = *ctx->rescue;
    dd_ctx::rescue_rec::totals t;
    t.size = r.map.size();
    t.rescued = r.map.total(RM_FINISHED);
    t.bad = r.map.total(RM_BAD);
    t.bad_areas = r.map.count(RM_BAD);
    t.non_tried = r.map.total(RM_NON_TRIED);
    t.non_trimmed = r.map.total(RM_NON_TRIMMED);
    t.non_scraped = r.map.total(RM_NON_SCRAPED);
    t.status = r.map.current_status;
    t.pass = r.map.current_pass;
    const std::optional<rescue_area> first_bad = r.map.next(RM_BAD, 0);
    ctx->bad_bytes.store(t.bad, std::memory_order_relaxed);
    ctx->first_bad_off.store(first_bad ? first_bad->pos : -1, std::memory_order_relaxed);
    std::lock_guard lk(r.mu);
    r.snap = t;
}

// Flushes the target, then saves the map: 0 or a job result. Without
// `force` only once map_interval has passed since the last save.
int save_map(dd_ctx* ctx, bool force) {
    dd_ctx::rescue_rec& r = *ctx->rescue;
    const uint64_t now = dd_now_ms();
    if (!force && now - r.last_save_ms < static_cast<uint64_t>(r.interval_ms)) return 0;
    dev* out = ctx->out_bd.get();
    if (out == nullptr || bd_flush(out) < 0) {
        // The map must not claim data that may not have landed: the saved
        // one stays as it was.
        dd_colour_print(stderr, DD_COLOUR_ERROR, "map [%s] not saved: the target [%s] could not be flushed: %s\n",
                        r.path.c_str(), ctx->out_name.c_str(), out ? bd_last_error(out) : "not open");
        return out ? dd_write_error_class(ctx, bd_last_errno(out)) : DD_ERR_WRITE;
    }
    const std::string heading = "# Mapfile. Created by qzdd " + std::string(QZ_VERSION) + "\n# Source: " +
                                str_escape_ctrl(ctx->in_name) + "\n# Target: " + str_escape_ctrl(ctx->out_name) +
                                "\n# Start time:   " + r.start_time + "\n# Current time: " + now_text() + "\n# " +
                                phase_text(r.map.current_status) +
                                (r.map.current_status == RM_FINISHED ? "" : " Pass " + std::to_string(r.map.current_pass)) +
                                "\n";
    std::string why;
    if (!r.map.save(r.path, heading, &why)) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "map [%s] error: cannot save: %s\n", r.path.c_str(), why.c_str());
        ctx->no_retry = true;
        r.save_failed = true;
        return DD_ERR_FAIL;
    }
    r.last_save_ms = now;
    take_snapshot(ctx);
    return 0;
}

// Reads len bytes at off into ibuf: 0 with *bad telling whether the media
// refused them, or a job result for any other failure.
int read_area(dd_ctx* ctx, int64_t off, int64_t len, bool* bad) {
    dev* in = ctx->in_bd.get();
    *bad = false;
    for (int64_t got = 0; got < len;) {
        const int64_t n = bd_pread(in, ctx->ibuf + got, static_cast<size_t>(len - got), off + got);
        if (n > 0) {
            got += n;
            continue;
        }
        if (ctx->stopping()) return DD_ERR_STOPPED;
        if (n == 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "read [%s] offset=%lld error: the source ends before its size\n",
                            ctx->in_name.c_str(), static_cast<long long>(off + got));
            return DD_ERR_READ;
        }
        const int code = bd_last_errno(in);
        if (media_error(code)) {
            LOGD(DD_TAG, "rescue: bad read at %lld len %lld\n", static_cast<long long>(off), static_cast<long long>(len));
            *bad = true;
            return 0;
        }
        dd_colour_print(stderr, DD_COLOUR_ERROR, "read [%s] offset=%lld bs=%lld errno=%d error: %s\n",
                        ctx->in_name.c_str(), static_cast<long long>(off + got), static_cast<long long>(len - got),
                        code, bd_last_error(in));
        return code == QZ_ERR_FILE_NOT_FOUND || code == QZ_ERR_NO_DEVICE || code == QZ_ERR_SEEK ? DD_ERR_FAIL
                                                                                             : DD_ERR_READ;
    }
    if (ctx->cipher) {
        const int rc = ctx->cipher_enc ? cipher_bs_encrypt(ctx->cipher.get(), off, ctx->ibuf, static_cast<size_t>(len))
                                       : cipher_bs_decrypt(ctx->cipher.get(), off, ctx->ibuf, static_cast<size_t>(len));
        if (rc != 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "crypt [%s] offset=%lld error\n", ctx->in_name.c_str(),
                            static_cast<long long>(off));
            return DD_ERR_FAIL;
        }
    }
    (len == ctx->ibs ? ctx->records_in_full : ctx->records_in_partial).fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Writes len bytes of buf at off of the target (the source's offset): 0 or a
// job result.
int write_area(dd_ctx* ctx, const uint8_t* buf, int64_t off, int64_t len) {
    dev* out = ctx->out_bd.get();
    for (int64_t put = 0; put < len;) {
        const int64_t w = bd_pwrite(out, const_cast<uint8_t*>(buf + put), static_cast<size_t>(len - put), off + put);
        if (w > 0) {
            put += w;
            continue;
        }
        if (ctx->stopping()) return DD_ERR_STOPPED;
        if (w == 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "writing '%s' offset=%lld len=%lld error: No space left on device\n",
                            ctx->out_name.c_str(), static_cast<long long>(off + put), static_cast<long long>(len - put));
            ctx->no_retry = true;
            return DD_ERR_WRITE;
        }
        const int code = bd_last_errno(out);
        dd_colour_print(stderr, DD_COLOUR_ERROR, "writing '%s' offset=%lld len=%lld eno=%d error: %s\n",
                        ctx->out_name.c_str(), static_cast<long long>(off + put), static_cast<long long>(len - put),
                        code, bd_last_error(out));
        return dd_write_error_class(ctx, code);
    }
    (len == ctx->obs ? ctx->records_out_full : ctx->records_out_partial).fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The data read into ibuf reaches the target, then the map says so.
int keep_good(dd_ctx* ctx, int64_t off, int64_t len) {
    if (int rc = write_area(ctx, ctx->ibuf, off, len)) return rc;
    ctx->bytes_done.fetch_add(len, std::memory_order_relaxed);
    ctx->rescue->map.mark(off, len, RM_FINISHED);
    return 0;
}

// An unreadable sector: the fill goes to the target, the map marks it bad.
int keep_bad(dd_ctx* ctx, int64_t off, int64_t len) {
    if (int rc = write_area(ctx, ctx->rescue->fill.data(), off, len)) return rc;
    ctx->rescue->map.mark(off, len, RM_BAD);
    return 0;
}

// After each step: the progress line, and the map when it is due.
int step_done(dd_ctx* ctx, int64_t pos) {
    ctx->rescue->map.current_pos = pos;
    // Bytes and rate only: a rescue's steps are blocks and sectors mixed,
    // so no share done or time left is given.
    if (!ctx->has(DD_F_STATUS_NONE)) dd_print_progress(ctx, -1, -1, -1);
    return save_map(ctx, false);
}

void begin_phase(dd_ctx* ctx, char status, int pass) {
    rescue_map& m = ctx->rescue->map;
    m.current_status = status;
    m.current_pass = pass;
    m.current_pos = 0;
    if (!ctx->has(DD_F_STATUS_NONE)) dd_note("map=: %s pass %d\n", phase_word(status), pass);
}

// The end of the sector (of the source's sector grid) that holds `at`, at
// most `to`.
int64_t sector_end(int64_t at, int64_t sector, int64_t to) { return std::min(to, at - at % sector + sector); }

// Copy: the untried areas in blocks of bs. The first pass skips ahead after
// a failed block, the second reads what the first skipped.
int copy_phase(dd_ctx* ctx) {
    dd_ctx::rescue_rec& r = *ctx->rescue;
    for (int pass = 1; pass <= 2; ++pass) {
        if (!r.map.next(RM_NON_TRIED, 0)) return 0;
        begin_phase(ctx, RM_NON_TRIED, pass);
        r.skip = 0;
        int64_t pos = 0;
        while (std::optional<rescue_area> a = r.map.next(RM_NON_TRIED, pos)) {
            if (ctx->stopping()) return DD_ERR_STOPPED;
            // Blocks keep to the grid of bs, so a later pass reads the same
            // blocks; the last may be short.
            const int64_t len = std::min(a->size, ctx->ibs - a->pos % ctx->ibs);
            bool bad = false;
            if (int rc = read_area(ctx, a->pos, len, &bad)) return rc;
            pos = a->pos + len;
            if (!bad) {
                if (int rc = keep_good(ctx, a->pos, len)) return rc;
                r.skip = r.skip / 2 < r.skip_min ? 0 : r.skip / 2;
            } else {
                r.map.mark(a->pos, len, RM_NON_TRIMMED);
                if (pass == 1) {
                    r.skip = r.skip == 0 ? r.skip_min : std::min(r.skip * 2, r.skip_max);
                    pos += r.skip;
                }
            }
            if (int rc = step_done(ctx, pos)) return rc;
        }
        if (int rc = save_map(ctx, true)) return rc;
    }
    return 0;
}

// Trim: each failed block from its leading edge forward and its trailing
// edge backward, a sector at a time, up to the first bad sector on each
// side; the middle is left to scraping.
int trim_phase(dd_ctx* ctx) {
    dd_ctx::rescue_rec& r = *ctx->rescue;
    if (!r.map.next(RM_NON_TRIMMED, 0)) return 0;
    begin_phase(ctx, RM_NON_TRIMMED, 1);
    int64_t pos = 0;
    while (std::optional<rescue_area> a = r.map.next(RM_NON_TRIMMED, pos)) {
        int64_t at = a->pos, end = a->end();
        bool bad = false;
        while (at < end && !bad) {
            if (ctx->stopping()) return DD_ERR_STOPPED;
            const int64_t len = sector_end(at, r.sector, end) - at;
            if (int rc = read_area(ctx, at, len, &bad)) return rc;
            if (int rc = bad ? keep_bad(ctx, at, len) : keep_good(ctx, at, len)) return rc;
            at += len;
            if (int rc = step_done(ctx, at)) return rc;
        }
        bad = false;
        while (end > at && !bad) {
            if (ctx->stopping()) return DD_ERR_STOPPED;
            const int64_t from = std::max(at, (end - 1) - (end - 1) % r.sector);
            if (int rc = read_area(ctx, from, end - from, &bad)) return rc;
            if (int rc = bad ? keep_bad(ctx, from, end - from) : keep_good(ctx, from, end - from)) return rc;
            end = from;
            if (int rc = step_done(ctx, end)) return rc;
        }
        if (end > at) r.map.mark(at, end - at, RM_NON_SCRAPED);
        pos = a->end();
    }
    return save_map(ctx, true);
}

// Scrape (and retry): every sector of the areas in `status`, one at a time.
// Scraping marks each good or bad; a retry only rescues, a sector still bad
// keeps the fill it has.
int sector_phase(dd_ctx* ctx, char status, int pass) {
    dd_ctx::rescue_rec& r = *ctx->rescue;
    if (!r.map.next(status, 0)) return 0;
    begin_phase(ctx, status, pass);
    int64_t pos = 0;
    while (std::optional<rescue_area> a = r.map.next(status, pos)) {
        if (ctx->stopping()) return DD_ERR_STOPPED;
        const int64_t len = sector_end(a->pos, r.sector, a->end()) - a->pos;
        bool bad = false;
        if (int rc = read_area(ctx, a->pos, len, &bad)) return rc;
        if (!bad) {
            if (int rc = keep_good(ctx, a->pos, len)) return rc;
        } else if (status != RM_BAD) {
            if (int rc = keep_bad(ctx, a->pos, len)) return rc;
        }
        pos = a->pos + len;
        if (int rc = step_done(ctx, pos)) return rc;
    }
    return save_map(ctx, true);
}

// The finished target's digests, read back from it: the data of a rescue
// arrives in any order and partly from earlier runs.
void digest_target(dd_ctx* ctx) {
    dd_ctx::rescue_rec& r = *ctx->rescue;
    if (ctx->md5) ctx->md5 = std::make_unique<pl_md5>();
    if (ctx->sha1) ctx->sha1 = std::make_unique<pl_sha1>();
    dev* out = ctx->out_bd.get();
    for (int64_t off = 0; off < r.map.size();) {
        const int64_t len = std::min(ctx->ibs, r.map.size() - off);
        const int64_t n = bd_pread(out, ctx->ibuf, static_cast<size_t>(len), off);
        if (n <= 0) {
            dd_note("map=: no digest: the target [%s] cannot be read back at offset %lld: %s\n", ctx->out_name.c_str(),
                    static_cast<long long>(off), n < 0 ? bd_last_error(out) : "it ends there");
            ctx->md5.reset();
            ctx->sha1.reset();
            return;
        }
        std::span<const uint8_t> data(ctx->ibuf, static_cast<size_t>(n));
        if (ctx->md5) ctx->md5->update(data);
        if (ctx->sha1) ctx->sha1->update(data);
        off += n;
    }
    ctx->digest_bytes = r.map.size();
}

int run_passes(dd_ctx* ctx) {
    dd_ctx::rescue_rec& r = *ctx->rescue;
    if (int rc = copy_phase(ctx)) return rc;
    if (int rc = trim_phase(ctx)) return rc;
    if (int rc = sector_phase(ctx, RM_NON_SCRAPED, 1)) return rc;
    for (int pass = 1; pass <= r.retry_passes; ++pass)
        if (int rc = sector_phase(ctx, RM_BAD, pass)) return rc;
    r.map.current_status = RM_FINISHED;
    // A target shorter than the source (bad sectors at its end that another
    // tool left unwritten) gets its full length.
    dev* out = ctx->out_bd.get();
    const int64_t have = bd_size(out);
    if (ctx->out_size_type == BLOCK_SIZE_EXTENSIBLE && have >= 0 && have < r.map.size() &&
        bd_set_size(out, r.map.size()) < 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "truncate [%s] error: %s\n", ctx->out_name.c_str(), bd_last_error(out));
        return DD_ERR_WRITE;
    }
    return 0;
}

}  // namespace

int dd_rescue_setup(dd_ctx* ctx) {
    const dd_opt* o = ctx->opt;
    if (!o->map) return 0;
    auto refuse = [](const std::string& why) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "map= error: %s; nothing was written\n", why.c_str());
        return 1;
    };
    if (ctx->type != DD_MODE_COPY)
        return refuse("a rescue map belongs to a copy; hash_mode=, clear_mode=, diff_mode=, sync_mode= and "
                      "bcount_mode= do not take map=");
    struct conflict {
        bool set;
        const char* name;
    } conflicts[] = {
        {ctx->skip_bytes != 0, "skip="},      {ctx->seek_bytes != 0, "seek="},
        {ctx->has(DD_F_COUNT), "count="},     {ctx->has(DD_F_RESUME), "conv=resume"},
        {ctx->has(DD_F_SYNC), "conv=sync"},   {ctx->has(DD_F_NOERROR), "conv=noerror"},
        {ctx->has(DD_F_VERIFY), "conv=verify"}, {o->ibs != o->obs, "ibs= and obs= of different sizes"},
        {!o->more_out.empty(), "of= given more than once"}, {o->hash_window > 0, "hash_window="},
    };
    for (const conflict& c : conflicts)
        if (c.set)
            return refuse(std::string("the map rescues the whole source onto the same offsets of the target, "
                                      "block by block and sector by sector: ") +
                          c.name + " is not taken with map=");
    if (!o->out) return refuse("the rescue writes its target at any offset and again later: standard output cannot be");
    if (url_get_type(ctx->out_path) == URL_TYPE_FILE) {
        std::array<char, URL_BUF_SIZE> path{};
        struct stat st {};
        if (url_get_path(ctx->out_path, path) == 0 && ::stat(path.data(), &st) == 0 &&
            (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode)))
            return refuse("the rescue writes its target at any offset and again later: [" + ctx->out_name +
                          "] is a pipe or character device");
    }
    if (o->map->find("://") != std::string::npos) return refuse("map=" + str_escape_ctrl(*o->map) + ": the map is a local file");
    // Saving the map renames a new file over it: were it the source or the
    // target, that would replace their data.
    std::error_code ec;
    const std::filesystem::path map_path = std::filesystem::weakly_canonical(*o->map, ec);
    for (const char* side : {ctx->in_path, ctx->out_path}) {
        std::array<char, URL_BUF_SIZE> path{};
        if (url_get_type(side) != URL_TYPE_FILE || url_get_path(side, path) != 0) continue;
        std::error_code ec2;
        if (!ec && std::filesystem::weakly_canonical(path.data(), ec2) == map_path && !ec2)
            return refuse("map=" + str_escape_ctrl(*o->map) + " names the " + (side == ctx->in_path ? "source" : "target") +
                          ": the map needs a file of its own");
    }
    if (o->map_interval < 0) return refuse("map_interval must not be negative");

    ctx->rescue = {std::make_unique<dd_ctx::rescue_rec>().release(),
                   [](dd_ctx::rescue_rec* r) { std::default_delete<dd_ctx::rescue_rec>()(r); }};
    dd_ctx::rescue_rec& r = *ctx->rescue;
    r.path = *o->map;
    r.interval_ms = int64_t{o->map_interval} * 1000;
    r.retry_passes = o->retry_passes;
    r.start_time = now_text();
    std::string why;
    const int rc = rescue_map::load(r.path, &r.map, &why);
    if (rc < 0) return refuse("map [" + str_escape_ctrl(r.path) + "] cannot be continued: " + why);
    r.existed = rc == 1;
    // The target keeps what it holds: finished areas are never written again.
    ctx->flags |= DD_F_NOTRUNC;
    if (r.existed && !ctx->has(DD_F_STATUS_NONE))
        dd_note("map=: continuing the rescue of [%s]: %lld bytes finished, %lld bad, %lld not tried\n",
                str_escape_ctrl(r.path).c_str(), static_cast<long long>(r.map.total(RM_FINISHED)),
                static_cast<long long>(r.map.total(RM_BAD)), static_cast<long long>(r.map.total(RM_NON_TRIED)));
    return 0;
}

int dd_rescue_check_source(dd_ctx* ctx) {
    if (!ctx->rescue) return 0;
    dd_ctx::rescue_rec& r = *ctx->rescue;
    if (ctx->in_size_type == BLOCK_SIZE_UNLIMITED) {
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "map= error: [%s] is a stream without a size: a rescue reads its source at any offset; "
                        "nothing was written\n",
                        ctx->in_name.c_str());
        return DD_ERR_FAIL;
    }
    r.sector = ctx->in_sector_size > 0 ? ctx->in_sector_size : 512;
    if (ctx->ibs % r.sector != 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "map= error: bs=%lld is not a multiple of the source's sector size (%lld); nothing was written\n",
                        static_cast<long long>(ctx->ibs), static_cast<long long>(r.sector));
        return DD_ERR_FAIL;
    }
    if (r.existed && r.map.size() != ctx->in_size) {
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "map [%s] error: it covers %lld bytes (0x%llX), the source [%s] has %lld: it is the map of "
                        "another source; nothing was written\n",
                        str_escape_ctrl(r.path).c_str(), static_cast<long long>(r.map.size()),
                        static_cast<unsigned long long>(r.map.size()), ctx->in_name.c_str(),
                        static_cast<long long>(ctx->in_size));
        return DD_ERR_FAIL;
    }
    if (!r.existed) r.map = rescue_map(ctx->in_size);
    // The skip after a failed block starts at 64 KiB (at least a block) and
    // grows to a hundredth of the source (at least 1 MiB).
    r.skip_min = std::max<int64_t>(ctx->ibs, 65536);
    r.skip_max = std::max<int64_t>(r.skip_min, std::max<int64_t>(ctx->in_size / 100, 1 << 20));
    r.skip_max -= r.skip_max % r.sector;
    r.fill = aligned_buf(static_cast<size_t>(r.sector));
    if (r.fill.empty()) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "malloc [%lld] fail\n", static_cast<long long>(r.sector));
        return DD_ERR_FAIL;
    }
    // The fill of conv=bad_read: whole 32-byte units of bad_fill_str, or zeros.
    std::memset(r.fill.data(), 0, r.fill.size());
    if (ctx->opt->bad_fill_str[0] != '\0')
        for (size_t u = 0; u + 32 <= r.fill.size(); u += 32) std::memcpy(r.fill.data() + u, ctx->opt->bad_fill_str, 32);
    r.last_save_ms = dd_now_ms();
    take_snapshot(ctx);
    return 0;
}

int dd_rescue_check_target(dd_ctx* ctx) {
    if (!ctx->rescue) return 0;
    dd_ctx::rescue_rec& r = *ctx->rescue;
    if (ctx->out_size_type == BLOCK_SIZE_UNLIMITED) {
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "map= error: [%s] is a stream: the rescue writes its target at any offset and again later; "
                        "nothing was written\n",
                        ctx->out_name.c_str());
        return DD_ERR_FAIL;
    }
    // A new map is saved before the first write: a map that cannot be
    // saved (a missing folder, no permission) stops the rescue while the
    // target is still untouched.
    std::string why;
    if (!r.existed && !r.map.save(r.path, "# Mapfile. Created by qzdd " + std::string(QZ_VERSION) + "\n", &why)) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "map [%s] error: cannot save: %s; nothing was written\n",
                        str_escape_ctrl(r.path).c_str(), why.c_str());
        return DD_ERR_FAIL;
    }
    return 0;
}

int dd_rescue_loop(dd_ctx* ctx) {
    int rc = run_passes(ctx);
    // Whatever ended the passes (their end, a stop, a failure), the map
    // takes what has landed.
    const int save_rc = ctx->rescue->save_failed ? 0 : save_map(ctx, true);
    if (rc == 0) rc = save_rc;
    if (rc == 0 && (ctx->md5 || ctx->sha1) && ctx->rescue->map.total(RM_FINISHED) == ctx->rescue->map.size())
        digest_target(ctx);
    return rc;
}

int dd_rescue_finish(dd_ctx* ctx, int rc) {
    dd_ctx::rescue_rec& r = *ctx->rescue;
    take_snapshot(ctx);
    const int64_t missing = r.map.size() - r.map.total(RM_FINISHED);
    if (missing != 0 && (ctx->md5 || ctx->sha1)) {
        dd_note("map=: no digest: %lld bytes of the source are not rescued (%lld bad); a digest would not be the "
                "source's\n",
                static_cast<long long>(missing), static_cast<long long>(r.map.total(RM_BAD)));
        ctx->md5.reset();
        ctx->sha1.reset();
    }
    if (rc != 0) return rc;
    if (missing == 0) return 0;
    // Every pass has run: what is not finished is bad, and filled.
    return DD_ERR_FILLED;
}

void dd_rescue_print(dd_ctx* ctx) {
    dd_ctx::rescue_rec& r = *ctx->rescue;
    dd_ctx::rescue_rec::totals t;
    {
        std::lock_guard lk(r.mu);
        t = r.snap;
    }
    std::fprintf(stderr,
                 "map [%s]: rescued %lld (%s), bad %lld (%s) in %lld area(s), non-tried %lld, non-trimmed %lld, "
                 "non-scraped %lld; pass: %s %d\n",
                 str_escape_ctrl(r.path).c_str(), static_cast<long long>(t.rescued), size_to_human(t.rescued).c_str(),
                 static_cast<long long>(t.bad), size_to_human(t.bad).c_str(), static_cast<long long>(t.bad_areas),
                 static_cast<long long>(t.non_tried), static_cast<long long>(t.non_trimmed),
                 static_cast<long long>(t.non_scraped), phase_word(t.status), t.pass);
}

void dd_rescue_json(dd_ctx* ctx, dd_json_obj& o) {
    dd_ctx::rescue_rec& r = *ctx->rescue;
    dd_ctx::rescue_rec::totals t;
    {
        std::lock_guard lk(r.mu);
        t = r.snap;
    }
    dd_json_obj m;
    m.str("file", r.path)
        .num("size", t.size)
        .num("rescued", t.rescued)
        .num("bad", t.bad)
        .num("bad_areas", t.bad_areas)
        .num("non_tried", t.non_tried)
        .num("non_trimmed", t.non_trimmed)
        .num("non_scraped", t.non_scraped)
        .str("pass", phase_word(t.status))
        .num("pass_number", t.pass);
    o.raw("map", m.text());
}
