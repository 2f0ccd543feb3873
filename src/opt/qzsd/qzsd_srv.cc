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
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <random>

#include "libblock/block.h"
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

const attr_policy kPolInit1[] = {{"user", ATTR_STRING}, {"passwd", ATTR_STRING}};
const attr_policy kPolInit2[] = {{"user", ATTR_STRING}, {"ver", ATTR_INT32}};
const attr_policy kPolInit3[] = {{"lkey", ATTR_STRING}};
const attr_policy kPolOpen[] = {{"path", ATTR_STRING}, {"mode", ATTR_INT64}};
const attr_policy kPolFd[] = {{"fd", ATTR_INT64}};
const attr_policy kPolRead[] = {{"fd", ATTR_INT64}, {"len", ATTR_INT32}, {"offset", ATTR_INT64}};
const attr_policy kPolWrite[] = {
    {"fd", ATTR_INT64}, {"flags", ATTR_INT32}, {"len", ATTR_INT32}, {"offset", ATTR_INT64}, {"data", ATTR_BINARY}};
const attr_policy kPolSeek[] = {{"fd", ATTR_INT64}, {"offset", ATTR_INT64}, {"mode", ATTR_INT64}};
const attr_policy kPolSize[] = {{"fd", ATTR_INT64}, {"len", ATTR_INT64}};
const attr_policy kPolIoctl[] = {{"fd", ATTR_INT64}, {"cmd", ATTR_INT32}, {"len", ATTR_INT32}, {"data", ATTR_BINARY}};
const attr_policy kPolPwritex[] = {{"fd", ATTR_INT64}, {"mode", ATTR_INT32}, {"len", ATTR_INT32}, {"offset", ATTR_INT64}};
const attr_policy kPolIoctl2[] = {{"fd", ATTR_INT64}, {"cmd", ATTR_INT32}, {"data", ATTR_BINARY}, {"olen", ATTR_INT32}};

// s holds at least N slots.
template <size_t N>
bool parse(const srv_request& req, const attr_policy (&pol)[N], const uint8_t** s) {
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

}  // namespace

void srv_log::print(int lvl, const char* fmt, ...) {
    if (lvl > level) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::lock_guard lk(mu);
    std::fprintf(out, "%s qzsd: %s\n", ts, line);
    std::fflush(out);
}

int64_t srv_check_head(const uint8_t head[QZSD_HEAD_SIZE], const char** why) {
    if (head[0] != QZSD_MAGIC0 || head[1] != QZSD_MAGIC1) {
        *why = "bad frame magic";
        return -1;
    }
    int64_t padded = qzsd_root_check(qzsd_get_be32(head + 4), SRV_MAX_REQUEST);
    if (padded < 0) {
        *why = "bad message root (type 2, length 4..16777215)";
        return -1;
    }
    return padded - 4;
}

void srv_refuse(net_conn* conn, int32_t code, std::string_view msg) {
    uint8_t head[QZSD_HEAD_SIZE];
    uint8_t cmd = QZSD_CMD_INIT1;
    if (net_read(conn, head, sizeof head) == static_cast<int64_t>(sizeof head)) {
        const char* why = nullptr;
        int64_t blen = srv_check_head(head, &why);
        if (blen < 0) return;
        cmd = head[3];
        // The body is read only to be dropped: small pieces, never all of
        // an announced 16 MiB at once.
        uint8_t sink[4096];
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
    std::vector<uint8_t> fill_buf;
    std::mt19937_64 rng{std::random_device{}()};
    srv_session* owner = nullptr;
    int fd = -1;
};

namespace {

// Hashing threads of one session's hash job (its "hash_cal" included).
constexpr int32_t kJobThreads = 2;

// Largest result area and fill buffer a client may ask for.
constexpr size_t kMaxResult = 16 << 20;
constexpr int64_t kMaxFillBuf = 64 << 20;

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

srv_session::srv_session(const srv_conf& conf, std::string peer) : conf_(conf), peer_(std::move(peer)) {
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

void srv_session::cmd_init1(const uint8_t** s) {
    std::string_view user = str_or(s[0]), pass = str_or(s[1]);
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
    if (it == conf_.users.end() || pass != pwd_sha_digest(it->second) || pass.empty()) {
        conf_.log->print(1, "login refused for user [%.*s] from %s", static_cast<int>(user.size()), user.data(),
                         peer_.c_str());
        answer(kDenied, "login failed: wrong user or password");
        return;
    }
    logged_in_ = true;
    user_ = user;
    answer(0, "");
    out_.put_int32("os_type", 0);
}

void srv_session::cmd_init2(const uint8_t** s) {
    if (s[0] == nullptr) {
        answer(-2, "login without user");
        return;
    }
    user_ = attr_get_str(s[0]);
    std::random_device rd;
    char cert[33];
    for (int i = 0; i < 4; ++i) std::snprintf(cert + 8 * i, 9, "%08x", rd());
    challenge_ = cert;
    answer(0, "");
    out_.put_int32("ver", 1);
    out_.put_string("cert", challenge_);
}

void srv_session::cmd_init3(const uint8_t** s) {
    auto it = conf_.users.find(user_);
    bool ok = !challenge_.empty() && s[0] != nullptr && it != conf_.users.end() &&
              attr_get_str(s[0]) == pwd_login_key(user_, it->second, challenge_);
    challenge_.clear();  // one attempt per challenge
    if (!ok) {
        conf_.log->print(1, "login refused for user [%s] from %s", user_.c_str(), peer_.c_str());
        answer(kDenied, "login failed: wrong user or password");
        return;
    }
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
    if (s[0] == nullptr || s[1] == nullptr) {
        answer(-2, "open without path or mode");
        return;
    }
    std::string_view path = attr_get_str(s[0]);
    int fd = open_beneath(path, oflag_of(attr_get_i64(s[1])));
    if (fd < 0) {
        int e = errno;
        char msg[600];
        if (e == EXDEV || e == ELOOP) {
            std::snprintf(msg, sizeof msg, "path [%.*s] leads outside the served root", static_cast<int>(std::min<size_t>(path.size(), 400)), path.data());
            answer(kDenied, msg);
        } else {
            std::snprintf(msg, sizeof msg, "open [%.*s]", static_cast<int>(std::min<size_t>(path.size(), 400)), path.data());
            fail_errno(e, msg);
        }
        return;
    }
    int64_t id = next_fd_++;
    files_[id] = open_file{fd, 0, nullptr};
    conf_.log->print(2, "%s open [%.*s] fd=%lld", peer_.c_str(), static_cast<int>(std::min<size_t>(path.size(), 400)), path.data(),
                     static_cast<long long>(id));
    answer(0, "");
    out_.put_int64("fd", id);
}

void srv_session::cmd_close(const uint8_t** s) {
    open_file* f = file_of(s[0]);
    if (f == nullptr) return;
    f->jobs.reset();
    int rc = ::close(f->fd);
    int e = errno;
    files_.erase(attr_get_i64(s[0]));
    if (rc != 0) return fail_errno(e, "close");
    answer(0, "");
}

void srv_session::cmd_read(const uint8_t** s, bool positioned) {
    open_file* f = file_of(s[0]);
    if (f == nullptr) return;
    if (s[1] == nullptr || (positioned && s[2] == nullptr)) return answer(-2, "read without len or offset");
    int32_t len = attr_get_i32(s[1]);
    int64_t off = positioned ? attr_get_i64(s[2]) : f->pos;
    if (len < 0 || len > SRV_MAX_READ || off < 0) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "read len=%d offset=%lld out of range (len 0..%d, offset >= 0)", len,
                      static_cast<long long>(off), SRV_MAX_READ);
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
    open_file* f = file_of(s[0]);
    if (f == nullptr) return;
    if (s[2] == nullptr || s[4] == nullptr || (positioned && s[3] == nullptr))
        return answer(-2, "write without len, offset or data");
    int32_t len = attr_get_i32(s[2]);
    int64_t off = positioned ? attr_get_i64(s[3]) : f->pos;
    size_t zlen = attr_value_len(s[4]);
    if (len < 0 || len > SRV_MAX_WRITE || off < 0 || off > INT64_MAX - len) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "write len=%d offset=%lld out of range (len 0..%d, offset >= 0)", len,
                      static_cast<long long>(off), SRV_MAX_WRITE);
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
    int64_t n = zcomp_unpack(&pack_, {attr_value(s[4]), zlen}, {io_.data(), dlen});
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
    open_file* f = file_of(s[0]);
    if (f == nullptr) return;
    if (s[1] == nullptr || s[2] == nullptr) return answer(-2, "seek without offset or mode");
    int64_t off = attr_get_i64(s[1]), mode = attr_get_i64(s[2]);
    if (mode < 0 || mode > 2) return answer(-2, "seek mode must be 0, 1 or 2");
    off_t r = ::lseek(f->fd, mode == 0 ? off : (mode == 1 ? f->pos + off : off), mode == 1 ? SEEK_SET : static_cast<int>(mode));
    if (r < 0) return fail_errno(errno, "seek");
    f->pos = r;
    answer(0, "");
    out_.put_int64("offset", r);
}

void srv_session::cmd_set_size(const uint8_t** s) {
    open_file* f = file_of(s[0]);
    if (f == nullptr) return;
    if (s[1] == nullptr || attr_get_i64(s[1]) < 0) return answer(-2, "set_size without a length >= 0");
    if (::ftruncate(f->fd, attr_get_i64(s[1])) != 0) return fail_errno(errno, "set_size");
    answer(0, "");
}

void srv_session::cmd_get_info(const uint8_t** s) {
    open_file* f = file_of(s[0]);
    if (f == nullptr) return;
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return fail_errno(errno, "fstat");
    uint32_t type = S_ISREG(st.st_mode) ? DRV_INFO_REG
                    : S_ISBLK(st.st_mode) ? DRV_INFO_DISK
                    : S_ISCHR(st.st_mode) ? DRV_INFO_DEVICE
                    : S_ISDIR(st.st_mode) ? DRV_INFO_DIR
                                          : DRV_INFO_FILE;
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

void srv_session::cmd_fsync(const uint8_t** s) {
    open_file* f = file_of(s[0]);
    if (f == nullptr) return;
    if (::fsync(f->fd) != 0 && errno != EINVAL) return fail_errno(errno, "fsync");
    answer(0, "");
}

void srv_session::cmd_ioctl(const uint8_t** s) {
    if (s[1] == nullptr) return answer(-2, "ioctl without cmd");
    int32_t code = attr_get_i32(s[1]);
    std::string_view arg;
    if (s[3] != nullptr) {
        arg = {reinterpret_cast<const char*>(attr_value(s[3])), attr_value_len(s[3])};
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
        if (s[0] != nullptr && file_of(s[0]) == nullptr) return;
        return answer(0, "");
    default: {
        char msg[64];
        std::snprintf(msg, sizeof msg, "unsupported ioctl %d", code);
        return answer(-37, msg);
    }
    }
}

void srv_session::cmd_ioctl2(const uint8_t** s) {
    if (s[1] == nullptr || s[3] == nullptr) return answer(-2, "ioctl2 without cmd or olen");
    open_file* f = file_of(s[0]);
    if (f == nullptr) return;
    int32_t olen = attr_get_i32(s[3]);
    if (olen < 0 || static_cast<size_t>(olen) > kMaxResult) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "ioctl2 olen=%d out of range 0..%zu", olen, kMaxResult);
        return answer(-2, msg);
    }
    std::string_view arg;
    if (s[2] != nullptr) arg = {reinterpret_cast<const char*>(attr_value(s[2])), attr_value_len(s[2])};
    ioctl2_job(f, attr_get_i64(s[0]), attr_get_i32(s[1]), arg, static_cast<size_t>(olen));
}

void srv_session::ioctl2_job(open_file* f, int64_t id, int32_t code, std::string_view arg, size_t olen) {
    const bool chained = code == QZSD_IOCTL2_PASS1 || code == QZSD_IOCTL2_PASS2;
    std::string_view text = arg;
    if (!chained && !text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (!f->jobs) {
        f->jobs = std::make_shared<job_state>();
        f->jobs->owner = this;
        f->jobs->fd = f->fd;
    }
    job_state& j = *f->jobs;
    std::vector<uint8_t> res;
    auto fail = [&](const char* what) {
        answer(j.err.code != 0 ? j.err.code : -1, std::string(what) + ": " + j.err.message);
    };
    auto bad_args = [&] {
        char msg[96];
        std::snprintf(msg, sizeof msg, "ioctl2 %d: malformed argument", code);
        answer(-2, msg);
    };
    auto read_fn = [](void* user, void* buf, size_t len, int64_t off) -> int64_t {
        auto* js = static_cast<job_state*>(user);
        ssize_t n;
        do {
            n = ::pread(js->fd, buf, len, off);
        } while (n < 0 && errno == EINTR);
        if (n > 0) js->owner->bytes_local += static_cast<uint64_t>(n);
        return n;
    };
    auto size_of = [&]() -> int64_t {
        struct stat st;
        return ::fstat(f->fd, &st) == 0 ? dev_size(f->fd, st) : -1;
    };
    auto text_result = [&](size_t cap) { res.assign(std::min(cap, olen), 0); };

    switch (code) {
    case QZSD_IOCTL2_GET_HASH_ALGO:
        res.assign({'f', 'f', 'f', 0});
        break;
    case QZSD_IOCTL2_HASH_INIT:
    case QZSD_IOCTL2_BCOUNT_INIT: {
        uint64_t handle = 0;
        int64_t kind_or_algos = 0;
        uint32_t block_len = 0;
        int use_pool = 0;
        if (!field(text, &handle, 16) || !field(text, &kind_or_algos) || !field(text, &block_len) ||
            !field(text, &use_pool))
            return bad_args();
        if (static_cast<int64_t>(handle) != id) return answer(-2, "ioctl2: the handle in the text is not the request's");
        std::string saved(text);  // the rest: the state or totals to continue from
        j.err = vperror{};
        if (code == QZSD_IOCTL2_HASH_INIT) {
            file_hash_param p;
            p.algos = static_cast<uint32_t>(kind_or_algos);
            p.read = read_fn;
            p.user = &j;
            p.errp = &j.err;
            p.size = size_of();
            if (p.size < 0) return fail_errno(errno, "fstat");
            p.block_len = block_len;
            // Every session may run a job: the pool mode's worker per
            // processor would make sessions x processors threads. The
            // sequential mode gives the same digests with a bounded count.
            p.use_pool = false;
            p.max_threads = kJobThreads;
            p.state_text = saved.c_str();
            j.hash.reset();
            j.hash.reset(file_hash_open(p, &j.err));
            if (!j.hash) return fail("hash init");
        } else {
            file_bcount_param p;
            p.read = read_fn;
            p.user = &j;
            p.errp = &j.err;
            p.block_len = block_len;
            p.use_pool = false;  // one counting thread, whatever the client asked for
            p.counts_text = saved.c_str();
            j.count.reset();
            j.count.reset(file_bcount_open(p, &j.err));
            if (!j.count) return fail("count init");
        }
        break;
    }
    case QZSD_IOCTL2_HASH_CAL:
    case QZSD_IOCTL2_BCOUNT_CAL: {
        int64_t off = 0;
        uint32_t len = 0;
        if (!field(text, &off) || !field(text, &len) || off < 0) return bad_args();
        bool hash = code == QZSD_IOCTL2_HASH_CAL;
        if (hash ? !j.hash : !j.count) return answer(-22, hash ? "no hash job on this handle" : "no count job on this handle");
        int64_t n = hash ? file_hash_cal(j.hash.get(), off, len) : file_bcount_cal(j.count.get(), off, len);
        if (n < 0) return fail(hash ? "hash" : "count");
        text_result(1 << 20);
        std::span<char> out(reinterpret_cast<char*>(res.data()), res.size());
        if (!res.empty() && (hash ? file_hash_state_text(j.hash.get(), out) : file_bcount_text(j.count.get(), out)) < 0)
            return answer(-41, "result text does not fit the client's area");
        res.resize(std::strlen(reinterpret_cast<char*>(res.data())) + (res.empty() ? 0 : 1));
        break;
    }
    case QZSD_IOCTL2_HASH_RESULT: {
        uint32_t bit = 0;
        if (!field(text, &bit)) return bad_args();
        if (!j.hash) return answer(-22, "no hash job on this handle");
        res.assign(std::min<size_t>(olen, 128), 0);
        int n = file_hash_digest(j.hash.get(), bit, res);
        if (n < 0) return answer(-2, "no digest of that algorithm");
        res.resize(static_cast<size_t>(n));
        break;
    }
    case QZSD_IOCTL2_HASH_GET2: {
        if (!j.hash) return answer(-22, "no hash job on this handle");
        text_result(olen);
        std::span<char> out(reinterpret_cast<char*>(res.data()), res.size());
        if (!res.empty() && file_hash_block_records(j.hash.get(), out) < 0)
            return answer(-41, "block digests do not fit the client's area");
        if (!res.empty()) res.resize(std::strlen(reinterpret_cast<char*>(res.data())) + 1);
        break;
    }
    case QZSD_IOCTL2_PWRITEX_INIT: {
        uint64_t handle = 0;
        uint32_t fill = 0, buf_len = 0;
        if (!field(text, &handle, 16) || !field(text, &fill) || !field(text, &buf_len)) return bad_args();
        if (static_cast<int64_t>(handle) != id) return answer(-2, "ioctl2: the handle in the text is not the request's");
        if (fill > 256 || buf_len == 0 || buf_len > kMaxFillBuf) {
            char msg[128];
            std::snprintf(msg, sizeof msg, "fill %u (0..256) or buffer %u (1..%lld) out of range", fill, buf_len,
                          static_cast<long long>(kMaxFillBuf));
            return answer(-2, msg);
        }
        j.fill = static_cast<int32_t>(fill);
        j.fill_buf.assign(buf_len, static_cast<uint8_t>(fill & 0xFF));
        break;
    }
    case QZSD_IOCTL2_PWRITEX: {
        int64_t off = 0;
        uint32_t len = 0;
        if (!field(text, &off) || !field(text, &len) || off < 0) return bad_args();
        if (j.fill < 0) return answer(-22, "no fill set up on this handle");
        uint64_t done = 0;
        while (done < len) {
            size_t piece = std::min<size_t>(len - done, j.fill_buf.size());
            if (j.fill == 256)
                for (size_t i = 0; i < piece; i += 8) {
                    uint64_t r = j.rng();
                    std::memcpy(j.fill_buf.data() + i, &r, std::min<size_t>(8, piece - i));
                }
            ssize_t n = ::pwrite(f->fd, j.fill_buf.data(), piece, off + static_cast<int64_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail_errno(errno, "fill write");
            if (n == 0) break;
            done += static_cast<uint64_t>(n);
            bytes_local += static_cast<uint64_t>(n);
        }
        std::string t = std::to_string(done);
        res.assign(t.begin(), t.end());
        res.push_back(0);
        break;
    }
    case QZSD_IOCTL2_PASS1:
    case QZSD_IOCTL2_PASS2: {
        int fd = f->fd;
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
        res.assign(olen, 0);
        std::span<const uint8_t> req{reinterpret_cast<const uint8_t*>(arg.data()), arg.size()};
        j.err = vperror{};
        int64_t n = code == QZSD_IOCTL2_PASS1 ? file_chain_cpread_buf(fns, req, res, &j.err)
                                              : file_chain_cpwrite_buf(fns, req, res, &j.err);
        if (n < 0) return fail("chained request");
        res.resize(static_cast<size_t>(n));
        break;
    }
    default: {
        char msg[64];
        std::snprintf(msg, sizeof msg, "unsupported ioctl2 %d", code);
        return answer(-37, msg);
    }
    }
    if (res.size() > olen) res.resize(olen);
    answer(0, "");
    if (!out_.put_binary("data", res)) answer(-8, "memory allocation failed");
}

// The fill write of servers before 1.6.2: the fill value comes with every
// request ("mode": 0..255 a byte, 256 random bytes) instead of a set-up.
void srv_session::cmd_pwritex(const uint8_t** s) {
    open_file* f = file_of(s[0]);
    if (f == nullptr) return;
    if (s[1] == nullptr || s[2] == nullptr || s[3] == nullptr) return answer(-2, "pwritex without mode, len or offset");
    const int32_t fill = attr_get_i32(s[1]), len = attr_get_i32(s[2]);
    const int64_t off = attr_get_i64(s[3]);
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
    job_state& j = *f->jobs;
    const size_t room = std::min<size_t>(static_cast<size_t>(len), 1 << 20);
    if (j.fill != fill || j.fill_buf.size() < room) {
        j.fill = fill;
        j.fill_buf.assign(std::max(room, j.fill_buf.size()), static_cast<uint8_t>(fill & 0xFF));
    }
    int64_t done = 0;
    while (done < len) {
        const size_t piece = std::min<size_t>(static_cast<size_t>(len - done), j.fill_buf.size());
        if (fill == 256)
            for (size_t i = 0; i < piece; i += 8) {
                uint64_t r = j.rng();
                std::memcpy(j.fill_buf.data() + i, &r, std::min<size_t>(8, piece - i));
            }
        const ssize_t n = ::pwrite(f->fd, j.fill_buf.data(), piece, off + done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno(errno, "fill write");
        if (n == 0) break;
        done += n;
        bytes_local += static_cast<uint64_t>(n);
    }
    answer(0, "");
    out_.put_int32("len", static_cast<int32_t>(done));
}

bool srv_session::handle(const srv_request& req) {
    bool open_cmd = req.cmd == QZSD_CMD_INIT1 || req.cmd == QZSD_CMD_INIT2 || req.cmd == QZSD_CMD_INIT3 ||
                    req.cmd == QZSD_CMD_EXIT;
    if (conf_.need_login && !logged_in_ && !open_cmd) {
        answer(1, "login required");
        return true;
    }
    const uint8_t* s[5] = {};
    auto bad = [&] { answer(-2, "malformed request"); };
    switch (req.cmd) {
    case QZSD_CMD_EXIT:
        return false;
    case QZSD_CMD_INIT1:
        if (!parse(req, kPolInit1, s)) return bad(), true;
        cmd_init1(s);
        return true;
    case QZSD_CMD_INIT2:
        if (!parse(req, kPolInit2, s)) return bad(), true;
        cmd_init2(s);
        return true;
    case QZSD_CMD_INIT3:
        if (!parse(req, kPolInit3, s)) return bad(), true;
        cmd_init3(s);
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

void srv_session::run(net_conn* conn, const std::atomic<bool>& stop) {
    conf_.log->print(1, "session start peer=%s", peer_.c_str());
    std::vector<uint8_t> body;
    const char* why = "client closed the connection";
    // A client that never sends a frame is dropped after one read time
    // limit; one that has worked may rest between frames for a while (the
    // copy engine waits on slow sources), but not for ever.
    constexpr int64_t kMaxIdleMs = 600000;
    bool seen_frame = false;
    int64_t idle_ms = 0;
    while (!stop.load()) {
        uint8_t head[QZSD_HEAD_SIZE];
        int64_t n = net_read(conn, head, 1);
        if (n == 0 && !conn->closed && conn->err.code == -40) {
            idle_ms += conn->read_timeout;
            if (!seen_frame || idle_ms >= kMaxIdleMs) {
                why = seen_frame ? "client idle too long" : "client sent nothing";
                break;
            }
            continue;
        }
        if (n != 1) break;
        idle_ms = 0;
        seen_frame = true;
        // Once a frame has begun, the rest must come within the time limit.
        if (net_read(conn, head + 1, sizeof head - 1) != static_cast<int64_t>(sizeof head - 1)) {
            why = "client stopped in a frame head";
            break;
        }
        int64_t blen = srv_check_head(head, &why);
        if (blen < 0) break;
        try {
            body.resize(static_cast<size_t>(blen));
        } catch (const std::bad_alloc&) {
            why = "no memory for the request";
            break;
        }
        if (net_read(conn, body.data(), body.size()) != blen) {
            why = "client stopped in a frame";
            break;
        }
        size_t root = qzsd_get_be32(head + 4) & QZSD_ATTR_MAX;
        srv_request req{head[3], {body.data(), root - 4}};
        if (!handle(req)) {
            why = "client said goodbye";
            break;
        }
        // The reply goes in one write: a head alone would be a small segment
        // that a proxy on the way holds back until the client's delayed
        // acknowledgement (tens of ms for every exchange).
        std::span<const uint8_t> frame = reply_frame(head[3]);
        if (net_write(conn, frame.data(), frame.size()) != static_cast<int64_t>(frame.size())) {
            why = "reply could not be sent";
            break;
        }
    }
    if (stop.load()) why = "server stopping";
    conf_.log->print(1,
                     "session end peer=%s (%s) bytes_in=%llu bytes_out=%llu bytes_local=%llu pack=%s wire_in=%llu "
                     "wire_out=%llu",
                     peer_.c_str(), why, static_cast<unsigned long long>(bytes_in),
                     static_cast<unsigned long long>(bytes_out), static_cast<unsigned long long>(bytes_local.load()),
                     pack_.name, static_cast<unsigned long long>(wire_in), static_cast<unsigned long long>(wire_out));
}
