// Remote driver "qzsd": a file or device on a qzsd server, named by a
// "qzp://" or "qzps://" URL. One open device is one client context (its own
// connection and login) holding one open file. The file keeps its own
// position (drv_pos): the server's, which BLOCK_SET_OFFSET moves and a
// transfer at offset -1 continues from; every other transfer carries its
// absolute offset.

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "libblock/block_drivers.h"
#include "libblock/block_jobs.h"
#include "liblog/log2.h"
#include "liblog/text_escape.h"
#include "libpal/comm/comm.h"
#include "libpal/os/errno_text.h"
#include "libpal/string/url.h"
#include "libqzsd/qzsd_cli.h"

namespace {

constexpr const char* kTag = BD_LOG_TAG;

struct qzsd_handle final : bdrv_handle {
    qzsd_cli_ptr ctx;
    qzsd_file* file = nullptr;  // owned by ctx
    drv_info info;              // taken at open
    std::vector<uint8_t> plain; // blocks too long to pass through the wire compressed

    ~qzsd_handle() override {
        if (ctx) (void)qzsd_cli_exit(std::move(ctx), true);
    }
};

qzsd_handle* qh(bdrv_handle* h) { return static_cast<qzsd_handle*>(h); }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

int qzsd_probe(std::string_view name, uint32_t, const bd_plug_table*) {
    return starts_with_ci(name, "qzp://") || starts_with_ci(name, "qzps://") ? 0 : 1;
}

std::unique_ptr<bdrv_handle> qzsd_open(const char* given, bd_ctx& ctx) {
    dev* d = ctx.d;
    char shown[URL_BUF_SIZE];
    // The connection reads its proxy from the name: the opener's, unless the
    // name names its own.
    const std::string full = bd_name_with_opts(given, ctx.opts);
    if (full.empty()) {
        VPERROR_SET(&d->err, -2, "device name too long");
        return nullptr;
    }
    const char* name = full.c_str();
    net_abort_ops ops;
    // The opener's stop word: a waiting connect or transfer gives up when it
    // is set, woken at once by the opener's stop descriptor when there is one.
    ops.user = ctx.opts.stop;
    ops.should_abort = [](void* user, int) { return static_cast<const std::atomic<int32_t>*>(user)->load() != 0; };
    ops.stop_fd = ctx.opts.stop_fd;
    qzsd_cli_ptr c = qzsd_cli_connect(name, ctx.opts.stop != nullptr ? &ops : nullptr, true, &d->err);
    if (!c) {
        LOGD(kTag, "qzsd_cli_connect [%s] failed\n", url_mask_secrets(name, shown));
        return nullptr;
    }
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0 || path[0] == '\0' || std::strcmp(path, "/") == 0) {
        LOGD(kTag, "url_get_path [%s] failed\n", url_mask_secrets(name, shown));
        VPERROR_SET(&d->err, -2, "no file path in [%s]", url_mask_secrets(name, shown));
        (void)qzsd_cli_exit(std::move(c), true);
        return nullptr;
    }
    uint32_t flags = ctx.flags | BD_O_SPARSE;
    qzsd_file* f = qzsd_cli_open(c.get(), path, static_cast<int32_t>(flags));
    if (f == nullptr) {
        LOGD(kTag, "qzsd_cli_open [%s] oflag=0x%x error: %s\n", url_mask_secrets(name, shown), flags, d->err.message);
        (void)qzsd_cli_exit(std::move(c), true);
        return nullptr;
    }
    drv_info info;
    if (qzsd_cli_get_info(f, &info) != 0) {
        LOGD(kTag, "qzsd_cli_ioctl get_info error: %s\n", d->err.message);
        (void)qzsd_cli_exit(std::move(c), true);
        return nullptr;
    }
    // A directory opens on the server but holds no data: refused here, where
    // the information taken at open says so (every server version answers
    // it), before the caller has created anything for its data.
    if (info.info_type == DRV_INFO_DIR) {
        VPERROR_SET(&d->err, os_verr_get(EISDIR), "%s: %s", str_escape_ctrl(path).c_str(), os_errno_str(EISDIR));
        LOGD(kTag, "qzsd_cli_open [%s] error: %s\n", url_mask_secrets(name, shown), d->err.message);
        (void)qzsd_cli_exit(std::move(c), true);
        return nullptr;
    }
    auto h = std::make_unique<qzsd_handle>();
    h->ctx = std::move(c);
    h->file = f;
    h->info = info;
    if (d->sector_size == 0) d->sector_size = info.sector_size;
    d->fsize = info.size;
    d->drv_pos = true;
    return h;
}

int qzsd_close(std::unique_ptr<bdrv_handle> h) {
    auto* q = qh(h.get());
    int rc = qzsd_cli_exit(std::move(q->ctx), true);
    return rc == CLI_OK ? 0 : -1;
}

int64_t qzsd_read(dev* d, bdrv_handle* h, int64_t off, void* buf, size_t len) {
    return qzsd_cli_pread(qh(h)->file, buf, len, off);
}

int64_t qzsd_write(dev* d, bdrv_handle* h, int64_t off, const void* buf, size_t len) {
    return qzsd_cli_pwrite(qh(h)->file, buf, len, off);
}

// Pass-through (the layer's readz_on/writez_on): blocks of the agreed
// transfer compressor move between the server and the other device without
// being decompressed here. The layer hands the buffer's capacity, two plain
// blocks, so the plain length asked is half of it. A block longer than one
// request may carry is moved plain and (de)compressed here instead: slower,
// but the same bytes.
int64_t qzsd_readz(dev* d, bdrv_handle* h, int64_t off, void* buf, size_t len, int32_t* zlen) {
    qzsd_handle* q = qh(h);
    const size_t want = len / 2;
    if (want <= QZSD_MAX_PASS_BLOCK) return qzsd_cli_preadz(q->file, buf, want, zlen, off);
    try {
        q->plain.resize(want);
    } catch (const std::bad_alloc&) {
        VPERROR_SET(&d->err, -8, "memory allocation failed");
        return -1;
    }
    int64_t n = qzsd_cli_pread(q->file, q->plain.data(), want, off);
    if (n <= 0) return n;
    int64_t z = zcomp_pack(&q->ctx->pack, {q->plain.data(), static_cast<size_t>(n)},
                           {static_cast<uint8_t*>(buf), len});
    if (z <= 0 || z > INT32_MAX) {
        VPERROR_SET(&d->err, -1, "compressing a block of %lld bytes failed", static_cast<long long>(n));
        return -1;
    }
    *zlen = static_cast<int32_t>(z);
    return n;
}

int64_t qzsd_writez(dev* d, bdrv_handle* h, int64_t off, const void* buf, size_t len, const int32_t* zlen) {
    qzsd_handle* q = qh(h);
    if (len <= QZSD_MAX_PASS_BLOCK) return qzsd_cli_pwritez(q->file, buf, len, *zlen, off);
    try {
        q->plain.resize(len);
    } catch (const std::bad_alloc&) {
        VPERROR_SET(&d->err, -8, "memory allocation failed");
        return -1;
    }
    std::span<const uint8_t> packed{static_cast<const uint8_t*>(buf), static_cast<size_t>(std::max(*zlen, 0))};
    int64_t n = zcomp_unpack(&q->ctx->pack, packed, q->plain);
    if (n != static_cast<int64_t>(len)) {
        VPERROR_SET(&d->err, -1, "block of %d compressed bytes does not give %zu bytes (%lld)", *zlen, len,
                    static_cast<long long>(n));
        return -1;
    }
    return qzsd_cli_pwrite(q->file, q->plain.data(), len, off);
}

int64_t qzsd_size(dev* d, bdrv_handle* h) { return qzsd_cli_size(qh(h)->file); }

std::span<const uint8_t> text_arg(const std::string& t) {
    return {reinterpret_cast<const uint8_t*>(t.c_str()), t.size() + 1};
}

// Refusal for a server too old for a job: -12 and the upgrade message.
int too_old(dev* d) {
    VPERROR_SET(&d->err, QZSD_ERR_OLD_SERVER, "%s", QZSD_MSG_OLD_SERVER);
    return -1;
}

// A job request whose result is a text for the caller's buffer (always
// terminated within it).
int text_job(qzsd_file* f, int32_t code, const std::string& arg, char* out, size_t size) {
    std::span<uint8_t> res{reinterpret_cast<uint8_t*>(out), size};
    int64_t n = qzsd_cli_ioctl2(f, code, text_arg(arg), res);
    if (n < 0) return -1;
    if (size != 0) out[std::min<size_t>(static_cast<size_t>(n), size - 1)] = '\0';
    return 0;
}

std::string fmt(const char* f, auto... v) {
    char b[512];
    std::snprintf(b, sizeof b, f, v...);
    return b;
}

// The jobs the server runs on the open file, one function per control
// code: 0 (or a count), or -1 with the failure in d->err or the client's
// record.

int hash_init(dev* d, qzsd_file* f, const bd_hash_req& r) {
    qzsd_cli_ctx* c = f->ctx;
    if (!c->has(QZSD_FEAT_HASH) || (r.algos >= 0x400 && !c->has(QZSD_FEAT_HASH_ALGOS))) return too_old(d);
    std::string t = fmt("%lx\t%u\t%u\t%u\t", static_cast<unsigned long>(f->fd), r.algos,
                        static_cast<uint32_t>(r.block_len), unsigned{r.use_pool});
    if (r.saved_state != nullptr) t += r.saved_state;
    return qzsd_cli_ioctl2(f, QZSD_IOCTL2_HASH_INIT, text_arg(t), {}) < 0 ? -1 : 0;
}

int count_init(dev* d, qzsd_file* f, const bd_count_req& r) {
    if (!f->ctx->has(QZSD_FEAT_JOB_CALLS)) return too_old(d);
    std::string t = fmt("%lx\t%d\t%u\t%d\t", static_cast<unsigned long>(f->fd), 0, static_cast<uint32_t>(r.block_len),
                        int{r.use_pool});
    if (r.saved_totals != nullptr) t += r.saved_totals;
    return qzsd_cli_ioctl2(f, QZSD_IOCTL2_BCOUNT_INIT, text_arg(t), {}) < 0 ? -1 : 0;
}

// A range through the hash or count job; its state text into a->text.
int job_cal(dev* d, qzsd_file* f, bool hash, const bd_job_cal_args& a) {
    if (a.len > UINT32_MAX) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "job range of %lld bytes is above %u", static_cast<long long>(a.len),
                    UINT32_MAX);
        return -1;
    }
    const std::string t = fmt("%lld\t%u", static_cast<long long>(a.off), static_cast<uint32_t>(a.len));
    return text_job(f, hash ? QZSD_IOCTL2_HASH_CAL : QZSD_IOCTL2_BCOUNT_CAL, t, a.text,
                    a.text != nullptr ? a.size : 0);
}

int fill_init(dev* d, qzsd_file* f, const bd_pwritex_init_args& a) {
    if (!f->ctx->has(QZSD_FEAT_JOB_CALLS)) return 0;  // older servers learn the value with every write
    if (a.buf_len <= 0 || a.buf_len > UINT32_MAX) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "pattern buffer length %lld out of range",
                    static_cast<long long>(a.buf_len));
        return -1;
    }
    const std::string t = fmt("%lx\t%u\t%u", static_cast<unsigned long>(f->fd), static_cast<uint32_t>(a.fill),
                              static_cast<uint32_t>(a.buf_len));
    return qzsd_cli_ioctl2(f, QZSD_IOCTL2_PWRITEX_INIT, text_arg(t), {}) < 0 ? -1 : 0;
}

// The server answers each fill write in 32 bits: long ranges go in pieces.
int fill_write(dev* d, qzsd_file* f, const bd_pwritex_args& a) {
    int64_t done = 0;
    while (done < a.len) {
        const auto piece = static_cast<uint32_t>(std::min<int64_t>(a.len - done, 1 << 30));
        const int64_t n = qzsd_cli_pwritex(f, a.tag, piece, a.off + done);
        if (n < 0) return -1;
        if (n != piece) {
            VPERROR_SET(&d->err, QZ_ERR_WRITE, "fill write at offset=%lld wrote %lld of %u bytes",
                        static_cast<long long>(a.off + done), static_cast<long long>(n), piece);
            return -1;
        }
        done += piece;
    }
    return 0;
}

// The algorithms the server's hash jobs offer; servers before 1.6.3 offer
// the first ten and cannot say so.
int hash_algos(qzsd_file* f, uint64_t* out) {
    if (!f->ctx->has(QZSD_FEAT_HASH_ALGOS)) {
        *out = 0x3ff;
        return 0;
    }
    char res[256] = {};
    if (text_job(f, QZSD_IOCTL2_GET_HASH_ALGO, std::string(), res, sizeof res) != 0) return -1;
    *out = std::strtoull(res, nullptr, 16);
    return 0;
}

// The information kept from the open, with the size and position now.
int drv_info_now(qzsd_handle* q, drv_info* di) {
    drv_info now;
    if (qzsd_cli_get_info(q->file, &now) != 0) return -1;
    *di = q->info;
    di->size = now.size;
    di->pos = now.pos;
    return 0;
}

int qzsd_ioctl(dev* d, bdrv_handle* h, int code, void* arg, size_t) {
    qzsd_handle* q = qh(h);
    qzsd_file* f = q->file;
    switch (code) {
    case BLOCK_IS_FILE:
        *static_cast<int32_t*>(arg) = f->ctx->has(QZSD_FEAT_OPEN_0X100000) ? 1 : 0;
        return 0;
    case BLOCK_CHAIN_READ:
    case BLOCK_CHAIN_WRITE: {
        auto* a = static_cast<bd_chain_args*>(arg);
        std::span<const uint8_t> req{static_cast<const uint8_t*>(a->req), a->req_len};
        std::span<uint8_t> res{static_cast<uint8_t*>(a->res), a->res_size};
        int64_t n = qzsd_cli_ioctl2(f, code == BLOCK_CHAIN_READ ? QZSD_IOCTL2_PASS1 : QZSD_IOCTL2_PASS2, req, res);
        return n < 0 ? -1 : static_cast<int>(n);
    }
    case BLOCK_HASH_INIT: return hash_init(d, f, *static_cast<bd_hash_req*>(arg));
    case BLOCK_HASH_CAL:
    case BLOCK_COUNT_CAL: return job_cal(d, f, code == BLOCK_HASH_CAL, *static_cast<bd_job_cal_args*>(arg));
    case BLOCK_HASH_GET: {
        auto* a = static_cast<bd_job_get_args*>(arg);
        std::span<uint8_t> res{static_cast<uint8_t*>(a->buf), a->buf != nullptr ? a->size : 0};
        int64_t n = qzsd_cli_ioctl2(f, QZSD_IOCTL2_HASH_RESULT, text_arg(fmt("%u", a->bit)), res);
        return n < 0 ? -1 : static_cast<int>(n);  // the digest's size, as for a local job
    }
    case BLOCK_HASH_BS_GET: {
        auto* a = static_cast<bd_job_get_args*>(arg);
        if (!f->ctx->has(QZSD_FEAT_HASH_BLOCKS)) return too_old(d);
        if (a->buf == nullptr) return 0;
        return text_job(f, QZSD_IOCTL2_HASH_GET2, std::string(), static_cast<char*>(a->buf), a->size);
    }
    case BLOCK_COUNT_INIT: return count_init(d, f, *static_cast<bd_count_req*>(arg));
    case BLOCK_PWRITEX_INIT: return fill_init(d, f, *static_cast<bd_pwritex_init_args*>(arg));
    case BLOCK_PWRITEX: return fill_write(d, f, *static_cast<bd_pwritex_args*>(arg));
    case BLOCK_GET_HASH_ALGO: return hash_algos(f, static_cast<uint64_t*>(arg));
    case BLOCK_FLUSH: return qzsd_cli_fsync(f);
    case BLOCK_SET_OFFSET: return qzsd_cli_lseek(f, *static_cast<int64_t*>(arg), 0) < 0 ? -1 : 0;
    case BLOCK_SET_SIZE: return qzsd_cli_set_size(f, *static_cast<int64_t*>(arg));
    case BLOCK_TRUNCATE_WRITTEN: return 0;
    case BLOCK_GET_PACK:
        *static_cast<int32_t*>(arg) = q->ctx->pack.id;
        return 0;
    case BLOCK_GET_DRV_INFO: return drv_info_now(q, static_cast<drv_info*>(arg));
    default:
        LOGE(kTag, "invliad cmd_code=%d\n", code);
        VPERROR_SET(&d->err, QZ_ERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
}

}  // namespace

int bdrv_qzsd_global_init() { return qzsd_cli_init(); }

const drv bdrv_qzsd = {
    BD_TYPE_QZSD, nullptr,     "qzsd",     qzsd_probe, qzsd_open, qzsd_close,
    qzsd_read,    qzsd_readz,  qzsd_write, qzsd_writez, qzsd_size, qzsd_ioctl,
    {.remote_jobs = true, .network = true, .probe_order = 8},
};
