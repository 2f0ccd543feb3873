// The "qzz" driver (type 6): a compressed image (libqzz) as a block device.
//
// Takes local paths ending in ".qzz" when the caller asks for probing
// (images are opened as images unless iflag/oflag=file says otherwise).
// Reads go anywhere; writes only append whole blocks at the image's end,
// one block of block_len bytes per call, the last one possibly shorter. The
// compressed operations move a block still compressed, for pass-through
// between two compressed endpoints. The layer keeps the position (drv_pos
// is off), so every offset that arrives here is absolute.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>
#include <string_view>

#include "libblock/block_drivers.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libqzz/qzz.h"

namespace {

constexpr const char* kTag = "qzz";

struct qzz_handle final : bdrv_handle {
    qzz_ptr img;
};

qzz_image* img_of(bdrv_handle* h) { return static_cast<qzz_handle*>(h)->img.get(); }

int qzz_probe(std::string_view name, uint32_t, const bd_plug_table*) {
    return bd_local_path_has_ext(name, ".qzz") ? 0 : 1;
}

bool valid_sector_size(int32_t s) { return s == 512 || s == 1024 || s == 2048 || s == 4096; }

std::unique_ptr<bdrv_handle> bdrv_qzz_open(const char* name, bd_ctx& ctx) {
    dev* d = ctx.d;
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0 || path[0] == '\0') {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
        return nullptr;
    }
    std::unique_ptr<qzz_handle> h;
    try {
        h = std::make_unique<qzz_handle>();
    } catch (const std::bad_alloc&) {
        VPERROR_SET(&d->err, QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    constexpr uint32_t kImageFlags =
        BD_O_RDONLY | BD_O_WRONLY | BD_O_RDWR | BD_O_CREAT | BD_O_APPEND | BD_O_TRUNC | BD_O_SYNC;
    h->img.reset(qzz_open(path, ctx.flags & kImageFlags, &d->err));
    if (h->img == nullptr) return nullptr;
    qzz_image* img = h->img.get();
    // A new image records the sector size its writer names (the copy
    // engine passes the source's); an existing one reports its own.
    if (qzz_is_new(img) && valid_sector_size(d->sector_size))
        (void)qzz_set_sector_size(img, d->sector_size);
    else if (d->sector_size == 0)
        d->sector_size = static_cast<int32_t>(qzz_sector_size(img));
    d->fsize = qzz_size(img);
    return h;
}

int qzz_close_drv(std::unique_ptr<bdrv_handle> h) {
    auto* qh = static_cast<qzz_handle*>(h.get());
    return qzz_close(qh->img.release());
}

int64_t qzz_read(dev*, bdrv_handle* h, int64_t off, void* buf, size_t len) {
    return qzz_pread(img_of(h), off, buf, len);
}

int64_t qzz_readz(dev*, bdrv_handle* h, int64_t off, void* buf, size_t len, int32_t* zlen) {
    return qzz_preadz_imp(img_of(h), off, buf, len, zlen, true);
}

int64_t qzz_write(dev*, bdrv_handle* h, int64_t off, const void* buf, size_t len) {
    return qzz_pwrite(img_of(h), off, buf, len);
}

int64_t qzz_writez(dev*, bdrv_handle* h, int64_t off, const void* buf, size_t len, const int32_t* zlen) {
    return qzz_pwritez(img_of(h), off, buf, len, *zlen);
}

int64_t qzz_size_drv(dev*, bdrv_handle* h) { return qzz_size(img_of(h)); }

int qzz_ioctl(dev* d, bdrv_handle* h, int code, void* arg, size_t) {
    qzz_image* img = img_of(h);
    switch (code) {
        case BLOCK_FLUSH:
            return qzz_sync(img) == 0 ? 0 : -1;
        case BLOCK_SET_OFFSET:
            return qzz_set_offset(img, *static_cast<int64_t*>(arg)) == 0 ? 0 : -1;
        case BLOCK_SET_SIZE:
            if (qzz_truncate(img, *static_cast<int64_t*>(arg)) != 0) return -1;
            d->fsize = qzz_size(img);
            return 0;
        case BLOCK_TRUNCATE_WRITTEN:
            return qzz_woff_cache_write_to_file(img) == 0 ? 0 : -1;
        case BLOCK_GET_PACK:
            *static_cast<int32_t*>(arg) = static_cast<int32_t>(qzz_pack_type(img));
            return 0;
        case BLOCK_GET_PACK_INFO: {
            auto* pi = static_cast<pack_info*>(arg);
            pi->settable = qzz_is_new(img) ? 1 : 0;
            pi->pack_type = static_cast<int32_t>(qzz_pack_type(img));
            pi->sector_size = d->sector_size;
            pi->block_len = qzz_block_len(img);
            return 0;
        }
        case BLOCK_SET_PACK_INFO: {
            const auto* pi = static_cast<const pack_info*>(arg);
            if (qzz_set_pack_type(img, pi->pack_type) != 0 || qzz_set_block_len(img, pi->block_len) != 0) return -1;
            if (valid_sector_size(pi->sector_size) && qzz_set_sector_size(img, pi->sector_size) == 0)
                d->sector_size = static_cast<int32_t>(qzz_sector_size(img));
            return 0;
        }
        case BLOCK_GET_DRV_INFO: {
            auto* di = static_cast<drv_info*>(arg);
            *di = drv_info{};
            di->info_type = img->read_only ? DRV_INFO_DISK : DRV_INFO_REG;
            di->size = qzz_size(img);
            di->pos = img->pos;
            di->sector_size = d->sector_size;
            std::snprintf(di->desc, sizeof di->desc, "bd_type=qzz");
            return 0;
        }
        default:
            VPERROR_SET(&d->err, QZ_ERR_NOT_SUPPORTED, "Not supported.");
            return -1;
    }
}

}  // namespace

const drv bdrv_qzz = {
    BD_TYPE_QZZ, nullptr,   "qzz",      qzz_probe,    bdrv_qzz_open, qzz_close_drv,        qzz_read,
    qzz_readz,   qzz_write, qzz_writez, qzz_size_drv, qzz_ioctl,     {.compressed = true, .append_only = true, .probe_order = 7},
};
