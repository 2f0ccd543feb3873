// Connections: opening from a URL (proxy, port, TLS), the memory loopback,
// closing, and the block size probe.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libnet/net.h"
#include "libnet/proxy.h"
#include "libpal/string/url.h"

namespace {

constexpr const char* kTag = "net";

// Atomic, because net_open3 loads it on whatever thread opens a connection; null means that no
// driver is registered.
std::atomic<const net_tls_driver*> g_tls_driver{nullptr};

// The sizes are compared first, so std::equal cannot run past the end of b. The casts are needed
// because std::tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

template <std::size_t N>
bool one_of(std::string_view scheme, const std::array<std::string_view, N>& list) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view s) { return iequals(scheme, s); });
}

constexpr std::array<std::string_view, 6> kSchemes = {"tcp", "tcps", "http", "https", "qzp", "qzps"};
constexpr std::array<std::string_view, 3> kTlsSchemes = {"tcps", "https", "qzps"};

// A time-out of the URL in seconds; values out of range take the default.
int query_seconds(std::string_view url, const char* key, int def) {
    // Out-of-range values are not clamped to the nearest bound: read_timeout=900 gives 15, not
    // 600.
    const int v = url_get_query_int(url, key, def);
    if (v < NET_MIN_TIMEOUT_S) {
        LOGW(kTag, "[%s]=%d < min=%d fix=%d\n", key, v, NET_MIN_TIMEOUT_S, def);
        return def;
    }
    if (v > NET_MAX_TIMEOUT_S) {
        LOGW(kTag, "[%s]=%d > max=%d fix=%d\n", key, v, NET_MAX_TIMEOUT_S, def);
        return def;
    }
    return v;
}

// The connect's abort check: the connection's own abort flag and abort ops,
// and those of the caller's options.
struct open_abort {
    net_conn* conn;
    net_abort_ops caller;
};

// Asks the connection first, then the caller's flag, then the caller's callback, so the callback
// is not called once something before it has said yes.
bool open_should_abort(void* user, int wait_ms) {
    auto* a = static_cast<open_abort*>(user);
    if (net_should_abort(a->conn, wait_ms)) return true;
    if (a->caller.flag != nullptr && a->caller.flag->load(std::memory_order_relaxed)) return true;
    return a->caller.should_abort != nullptr && a->caller.should_abort(a->caller.user, wait_ms);
}

void close_socket(net_conn* conn) {
    // Does nothing on an empty socket, so the attempt loop of net_open3 can call it before the
    // first connect as well as after a failed handshake.
    if (conn->socket) {
        (void)shutdown(conn->socket.get(), SHUT_RDWR);
        conn->socket.reset();
    }
}

// Frees the TLS session, the socket and the loopback buffer; the flags stay.
void release(net_conn* conn) {
    // TLS first: its close notification still needs the socket.
    if (conn->tls != nullptr && conn->tls_close != nullptr) conn->tls_close(conn);
    // Cleared whatever tls_close did, so that transfers on a reopened object cannot reach a
    // session that has been freed.
    conn->tls = nullptr;
    conn->tls_read = nullptr;
    conn->tls_write = nullptr;
    conn->tls_close = nullptr;
    close_socket(conn);
    // clear() alone would keep the capacity; shrink_to_fit asks for the memory back.
    conn->mem.clear();
    conn->mem.shrink_to_fit();
    conn->mem_pos = 0;
    conn->type = NET_CONN_SOCKET;
}

// mem_pos never passes mem.size(), so the subtraction cannot wrap. With 10 bytes stored and
// mem_pos 4, a read of 20 returns 6 and leaves mem_pos at 10.
int64_t mem_read(net_conn* conn, void* buf, size_t n) {
    const size_t avail = conn->mem.size() - conn->mem_pos;
    const size_t take = std::min(n, avail);
    std::memcpy(buf, conn->mem.data() + conn->mem_pos, take);
    conn->mem_pos += take;
    return static_cast<int64_t>(take);
}

int64_t mem_write(net_conn* conn, const void* data, size_t n) {
    // Drop what has been read, keep what has not: the loopback is a FIFO.
    if (conn->mem_pos > 0) {
        // With 10 bytes stored and mem_pos 4, writing 3 first drops 4, then appends to the
        // remaining 6: 9 bytes, all unread, and mem_pos 0.
        conn->mem.erase(conn->mem.begin(), conn->mem.begin() + static_cast<std::ptrdiff_t>(conn->mem_pos));
        conn->mem_pos = 0;
    }
    const auto* p = static_cast<const char*>(data);
    conn->mem.insert(conn->mem.end(), p, p + n);
    return static_cast<int64_t>(n);
}

}  // namespace

proxy_info::~proxy_info() {
    std::fill(password.begin(), password.end(), '\0');
}

// Closing in the destructor body matters: the members are still alive, so tls_close can use the
// socket before net_fd would close it.
net_conn::~net_conn() {
    (void)net_close(this);
}

void net_set_tls_driver(const net_tls_driver* driver) {
    g_tls_driver.store(driver);
}

int net_url_port(std::string_view url) {
    str_url_buf b;
    // Here -1 covers a URL that does not parse as well as a missing port. net_open3 has parsed the
    // URL before it asks, so there it means the port.
    if (url_parser_imp(&b.url, url) != 0) return -1;
    if (b.url.port != 0) return b.url.port;
    if (iequals(b.url.protocol, "http")) return 80;
    if (iequals(b.url.protocol, "https")) return 443;
    return -1;
}

std::string net_log_url(std::string_view url) {
    std::vector<char> copy(URL_BUF_SIZE), value(URL_BUF_SIZE);
    // Cut to one byte less than the zero-filled buffer, so the copy stays NUL-terminated for the
    // url_ functions.
    url = url.substr(0, std::min(url.size(), URL_BUF_SIZE - 1));
    std::copy(url.begin(), url.end(), copy.begin());
    // "proxy" may hold a proxy URL with its own password; "proxy_url" holds
    // one in base64, which url_mask_secrets cannot see into.
    if (url_get_query_str(copy.data(), "proxy", "", value) == 0 && value[0] != '\0') {
        // If the masked proxy text cannot be stored, the whole value is replaced by "_" rather
        // than left as it was.
        if (url_set_query(copy, "proxy", proxy_log_url(value.data()), true, URL_QUERY_SET_EXIST) != 0)
            (void)url_set_query(copy, "proxy", "_", true, URL_QUERY_SET_EXIST);
    }
    if (url_has_query(copy.data(), "proxy_url")) (void)url_set_query(copy, "proxy_url", "_", true, URL_QUERY_SET_EXIST);
    // proxy_log_url also keeps a password holding a raw "@" out of the host.
    return proxy_log_url(copy.data());
}

// Works in a fixed order: drop the old state, parse, answer the loopback, settle time-outs, abort
// ops and proxy, then connect and shake hands in a loop. Its own failures are reported in errp;
// conn->err is merely reset.
int net_open3(net_conn* conn, std::string_view url, const net_opts* opts, vperror* errp) {
    if (errp == nullptr) {
        LOGE(kTag, "expr[%s]: assert failed\n", "errp!=NULL");
        return -1;
    }
    if (conn == nullptr) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "connection is null");
        return -1;
    }
    *errp = vperror{};
    // release leaves the abort flag alone, so an abort set before this call still stops the
    // connect; net_close is what clears it.
    release(conn);
    conn->err = vperror{};
    // Made before parsing, so that even a URL with a syntax error is logged in its masked form.
    const std::string shown = net_log_url(url);

    str_url_buf b;
    if (url_parser_imp(&b.url, url) != 0) {
        LOGE(kTag, "url [%s] syntax error\n", shown.c_str());
        VPERROR_SET(errp, QZ_ERR_PARAM, "url syntax error");
        return -1;
    }
    const std::string scheme = b.url.protocol;
    const std::string host = b.url.host;

    // The scheme ignores case but the host must be exactly "mem". Another "net" host falls through
    // to the scheme check below and fails there, as "net" is not in kSchemes.
    if (iequals(scheme, "net") && host == "mem") {
        conn->type = NET_CONN_MEM;
        conn->mem.clear();
        conn->mem.reserve(4096);
        conn->mem_pos = 0;
        conn->closed = false;
        return 0;
    }
    // A value already set wins over the URL. Since net_close does not reset it, an object first
    // opened with 15000 ms keeps that when reopened with read_timeout=30.
    if (conn->read_timeout == 0) conn->read_timeout = query_seconds(url, "read_timeout", NET_DEF_READ_TIMEOUT_S) * 1000;

    if (!one_of(scheme, kSchemes)) {
        LOGE(kTag, "unkouwn protocol [%s]\n", scheme.c_str());
        VPERROR_SET(errp, QZ_ERR_NOT_SUPPORTED, "unkouwn protocol");
        return -1;
    }

    net_opts o;
    if (opts != nullptr) {
        // A copy, because the abort ops and perhaps the proxy are replaced below. With opts given,
        // connect_timeout in the URL is not looked at.
        o = *opts;
    } else {
        o.connect_timeout = query_seconds(url, "connect_timeout", NET_DEF_CONNECT_TIMEOUT_S) * 1000;
    }
    // Saves the caller's ops before the next lines overwrite them in o. It lives on this stack
    // frame, so o.abort_ops must not be used after the return.
    open_abort abort_ctx{conn, o.abort_ops};
    // One descriptor can wake the connect: the caller's or the
    // connection's; with two different ones it waits in slices and looks.
    const int own_fd = conn->abort_ops.stop_fd, caller_fd = o.abort_ops.stop_fd;
    // Own -1 and caller 7 give 7; own 5 and caller -1 give 5; 5 and 5 give 5; 5 and 7 give -1.
    const int stop_fd = own_fd < 0 ? caller_fd : caller_fd < 0 || caller_fd == own_fd ? own_fd : -1;
    // The flag is null because open_should_abort looks at both flags itself.
    o.abort_ops = net_abort_ops{nullptr, open_should_abort, &abort_ctx, stop_fd};

    // The caller's own proxy stands when the URL names none.
    std::vector<char> proxy_url(URL_BUF_SIZE), proxy_name(URL_BUF_SIZE);
    (void)url_get_query_b64(url, "proxy_url", "", proxy_url);
    (void)url_get_query_str(url, "proxy", "", proxy_name);
    // With no proxy in the options the lookup runs even when the URL names none, so that
    // conf_proxy_get can apply settings from elsewhere.
    if (o.proxy.type == PROXY_NONE || proxy_url[0] != '\0' || proxy_name[0] != '\0') {
        if (conf_proxy_get(proxy_url.data(), proxy_name.data(), &o.proxy, errp) < 0) {
            LOGE(kTag, "conf_proxy_get [%s] error: %s\n", proxy_log_url(proxy_name.data()).c_str(),
                 vperror_text(errp));
            // Fills in a code when the lookup failed without one, so the caller does not get -1
            // with an error code of 0.
            if (errp->code == 0) VPERROR_SET(errp, QZ_ERR_FAIL, "proxy failed");
            return -1;
        }
    }

    const int port = net_url_port(url);
    if (port < 0) {
        LOGE(kTag, "url [%s]: needs to specify the port\n", shown.c_str());
        VPERROR_SET(errp, QZ_ERR_PARAM, "needs to specify the port");
        return -1;
    }

    const bool tls = one_of(scheme, kTlsSchemes);
    // Two passes at most: apart from the retry on attempt 0, all paths return. A failed TCP
    // connect is final in either pass.
    for (int attempt = 0;; ++attempt) {
        close_socket(conn);
        // The reads of a failed handshake may have set closed; left set, it would make
        // net_sock_read_some refuse the second handshake at once.
        conn->closed = false;
        conn->type = NET_CONN_SOCKET;
        conn->socket = sock_tcp_connect(host, port, o, errp);
        if (!conn->socket) {
            LOGD(kTag, "tcp_connect %s error: %s\n", shown.c_str(), vperror_text(errp));
            return -1;
        }
        if (!tls) return 0;

        const net_tls_driver* drv = g_tls_driver.load();
        if (drv == nullptr) {
            close_socket(conn);
            VPERROR_SET(errp, QZ_ERR_NOT_SUPPORTED, "TLS is not available (libssl_init was not called)");
            return -1;
        }
        vperror hs;
        // The handshake gets the full connect_timeout again, not what the TCP connect left of it.
        // At 6 s without a proxy, two passes can take about 4 x 6 = 24 s, plus the name lookups.
        if (drv->connect(conn, host.c_str(), o.connect_timeout, &hs) == 0) return 0;
        LOGD(kTag, "ssl_cli_connect failed\n");
        close_socket(conn);
        if (hs.code == QZ_ERR_ABORTED) {
            // Copied as it is, so the caller still sees the abort code and not the general failure
            // used below.
            vperror_copy(errp, &hs);
            return -1;
        }
        // A peer that drops the connection during the handshake gets one more
        // try on a new connection; any other failure is final.
        if (attempt == 0 && hs.code == QZ_ERR_RETRY) {
            LOGD(kTag, "ssl_cli_connect aggin ...\n");
            continue;
        }
        VPERROR_SET(errp, QZ_ERR_FAIL, "ssl connection failed: %s", vperror_text(&hs));
        return -1;
    }
}

int net_attach(net_conn* conn, int fd, int read_timeout_ms) {
    // Takes the descriptor before anything can fail, so the error return closes it. It must not be
    // the one conn already holds, which release closes.
    net_fd owned(fd);
    release(conn);
    conn->closed = false;
    conn->err = vperror{};
    const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    // The transfer loops depend on O_NONBLOCK: recv and send have to come back with EAGAIN for the
    // time limit and the abort to be looked at.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        VPERROR_SET_ERRNO(&conn->err);
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        LOGW(kTag, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
    conn->type = NET_CONN_SOCKET;
    conn->socket = std::move(owned);
    conn->read_timeout = read_timeout_ms;
    return 0;
}

int net_close(net_conn* conn) {
    if (conn == nullptr) return 0;
    release(conn);
    net_clear_flags(conn);
    return 0;
}

// Leaves the socket, err and read_timeout as they are. While closed is set, the socket transfers
// fail without trying.
void net_clear_flags(net_conn* conn) {
    conn->closed = false;
    conn->abort = false;
}

int64_t net_read(net_conn* conn, void* buf, size_t n) {
    if (conn->type == NET_CONN_MEM) return mem_read(conn, buf, n);
    if (conn->tls != nullptr && conn->tls_read != nullptr) return conn->tls_read(conn, buf, n);
    return net_sock_read(conn, buf, n);
}

int64_t net_write(net_conn* conn, const void* data, size_t n) {
    // Tested before anything else, so an empty write succeeds even on a closed connection, whereas
    // an empty socket read there fails.
    if (n == 0) return 0;
    if (conn->type == NET_CONN_MEM) return mem_write(conn, data, n);
    if (conn->tls != nullptr && conn->tls_write != nullptr) return conn->tls_write(conn, data, n);
    return net_sock_write(conn, data, n);
}

bool net_rtt_probe::due() const {
    // The runs_ == 0 test lets the first run start at once; last_ holds no measured time until
    // then.
    return runs_ < kRuns && (runs_ == 0 || std::chrono::steady_clock::now() - last_ >= kPause);
}

int net_rtt_probe::run(const std::function<int()>& probe) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    // A failed run changes nothing, last_ included, so due() stays true and the caller may try
    // again without the pause.
    if (probe() < 0) return -1;
    last_ = steady_clock::now();
    // Each run is cut to whole milliseconds before adding: three runs of 100.9 ms add up to 300,
    // not 302, and so still count as 100 on average. total_us_ keeps the finer time for
    // average_ms.
    total_ms_ += duration_cast<milliseconds>(last_ - start).count();
    total_us_ += duration_cast<microseconds>(last_ - start).count();
    ++runs_;
    return 0;
}

int64_t net_rtt_probe::block_size() const {
    if (runs_ == 0) return 0;
    // Integer division rounds down as well: runs of 1, 2 and 2 ms give 5 / 3 = 1, which selects
    // 2097152.
    const int64_t avg = total_ms_ / runs_;
    if (avg < 2) return 0x200000;
    if (avg > 100) return 0x4000;
    return 0x10000;
}

