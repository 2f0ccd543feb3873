// The file driver over os_file.

#include "libblock/bdrv_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "libblock/block_drivers.h"
#include "liblog/log2.h"
#include "libpal/memory/chain_req.h"
#include "libpal/string/url.h"
#include "libpal/vfile/vfile.h"

namespace {

constexpr const char* kTag = BD_LOG_TAG;

struct os_file_closer {
    void operator()(os_file* f) const { (void)os_file_close(f); }
};
using os_file_ptr = std::unique_ptr<os_file, os_file_closer>;

struct file_handle final : bdrv_handle {
    os_file_ptr file;
    drv_info info;  // as the file layer reported it at open
    // End of the highest write (absolute); BLOCK_TRUNCATE_WRITTEN extends
    // the file to it.
    int64_t written_end = 0;
};

file_handle* fh(bdrv_handle* h) { return static_cast<file_handle*>(h); }

// The one place this driver turns errno into the device's error record.
void record_errno(dev* d, const char* func, int saved) {
    vperror_set(&d->err, __FILE__, __LINE__, func, os_verr_get(saved), "%s", os_errno_str(saved));
}

// A stream (pipe, FIFO, terminal) is read and written in order only: the
// file layer refuses a transfer anywhere but at its position with ESPIPE.
// Said in dd's words, with both positions.
void record_transfer_errno(dev* d, const char* func, os_file* f, int64_t off, int saved) {
    if (saved != ESPIPE || off < 0) {
        record_errno(d, func, saved);
        return;
    }
    vperror_set(&d->err, __FILE__, __LINE__, func, os_verr_get(saved),
                "cannot seek to offset %lld (the stream is at %lld): %s", static_cast<long long>(off),
                static_cast<long long>(os_file_offset(f)), os_errno_str(saved));
}

// Plain paths and file:// names only. A name of another scheme whose driver
// is not built or not registered (qzp://host/x, https://host/x) must not
// reach a local file through its path part.
int file_probe(std::string_view name, uint32_t, const bd_plug_table*) {
    return url_get_type(name) == URL_TYPE_FILE ? 0 : 1;
}

std::unique_ptr<bdrv_handle> file_open(const char* name, bd_ctx& ctx) {
    dev* d = ctx.d;
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0 || path[0] == '\0') {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
        return nullptr;
    }
    ctx.flags |= BD_O_SPARSE;
    // Every transfer of this driver is positional. With O_APPEND, Linux
    // writes at the end whatever offset pwrite is given, so an output opened
    // without truncation must not be opened for appending.
    os_file_ptr f(os_file_open_stop(path, ctx.flags & ~BD_O_APPEND, ctx.opts.stop_fd));
    if (f == nullptr) {
        int saved = errno;
        char shown[URL_BUF_SIZE];
        LOGV(kTag, "os_file_open [%s] error: %s\n", url_mask_secrets(path, shown), os_errno_str(saved));
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_file_open", os_verr_get(saved), "%s", os_errno_str(saved));
        return nullptr;
    }
    drv_info info;
    if (os_file_ioctl(f.get(), OS_FILE_GET_INFO, &info, sizeof info) != 0) {
        int saved = errno;
        LOGE(kTag, "OS_FILE_GET_INFO error: %s\n", os_errno_str(saved));
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_file_open", os_verr_get(saved), "%s", os_errno_str(saved));
        return nullptr;
    }
    // Time-outs matter for devices and pipes; the layer put both in the name.
    (void)os_file_read_timeout(f.get(), url_get_query_int(name, "read_timeout", BD_READ_TIMEOUT) * 1000);
    (void)os_file_write_timeout(f.get(), url_get_query_int(name, "write_timeout", BD_WRITE_TIMEOUT) * 1000);

    std::unique_ptr<file_handle> h;
    try {
        h = std::make_unique<file_handle>();
    } catch (const std::bad_alloc&) {
        VPERROR_SET(&d->err, QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    h->file = std::move(f);
    h->info = info;
    if (d->sector_size == 0) d->sector_size = info.sector_size;
    d->fsize = info.size;
    d->drv_pos = true;
    return h;
}

int file_close(std::unique_ptr<bdrv_handle> h) {
    auto* f = fh(h.get());
    bool ok = os_file_close(f->file.release());
    return ok ? 0 : -1;
}

int64_t file_read(dev* d, bdrv_handle* h, int64_t off, void* buf, size_t len) {
    os_file* f = fh(h)->file.get();
    int64_t n = off == -1 ? os_file_read(f, buf, len) : os_file_pread(f, buf, len, off);
    if (n < 0) {
        record_transfer_errno(d, "bdrv_file_read", f, off, errno);
        return -1;
    }
    return n;
}

int64_t file_write(dev* d, bdrv_handle* h, int64_t off, const void* buf, size_t len) {
    file_handle* fhd = fh(h);
    os_file* f = fhd->file.get();
    int64_t start = off;
    if (off == -1) {
        start = os_file_offset(f);
        if (start < 0) {
            record_errno(d, "bdrv_file_write", errno);
            return -1;
        }
    }
    int64_t n = off == -1 ? os_file_write(f, buf, len) : os_file_pwrit(f, buf, len, off);
    if (n < 0) {
        record_transfer_errno(d, "bdrv_file_write", f, off, errno);
        return -1;
    }
    fhd->written_end = std::max(fhd->written_end, start + n);
    return n;
}

int64_t file_size(dev* d, bdrv_handle* h) {
    int64_t n = os_file_size(fh(h)->file.get());
    if (n < 0) {
        record_errno(d, "bdrv_file_size", errno);
        return -1;
    }
    return n;
}

// Runs a chained request. Its offsets are the ones bd_pread and bd_pwrite
// take (relative to the volume window; the layer passes control arguments
// through untranslated), and each entry goes through those very calls: a
// chained transfer must give the same bytes as the same ranges moved one
// by one, so it gets the window, the sector cipher and the driver's own
// bookkeeping (the highest write for BLOCK_TRUNCATE_WRITTEN) the same way.
int chain_exec(dev* d, int code, const bd_chain_args& a) {
    if ((a.req == nullptr && a.req_len != 0) || (a.res == nullptr && a.res_size != 0) ||
        a.req_len > static_cast<uint64_t>(SIZE_MAX) || a.res_size > static_cast<uint64_t>(SIZE_MAX)) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
        return -1;
    }
    file_chain_fns fns;
    fns.pread = [d](void* buf, size_t len, int64_t off) { return bd_pread(d, buf, len, off); };
    std::vector<uint8_t> scratch;
    fns.pwrite = [d, &scratch](const void* buf, size_t len, int64_t off) -> int64_t {
        // bd_pwrite encrypts its buffer in place when the device has a
        // cipher; the request is the caller's and stays as it was.
        if (!d->cipher) return bd_pwrite(d, const_cast<void*>(buf), len, off);
        scratch.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
        return bd_pwrite(d, scratch.data(), len, off);
    };
    // bd_pread and bd_pwrite have filled the device's record already.
    fns.last_error = [d](vperror* errp) {
        if (errp != &d->err) vperror_copy(errp, &d->err);
    };
    std::span<const uint8_t> req{static_cast<const uint8_t*>(a.req), static_cast<size_t>(a.req_len)};
    std::span<uint8_t> res{static_cast<uint8_t*>(a.res), static_cast<size_t>(a.res_size)};
    // Results never exceed CHAIN_RES_MAX bytes, so the count fits the
    // control call's int.
    int64_t n = code == BLOCK_CHAIN_READ ? file_chain_cpread_buf(fns, req, res, &d->err)
                                         : file_chain_cpwrite_buf(fns, req, res, &d->err);
    return n < 0 ? -1 : static_cast<int>(n);
}

int file_ioctl(dev* d, bdrv_handle* h, int code, void* arg, size_t len) {
    file_handle* fhd = fh(h);
    os_file* f = fhd->file.get();
    switch (code) {
    case BLOCK_FLUSH:
        if (os_file_fsync(f) != 0) break;
        return 0;
    case BLOCK_SET_OFFSET: {
        // A stream moves on by reading: it may end before the offset.
        const int64_t want = *static_cast<int64_t*>(arg);
        const int64_t at = os_file_seek(f, want, SEEK_SET);
        if (at < 0) break;
        if (at != want) {
            VPERROR_SET(&d->err, QZ_ERR_EOF, "the stream ends at byte %lld", static_cast<long long>(at));
            return -1;
        }
        return 0;
    }
    case BLOCK_SET_SIZE:
        if (os_file_ftruncate(f, *static_cast<int64_t*>(arg)) != 0) break;
        return 0;
    case BLOCK_TRUNCATE_WRITTEN: {
        // Gives a sparse output the length its skipped zero tail stands
        // for. It only extends: a file opened without truncation keeps what
        // lies behind the highest write (a copy into the middle of an
        // existing file must not cut off its tail, and a job that wrote
        // nothing must not empty it).
        // The stored length, not the file layer's size: in sparse mode that
        // already counts the skipped tail. Devices have nothing to extend.
        struct stat st {};
        if (os_file_ioctl(f, OS_FILE_GET_STAT, &st, sizeof st) != 0) {
            if (errno == ENOTTY) return 0;  // a stream: no length to set
            break;
        }
        if (!S_ISREG(st.st_mode) || st.st_size >= fhd->written_end) return 0;
        if (os_file_ftruncate(f, fhd->written_end) != 0) break;
        return 0;
    }
    case BLOCK_GET_PACK:
        *static_cast<int32_t*>(arg) = 0;
        return 0;
    case BLOCK_CHAIN_READ:
    case BLOCK_CHAIN_WRITE:
        return chain_exec(d, code, *static_cast<bd_chain_args*>(arg));
    case BLOCK_GET_DRV_INFO: {
        auto* di = static_cast<drv_info*>(arg);
        int64_t pos = os_file_offset(f);
        if (pos < 0 && errno != ESPIPE) break;
        if (pos < 0) pos = 0;  // pipes and standard streams have no position
        int64_t size = file_size(d, h);
        if (size < 0) return -1;
        *di = drv_info{};
        di->info_type = fhd->info.info_type;
        di->size = size;
        di->pos = pos;
        di->sector_size = d->sector_size;
        std::memcpy(di->desc, fhd->info.desc, sizeof di->desc);
        di->desc[sizeof di->desc - 1] = '\0';
        return 0;
    }
    default:
        VPERROR_SET(&d->err, QZ_ERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
    record_errno(d, "bdrv_file_ioctl", errno);
    return -1;
}

}  // namespace

int64_t bdrv_file_offset(bdrv_handle* h) { return os_file_offset(fh(h)->file.get()); }

const drv bdrv_file = {
    BD_TYPE_FILE, nullptr,    "file",     file_probe, file_open, file_close,
    file_read,    nullptr,    file_write, nullptr,    file_size, file_ioctl,
    {.local_file = true, .probe_order = 11},
};
