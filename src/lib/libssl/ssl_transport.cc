#include "libssl/ssl_transport.h"

#include <algorithm>
#include <array>
#include <climits>

#include "libssl/ssl_compat.h"

int ssl_remaining_ms(ssl_clock::time_point deadline) {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - ssl_clock::now()).count());
}

std::string ssl_mbed_text(int ret) {
    std::array<char, 512> buf{};
    mbedtls_strerror(ret, buf.data(), buf.size());
    return buf.data();
}

int ssl_bio_send(void* ctx, const unsigned char* buf, size_t len) {
    auto* s = static_cast<ssl_transport*>(ctx);
    const int left = ssl_remaining_ms(s->deadline);
    if (left <= 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
    const int64_t r = net_sock_write_timeout(s->conn, buf, std::min<size_t>(len, INT_MAX), left);
    if (r > 0) return static_cast<int>(r);
    if (r == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;  // out of time, nothing sent
    s->transport_failed = true;
    return s->conn->closed ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

// Reads what the library asks for (it asks for exactly what the record
// needs).
int ssl_bio_recv(void* ctx, unsigned char* buf, size_t len) {
    auto* s = static_cast<ssl_transport*>(ctx);
    const int left = ssl_remaining_ms(s->deadline);
    if (left <= 0) return MBEDTLS_ERR_SSL_WANT_READ;
    const int64_t r = net_sock_read_timeout(s->conn, buf, std::min<size_t>(len, INT_MAX), left);
    if (r > 0) return static_cast<int>(r);
    if (r == 0) return s->conn->closed ? 0 : MBEDTLS_ERR_SSL_WANT_READ;
    s->transport_failed = true;
    return s->conn->closed ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}
