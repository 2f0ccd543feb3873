// The log file sink: one text file with a size cap, recreated when it
// vanishes, and a limit on the number of old files in its directory.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "liblog/log_impl.h"
#include "libpal/os/thread.h"

namespace qzlog {
namespace {

namespace fs = std::filesystem;

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Writes all of the pieces, continuing after a short write.
bool write_all(int fd, std::string_view a, std::string_view b) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    iovec* cur = iov;
    int cnt = 2;
    while (cnt > 0) {
        ssize_t n = ::writev(fd, cur, cnt);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (cnt > 0 && left >= cur->iov_len) {
            left -= cur->iov_len;
            ++cur;
            --cnt;
        }
        if (cnt > 0) {
            cur->iov_base = static_cast<char*>(cur->iov_base) + left;
            cur->iov_len -= left;
        }
    }
    return true;
}

int open_log(const std::string& path, bool truncate) {
    int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    return ::open(path.c_str(), flags, 0644);
}

}  // namespace

std::string expand_vars(std::string_view text, bool wildcard, std::string* missing) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '$' || i + 1 >= text.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        std::string name;
        std::size_t end;
        if (text[i + 1] == '{') {
            std::size_t close = text.find('}', i + 2);
            if (close == std::string_view::npos) {  // no closing brace: plain text
                out.append(text.substr(i));
                break;
            }
            name = std::string(text.substr(i + 2, close - i - 2));
            end = close + 1;
        } else {
            end = i + 1;
            while (end < text.size() && is_name_char(text[end])) ++end;
            name = std::string(text.substr(i + 1, end - i - 1));
            if (name.empty()) {
                out.push_back(c);
                ++i;
                continue;
            }
        }
        if (wildcard) {
            out += "?*";
        } else if (const char* value = std::getenv(name.c_str()); value && *value) {
            out += value;
        } else {
            out += "${" + name + "}";
            if (missing) {
                if (!missing->empty()) *missing += ",";
                *missing += name;
            }
        }
        i = end;
    }
    return out;
}

std::string absolute_path(std::string_view path) {
    std::string full;
    if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
        const char* home = std::getenv("HOME");
        full = std::string(home ? home : "") + "/" + std::string(path.substr(1));
    } else if (!path.empty() && path[0] == '/') {
        full = std::string(path);
    } else {
        std::error_code ec;
        full = fs::current_path(ec).string() + "/" + std::string(path);
    }
    std::vector<std::string_view> parts;
    std::string_view rest(full);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

std::string exe_dir() {
    std::string exe;
#if defined(__FreeBSD__)
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
    char buf[kPathSize];
    size_t len = sizeof buf;
    if (sysctl(mib, 4, buf, &len, nullptr, 0) == 0) exe.assign(buf, strnlen(buf, len));
#else
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec).string();
#endif
    std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

int file_sink::open(const std::string& name, bool diag) {
    close();
    capture = false;
    bool absolute = !name.empty() && (name[0] == '/' || name[0] == '~');
    std::string joined = (!absolute && !dir.empty()) ? dir + '/' + name : name;
    path = absolute_path(joined);
    if (path.size() >= kPathSize) {
        if (diag) diag_print("fopen [%s] failed\n", path.c_str());
        path.clear();
        return -1;
    }
    if (ends_with(path, ".pcap")) {
        // Capture files hold structured records, and the record logger is
        // not part of this program: refuse rather than keep an empty file.
        std::fprintf(stderr, "log file [%s]: record capture files are not supported\n", path.c_str());
        capture = true;
        return -1;
    }
    // The key would go to the file layer's cipher hook; none is registered
    // in this program, so the file is always plain text.
    fd.reset(open_log(path, mode == 'w'));
    if (!fd) {
        if (diag) diag_print("fopen [%s] failed\n", path.c_str());
        return -1;
    }
    return 0;
}

int file_sink::reopen_append() {
    fd.reset(open_log(path, false));
    return fd ? 0 : -1;
}

int file_sink::write_record(int level, const char* tag, std::string_view text) {
    if (!fd) return -1;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    localtime_r(&tv.tv_sec, &t);
    fixed_text<512> prefix;
    prefix.appendf("%04d-%02d-%02d %02d:%02d:%02d.%06d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                   t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec));
    const level_info* info = level_of(level);
    const char* name = os_thread_get_name();
    auto id = static_cast<unsigned long>(os_thread_id());
    char thread[160];
    if (name)
        std::snprintf(thread, sizeof thread, "%s_%lu", name, id);
    else
        std::snprintf(thread, sizeof thread, "%lu", id);
    prefix.appendf("%-5s %d --- [%s] %s ", info ? info->file_prefix : "", static_cast<int>(getpid()), thread,
                   tag ? tag : "");
    return write_all(fd.get(), prefix.view(), text) ? 0 : -1;
}

int file_sink::write(int level, const char* tag, std::string_view text, bool diag) {
    if (!fd) return 0;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // Deleted under us (by hand, or by a clean-up job): start it again.
        if (reopen_append() != 0) return -1;
    }
    if (write_record(level, tag, text) != 0) {
        if (diag) diag_print("log_file_write: fwrite error\n");
        if (reopen_append() != 0 || write_record(level, tag, text) != 0) {
            close();
            return -1;
        }
    }
    cap_size(diag);
    return 0;
}

// Keeps the newest half of a file that reached the maximum size, from the
// first line boundary in that half. The kept bytes are moved to the front
// in place and the file is cut afterwards, so a crash in between leaves a
// longer file, never an empty one, and the memory used does not grow with
// the maximum size.
void file_sink::cap_size(bool diag) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < max_size) return;
    const int64_t size = st.st_size;
    const int64_t half = max_size / 2;
    // A second descriptor without O_APPEND: positional writes on the log's
    // own descriptor would all land at the end.
    unique_fd rw(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!rw) return;
    std::vector<char> buf(64 * 1024);
    int64_t keep_from = -1;
    for (int64_t pos = size - half; pos < size && keep_from < 0;) {
        ssize_t n = ::pread(rw.get(), buf.data(), std::min<int64_t>(buf.size(), size - pos), pos);
        if (n <= 0) return;
        if (const void* nl = std::memchr(buf.data(), '\n', static_cast<std::size_t>(n)))
            keep_from = pos + (static_cast<const char*>(nl) - buf.data()) + 1;
        pos += n;
    }
    if (keep_from < 0) keep_from = size - half + 1;  // one huge line: drop its first byte
    int64_t out = 0;
    for (int64_t in = keep_from; in < size;) {
        ssize_t n = ::pread(rw.get(), buf.data(), std::min<int64_t>(buf.size(), size - in), in);
        if (n <= 0) return;
        if (::pwrite(rw.get(), buf.data(), static_cast<std::size_t>(n), out) != n) return;
        in += n;
        out += n;
    }
    if (::ftruncate(rw.get(), out) != 0 && diag) diag_print("log_file_write: fwrite error\n");
}

void file_sink::keep_newest(int n, bool diag) {
    if (n <= 1 || dir.empty() || pattern.empty()) return;
    std::string full = absolute_path(pattern[0] == '/' ? pattern : dir + '/' + pattern);
    std::size_t slash = full.rfind('/');
    std::string where = full.substr(0, slash);
    std::string glob = full.substr(slash + 1);
    if (where.empty()) where = "/";
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(where, ec)) {
        std::error_code ec2;
        if (!entry.is_regular_file(ec2)) continue;
        std::string name = entry.path().filename().string();
        if (fnmatch(glob.c_str(), name.c_str(), 0) == 0) names.push_back(std::move(name));
    }
    if (names.size() <= static_cast<std::size_t>(n)) return;
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i + static_cast<std::size_t>(n) < names.size(); ++i) {
        std::error_code ec3;
        fs::remove(fs::path(where) / names[i], ec3);
        if (diag) diag_print("remove old log file [%s]\n", names[i].c_str());
    }
}

}  // namespace qzlog
