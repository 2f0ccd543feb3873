// Network connections: one object, `net_conn`, opened from a URL and then
// read and written as a byte stream with time limits.
//
// A connection is a TCP socket, optionally tunnelled through an HTTP or SOCKS
// proxy (libnet/proxy.h) and optionally wrapped in TLS (libssl), or an
// in-process memory loopback ("net://mem").
//
// URL forms of net_open3:
//   tcp|tcps|http|https|qzp|qzps://[user[:pwd]@]host[:port][/path][?query]
//   net://mem
// "tcps", "https" and "qzps" add TLS after the TCP connection. Without a port
// "http" uses 80 and "https" 443; every other scheme needs one. Query values:
// read_timeout, connect_timeout (seconds, 1 to 600; defaults 15 and 6; a
// value out of range is logged at level warn and replaced by the default),
// proxy (a proxy name of $QZ_PROXY_FILE, or a proxy URL) and proxy_url (a
// proxy URL in the form of url_set_query_b64).
//
// Transfer contract: net_read and net_write move exactly the number of bytes
// asked for, or stop short and say why in the connection's error record:
//   -40  the time limit (read_timeout) ran out; the bytes moved so far are
//        returned;
//   -452 the peer closed the connection: the call returns the bytes moved so
//        far and sets `closed`; every later call fails with -1 and -452 until
//        net_clear_flags or net_close;
//   -70  `abort` (or the abort ops) asked to give up: -1;
//   any other code: a socket or TLS failure: -1.
// So a caller compares the result with the size it asked for, and reads the
// error record when they differ.
//
// Ownership: the caller owns the net_conn (the destructor closes it). The
// connection owns its socket and its TLS session (installed by libssl through
// the tls_* procedures, which also free it). net_close releases both and
// leaves an object that net_open3 can open again.
//
// Thread rules: a connection is used by one thread at a time. Only `abort`
// (and whatever the abort ops look at) may be set from another thread. With
// a stop descriptor in the abort ops, a waiting connect, read or write
// looks at them as soon as the descriptor turns readable; without one, a
// waiting connect looks at them at least every 200 ms, a waiting read
// every 200 ms, a waiting write every 500 ms. net_set_tls_driver is for
// start-up and shut-down code; everything else may run on any thread.
//
// TLS: net itself does not link a TLS library. libssl registers a driver with
// net_set_tls_driver (libssl_init does); without one a TLS scheme fails with
// -37 "TLS is not available". The driver's handshake installs the session in
// `tls` and its procedures in tls_read, tls_write and tls_close.
//
// Logs go to the tag "net"; URLs are logged with their secrets masked.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/comm/comm.h"

struct net_conn;

// Connection types.
enum : int {
    NET_CONN_SOCKET = 0,
    NET_CONN_MEM = 6,  // memory loopback: what is written is read back
};

// Time limits (milliseconds) and their bounds in the URL (seconds).
inline constexpr int NET_DEF_READ_TIMEOUT_S = 15;
inline constexpr int NET_DEF_CONNECT_TIMEOUT_S = 6;
inline constexpr int NET_MIN_TIMEOUT_S = 1;
inline constexpr int NET_MAX_TIMEOUT_S = 600;

// Owns a socket descriptor; closes it on destruction. Not copyable.
class net_fd {
public:
    net_fd() = default;
    explicit net_fd(int fd) : fd_(fd) {}
    net_fd(net_fd&& o) noexcept : fd_(o.release()) {}
    net_fd& operator=(net_fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    net_fd(const net_fd&) = delete;
    net_fd& operator=(const net_fd&) = delete;
    ~net_fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    [[nodiscard]] int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// How the owner of a connection asks a waiting connect, read or write to give
// up: the flag (read, never written, by the transport) and the callback,
// called with `user` and the length of the wait about to start in
// milliseconds, returning true to give up. Both are optional.
//
// stop_fd (optional, -1 none) is a descriptor that turns readable when the
// owner may have asked to give up (os_stop_event::fd()): a wait then lasts
// all the time left and ends as soon as it is readable, instead of waking
// every few hundred milliseconds to look. The owner sets the flag (or makes
// the callback answer true) before making it readable; a readable
// descriptor without them does not end the transfer. It must stay open
// while the connection may wait.
struct net_abort_ops {
    const std::atomic<bool>* flag = nullptr;
    bool (*should_abort)(void* user, int wait_ms) = nullptr;
    void* user = nullptr;
    int stop_fd = -1;
};

// Proxy settings; see libnet/proxy.h. type 0 = direct.
enum : int32_t {
    PROXY_NONE = 0,
    PROXY_HTTP = 1,
    PROXY_SOCKS4 = 2,
    PROXY_SOCKS5 = 3,
};

// Longest texts of proxy_info (a longer value is refused, not cut: a cut host
// reaches another machine, a cut password fails for no visible reason).
inline constexpr std::size_t PROXY_PROTOCOL_MAX = 31;
inline constexpr std::size_t PROXY_HOST_MAX = 1023;
inline constexpr std::size_t PROXY_USER_MAX = 4095;

struct proxy_info {
    int32_t type = PROXY_NONE;
    std::string protocol;   // as written: "http", "socks4", "socks4a", "socks5"
    std::string host;
    int32_t port = 0;
    std::string user;       // empty: no authentication
    std::string password;   // secret: never logged, never in an error record
    bool resolve_remote = false;  // SOCKS4a: the proxy resolves the target name

    proxy_info() = default;
    proxy_info(const proxy_info&) = default;
    proxy_info& operator=(const proxy_info&) = default;
    ~proxy_info();  // wipes the password
};

// Connect options.
struct net_opts {
    int connect_timeout = NET_DEF_CONNECT_TIMEOUT_S * 1000;  // milliseconds
    int buf_size = 0;  // socket send and receive buffer in bytes; 0 = system default
    proxy_info proxy;  // type PROXY_NONE: direct
    net_abort_ops abort_ops;
};

// Read and write procedures of a TLS session (libssl).
using net_read_proc = int64_t (*)(net_conn* conn, void* buf, size_t n);
using net_write_proc = int64_t (*)(net_conn* conn, const void* data, size_t n);
using net_close_proc = void (*)(net_conn* conn);

struct net_conn {
    int type = NET_CONN_SOCKET;
    net_fd socket;           // connected, non-blocking; empty when closed
    void* tls = nullptr;     // TLS session, owned through tls_close; null for plain TCP
    int read_timeout = 0;    // ms, limit of one read or write call; 0 until set (reads then use 15 s)
    vperror err;             // the last failure
    std::atomic<bool> closed{false};  // the peer closed the connection
    std::atomic<bool> abort{false};   // set by the owner, from any thread
    net_abort_ops abort_ops;
    net_read_proc tls_read = nullptr;
    net_write_proc tls_write = nullptr;
    net_close_proc tls_close = nullptr;  // ends and frees `tls`
    // Memory loopback: bytes written and not yet read are mem[mem_pos, end).
    std::vector<char> mem;
    std::size_t mem_pos = 0;

    net_conn() = default;
    net_conn(const net_conn&) = delete;
    net_conn& operator=(const net_conn&) = delete;
    ~net_conn();
};

// ---- Opening and closing -------------------------------------------------

// Opens the connection named by url (forms above) into conn; whatever conn
// still held is released first. Null opts: the connect time-out comes from
// the URL. conn's abort flag and abort ops always apply, and those of opts
// as well; the proxy of opts applies when the URL names none (and then
// http_proxy is not looked at). read_timeout is taken from the URL when
// still 0. 0, or -1
// with errp filled (errp must not be null): -2 "url syntax error", -37
// "unkouwn protocol", -2 "needs to specify the port", -1 "proxy failed" (or
// the proxy settings' own code), the connect's failure (-461, -40, -14, ...),
// -1 "ssl connection failed: <reason>", -14 when an abort stopped the TLS
// handshake. A TLS handshake that the peer ends
// by closing the connection (-52) is tried once more on a new connection.
[[nodiscard]] int net_open3(net_conn* conn, std::string_view url, const net_opts* opts, vperror* errp);

// Takes over a connected stream socket (an accepted one, say): makes it
// non-blocking with TCP_NODELAY and makes conn a socket connection with the
// given read time-out (ms). conn must not be open. 0, or -1 with conn->err
// filled (the socket is closed then).
[[nodiscard]] int net_attach(net_conn* conn, int fd, int read_timeout_ms);

// Ends TLS (close notification), shuts the socket down in both directions and
// closes it, or frees the loopback buffer; clears closed and abort. Always 0.
[[nodiscard]] int net_close(net_conn* conn);

// Clears closed and abort without closing (before a reconnect).
void net_clear_flags(net_conn* conn);

// ---- Transfers -------------------------------------------------------------

// Reads n bytes (see the transfer contract). The memory loopback returns up
// to n of the bytes not yet read, 0 when none are left.
[[nodiscard]] int64_t net_read(net_conn* conn, void* buf, size_t n);
// Writes n bytes (see the transfer contract); n = 0 returns 0.
[[nodiscard]] int64_t net_write(net_conn* conn, const void* data, size_t n);

// The plain socket transfers under net_read/net_write, also the transport of
// a TLS session: the time limit is timeout_ms (the _timeout forms) or
// conn->read_timeout.
[[nodiscard]] int64_t net_sock_read(net_conn* conn, void* buf, size_t n);
[[nodiscard]] int64_t net_sock_write(net_conn* conn, const void* data, size_t n);
[[nodiscard]] int64_t net_sock_read_timeout(net_conn* conn, void* buf, size_t n, int timeout_ms);
[[nodiscard]] int64_t net_sock_write_timeout(net_conn* conn, const void* data, size_t n, int timeout_ms);
// Reads at least `min` and at most `n` bytes, taking what the socket has
// beyond `min` without waiting for more; otherwise as net_sock_read_timeout
// with `min` for its n (fewer than min after a time-out or the peer's close).
[[nodiscard]] int64_t net_sock_read_some(net_conn* conn, void* buf, size_t min, size_t n, int timeout_ms);

// True when the owner asked the connection to give up (abort, the abort ops'
// flag or callback, asked with the coming wait in ms).
[[nodiscard]] bool net_should_abort(const net_conn* conn, int wait_ms);

// ---- Pieces for the layers above -------------------------------------------

// Port of a connection URL: the URL's own, else 80 for "http" and 443 for
// "https", else -1 (the scheme needs one).
[[nodiscard]] int net_url_port(std::string_view url);

// Connects a TCP socket to host:port: through the proxy of opts when its type
// is not PROXY_NONE, else directly (system resolver, first address). The
// socket is non-blocking with TCP_NODELAY. An empty net_fd on failure, with
// errp filled: -2 "addrinfo_addr %s failed", -461 "connection refused",
// -40 "connection timeout", -14 "connection aborted", a system error, or
// the proxy's failure.
[[nodiscard]] net_fd sock_tcp_connect(std::string_view host, int port, const net_opts& opts, vperror* errp);

// Log form of a connection URL: passwords masked, also inside the proxy and
// proxy_url values.
std::string net_log_url(std::string_view url);

// The round-trip measurement, taken a run at a time between the caller's
// own exchanges instead of pausing for it: three runs, the average time
// turned into a transfer size (below 2 ms 2097152, above 100 ms 16384, else
// 65536). A run is due while fewer than three were taken and 100 ms have
// passed since the last one ended.
class net_rtt_probe {
public:
    static constexpr int kRuns = 3;
    static constexpr std::chrono::milliseconds kPause{100};

    [[nodiscard]] bool due() const;
    // Times one run; -1 when it fails, else 0.
    [[nodiscard]] int run(const std::function<int()>& probe);
    // The transfer size from the runs so far; 0 before the first.
    [[nodiscard]] int64_t block_size() const;
    // The average time of the runs so far, in ms (0 before the first).
    [[nodiscard]] double average_ms() const { return runs_ > 0 ? static_cast<double>(total_us_) / 1000.0 / runs_ : 0; }
    [[nodiscard]] bool complete() const { return runs_ == kRuns; }

private:
    int runs_ = 0;
    int64_t total_ms_ = 0;  // whole ms of each run, as the size rule counts them
    int64_t total_us_ = 0;
    std::chrono::steady_clock::time_point last_;
};

// ---- TLS hook ---------------------------------------------------------------

// What net_open3 needs from a TLS implementation.
struct net_tls_driver {
    // Runs the client handshake on the connected socket of conn, checking the
    // server's certificate against host, within timeout_ms. On success sets
    // conn->tls, tls_read, tls_write and tls_close and returns 0. On failure
    // -1 with errp filled; errp->code is -52 when the peer closed the
    // connection during the handshake (net_open3 then tries once more), -14
    // when the owner's abort stopped it.
    int (*connect)(net_conn* conn, const char* host, int timeout_ms, vperror* errp);
};

// Installs (or, with null, removes) the TLS driver. The record must outlive
// its registration. Sessions already open keep their own close procedure.
void net_set_tls_driver(const net_tls_driver* driver);
