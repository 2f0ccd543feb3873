// Hash, byte-count and pattern-write routing: local devices get the engines
// of libpal/tframe reading through bd_pread of the device (so the volume
// window and the cipher apply), a remote device does the work on its server
// unless the caller asks for local work.

#include <algorithm>
#include <cstring>
#include <memory>

#include "libblock/block.h"
#include "libblock/block_drivers.h"
#include "libblock/block_jobs.h"
#include "libpal/memory/aligned_buf.h"
#include "libpal/memory/memory_random.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

// The services the device holds (block.h declares them opaque).
struct bd_hash_job {
    file_hash_ptr engine;
};

struct bd_bcount_job {
    file_bcount_ptr engine;
};

// Invariant: buf.size() > 0 and, for fill < 256, buf holds that byte
// wherever the previous piece did not get encrypted in place.
struct bd_pwx_state {
    int32_t fill = 0;  // 0..255 a byte value, 256 random bytes
    dev* owner = nullptr;
    aligned_buf buf;
    // bd_pwrite of the owner, so that the cipher and the window apply.
    int64_t (*write)(dev* d, void* buf, size_t len, int64_t off) = bd_pwrite;
    // Random fill: a stream of its own, seeded from the system when the
    // writer is set up, so that no two wipes write the same bytes.
    memory_random_gen random;
};

namespace {

constexpr int32_t kFillRandom = 256;

template <class T>
void release(T* p) {
    std::unique_ptr<T> owned(p);
}

template <class T>
bd_service_ptr<T> hold(std::unique_ptr<T> p) {
    return bd_service_ptr<T>(p.release(), release<T>);
}

// The engines' read and error callbacks: relative offsets through the layer.
int64_t dev_read(void* user, void* buf, size_t len, int64_t off) {
    return bd_pread(static_cast<dev*>(user), buf, len, off);
}

void dev_read_error(void* user, vperror* errp) { vperror_copy(errp, &static_cast<dev*>(user)->err); }

bool remote_hash(const dev* d) { return d->drv->caps.remote_jobs && !d->hash_local; }
bool remote_count(const dev* d) { return d->drv->caps.remote_jobs && !d->bcount_local; }

// The range checks every calculation shares. -1 ("the current position")
// has no meaning for a range, and nor has any other negative offset.
int check_range(dev* d, int64_t off, int64_t len) {
    if (off < 0) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
        return -1;
    }
    if (len < 0 || off > INT64_MAX - len) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "range offset=%lld len=%lld is not a byte range",
                    static_cast<long long>(off), static_cast<long long>(len));
        return -1;
    }
    return 0;
}

// Remote records carry absolute offsets. The control call answers 0 or -1
// and has no room for a count: success stands for the whole range.
int64_t remote_cal(dev* d, int code, int64_t off, int64_t len, std::span<char> text) {
    if (off > INT64_MAX - d->vol_start) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "offset=%lld beyond the largest position", static_cast<long long>(off));
        return -1;
    }
    bd_job_cal_args a{off + d->vol_start, len, text.data(), text.size()};
    return bd_ioctl(d, code, &a, sizeof a) < 0 ? -1 : len;
}

int check_fill(dev* d, int32_t fill) {
    if (fill < 0 || fill > kFillRandom) {
        // An unfilled buffer would put whatever the heap held onto the disk.
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "fill value %d out of range 0-%d (0-255 a byte value, 256 random bytes)",
                    fill, kFillRandom);
        return -1;
    }
    return 0;
}

}  // namespace

// ---- Hash ------------------------------------------------------------------

int bd_hash_init(dev* d, const bd_hash_req& req) {
    if (d == nullptr) return -1;
    d->hash_local = req.force_local != 0;
    if (remote_hash(d)) {
        bd_hash_req r = req;
        return bd_ioctl(d, BLOCK_HASH_INIT, &r, sizeof r);
    }
    int64_t size = bd_size(d);
    if (size < 0) return -1;
    // The old engine goes first: its threads and buffers are not needed any more.
    d->hash_job.reset();
    file_hash_param p;
    p.algos = req.algos;
    p.read = dev_read;
    p.user = d;
    p.on_error = dev_read_error;
    p.errp = &d->err;  // bd_close releases the job before the device
    p.size = size;
    p.block_len = req.block_len;
    p.bs_count = req.bs_count;
    p.use_pool = req.use_pool != 0;
    p.state_text = req.saved_state;
    std::unique_ptr<bd_hash_job> job;
    try {
        job = std::make_unique<bd_hash_job>();
    } catch (const std::bad_alloc&) {
        VPERROR_SET(&d->err, QZ_ERR_NOMEM, "Memory allocation failed.");
        return -1;
    }
    job->engine.reset(file_hash_open(p, &d->err));
    if (!job->engine) return -1;
    d->hash_job = hold(std::move(job));
    return 0;
}

namespace {

file_hash* local_hash(dev* d) {
    if (!d->hash_job) {
        VPERROR_SET(&d->err, QZ_ERR_CALL_ORDER, "no hash job on this device (bd_hash_init first)");
        return nullptr;
    }
    return d->hash_job->engine.get();
}

}  // namespace

int64_t bd_hash_cal(dev* d, int64_t off, int64_t len, std::span<char> text) {
    if (d == nullptr) return -1;
    if (check_range(d, off, len) != 0) return -1;
    if (remote_hash(d)) return remote_cal(d, BLOCK_HASH_CAL, off, len, text);
    file_hash* h = local_hash(d);
    if (h == nullptr) return -1;
    const int64_t n = file_hash_cal(h, off, len);
    if (n < 0) return -1;
    if (!text.empty() && file_hash_state_text(h, text) < 0) {
        VPERROR_SET(&d->err, QZ_ERR_BUF_SMALL, "state text does not fit in %zu bytes", text.size());
        return -1;
    }
    return n;
}

int bd_hash_get(dev* d, uint32_t bit, std::span<uint8_t> out) {
    if (d == nullptr) return -1;
    if (remote_hash(d)) {
        bd_job_get_args a{bit, out.data(), out.size()};
        return bd_ioctl(d, BLOCK_HASH_GET, &a, sizeof a);
    }
    file_hash* h = local_hash(d);
    if (h == nullptr) return -1;
    int n = file_hash_digest(h, bit, out);
    if (n < 0)
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "no digest 0x%x in %zu bytes (not selected, or the buffer is too small)",
                    bit, out.size());
    return n;
}

int bd_hash_bs_get(dev* d, std::span<char> out) {
    if (d == nullptr) return -1;
    if (out.empty()) return 0;
    if (remote_hash(d)) {
        bd_job_get_args a{0, out.data(), out.size()};
        return bd_ioctl(d, BLOCK_HASH_BS_GET, &a, sizeof a);
    }
    file_hash* h = local_hash(d);
    if (h == nullptr) return -1;
    if (file_hash_block_records(h, out) < 0) {
        VPERROR_SET(&d->err, QZ_ERR_BUF_SMALL, "block digests do not fit in %zu bytes", out.size());
        return -1;
    }
    return 0;
}

// ---- Byte count --------------------------------------------------------------

int bd_count_init(dev* d, const bd_count_req& req) {
    if (d == nullptr) return -1;
    d->bcount_local = req.force_local != 0;
    if (remote_count(d)) {
        bd_count_req r = req;
        return bd_ioctl(d, BLOCK_COUNT_INIT, &r, sizeof r);
    }
    d->bcount_job.reset();
    file_bcount_param p;
    p.read = dev_read;
    p.user = d;
    p.on_error = dev_read_error;
    p.errp = &d->err;
    p.block_len = req.block_len;
    p.use_pool = req.use_pool != 0;
    p.counts_text = req.saved_totals;
    std::unique_ptr<bd_bcount_job> job;
    try {
        job = std::make_unique<bd_bcount_job>();
    } catch (const std::bad_alloc&) {
        VPERROR_SET(&d->err, QZ_ERR_NOMEM, "Memory allocation failed.");
        return -1;
    }
    job->engine.reset(file_bcount_open(p, &d->err));
    if (!job->engine) return -1;
    d->bcount_job = hold(std::move(job));
    return 0;
}

int64_t bd_count_cal(dev* d, int64_t off, int64_t len, std::span<char> text) {
    if (d == nullptr) return -1;
    if (check_range(d, off, len) != 0) return -1;
    if (remote_count(d)) return remote_cal(d, BLOCK_COUNT_CAL, off, len, text);
    if (!d->bcount_job) {
        VPERROR_SET(&d->err, QZ_ERR_CALL_ORDER, "no byte-count job on this device (bd_count_init first)");
        return -1;
    }
    file_bcount* c = d->bcount_job->engine.get();
    const int64_t n = file_bcount_cal(c, off, len);
    if (n < 0) return -1;
    if (!text.empty() && file_bcount_text(c, text) < 0) {
        VPERROR_SET(&d->err, QZ_ERR_BUF_SMALL, "totals text does not fit in %zu bytes", text.size());
        return -1;
    }
    return n;
}

// ---- Pattern writer --------------------------------------------------------------

int bd_pwx_init_local(dev* d, const bd_pwritex_init_args& a) {
    if (check_fill(d, a.fill) != 0) return -1;
    if (a.buf_len <= 0) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "pattern buffer length %lld must be more than 0",
                    static_cast<long long>(a.buf_len));
        return -1;
    }
    // The old buffer goes first so that two large ones never coexist.
    d->pwx.reset();
    std::unique_ptr<bd_pwx_state> w;
    try {
        w = std::make_unique<bd_pwx_state>();
    } catch (const std::bad_alloc&) {
        VPERROR_SET(&d->err, QZ_ERR_NOMEM, "Memory allocation failed.");
        return -1;
    }
    w->buf = aligned_buf(static_cast<size_t>(a.buf_len));
    if (w->buf.empty()) {
        VPERROR_SET(&d->err, QZ_ERR_NOMEM, "Memory allocation failed.");
        return -1;
    }
    w->fill = a.fill;
    w->owner = d;
    if (a.fill < kFillRandom) std::memset(w->buf.data(), a.fill, w->buf.size());
    d->pwx = hold(std::move(w));
    return 0;
}

int bd_pwx_exec_local(dev* d, const bd_pwritex_args& a) {
    if (check_range(d, a.off, a.len) != 0) return -1;
    bd_pwx_state* w = d->pwx.get();
    if (w == nullptr) {
        VPERROR_SET(&d->err, QZ_ERR_CALL_ORDER, "no pattern on this device (BLOCK_PWRITEX_INIT first)");
        return -1;
    }
    // bd_pwrite encrypts the buffer in place, so on a device with a cipher
    // the buffer holds ciphertext after every piece: a byte pattern has to be
    // laid down again, or the next piece would write the ciphertext's
    // encryption.
    const bool refill_byte = d->cipher != nullptr && w->fill < kFillRandom;
    int64_t done = 0;
    while (done < a.len) {
        const size_t piece = static_cast<size_t>(std::min<int64_t>(a.len - done, static_cast<int64_t>(w->buf.size())));
        if (w->fill == kFillRandom)
            w->random.fill(w->buf.data(), piece);
        else if (refill_byte)
            std::memset(w->buf.data(), w->fill, piece);
        const int64_t at = a.off + done;
        int64_t n = w->write(d, w->buf.data(), piece, at);
        if (n < 0) return -1;
        // A short piece cannot simply be continued: with a cipher its tail is
        // already encrypted in the buffer. The range is not wiped: say so.
        if (static_cast<size_t>(n) != piece) {
            VPERROR_SET(&d->err, QZ_ERR_WRITE, "pattern write at offset=%lld wrote %lld of %zu bytes",
                        static_cast<long long>(at), static_cast<long long>(n), piece);
            return -1;
        }
        done += n;
    }
    return 0;
}

int bd_pwritex_init(dev* d, int32_t fill, int64_t buf_len) {
    if (d == nullptr) return -1;
    // Refused here as well, so that a remote service never sees the value.
    if (check_fill(d, fill) != 0) return -1;
    bd_pwritex_init_args a{fill, buf_len};
    return bd_ioctl(d, BLOCK_PWRITEX_INIT, &a, sizeof a);
}

int64_t bd_pwritex(dev* d, int32_t tag, int64_t len, int64_t off) {
    if (d == nullptr) return -1;
    if (off == -1) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
        return -1;
    }
    // The control call answers 0 on success (a range may exceed what an int
    // can count); every piece was written then.
    bd_pwritex_args a{tag, off, len};
    if (bd_ioctl(d, BLOCK_PWRITEX, &a, sizeof a) < 0) return -1;
    return len;
}
