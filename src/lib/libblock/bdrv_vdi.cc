// The "vdi" driver: VDI disk images as read-only sources (libvdi).

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "libblock/block_drivers.h"
#include "libpal/string/url.h"
#include "libpal/vfile/vfile.h"
#include "libvdi/vdi.h"

namespace {

// Serves a local disk image to the block layer through a libvdi context that each handle owns. The
// open checks flags and path, creates the context and stores the disk size in the device, where
// the size call later finds it. A read asks the context for the size again, cuts the request to
// it, seeks and then reads.
struct vdi_handle final : bdrv_handle {
    vdi_ptr ctx;
    int read_timeout = 15;  // kept for the record layout; the image file is local
};

vdi_handle* vh(bdrv_handle* h) { return static_cast<vdi_handle*>(h); }

// The flags are ignored, so a ".vdi" name opened for writing is claimed here too and then refused
// by the open with a clear reason.
int vdi_probe(std::string_view name, uint32_t, const bd_plug_table*) {
    return bd_local_path_has_ext(name, ".vdi") ? 0 : 1;
}

std::unique_ptr<bdrv_handle> vdi_drv_open(const char* name, bd_ctx& ctx) {
    dev* d = ctx.d;
    if ((ctx.flags & 7) != BD_O_RDONLY) {
        VPERROR_SET(&d->err, QZ_ERR_FAIL, "oflag=0x%x Only read-only open files are supported", ctx.flags);
        return nullptr;
    }
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0 || path[0] == '\0') {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
        return nullptr;
    }
    std::unique_ptr<vdi_handle> h(new (std::nothrow) vdi_handle);
    if (h == nullptr) {
        VPERROR_SET(&d->err, QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    h->ctx.reset(vdi_open(path, OS_FILE_RDONLY, &d->err));
    // No message is set here: bd_open_ex adds a general one if the error record is still empty.
    if (h->ctx == nullptr) return nullptr;
    vdi_set_error_record(h->ctx.get(), &d->err);
    int64_t size = vdi_size(h->ctx.get());
    if (size < 0) {
        VPERROR_SET(&d->err, QZ_ERR_FAIL, "failed to get VDI file size");
        return nullptr;
    }
    d->fsize = size;
    return h;
}

int vdi_drv_close(std::unique_ptr<bdrv_handle> h) {
    vh(h.get())->ctx.reset();
    return 0;
}

int64_t vdi_drv_read(dev* d, bdrv_handle* h, int64_t off, void* buf, size_t len) {
    vdi_ctx* c = vh(h)->ctx.get();
    int64_t size = vdi_size(c);
    if (off >= size) return 0;
    // The request is cut at the disk's end: with size 1000, off 900 and len 512, n becomes 100.
    auto n = static_cast<size_t>(std::min<uint64_t>(len, static_cast<uint64_t>(size - off)));
    if (n == 0) return 0;
    // An offset of -1 skips the seek and reads on from the context's own position.
    if (off != -1 && vdi_seek(c, off, 0) < 0) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "offset %lld is outside the disk (%lld bytes)", static_cast<long long>(off),
                    static_cast<long long>(size));
        return -1;
    }
    return vdi_read(c, buf, n);
}

// Filling this slot makes bd_pwrite report this error instead of its own for a null bdrv_write.
int64_t vdi_drv_write(dev* d, bdrv_handle*, int64_t, const void*, size_t) {
    vperror_set(&d->err, __FILE__, __LINE__, "bdrv_vdi_write", QZ_ERR_NOT_SUPPORTED, "Not supported.");
    return -1;
}

int64_t vdi_drv_size(dev* d, bdrv_handle*) { return d->fsize; }

int vdi_drv_ioctl(dev* d, bdrv_handle*, int code, void* arg, size_t) {
    return bd_image_ioctl(d, code, arg, DRV_INFO_NOFILE, "vdi");
}

}  // namespace

const drv bdrv_vdi = {
    BD_TYPE_VDI,  nullptr, "vdi",         vdi_probe, vdi_drv_open, vdi_drv_close,
    vdi_drv_read, nullptr, vdi_drv_write, nullptr,   vdi_drv_size, vdi_drv_ioctl,
    {.local_file = true, .probe_order = 4},
};
