// The socket side of a TLS session, shared by the client and the server:
// mbedTLS's send and receive callbacks over a connection's socket, bounded
// by the deadline of the operation under way.
#pragma once

#include <chrono>
#include <string>

#include "libnet/net.h"

using ssl_clock = std::chrono::steady_clock;

// What the callbacks work on; a session derives from it and hands itself to
// mbedtls_ssl_set_bio as an ssl_transport*.
struct ssl_transport {
    net_conn* conn = nullptr;
    // Set by the callbacks when the socket layer failed: conn->err then holds
    // the reason already (-70 abort, a reset, ...).
    bool transport_failed = false;
    ssl_clock::time_point deadline;  // of the operation under way
};

// Rounded up: 0 or less only once the deadline has passed.
[[nodiscard]] int ssl_remaining_ms(ssl_clock::time_point deadline);

// mbedTLS's text for a return code.
[[nodiscard]] std::string ssl_mbed_text(int ret);

// The callbacks (ctx is the ssl_transport*). Out of time: WANT_WRITE /
// WANT_READ with nothing moved; a receive of 0 tells mbedTLS the peer closed.
int ssl_bio_send(void* ctx, const unsigned char* buf, size_t len);
int ssl_bio_recv(void* ctx, unsigned char* buf, size_t len);
