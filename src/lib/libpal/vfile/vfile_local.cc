// The "file" driver: local files and devices through the system's calls.
#include "libpal/vfile/vfile_local.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "libpal/memory/aligned_buf.h"
#include "libpal/os/stop_event.h"
#include "libpal/vfile/vfile_drv.h"

namespace {

constexpr const char* kTag = "pal";
constexpr size_t kProbePiece = 4096;
constexpr int kProbeMaxSteps = 102400;

// Reads exactly len bytes at off (resuming short reads); false otherwise.
bool read_full_at(int fd, unsigned char* p, size_t len, int64_t off) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, p + done, len - done, off + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

template <typename T>
T retry_eintr(auto call) {
    T r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

// How often a FIFO writer looks for a reader again. The system tells a
// writer nothing when a reader arrives (the reader's own open event comes
// only once it has a writer), so the non-blocking open is simply repeated;
// the stop descriptor is watched in between.
constexpr int kFifoPeerPollMs = 100;

// Opens a FIFO non-blocking (oflag has O_NONBLOCK). A reader is open at
// once: its reads wait for a writer, which the layer's waits see (the
// system reports no hang-up before a first writer has come). A writer
// without a reader gets ENXIO and tries again until a reader has come or
// a stop is requested (ECANCELED).
int open_fifo(const char* path, int oflag, int stop_fd) {
    for (;;) {
        int fd = ::open(path, oflag, 0644);
        if (fd >= 0 || errno != ENXIO || (oflag & O_ACCMODE) != O_WRONLY) return fd;
        if (os_wait_fd(-1, 0, stop_fd, kFifoPeerPollMs) < 0) return -1;
    }
}

int local_open(os_file* f, const char* path, uint32_t flags) {
    int oflag = O_RDONLY;
    if (flags & OS_FILE_RDONLY) oflag = O_RDONLY;
    else if (flags & OS_FILE_WRONLY) oflag = O_WRONLY;
    else if (flags & OS_FILE_RDWR) oflag = O_RDWR;
    if (flags & OS_FILE_CREAT) oflag |= O_CREAT;
    if (flags & OS_FILE_APPEND) oflag |= O_APPEND;
    if (flags & OS_FILE_TRUNC) oflag |= O_TRUNC;
    if (flags & OS_FILE_SYNC) oflag |= O_SYNC;
    if (flags & OS_FILE_DIRECT) oflag |= O_DIRECT;
    oflag |= O_CLOEXEC;
    // Non-blocking so that opening a device never hangs; the transfers
    // themselves block again (below). A FIFO is the exception: as with dd,
    // its reader waits for a writer and its writer for a reader. Without
    // that wait a reader sees the end of data at once and a writer fails
    // with ENXIO, depending on who came first.
    struct stat st;
    const bool fifo = ::stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
    // With a stop descriptor the wait for the peer is the layer's, so that
    // a stop request ends it: the FIFO is opened non-blocking and stays so.
    const bool interruptible = fifo && f->stop_fd >= 0;
    // A FIFO opened for reading and writing would be its own reader: the
    // open would not wait for the real one, and what it wrote before one
    // came would go with its closing. Nothing reads back what it wrote to
    // a FIFO, so it is opened for writing only.
    if (fifo && (oflag & O_ACCMODE) == O_RDWR) oflag = (oflag & ~O_ACCMODE) | O_WRONLY;
    if (!fifo || interruptible) oflag |= O_NONBLOCK;

    int fd = interruptible ? open_fifo(path, oflag, f->stop_fd) : ::open(path, oflag, 0644);
    if (fd < 0 && (oflag & O_CREAT) && errno != EPERM && errno != EACCES && errno != ECANCELED) {
        int saved = errno;
        if (os_mkdirs(os_path_dir(path)) == 0) fd = ::open(path, oflag, 0644);
        else errno = saved;
    }
    if (fd < 0) return -1;
    if (!interruptible) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    f->fd = fd;
    f->stream = os_stream_of(fd, (flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0);
    return 0;
}

int local_close(os_file* f) {
    int fd = f->fd;
    f->fd = -1;
    // A close interrupted by a signal has released the descriptor on Linux;
    // retrying could close a descriptor another thread just got.
    if (::close(fd) != 0 && errno != EINTR) return -1;
    return 0;
}

ssize_t local_read(os_file* f, void* buf, size_t len) {
    return retry_eintr<ssize_t>([&] { return ::read(f->fd, buf, len); });
}
ssize_t local_write(os_file* f, const void* buf, size_t len) {
    return retry_eintr<ssize_t>([&] { return ::write(f->fd, buf, len); });
}
// Direct I/O refuses transfers whose length, offset or memory is not
// aligned; the last piece of a file usually is not. Such a transfer is done
// once more through the page cache, as dd does, and direct I/O resumes
// afterwards.
template <class Op>
ssize_t direct_or_buffered(os_file* f, Op op) {
    ssize_t n = retry_eintr<ssize_t>(op);
    if (n >= 0 || errno != EINVAL) return n;
    int fl = ::fcntl(f->fd, F_GETFL);
    if (fl < 0 || !(fl & O_DIRECT) || ::fcntl(f->fd, F_SETFL, fl & ~O_DIRECT) != 0) {
        errno = EINVAL;
        return -1;
    }
    n = retry_eintr<ssize_t>(op);
    int saved = errno;
    (void)::fcntl(f->fd, F_SETFL, fl);
    errno = saved;
    return n;
}

ssize_t local_pread(os_file* f, void* buf, size_t len, int64_t off) {
    ssize_t n = direct_or_buffered(f, [&] { return ::pread(f->fd, buf, len, off); });
    // A FIFO or a socket has no positions: like a standard stream it hands
    // out its bytes in order, and the reader asks for them in order.
    if (n < 0 && errno == ESPIPE) return local_read(f, buf, len);
    return n;
}
ssize_t local_pwrite(os_file* f, const void* buf, size_t len, int64_t off) {
    return direct_or_buffered(f, [&] { return ::pwrite(f->fd, buf, len, off); });
}
ssize_t local_readv(os_file* f, const struct iovec* iov, int cnt) {
    return retry_eintr<ssize_t>([&] { return ::readv(f->fd, iov, cnt); });
}
ssize_t local_writev(os_file* f, const struct iovec* iov, int cnt) {
    return retry_eintr<ssize_t>([&] { return ::writev(f->fd, iov, cnt); });
}
ssize_t local_preadv(os_file* f, const struct iovec* iov, int cnt, int64_t off) {
    return retry_eintr<ssize_t>([&] { return ::preadv(f->fd, iov, cnt, off); });
}
ssize_t local_pwritev(os_file* f, const struct iovec* iov, int cnt, int64_t off) {
    return retry_eintr<ssize_t>([&] { return ::pwritev(f->fd, iov, cnt, off); });
}
int local_sync(os_file* f) {
    // A FIFO or terminal cannot be synced, and holds nothing to sync.
    if (::fsync(f->fd) != 0 && !(f->stream && (errno == EINVAL || errno == EROFS))) return -1;
    return 0;
}
int local_truncate(os_file* f, int64_t len) {
    return retry_eintr<int>([&] { return ::ftruncate(f->fd, len); });
}
int64_t local_seek(os_file* f, int64_t off, int whence) { return ::lseek(f->fd, off, whence); }
int64_t local_offset(os_file* f) { return ::lseek(f->fd, 0, SEEK_CUR); }

// Size of a block device from the kernel; -1 when it will not say.
int64_t blockdev_size(int fd) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        LOGW(kTag, "BLKGETSIZE64 error\n");
        return -1;
    }
    return static_cast<int64_t>(bytes);
}

int32_t blockdev_sector(int fd) {
    int ssz = 0;
    if (::ioctl(fd, BLKSSZGET, &ssz) != 0 || ssz <= 0) {
        LOGW(kTag, "BLKSSZGET error\n");
        return -1;
    }
    return ssz;
}

int64_t local_size(os_file* f) {
    int64_t cur = ::lseek(f->fd, 0, SEEK_CUR);
    if (cur >= 0) {
        int64_t end = ::lseek(f->fd, 0, SEEK_END);
        ::lseek(f->fd, cur, SEEK_SET);
        if (end > 0) return end;
    }
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return st.st_size;
    if (S_ISBLK(st.st_mode)) {
        int64_t n = blockdev_size(f->fd);
        return n >= 0 ? n : os_local_file_probe_size(f);
    }
    // Streams (pipes, terminals, character devices) have no size.
    return 0;
}

int fill_info(os_file* f, drv_info* info) {
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return -1;
    *info = drv_info{};
    std::snprintf(info->desc, sizeof(info->desc), "bd_type=%s", f->drv->name);
    if (f->stream) {
        // No size, no sectors to probe (a probing read would take data),
        // and nothing to truncate or extend.
        info->info_type = S_ISCHR(st.st_mode) ? DRV_INFO_DEVICE : DRV_INFO_FILE;
        info->sector_size = 512;
        return 0;
    }
    info->pos = ::lseek(f->fd, 0, SEEK_CUR);
    if (info->pos < 0) info->pos = 0;
    if (S_ISDIR(st.st_mode)) {
        info->info_type = DRV_INFO_DIR;
        info->sector_size = 512;
        info->size = st.st_size;
        return 0;
    }
    const bool blk = S_ISBLK(st.st_mode);
    info->info_type = blk ? DRV_INFO_DISK : DRV_INFO_REG;
    // A block device reads any 512 bytes through the page cache, so only the
    // kernel knows its logical sector size; the reading probe is the fallback.
    int32_t ssz = blk ? blockdev_sector(f->fd) : -1;
    info->sector_size = ssz > 0 ? ssz : os_local_file_probe_sector(f);
    info->size = st.st_size;
    if (info->size == 0) {
        int64_t n = local_size(f);
        if (n < 0) return -1;
        info->size = n;
    }
    return 0;
}

template <typename T>
T* arg_as(void* arg, size_t len) {
    if (!arg || len < sizeof(T)) {
        errno = EINVAL;
        return nullptr;
    }
    return static_cast<T*>(arg);
}

int local_ioctl(os_file* f, int code, void* arg, size_t len) {
    switch (code) {
    case OS_FILE_GET_INFO: {
        auto* info = arg_as<drv_info>(arg, len);
        return info ? fill_info(f, info) : -1;
    }
    case OS_FILE_GET_LAST_ERR: {
        auto* cls = arg_as<int>(arg, len);
        if (!cls) return -1;
        int e = f->last_errno;
        *cls = e == 0 ? 0 : e == EIO ? 1 : (e == ENODEV || e == ENXIO) ? 2 : 3;
        return 0;
    }
    case OS_FILE_GET_STAT: {
        auto* st = arg_as<struct stat>(arg, len);
        return st ? ::fstat(f->fd, st) : -1;
    }
    case OS_FILE_GET_SPARSE_RANGES:
        LOGE(kTag, "OS_FILE_GET_SPARSE_RANGES not imp!\n");
        errno = ENOTSUP;
        return -1;
    case OS_FILE_SET_SPARSE: {
        // Only a regular file reads a left-out piece back as zeros. On a
        // device it would keep the old data, on a stream the bytes after the
        // piece would move up.
        struct stat st;
        if (::fstat(f->fd, &st) != 0) return -1;
        if (!S_ISREG(st.st_mode)) {
            errno = ENOTSUP;
            return -1;
        }
        int64_t size = local_size(f);
        if (size < 0) return -1;
        f->sparse = true;
        f->open_size = size;
        f->not_truncated = size != 0;
        return 0;
    }
    case OS_FILE_PWRITE: {
        auto* rec = arg_as<os_file_pwrite_rec>(arg, len);
        if (!rec) return -1;
        return static_cast<int>(local_pwrite(f, rec->buf, rec->len, rec->off));
    }
    case OS_FILE_SET_TIMES: {
        auto* ts = arg_as<struct timespec[2]>(arg, len);
        return ts ? ::futimens(f->fd, *ts) : -1;
    }
    case OS_FILE_LOCK: {
        auto* rec = arg_as<os_file_lock_rec>(arg, len);
        if (!rec) return -1;
        struct flock fl {};
        fl.l_type = static_cast<short>(rec->type);
        fl.l_whence = SEEK_SET;
        fl.l_start = rec->start;
        fl.l_len = rec->len;
        return retry_eintr<int>([&] { return ::fcntl(f->fd, rec->wait ? F_SETLKW : F_SETLK, &fl); });
    }
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
        return 0;  // local transfers have no time-out
    case OS_FILE_IOCTL_10:
    case OS_FILE_IOCTL_11:
        errno = EPERM;
        return -1;
    case OS_FILE_CHMOD: {
        auto* mode = arg_as<uint32_t>(arg, len);
        return mode ? ::fchmod(f->fd, static_cast<mode_t>(*mode)) : -1;
    }
    case OS_FILE_CHOWN: {
        auto* own = arg_as<os_file_owner_rec>(arg, len);
        return own ? ::fchown(f->fd, own->uid, own->gid) : -1;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

}  // namespace

int64_t os_local_file_probe_size(os_file* f) {
    // Page-aligned: direct I/O refuses unaligned user memory.
    aligned_buf buf(kProbePiece);
    if (buf.empty()) return 0;
    auto readable = [&](int64_t piece) {
        return read_full_at(f->fd, buf.data(), kProbePiece, piece * static_cast<int64_t>(kProbePiece));
    };
    if (!readable(0)) return 0;
    // Invariant: piece `good` reads completely, piece `bad` does not.
    int64_t good = 0;
    int64_t bad = 1;
    for (int step = 0; step < kProbeMaxSteps; step++) {
        if (!readable(bad)) break;
        good = bad;
        if (bad > INT64_MAX / 2 / static_cast<int64_t>(kProbePiece)) return (good + 1) * kProbePiece;
        bad *= 2;
    }
    while (bad - good > 1) {
        int64_t mid = good + (bad - good) / 2;
        if (readable(mid)) good = mid;
        else bad = mid;
    }
    return (good + 1) * static_cast<int64_t>(kProbePiece);
}

int32_t os_local_file_probe_sector(os_file* f) {
    aligned_buf buf(kProbePiece);
    if (buf.empty()) return 512;
    for (int32_t n : {512, 1024, 2048, 4096}) {
        if (read_full_at(f->fd, buf.data(), static_cast<size_t>(n), 0)) return n;
    }
    return 512;
}

const os_file_drv os_file_drv_local = {
    .name = "file",
    .open = local_open,
    .close = local_close,
    .read = local_read,
    .write = local_write,
    .pread = local_pread,
    .pwrite = local_pwrite,
    .readv = local_readv,
    .writev = local_writev,
    .preadv = local_preadv,
    .pwritev = local_pwritev,
    .sync = local_sync,
    .truncate = local_truncate,
    .seek = local_seek,
    .offset = local_offset,
    .size = local_size,
    .ioctl = local_ioctl,
};
