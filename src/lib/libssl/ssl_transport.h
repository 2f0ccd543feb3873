// The socket side of a TLS session, shared by the client and the server:
// mbedTLS's send and receive callbacks over a connection's socket, bounded
// by the deadline of the operation under way, and the loops that move
// application data through a session under the transfer contract of
// net_read / net_write.
//
// Records are read ahead and written in batches: a TLS stream is a run of
// records of at most 16 KiB, and asking the socket for each record's header
// and body apart costs two system calls per 16 KiB. Reads take whatever has
// arrived, up to 256 KiB. Writes go out every 64 KiB: larger batches save
// few more calls but hold back the peer, which can only decrypt what has
// arrived. Bytes read ahead stay in the session, which is the only reader of
// its socket once the handshake has begun.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libnet/net.h"
#include "libssl/ssl_compat.h"

using ssl_clock = std::chrono::steady_clock;

// What the callbacks work on; a session derives from it and hands itself to
// mbedtls_ssl_set_bio as an ssl_transport*.
struct ssl_transport {
    static constexpr std::size_t kReadAheadBytes = 256 * 1024;
    static constexpr std::size_t kBatchBytes = 64 * 1024;

    net_conn* conn = nullptr;
    // Set by the callbacks when the socket layer failed: conn->err then holds
    // the reason already (-70 abort, a reset, ...).
    bool transport_failed = false;
    ssl_clock::time_point deadline;  // of the operation under way

    // Received bytes the library has not asked for yet: in[in_pos, in_len).
    std::vector<unsigned char> in;
    std::size_t in_pos = 0, in_len = 0;
    // While `batching`, records collect in `out` until ssl_flush.
    std::vector<unsigned char> out;
    bool batching = false;
};

// Rounded up: 0 or less only once the deadline has passed.
[[nodiscard]] int ssl_remaining_ms(ssl_clock::time_point deadline);

// mbedTLS's text for a return code.
[[nodiscard]] std::string ssl_mbed_text(int ret);

// The callbacks (ctx is the ssl_transport*). Out of time: WANT_WRITE /
// WANT_READ with nothing moved; a receive of 0 tells mbedTLS the peer closed.
int ssl_bio_send(void* ctx, const unsigned char* buf, size_t len);
int ssl_bio_recv(void* ctx, unsigned char* buf, size_t len);

// Sends the records batched so far: 0, WANT_WRITE when the deadline passed
// first (what was not sent stays), or the send error.
[[nodiscard]] int ssl_flush(ssl_transport* s);

// Application data of the session `ssl` (whose transport is s) within the
// connection's read time limit (conn->read_timeout, else the default). The
// transfer contract: n, fewer after a time-out or the peer's close (conn->err
// says which), or -1 on failure with conn->err filled.
[[nodiscard]] int64_t ssl_read_all(ssl_transport* s, mbedtls_ssl_context* ssl, void* buf, size_t n);
[[nodiscard]] int64_t ssl_write_all(ssl_transport* s, mbedtls_ssl_context* ssl, const void* data, size_t n);
