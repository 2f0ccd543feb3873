// Inside the log facility: the context record, its sinks and the helpers the
// pieces share. Not for use outside liblog (tests excepted).
//
// Locking: every field below `lock` is guarded by it. A log call holds it
// from formatting to the end of the dispatch; a control call holds it while
// it changes a field or a sink. `busy` and `owner` are atomics read without
// the lock: together they tell a thread that it already holds the lock
// (a log call or control call made from an output hook), so it neither
// blocks on the mutex nor takes it twice.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "liblog/log2.h"

namespace qzlog {

inline constexpr const char* kTag = "log2";
inline constexpr std::size_t kLineSize = 8192;    // line and message copy
inline constexpr std::size_t kErrnoTextSize = 4096;
inline constexpr std::size_t kRecentSize = 1024;
inline constexpr std::size_t kPathSize = 4096;    // path, pattern, directory
inline constexpr std::size_t kKeySize = 128;
inline constexpr std::size_t kUrlSize = 8192;
inline constexpr int64_t kFileMinSize = 1024;
inline constexpr int64_t kFileDefaultSize = 2097152;

struct level_info {
    const char* name;         // settings name
    const char* file_prefix;  // column in log files
    const char* syslog_name;  // severity name
    int severity;             // syslog severity number
    const char* colour;       // console colour, null for plain
};
// Row of a level 2..8, null for any other value.
const level_info* level_of(int level);

// Owns one descriptor; closes it on destruction.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Text in a fixed buffer that never overflows: appends are cut at the
// capacity and the text is always NUL-terminated.
template <std::size_t N>
class fixed_text {
public:
    void clear() {
        len_ = 0;
        buf_[0] = '\0';
    }
    void append(std::string_view s) {
        std::size_t n = std::min(s.size(), N - 1 - len_);
        s.copy(buf_.data() + len_, n);
        len_ += n;
        buf_[len_] = '\0';
    }
    // -1 when the format fails; the text is then unchanged.
    int vappendf(const char* format, va_list ap) __attribute__((format(printf, 2, 0))) {
        int r = std::vsnprintf(buf_.data() + len_, N - len_, format, ap);
        if (r < 0) {
            buf_[len_] = '\0';
            return -1;
        }
        len_ += std::min<std::size_t>(static_cast<std::size_t>(r), N - 1 - len_);
        return r;
    }
    int appendf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        int r = vappendf(format, ap);
        va_end(ap);
        return r;
    }
    // Ends the text with a newline; a full buffer gives up its last byte.
    void end_line() {
        if (len_ > 0 && buf_[len_ - 1] == '\n') return;
        if (len_ == N - 1) --len_;
        buf_[len_++] = '\n';
        buf_[len_] = '\0';
    }
    std::string_view view() const { return {buf_.data(), len_}; }
    const char* c_str() const { return buf_.data(); }
    std::size_t size() const { return len_; }

private:
    std::array<char, N> buf_{};
    std::size_t len_ = 0;
};

// The log file. Writes go straight to the descriptor (no user-space
// buffer), so a line is on disk when the log call returns, also before a
// crit exit.
struct file_sink {
    std::string path;     // absolute, normalised path as opened
    std::string pattern;  // the name with every variable as "?*"
    std::string dir;
    std::string key;      // secret: never printed
    char mode = 'w';
    int64_t max_size = kFileDefaultSize;
    bool capture = false;  // a ".pcap" name: record capture, not text
    unique_fd fd;

    // Opens name (variables already expanded); 0 or -1.
    int open(const std::string& name, bool diag);
    void close() { fd.reset(); }
    // One line of the given level and tag; 0 or -1.
    int write(int level, const char* tag, std::string_view text, bool diag);
    // Deletes all but the newest n files of dir that match pattern.
    void keep_newest(int n, bool diag);

private:
    int reopen_append();
    int write_record(int level, const char* tag, std::string_view text);
    void cap_size(bool diag);
};

// Syslog over UDP or TCP. State 0 not configured, 1 configured, 2 connected.
struct net_sink {
    std::string url;   // as given, password masked
    std::string host;
    std::string port;  // empty: the service name
    bool tcp = false;
    unique_fd sock;
    int state = 0;

    // Parses the URL; 0 or -1. The connection is made at the first line.
    int open(const char* url_text, log2_ctx* ctx);
    void close() {
        sock.reset();
        state = 0;
    }
    void write(int level, uint32_t flags, const char* tag, std::string_view line);

private:
    int connect();
    bool send_text(std::string_view text);
};

// Expands ${NAME} and $NAME from the environment. Unset variables stay as
// ${NAME} and are collected into `missing`; with `wildcard` every variable
// becomes "?*" instead.
std::string expand_vars(std::string_view text, bool wildcard, std::string* missing);
// Absolute, normalised form of a path: "~" is the home directory, relative
// paths start at the current directory, "." and ".." and repeated '/' go.
std::string absolute_path(std::string_view path);
// Directory of the running executable ("" when unknown).
std::string exe_dir();

// The parts of a syslog or record-sink address: scheme://[user[:password]@]
// host[:port][/path]. Sinks need no more of the device-URL grammar, and the
// log facility sits below the URL parser.
struct url_parts {
    std::string scheme, user, password, host, port, path;
};
bool parse_url(std::string_view text, url_parts& out);

// The facility's own diagnostics: straight to the standard error stream.
void diag_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qzlog

struct log2_ctx {
    std::atomic<int> busy{0};           // log calls in progress
    std::atomic<uint64_t> owner{0};     // thread holding `lock`, 0 when none
    std::mutex lock;
    uint32_t flags = 0x27;              // time|tid|func|colour
    // Written under `lock`; read without it by every log call's first
    // filter, hence atomic.
    std::atomic<int> level{LOG2_DBG};
    bool shell_on = true;
    std::atomic<int> shell_level{LOG2_DBG};
    bool file_on = false;
    bool net_on = false;
    std::atomic<bool> diag{false};      // the facility's own diagnostics
    log2_hook_fn out_hook = nullptr;    // levels 5..8
    log2_hook_fn err_hook = nullptr;    // levels 2..4
    std::array<char, qzlog::kRecentSize + 1> recent{};  // whole lines, NUL-terminated
    std::size_t recent_len = 0;
    std::string message;                // current message without the console prefix
    qzlog::file_sink file;
    qzlog::net_sink net;
};

namespace qzlog {

// Resolves a null context to the default one (created on first use); null
// once the facility is closed.
log2_ctx* resolve(log2_ctx* ctx);

// Holds the context's lock unless the calling thread already does (a call
// from inside an output hook), in which case it does nothing.
class ctx_lock {
public:
    explicit ctx_lock(log2_ctx* ctx);
    ~ctx_lock();
    ctx_lock(const ctx_lock&) = delete;
    ctx_lock& operator=(const ctx_lock&) = delete;

private:
    log2_ctx* ctx_;
    bool locked_ = false;
};

uint64_t self_id();

}  // namespace qzlog


namespace qzlog {

}  // namespace qzlog
