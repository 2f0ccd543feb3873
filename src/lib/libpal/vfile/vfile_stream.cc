// Streams: positional transfers over descriptors that cannot seek.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <new>
#include <tuple>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/stop_event.h"
#include "libpal/vfile/vfile_drv.h"

namespace {

constexpr const char* kTag = "pal";
// Bytes dropped per read while skipping forward.
constexpr size_t kSkipPiece = 1 << 20;

// A stream is the object behind the descriptor (a pipe, a FIFO, a
// terminal), not the descriptor: two opens of one FIFO share its data.
using stream_key = std::tuple<dev_t, ino_t, bool>;

struct stream_table {
    std::mutex mu;
    std::map<stream_key, std::unique_ptr<os_stream>> streams;  // guarded by mu; never shrinks
};

stream_table& table() {
    static stream_table t;
    return t;
}

// One read of the driver, once the descriptor has data (or its end). A
// non-blocking descriptor may still find nothing (another reader of the
// FIFO was first): it waits again.
ssize_t read_some(os_file* f, void* buf, size_t len) {
    for (;;) {
        if (!os_stream_wait(f, POLLIN)) return -1;
        ssize_t n = f->drv->read(f, buf, len);
        if (n >= 0 || errno != EAGAIN) return n;
    }
}

// One write of the driver, once the descriptor has room. On a non-blocking
// descriptor it takes what fits and never waits inside the system.
ssize_t write_some(os_file* f, const void* buf, size_t len) {
    for (;;) {
        if (!os_stream_wait(f, POLLOUT)) return -1;
        ssize_t n = f->drv->write(f, buf, len);
        if (n >= 0 || errno != EAGAIN) return n;
    }
}

// Reads and drops the stream's bytes up to off. 1 there, 0 when the stream
// ended before it, -1 on failure.
int skip_to(os_file* f, os_stream& s, int64_t off) {
    std::vector<unsigned char> sink;
    try {
        sink.resize(static_cast<size_t>(std::min<int64_t>(off - s.pos, kSkipPiece)));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    while (s.pos < off) {
        size_t want = static_cast<size_t>(std::min<int64_t>(off - s.pos, static_cast<int64_t>(sink.size())));
        ssize_t n = read_some(f, sink.data(), want);
        if (n < 0) return -1;
        if (n == 0) {
            LOGW(kTag, "[%s] ended at byte %lld, before offset %lld\n", f->path.c_str(), static_cast<long long>(s.pos),
                 static_cast<long long>(off));
            return 0;
        }
        s.pos += n;
    }
    return 1;
}

}  // namespace

os_stream* os_stream_of(int fd, bool output) {
    if (::lseek(fd, 0, SEEK_CUR) >= 0 || errno != ESPIPE) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0) return nullptr;
    stream_table& t = table();
    std::lock_guard lk(t.mu);
    auto& s = t.streams[stream_key{st.st_dev, st.st_ino, output}];
    if (!s) {
        s = std::make_unique<os_stream>();
        s->output = output;
    }
    return s.get();
}

bool os_stream_wait(os_file* f, short events) {
    if (f->stop_fd < 0) return true;
    return os_wait_fd(f->fd, events, f->stop_fd, -1) > 0;
}

ssize_t os_stream_read(os_file* f, void* buf, size_t len) {
    std::lock_guard lk(f->stream->mu);
    ssize_t n = read_some(f, buf, len);
    if (n > 0) f->stream->pos += n;
    return n;
}

ssize_t os_stream_write(os_file* f, const void* buf, size_t len) {
    std::lock_guard lk(f->stream->mu);
    ssize_t n = write_some(f, buf, len);
    if (n > 0) f->stream->pos += n;
    return n;
}

ssize_t os_stream_pread(os_file* f, void* buf, size_t len, int64_t off) {
    os_stream& s = *f->stream;
    std::lock_guard lk(s.mu);
    // What was read before this position has been handed out already.
    if (off < s.pos) {
        errno = ESPIPE;
        return -1;
    }
    if (off > s.pos) {
        int r = skip_to(f, s, off);
        if (r <= 0) return r;
    }
    auto* p = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = read_some(f, p + done, len - done);
        if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
        s.pos += n;
    }
    return static_cast<ssize_t>(done);
}

ssize_t os_stream_pwrite(os_file* f, const void* buf, size_t len, int64_t off) {
    os_stream& s = *f->stream;
    std::lock_guard lk(s.mu);
    // A stream takes its bytes in order: neither a gap nor a rewrite can be
    // expressed on it.
    if (off != s.pos) {
        errno = ESPIPE;
        return -1;
    }
    const auto* p = static_cast<const unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write_some(f, p + done, len - done);
        if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
        s.pos += n;
    }
    return static_cast<ssize_t>(done);
}

int64_t os_stream_seek(os_file* f, int64_t off, int whence) {
    os_stream& s = *f->stream;
    std::lock_guard lk(s.mu);
    // Only a reader can move on, and only forward: the bytes behind the
    // position have been handed out.
    if (s.output || whence != SEEK_SET || off < s.pos) {
        errno = ESPIPE;
        return -1;
    }
    if (off > s.pos && skip_to(f, s, off) < 0) return -1;
    return s.pos;
}

int64_t os_stream_offset(os_file* f) {
    std::lock_guard lk(f->stream->mu);
    return f->stream->pos;
}
