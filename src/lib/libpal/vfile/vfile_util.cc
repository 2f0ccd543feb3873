// Whole-file helpers built on os_file.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "liblog/log2.h"
#include "libpal/vfile/vfile_drv.h"

namespace {

constexpr const char* kTag = "pal";
constexpr size_t kCopyChunk = 1 << 20;

// Owns an open handle; close() reports the close result once.
class file_ref {
public:
    explicit file_ref(os_file* f) : f_(f) {}
    file_ref(const file_ref&) = delete;
    file_ref& operator=(const file_ref&) = delete;
    ~file_ref() {
        if (f_) {
            // A failing caller returns -1 with errno set by the call that failed, so closing
            // during the unwind must not replace it.
            int saved = errno;
            os_file_close(f_);
            errno = saved;
        }
    }
    os_file* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    [[nodiscard]] bool close() {
        os_file* f = f_;
        // Cleared before the close, so the destructor does not close the handle a second time even
        // when this close fails.
        f_ = nullptr;
        return os_file_close(f);
    }

private:
    os_file* f_;
};

// Resumes short writes until len bytes are out; with len 0 it succeeds without a write.
bool write_full(os_file* f, const char* p, size_t len) {
    size_t done = 0;
    while (done < len) {
        int64_t n = os_file_write(f, p + done, len - done);
        if (n <= 0) {
            // A write that takes nothing sets no error of its own, and repeating it could loop
            // forever.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int64_t os_file_read_all(const char* path, std::vector<char>& out, bool nul_term) {
    out.clear();
    file_ref f(os_file_open(path, OS_FILE_RDONLY));
    if (!f) return -1;
    // The size is only a hint: files in /proc report 0 and pipes have none.
    int64_t hint = os_file_size(f.get());
    // The extra byte leaves room for the read that finds the end: with a hint of 100 the buffer is
    // 101, one read can take 100 bytes and the next returns 0 without the buffer doubling.
    size_t cap = hint > 0 ? static_cast<size_t>(hint) + 1 : 4096;
    out.resize(cap);
    size_t len = 0;
    for (;;) {
        // A full buffer must grow first, since a read of length 0 would return 0 and pass for the
        // end of the data.
        if (len == out.size()) out.resize(out.size() * 2);
        int64_t n = os_file_read(f.get(), out.data() + len, out.size() - len);
        if (n < 0) {
            out.clear();
            return -1;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    out.resize(len);
    if (nul_term) {
        // The terminator is in out but not in the result: for 5 bytes read, out holds 6 and 5 is
        // returned.
        out.push_back('\0');
    }
    return static_cast<int64_t>(len);
}

int os_file_write_all(const char* path, std::span<const char> data, bool text) {
    (void)text;  // text and binary files are the same on this platform
    file_ref f(os_file_open(path, OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC));
    if (!f) return -1;
    if (!write_full(f.get(), data.data(), data.size())) return -1;
    // Closed here rather than by the destructor, which drops the result, so that a failing close
    // fails the call.
    return f.close() ? 0 : -1;
}

int os_file_copy(const char* src, const char* dst) {
    if (!src || !dst) {
        errno = EINVAL;
        return -1;
    }
    std::string target(dst);
    struct stat st;
    // Into a directory the copy keeps the source's last path component: "a/b.txt" to "/tmp"
    // becomes "/tmp/b.txt".
    if (::stat(dst, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string s(src);
        size_t slash = s.find_last_of('/');
        target += '/';
        target += slash == std::string::npos ? s : s.substr(slash + 1);
    }
    struct stat sst;
    struct stat dstst;
    // Device and inode identify the file itself, so a hard or symbolic link to the source is
    // caught too; a target that does not exist yet fails its stat and passes.
    if (::stat(src, &sst) == 0 && ::stat(target.c_str(), &dstst) == 0 && sst.st_dev == dstst.st_dev &&
        sst.st_ino == dstst.st_ino) {
        // Opening the target for writing would truncate the source itself.
        LOGE(kTag, "copy [%s] to itself refused\n", src);
        errno = EINVAL;
        return -1;
    }
    // Opened before the target, so a source that cannot be opened leaves an existing target
    // untruncated.
    file_ref in(os_file_open(src, OS_FILE_RDONLY));
    if (!in) return -1;
    file_ref out(os_file_open(target.c_str(), OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC));
    if (!out) return -1;
    std::vector<char> buf(kCopyChunk);
    for (;;) {
        int64_t n = os_file_read(in.get(), buf.data(), buf.size());
        if (n < 0) return -1;
        if (n == 0) break;
        if (!write_full(out.get(), buf.data(), static_cast<size_t>(n))) return -1;
    }
    return out.close() ? 0 : -1;
}
