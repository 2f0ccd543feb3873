#include "libssl/ssl_transport.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>

#include "libpal/comm/comm.h"

int ssl_remaining_ms(ssl_clock::time_point deadline) {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - ssl_clock::now()).count());
}

std::string ssl_mbed_text(int ret) {
    std::array<char, 512> buf{};
    mbedtls_strerror(ret, buf.data(), buf.size());
    return buf.data();
}

namespace {

int send_failed(ssl_transport* s) {
    s->transport_failed = true;
    return s->conn->closed ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

// Starts a transfer on s: false (conn->err filled) when the connection is
// closed already; otherwise the deadline is set and its limit in ms given.
bool begin_transfer(ssl_transport* s, int* limit) {
    net_conn* conn = s->conn;
    if (conn->closed) {
        VPERROR_SET(&conn->err, QZ_ERR_CONN_DROPPED, "connection closed by the peer");
        return false;
    }
    *limit = conn->read_timeout > 0 ? conn->read_timeout : NET_DEF_READ_TIMEOUT_S * 1000;
    s->deadline = ssl_clock::now() + std::chrono::milliseconds(*limit);
    return true;
}

}  // namespace

int ssl_flush(ssl_transport* s) {
    std::size_t put = 0;
    int rc = 0;
    while (put < s->out.size()) {
        const int left = ssl_remaining_ms(s->deadline);
        if (left <= 0) {
            rc = MBEDTLS_ERR_SSL_WANT_WRITE;
            break;
        }
        const int64_t r = net_sock_write_timeout(s->conn, s->out.data() + put, s->out.size() - put, left);
        if (r < 0) {
            rc = send_failed(s);
            break;
        }
        put += static_cast<std::size_t>(r);
    }
    s->out.erase(s->out.begin(), s->out.begin() + static_cast<std::ptrdiff_t>(put));
    return rc;
}

int ssl_bio_send(void* ctx, const unsigned char* buf, size_t len) {
    auto* s = static_cast<ssl_transport*>(ctx);
    if (s->batching) {
        if (s->out.size() + len > ssl_transport::kBatchBytes) {
            if (int rc = ssl_flush(s); rc != 0) return rc;
        }
        if (len < ssl_transport::kBatchBytes) {
            try {
                s->out.insert(s->out.end(), buf, buf + len);
                return static_cast<int>(len);
            } catch (const std::bad_alloc&) {
                // what is batched goes first, then this record on its own
                if (int rc = ssl_flush(s); rc != 0) return rc;
            }
        }
    }
    const int left = ssl_remaining_ms(s->deadline);
    if (left <= 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
    const int64_t r = net_sock_write_timeout(s->conn, buf, std::min<size_t>(len, INT_MAX), left);
    if (r > 0) return static_cast<int>(r);
    if (r == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;  // out of time, nothing sent
    return send_failed(s);
}

// Serves the library from the bytes read ahead; an empty store is refilled
// with at least what the library asks for and whatever else has arrived.
int ssl_bio_recv(void* ctx, unsigned char* buf, size_t len) {
    auto* s = static_cast<ssl_transport*>(ctx);
    len = std::min<size_t>(len, INT_MAX);
    if (s->in_pos == s->in_len) {
        const int left = ssl_remaining_ms(s->deadline);
        if (left <= 0) return MBEDTLS_ERR_SSL_WANT_READ;
        if (s->in.empty()) {
            try {
                s->in.resize(ssl_transport::kReadAheadBytes);
            } catch (const std::bad_alloc&) {
                // reads straight into the library's buffer below
            }
        }
        unsigned char* dst = buf;
        std::size_t cap = len;
        if (len < s->in.size()) {
            dst = s->in.data();
            cap = s->in.size();
        }
        const int64_t r = net_sock_read_some(s->conn, dst, len, cap, left);
        if (r == 0) return s->conn->closed ? 0 : MBEDTLS_ERR_SSL_WANT_READ;
        if (r < 0) {
            s->transport_failed = true;
            return s->conn->closed ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
        }
        if (dst == buf) return static_cast<int>(r);
        s->in_pos = 0;
        s->in_len = static_cast<std::size_t>(r);
    }
    const std::size_t n = std::min(len, s->in_len - s->in_pos);
    std::memcpy(buf, s->in.data() + s->in_pos, n);
    s->in_pos += n;
    return static_cast<int>(n);
}

int64_t ssl_read_all(ssl_transport* s, mbedtls_ssl_context* ssl, void* buf, size_t n) {
    net_conn* conn = s->conn;
    int limit = 0;
    if (!begin_transfer(s, &limit)) return -1;
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < n) {
        if (net_should_abort(conn, 0)) {
            VPERROR_SET(&conn->err, QZ_ERR_CANCELLED, "aborted");
            return -1;
        }
        s->transport_failed = false;
        const int r = mbedtls_ssl_read(ssl, p + got, std::min<size_t>(n - got, INT_MAX));
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (ssl_remaining_ms(s->deadline) <= 0) {
                VPERROR_SET(&conn->err, QZ_ERR_TIMEOUT, "read timeout after %d ms (%zu of %zu bytes)", limit, got, n);
                return static_cast<int64_t>(got);
            }
            continue;
        }
        // The end of the stream (with or without close notification): the
        // context must not be read again, so the connection counts as closed.
        if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) {
            conn->closed = true;
            VPERROR_SET(&conn->err, QZ_ERR_CONN_DROPPED, "connection closed by the peer after %zu of %zu bytes", got,
                        n);
            return static_cast<int64_t>(got);
        }
        if (!s->transport_failed) VPERROR_SET(&conn->err, QZ_ERR_FAIL, "TLS read failed: %s", ssl_mbed_text(r).c_str());
        return -1;
    }
    return static_cast<int64_t>(n);
}

int64_t ssl_write_all(ssl_transport* s, mbedtls_ssl_context* ssl, const void* data, size_t n) {
    net_conn* conn = s->conn;
    int limit = 0;
    if (!begin_transfer(s, &limit)) return -1;
    const auto* p = static_cast<const unsigned char*>(data);
    size_t put = 0;
    s->batching = true;
    int r = 0;
    while (put < n) {
        s->transport_failed = false;
        r = mbedtls_ssl_write(ssl, p + put, std::min<size_t>(n - put, INT_MAX));
        if (r > 0) {
            put += static_cast<size_t>(r);
            continue;
        }
        if (r == 0 || r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (ssl_remaining_ms(s->deadline) > 0) continue;
        }
        break;
    }
    s->batching = false;
    const int flushed = ssl_flush(s);
    if (put == n && flushed == 0) return static_cast<int64_t>(n);
    if (r > 0) r = flushed;
    if (flushed != 0) {
        // Records the library took that are not on the wire: the stream is
        // broken, and what was written cannot be told in bytes of data.
        s->out.clear();
        put = 0;
    }
    if (r == 0 || r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
        VPERROR_SET(&conn->err, QZ_ERR_TIMEOUT, "write timeout after %d ms (%zu of %zu bytes)", limit, put, n);
        return static_cast<int64_t>(put);
    }
    if (!s->transport_failed) VPERROR_SET(&conn->err, QZ_ERR_FAIL, "TLS write failed: %s", ssl_mbed_text(r).c_str());
    return -1;
}
