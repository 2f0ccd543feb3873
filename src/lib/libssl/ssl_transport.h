// The socket side of a TLS session, shared by the client and the server: a
// BIO over a connection's socket, bounded by the deadline of the operation
// under way, the handshake loop, and the loops that move application data
// through a session under the transfer contract of net_read / net_write.
//
// Records are read ahead and written in batches: a TLS stream is a run of
// records of at most 16 KiB, and asking the socket for each record's header
// and body apart costs two system calls per 16 KiB. The transport reads
// whatever has arrived, up to 256 KiB, into a buffer of its own and hands
// the library the header and the body it asks for from there. (The
// library's own read-ahead does not serve: before each record it moves all
// the bytes it holds behind that record to the front of its buffer, some
// eight times the data with a buffer of 256 KiB.) Writes go out every
// 64 KiB: larger batches save few more calls but hold back the peer, which
// can only decrypt what has arrived. Bytes read ahead stay in the session,
// which is the only reader of its socket once the handshake has begun.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libnet/net.h"
#include "libssl/ssl_compat.h"

using ssl_clock = std::chrono::steady_clock;

// A session's link to its connection. The client and server sessions derive
// from it; the BIO of `ssl` points here.
struct ssl_transport {
    static constexpr std::size_t kReadAheadBytes = 256 * 1024;
    static constexpr std::size_t kBatchBytes = 64 * 1024;

    net_conn* conn = nullptr;
    ssl_ptr ssl;
    // Set by the BIO when the socket layer failed: conn->err then holds the
    // reason already (-70 abort, a reset, ...).
    bool transport_failed = false;
    // Set by the BIO when the peer closed the socket (end of stream or reset).
    bool peer_closed = false;
    ssl_clock::time_point deadline;  // of the operation under way

    // While `batching`, records collect in `out` until ssl_flush.
    std::vector<unsigned char> out;
    bool batching = false;
    // Read ahead from the socket: in[in_pos, in_end) not yet given to the
    // library. Allocated at the first read.
    std::vector<unsigned char> in;
    std::size_t in_pos = 0, in_end = 0;

    ssl_transport() = default;
    ssl_transport(const ssl_transport&) = delete;
    ssl_transport& operator=(const ssl_transport&) = delete;
};

// Settings every context of this transport gets: partial writes (so a
// write that times out knows what went), no session cache.
void ssl_ctx_transport_settings(SSL_CTX* ctx);

// Makes s->ssl from ctx with a BIO over s->conn. False (the error queue
// tells why) when the library cannot.
[[nodiscard]] bool ssl_transport_open(ssl_transport* s, SSL_CTX* ctx);

// Rounded up: 0 or less only once the deadline has passed.
[[nodiscard]] int ssl_remaining_ms(ssl_clock::time_point deadline);

// Sends the records batched so far: true, or false when the deadline passed
// first (what was not sent stays) or the socket failed (transport_failed).
[[nodiscard]] bool ssl_flush(ssl_transport* s);

// How a handshake ended.
enum class ssl_hs_result { done, timed_out, peer_closed, transport_failed, refused };

// Runs the handshake of s->ssl (client or server, as the session was made)
// within timeout_ms, the flights sent in one batch each. `refused`: the
// library ended it; its reason is on this thread's error queue.
[[nodiscard]] ssl_hs_result ssl_run_handshake(ssl_transport* s, int timeout_ms);

// Sends the close notification, waiting at most limit_ms for the socket.
void ssl_send_close_notify(ssl_transport* s, int limit_ms);

// Application data within the connection's read time limit
// (conn->read_timeout, else the default). The transfer contract: n, fewer
// after a time-out or the peer's close (conn->err says which), or -1 on
// failure with conn->err filled.
[[nodiscard]] int64_t ssl_read_all(ssl_transport* s, void* buf, size_t n);
[[nodiscard]] int64_t ssl_write_all(ssl_transport* s, const void* data, size_t n);
