// The "vmdk2" driver: ".vmdk" targets opened for writing become
// stream-optimized VMDK images (libvmdk), through the plug-table adapter.

#include <algorithm>
#include <cctype>
#include <new>
#include <utility>

#include "libblock/block_drivers.h"
#include "libblock/plugin.h"
#include "libpal/string/url.h"
#include "libvmdk/vmdk.h"

namespace {

struct vmdk_handle final : bdrv_handle {
    vmdk_ctx* ctx = nullptr;  // released by vmdk_close, whose result the close reports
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
                                       const char*) {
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
    h->ctx = vmdk_open(full.c_str(), flags, errp);
    if (h->ctx == nullptr) return nullptr;
    return h;
}

int plug_close(std::unique_ptr<bdrv_handle> h) {
    vmdk_ctx* c = std::exchange(vh(h.get())->ctx, nullptr);
    return vmdk_close(c);
}

int64_t plug_size(bdrv_handle* h) { return vmdk_size(vh(h)->ctx); }
int32_t plug_sector_size(bdrv_handle*) { return 512; }
int32_t plug_info_type(bdrv_handle* h) { return vmdk_finished(vh(h)->ctx) ? DRV_INFO_DISK : DRV_INFO_REG; }
int32_t plug_read(bdrv_handle*, void*, int32_t, int64_t) { return 0; }
int32_t plug_write(bdrv_handle* h, const void* buf, int32_t len, int64_t off) {
    return static_cast<int32_t>(vmdk_pwrite(vh(h)->ctx, buf, static_cast<size_t>(len), off));
}
int32_t plug_sync(bdrv_handle*) { return 0; }

extern const bd_plug_table vmdk2_table;

}  // namespace

const drv bdrv_vmdk2 = bd_plug_drv(BD_TYPE_VMDK2, &vmdk2_table, "vmdk2", vmdk2_probe);

namespace {
const bd_plug_table vmdk2_table = {BD_PLUG_KIND, &bdrv_vmdk2, plug_open,  plug_close, plug_size, plug_sector_size,
                                   plug_info_type, plug_read, plug_write, plug_sync};
}  // namespace
