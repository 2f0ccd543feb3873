// A real qzsd for end-to-end tests, and a protocol client of the tests'
// own that sends what qzdd never would: wrong logins, huge announcements,
// values at the edge of their range. The client encodes and parses frames
// itself (not with libqzsd), so that it checks the server against the wire
// format rather than against the server's own code.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/run.h"

namespace e2e {

// A qzsd process for one test. Stopped (SIGTERM) when the object goes.
class qzsd_server {
public:
    explicit qzsd_server(const scratch& dir) : dir_(dir) {}
    ~qzsd_server() { stop(); }
    qzsd_server(const qzsd_server&) = delete;
    qzsd_server& operator=(const qzsd_server&) = delete;

    // Starts qzsd with the given extra arguments; true once it listens.
    bool start(std::vector<std::string> extra = {}) {
        std::filesystem::create_directories(dir_.path("root"));
        err_ = dir_.path("qzsd.err." + std::to_string(++starts_));
        std::vector<std::string> args{QZSD_BIN, "--root", dir_.path("root"), "--log-file", dir_.path("qzsd.log")};
        bool has_listen = false;
        for (auto& e : extra) has_listen |= e == "--listen";
        if (!has_listen) {
            args.push_back("--listen");
            args.push_back("127.0.0.1:" + std::to_string(port_));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.begin(), wrapper_.begin(), wrapper_.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Only its own output: a server left behind by a crashed test must
        // not hold the test's (or ctest's) pipes open.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        for (int i = 0; i < 100; ++i) {
            std::string e = read_file(err_);
            auto at = e.find("qzsd listening on ");
            if (at != std::string::npos && e.find('\n', at) != std::string::npos) {
                port_ = std::stoi(e.substr(e.rfind(':', e.find('\n', at)) + 1));
                return true;
            }
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // A command that runs the server in its place (it must exec it), such as
    // prlimit with its limits; for the next start.
    void wrap(std::vector<std::string> command) { wrapper_ = std::move(command); }
    // SIGTERM (or another signal) and wait; the exit status.
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return status_;
        kill(pid_, sig);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    // Another signal without waiting (SIGSTOP, SIGCONT).
    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }
    std::string url(const std::string& path, const std::string& scheme = "qzp", const std::string& cred = "") const {
        return scheme + "://" + cred + "127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string err() const { return read_file(err_); }
    std::string log() const { return read_file(dir_.path("qzsd.log")); }
    std::string root(const std::string& name) const { return dir_.path("root/" + name); }
    int status() const { return status_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    const scratch& dir_;
    std::vector<std::string> wrapper_;
    std::string err_;
    pid_t pid_ = -1;
    int port_ = 0;
    int status_ = -1;
    int starts_ = 0;
};

// The resident memory of a process in KiB (VmRSS), -1 when unknown.
inline long rss_kib(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
    auto at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(s.substr(at + 6));
}

// The processor time of a process so far, in clock ticks (user + system).
inline long cpu_ticks(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = s.rfind(')');
    if (close == std::string::npos) return -1;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    std::istringstream in(s.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int field = 3; field <= 15 && in >> f; ++field) {
        if (field == 14) utime = std::stol(f);
        if (field == 15) stime = std::stol(f);
    }
    return utime + stime;
}

// Waits (5 s at most) until the server's log holds `n` lines with `text`.
inline bool log_reaches(const qzsd_server& srv, const std::string& text, size_t n) {
    for (int i = 0; i < 250; ++i) {
        if (count_of(srv.log(), text) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One message of the wire format: named attributes in a root table.
class wire_msg {
public:
    wire_msg& i32(std::string_view name, int32_t v) { return put(name, 6, be(static_cast<uint32_t>(v), 4)); }
    wire_msg& i64(std::string_view name, int64_t v) { return put(name, 5, be(static_cast<uint64_t>(v), 8)); }
    wire_msg& str(std::string_view name, std::string_view v) {
        std::string z(v);
        z.push_back('\0');
        return put(name, 4, z);
    }
    wire_msg& bin(std::string_view name, std::string_view v) { return put(name, 3, std::string(v)); }
    // The frame of command cmd: "QZ", version 1, the command, the message.
    std::string frame(uint8_t cmd) const {
        std::string root = be((2u << 24) | static_cast<uint32_t>(4 + body_.size()), 4) + body_;
        return std::string{'Q', 'Z', 1, static_cast<char>(cmd)} + root;
    }

    static std::string be(uint64_t v, int bytes) {
        std::string s(static_cast<size_t>(bytes), '\0');
        for (int i = bytes - 1; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
        return s;
    }

private:
    wire_msg& put(std::string_view name, uint8_t type, const std::string& value) {
        std::string a = be(name.size(), 2) + std::string(name) + '\0';
        while ((4 + a.size()) % 4 != 0) a.push_back('\0');
        a += value;
        const uint32_t len = static_cast<uint32_t>(4 + a.size());
        a = be(0x80000000u | (uint32_t{type} << 24) | len, 4) + a;
        while (a.size() % 4 != 0) a.push_back('\0');
        body_ += a;
        return *this;
    }
    std::string body_;
};

// A parsed reply: its attributes by name (value bytes).
struct wire_reply {
    bool ok = false;  // a whole frame arrived
    std::vector<std::pair<std::string, std::string>> attrs;
    std::optional<std::string> get(std::string_view name) const {
        for (const auto& [n, v] : attrs)
            if (n == name) return v;
        return std::nullopt;
    }
    int64_t num(std::string_view name) const {
        auto v = get(name);
        if (!v) return INT64_MIN;
        int64_t r = 0;
        for (unsigned char c : *v) r = (r << 8) | c;
        return v->size() == 4 ? static_cast<int32_t>(r) : r;
    }
    int32_t err() const { return static_cast<int32_t>(num("errno")); }
    std::string text(std::string_view name) const {
        auto v = get(name);
        return v && !v->empty() ? v->substr(0, v->size() - 1) : std::string();
    }
};

// One TCP connection to the server, speaking the wire format.
class wire_client {
public:
    explicit wire_client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~wire_client() { close(); }
    wire_client(const wire_client&) = delete;
    wire_client& operator=(const wire_client&) = delete;

    bool connected() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(std::string_view bytes) {
        size_t put = 0;
        while (put < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + put, bytes.size() - put, MSG_NOSIGNAL);
            if (n <= 0) return false;
            put += static_cast<size_t>(n);
        }
        return true;
    }
    // Exactly n bytes within timeout_ms; fewer when the server closed or
    // the time ran out.
    std::string recv(size_t n, int timeout_ms = 10000) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[65536];
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    // True when the server has closed the connection (within timeout_ms).
    bool closed_by_server(int timeout_ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;
    }
    wire_reply call(uint8_t cmd, const wire_msg& m, int timeout_ms = 10000) {
        if (!send(m.frame(cmd))) return {};
        return read_reply(timeout_ms);
    }
    wire_reply read_reply(int timeout_ms = 10000) {
        wire_reply r;
        std::string head = recv(8, timeout_ms);
        if (head.size() != 8 || head[0] != 'Q' || head[1] != 'Z') return r;
        const uint32_t word = static_cast<uint32_t>(be32(head.data() + 4));
        const size_t len = word & 0xFFFFFF, padded = (len + 3) & ~size_t{3};
        if (len < 4) return r;
        std::string body = recv(padded - 4, timeout_ms);
        if (body.size() != padded - 4) return r;
        for (size_t at = 0; at + 8 <= len - 4;) {
            const uint32_t h = be32(body.data() + at);
            const size_t alen = h & 0xFFFFFF;
            if (alen < 8 || at + alen > body.size()) break;
            const size_t nlen = (static_cast<unsigned char>(body[at + 4]) << 8) | static_cast<unsigned char>(body[at + 5]);
            const size_t voff = (2 + nlen + 1 + 3) / 4 * 4 + 4;
            if (voff > alen) break;
            r.attrs.emplace_back(body.substr(at + 6, nlen), body.substr(at + voff, alen - voff));
            at += (alen + 3) / 4 * 4;
        }
        r.ok = true;
        return r;
    }
    int fd() const { return fd_; }

private:
    static uint32_t be32(const char* p) {
        return (uint32_t{static_cast<unsigned char>(p[0])} << 24) | (uint32_t{static_cast<unsigned char>(p[1])} << 16) |
               (uint32_t{static_cast<unsigned char>(p[2])} << 8) | uint32_t{static_cast<unsigned char>(p[3])};
    }
    int fd_ = -1;
};

// Commands and control codes as the wire numbers them.
enum : uint8_t {
    WIRE_INIT1 = 1,
    WIRE_EXIT = 2,
    WIRE_INFO = 4,
    WIRE_IOCTL2 = 8,
    WIRE_OPEN = 10,
    WIRE_CLOSE = 11,
    WIRE_SEEK = 15,
    WIRE_PREAD = 29,
    WIRE_PWRITE = 30,
    WIRE_INIT2 = 90,
    WIRE_INIT3 = 91,
};
enum : int32_t {
    WIRE_HASH_INIT = 10103,
    WIRE_HASH_CAL = 10104,
    WIRE_BCOUNT_INIT = 10106,
    WIRE_BCOUNT_CAL = 10107,
    WIRE_PWRITEX = 10108,
    WIRE_PWRITEX_INIT = 10109,
};
// Open modes of the block layer ("mode" of an open).
enum : int64_t { WIRE_O_RDONLY = 0x1, WIRE_O_WRONLY = 0x2, WIRE_O_RDWR = 0x4, WIRE_O_CREAT = 0x8, WIRE_O_TRUNC = 0x20 };

// The login probe qzdd sends first ("user" ":" and no password).
inline wire_msg login_probe() { return wire_msg().str("user", ":").str("passwd", ""); }

inline wire_msg open_msg(std::string_view path, int64_t mode) { return wire_msg().str("path", path).i64("mode", mode); }

// A control call of a job on handle fd with its argument text.
inline wire_msg ioctl2_msg(int64_t fd, int32_t code, const std::string& text, int32_t olen = 4096) {
    return wire_msg().i64("fd", fd).i32("cmd", code).bin("data", text + '\0').i32("olen", olen);
}

}  // namespace e2e
