// Memory disk drivers: "mem" (dev://umem_disk, pages in this process) and
// "kmem" (dev://kmem_disk, a disk the kernel would hold; this platform has
// none, so the driver checks the size against physical memory and answers
// only the first-sector read that identifies it).

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "libblock/block_drivers.h"
#include "libblock/mem_disk.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"

namespace {

constexpr const char* kTag = BD_LOG_TAG;

// True when the name is of the dev type and its whole host equals `want`, ignoring case: UMEM_DISK
// matches umem_disk, umem_disk2 does not.
bool host_is(std::string_view name, std::string_view want) {
    if (url_get_type(name) != URL_TYPE_DEV) return false;
    char host[URL_PART_SIZE];
    if (url_get_host(name, host) != 0) return false;
    std::string_view h(host);
    // The lengths are compared first because std::equal walks `want` for as long as `h` lasts and
    // would run past the end of a shorter one.
    return h.size() == want.size() &&
           std::equal(h.begin(), h.end(), want.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The `size` parameter: bytes with suffixes, or below 100 a percentage of
// physical memory (the caller applies that). Values beyond int64 count as
// unreadable.
int64_t size_param(const char* name) {
    // 0 is both the default and the answer for an unreadable value, so callers need a single test,
    // size <= 0. The second lookup below just decides whether there is a text worth logging.
    uint64_t v = url_get_query_size(name, "size", 0);
    if (v > static_cast<uint64_t>(INT64_MAX)) return 0;
    if (v == 0) {
        char text[URL_PART_SIZE];
        if (url_get_query_str(name, "size", "", text) == 0)
            LOGE(kTag, "size=[%s] is not a size (bytes with k/M/G/T suffixes, or a percentage below 100)\n", text);
    }
    return static_cast<int64_t>(v);
}

// Bytes of a request that lie on the disk. With fsize 1000, offset 900 and len 200 give 100;
// offset 1000 gives 0. len is capped at INT64_MAX before the cast so that a huge size_t cannot
// turn negative.
int64_t clip(const dev* d, int64_t off, size_t len) {
    if (off >= d->fsize) return 0;
    return std::min<int64_t>(static_cast<int64_t>(std::min<uint64_t>(len, INT64_MAX)), d->fsize - off);
}

// ---- "mem" ------------------------------------------------------------------

struct mem_handle final : bdrv_handle {
    std::unique_ptr<mem_disk> disk;
};

int mem_probe(std::string_view name, uint32_t, const bd_plug_table*) { return host_is(name, "umem_disk") ? 0 : 1; }

// Each failure records its reason in d->err and returns null. d->fsize is set last, once the disk
// exists, so a failed open leaves it as it was.
std::unique_ptr<bdrv_handle> mem_open(const char* name, bd_ctx& ctx) {
    dev* d = ctx.d;
    int64_t size = size_param(name);
    if (size <= 0) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_mem_open", QZ_ERR_FAIL, "failed to get mem disk size");
        return nullptr;
    }
    // 1 to 99 is a percentage, 100 and up is bytes. With 8 GiB of memory, size=25 gives 2 GiB,
    // while size=100 is a disk of 100 bytes.
    if (size < 100) {
        int64_t phys = os_phys_mem_size();
        // A product below 100 would divide down to a size of 0. This also catches a physical size
        // reported as 0.
        if (size * phys < 100) {
            vperror_set(&d->err, __FILE__, __LINE__, "bdrv_mem_open", QZ_ERR_FAIL, "failed to get kmem disk size");
            return nullptr;
        }
        size = size * phys / 100;
    }
    std::unique_ptr<mem_handle> h;
    try {
        h = std::make_unique<mem_handle>();
    } catch (const std::bad_alloc&) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_mem_open", QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    h->disk = mem_disk_alloc(size);
    if (h->disk == nullptr) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_mem_open", QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    d->fsize = size;
    return h;
}

// The handle is taken by value, so it and the mem_disk it owns are destroyed on return, and the
// contents are lost.
int mem_close(std::unique_ptr<bdrv_handle> h) { return 0; }

// A read across the end is shortened by clip, and one at or past the end returns 0, the
// end-of-data answer.
int64_t mem_read(dev* d, bdrv_handle* h, int64_t off, void* buf, size_t len) {
    int64_t n = clip(d, off, len);
    if (n == 0) return 0;
    return mem_disk_read(*static_cast<mem_handle*>(h)->disk, buf, static_cast<size_t>(n), off);
}

int64_t mem_write(dev* d, bdrv_handle* h, int64_t off, const void* buf, size_t len) {
    // Tested before the end check, so an empty write at the end of the disk succeeds instead of
    // reporting a full disk.
    if (len == 0) return 0;
    // The disk cannot grow: a write at its end fails as on a full disk (a
    // write across the end stores what fits and answers that count).
    if (off >= d->fsize) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_mem_write", QZ_ERR_DISK_FULL,
                    "No space left on device: offset=%lld is past the end of the memory disk (%lld bytes)",
                    static_cast<long long>(off), static_cast<long long>(d->fsize));
        return -1;
    }
    int64_t n = clip(d, off, len);
    // n can be less than len: with 1000 bytes, writing 200 at offset 900 stores 100 and returns
    // 100, and the caller has to notice the short count.
    int64_t w = mem_disk_write(*static_cast<mem_handle*>(h)->disk, buf, static_cast<size_t>(n), off);
    if (w < 0) vperror_set(&d->err, __FILE__, __LINE__, "bdrv_mem_write", QZ_ERR_NOMEM, "Memory allocation failed.");
    return w;
}

int64_t mem_size(dev* d, bdrv_handle*) { return d->fsize; }

// Fills the info answer for both drivers. The structure is reset first, so fields not set here
// hold their defaults and not what the caller left there; `self` is the driver name shown in the
// description.
int nofile_info(dev* d, void* arg, const char* self) {
    auto* di = static_cast<drv_info*>(arg);
    *di = drv_info{};
    di->info_type = DRV_INFO_NOFILE;
    di->size = d->fsize;
    di->sector_size = d->sector_size;
    std::snprintf(di->desc, sizeof di->desc, "bd_type=%s", self);
    return 0;
}

int mem_ioctl(dev* d, bdrv_handle*, int code, void* arg, size_t) {
    switch (code) {
    case BLOCK_GET_PACK:
        *static_cast<int32_t*>(arg) = 0;
        return 0;
    case BLOCK_GET_DRV_INFO:
        return nofile_info(d, arg, "mem");
    case BLOCK_FLUSH:
        // Every write is in the pages already: nothing is left to flush.
        return 0;
    default:
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_mem_ioctl", QZ_ERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
}

// ---- "kmem" -----------------------------------------------------------------

struct kmem_handle final : bdrv_handle {};

int kmem_probe(std::string_view name, uint32_t, const bd_plug_table*) { return host_is(name, "kmem_disk") ? 0 : 1; }

// Same reading of the size as in mem_open, but nothing is allocated for data: the size is checked
// against physical memory and kept in d->fsize.
std::unique_ptr<bdrv_handle> kmem_open(const char* name, bd_ctx& ctx) {
    dev* d = ctx.d;
    int64_t size = size_param(name);
    if (size <= 0) {
        LOGE(kTag, "failed to get mem disk size\n");
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_kmem_open", QZ_ERR_FAIL, "failed to get mem disk size");
        return nullptr;
    }
    int64_t phys = os_phys_mem_size();
    if (phys == 0) {
        LOGE(kTag, "failed to get phy memory size\n");
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_kmem_open", QZ_ERR_FAIL, "failed to get phy memory size");
        return nullptr;
    }
    if (size < 100) {
        LOGD(kTag, "memory Percentage mode\n");
        // At most 99 percent of physical memory, so this branch needs no upper check. A size given
        // in bytes may equal physical memory but not exceed it.
        size = phys * size / 100;
    } else if (size > phys) {
        LOGE(kTag, "size=%lld avail=%lld size need <= avail\n", static_cast<long long>(size),
             static_cast<long long>(phys));
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_kmem_open", QZ_ERR_NOMEM, "size=%lld avail=%lld size need <= avail",
                    static_cast<long long>(size), static_cast<long long>(phys));
        return nullptr;
    }
    d->fsize = size;
    try {
        return std::make_unique<kmem_handle>();
    } catch (const std::bad_alloc&) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_kmem_open", QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
}

int kmem_close(std::unique_ptr<bdrv_handle>) { return 0; }

// Only the identifying read of the first sector is answered. It hands back
// zeros rather than whatever the caller's buffer held, so no stale memory
// passes for disk data.
int64_t kmem_read(dev* d, bdrv_handle*, int64_t off, void* buf, size_t len) {
    // Nothing asked, or nothing there: 0, as for every driver.
    if (len == 0 || off >= d->fsize) return 0;
    // Both the offset and the length must match: with 512-byte sectors, a read of 1024 bytes at
    // offset 0 is refused like one at offset 512.
    if (off == 0 && len == static_cast<size_t>(d->sector_size)) {
        std::memset(buf, 0, len);
        return static_cast<int64_t>(len);
    }
    vperror_set(&d->err, __FILE__, __LINE__, "bdrv_kmem_read", QZ_ERR_NOT_SUPPORTED,
                "kmem_disk has no backing store: only its first sector can be read");
    return -1;
}

int64_t kmem_write(dev* d, bdrv_handle*, int64_t, const void*, size_t) {
    vperror_set(&d->err, __FILE__, __LINE__, "bdrv_kmem_write", QZ_ERR_NOT_SUPPORTED, "kmem_disk has no backing store: not writable");
    return -1;
}

// There is no flush case here, unlike in mem_ioctl, so BLOCK_FLUSH ends in the default branch and
// fails as not supported.
int kmem_ioctl(dev* d, bdrv_handle*, int code, void* arg, size_t) {
    switch (code) {
    case BLOCK_GET_PACK:
        *static_cast<int32_t*>(arg) = 0;
        return 0;
    case BLOCK_GET_DRV_INFO:
        return nofile_info(d, arg, "kmem");
    default:
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_kmem_ioctl", QZ_ERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
}

}  // namespace

// Lends out the disk behind an open "mem" device, or null for a null, closed or other device. The
// driver comparison has to come before the cast, since it is what proves the handle is a
// mem_handle. The handle keeps ownership, so the pointer is good only until the device is closed.
const mem_disk* bdrv_mem_disk(const dev* d) {
    if (d == nullptr || d->drv != &bdrv_mem || d->handle == nullptr) return nullptr;
    return static_cast<const mem_handle*>(d->handle.get())->disk.get();
}

const drv bdrv_mem = {
    BD_TYPE_MEM, nullptr, "mem",     mem_probe, mem_open, mem_close,
    mem_read,    nullptr, mem_write, nullptr,   mem_size, mem_ioctl,
    {.in_memory = true, .probe_order = 10},
};

// mem_size serves here too, because it reads nothing but d->fsize and never touches the handle.
const drv bdrv_kmem = {
    BD_TYPE_KMEM, nullptr, "kmem",     kmem_probe, kmem_open, kmem_close,
    kmem_read,    nullptr, kmem_write, nullptr,    mem_size,  kmem_ioctl,
    {.no_cipher = "KMEM_DISK Unsupported encryption", .partition_scan = false, .probe_order = 9},
};
