// The "aff4" driver: AFF4 containers read through libaff4 (the AFF4_* C
// entry points), loaded at run time.
//
// The library is looked for once, at the first open, by its usual file name
// "libaff4.so" ($QZ_LIB_AFF4 replaces the name). A library that is missing
// or lacks an entry point makes every open fail with "libaff4 init failed";
// nothing else is affected. The loader's state is written once under its
// once-flag and read-only afterwards. A container handle is used by one
// thread at a time (the layer's rule for a device).

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "libblock/block_drivers.h"
#include "liblog/log2.h"
#include "libpal/os/errno_text.h"
#include "libpal/string/url.h"

namespace {

constexpr const char* kTag = BD_LOG_TAG;

struct aff4_lib {
    bool usable = false;
    const char* (*version)() = nullptr;
    void (*init)() = nullptr;
    int (*open)(const char* path) = nullptr;
    void (*close)(int handle) = nullptr;
    uint64_t (*object_size)(int handle) = nullptr;
    int (*read)(int handle, uint64_t offset, void* buf, int len) = nullptr;
};

template <class F>
bool sym(void* lib, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(lib, name));
    return *out != nullptr;
}

const aff4_lib& library() {
    static aff4_lib lib;
    static std::once_flag once;
    std::call_once(once, [] {
        const char* name = std::getenv("QZ_LIB_AFF4");
        if (name == nullptr || *name == '\0') name = "libaff4.so";
        void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            const char* why = dlerror();
            LOGD(kTag, "os_dlopen2 %s error: %s\n", name, why != nullptr ? why : "");
            return;
        }
        if (!sym(h, "AFF4_version", &lib.version)) {
            LOGE(kTag, "os_dlsym AFF4_version failed\n");
            return;
        }
        LOGD(kTag, "aff4_version=[%s]\n", lib.version());
        if (!sym(h, "AFF4_init", &lib.init)) {
            LOGE(kTag, "os_dlsym AFF4_init failed\n");
            return;
        }
        lib.init();
        if (!sym(h, "AFF4_open", &lib.open) || !sym(h, "AFF4_close", &lib.close) ||
            !sym(h, "AFF4_object_size", &lib.object_size) || !sym(h, "AFF4_read", &lib.read)) {
            LOGE(kTag, "os_dlsym AFF4_open ... failed\n");
            return;
        }
        lib.usable = true;
    });
    return lib;
}

struct aff4_handle final : bdrv_handle {
    int h = -1;
    ~aff4_handle() override {
        if (h >= 0) library().close(h);
    }
};

void record_errno(dev* d, const char* func, int saved) {
    vperror_set(&d->err, __FILE__, __LINE__, func, os_verr_get(saved), "%s", os_errno_str(saved));
}

int aff4_probe(std::string_view name, uint32_t, const bd_plug_table*) {
    return bd_local_path_has_ext(name, ".aff4") ? 0 : 1;
}

std::unique_ptr<bdrv_handle> aff4_open(const char* name, bd_ctx& ctx) {
    dev* d = ctx.d;
    LOGD(kTag, "==>\n");
    if ((ctx.flags & 7) != BD_O_RDONLY) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_aff4_open", QZ_ERR_FAIL, "Only read-only operations are supported");
        return nullptr;
    }
    const aff4_lib& lib = library();
    if (!lib.usable) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_aff4_open", QZ_ERR_FAIL, "libaff4 init failed\n");
        return nullptr;
    }
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0 || path[0] == '\0') {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
        return nullptr;
    }
    std::unique_ptr<aff4_handle> h;
    try {
        h = std::make_unique<aff4_handle>();
    } catch (const std::bad_alloc&) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_aff4_open", QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    errno = 0;
    h->h = lib.open(path);
    int saved = errno;
    LOGD(kTag, "open [%s] h=%d errno=%d\n", path, h->h, saved);
    if (h->h < 0) {
        record_errno(d, "bdrv_aff4_open", saved != 0 ? saved : EIO);
        return nullptr;
    }
    uint64_t size = lib.object_size(h->h);
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_aff4_open", QZ_ERR_FAIL, "object size %llu beyond the largest offset",
                    static_cast<unsigned long long>(size));
        return nullptr;
    }
    d->fsize = static_cast<int64_t>(size);
    return h;
}

int aff4_close(std::unique_ptr<bdrv_handle>) { return 0; }

int64_t aff4_read(dev* d, bdrv_handle* hb, int64_t off, void* buf, size_t len) {
    if (off >= d->fsize) return 0;
    // The library counts in int: a larger request is answered in part.
    int n = static_cast<int>(std::min<int64_t>({static_cast<int64_t>(std::min<size_t>(len, INT_MAX)),
                                                d->fsize - off, INT_MAX & ~0xFFF}));
    if (n == 0) return 0;
    errno = 0;
    int got = library().read(static_cast<aff4_handle*>(hb)->h, static_cast<uint64_t>(off), buf, n);
    if (got < 0) {
        int saved = errno;
        record_errno(d, "bdrv_aff4_read", saved != 0 ? saved : EIO);
        return -1;
    }
    return got;
}

int64_t aff4_size(dev* d, bdrv_handle*) { return d->fsize; }

int aff4_ioctl(dev* d, bdrv_handle*, int code, void* arg, size_t) {
    return bd_image_ioctl(d, code, arg, DRV_INFO_NOFILE, "aff4");
}

}  // namespace

const drv bdrv_aff4 = {
    BD_TYPE_AFF4, nullptr, "aff4",  aff4_probe, aff4_open, aff4_close,
    aff4_read,    nullptr, nullptr, nullptr,    aff4_size, aff4_ioctl,
    {.local_file = true, .probe_order = 1},
};
