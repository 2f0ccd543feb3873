// Pieces of the network tests: loopback listeners and small fake servers,
// peer programs (proxies, TLS servers) started on a free loopback port and
// stopped again, a scratch directory and a log capture.
//
// Everything listens on and connects to loopback addresses only. Every wait
// is bounded, so a peer that does not start or does not answer fails the
// test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libnet/net.h"
#include "libpal/string/url.h"
#include "common/log_capture.h"

extern char** environ;

namespace nettest {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

inline int64_t ms_since(clock_type::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count();
}

// Polls the condition for up to `limit`; its last value.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 2000ms) {
    const auto start = clock_type::now();
    while (!cond()) {
        if (clock_type::now() - start > limit) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A temporary directory, removed with everything in it.
class scratch_dir {
public:
    scratch_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qznetXXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
        // Peer programs that drop privileges must still read their files.
        chmod(path_.c_str(), 0755);
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string path(const std::string& name = "") const { return name.empty() ? path_ : path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

private:
    std::string path_;
};

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A listening TCP socket on a loopback address and a free port.
class listener {
public:
    explicit listener(int backlog = 16, bool v6 = false) {
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        listen(fd_, backlog);
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    }
    ~listener() { close(fd_); }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port nothing listens on (bound and released at once).
inline int free_port() {
    listener l;
    return l.port();
}

// A listener whose accept queue is full and which never accepts: a connect to
// it is never answered, like one to an address that does not answer.
class blackhole {
public:
    blackhole() : l_(0) {
        // Fill the queue until a connect stays unanswered.
        for (int i = 0; i < 8; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(l_.port()));
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(fd);
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 100) == 0) break;
        }
    }
    ~blackhole() {
        for (int fd : fillers_) close(fd);
    }
    int port() const { return l_.port(); }

private:
    listener l_;
    std::vector<int> fillers_;
};

inline void set_blocking_timeouts(int fd, int ms) {
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline bool send_all(int fd, const std::string& s) {
    size_t put = 0;
    while (put < s.size()) {
        ssize_t r = send(fd, s.data() + put, s.size() - put, MSG_NOSIGNAL);
        if (r <= 0) return false;
        put += static_cast<size_t>(r);
    }
    return true;
}

// Reads up to n bytes (less when the peer stops or the socket's time-out
// passes).
inline std::string recv_some(int fd, size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, s.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    s.resize(got);
    return s;
}

// A loopback server running `handler` on a thread for each accepted
// connection (the socket is blocking with 5 s time-outs and closed after the
// handler). Stops accepting when destroyed; handlers must end by themselves
// (the time-outs see to that).
class fake_server {
public:
    using handler_fn = std::function<void(int fd)>;
    explicit fake_server(handler_fn handler, bool v6 = false) : l_(16, v6), handler_(std::move(handler)) {
        thread_ = std::thread([this] { run(); });
    }
    ~fake_server() {
        stop_ = true;
        thread_.join();
        for (auto& t : workers_) t.join();
    }
    int port() const { return l_.port(); }
    int accepted() const { return accepted_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{l_.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(l_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            set_blocking_timeouts(fd, 5000);
            workers_.emplace_back([this, fd] {
                handler_(fd);
                close(fd);
            });
        }
    }
    listener l_;
    handler_fn handler_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;  // written by the accept thread only; joined after it ends
};

// Sends back everything it receives until the peer closes.
inline void echo_handler(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return;
        if (!send_all(fd, std::string(buf, static_cast<size_t>(r)))) return;
    }
}

// A peer program with its output in a file; stopped (TERM, then KILL) when
// destroyed.
class child_process {
public:
    child_process() = default;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process() { stop(); }

    bool start(const std::vector<std::string>& args, const std::string& log_path) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
        log_ = log_path;
        return pid_ > 0;
    }
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string output() const { return read_text(log_); }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// True once something accepts TCP connections on host:port; false when the
// child ends first or after `limit`.
inline bool wait_listening(child_process& child, int port, std::chrono::milliseconds limit = 5000ms,
                           bool v6 = false) {
    const auto start = clock_type::now();
    while (clock_type::now() - start < limit) {
        if (!child.running()) return false;
        int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        close(fd);
        if (rc == 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

inline bool have_program(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts a peer program on a free port: `make_args(port)` gives its command
// line. Tries a few ports (another process may take the free one first).
inline bool start_peer(child_process& child, const scratch_dir& dir, const std::string& name,
                       const std::function<std::vector<std::string>(int port)>& make_args, int* port,
                       bool v6 = false) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        *port = free_port();
        if (!child.start(make_args(*port), dir.path(name + ".out"))) return false;
        if (wait_listening(child, *port, 5000ms, v6)) return true;
        child.stop();
    }
    return false;
}

// Records every log line at level verb and up while it lives.
struct log_capture : qztest::log_capture {
    log_capture() : qztest::log_capture(LOG2_VERB) {}
};

// "base?proxy_url=<base64 form of proxy>".
inline std::string with_proxy_url(const std::string& base, const std::string& proxy) {
    std::vector<char> name(URL_BUF_SIZE, '\0');
    std::copy(base.begin(), base.end(), name.begin());
    EXPECT_EQ(url_set_query_b64(name, "proxy_url", proxy), 0);
    return name.data();
}

// Writes the data and reads the same number of bytes back.
inline std::string round_trip(net_conn& c, const std::string& data) {
    if (net_write(&c, data.data(), data.size()) != static_cast<int64_t>(data.size())) return "write failed: " + std::string(vperror_text(&c.err));
    std::string back(data.size(), '\0');
    const int64_t got = net_read(&c, back.data(), back.size());
    if (got != static_cast<int64_t>(back.size())) return "read " + std::to_string(got) + ": " + vperror_text(&c.err);
    return back;
}

// Environment variable set for a scope, put back afterwards.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~scoped_env() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace nettest
