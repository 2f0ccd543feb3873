// Remote driver "qzsd": a file or device on a qzsd server, named by a
// "qzp://" or "qzps://" URL. One open device is one client context (its own
// connection and login) holding one open file; the layer keeps the position
// and hands every transfer its absolute offset.

#include <atomic>
#include <cctype>
#include <cstring>
#include <new>

#include "libblock/block_drivers.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libqzsd/qzsd_cli.h"

namespace {

constexpr const char* kTag = BD_LOG_TAG;

struct qzsd_handle final : bdrv_handle {
    qzsd_cli_ptr ctx;
    qzsd_file* file = nullptr;  // owned by ctx
    drv_info info;              // taken at open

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

std::unique_ptr<bdrv_handle> qzsd_open(const char* name, bd_ctx& ctx) {
    dev* d = ctx.d;
    char shown[URL_BUF_SIZE];
    net_abort_ops ops;
    // The copy engine's stop word (std::atomic<int32_t>, non-zero = stop): a
    // waiting connect or transfer gives up when it is set.
    ops.user = ctx.opaque;
    ops.should_abort = [](void* user, int) { return static_cast<const std::atomic<int32_t>*>(user)->load() != 0; };
    qzsd_cli_ptr c = qzsd_cli_connect(name, ctx.opaque != nullptr ? &ops : nullptr, true, &d->err);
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
    auto h = std::make_unique<qzsd_handle>();
    h->ctx = std::move(c);
    h->file = f;
    h->info = info;
    if (d->sector_size == 0) d->sector_size = info.sector_size;
    d->fsize = info.size;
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

int64_t qzsd_size(dev* d, bdrv_handle* h) { return qzsd_cli_size(qh(h)->file); }

int qzsd_ioctl(dev* d, bdrv_handle* h, int code, void* arg, size_t) {
    qzsd_handle* q = qh(h);
    switch (code) {
    case BLOCK_FLUSH:
        return qzsd_cli_fsync(q->file);
    case BLOCK_SET_SIZE:
        return qzsd_cli_set_size(q->file, *static_cast<int64_t*>(arg));
    case BLOCK_TRUNCATE_WRITTEN:
        return 0;
    case BLOCK_GET_PACK:
        *static_cast<int32_t*>(arg) = q->ctx->pack->id;
        return 0;
    case BLOCK_GET_DRV_INFO: {
        auto* di = static_cast<drv_info*>(arg);
        drv_info now;
        if (qzsd_cli_get_info(q->file, &now) != 0) return -1;
        *di = q->info;
        di->size = now.size;
        di->pos = now.pos;
        return 0;
    }
    default:
        LOGE(kTag, "invliad cmd_code=%d\n", code);
        VPERROR_SET(&d->err, -37, "Not supported.");
        return -1;
    }
}

}  // namespace

int bdrv_qzsd_global_init() { return qzsd_cli_init(); }

const drv bdrv_qzsd = {
    BD_TYPE_QZSD, nullptr,     "qzsd",     qzsd_probe, qzsd_open, qzsd_close,
    qzsd_read,    nullptr,     qzsd_write, nullptr,    qzsd_size, qzsd_ioctl,
    {},
};
