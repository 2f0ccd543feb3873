// Buffered streams on top of os_file.
//
// One buffer serves either direction. Reading: buf[rpos, rlen) is data read
// ahead of the logical position. Writing: buf[0, wlen) waits to be written
// at the logical position minus wlen. The underlying handle's position is
// never used as the stream position; `pos` is, so streams on pipes and the
// standard streams (which have no position) work too.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "liblog/log2.h"
#include "libpal/vfile/vfile_drv.h"

namespace {

constexpr const char* kTag = "pal";
constexpr int kDefaultBsize = 262144;

// Atomic because it is read and set without a stream lock. Each open copies the value into its own
// buffer size, so a change reaches only streams opened later.
std::atomic<int> g_rw_bsize{kDefaultBsize};

enum class io_state { idle, reading, writing };

}  // namespace

// Each public call checks magic, takes lock and works on buf in one direction at a time. state
// says which direction owns buf, and flush_locked is the way out of either one: it empties the
// buffer and returns the stream to idle. A read after a write, or a write after a read, therefore
// passes through it first.
struct qzfile {
    uint32_t magic = VFILE_MAGIC;
    std::mutex lock;
    // Everything below is guarded by lock.
    os_file* file = nullptr;  // owned
    std::vector<char> buf;
    io_state state = io_state::idle;
    // rpos <= rlen <= buf.size(). Both are 0 whenever the state is not reading, so a switch to
    // reading starts with an empty buffer and forces a refill.
    size_t rpos = 0;
    size_t rlen = 0;
    size_t wlen = 0;
    int64_t pos = 0;
    // Sticky: a seek clears eof but leaves err set.
    bool err = false;
    bool eof = false;
    bool can_read = false;
    bool can_write = false;
    bool append = false;
    bool autoflush = false;  // the error stream: every write reaches the descriptor
};

namespace {

bool qz_chk(qzfile* f) {
    if (!f) {
        LOGE(kTag, "expr[%s]: chk_assert failed\n", "f!=NULL");
        errno = EINVAL;
        return false;
    }
    if (f->magic != VFILE_MAGIC) {
        LOGE(kTag, "expr[%s]: chk_assert failed\n", "f->magic==VFILE_MAGIC");
        errno = EINVAL;
        return false;
    }
    return true;
}

// Checks the stream and takes its lock for the rest of the scope.
#define QZLOCK(f, ret)       \
    if (!qz_chk(f)) return ret; \
    std::lock_guard qz_guard_((f)->lock)

// Returns the stream to idle. Pending output is written out, or unread input is given up by
// seeking the handle back. On failure the state stays as it was, so the caller must not reuse the
// buffer for the other direction. The caller holds lock.
int flush_locked(qzfile* f) {
    if (f->state == io_state::writing) {
        size_t done = 0;
        while (done < f->wlen) {
            int64_t n = os_file_write(f->file, f->buf.data() + done, f->wlen - done);
            if (n <= 0) {
                // A write that returns 0 need not set errno, so callers get a definite error
                // instead of a stale one.
                if (n == 0) errno = EIO;
                // Keep what did not reach the file so a later flush can retry.
                std::memmove(f->buf.data(), f->buf.data() + done, f->wlen - done);
                // With wlen 1000 and 600 bytes written before the failure, the last 400 move to
                // the front and wlen becomes 400; the next flush starts with exactly those.
                f->wlen -= done;
                f->err = true;
                return -1;
            }
            done += static_cast<size_t>(n);
        }
        f->wlen = 0;
        // In append mode the data lands at the file's current end, which another writer may have
        // moved, so the position is taken from the handle rather than from the count of bytes
        // written.
        if (f->append) {
            int64_t end = os_file_offset(f->file);
            if (end >= 0) f->pos = end;
        }
    } else if (f->state == io_state::reading && f->rpos < f->rlen) {
        // Give back the read-ahead so the handle sits at the logical position.
        if (os_file_seek(f->file, f->pos, SEEK_SET) < 0) return -1;
    }
    f->state = io_state::idle;
    f->rpos = f->rlen = 0;
    return 0;
}

// Copies into the buffer and flushes whenever it is full. With a 262144-byte buffer, a write of
// 300000 bytes flushes once and leaves 37856 pending. A success therefore means the bytes were
// accepted, not that they reached the file; a later flush or close can still report the failure.
int64_t write_locked(qzfile* f, const char* p, size_t len) {
    if (!f->can_write) {
        errno = EBADF;
        f->err = true;
        return -1;
    }
    if (f->state == io_state::reading && flush_locked(f) != 0) {
        f->err = true;
        return -1;
    }
    f->state = io_state::writing;
    size_t done = 0;
    while (done < len) {
        size_t room = f->buf.size() - f->wlen;
        if (room == 0) {
            if (flush_locked(f) != 0) break;
            // flush_locked left the state idle; without this the bytes copied next would not be
            // seen as pending output and would never be written.
            f->state = io_state::writing;
            continue;
        }
        size_t n = std::min(room, len - done);
        std::memcpy(f->buf.data() + f->wlen, p + done, n);
        f->wlen += n;
        done += n;
        f->pos += static_cast<int64_t>(n);
    }
    if (done == len && f->autoflush && flush_locked(f) != 0) return -1;
    // A failure part way reports the bytes already taken into the buffer; -1 means none were.
    if (done < len) return done ? static_cast<int64_t>(done) : -1;
    return static_cast<int64_t>(len);
}

// Refills the read buffer; false at the end of data or on failure.
bool fill_locked(qzfile* f) {
    int64_t n = os_file_read(f->file, f->buf.data(), f->buf.size());
    if (n < 0) {
        f->err = true;
        return false;
    }
    if (n == 0) {
        f->eof = true;
        return false;
    }
    f->rpos = 0;
    f->rlen = static_cast<size_t>(n);
    return true;
}

bool start_reading(qzfile* f) {
    if (!f->can_read) {
        errno = EBADF;
        f->err = true;
        return false;
    }
    // Pending output shares the buffer with read-ahead, so it has to be written before a refill
    // can overwrite it.
    if (f->state == io_state::writing && flush_locked(f) != 0) return false;
    f->state = io_state::reading;
    return true;
}

bool parse_mode(std::string_view mode, uint32_t& flags, bool& can_read, bool& can_write, bool& append) {
    if (mode.empty()) return false;
    switch (mode[0]) {
    case 'r': flags = OS_FILE_RDONLY; can_read = true; break;
    case 'w': flags = OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC; can_write = true; break;
    case 'a': flags = OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_APPEND; can_write = append = true; break;
    default: return false;
    }
    for (char c : mode.substr(1)) {
        if (c == '+') {
            // Only the access bits change: "w+" still creates and truncates, and "a+" still
            // appends.
            flags = (flags & ~(OS_FILE_RDONLY | OS_FILE_WRONLY)) | OS_FILE_RDWR;
            can_read = can_write = true;
        } else if (c != 'b' && c != 't') {
            return false;
        }
    }
    return true;
}

}  // namespace

qzfile* qzfile_open(const char* path, const char* mode, int share, const os_file_drv* drv) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    if (share != QZ_SH_DENYRW && share != QZ_SH_DENYWR && share != QZ_SH_DENYRD && share != QZ_SH_DENYNO &&
        share != QZ_SH_SECURE) {
        errno = EINVAL;
        return nullptr;
    }
    auto f = std::make_unique<qzfile>();
    uint32_t flags = 0;
    if (!parse_mode(mode, flags, f->can_read, f->can_write, f->append)) {
        errno = EINVAL;
        return nullptr;
    }
    f->file = drv ? os_file_open_drv(drv, path, flags) : os_file_open(path, flags);
    if (!f->file) return nullptr;
    // The size is fixed for the life of the stream and is above 0, because the setter refuses
    // other values; the copy loop in write_locked needs that to make progress.
    f->buf.resize(static_cast<size_t>(g_rw_bsize.load()));
    f->autoflush = std::strcmp(f->file->drv->name, "stderr") == 0;
    if (f->append) {
        int64_t end = os_file_seek(f->file, 0, SEEK_END);
        f->pos = end > 0 ? end : 0;
    }
    return f.release();
}

int qzfile_close(qzfile* f) {
    if (!qz_chk(f)) return -1;
    // Declared outside the block below so that the lock is released before the stream, and the
    // mutex in it, is destroyed.
    std::unique_ptr<qzfile> owner(f);
    int r = 0;
    {
        std::lock_guard guard(f->lock);
        if (flush_locked(f) != 0) r = -1;
        int saved = errno;
        // The handle is closed even when the flush failed. The errno of the first failure is the
        // one the caller sees.
        if (!os_file_close(f->file) && r == 0) {
            r = -1;
            saved = errno;
        }
        f->file = nullptr;
        f->magic = 0;
        errno = saved;
    }
    return r;
}

int64_t qzfile_read(qzfile* f, void* buf, size_t len) {
    QZLOCK(f, -1);
    if (!buf) return -1;
    if (!start_reading(f)) return -1;
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < len) {
        if (f->rpos == f->rlen) {
            // Reached only with an empty buffer, so the order of bytes holds. With 100 bytes
            // buffered and 300000 wanted, the 100 are copied first and the remaining 299900 are
            // read straight into the caller's memory.
            if (len - done >= f->buf.size()) {
                // Large reads bypass the buffer.
                int64_t n = os_file_read(f->file, p + done, len - done);
                if (n < 0) f->err = true;
                if (n == 0) f->eof = true;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
                f->pos += n;
                continue;
            }
            if (!fill_locked(f)) break;
        }
        size_t n = std::min(f->rlen - f->rpos, len - done);
        std::memcpy(p + done, f->buf.data() + f->rpos, n);
        f->rpos += n;
        done += n;
        f->pos += static_cast<int64_t>(n);
    }
    // Bytes already delivered are returned as a short count.
    if (done == 0 && f->err) return -1;
    return static_cast<int64_t>(done);
}

int64_t qzfile_write(qzfile* f, const void* buf, size_t len) {
    QZLOCK(f, -1);
    if (!buf) return -1;
    return write_locked(f, static_cast<const char*>(buf), len);
}

// Stores at most size - 1 characters, keeps the newline and always terminates. With size 5,
// "hello" and a newline come back as "hell", then "o" with the newline. Null means no character
// was stored, which is also the result for size 1.
char* qzfile_gets(qzfile* f, char* buf, int size) {
    QZLOCK(f, nullptr);
    if (!buf || size <= 0) return nullptr;
    if (!start_reading(f)) return nullptr;
    int n = 0;
    while (n < size - 1) {
        if (f->rpos == f->rlen && !fill_locked(f)) break;
        char c = f->buf[f->rpos++];
        f->pos++;
        buf[n++] = c;
        if (c == '\n') break;
    }
    buf[n] = '\0';
    return n ? buf : nullptr;
}

int qzfile_flush(qzfile* f) {
    QZLOCK(f, -1);
    // Read-ahead is left alone; flushing a reading stream changes nothing.
    if (f->state != io_state::writing) return 0;
    return flush_locked(f);
}

int qzfile_seek(qzfile* f, int64_t off, int whence) {
    QZLOCK(f, -1);
    // Pending output must go out at the old position, and read-ahead from there must be dropped,
    // before the handle moves.
    if (flush_locked(f) != 0) return -1;
    if (whence == SEEK_CUR) {
        // The handle may be elsewhere than the stream, so a relative move is made absolute: from
        // pos 100, an offset of -20 seeks to 80.
        off += f->pos;
        whence = SEEK_SET;
    }
    int64_t r = os_file_seek(f->file, off, whence);
    if (r < 0) return -1;
    f->pos = r;
    f->eof = false;
    return 0;
}

int64_t qzfile_tell(qzfile* f) {
    QZLOCK(f, -1);
    // Appended data lands at the end, wherever that is by now.
    if (f->append && f->state == io_state::writing && flush_locked(f) != 0) return -1;
    return f->pos;
}

int64_t qzfile_size(qzfile* f) {
    QZLOCK(f, -1);
    // Buffered bytes may extend the file, so they are written before its size is asked.
    if (f->state == io_state::writing && flush_locked(f) != 0) return -1;
    return os_file_size(f->file);
}

int qzfile_error(qzfile* f) {
    QZLOCK(f, -1);
    return f->err ? 1 : 0;
}

int qzfile_eof(qzfile* f) {
    QZLOCK(f, -1);
    return f->eof ? 1 : 0;
}

// The stream keeps ownership. The handle's own position can be ahead of the stream's by unread
// input, or behind it by unwritten output.
os_file* qzfile_os_file(qzfile* f) {
    QZLOCK(f, nullptr);
    return f->file;
}

void qzfile_set_rw_bsize(int bs) {
    if (bs <= 0) {
        LOGW(kTag, "bs=%d error: invalid, kept %d\n", bs, g_rw_bsize.load());
        return;
    }
    // Small sizes are logged but still take effect.
    if (bs < 262144) LOGW(kTag, "bs=%d error: may too small\n", bs);
    g_rw_bsize = bs;
}

int qzfile_get_rw_bsize() { return g_rw_bsize.load(); }

namespace {

struct qzfile_closer {
    void operator()(qzfile* f) const { (void)qzfile_close(f); }
};

}  // namespace

qzfile* qzfile_stdin() {
    // Opened at the first call and shared by every caller, who must not close it: the static owner
    // does that at program exit. A failed open is remembered as null and not retried.
    static const std::unique_ptr<qzfile, qzfile_closer> s(qzfile_open("/dev/stdin", "r"));
    return s.get();
}
qzfile* qzfile_stdout() {
    // Output still in the buffer is written when the static owner closes the stream at normal
    // exit; ending the process without running static destructors loses it.
    static const std::unique_ptr<qzfile, qzfile_closer> s(qzfile_open("/dev/stdout", "w"));
    return s.get();
}
qzfile* qzfile_stderr() {
    static const std::unique_ptr<qzfile, qzfile_closer> s(qzfile_open("/dev/stderr", "w"));
    return s.get();
}
