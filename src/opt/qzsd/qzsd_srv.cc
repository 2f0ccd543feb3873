#include "qzsd_srv.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>

#include "libblock/block.h"
#include "liblog/text_escape.h"
#include "libnet/net.h"
#include "libpal/comm/comm.h"
#include "libpal/os/errno_text.h"
#include "libpal/vfile/drv_info.h"
#include "libpal/memory/chain_req.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libpwd/pwd.h"

namespace {

// "Permission denied." of the status table: a refused login or a path
// outside the root; clients treat it as final.
constexpr int32_t kDenied = -10;

constexpr attr_policy kPolInit1[] = {{"user", ATTR_STRING}, {"passwd", ATTR_STRING}};
constexpr attr_policy kPolInit2[] = {{"user", ATTR_STRING}, {"ver", ATTR_INT32}};
constexpr attr_policy kPolInit3[] = {{"lkey", ATTR_STRING}};
constexpr attr_policy kPolOpen[] = {{"path", ATTR_STRING}, {"mode", ATTR_INT64}};
constexpr attr_policy kPolFd[] = {{"fd", ATTR_INT64}};
constexpr attr_policy kPolRead[] = {{"fd", ATTR_INT64}, {"len", ATTR_INT32}, {"offset", ATTR_INT64}};
constexpr attr_policy kPolWrite[] = {
    {"fd", ATTR_INT64}, {"flags", ATTR_INT32}, {"len", ATTR_INT32}, {"offset", ATTR_INT64}, {"data", ATTR_BINARY}};
constexpr attr_policy kPolSeek[] = {{"fd", ATTR_INT64}, {"offset", ATTR_INT64}, {"mode", ATTR_INT64}};
constexpr attr_policy kPolSize[] = {{"fd", ATTR_INT64}, {"len", ATTR_INT64}};
constexpr attr_policy kPolIoctl[] = {{"fd", ATTR_INT64}, {"cmd", ATTR_INT32}, {"len", ATTR_INT32}, {"data", ATTR_BINARY}};
constexpr attr_policy kPolPwritex[] = {{"fd", ATTR_INT64}, {"mode", ATTR_INT32}, {"len", ATTR_INT32}, {"offset", ATTR_INT64}};
constexpr attr_policy kPolTimes[] = {{"fd", ATTR_INT64},          {"time_access", ATTR_INT64},
                                     {"time_write", ATTR_INT64},  {"time_create", ATTR_INT64},
                                     {"time_access_ns", ATTR_INT32}, {"time_write_ns", ATTR_INT32},
                                     {"time_create_ns", ATTR_INT32}};
constexpr attr_policy kPolRange[] = {{"fd", ATTR_INT64}, {"type", ATTR_INT32}, {"offset", ATTR_INT64}, {"len", ATTR_INT64}};
constexpr attr_policy kPolIoctl2[] = {{"fd", ATTR_INT64}, {"cmd", ATTR_INT32}, {"data", ATTR_BINARY}, {"olen", ATTR_INT32}};

// The most attributes a request policy has: the size of the slots the
// handlers are given.
constexpr size_t kMaxSlots = std::max(std::size(kPolWrite), std::size(kPolTimes));

// s holds at least N slots.
template <size_t N>
bool parse(const srv_request& req, const attr_policy (&pol)[N], const uint8_t** s) {
    static_assert(N <= kMaxSlots);
    return blobmsg_parse(pol, static_cast<int>(N), s, req.body.data(), req.body.size()) == 0;
}

// Block-layer open flags as the client sends them.
int oflag_of(int64_t mode) {
    int o = (mode & (BD_O_WRONLY | BD_O_RDWR)) ? O_RDWR : O_RDONLY;
    if (mode & BD_O_CREAT) o |= O_CREAT;
    if (mode & BD_O_TRUNC) o |= O_TRUNC;
    if (mode & BD_O_SYNC) o |= O_SYNC;
    return o | O_CLOEXEC;
}

int64_t dev_size(int fd, const struct stat& st) {
    if (S_ISBLK(st.st_mode)) {
        uint64_t n = 0;
        return ::ioctl(fd, BLKGETSIZE64, &n) == 0 ? static_cast<int64_t>(n) : 0;
    }
    return st.st_size;
}

std::string_view str_or(const uint8_t* a) { return a != nullptr ? attr_get_str(a) : std::string_view{}; }

// A client's name or path in a reply or a log line: at most 400 bytes.
int shown_len(std::string_view s) { return static_cast<int>(std::min<size_t>(s.size(), 400)); }

// Owns a descriptor until released.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// What the server does not serve, for the refusal.
const char* kind_of(mode_t m) {
    return S_ISFIFO(m) ? "a FIFO" : S_ISSOCK(m) ? "a socket" : S_ISCHR(m) ? "a character device" : "a special file";
}

}  // namespace

void srv_log::print(int lvl, const char* fmt, ...) {
    if (lvl > level) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // Our formats hold no control characters: any in the line came from a
    // client (a user name, a path) and must not start a forged line.
    const std::string text = str_escape_ctrl(line);
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::lock_guard lk(mu);
    std::fprintf(out, "%s qzsd: %s\n", ts, text.c_str());
    std::fflush(out);
}

void srv_stop::request() {
    {
        std::lock_guard lk(mu_);
        flag_.store(true);
    }
    cv_.notify_all();
    event_.request();
}

bool srv_stop::wait_for(int ms) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return flag_.load(); });
}

srv_login_guard::verdict srv_login_guard::failed(const std::string& addr) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    auto it = addrs_.find(addr);
    if (it == addrs_.end()) {
        if (addrs_.size() >= kMaxAddrs) {
            auto stalest = addrs_.begin();
            for (auto i = addrs_.begin(); i != addrs_.end(); ++i)
                if (i->second.last < stalest->second.last) stalest = i;
            addrs_.erase(stalest);
        }
        it = addrs_.emplace(addr, entry{}).first;
    }
    entry& e = it->second;
    if (e.failures > 0 && now - e.last >= kForget) e = entry{};
    ++e.failures;
    e.last = now;
    verdict v;
    v.failures = e.failures;
    if (e.logged == std::chrono::steady_clock::time_point{} || now - e.logged >= kLogEvery) {
        v.log = true;
        v.unlogged = e.unlogged;
        e.unlogged = 0;
        e.logged = now;
    } else {
        ++e.unlogged;
    }
    return v;
}

int64_t srv_check_head(const uint8_t head[QZSD_HEAD_SIZE], const char** why, uint32_t max_len) {
    if (head[0] != QZSD_MAGIC0 || head[1] != QZSD_MAGIC1) {
        *why = "bad frame magic";
        return -1;
    }
    const uint32_t word = qzsd_get_be32(head + 4);
    if (qzsd_root_check(word, SRV_MAX_REQUEST) < 0) {
        *why = "bad message root (type 2, length 4..16777215)";
        return -1;
    }
    int64_t padded = qzsd_root_check(word, max_len);
    if (padded < 0) {
        *why = "message longer than the server takes before login";
        return -1;
    }
    return padded - 4;
}

void srv_refuse(net_conn* conn, int32_t code, std::string_view msg) {
    uint8_t head[QZSD_HEAD_SIZE];
    uint8_t cmd = QZSD_CMD_INIT1;
    if (net_read(conn, head, sizeof head) == static_cast<int64_t>(sizeof head)) {
        const char* why = nullptr;
        // The first request of a client is its login probe: nothing longer
        // is read.
        int64_t blen = srv_check_head(head, &why, SRV_MAX_LOGIN_REQUEST);
        if (blen < 0) return;
        cmd = head[3];
        // The body is read only to be dropped.
        uint8_t sink[SRV_MAX_LOGIN_REQUEST];
        for (int64_t left = blen; left > 0;) {
            int64_t n = net_read(conn, sink, static_cast<size_t>(std::min<int64_t>(left, sizeof sink)));
            if (n <= 0) return;
            left -= n;
        }
    }
    msgbuf m;
    m.reset();
    m.put_int32("errno", code);
    m.put_string("errno_str", msg);
    std::span<const uint8_t> d = m.data();
    std::vector<uint8_t> frame(QZSD_HEAD_SIZE + d.size() - 4);
    qzsd_make_head(frame.data(), cmd, d);
    std::memcpy(frame.data() + QZSD_HEAD_SIZE, d.data() + 4, d.size() - 4);
    (void)net_write(conn, frame.data(), frame.size());
}

struct srv_session::job_state {
    std::unique_ptr<file_hash, void (*)(file_hash*)> hash{nullptr, file_hash_close};
    std::unique_ptr<file_bcount, void (*)(file_bcount*)> count{nullptr, file_bcount_close};
    vperror err;
    int32_t fill = -1;  // 0..255 a byte, 256 random; -1 not set up
    std::mt19937_64 rng{std::random_device{}()};
    srv_session* owner = nullptr;
    int fd = -1;
};

namespace {

// Hashing threads of one session's hash job (its "hash_cal" included).
constexpr int32_t kJobThreads = 2;

// Largest result area a client may ask for, and the largest fill buffer
// it may name (a hint: the session's fill buffer is SRV_FILL_BUF at most).
constexpr size_t kMaxResult = 16 << 20;
constexpr int64_t kMaxFillBuf = 64 << 20;
// A count request longer than this is counted in pieces of it: the engine
// queues as much as its first piece.
constexpr int64_t kCountPiece = 64 << 20;
// "Reached the end of the file.": a count piece that starts at the end.
constexpr int32_t kEndOfData = -110;

// Tab-separated numeric fields; false when a field is missing or not a number.
template <class T>
bool field(std::string_view& text, T* out, int base = 10) {
    size_t tab = text.find('\t');
    std::string_view f = text.substr(0, tab);
    text = tab == std::string_view::npos ? std::string_view{} : text.substr(tab + 1);
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), *out, base);
    return ec == std::errc() && end == f.data() + f.size() && !f.empty();
}

}  // namespace

srv_session::srv_session(const srv_conf& conf, std::string peer)
    : conf_(conf), peer_(std::move(peer)), peer_addr_(peer_.substr(0, peer_.rfind(':'))) {
    std::strcpy(pack_.name, "none");
    (void)zcomp_open_ex(&pack_);  // "none" has no state that could fail to set up
}

srv_session::~srv_session() {
    for (auto& [id, f] : files_) {
        f.jobs.reset();  // engines stop reading before the descriptor goes
        ::close(f.fd);
    }
}

uint8_t srv_session::proto() const {
    // Servers presented as older than 1.6 take the password digest login;
    // newer ones the challenge login, whose key cannot be replayed.
    return qzsd_version_num(conf_.version) < qzsd_version_num("1.6.0") ? 1 : 2;
}

void srv_session::answer(int32_t err, std::string_view msg) {
    out_.reset();
    out_.put_int32("errno", err);
    out_.put_string("errno_str", msg);
}

void srv_session::fail_errno(int saved_errno, std::string_view what) {
    char msg[512];
    std::snprintf(msg, sizeof msg, "%.*s: %s", static_cast<int>(what.size()), what.data(), os_errno_str(saved_errno));
    answer(os_verr_get(saved_errno), msg);
}

srv_session::open_file* srv_session::file_of(const uint8_t* fd_attr) {
    if (fd_attr == nullptr) {
        answer(-2, "request without fd");
        return nullptr;
    }
    auto it = files_.find(attr_get_i64(fd_attr));
    if (it == files_.end()) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "invalid fd %lld", static_cast<long long>(attr_get_i64(fd_attr)));
        answer(-9, msg);
        return nullptr;
    }
    return &it->second;
}

int srv_session::open_beneath(std::string_view path, int oflag) {
    // The URL path names a file relative to the root; leading slashes only
    // say "from the root".
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return -1;
    }
    std::string rel(path);
    open_how how{};
    how.flags = static_cast<uint64_t>(oflag);
    how.mode = (oflag & O_CREAT) ? 0644 : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd;
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, conf_.root_fd, rel.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void srv_session::cmd_login(const uint8_t** s) {
    std::string_view user = str_or(s[attr_slot(kPolInit1, "user")]), pass = str_or(s[attr_slot(kPolInit1, "passwd")]);
    if (!conf_.need_login) {
        logged_in_ = true;
        answer(0, "");
        out_.put_int32("os_type", 0);
        return;
    }
    if (user == ":" || proto() != 1) {
        answer(1, "login required");
        return;
    }
    auto it = conf_.users.find(user);
    if (it == conf_.users.end() || pass != pwd_sha_digest(it->second) || pass.empty()) return login_failed(user);
    logged_in_ = true;
    user_ = user;
    answer(0, "");
    out_.put_int32("os_type", 0);
}

void srv_session::login_failed(std::string_view user) {
    ++login_failures_;
    int failures = login_failures_;
    bool log = login_failures_ == 1;
    int unlogged = 0;
    if (conf_.guard != nullptr) {
        const srv_login_guard::verdict v = conf_.guard->failed(peer_addr_);
        failures = std::max(failures, v.failures);
        log = v.log;
        unlogged = v.unlogged;
    }
    // One line per burst from an address: the first failure, then at most
    // one a minute, each counting those not logged since the last.
    if (log)
        conf_.log->print(1, "login refused for user [%.*s] from %s (%d recent failures from this address, %d not logged)",
                         shown_len(user), user.data(), peer_.c_str(), failures, unlogged);
    // Each wrong login waits twice as long as the one before it, counted
    // per connection and per address, so that guessing costs time on one
    // connection and on many alike. The login deadline still applies.
    int64_t delay = conf_.login_delay_ms;
    for (int i = 1; i < failures && delay < SRV_MAX_LOGIN_DELAY_MS; ++i) delay *= 2;
    delay = std::min<int64_t>(delay, SRV_MAX_LOGIN_DELAY_MS);
    if (login_deadline_ != std::chrono::steady_clock::time_point{}) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(login_deadline_ -
                                                                                std::chrono::steady_clock::now());
        delay = std::clamp<int64_t>(left.count(), 0, delay);
    }
    if (delay > 0) {
        // A session the server cannot stop (handle() driven alone) waits on
        // a word of its own that nobody sets: the whole delay.
        if (conf_.stop != nullptr)
            (void)conf_.stop->wait_for(static_cast<int>(delay));
        else
            (void)srv_stop{}.wait_for(static_cast<int>(delay));
    }
    answer(kDenied, "login failed: wrong user or password");
    if (login_failures_ >= SRV_MAX_LOGIN_FAILURES) end_why_ = "too many failed logins";
}

void srv_session::cmd_login_challenge(const uint8_t** s) {
    if (s[attr_slot(kPolInit2, "user")] == nullptr) {
        answer(-2, "login without user");
        return;
    }
    user_ = attr_get_str(s[attr_slot(kPolInit2, "user")]);
    std::random_device rd;
    char cert[33];
    for (int i = 0; i < 4; ++i) std::snprintf(cert + 8 * i, 9, "%08x", rd());
    challenge_ = cert;
    answer(0, "");
    out_.put_int32("ver", 1);
    out_.put_string("cert", challenge_);
}

void srv_session::cmd_login_answer(const uint8_t** s) {
    auto it = conf_.users.find(user_);
    bool ok = !challenge_.empty() && s[attr_slot(kPolInit3, "lkey")] != nullptr && it != conf_.users.end() &&
              attr_get_str(s[attr_slot(kPolInit3, "lkey")]) == pwd_login_key(user_, it->second, challenge_);
    challenge_.clear();  // one attempt per challenge
    if (!ok) return login_failed(user_);
    logged_in_ = true;
    answer(0, "");
}

void srv_session::cmd_info() {
    char text[1024];
    std::snprintf(text, sizeof text, "ver=[%s]\nplat=[linux]\narch=[x86_64]\nbit=[64]\norder=[little]\nis_root=[%s]\n",
                  conf_.version.c_str(), ::geteuid() == 0 ? "yes" : "no");
    answer(0, "");
    out_.put_string("info", text);
}

void srv_session::cmd_open(const uint8_t** s) {
    if (s[attr_slot(kPolOpen, "path")] == nullptr || s[attr_slot(kPolOpen, "mode")] == nullptr) {
        answer(-2, "open without path or mode");
        return;
    }
    std::string_view path = attr_get_str(s[attr_slot(kPolOpen, "path")]);
    char msg[600];
    if (files_.size() >= static_cast<size_t>(conf_.max_handles)) {
        std::snprintf(msg, sizeof msg, "open [%.*s]: %zu files open in this session, the limit is %d (--max-handles)",
                      shown_len(path), path.data(), files_.size(), conf_.max_handles);
        return answer(os_verr_get(EMFILE), msg);
    }
    const int oflag = oflag_of(attr_get_i64(s[attr_slot(kPolOpen, "mode")]));
    const bool writing = (oflag & O_ACCMODE) != O_RDONLY;
    // Never blocks: a FIFO (or a device that waits for a peer) would hold
    // the session thread in open() for ever. The truncation waits for the
    // write lock below, so that a refused writer changes nothing.
    fd_guard fd(open_beneath(path, (oflag & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        int e = errno;
        if (e == EXDEV || e == ELOOP) {
            std::snprintf(msg, sizeof msg, "path [%.*s] leads outside the served root", shown_len(path), path.data());
            answer(kDenied, msg);
        } else {
            std::snprintf(msg, sizeof msg, "open [%.*s]", shown_len(path), path.data());
            fail_errno(e, msg);
        }
        return;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        std::snprintf(msg, sizeof msg, "open [%.*s]: fstat", shown_len(path), path.data());
        return fail_errno(errno, msg);
    }
    // Regular files, and block devices the operator put below the root (a
    // disk served for imaging). A directory is refused here, at open, so
    // that a client learns it before it creates its target.
    if (S_ISDIR(st.st_mode)) {
        std::snprintf(msg, sizeof msg, "open [%.*s]", shown_len(path), path.data());
        return fail_errno(EISDIR, msg);
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        std::snprintf(msg, sizeof msg, "open [%.*s]: %s is not served (only regular files and block devices)",
                      shown_len(path), path.data(), kind_of(st.st_mode));
        return answer(-37, msg);
    }
    // One writer at a time: an advisory lock of the open file description,
    // so that it also holds between the sessions of this process. Readers
    // take none and are never kept out.
    if (writing) {
        struct flock lk{};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        if (::fcntl(fd.get(), F_OFD_SETLK, &lk) != 0) {
            const int e = errno;
            if (e == EAGAIN || e == EACCES) {
                std::snprintf(msg, sizeof msg, "open [%.*s]: in use by another client (it is being written)",
                              shown_len(path), path.data());
                return answer(os_verr_get(EBUSY), msg);
            }
            // A file system without locks: served as before, unguarded.
            conf_.log->print(2, "%s open [%.*s]: no write lock: %s", peer_.c_str(), shown_len(path), path.data(),
                             os_errno_str(e));
        }
        if ((oflag & O_TRUNC) && S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
            std::snprintf(msg, sizeof msg, "open [%.*s]: truncate", shown_len(path), path.data());
            return fail_errno(errno, msg);
        }
    }
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
        std::snprintf(msg, sizeof msg, "open [%.*s]: fcntl", shown_len(path), path.data());
        return fail_errno(errno, msg);
    }
    int64_t id = next_fd_++;
    files_[id] = open_file{fd.release(), 0, nullptr};
    conf_.log->print(2, "%s open [%.*s] fd=%lld", peer_.c_str(), shown_len(path), path.data(), static_cast<long long>(id));
    answer(0, "");
    out_.put_int64("fd", id);
}

void srv_session::cmd_close(const uint8_t** s) {
    open_file* f = file_of(s[attr_slot(kPolFd, "fd")]);
    if (f == nullptr) return;
    f->jobs.reset();
    int rc = ::close(f->fd);
    int e = errno;
    files_.erase(attr_get_i64(s[attr_slot(kPolFd, "fd")]));
    if (rc != 0) return fail_errno(e, "close");
    answer(0, "");
}

void srv_session::cmd_read(const uint8_t** s, bool positioned) {
    const uint8_t *len_a = s[attr_slot(kPolRead, "len")], *off_a = s[attr_slot(kPolRead, "offset")];
    open_file* f = file_of(s[attr_slot(kPolRead, "fd")]);
    if (f == nullptr) return;
    if (len_a == nullptr || (positioned && off_a == nullptr)) return answer(-2, "read without len or offset");
    int32_t len = attr_get_i32(len_a);
    int64_t off = positioned ? attr_get_i64(off_a) : f->pos;
    if (len < 0 || len > SRV_MAX_READ || off < 0 || off > INT64_MAX - len) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "read len=%d offset=%lld out of range (len 0..%d, offset 0..%lld - len)", len,
                      static_cast<long long>(off), SRV_MAX_READ, static_cast<long long>(INT64_MAX));
        return answer(-2, msg);
    }
    try {
        if (io_.size() < static_cast<size_t>(len)) io_.resize(static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
        return answer(-8, "memory allocation failed");
    }
    size_t got = 0;
    while (got < static_cast<size_t>(len)) {
        ssize_t n = ::pread(f->fd, io_.data() + got, static_cast<size_t>(len) - got, off + static_cast<int64_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno, "read");
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    answer(0, "");
    out_.put_int32("len", static_cast<int32_t>(got));
    out_.put_int32("flags", 0);
    // The data go as one block of the agreed compressor; "len" stays the
    // plain length.
    const size_t bound = std::max<size_t>(got, static_cast<size_t>(zcomp_bound(static_cast<int64_t>(got))));
    std::span<uint8_t> room = out_.reserve_binary("data", bound);
    if (room.size() != bound) return answer(-8, "memory allocation failed");
    int64_t z = zcomp_pack(&pack_, {io_.data(), got}, room);
    if (z < 0 || (z == 0 && got != 0)) return answer(-1, "compressing the read data failed");
    out_.commit_binary(static_cast<size_t>(z));
    f->pos = off + static_cast<int64_t>(got);
    bytes_out += got;
    wire_out += static_cast<uint64_t>(z);
}

void srv_session::cmd_write(const uint8_t** s, bool positioned) {
    const uint8_t *len_a = s[attr_slot(kPolWrite, "len")], *off_a = s[attr_slot(kPolWrite, "offset")],
                  *data_a = s[attr_slot(kPolWrite, "data")];
    open_file* f = file_of(s[attr_slot(kPolWrite, "fd")]);
    if (f == nullptr) return;
    if (len_a == nullptr || data_a == nullptr || (positioned && off_a == nullptr))
        return answer(-2, "write without len, offset or data");
    int32_t len = attr_get_i32(len_a);
    int64_t off = positioned ? attr_get_i64(off_a) : f->pos;
    size_t zlen = attr_value_len(data_a);
    if (len < 0 || len > SRV_MAX_WRITE || off < 0 || off > INT64_MAX - len) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "write len=%d offset=%lld out of range (len 0..%d, offset 0..%lld - len)",
                      len, static_cast<long long>(off), SRV_MAX_WRITE, static_cast<long long>(INT64_MAX));
        return answer(-2, msg);
    }
    try {
        if (io_.size() < static_cast<size_t>(len)) io_.resize(static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
        return answer(-8, "memory allocation failed");
    }
    // The data are one block of the agreed compressor that must give exactly
    // the announced length: anything else is refused before a byte lands.
    const size_t dlen = static_cast<size_t>(len);
    int64_t n = zcomp_unpack(&pack_, {attr_value(data_a), zlen}, {io_.data(), dlen});
    if (n != len) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "write data (%zu bytes, pack %s) do not give len=%d: %lld", zlen, pack_.name,
                      len, static_cast<long long>(n));
        return answer(-2, msg);
    }
    wire_in += zlen;
    const uint8_t* p = io_.data();
    size_t put = 0;
    while (put < dlen) {
        ssize_t n = ::pwrite(f->fd, p + put, dlen - put, off + static_cast<int64_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno, "write");
        if (n == 0) break;
        put += static_cast<size_t>(n);
    }
    f->pos = off + static_cast<int64_t>(put);
    bytes_in += put;
    answer(0, "");
    out_.put_int32("len", static_cast<int32_t>(put));
}

void srv_session::cmd_seek(const uint8_t** s) {
    const uint8_t *off_a = s[attr_slot(kPolSeek, "offset")], *mode_a = s[attr_slot(kPolSeek, "mode")];
    open_file* f = file_of(s[attr_slot(kPolSeek, "fd")]);
    if (f == nullptr) return;
    if (off_a == nullptr || mode_a == nullptr) return answer(-2, "seek without offset or mode");
    int64_t off = attr_get_i64(off_a), mode = attr_get_i64(mode_a);
    if (mode < 0 || mode > 2) return answer(-2, "seek mode must be 0, 1 or 2");
    // From the current position the sum is ours to check; from the start
    // or the end the system checks the offset.
    int64_t to = off;
    if (mode == 1 && (__builtin_add_overflow(f->pos, off, &to) || to < 0)) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "seek offset %lld from position %lld out of range (0..%lld)",
                      static_cast<long long>(off), static_cast<long long>(f->pos), static_cast<long long>(INT64_MAX));
        return answer(os_verr_get(EINVAL), msg);
    }
    off_t r = ::lseek(f->fd, to, mode == 2 ? SEEK_END : SEEK_SET);
    if (r < 0) return fail_errno(errno, "seek");
    f->pos = r;
    answer(0, "");
    out_.put_int64("offset", r);
}

void srv_session::cmd_set_size(const uint8_t** s) {
    open_file* f = file_of(s[attr_slot(kPolSize, "fd")]);
    if (f == nullptr) return;
    const uint8_t* len_a = s[attr_slot(kPolSize, "len")];
    if (len_a == nullptr || attr_get_i64(len_a) < 0) return answer(-2, "set_size without a length >= 0");
    if (::ftruncate(f->fd, attr_get_i64(len_a)) != 0) return fail_errno(errno, "set_size");
    answer(0, "");
}

namespace {

// The kind of object, in the numbers of the information reply.
uint32_t object_type(const struct stat& st) {
    return S_ISREG(st.st_mode)   ? DRV_INFO_REG
           : S_ISBLK(st.st_mode) ? DRV_INFO_DISK
           : S_ISCHR(st.st_mode) ? DRV_INFO_DEVICE
           : S_ISDIR(st.st_mode) ? DRV_INFO_DIR
                                 : DRV_INFO_FILE;
}

}  // namespace

void srv_session::cmd_get_info(const uint8_t** s) {
    open_file* f = file_of(s[attr_slot(kPolFd, "fd")]);
    if (f == nullptr) return;
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return fail_errno(errno, "fstat");
    const uint32_t type = object_type(st);
    int32_t sector = 512;
    if (S_ISBLK(st.st_mode)) {
        int ss = 0;
        if (::ioctl(f->fd, BLKSSZGET, &ss) == 0 && ss > 0) sector = ss;
    }
    answer(0, "");
    out_.put_int32("type", static_cast<int32_t>(type));
    out_.put_int64("len", dev_size(f->fd, st));
    out_.put_int64("offset", f->pos);
    out_.put_int32("sector_bytes", sector);
    out_.put_string("info", "bd_type=qzsd");
}


// QZSD_CMD_FSTAT_V1 (short) and QZSD_CMD_FSTAT (long): the open file's
// status. The creation time is the status change time, the nearest this
// platform keeps.
void srv_session::cmd_fstat(const uint8_t** s, bool long_form) {
    open_file* f = file_of(s[attr_slot(kPolFd, "fd")]);
    if (f == nullptr) return;
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return fail_errno(errno, "fstat");
    answer(0, "");
    out_.put_int32("type", static_cast<int32_t>(object_type(st)));
    out_.put_int32("attrib_mode", static_cast<int32_t>(st.st_mode & 07777));
    out_.put_int32("uid", static_cast<int32_t>(st.st_uid));
    out_.put_int32("gid", static_cast<int32_t>(st.st_gid));
    out_.put_int64("len", dev_size(f->fd, st));
    out_.put_int64("time_access", st.st_atim.tv_sec);
    out_.put_int64("time_write", st.st_mtim.tv_sec);
    out_.put_int64("time_create", st.st_ctim.tv_sec);
    if (!long_form) return;
    out_.put_int32("time_access_ns", static_cast<int32_t>(st.st_atim.tv_nsec));
    out_.put_int32("time_write_ns", static_cast<int32_t>(st.st_mtim.tv_nsec));
    out_.put_int32("time_create_ns", static_cast<int32_t>(st.st_ctim.tv_nsec));
    out_.put_int64("st_nlink", static_cast<int64_t>(st.st_nlink));
    out_.put_int64("st_dev", static_cast<int64_t>(st.st_dev));
    out_.put_int64("st_rdev", static_cast<int64_t>(st.st_rdev));
    out_.put_int64("st_ino", static_cast<int64_t>(st.st_ino));
    out_.put_int64("st_blksize", static_cast<int64_t>(st.st_blksize));
    out_.put_int64("st_blocks", static_cast<int64_t>(st.st_blocks));
}

// QZSD_CMD_SET_TIMES_V1 (seconds) and QZSD_CMD_SET_TIMES (with the
// nanoseconds): the open file's access and write times. The creation time
// cannot be set on this platform and is left alone.
void srv_session::cmd_set_times(const uint8_t** s, bool with_ns) {
    open_file* f = file_of(s[attr_slot(kPolTimes, "fd")]);
    if (f == nullptr) return;
    const uint8_t *access = s[attr_slot(kPolTimes, "time_access")], *write = s[attr_slot(kPolTimes, "time_write")];
    const uint8_t *access_ns = s[attr_slot(kPolTimes, "time_access_ns")],
                  *write_ns = s[attr_slot(kPolTimes, "time_write_ns")];
    if (access == nullptr || write == nullptr || (with_ns && (access_ns == nullptr || write_ns == nullptr)))
        return answer(QZ_ERR_PARAM, "set_times without its times");
    timespec t[2] = {{attr_get_i64(access), with_ns ? attr_get_i32(access_ns) : 0},
                     {attr_get_i64(write), with_ns ? attr_get_i32(write_ns) : 0}};
    if (t[0].tv_nsec < 0 || t[0].tv_nsec > 999999999 || t[1].tv_nsec < 0 || t[1].tv_nsec > 999999999)
        return answer(QZ_ERR_PARAM, "set_times nanoseconds out of range 0..999999999");
    if (::futimens(f->fd, t) != 0) return fail_errno(errno, "set_times");
    answer(0, "");
}

// QZSD_CMD_FD_RANGE: no range operation is served on this platform; the
// request is checked and refused as not supported.
void srv_session::cmd_fd_range(const uint8_t** s) {
    if (file_of(s[attr_slot(kPolRange, "fd")]) == nullptr) return;
    char msg[64];
    const uint8_t* type = s[attr_slot(kPolRange, "type")];
    std::snprintf(msg, sizeof msg, "fd range type %d not supported", type != nullptr ? attr_get_i32(type) : -1);
    answer(QZ_ERR_NOT_SUPPORTED, msg);
}

void srv_session::cmd_fsync(const uint8_t** s) {
    open_file* f = file_of(s[attr_slot(kPolFd, "fd")]);
    if (f == nullptr) return;
    if (::fsync(f->fd) != 0 && errno != EINVAL) return fail_errno(errno, "fsync");
    answer(0, "");
}

void srv_session::cmd_ioctl(const uint8_t** s) {
    const uint8_t *cmd_a = s[attr_slot(kPolIoctl, "cmd")], *data_a = s[attr_slot(kPolIoctl, "data")];
    if (cmd_a == nullptr) return answer(-2, "ioctl without cmd");
    int32_t code = attr_get_i32(cmd_a);
    std::string_view arg;
    if (data_a != nullptr) {
        arg = {reinterpret_cast<const char*>(attr_value(data_a)), attr_value_len(data_a)};
        if (!arg.empty() && arg.back() == '\0') arg.remove_suffix(1);
    }
    switch (code) {
    case QZSD_IOCTL_PING:
        conf_.log->print(2, "%s ping", peer_.c_str());
        return answer(0, "");
    case QZSD_IOCTL_SET_PACK: {
        zcomp next;
        if (arg.size() < sizeof next.name) std::memcpy(next.name, arg.data(), arg.size());
        const bool offered = conf_.packs.empty() || arg == "none" ||
                             std::find(conf_.packs.begin(), conf_.packs.end(), arg) != conf_.packs.end();
        if (arg.empty() || arg.size() >= sizeof next.name || arg.find('\0') != std::string_view::npos || !offered ||
            zcomp_open_ex(&next) != 0) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "unsupported pack [%.*s] (none, lz4)",
                          static_cast<int>(std::min<size_t>(arg.size(), 32)), arg.data());
            return answer(-37, msg);
        }
        zcomp_close(&pack_);
        pack_ = std::move(next);
        return answer(0, "");
    }
    case QZSD_IOCTL_SET_READ_TIMEOUT:
    case QZSD_IOCTL_SET_WRITE_TIMEOUT:
        if (s[attr_slot(kPolIoctl, "fd")] != nullptr && file_of(s[attr_slot(kPolIoctl, "fd")]) == nullptr) return;
        return answer(0, "");
    default: {
        char msg[64];
        std::snprintf(msg, sizeof msg, "unsupported ioctl %d", code);
        return answer(-37, msg);
    }
    }
}

void srv_session::cmd_ioctl2(const uint8_t** s) {
    const uint8_t *fd_a = s[attr_slot(kPolIoctl2, "fd")], *cmd_a = s[attr_slot(kPolIoctl2, "cmd")],
                  *data_a = s[attr_slot(kPolIoctl2, "data")], *olen_a = s[attr_slot(kPolIoctl2, "olen")];
    if (cmd_a == nullptr || olen_a == nullptr) return answer(-2, "ioctl2 without cmd or olen");
    open_file* f = file_of(fd_a);
    if (f == nullptr) return;
    int32_t olen = attr_get_i32(olen_a);
    if (olen < 0 || static_cast<size_t>(olen) > kMaxResult) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "ioctl2 olen=%d out of range 0..%zu", olen, kMaxResult);
        return answer(-2, msg);
    }
    std::string_view arg;
    if (data_a != nullptr) arg = {reinterpret_cast<const char*>(attr_value(data_a)), attr_value_len(data_a)};
    ioctl2_job(f, attr_get_i64(fd_a), attr_get_i32(cmd_a), arg, static_cast<size_t>(olen));
}

// Reads for a job's engine, on the engine's threads: a stopping server
// ends a long job at its next read.
int64_t srv_session::job_read(void* user, void* buf, size_t len, int64_t off) {
    auto* js = static_cast<job_state*>(user);
    if (js->owner->stopping()) {
        errno = ECANCELED;
        return -1;
    }
    ssize_t n;
    do {
        n = ::pread(js->fd, buf, len, off);
    } while (n < 0 && errno == EINTR);
    if (n > 0) js->owner->bytes_local += static_cast<uint64_t>(n);
    return n;
}

void srv_session::job_failed(const job_state& j, const char* what) {
    answer(j.err.code != 0 ? j.err.code : -1, std::string(what) + ": " + j.err.message);
}

void srv_session::bad_job_args(int32_t code) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "ioctl2 %d: malformed argument", code);
    answer(-2, msg);
}

void srv_session::bad_job_range(int32_t code, int64_t off, uint32_t len) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "ioctl2 %d: offset %lld and length %u out of range (offset 0..%lld - length)", code,
                  static_cast<long long>(off), len, static_cast<long long>(INT64_MAX));
    answer(os_verr_get(EINVAL), msg);
}

// The offset and length a calculation or fill write names ("%lld\t%u");
// false when the request has been answered with the error.
bool srv_session::job_range(const job_call& c, int64_t* off, uint32_t* len) {
    std::string_view text = c.text;
    if (!field(text, off) || !field(text, len)) return bad_job_args(c.code), false;
    if (*off < 0 || *off > INT64_MAX - *len) return bad_job_range(c.code, *off, *len), false;
    return true;
}

// QZSD_IOCTL2_HASH_INIT, QZSD_IOCTL2_BCOUNT_INIT: a hash or count job on
// the handle, continuing from the state or totals the text ends with.
srv_session::job_result srv_session::job_init(const job_call& c) {
    std::string_view text = c.text;
    uint64_t handle = 0;
    int64_t kind_or_algos = 0;
    uint32_t block_len = 0;
    int use_pool = 0;
    if (!field(text, &handle, 16) || !field(text, &kind_or_algos) || !field(text, &block_len) ||
        !field(text, &use_pool))
        return bad_job_args(c.code), std::nullopt;
    if (static_cast<int64_t>(handle) != c.id)
        return answer(-2, "ioctl2: the handle in the text is not the request's"), std::nullopt;
    char msg[160];
    if (block_len > SRV_MAX_JOB_BLOCK) {
        std::snprintf(msg, sizeof msg, "ioctl2 %d: block length %u above the limit of %lld", c.code, block_len,
                      static_cast<long long>(SRV_MAX_JOB_BLOCK));
        return answer(-2, msg), std::nullopt;
    }
    job_state& j = c.j;
    const bool hash = c.code == QZSD_IOCTL2_HASH_INIT;
    const bool replaces = hash ? j.hash != nullptr : j.count != nullptr;
    if (!replaces && jobs_held() >= SRV_MAX_JOBS) {
        std::snprintf(msg, sizeof msg, "ioctl2 %d: %d jobs held in this session, the limit is %d", c.code, jobs_held(),
                      SRV_MAX_JOBS);
        return answer(-8, msg), std::nullopt;
    }
    const std::string saved(text);  // the rest: the state or totals to continue from
    j.err = vperror{};
    if (hash) {
        file_hash_param p;
        p.algos = static_cast<uint32_t>(kind_or_algos);
        p.read = job_read;
        p.user = &j;
        p.errp = &j.err;
        struct stat st;
        p.size = ::fstat(c.f->fd, &st) == 0 ? dev_size(c.f->fd, st) : -1;
        if (p.size < 0) return fail_errno(errno, "fstat"), std::nullopt;
        p.block_len = block_len;
        // Every session may run a job: the pool mode's worker per
        // processor would make sessions x processors threads. The
        // sequential mode gives the same digests with a bounded count.
        p.use_pool = false;
        p.max_threads = kJobThreads;
        p.state_text = saved.c_str();
        j.hash.reset();
        j.hash.reset(file_hash_open(p, &j.err));
        if (!j.hash) return job_failed(j, "hash init"), std::nullopt;
    } else {
        file_bcount_param p;
        p.read = job_read;
        p.user = &j;
        p.errp = &j.err;
        p.block_len = block_len;
        p.use_pool = false;  // one counting thread, whatever the client asked for
        p.counts_text = saved.c_str();
        j.count.reset();
        j.count.reset(file_bcount_open(p, &j.err));
        if (!j.count) return job_failed(j, "count init"), std::nullopt;
    }
    return std::vector<uint8_t>{};
}

// QZSD_IOCTL2_HASH_CAL, QZSD_IOCTL2_BCOUNT_CAL: a range through the job;
// the result is the job's state text.
srv_session::job_result srv_session::job_cal(const job_call& c) {
    int64_t off = 0;
    uint32_t len = 0;
    if (!job_range(c, &off, &len)) return std::nullopt;
    job_state& j = c.j;
    const bool hash = c.code == QZSD_IOCTL2_HASH_CAL;
    if (hash ? !j.hash : !j.count)
        return answer(-22, hash ? "no hash job on this handle" : "no count job on this handle"), std::nullopt;
    if (hash) {
        if (file_hash_cal(j.hash.get(), off, len) < 0) return job_failed(j, "hash"), std::nullopt;
    } else {
        // In pieces: the totals carry on from piece to piece.
        for (int64_t done = 0; done < len;) {
            const int64_t piece = std::min<int64_t>(len - done, kCountPiece);
            const int64_t n = file_bcount_cal(j.count.get(), off + done, piece);
            if (n < 0 && (done == 0 || j.err.code != kEndOfData)) return job_failed(j, "count"), std::nullopt;
            if (n < piece) break;  // the end of the data
            done += n;
        }
    }
    std::vector<uint8_t> res(std::min<size_t>(1 << 20, c.olen), 0);
    std::span<char> out(reinterpret_cast<char*>(res.data()), res.size());
    if (!res.empty() && (hash ? file_hash_state_text(j.hash.get(), out) : file_bcount_text(j.count.get(), out)) < 0)
        return answer(-41, "result text does not fit the client's area"), std::nullopt;
    res.resize(std::strlen(reinterpret_cast<char*>(res.data())) + (res.empty() ? 0 : 1));
    return res;
}

// QZSD_IOCTL2_HASH_RESULT: the digest of one algorithm of the hash job.
srv_session::job_result srv_session::job_digest(const job_call& c) {
    std::string_view text = c.text;
    uint32_t bit = 0;
    if (!field(text, &bit)) return bad_job_args(c.code), std::nullopt;
    if (!c.j.hash) return answer(-22, "no hash job on this handle"), std::nullopt;
    std::vector<uint8_t> res(std::min<size_t>(c.olen, 128), 0);
    const int n = file_hash_digest(c.j.hash.get(), bit, res);
    if (n < 0) return answer(-2, "no digest of that algorithm"), std::nullopt;
    res.resize(static_cast<size_t>(n));
    return res;
}

// QZSD_IOCTL2_HASH_GET2: the hash job's per-block digests.
srv_session::job_result srv_session::job_blocks(const job_call& c) {
    if (!c.j.hash) return answer(-22, "no hash job on this handle"), std::nullopt;
    std::vector<uint8_t> res(c.olen, 0);
    std::span<char> out(reinterpret_cast<char*>(res.data()), res.size());
    if (!res.empty() && file_hash_block_records(c.j.hash.get(), out) < 0)
        return answer(-41, "block digests do not fit the client's area"), std::nullopt;
    if (!res.empty()) res.resize(std::strlen(reinterpret_cast<char*>(res.data())) + 1);
    return res;
}

// QZSD_IOCTL2_PWRITEX_INIT: the value later fill writes on the handle use.
srv_session::job_result srv_session::job_fill_init(const job_call& c) {
    std::string_view text = c.text;
    uint64_t handle = 0;
    uint32_t fill = 0, buf_len = 0;
    if (!field(text, &handle, 16) || !field(text, &fill) || !field(text, &buf_len))
        return bad_job_args(c.code), std::nullopt;
    if (static_cast<int64_t>(handle) != c.id)
        return answer(-2, "ioctl2: the handle in the text is not the request's"), std::nullopt;
    if (fill > 256 || buf_len == 0 || buf_len > kMaxFillBuf) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "fill %u (0..256) or buffer %u (1..%lld) out of range", fill, buf_len,
                      static_cast<long long>(kMaxFillBuf));
        return answer(-2, msg), std::nullopt;
    }
    // Only the value is kept: the buffer is the session's, made at the
    // first fill write (buf_len is the client's block length, which the
    // session's buffer need not match).
    c.j.fill = static_cast<int32_t>(fill);
    return std::vector<uint8_t>{};
}

// QZSD_IOCTL2_PWRITEX: a fill write of a range; the result is the count
// written, as decimal text.
srv_session::job_result srv_session::job_fill(const job_call& c) {
    int64_t off = 0;
    uint32_t len = 0;
    if (!job_range(c, &off, &len)) return std::nullopt;
    if (c.j.fill < 0) return answer(-22, "no fill set up on this handle"), std::nullopt;
    uint64_t done = 0;
    if (!fill_write(c.f, c.j, c.j.fill, off, len, &done)) return std::nullopt;
    const std::string t = std::to_string(done);
    std::vector<uint8_t> res(t.begin(), t.end());
    res.push_back(0);
    return res;
}

// QZSD_IOCTL2_PASS1, QZSD_IOCTL2_PASS2: a chained read or write request
// (its bytes are the client's, answered in kind).
srv_session::job_result srv_session::job_chain(const job_call& c) {
    const int fd = c.f->fd;
    file_chain_fns fns;
    fns.pread = [fd, this](void* buf, size_t len, int64_t off) -> int64_t {
        ssize_t n = ::pread(fd, buf, len, off);
        if (n > 0) bytes_out += static_cast<uint64_t>(n);
        return n;
    };
    fns.pwrite = [fd, this](const void* buf, size_t len, int64_t off) -> int64_t {
        ssize_t n = ::pwrite(fd, buf, len, off);
        if (n > 0) bytes_in += static_cast<uint64_t>(n);
        return n;
    };
    fns.last_error = [](vperror* e) { VPERROR_SET_ERRNO(e); };
    std::vector<uint8_t> res(c.olen, 0);
    std::span<const uint8_t> req{reinterpret_cast<const uint8_t*>(c.arg.data()), c.arg.size()};
    c.j.err = vperror{};
    const int64_t n = c.code == QZSD_IOCTL2_PASS1 ? file_chain_cpread_buf(fns, req, res, &c.j.err)
                                                  : file_chain_cpwrite_buf(fns, req, res, &c.j.err);
    if (n < 0) return job_failed(c.j, "chained request"), std::nullopt;
    res.resize(static_cast<size_t>(n));
    return res;
}

void srv_session::ioctl2_job(open_file* f, int64_t id, int32_t code, std::string_view arg, size_t olen) {
    if (!f->jobs) {
        f->jobs = std::make_shared<job_state>();
        f->jobs->owner = this;
        f->jobs->fd = f->fd;
    }
    // Texts end with a zero byte the fields do not include; chained
    // requests are bytes.
    std::string_view text = arg;
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    const job_call c{f, *f->jobs, id, code, arg, text, olen};
    job_result res;
    switch (code) {
    case QZSD_IOCTL2_GET_HASH_ALGO: res = std::vector<uint8_t>{'f', 'f', 'f', 0}; break;
    case QZSD_IOCTL2_HASH_INIT:
    case QZSD_IOCTL2_BCOUNT_INIT: res = job_init(c); break;
    case QZSD_IOCTL2_HASH_CAL:
    case QZSD_IOCTL2_BCOUNT_CAL: res = job_cal(c); break;
    case QZSD_IOCTL2_HASH_RESULT: res = job_digest(c); break;
    case QZSD_IOCTL2_HASH_GET2: res = job_blocks(c); break;
    case QZSD_IOCTL2_PWRITEX_INIT: res = job_fill_init(c); break;
    case QZSD_IOCTL2_PWRITEX: res = job_fill(c); break;
    case QZSD_IOCTL2_PASS1:
    case QZSD_IOCTL2_PASS2: res = job_chain(c); break;
    default: {
        char msg[64];
        std::snprintf(msg, sizeof msg, "unsupported ioctl2 %d", code);
        return answer(-37, msg);
    }
    }
    if (!res) return;  // answered with the failure
    if (res->size() > olen) res->resize(olen);
    answer(0, "");
    if (!out_.put_binary("data", *res)) answer(-8, "memory allocation failed");
}

// Writes len bytes of the fill (0..255 a byte, 256 random bytes from the
// handle's generator) at off through the session's one fill buffer, made at
// the first fill write and at most SRV_FILL_BUF bytes whatever the client
// names. *done gets the bytes written (short only at a zero-length write);
// false when the request has been answered with an error.
bool srv_session::fill_write(open_file* f, job_state& j, int32_t fill, int64_t off, uint64_t len, uint64_t* done) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(len, SRV_FILL_BUF));
    if (fill_buf_.size() < want) {
        try {
            fill_buf_.resize(want);
        } catch (const std::bad_alloc&) {
            answer(-8, "memory allocation failed");
            return false;
        }
        fill_held_ = -1;
    }
    *done = 0;
    while (*done < len) {
        if (stopping()) {
            answer(os_verr_get(ECANCELED), "fill write: server stopping");
            return false;
        }
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(len - *done, fill_buf_.size()));
        if (fill == 256) {
            for (size_t i = 0; i < piece; i += 8) {
                uint64_t r = j.rng();
                std::memcpy(fill_buf_.data() + i, &r, std::min<size_t>(8, piece - i));
            }
            fill_held_ = -1;
        } else if (fill_held_ != fill) {
            std::memset(fill_buf_.data(), fill, fill_buf_.size());
            fill_held_ = fill;
        }
        const ssize_t n = ::pwrite(f->fd, fill_buf_.data(), piece, off + static_cast<int64_t>(*done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail_errno(errno, "fill write");
            return false;
        }
        if (n == 0) break;
        *done += static_cast<uint64_t>(n);
        bytes_local += static_cast<uint64_t>(n);
    }
    return true;
}

// The fill write of servers before 1.6.2: the fill value comes with every
// request ("mode": 0..255 a byte, 256 random bytes) instead of a set-up.
void srv_session::cmd_pwritex(const uint8_t** s) {
    open_file* f = file_of(s[attr_slot(kPolPwritex, "fd")]);
    if (f == nullptr) return;
    const uint8_t *mode_a = s[attr_slot(kPolPwritex, "mode")], *len_a = s[attr_slot(kPolPwritex, "len")],
                  *off_a = s[attr_slot(kPolPwritex, "offset")];
    if (mode_a == nullptr || len_a == nullptr || off_a == nullptr)
        return answer(-2, "pwritex without mode, len or offset");
    const int32_t fill = attr_get_i32(mode_a), len = attr_get_i32(len_a);
    const int64_t off = attr_get_i64(off_a);
    if (fill < 0 || fill > 256 || len < 0 || off < 0 || off > INT64_MAX - len) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "pwritex mode=%d len=%d offset=%lld out of range (mode 0..256, len >= 0, offset >= 0)",
                      fill, len, static_cast<long long>(off));
        return answer(-2, msg);
    }
    if (!f->jobs) {
        f->jobs = std::make_shared<job_state>();
        f->jobs->owner = this;
        f->jobs->fd = f->fd;
    }
    uint64_t done = 0;
    if (!fill_write(f, *f->jobs, fill, off, static_cast<uint64_t>(len), &done)) return;
    answer(0, "");
    out_.put_int32("len", static_cast<int32_t>(done));
}

bool srv_session::handle(const srv_request& req) {
    bool open_cmd = req.cmd == QZSD_CMD_INIT1 || req.cmd == QZSD_CMD_INIT2 || req.cmd == QZSD_CMD_INIT3 ||
                    req.cmd == QZSD_CMD_EXIT;
    if (!authenticated() && !open_cmd) {
        answer(1, "login required");
        return true;
    }
    const uint8_t* s[kMaxSlots] = {};
    auto bad = [&] { answer(-2, "malformed request"); };
    switch (req.cmd) {
    case QZSD_CMD_EXIT:
        return false;
    case QZSD_CMD_INIT1:
        if (!parse(req, kPolInit1, s)) return bad(), true;
        cmd_login(s);
        return true;
    case QZSD_CMD_INIT2:
        if (!parse(req, kPolInit2, s)) return bad(), true;
        cmd_login_challenge(s);
        return true;
    case QZSD_CMD_INIT3:
        if (!parse(req, kPolInit3, s)) return bad(), true;
        cmd_login_answer(s);
        return true;
    case QZSD_CMD_INFO:
        cmd_info();
        return true;
    case QZSD_CMD_OPEN:
        if (!parse(req, kPolOpen, s)) return bad(), true;
        cmd_open(s);
        return true;
    case QZSD_CMD_CLOSE:
    case QZSD_CMD_GET_INFO:
    case QZSD_CMD_FSYNC:
        if (!parse(req, kPolFd, s)) return bad(), true;
        if (req.cmd == QZSD_CMD_CLOSE) cmd_close(s);
        else if (req.cmd == QZSD_CMD_GET_INFO) cmd_get_info(s);
        else cmd_fsync(s);
        return true;
    case QZSD_CMD_FSTAT_V1:
        if (!parse(req, kPolFd, s)) return bad(), true;
        cmd_fstat(s, false);
        return true;
    case QZSD_CMD_SET_TIMES_V1:
        if (!parse(req, kPolTimes, s)) return bad(), true;
        cmd_set_times(s, false);
        return true;
    case QZSD_CMD_FD_RANGE:
        if (!parse(req, kPolRange, s)) return bad(), true;
        cmd_fd_range(s);
        return true;
    case QZSD_CMD_FSTAT:
    case QZSD_CMD_SET_TIMES:
        // The long forms came with 1.5.3.
        if (qzsd_version_num(conf_.version) < qzsd_version_num("1.5.3")) {
            char msg[64];
            std::snprintf(msg, sizeof msg, "unsupported command %d", req.cmd);
            answer(QZ_ERR_NOT_SUPPORTED, msg);
            return true;
        }
        if (req.cmd == QZSD_CMD_FSTAT) {
            if (!parse(req, kPolFd, s)) return bad(), true;
            cmd_fstat(s, true);
        } else {
            if (!parse(req, kPolTimes, s)) return bad(), true;
            cmd_set_times(s, true);
        }
        return true;
    case QZSD_CMD_READ:
    case QZSD_CMD_PREAD:
        if (!parse(req, kPolRead, s)) return bad(), true;
        cmd_read(s, req.cmd == QZSD_CMD_PREAD);
        return true;
    case QZSD_CMD_WRITE:
    case QZSD_CMD_PWRITE:
        if (!parse(req, kPolWrite, s)) return bad(), true;
        cmd_write(s, req.cmd == QZSD_CMD_PWRITE);
        return true;
    case QZSD_CMD_SEEK:
        if (!parse(req, kPolSeek, s)) return bad(), true;
        cmd_seek(s);
        return true;
    case QZSD_CMD_SET_SIZE:
        if (!parse(req, kPolSize, s)) return bad(), true;
        cmd_set_size(s);
        return true;
    case QZSD_CMD_IOCTL:
        if (!parse(req, kPolIoctl, s)) return bad(), true;
        cmd_ioctl(s);
        return true;
    case QZSD_CMD_IOCTL2:
        if (!parse(req, kPolIoctl2, s)) return bad(), true;
        cmd_ioctl2(s);
        return true;
    case QZSD_CMD_PWRITEX:
        // Later servers fill through QZSD_CMD_IOCTL2 only.
        if (qzsd_version_num(conf_.version) < qzsd_version_num("1.6.2")) {
            if (!parse(req, kPolPwritex, s)) return bad(), true;
            cmd_pwritex(s);
            return true;
        }
        [[fallthrough]];
    default: {
        char msg[64];
        std::snprintf(msg, sizeof msg, "unsupported command %d", req.cmd);
        answer(-37, msg);
        return true;
    }
    }
}

int srv_session::jobs_held() const {
    int n = 0;
    for (const auto& [id, f] : files_)
        if (f.jobs) n += (f.jobs->hash != nullptr) + (f.jobs->count != nullptr);
    return n;
}

int64_t srv_session::read_body(net_conn* conn, size_t len) {
    // The buffer grows only once the bytes it holds have come, doubling
    // from 64 KiB, so that an announced length costs nothing until its
    // data arrive; the room it reaches stays for the following requests.
    constexpr size_t kFirstRoom = 64 << 10;
    size_t have = 0;
    while (have < len) {
        if (have == body_.cap) {
            const size_t cap = std::min(len, std::max(kFirstRoom, 2 * body_.cap));
            auto next = std::make_unique_for_overwrite<uint8_t[]>(cap);
            if (have > 0) std::memcpy(next.get(), body_.data.get(), have);
            body_.data = std::move(next);
            body_.cap = cap;
        }
        const size_t want = std::min(len, body_.cap) - have;
        const int64_t n = net_read(conn, body_.data.get() + have, want);
        if (n != static_cast<int64_t>(want)) return n < 0 ? -1 : static_cast<int64_t>(have) + n;
        have += want;
    }
    return static_cast<int64_t>(have);
}

void srv_session::run(net_conn* conn) {
    using clock = std::chrono::steady_clock;
    conf_.log->print(1, "session start peer=%s", peer_.c_str());
    std::string why = "client closed the connection";
    // Until it has logged in (or, without logins, sent its first request)
    // a connection has the login deadline, whatever it sends; afterwards
    // it may rest between frames for a while (the copy engine waits on
    // slow sources), but not for ever.
    constexpr int64_t kMaxIdleMs = 600000;
    login_deadline_ = clock::now() + std::chrono::milliseconds(conf_.login_timeout_ms);
    bool seen_frame = false;
    int64_t idle_ms = 0;
    auto settled = [&] { return logged_in_ || (!conf_.need_login && seen_frame); };
    // Reads wait at most the read time limit, and before login no longer
    // than the deadline: false once that has passed.
    auto limit_reads = [&] {
        if (settled()) {
            conn->read_timeout = conf_.read_timeout_ms;
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(login_deadline_ - clock::now()).count();
        if (left <= 0) return false;
        conn->read_timeout = static_cast<int>(std::min<int64_t>(left, conf_.read_timeout_ms));
        return true;
    };
    auto no_login = [&] {
        char t[96];
        std::snprintf(t, sizeof t, "no login within %d ms (--login-timeout)", conf_.login_timeout_ms);
        return std::string(t);
    };
    while (!stopping()) {
        uint8_t head[QZSD_HEAD_SIZE];
        if (!limit_reads()) {
            why = no_login();
            break;
        }
        int64_t n = net_read(conn, head, 1);
        if (n == 0 && !conn->closed && conn->err.code == -40) {
            if (!settled()) continue;  // the deadline decides
            idle_ms += conn->read_timeout;
            if (idle_ms >= kMaxIdleMs) {
                why = "client idle too long";
                break;
            }
            continue;
        }
        if (n != 1) break;
        idle_ms = 0;
        // Once a frame has begun, the rest must come within the time limit.
        if (!limit_reads()) {
            why = no_login();
            break;
        }
        if (net_read(conn, head + 1, sizeof head - 1) != static_cast<int64_t>(sizeof head - 1)) {
            why = "client stopped in a frame head";
            break;
        }
        const char* bad = nullptr;
        const uint32_t most = authenticated() ? SRV_MAX_REQUEST : SRV_MAX_LOGIN_REQUEST;
        int64_t blen = srv_check_head(head, &bad, most);
        if (blen < 0) {
            char t[160];
            std::snprintf(t, sizeof t, "%s: root word 0x%08x, at most %u bytes", bad, qzsd_get_be32(head + 4), most);
            why = t;
            break;
        }
        int64_t got;
        try {
            got = read_body(conn, static_cast<size_t>(blen));
        } catch (const std::bad_alloc&) {
            why = "no memory for the request";
            break;
        }
        if (got != blen) {
            why = !settled() && clock::now() >= login_deadline_ ? no_login() : std::string("client stopped in a frame");
            break;
        }
        seen_frame = true;
        size_t root = qzsd_get_be32(head + 4) & QZSD_ATTR_MAX;
        srv_request req{head[3], {body_.data.get(), root - 4}};
        if (!handle(req)) {
            why = "client said goodbye";
            break;
        }
        // The reply goes in one write: a head alone would be a small segment
        // that a proxy on the way holds back until the client's delayed
        // acknowledgement (tens of ms for every exchange).
        conn->read_timeout = conf_.read_timeout_ms;
        std::span<const uint8_t> frame = reply_frame(head[3]);
        if (net_write(conn, frame.data(), frame.size()) != static_cast<int64_t>(frame.size())) {
            why = "reply could not be sent";
            break;
        }
        if (end_why_ != nullptr) {
            why = end_why_;
            break;
        }
    }
    if (stopping()) why = "server stopping";
    conf_.log->print(1,
                     "session end peer=%s (%s) bytes_in=%llu bytes_out=%llu bytes_local=%llu pack=%s wire_in=%llu "
                     "wire_out=%llu",
                     peer_.c_str(), why.c_str(), static_cast<unsigned long long>(bytes_in),
                     static_cast<unsigned long long>(bytes_out), static_cast<unsigned long long>(bytes_local.load()),
                     pack_.name, static_cast<unsigned long long>(wire_in), static_cast<unsigned long long>(wire_out));
}
