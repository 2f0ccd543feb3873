// TCP sockets: connecting with a time limit, and the abortable reads and
// writes under net_read and net_write.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "liblog/log2.h"
#include "libnet/net.h"
#include "libnet/proxy.h"
#include "libpal/os/stop_event.h"

namespace {

constexpr const char* kTag = "net";
using clock_type = std::chrono::steady_clock;

// Longest single wait of a connect, read and write when the owner gave no
// stop descriptor: the abort flag and callback are looked at this often.
constexpr int kConnectSliceMs = 200;
constexpr int kReadSliceMs = 200;
constexpr int kWriteSliceMs = 500;

// Measured on the steady clock, so setting the system time neither stretches nor cuts a time
// limit.
int elapsed_ms(clock_type::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

// The flag comes first; once it is set the callback is not called. wait_ms is passed on to the
// callback and has no part in the decision here.
bool abort_requested(const net_abort_ops& ops, int wait_ms) {
    if (ops.flag != nullptr && ops.flag->load(std::memory_order_relaxed)) return true;
    return ops.should_abort != nullptr && ops.should_abort(ops.user, wait_ms);
}

// The waits of one connect or transfer for its socket. With the owner's
// stop descriptor a wait lasts all the time left and ends when the
// descriptor turns readable; without one it lasts a slice at most, after
// which the caller looks at the abort flag and callback again. The
// descriptor only wakes the wait: the flag and callback decide whether to
// give up, and one readable without them (a stop of something else, say
// the job's end) is left out for the rest of the call, which then slices.
class socket_wait {
public:
    // Made anew for each connect or transfer, so a descriptor dropped by wait() is used again by
    // the next call.
    socket_wait(int stop_fd, int slice_ms) : stop_fd_(stop_fd), slice_ms_(slice_ms) {}

    // How long the next wait may last, with `left` ms to the time limit.
    [[nodiscard]] int length(int left) const { return stop_fd_ >= 0 ? left : std::min(left, slice_ms_); }

    // Waits up to ms for the events; 1 ready, 0 not yet (the caller looks at
    // the time and the abort again), -1 with errno set.
    template <class Aborted>
    int wait(int fd, short events, int ms, Aborted aborted) {
        const int r = os_wait_fd(fd, events, stop_fd_, std::max(ms, 0));
        // ECANCELED is how the stop descriptor shows up here. It becomes 0, not a failure, so the
        // caller goes round its loop and reports the abort in its own words.
        if (r < 0 && errno == ECANCELED) {
            // A descriptor that stays readable with no abort behind it would end all further waits
            // at once and make the caller's loop spin.
            if (!aborted()) stop_fd_ = -1;
            return 0;
        }
        return r;
    }

private:
    int stop_fd_;
    int slice_ms_;
};

std::string addr_text(const sockaddr* sa) {
    // The IPv6 length also has room for an IPv4 address. The brackets added below keep the port
    // apart from the colons of the address, as in "[::1]:443".
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (sa->sa_family == AF_INET) {
        auto in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    auto in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

net_fd sock_tcp_init(int family, vperror* errp) {
    // SOCK_NONBLOCK lets connect return before the peer answers, which the time limit and the
    // abort checks need; SOCK_CLOEXEC keeps the socket out of programs started with exec.
    net_fd fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) {
        LOG2_AT(LOG2_ERR | LOG2_ERRNO, kTag, "os_socket_init failed: ");
        VPERROR_SET_ERRNO(errp);
    }
    return fd;
}

void set_options(int fd, int buf_size) {
    if (buf_size > 0) {
        // Has to happen before connect, because TCP settles its window scaling during the
        // connection set-up. A refused size is just logged and the connect goes on.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf_size, sizeof buf_size) != 0)
            LOGW(kTag, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", buf_size);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof buf_size) != 0)
            LOGW(kTag, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", buf_size);
    }
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        LOGW(kTag, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
}

int sock_connect_imp(int fd, const sockaddr* sa, socklen_t len, const net_opts& opts, vperror* errp) {
    // Built before connect, so that formatting the address cannot disturb the errno read after it.
    const std::string where = addr_text(sa);
    if (connect(fd, sa, len) == 0) return 0;
    // After EINTR the connect carries on in the background just as after EINPROGRESS, so both go
    // on to the wait; calling connect again would not restart it.
    if (errno != EINPROGRESS && errno != EINTR) {
        // Saved at once, because logging may change errno.
        const int e = errno;
        LOG2_AT(LOG2_ERR | LOG2_ERRNO, kTag, "os_socket_connect %s error: ", where.c_str());
        if (e == ECONNREFUSED)
            VPERROR_SET(errp, QZ_ERR_CONN_REFUSED, "connection refused");
        else
            VPERROR_SET(errp, os_verr_get(e), "%s", os_errno_str(e));
        return -1;
    }
    const auto start = clock_type::now();
    // Zero or a negative time-out becomes 1 ms, so the loop still gets to look at the socket once
    // before it gives up.
    const int limit = std::max(opts.connect_timeout, 1);
    socket_wait waits(opts.abort_ops.stop_fd, kConnectSliceMs);
    for (;;) {
        // Worked out from the start time in each pass, so short waits and early wake-ups do not
        // extend the limit. Without a stop descriptor, 6000 ms are spent in about 30 waits of 200
        // ms.
        const int left = limit - elapsed_ms(start);
        if (left <= 0) {
            VPERROR_SET(errp, QZ_ERR_TIMEOUT, "connection timeout");
            return -1;
        }
        const int wait_ms = waits.length(left);
        // Comes after the deadline test, so when both apply the time-out is what gets reported.
        if (abort_requested(opts.abort_ops, wait_ms)) {
            VPERROR_SET(errp, QZ_ERR_ABORTED, "connection aborted");
            return -1;
        }
        // The 0 tells the callback that no wait is about to start; this check merely asks whether
        // the wake-up was meant for this connect.
        const int r = waits.wait(fd, POLLOUT, wait_ms, [&opts] { return abort_requested(opts.abort_ops, 0); });
        if (r == 0) continue;
        int e = errno;
        if (r > 0) {
            socklen_t elen = sizeof e;
            // Writable means that the attempt has ended, not that it succeeded. SO_ERROR holds the
            // outcome, with 0 for connected.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &elen) != 0) e = errno;
            if (e == 0) return 0;
        }
        // On a non-blocking socket a refusal usually arrives here rather than from connect itself,
        // so it gets the same code and text in both places.
        if (e == ECONNREFUSED) {
            VPERROR_SET(errp, QZ_ERR_CONN_REFUSED, "connection refused");
            return -1;
        }
        // SO_ERROR delivers its code without setting errno, which the LOG2_ERRNO line below reads.
        errno = e;
        LOG2_AT(LOG2_DBG | LOG2_ERRNO, kTag, "os_socket_wait %s error: ", where.c_str());
        VPERROR_SET(errp, os_verr_get(e), "%s", os_errno_str(e));
        return -1;
    }
}

// The time limit of a transfer: 0 (never set) means the URL default.
int transfer_limit(int timeout_ms) { return timeout_ms > 0 ? timeout_ms : NET_DEF_READ_TIMEOUT_S * 1000; }

}  // namespace

// Closes the old descriptor before taking the new one, so it must not be passed the one it already
// holds. The default of -1 just closes.
void net_fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool net_should_abort(const net_conn* conn, int wait_ms) {
    return conn->abort.load(std::memory_order_relaxed) || abort_requested(conn->abort_ops, wait_ms);
}

net_fd sock_tcp_connect(std::string_view host, int port, const net_opts& opts, vperror* errp) {
    // Branches off before the lookup, so the target's name is not resolved here when a proxy is
    // used.
    if (opts.proxy.type != PROXY_NONE) return proxy_tcp_connect(host, port, opts, errp);
    const std::string h(host);
    if (port <= 0 || port > 65535) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "port %d of %s is out of range (1 to 65535)", port, h.c_str());
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so the resolver need not look up a service name.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    // connect_timeout starts to count in sock_connect_imp, after this lookup has returned.
    if (h.empty() || getaddrinfo(h.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "addrinfo_addr %s failed", h.c_str());
        return {};
    }
    // Frees the whole list on return. It has to live through the connect, which reads the address
    // from res.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);

    net_fd fd = sock_tcp_init(res->ai_family, errp);
    if (!fd) return {};
    set_options(fd.get(), opts.buf_size);
    // On failure the destructor of fd closes the unfinished socket.
    if (sock_connect_imp(fd.get(), res->ai_addr, res->ai_addrlen, opts, errp) != 0) return {};
    return fd;
}

// Stops once min bytes are there but offers recv all the remaining room. With min 5 and n 4096,
// pieces of 3 and then 100 bytes return 103. min must not exceed n: recv with no room left returns
// 0, which would be taken for the peer's close.
int64_t net_sock_read_some(net_conn* conn, void* buf, size_t min, size_t n, int timeout_ms) {
    if (conn->closed) {
        VPERROR_SET(&conn->err, QZ_ERR_CONN_DROPPED, "connection closed by the peer");
        return -1;
    }
    if (!conn->socket) {
        VPERROR_SET(&conn->err, QZ_ERR_HANDLE, "connection is not open");
        return -1;
    }
    const int fd = conn->socket.get();
    const int limit = transfer_limit(timeout_ms);
    // One clock for the whole call, not one for each recv, so data that trickles in does not
    // restart the limit.
    const auto start = clock_type::now();
    socket_wait waits(conn->abort_ops.stop_fd, kReadSliceMs);
    auto* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < min) {
        // Tried before the deadline and the abort are looked at, so bytes that have already
        // arrived are taken first, and data that is there at once costs no wait.
        const ssize_t r = recv(fd, p + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0) {
            // The bytes read so far are still returned, and the flag makes the next call fail at
            // once.
            conn->closed = true;
            VPERROR_SET(&conn->err, QZ_ERR_CONN_DROPPED, "connection closed by the peer after %zu of %zu bytes", got,
                        min);
            return static_cast<int64_t>(got);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            const int e = errno;
            VPERROR_SET(&conn->err, os_verr_get(e), "%s", os_errno_str(e));
            LOGV(kTag, "socket_recv error [%d] [%s]\n", e, os_errno_str(e));
            // A reset counts as the peer's close for later calls, though this one returns -1
            // without the count of bytes already read.
            if (e == ECONNRESET) conn->closed = true;
            return -1;
        }
        // Nothing available: deadline, abort, then one wait.
        const int left = limit - elapsed_ms(start);
        if (left <= 0) {
            VPERROR_SET(&conn->err, QZ_ERR_TIMEOUT, "read timeout after %d ms (%zu of %zu bytes)", limit, got, min);
            return static_cast<int64_t>(got);
        }
        const int wait_ms = waits.length(left);
        if (net_should_abort(conn, wait_ms)) {
            verr_set_errno(-70);
            VPERROR_SET(&conn->err, QZ_ERR_CANCELLED, "read aborted (%zu of %zu bytes)", got, min);
            return -1;
        }
        // Ready and not yet are treated alike: both go back to recv, which finds out for itself
        // whether there is data.
        if (waits.wait(fd, POLLIN, wait_ms, [conn] { return net_should_abort(conn, 0); }) < 0) {
            const int e = errno;
            VPERROR_SET(&conn->err, os_verr_get(e), "%s", os_errno_str(e));
            LOGV(kTag, "socket_wait error [%d] [%s]\n", e, os_errno_str(e));
            return static_cast<int64_t>(got);
        }
    }
    return static_cast<int64_t>(got);
}

int64_t net_sock_read_timeout(net_conn* conn, void* buf, size_t n, int timeout_ms) {
    // With min equal to n the read is exact and takes nothing beyond the bytes asked for.
    return net_sock_read_some(conn, buf, n, n, timeout_ms);
}

int64_t net_sock_write_timeout(net_conn* conn, const void* data, size_t n, int timeout_ms) {
    if (conn->closed) {
        VPERROR_SET(&conn->err, QZ_ERR_CONN_DROPPED, "connection closed by the peer");
        return -1;
    }
    if (!conn->socket) {
        VPERROR_SET(&conn->err, QZ_ERR_HANDLE, "connection is not open");
        return -1;
    }
    const int fd = conn->socket.get();
    const int limit = transfer_limit(timeout_ms);
    const auto start = clock_type::now();
    socket_wait waits(conn->abort_ops.stop_fd, kWriteSliceMs);
    const auto* p = static_cast<const char*>(data);
    size_t put = 0;
    while (put < n) {
        // MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
        const ssize_t r = send(fd, p + put, n - put, MSG_NOSIGNAL);
        if (r > 0) {
            put += static_cast<size_t>(r);
            continue;
        }
        // errno counts only when r is negative. A result of 0 is no error here and goes on to the
        // deadline, the abort check and the wait.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int e = errno;
            VPERROR_SET(&conn->err, os_verr_get(e), "%s", os_errno_str(e));
            LOGV(kTag, "socket_send error [%d] [%s]\n", e, os_errno_str(e));
            // Both codes mean that the connection is gone, so later reads and writes fail without
            // touching the socket.
            if (e == EPIPE || e == ECONNRESET) conn->closed = true;
            return -1;
        }
        const int left = limit - elapsed_ms(start);
        if (left <= 0) {
            VPERROR_SET(&conn->err, QZ_ERR_TIMEOUT, "write timeout after %d ms (%zu of %zu bytes)", limit, put, n);
            // Counts the bytes the system accepted for sending, which does not show that the peer
            // has received them.
            return static_cast<int64_t>(put);
        }
        const int wait_ms = waits.length(left);
        if (net_should_abort(conn, wait_ms)) {
            verr_set_errno(-70);
            VPERROR_SET(&conn->err, QZ_ERR_CANCELLED, "write aborted (%zu of %zu bytes)", put, n);
            return -1;
        }
        if (waits.wait(fd, POLLOUT, wait_ms, [conn] { return net_should_abort(conn, 0); }) < 0) {
            const int e = errno;
            VPERROR_SET(&conn->err, os_verr_get(e), "%s", os_errno_str(e));
            LOGV(kTag, "socket_wait error [%d] [%s]\n", e, os_errno_str(e));
            return static_cast<int64_t>(put);
        }
    }
    // The loop ends normally when put has reached n, so this is the full count.
    return static_cast<int64_t>(n);
}

int64_t net_sock_read(net_conn* conn, void* buf, size_t n) {
    return net_sock_read_timeout(conn, buf, n, conn->read_timeout);
}

int64_t net_sock_write(net_conn* conn, const void* data, size_t n) {
    // read_timeout limits writes as well, and 0 becomes 15 s in transfer_limit.
    return net_sock_write_timeout(conn, data, n, conn->read_timeout);
}
