// The plug-table adapter's driver operations.

#include "libblock/plugin.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "libblock/block_drivers.h"
#include "liblog/log2.h"

namespace {

constexpr const char* kTag = BD_LOG_TAG;

// The handle the block layer holds for a plug-table device. It wraps the table's own handle and
// keeps the table beside it, so that every later operation can find its functions.
struct plugin_handle final : bdrv_handle {
    std::unique_ptr<bdrv_handle> plug;  // the table's own handle
    int32_t info_type = DRV_INFO_NOFILE;
    const bd_plug_table* table = nullptr;
};

// The cast is unchecked: it holds only for handles made by comm_plugin_open.
plugin_handle* ph(bdrv_handle* h) { return static_cast<plugin_handle*>(h); }

// Runs a table transfer in pieces the table can count; stops at the first
// short piece. Negative: the table has recorded why.
template <class Buf, class Call>
int64_t in_pieces(Buf* buf, int64_t len, int64_t off, Call call) {
    int64_t done = 0;
    while (done < len) {
        // 2.5 GiB goes out as pieces of 1 GiB, 1 GiB and 0.5 GiB, so the length of each fits the
        // table's 32-bit count.
        auto piece = static_cast<int32_t>(std::min<int64_t>(len - done, BD_PLUG_MAX_IO));
        int32_t n = call(buf + done, piece, off + done);
        // A failure in a later piece fails the whole transfer; the bytes already moved are not
        // reported.
        if (n < 0) return -1;
        done += n;
        if (n < piece) break;
    }
    return done;
}

}  // namespace

std::unique_ptr<bdrv_handle> comm_plugin_open(const char* name, bd_ctx& ctx) {
    dev* d = ctx.d;
    const bd_plug_table* t = ctx.user_data;
    // The kind is checked before any function pointer of the table is used.
    if (t == nullptr || t->kind != BD_PLUG_KIND) {
        VPERROR_SET(&d->err, QZ_ERR_MAGIC, "driver [%s] has no plug table of kind %u", d->drv->name, BD_PLUG_KIND);
        return nullptr;
    }
    std::unique_ptr<bdrv_handle> plug = t->open(name, ctx.flags, ctx.opts, &d->err, ctx.name);
    if (plug == nullptr) return nullptr;
    std::unique_ptr<plugin_handle> h;
    // The plug is already open at this point, so running out of memory for the wrapper has to
    // close it through its table before returning.
    try {
        h = std::make_unique<plugin_handle>();
    } catch (const std::bad_alloc&) {
        (void)t->close(std::move(plug));
        VPERROR_SET(&d->err, QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    h->info_type = t->info_type != nullptr ? t->info_type(plug.get()) : static_cast<int32_t>(DRV_INFO_NOFILE);
    h->table = t;
    // Size and sector size are asked for once. Reads, the size call and drv_info then work from
    // these device fields, not from the table.
    d->fsize = t->size(plug.get());
    d->sector_size = t->sector_size(plug.get());
    // Moved last, because the calls above still need plug.get().
    h->plug = std::move(plug);
    return h;
}

int comm_plugin_close(std::unique_ptr<bdrv_handle> h) {
    // The table's close takes the inner handle; the emptied wrapper is freed with h afterwards.
    plugin_handle* p = ph(h.get());
    return p->table->close(std::move(p->plug));
}

int64_t comm_plugin_read(dev* d, bdrv_handle* h, int64_t off, void* buf, size_t len) {
    if (off >= d->fsize) return 0;
    // Cuts the read at the end of the device: with a size of 1000, 512 bytes at offset 900 become
    // 100.
    int64_t n = std::min<int64_t>(static_cast<int64_t>(std::min<uint64_t>(len, INT64_MAX)), d->fsize - off);
    plugin_handle* p = ph(h);
    return in_pieces(static_cast<unsigned char*>(buf), n, off, [&](unsigned char* b, int32_t l, int64_t o) {
        return p->table->read(p->plug.get(), b, l, o);
    });
}

int64_t comm_plugin_write(dev* d, bdrv_handle* h, int64_t off, const void* buf, size_t len) {
    plugin_handle* p = ph(h);
    auto n = static_cast<int64_t>(std::min<uint64_t>(len, INT64_MAX));
    // Only the fixed-size type is held to d->fsize; for other types the table gets the whole
    // range, even past that size.
    if (p->info_type == DRV_INFO_NOFILE) {
        // A fixed-size device ends at its size; nothing is written beyond,
        // and a write that starts there fails as on a full disk (0 would
        // read as success to a caller that wrote nothing).
        if (n > 0 && off >= d->fsize) {
            VPERROR_SET(&d->err, QZ_ERR_DISK_FULL, "offset=%lld is past the end of the device (%lld bytes)",
                        static_cast<long long>(off), static_cast<long long>(d->fsize));
            return -1;
        }
        // A write that crosses the end is shortened, and the caller sees the smaller count.
        n = std::min(n, d->fsize - off);
        if (n == 0) return 0;
    }
    return in_pieces(static_cast<const unsigned char*>(buf), n, off,
                     [&](const unsigned char* b, int32_t l, int64_t o) {
                         return p->table->write(p->plug.get(), b, l, o);
                     });
}

int64_t comm_plugin_size(dev* d, bdrv_handle*) { return d->fsize; }

int comm_plugin_ioctl(dev* d, bdrv_handle* h, int code, void* arg, size_t) {
    plugin_handle* p = ph(h);
    switch (code) {
    case BLOCK_GET_DRV_INFO: {
        // arg must point to a drv_info; it is reset first, so fields not set below keep their
        // defaults.
        auto* di = static_cast<drv_info*>(arg);
        *di = drv_info{};
        di->info_type = static_cast<uint32_t>(p->info_type);
        di->size = d->fsize;
        di->sector_size = d->sector_size;
        const char* drv_name = p->table->driver != nullptr ? p->table->driver->name : d->drv->name;
        std::snprintf(di->desc, sizeof di->desc, "bd_type=%s", drv_name);
        return 0;
    }
    case BLOCK_GET_PACK:
        *static_cast<int32_t*>(arg) = 0;
        return 0;
    case BLOCK_FLUSH:
        // A table without sync has nothing to flush here, and the call succeeds.
        if (p->table->sync != nullptr && p->table->sync(p->plug.get()) < 0) {
            // The table normally records why; make sure something is there.
            if (d->err.code == 0) VPERROR_SET(&d->err, QZ_ERR_FAIL, "sync failed");
            return -1;
        }
        return 0;
    default:
        VPERROR_SET(&d->err, QZ_ERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
}
