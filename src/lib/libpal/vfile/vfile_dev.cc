// The standard-stream drivers and the built-in pseudo devices.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libpal/memory/memory_random.h"
#include "libpal/vfile/vfile_drv.h"

namespace {

// ---- Standard streams: the descriptor and procedures live in the handle ----

ssize_t std_default_read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }
ssize_t std_default_write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }

// A standard descriptor belongs to the process, and so does what is known
// about it: the record of a stream, or, for a seekable descriptor (a file
// redirected with < or >), the offset it had when the process first looked.
// Offsets count from there, as dd's skip and seek do, and they keep counting
// from there for a handle opened again after the descriptor has moved.
struct std_desc {
    std::once_flag once;
    os_stream* stream = nullptr;  // written once, under `once`
    int64_t base = 0;             // written once, under `once`
};
std::array<std_desc, 3> g_std_desc;

void describe(int fd, bool output, os_stream*& stream, int64_t& base) {
    stream = os_stream_of(fd, output);
    base = stream ? 0 : ::lseek(fd, 0, SEEK_CUR);
    // A closed descriptor: every transfer fails on it anyway.
    if (base < 0) base = 0;
}

// A stream of a standard descriptor is waited for (os_stream_wait) before
// each transfer, so that a stop request ends a read or write on an idle
// peer. A read that follows finds data (or the end) and returns at once. A
// write of a whole block, though, would still block inside the system until
// the reader took all of it, and the descriptor's own description is shared
// with other processes (the shell, the rest of a pipeline) and must keep its
// mode. A second opening of the output stream through /proc gives a
// description of the handle's own, which is made non-blocking. Where the
// system refuses one (a socket, a FIFO whose reader has gone), the shared
// descriptor is used as it is. Input keeps the shared description: a FIFO
// opened again after its writer has gone would never report its end.
void own_description(os_file* f, int fd) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // Non-blocking from the open on: a FIFO without a reader answers ENXIO
    // at once instead of waiting for one.
    const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return;
    f->fd = own;
    f->std_own_fd = true;
}

template <int Fd>
int std_open(os_file* f, const char*, uint32_t) {
    f->std_read = std_default_read;
    f->std_write = std_default_write;
    os_std_attach(f, Fd);
    if (f->stream && f->stop_fd >= 0 && f->drv != &os_file_drv_stdin) own_description(f, Fd);
    return 0;
}

// The descriptors belong to the process, not to the handle; only a
// description of the handle's own is closed.
int std_close(os_file* f) {
    if (!f->std_own_fd) return 0;
    f->std_own_fd = false;
    // Released even when interrupted (Linux): never retried.
    if (::close(f->fd) != 0 && errno != EINTR) return -1;
    return 0;
}

ssize_t std_read(os_file* f, void* buf, size_t len) {
    ssize_t n;
    do {
        n = f->std_read(f->fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A pipe or terminal may take a write in parts; the caller asked for all.
ssize_t std_write(os_file* f, const void* buf, size_t len) {
    const auto* p = static_cast<const unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = f->std_write(f->fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Positional transfers reach only seekable descriptors (the layer runs
// streams itself). They move the descriptor's offset to the data's place
// and leave it behind the data, so `{ qzdd ...; qzdd ...; } >out` writes one
// after the other, as with dd.
bool std_seek_to(os_file* f, int64_t off) {
    if (off > INT64_MAX - f->std_base) {
        errno = EINVAL;
        return false;
    }
    return ::lseek(f->fd, f->std_base + off, SEEK_SET) >= 0;
}

ssize_t std_pread(os_file* f, void* buf, size_t len, int64_t off) {
    if (!std_seek_to(f, off)) return -1;
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = std_read(f, p + done, len - done);
        if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t std_pwrite(os_file* f, const void* buf, size_t len, int64_t off) {
    if (!std_seek_to(f, off)) return -1;
    return std_write(f, buf, len);
}

// A seekable descriptor moves to the data's place (offsets count from where
// it stood at the start, as for transfers): a job that reads nothing (dd's
// count=0 after skip=) still leaves it behind what it skipped. Streams are
// the layer's (os_stream_seek).
int64_t std_seek(os_file* f, int64_t off, int whence) {
    if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    return std_seek_to(f, off) ? off : -1;
}

int std_sync(os_file* f) {
    // Pipes and terminals cannot be synced; there is nothing buffered here.
    if (::fsync(f->fd) != 0 && errno != EINVAL && errno != EROFS) return -1;
    return 0;
}

// ---- Pseudo devices: no state, size 0, no position ----

int pseudo_open(os_file* f, const char*, uint32_t) {
    f->fd = -1;
    return 0;
}
ssize_t discard_write(os_file*, const void*, size_t len) { return static_cast<ssize_t>(len); }
ssize_t discard_pwrite(os_file*, const void*, size_t len, int64_t) { return static_cast<ssize_t>(len); }
ssize_t empty_read(os_file*, void*, size_t) { return 0; }
ssize_t empty_pread(os_file*, void*, size_t, int64_t) { return 0; }
ssize_t zero_read(os_file*, void* buf, size_t len) {
    std::memset(buf, 0, len);
    return static_cast<ssize_t>(len);
}
ssize_t zero_pread(os_file* f, void* buf, size_t len, int64_t) { return zero_read(f, buf, len); }
int random_open(os_file* f, const char*, uint32_t) {
    f->fd = -1;
    f->random = memory_random_gen();
    return 0;
}
ssize_t random_read(os_file* f, void* buf, size_t len) {
    f->random.fill(buf, len);
    return static_cast<ssize_t>(len);
}
ssize_t random_pread(os_file* f, void* buf, size_t len, int64_t) { return random_read(f, buf, len); }
int pseudo_sync(os_file*) { return 0; }
int pseudo_truncate(os_file*, int64_t) { return 0; }
int64_t no_position(os_file*, int64_t, int) {
    errno = ESPIPE;
    return -1;
}
int64_t no_offset(os_file*) {
    errno = ESPIPE;
    return -1;
}
int64_t zero_size(os_file*) { return 0; }

// Shared by the standard streams and the pseudo devices: an information
// record of a device without size, and accepted (ignored) time-outs.
int device_ioctl(os_file* f, int code, void* arg, size_t len) {
    switch (code) {
    case OS_FILE_GET_INFO: {
        if (!arg || len < sizeof(drv_info)) {
            errno = EINVAL;
            return -1;
        }
        auto* info = static_cast<drv_info*>(arg);
        *info = drv_info{};
        info->info_type = DRV_INFO_DEVICE;
        info->sector_size = 512;
        std::snprintf(info->desc, sizeof(info->desc), "bd_type=%s", f->drv->name);
        return 0;
    }
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

}  // namespace

void os_std_attach(os_file* f, int fd) {
    (void)std_close(f);
    f->fd = fd;
    const bool output = f->drv != &os_file_drv_stdin;
    if (fd < 0 || fd >= static_cast<int>(g_std_desc.size())) {
        describe(fd, output, f->stream, f->std_base);
        return;
    }
    std_desc& d = g_std_desc[static_cast<size_t>(fd)];
    std::call_once(d.once, [&] { describe(fd, output, d.stream, d.base); });
    f->stream = d.stream;
    f->std_base = d.base;
}

const os_file_drv os_file_drv_stdin = {
    .name = "stdin", .open = std_open<0>, .close = std_close,
    .read = std_read, .write = nullptr, .pread = std_pread, .pwrite = nullptr,
    .readv = nullptr, .writev = nullptr, .preadv = nullptr, .pwritev = nullptr,
    .sync = nullptr, .truncate = nullptr, .seek = std_seek, .offset = no_offset,
    .size = zero_size, .ioctl = device_ioctl,
};

const os_file_drv os_file_drv_stdout = {
    .name = "stdout", .open = std_open<1>, .close = std_close,
    .read = nullptr, .write = std_write, .pread = nullptr, .pwrite = std_pwrite,
    .readv = nullptr, .writev = nullptr, .preadv = nullptr, .pwritev = nullptr,
    .sync = std_sync, .truncate = nullptr, .seek = no_position, .offset = no_offset,
    .size = zero_size, .ioctl = device_ioctl,
};

const os_file_drv os_file_drv_stderr = {
    .name = "stderr", .open = std_open<2>, .close = std_close,
    .read = nullptr, .write = std_write, .pread = nullptr, .pwrite = std_pwrite,
    .readv = nullptr, .writev = nullptr, .preadv = nullptr, .pwritev = nullptr,
    .sync = std_sync, .truncate = nullptr, .seek = no_position, .offset = no_offset,
    .size = zero_size, .ioctl = device_ioctl,
};

const os_file_drv os_file_drv_null = {
    .name = "null", .open = pseudo_open, .close = nullptr,
    .read = empty_read, .write = discard_write, .pread = empty_pread, .pwrite = discard_pwrite,
    .readv = nullptr, .writev = nullptr, .preadv = nullptr, .pwritev = nullptr,
    .sync = pseudo_sync, .truncate = pseudo_truncate, .seek = no_position, .offset = no_offset,
    .size = zero_size, .ioctl = device_ioctl,
};

const os_file_drv os_file_drv_zero = {
    .name = "zero", .open = pseudo_open, .close = nullptr,
    .read = zero_read, .write = discard_write, .pread = zero_pread, .pwrite = discard_pwrite,
    .readv = nullptr, .writev = nullptr, .preadv = nullptr, .pwritev = nullptr,
    .sync = pseudo_sync, .truncate = pseudo_truncate, .seek = no_position, .offset = no_offset,
    .size = zero_size, .ioctl = device_ioctl,
};

const os_file_drv os_file_drv_random = {
    .name = "random", .open = random_open, .close = nullptr,
    .read = random_read, .write = discard_write, .pread = random_pread, .pwrite = discard_pwrite,
    .readv = nullptr, .writev = nullptr, .preadv = nullptr, .pwritev = nullptr,
    .sync = pseudo_sync, .truncate = pseudo_truncate, .seek = no_position, .offset = no_offset,
    .size = zero_size, .ioctl = device_ioctl,
};
