// The handle-level calls: driver choice, argument checks, sparse writing,
// time-outs and the small path helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log2.h"
#include "libpal/vfile/vfile_drv.h"

namespace {

constexpr const char* kTag = "pal";

// Built-in drivers in the order a /dev/<name> path is matched against them.
constexpr std::array<const os_file_drv*, 7> kBuiltins = {
    &os_file_drv_local, &os_file_drv_stdin, &os_file_drv_stdout, &os_file_drv_stderr,
    &os_file_drv_null,  &os_file_drv_zero,  &os_file_drv_random,
};

// A zero piece is only left out when it is this large and aligned to it in
// the buffer; smaller zero runs are not worth a hole.
constexpr size_t kSparsePiece = 64 * 1024;

bool chk_failed(const char* expr) {
    LOGE(kTag, "expr[%s]: chk_assert failed\n", expr);
    errno = EINVAL;
    return true;
}

#define CHK(cond) (!(cond) && chk_failed(#cond))

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Windows spellings become POSIX ones, repeated separators and "." go away
// and ".." removes the component before it (never climbing above the root).
std::string normalise_path(std::string_view in) {
    if (starts_with_ci(in, "file:\\\\")) in.remove_prefix(7);
    else if (starts_with_ci(in, "\\\\?\\")) in.remove_prefix(4);
    if (starts_with_ci(in, "\\\\.\\PhysicalMemory")) return "/dev/pmem";

    std::string s(in);
    std::replace(s.begin(), s.end(), '\\', '/');
    const bool absolute = !s.empty() && s[0] == '/';
    std::vector<std::string_view> parts;
    std::string_view rest(s);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) out += '/';
        out += parts[i];
    }
    if (out.empty()) out = ".";
    return out;
}

const os_file_drv* choose_driver(std::string_view path) {
    std::string_view name;
    if (path.starts_with("/dev/") || path.starts_with("\\dev\\")) name = path.substr(5);
    else return &os_file_drv_local;
    for (const os_file_drv* d : kBuiltins) {
        if (name == d->name) return d;
    }
    return &os_file_drv_local;
}

void note_failure(os_file* f) { f->last_errno = errno; }

template <typename R>
R fail_unsupported() {
    errno = ENOTSUP;
    return static_cast<R>(-1);
}

bool all_zero(const unsigned char* p, size_t n) {
    // Compare word-wise; the buffer need not be aligned, memcpy keeps it legal.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w) return false;
    }
    for (; i < n; i++) {
        if (p[i]) return false;
    }
    return true;
}

// Writes everything or fails; short writes of a regular file are resumed.
ssize_t pwrite_full(os_file* f, const unsigned char* p, size_t len, int64_t off) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = f->drv->pwrite(f, p + done, len - done, off + static_cast<int64_t>(done));
        if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Positional write in sparse mode. A zero piece is left out only where the
// file can be trusted to read back zeros: above both the size the file had
// after open and everything written through this handle so far. Writing
// zeros over data written earlier therefore always reaches the file.
ssize_t sparse_pwrite(os_file* f, const void* buf, size_t len, int64_t off) {
    const auto* p = static_cast<const unsigned char*>(buf);
    const int64_t trusted_base = f->not_truncated ? f->open_size : 0;
    size_t done = 0;
    // Pieces that must be written are gathered into one run, so a buffer
    // without holes costs one system call, not one per piece.
    size_t run = 0;  // bytes from `done` on that are to be written
    // 1: the run is written; 0: written short (the count so far is the
    // answer); -1: failed.
    auto flush = [&]() -> int {
        if (run == 0) return 1;
        int64_t at = off + static_cast<int64_t>(done);
        ssize_t w = pwrite_full(f, p + done, run, at);
        if (w < 0) return -1;
        f->written_end = std::max(f->written_end, at + w);
        done += static_cast<size_t>(w);
        bool whole = w == static_cast<ssize_t>(run);
        run = 0;
        return whole ? 1 : 0;
    };
    auto result = [&](int rc) -> ssize_t { return rc < 0 && done == 0 ? -1 : static_cast<ssize_t>(done); };
    while (done + run < len) {
        size_t pos = done + run;
        size_t n = std::min(kSparsePiece, len - pos);
        int64_t at = off + static_cast<int64_t>(pos);
        bool skip = n == kSparsePiece && at >= std::max(trusted_base, f->written_end) && all_zero(p + pos, n);
        if (!skip) {
            run += n;
            continue;
        }
        if (int rc = flush(); rc != 1) return result(rc);
        f->written_end = std::max(f->written_end, at + static_cast<int64_t>(n));
        done += n;
    }
    return result(flush());
}

bool sparse_active(const os_file* f) { return f->sparse && f->fd >= 0; }

}  // namespace

const os_file_drv* os_file_drv_find(const char* name) {
    if (!name) return nullptr;
    for (const os_file_drv* d : kBuiltins) {
        if (std::strcmp(name, d->name) == 0) return d;
    }
    return nullptr;
}

os_file* os_file_open_drv(const os_file_drv* drv, const char* path, uint32_t flags, int stop_fd) {
    if (CHK(path != nullptr) || CHK(drv != nullptr)) return nullptr;
    if (flags & OS_FILE_XATTR) {
        // The attribute form of a path has no users on this platform.
        errno = ENOTSUP;
        return nullptr;
    }
    auto f = std::make_unique<os_file>();
    f->drv = drv;
    f->path = (flags & OS_FILE_RAW_PATH) ? std::string(path) : normalise_path(path);
    if (f->path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    f->stop_fd = stop_fd;
    if (!drv->open || drv->open(f.get(), f->path.c_str(), flags) != 0) return nullptr;
    // Appending writes land at the end whatever offset they name, so a left
    // out piece would shift everything after it; appends are never sparse.
    if ((flags & OS_FILE_SPARSE) && (flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) && !(flags & OS_FILE_APPEND) &&
        drv->ioctl) {
        // Pseudo devices answer the request with a failure; they have
        // nothing to make sparse, so that is not an open failure.
        int saved = errno;
        if (drv->ioctl(f.get(), OS_FILE_SET_SPARSE, nullptr, 0) == 0) {
            if (flags & OS_FILE_TRUNC) f->not_truncated = false;
        }
        errno = saved;
    }
    return f.release();
}

os_file* os_file_open(const char* path, uint32_t flags) { return os_file_open_stop(path, flags, -1); }

os_file* os_file_open_stop(const char* path, uint32_t flags, int stop_fd) {
    if (CHK(path != nullptr)) return nullptr;
    std::string p = (flags & OS_FILE_RAW_PATH) ? std::string(path) : normalise_path(path);
    return os_file_open_drv(choose_driver(p), p.c_str(), flags | OS_FILE_RAW_PATH, stop_fd);
}

bool os_file_close(os_file* f) {
    if (CHK(f != nullptr)) return false;
    std::unique_ptr<os_file> owner(f);
    bool ok = true;
    int saved = 0;
    if (sparse_active(f) && f->written_end > 0 && f->drv->size && f->drv->truncate) {
        // Skipped zero pieces at the end leave the file short; extend it to
        // the written end. Never cut: data behind the written end that the
        // file held before open belongs to the file.
        int64_t size = f->drv->size(f);
        if (size >= 0 && size < f->written_end && f->drv->truncate(f, f->written_end) != 0) {
            ok = false;
            saved = errno;
        }
        if (f->drv->sync && f->drv->sync(f) != 0 && ok) {
            ok = false;
            saved = errno;
        }
    }
    if (f->drv->close && f->drv->close(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (f->delete_on_close) ::unlink(f->path.c_str());
    if (!ok) {
        char text[256];
        LOGE(kTag, "close [%s] error: %s\n", f->path.c_str(), os_errno_str_buf(saved, text, sizeof(text)));
        errno = saved;
    }
    return ok;
}

int64_t os_file_read(os_file* f, void* buf, size_t len) {
    if (CHK(f != nullptr) || CHK(buf != nullptr)) return -1;
    if (!f->drv->read) return fail_unsupported<int64_t>();
    ssize_t n = f->stream ? os_stream_read(f, buf, len) : f->drv->read(f, buf, len);
    if (n < 0) note_failure(f);
    return n;
}

int64_t os_file_write(os_file* f, const void* buf, size_t len) {
    if (CHK(f != nullptr) || CHK(buf != nullptr)) return -1;
    if (!f->drv->write) return fail_unsupported<int64_t>();
    ssize_t n;
    if (sparse_active(f) && f->drv->seek && f->drv->pwrite) {
        int64_t pos = f->drv->seek(f, 0, SEEK_CUR);
        if (pos < 0) {
            note_failure(f);
            return -1;
        }
        n = sparse_pwrite(f, buf, len, pos);
        if (n > 0 && f->drv->seek(f, pos + n, SEEK_SET) < 0) n = -1;
    } else if (f->stream) {
        n = os_stream_write(f, buf, len);
    } else {
        n = f->drv->write(f, buf, len);
    }
    if (n < 0) note_failure(f);
    return n;
}

int64_t os_file_pread(os_file* f, void* buf, size_t len, int64_t off) {
    if (CHK(f != nullptr) || CHK(buf != nullptr)) return -1;
    if (!f->drv->pread) return fail_unsupported<int64_t>();
    ssize_t n;
    if (f->stream) n = f->drv->read ? os_stream_pread(f, buf, len, off) : fail_unsupported<ssize_t>();
    else n = f->drv->pread(f, buf, len, off);
    if (n < 0) note_failure(f);
    return n;
}

int64_t os_file_pwrit(os_file* f, const void* buf, size_t len, int64_t off) {
    if (CHK(f != nullptr) || CHK(buf != nullptr)) return -1;
    if (!f->drv->pwrite) return fail_unsupported<int64_t>();
    ssize_t n;
    if (f->stream) n = f->drv->write ? os_stream_pwrite(f, buf, len, off) : fail_unsupported<ssize_t>();
    else if (sparse_active(f)) n = sparse_pwrite(f, buf, len, off);
    else n = f->drv->pwrite(f, buf, len, off);
    if (n < 0) note_failure(f);
    return n;
}

namespace {

// One scalar call per segment; stops at the first short transfer.
template <typename Op>
int64_t per_segment(os_file* f, const struct iovec* iov, int cnt, Op op) {
    int64_t total = 0;
    for (int i = 0; i < cnt; i++) {
        ssize_t n = op(iov[i], total);
        if (n < 0) {
            note_failure(f);
            return total ? total : -1;
        }
        total += n;
        if (static_cast<size_t>(n) < iov[i].iov_len) break;
    }
    return total;
}

bool iov_ok(const struct iovec* iov, int cnt) {
    if (CHK(iov != nullptr || cnt == 0) || CHK(cnt >= 0)) return false;
    for (int i = 0; i < cnt; i++) {
        if (CHK(iov[i].iov_base != nullptr || iov[i].iov_len == 0)) return false;
    }
    return true;
}

}  // namespace

int64_t os_file_readv(os_file* f, const struct iovec* iov, int cnt) {
    if (CHK(f != nullptr) || !iov_ok(iov, cnt)) return -1;
    if (f->drv->readv && !f->stream) {
        ssize_t n = f->drv->readv(f, iov, cnt);
        if (n < 0) note_failure(f);
        return n;
    }
    return per_segment(f, iov, cnt, [f](const iovec& v, int64_t) { return os_file_read(f, v.iov_base, v.iov_len); });
}

int64_t os_file_writv(os_file* f, const struct iovec* iov, int cnt) {
    if (CHK(f != nullptr) || !iov_ok(iov, cnt)) return -1;
    if (f->drv->writev && !sparse_active(f) && !f->stream) {
        ssize_t n = f->drv->writev(f, iov, cnt);
        if (n < 0) note_failure(f);
        return n;
    }
    return per_segment(f, iov, cnt, [f](const iovec& v, int64_t) { return os_file_write(f, v.iov_base, v.iov_len); });
}

int64_t os_file_preadv(os_file* f, const struct iovec* iov, int cnt, int64_t off) {
    if (CHK(f != nullptr) || !iov_ok(iov, cnt)) return -1;
    if (f->drv->preadv && !f->stream) {
        ssize_t n = f->drv->preadv(f, iov, cnt, off);
        if (n < 0) note_failure(f);
        return n;
    }
    return per_segment(f, iov, cnt,
                       [f, off](const iovec& v, int64_t done) { return os_file_pread(f, v.iov_base, v.iov_len, off + done); });
}

int64_t os_file_pwritv(os_file* f, const struct iovec* iov, int cnt, int64_t off) {
    if (CHK(f != nullptr) || !iov_ok(iov, cnt)) return -1;
    if (f->drv->pwritev && !sparse_active(f) && !f->stream) {
        ssize_t n = f->drv->pwritev(f, iov, cnt, off);
        if (n < 0) note_failure(f);
        return n;
    }
    return per_segment(f, iov, cnt,
                       [f, off](const iovec& v, int64_t done) { return os_file_pwrit(f, v.iov_base, v.iov_len, off + done); });
}

int os_file_fsync(os_file* f) {
    if (CHK(f != nullptr)) return -1;
    if (!f->drv->sync) return fail_unsupported<int>();
    int r = f->drv->sync(f);
    if (r != 0) note_failure(f);
    return r;
}

int os_file_ftruncate(os_file* f, int64_t len) {
    if (CHK(f != nullptr) || CHK(len >= 0)) return -1;
    if (!f->drv->truncate) return fail_unsupported<int>();
    int r = f->drv->truncate(f, len);
    if (r != 0) {
        note_failure(f);
        // Zero pieces left out past the file's end exist only once its
        // length is set. Refused (a file size limit, a full file system),
        // they are not there: the size answers what the file holds, and the
        // close does not try again.
        if (sparse_active(f) && f->drv->size) {
            const int saved = errno;
            const int64_t size = f->drv->size(f);
            if (size >= 0 && size < f->written_end) f->written_end = size;
            errno = saved;
        }
    } else if (sparse_active(f)) {
        // An explicit length replaces what close would otherwise restore.
        f->written_end = len;
        f->open_size = std::min(f->open_size, len);
    }
    return r;
}

int64_t os_file_seek(os_file* f, int64_t off, int whence) {
    if (CHK(f != nullptr)) return -1;
    if (!f->drv->seek) return fail_unsupported<int64_t>();
    int64_t r = f->stream && f->drv->read ? os_stream_seek(f, off, whence) : f->drv->seek(f, off, whence);
    if (r < 0) note_failure(f);
    return r;
}

int64_t os_file_offset(os_file* f) {
    if (CHK(f != nullptr)) return -1;
    if (f->stream) return os_stream_offset(f);
    if (!f->drv->offset) return fail_unsupported<int64_t>();
    int64_t r = f->drv->offset(f);
    if (r < 0) note_failure(f);
    return r;
}

int64_t os_file_size(os_file* f) {
    if (CHK(f != nullptr)) return -1;
    if (!f->drv->size) return fail_unsupported<int64_t>();
    int64_t r = f->drv->size(f);
    if (r < 0) {
        note_failure(f);
        return r;
    }
    // Zero pieces at the end are only materialised at close.
    return sparse_active(f) ? std::max(r, f->written_end) : r;
}

int os_file_ioctl(os_file* f, int code, void* arg, size_t len) {
    if (CHK(f != nullptr)) return -1;
    if (!f->drv->ioctl) return fail_unsupported<int>();
    if (code == OS_FILE_PWRITE && sparse_active(f)) {
        // The record form of a positional write follows the same sparse rules.
        if (CHK(arg != nullptr) || CHK(len >= sizeof(os_file_pwrite_rec))) return -1;
        auto* rec = static_cast<os_file_pwrite_rec*>(arg);
        return static_cast<int>(os_file_pwrit(f, rec->buf, rec->len, rec->off));
    }
    int r = f->drv->ioctl(f, code, arg, len);
    if (r < 0) note_failure(f);
    return r;
}

void os_file_last_vperror(os_file* f, vperror* errp) {
    int e = errno;
    if (e == 0 && f) e = f->last_errno;
    vperror_set(errp, __FILE__, __LINE__, __func__, os_verr_get(e), "%s", os_errno_str(e));
    errno = e;
}

int os_file_read_write_timeout(os_file* f, int ms, int code) {
    if (CHK(f != nullptr)) return -1;
    if (CHK(code == OS_FILE_SET_READ_TIMEOUT || code == OS_FILE_SET_WRITE_TIMEOUT)) return -1;
    if (ms < 1000) {
        LOGW(kTag, "timeout=%ds fix=%ds error: too short\n", ms / 1000, 1);
        ms = 1000;
    } else if (ms > 600000) {
        LOGW(kTag, "timeout=%ds fix=%ds error: too long\n", ms / 1000, 600);
        ms = 600000;
    }
    return os_file_ioctl(f, code, &ms, sizeof(ms));
}

int os_file_read_timeout(os_file* f, int ms) { return os_file_read_write_timeout(f, ms, OS_FILE_SET_READ_TIMEOUT); }
int os_file_write_timeout(os_file* f, int ms) { return os_file_read_write_timeout(f, ms, OS_FILE_SET_WRITE_TIMEOUT); }

int os_file_set_std_fd_proc(os_file* f, int fd, os_std_read_proc rd, os_std_write_proc wr) {
    if (CHK(f != nullptr)) return -1;
    if (f->drv != &os_file_drv_stdin && f->drv != &os_file_drv_stdout && f->drv != &os_file_drv_stderr) {
        LOGE(kTag, "error: only support stdin|stdout|stderr\n");
        errno = EINVAL;
        return -1;
    }
    os_std_attach(f, fd);
    if (rd) f->std_read = rd;
    if (wr) f->std_write = wr;
    return 0;
}

int os_file_make_parents(const char* path, uint32_t flags, std::vector<std::string>& created) {
    if (CHK(path != nullptr)) return -1;
    const std::string dir = os_path_dir((flags & OS_FILE_RAW_PATH) ? std::string(path) : normalise_path(path));
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return 0;
    // Outermost first, so each mkdir finds its parent.
    for (size_t at = dir[0] == '/' ? 1 : 0; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string cur = dir.substr(0, at);
        if (::mkdir(cur.c_str(), 0755) == 0) {
            created.push_back(cur);
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    return 0;
}

int os_file_exists(const char* path) {
    struct stat st;
    if (!path || ::stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

uint32_t os_sflag2pf(const char* text) {
    uint32_t flags = 0;
    if (!text) return 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t sep = rest.find_first_of(",.-");
        std::string_view word = rest.substr(0, sep);
        rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
        if (word.empty()) continue;
        if (word == "rw") flags = (flags & ~OS_FILE_RDONLY) | OS_FILE_RDWR;
        else if (word == "readonly") flags = (flags & ~OS_FILE_RDWR) | OS_FILE_RDONLY;
        else if (word == "direct") flags |= OS_FILE_DIRECT;
        else if (word == "sync") flags |= OS_FILE_SYNC;
        else if (word == "vss") flags |= OS_FILE_VSS;
        else LOGW(kTag, "flags=[%.*s] not support\n", static_cast<int>(word.size()), word.data());
    }
    return flags;
}

const char* os_file_drv_name(const os_file* f) { return f ? f->drv->name : nullptr; }
const char* os_file_path(const os_file* f) { return f ? f->path.c_str() : nullptr; }

namespace {

struct os_file_closer {
    void operator()(os_file* f) const { os_file_close(f); }
};

os_file* std_handle(const char* path, uint32_t flags) {
    os_file* f = os_file_open(path, flags);
    if (!f) LOGE(kTag, "os_file_open [%s] error\n", path);
    return f;
}

}  // namespace

os_file* os_file_stdin() {
    static const std::unique_ptr<os_file, os_file_closer> h(std_handle("/dev/stdin", OS_FILE_RDONLY));
    return h.get();
}
os_file* os_file_stdout() {
    static const std::unique_ptr<os_file, os_file_closer> h(std_handle("/dev/stdout", OS_FILE_WRONLY));
    return h.get();
}
os_file* os_file_stderr() {
    static const std::unique_ptr<os_file, os_file_closer> h(std_handle("/dev/stderr", OS_FILE_WRONLY));
    return h.get();
}

int os_mkdirs(const std::string& path) {
    if (path.empty()) return 0;
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string::npos) slash = path.size();
        cur = path.substr(0, slash);
        i = slash + 1;
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

std::string os_path_dir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
