// The "vmdk2" driver: ".vmdk" targets opened for writing become
// stream-optimized VMDK images (libvmdk), through the plug-table adapter.
//
// A stream-optimized image is written in order from its start, so the
// driver refuses what would place data anywhere else (seek=, a write past
// the end of what it holds) with the reason and what to do instead, and a
// copy job that ends before the image is complete fails its close rather
// than leave an unfinished image behind a success.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <new>
#include <string>
#include <utility>

#include "libblock/block_drivers.h"
#include "libblock/plugin.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libvmdk/vmdk.h"

namespace {

constexpr const char* kTag = "vmdk";

// What to tell a job that wants data at an offset the image cannot take.
constexpr const char* kNotInOrder =
    "a stream-optimized VMDK image is written in order from its start, so seek= cannot place data in it: "
    "copy without seek=, or copy to a raw file with seek= and convert that (qemu-img convert -O vmdk -o "
    "subformat=streamOptimized)";

struct vmdk_handle final : bdrv_handle {
    vmdk_ctx* ctx = nullptr;  // released by vmdk_close, whose result the close reports
    std::string name;         // the target as the user gave it, for messages
    vperror* err = nullptr;   // the device's error record
    // The copy engine's stop word: a stopped job leaves the image
    // unfinished on purpose. Null for callers without one.
    const std::atomic<int32_t>* stop = nullptr;
    bool wrote = false;   // a write of this open took data
    bool failed = false;  // a write of this open failed
    ~vmdk_handle() override {
        if (ctx != nullptr) (void)vmdk_close(ctx);
    }
};

vmdk_handle* vh(bdrv_handle* h) { return static_cast<vmdk_handle*>(h); }

// Read-only opens of ".vmdk" names are left to the image readers.
int vmdk2_probe(std::string_view name, uint32_t flags, const bd_plug_table*) {
    if ((flags & (BD_O_WRONLY | BD_O_RDWR)) == 0) return 1;
    return bd_local_path_has_ext(name, ".vmdk") ? 0 : 1;
}

std::unique_ptr<bdrv_handle> plug_open(const char* name, uint32_t flags, const bd_open_opts& opts, vperror* errp,
                                       const char* given_name) {
    std::unique_ptr<vmdk_handle> h(new (std::nothrow) vmdk_handle);
    if (h == nullptr) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    // The writer reads the source's size and sector size from the name.
    const std::string full = bd_name_with_opts(name, opts);
    if (full.empty()) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "device name too long");
        return nullptr;
    }
    h->name = given_name != nullptr ? given_name : name;
    h->err = errp;
    h->stop = opts.stop;
    h->ctx = vmdk_open(full.c_str(), flags, errp);
    if (h->ctx == nullptr) return nullptr;
    return h;
}

int plug_close(std::unique_ptr<bdrv_handle> h) {
    vmdk_handle* v = vh(h.get());
    vmdk_ctx* c = std::exchange(v->ctx, nullptr);
    const int64_t held = vmdk_size(c), capacity = vmdk_capacity(c);
    const bool created = vmdk_created(c);
    const bool stopped = v->stop != nullptr && v->stop->load(std::memory_order_relaxed) != 0;
    const int rc = vmdk_close(c);
    // A copy job that ends before the image is complete must not pass for
    // done; one stopped on purpose leaves it unfinished quietly, and one
    // refused before any data said why already.
    if (v->stop == nullptr || stopped || held >= capacity || (v->failed && !v->wrote)) return rc;
    if (!v->wrote)  // an empty pipe
        LOGE(kTag, "[%s]: no data arrived for the image's %lld bytes%s\n", v->name.c_str(),
             static_cast<long long>(capacity),
             created ? ", nothing was written" : "; it stays unfinished, and conv=resume with the data finishes it");
    else if (v->failed || rc != 0)
        LOGE(kTag, "[%s] is unfinished: conv=resume continues it once the cause of the failure is fixed\n",
             v->name.c_str());
    else  // the data ended before the disk did (a pipe shorter than ?fsize=)
        LOGE(kTag,
             "[%s] is unfinished: the data ended after %lld of the image's %lld bytes; conv=resume with the rest "
             "of the data finishes it\n",
             v->name.c_str(), static_cast<long long>(held), static_cast<long long>(capacity));
    return -1;
}

int64_t plug_size(bdrv_handle* h) { return vmdk_size(vh(h)->ctx); }
int32_t plug_sector_size(bdrv_handle*) { return 512; }
int32_t plug_info_type(bdrv_handle* h) { return vmdk_finished(vh(h)->ctx) ? DRV_INFO_DISK : DRV_INFO_REG; }
int32_t plug_read(bdrv_handle*, void*, int32_t, int64_t) { return 0; }
int32_t plug_write(bdrv_handle* h, const void* buf, int32_t len, int64_t off) {
    vmdk_handle* v = vh(h);
    // The first write of an open continues the image where it ends: one
    // further on would leave a hole of zeros where data belongs (seek=, or
    // a retry that goes on from its own count after the image lost its
    // last grains), one before it would change what the image holds.
    const int64_t held = vmdk_size(v->ctx);
    if (!v->wrote && off != held) {
        if (vmdk_finished(v->ctx))
            VPERROR_SET(v->err, QZ_ERR_PARAM,
                        "Only supports tail write data: the VMDK image is finished, and a stream-optimized VMDK is "
                        "written once, in order from its start, so seek= cannot place data in it; copy without "
                        "seek= and conv=notrunc to write a new one");
        else if (held == 0)
            VPERROR_SET(v->err, QZ_ERR_PARAM, "%s", kNotInOrder);
        else
            VPERROR_SET(v->err, QZ_ERR_PARAM,
                        "%sthe VMDK image holds %lld bytes and is written in order, so it cannot take a write at "
                        "%lld; conv=resume continues it at %lld",
                        off < held ? "Only supports tail write data: " : "",
                        static_cast<long long>(held), static_cast<long long>(off), static_cast<long long>(held));
        v->failed = true;
        return -1;
    }
    const auto n = static_cast<int32_t>(vmdk_pwrite(v->ctx, buf, static_cast<size_t>(len), off));
    if (n > 0) v->wrote = true;
    if (n < 0) v->failed = true;
    return n;
}
int32_t plug_sync(bdrv_handle*) { return 0; }

// The adapter's control calls, but for the size: an image whose size is
// its disk's cannot be cut or grown to make room for seek=.
int vmdk2_ioctl(dev* d, bdrv_handle* h, int code, void* arg, size_t len) {
    if (code == BLOCK_SET_SIZE) {
        if (*static_cast<const int64_t*>(arg) == d->fsize) return 0;
        VPERROR_SET(&d->err, QZ_ERR_NOT_SUPPORTED, "%s", kNotInOrder);
        return -1;
    }
    return comm_plugin_ioctl(d, h, code, arg, len);
}

constexpr drv with_own_ioctl(drv d) {
    d.bdrv_ioctl = vmdk2_ioctl;
    // A ".vmdk" opened for writing goes to the writer before the image
    // readers see it.
    d.caps.probe_order = 2;
    return d;
}

extern const bd_plug_table vmdk2_table;

}  // namespace

const drv bdrv_vmdk2 = with_own_ioctl(bd_plug_drv(BD_TYPE_VMDK2, &vmdk2_table, "vmdk2", vmdk2_probe));

namespace {
const bd_plug_table vmdk2_table = {BD_PLUG_KIND, &bdrv_vmdk2, plug_open,  plug_close, plug_size, plug_sector_size,
                                   plug_info_type, plug_read, plug_write, plug_sync};
}  // namespace
