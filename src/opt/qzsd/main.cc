// qzsd: serves the files below --root to qzdd's "qzp://" and "qzps://"
// locations. Runs in the foreground until SIGTERM or SIGINT.
//
//   qzsd --root DIR [--listen HOST:PORT] [--users FILE] [--tls-cert PEM --tls-key PEM]
//        [--present-version X.Y.Z] [--log-file PATH] [--level LEVEL] [--max-clients N]
//        [--packs NAME,...] [--max-handles N] [--login-timeout S] [--login-delay MS]
//        [--tls-legacy-suite]
//   qzsd --help | --version
//
// Each client has a session thread (and at most a few more while it runs a
// hash or count job here); --max-clients bounds the sessions, so the
// threads. A client beyond the bound gets a "server busy" error as the
// answer to its first request, from one of a few short-lived refusal
// threads; when even those are all busy its connection is closed at once.
// A connection that has not logged in within --login-timeout is closed,
// so that connections which never log in cannot hold the sessions.
//
// SIGTERM or SIGINT stop the server at once: the sessions are told (their
// waits end, their connections are cut) and joined; one that does not end
// within kStopGrace (stuck in a system call) does not hold the exit.
//
// The accept loop sleeps in one poll beside the listener: the stop signals
// arrive through a signalfd and each session thread that ends pokes an
// eventfd, so the loop wakes for exactly these and never in between.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "liblog/text_escape.h"
#include "libnet/net.h"
#include "libpal/comm/version.h"
#include "libssl/ssl_srv.h"
#include "qzsd_srv.h"

namespace {

struct options {
    std::string root, listen, users, cert, key, version = QZ_VERSION, log_file, level = "info", max_clients = "256",
                packs, max_handles = "64", login_timeout = "10", login_delay = "500";
    bool packs_set = false;
    bool tls_legacy_suite = false;
};

// "Retry the operation." of the status table: the server may have room
// later.
constexpr int32_t kBusy = -52;
// Refusals in flight at most; more clients beyond the bound are closed
// without an answer.
constexpr size_t kMaxRefusals = 8;
// A refused client's first request must come within this.
constexpr int kRefuseReadMs = 3000;
// After a stop is seen, the sessions have this long to end.
constexpr std::chrono::milliseconds kStopGrace{700};
// Pauses of the accept loop while the process has no descriptor to spare.
constexpr int kAcceptPauseFirstMs = 50;
constexpr int kAcceptPauseMostMs = 1000;

constexpr const char* kUsage =
    "usage: qzsd --root DIR [--listen HOST:PORT] [--users FILE] [--tls-cert PEM --tls-key PEM]\n"
    "            [--present-version X.Y.Z] [--log-file PATH] [--level LEVEL] [--max-clients N]\n"
    "            [--packs NAME,...] [--max-handles N] [--login-timeout SECONDS] [--login-delay MS]\n"
    "            [--tls-legacy-suite]\n"
    "       qzsd --help | --version\n";

int usage(const std::string& msg) {
    std::fprintf(stderr, "qzsd: %s\n%s", msg.c_str(), kUsage);
    return 2;
}

// A whole decimal number from lo to hi; false for anything else.
bool whole(const std::string& text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool split_host_port(const std::string& s, std::string* host, int* port) {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    *host = s.substr(0, colon);
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    char* end = nullptr;
    long p = std::strtol(s.c_str() + colon + 1, &end, 10);
    if (end == s.c_str() + colon + 1 || *end != '\0' || p < 0 || p > 65535) return false;
    *port = static_cast<int>(p);
    return !host->empty();
}

bool is_loopback(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
    }
    return false;
}

std::string addr_text(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Reads user:password lines. The file must not be readable by group or
// others: it holds passwords in the clear. A file without a single user, a
// line without a password or a path that is not a file is refused: each
// would start a server nobody can log in to, or one that takes an empty
// password.
int load_users(const std::string& path, srv_conf* conf) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "qzsd: users file [%s]: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "qzsd: users file [%s] is %s, not a file of user:password lines\n", path.c_str(),
                     S_ISDIR(st.st_mode) ? "a directory" : "no regular file");
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        std::fprintf(stderr, "qzsd: users file [%s] is accessible by group or others (mode %03o); chmod 600 it\n",
                     path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
        return -1;
    }
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "qzsd: users file [%s]: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos) {
            std::fprintf(stderr, "qzsd: users file [%s] line %d is not user:password\n", path.c_str(), n);
            return -1;
        }
        if (colon + 1 == line.size()) {
            std::fprintf(stderr, "qzsd: users file [%s] line %d: user [%s] has an empty password\n", path.c_str(), n,
                         str_escape_ctrl(line.substr(0, colon)).c_str());
            return -1;
        }
        conf->users[line.substr(0, colon)] = line.substr(colon + 1);
    }
    if (in.bad()) {
        std::fprintf(stderr, "qzsd: users file [%s]: read error after line %d\n", path.c_str(), n);
        return -1;
    }
    if (conf->users.empty()) {
        std::fprintf(stderr, "qzsd: users file [%s] holds no user:password line: nobody could log in\n",
                     path.c_str());
        return -1;
    }
    conf->need_login = true;
    return 0;
}

// Lets the process hold as many descriptors as it may: every session may
// hold --max-handles files besides its connection.
void raise_fd_limit(long max_clients, long max_handles, srv_log* log) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &rl);
        (void)::getrlimit(RLIMIT_NOFILE, &rl);
    }
    const unsigned long long need = static_cast<unsigned long long>(max_clients) * (max_handles + 1) + 64;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need)
        log->print(1, "open files limit %llu is below what %ld clients with %ld files each may use (%llu): "
                      "an open may then fail with \"Too many open files\"",
                   static_cast<unsigned long long>(rl.rlim_cur), max_clients, max_handles, need);
}

struct session_slot {
    net_conn conn;
    std::thread th;
    std::atomic<bool> done{false};  // written by the session thread, read by the accept loop
    bool refusal = false;           // answers "server busy" and ends
};

// Where the session threads say they have ended: the accept loop is woken
// through the eventfd to join them, a stop that waits for them with a
// deadline through the condition variable.
struct reaper {
    std::mutex mu;
    std::condition_variable cv;  // notified by each thread that ends
    int wake_fd = -1;            // eventfd the accept loop polls; written by each thread that ends
    void ended(session_slot& slot) {
        {
            std::lock_guard lk(mu);
            slot.done.store(true);
        }
        cv.notify_all();
        const uint64_t one = 1;
        // EAGAIN (the counter at its maximum) leaves it readable as well.
        while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Asked for, usage and version go to standard output and end well.
        if (a == "--help") return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
        if (a == "--version") return std::printf("qzsd %s\n", QZ_VERSION) < 0 ? 1 : 0;
        auto next = [&](std::string* dst) {
            if (i + 1 >= argc) return false;
            *dst = argv[++i];
            return true;
        };
        bool ok = a == "--root"              ? next(&o.root)
                  : a == "--listen"          ? next(&o.listen)
                  : a == "--users"           ? next(&o.users)
                  : a == "--tls-cert"        ? next(&o.cert)
                  : a == "--tls-key"         ? next(&o.key)
                  : a == "--tls-legacy-suite" ? (o.tls_legacy_suite = true)
                  : a == "--present-version" ? next(&o.version)
                  : a == "--log-file"        ? next(&o.log_file)
                  : a == "--level"           ? next(&o.level)
                  : a == "--max-clients"     ? next(&o.max_clients)
                  : a == "--packs"           ? (o.packs_set = true, next(&o.packs))
                  : a == "--max-handles"     ? next(&o.max_handles)
                  : a == "--login-timeout"   ? next(&o.login_timeout)
                  : a == "--login-delay"     ? next(&o.login_delay)
                                             : false;
        if (!ok) return usage("bad argument [" + str_escape_ctrl(a) + "]");
    }
    if (o.root.empty()) return usage("--root is required");
    if (o.cert.empty() != o.key.empty()) return usage("--tls-cert and --tls-key go together");
    if (o.tls_legacy_suite && o.cert.empty()) return usage("--tls-legacy-suite needs --tls-cert and --tls-key");
    bool tls = !o.cert.empty();
    if (o.listen.empty()) o.listen = tls ? "127.0.0.1:6686" : "127.0.0.1:6688";
    if (qzsd_version_num(o.version) == 0) return usage("--present-version needs a version like 1.7.7");
    long max_clients = 0, max_handles = 0, login_timeout = 0, login_delay = 0;
    if (!whole(o.max_clients, 1, 65535, &max_clients))
        return usage("--max-clients [" + str_escape_ctrl(o.max_clients) + "] must be a number from 1 to 65535");
    if (!whole(o.max_handles, 1, 65535, &max_handles))
        return usage("--max-handles [" + str_escape_ctrl(o.max_handles) + "] must be a number from 1 to 65535");
    if (!whole(o.login_timeout, 1, 600, &login_timeout))
        return usage("--login-timeout [" + str_escape_ctrl(o.login_timeout) + "] must be seconds from 1 to 600");
    if (!whole(o.login_delay, 1, 60000, &login_delay))
        return usage("--login-delay [" + str_escape_ctrl(o.login_delay) + "] must be milliseconds from 1 to 60000");
    if (o.level != "error" && o.level != "info" && o.level != "debug" && o.level != "verbose")
        return usage("--level [" + str_escape_ctrl(o.level) + "] must be error, info or debug");

    srv_log log;
    log.level = o.level == "error" ? 0 : (o.level == "debug" || o.level == "verbose") ? 2 : 1;
    std::unique_ptr<FILE, int (*)(FILE*)> log_file(nullptr, std::fclose);
    if (!o.log_file.empty()) {
        log_file.reset(std::fopen(o.log_file.c_str(), "a"));
        if (!log_file) {
            std::fprintf(stderr, "qzsd: log file [%s]: %s\n", o.log_file.c_str(), std::strerror(errno));
            return 1;
        }
        log.out = log_file.get();
    }

    srv_conf conf;
    conf.log = &log;
    // The packings offered: names of libpack's compressors, comma-separated.
    for (size_t at = 0; o.packs_set && at <= o.packs.size();) {
        size_t comma = std::min(o.packs.find(',', at), o.packs.size());
        std::string name = o.packs.substr(at, comma - at);
        zcomp z;
        if (name.empty() || name.size() >= sizeof z.name)
            return usage("--packs [" + str_escape_ctrl(o.packs) + "]: empty or long name");
        std::memcpy(z.name, name.data(), name.size());
        if (zcomp_open_ex(&z) != 0) return usage("--packs: unknown pack [" + str_escape_ctrl(name) + "] (none, lz4)");
        conf.packs.push_back(name);
        at = comma + 1;
    }
    conf.version = o.version;
    conf.root = o.root;
    conf.max_handles = static_cast<int>(max_handles);
    conf.login_timeout_ms = static_cast<int>(login_timeout * 1000);
    conf.login_delay_ms = static_cast<int>(login_delay);
    srv_stop stop;
    srv_login_guard guard;
    conf.stop = &stop;
    conf.guard = &guard;
    conf.root_fd = ::open(o.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (conf.root_fd < 0) {
        std::fprintf(stderr, "qzsd: root [%s]: %s\n", o.root.c_str(), std::strerror(errno));
        return 1;
    }
    if (!o.users.empty() && load_users(o.users, &conf) != 0) return 1;

    std::unique_ptr<ssl_srv_conf, void (*)(ssl_srv_conf*)> tls_conf(nullptr, ssl_srv_conf_free);
    if (tls) {
        vperror err;
        ssl_srv_opts tls_opts;
        tls_opts.legacy_rsa_suite = o.tls_legacy_suite;
        tls_conf.reset(ssl_srv_conf_new(o.cert.c_str(), o.key.c_str(), tls_opts, &err));
        if (!tls_conf) {
            std::fprintf(stderr, "qzsd: TLS set-up failed: %s\n", err.message);
            return 1;
        }
    }

    std::string host;
    int port = 0;
    if (!split_host_port(o.listen, &host, &port)) return usage("--listen needs HOST:PORT");
    raise_fd_limit(max_clients, max_handles, &log);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* ai = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai) != 0 || ai == nullptr) {
        std::fprintf(stderr, "qzsd: cannot resolve listen address [%s]\n", host.c_str());
        return 1;
    }
    sockaddr_storage bind_addr{};
    std::memcpy(&bind_addr, ai->ai_addr, ai->ai_addrlen);
    socklen_t bind_len = ai->ai_addrlen;
    int family = ai->ai_family;
    freeaddrinfo(ai);
    if (!conf.need_login && !is_loopback(bind_addr)) {
        std::fprintf(stderr, "qzsd: refusing to serve %s without --users: only loopback addresses may go without login\n",
                     o.listen.c_str());
        return 1;
    }
    net_fd lsock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    if (!lsock.valid() || ::setsockopt(lsock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(lsock.get(), reinterpret_cast<sockaddr*>(&bind_addr), bind_len) != 0 || ::listen(lsock.get(), 128) != 0) {
        std::fprintf(stderr, "qzsd: cannot listen on %s: %s\n", o.listen.c_str(), std::strerror(errno));
        return 1;
    }
    sockaddr_storage real{};
    socklen_t rl = sizeof real;
    ::getsockname(lsock.get(), reinterpret_cast<sockaddr*>(&real), &rl);

    // The stop signals are blocked before any session thread starts (they
    // inherit the mask) and taken from a signalfd by the accept loop.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    net_fd signals(::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC));
    net_fd ended(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!signals.valid() || !ended.valid()) {
        std::fprintf(stderr, "qzsd: cannot watch for signals and sessions: %s\n", std::strerror(errno));
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit (ulimit -f, LimitFSIZE=) fails that
    // request with EFBIG instead of killing the server and every session.
    ::signal(SIGXFSZ, SIG_IGN);

    std::fprintf(stderr, "qzsd listening on %s\n", addr_text(real).c_str());
    std::fflush(stderr);
    log.print(1,
              "listening on %s root=[%s] login=%s tls=%s version=%s max_clients=%ld max_handles=%ld "
              "login_timeout=%lds login_delay=%ldms",
              addr_text(real).c_str(), o.root.c_str(), conf.need_login ? "yes" : "no", tls ? "yes" : "no",
              conf.version.c_str(), max_clients, max_handles, login_timeout, login_delay);

    std::list<session_slot> sessions;
    reaper reap;
    reap.wake_fd = ended.get();
    size_t clients = 0, refusals = 0;  // live slots of each kind
    // While accept finds no descriptor to spare, the loop waits instead of
    // polling a listener that stays readable (which would spin), and logs
    // the first failure of each such stretch only.
    using clock = std::chrono::steady_clock;
    clock::time_point paused_until{};
    int pause_ms = 0;
    unsigned long refused_in_pause = 0;
    for (;;) {
        const auto now = clock::now();
        const bool paused = now < paused_until;
        pollfd p[3] = {{paused ? -1 : lsock.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
        const int wait_ms =
            paused ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(paused_until - now).count()) : -1;
        if (::poll(p, 3, wait_ms) < 0) continue;  // EINTR, or a passing shortage
        if (p[1].revents != 0) break;              // SIGTERM or SIGINT
        if (p[2].revents != 0) {
            uint64_t count;
            (void)!::read(ended.get(), &count, sizeof count);
        }
        // Reap the sessions that have ended.
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (it->done.load()) {
                it->th.join();
                --(it->refusal ? refusals : clients);
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
        if (paused || p[0].revents == 0) continue;
        sockaddr_storage peer{};
        socklen_t pl = sizeof peer;
        int fd = ::accept4(lsock.get(), reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                if (pause_ms == 0)
                    log.print(0, "accept: %s; new connections wait (%zu clients connected)", std::strerror(e), clients);
                ++refused_in_pause;
                pause_ms = pause_ms == 0 ? kAcceptPauseFirstMs : std::min(2 * pause_ms, kAcceptPauseMostMs);
                paused_until = clock::now() + std::chrono::milliseconds(pause_ms);
            }
            continue;
        }
        if (pause_ms != 0) {
            log.print(1, "accept works again after %lu failed attempts", refused_in_pause);
            pause_ms = 0;
            refused_in_pause = 0;
        }
        std::string who = addr_text(peer);
        const bool refuse = clients >= static_cast<size_t>(max_clients);
        if (refuse && refusals >= kMaxRefusals) {
            log.print(1, "client %s closed: %zu clients connected (--max-clients %ld), %zu refusals pending",
                      who.c_str(), clients, max_clients, refusals);
            ::close(fd);
            continue;
        }
        session_slot& slot = sessions.emplace_back();
        if (net_attach(&slot.conn, fd, refuse ? kRefuseReadMs : conf.read_timeout_ms) != 0) {
            sessions.pop_back();
            continue;
        }
        // The connection's waits (the handshake and every transfer) end as
        // soon as the server stops.
        slot.conn.abort_ops.flag = &stop.flag();
        slot.conn.abort_ops.stop_fd = stop.fd();
        slot.refusal = refuse;
        ++(refuse ? refusals : clients);
        std::string busy;
        if (refuse) {
            char msg[160];
            std::snprintf(msg, sizeof msg, "server busy: %zu clients connected, the limit is %ld (--max-clients)",
                          clients, max_clients);
            busy = msg;
            log.print(1, "client %s refused: %s", who.c_str(), msg);
        }
        slot.th = std::thread([&slot, &conf, &log, &reap, who, busy, tc = tls_conf.get()] {
            bool ok = true;
            if (tc != nullptr) {
                vperror err;
                if (ssl_srv_accept(tc, &slot.conn, 10000, &err) != 0) {
                    log.print(1, "TLS handshake with %s failed: %s", who.c_str(), err.message);
                    ok = false;
                }
            }
            if (ok && slot.refusal) {
                srv_refuse(&slot.conn, kBusy, busy);
            } else if (ok) {
                srv_session s(conf, who);
                s.run(&slot.conn);
            }
            (void)net_close(&slot.conn);
            reap.ended(slot);
        });
    }
    // The sessions are told: their waits end at once, also one in the middle
    // of a frame. They have a short while to end; one stuck in a system call
    // does not hold the exit.
    stop.request();
    for (auto& s : sessions) s.conn.abort.store(true);
    bool all_ended;
    {
        std::unique_lock lk(reap.mu);
        all_ended = reap.cv.wait_for(lk, kStopGrace, [&] {
            return std::all_of(sessions.begin(), sessions.end(), [](const session_slot& s) { return s.done.load(); });
        });
    }
    if (!all_ended) {
        const auto busy = std::count_if(sessions.begin(), sessions.end(), [](const session_slot& s) { return !s.done.load(); });
        log.print(0, "stopped; %ld sessions did not end within %lld ms and are abandoned", static_cast<long>(busy),
                  static_cast<long long>(kStopGrace.count()));
        std::fflush(nullptr);
        std::_Exit(0);
    }
    for (auto& s : sessions) s.th.join();
    log.print(1, "stopped");
    ::close(conf.root_fd);
    return 0;
}
