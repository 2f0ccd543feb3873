#include "libssl/ssl_transport.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "libpal/comm/comm.h"

int ssl_remaining_ms(ssl_clock::time_point deadline) {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - ssl_clock::now()).count());
}

namespace {

ssl_transport* transport_of(BIO* b) { return static_cast<ssl_transport*>(BIO_get_data(b)); }

void note_socket_failure(ssl_transport* s) {
    s->transport_failed = true;
    if (s->conn->closed) s->peer_closed = true;
}

// Straight to the socket: 1 with *written set, or 0 (retry flag set when the
// deadline passed with nothing sent).
int send_now(BIO* b, ssl_transport* s, const unsigned char* buf, size_t len, size_t* written) {
    const int left = ssl_remaining_ms(s->deadline);
    if (left <= 0) {
        BIO_set_retry_write(b);
        return 0;
    }
    const int64_t r = net_sock_write_timeout(s->conn, buf, len, left);
    if (r > 0) {
        *written = static_cast<size_t>(r);
        return 1;
    }
    if (r == 0) {
        BIO_set_retry_write(b);  // out of time, nothing sent
        return 0;
    }
    note_socket_failure(s);
    return 0;
}

int bio_write(BIO* b, const char* data, size_t len, size_t* written) {
    BIO_clear_retry_flags(b);
    ssl_transport* s = transport_of(b);
    const auto* buf = reinterpret_cast<const unsigned char*>(data);
    if (s->batching) {
        if (s->out.size() + len > ssl_transport::kBatchBytes && !ssl_flush(s)) {
            if (!s->transport_failed) BIO_set_retry_write(b);
            return 0;
        }
        if (len < ssl_transport::kBatchBytes) {
            try {
                s->out.insert(s->out.end(), buf, buf + len);
                *written = len;
                return 1;
            } catch (const std::bad_alloc&) {
                // what is batched goes first, then this record on its own
                if (!ssl_flush(s)) {
                    if (!s->transport_failed) BIO_set_retry_write(b);
                    return 0;
                }
            }
        }
    }
    return send_now(b, s, buf, len, written);
}

// What the library asks for (a record's header, then its body), from the
// bytes read ahead; when none are left, whatever the socket has, up to the
// read-ahead buffer, is read first.
int bio_read(BIO* b, char* data, size_t len, size_t* readbytes) {
    BIO_clear_retry_flags(b);
    ssl_transport* s = transport_of(b);
    if (s->in_pos == s->in_end) {
        const int left = ssl_remaining_ms(s->deadline);
        if (left <= 0) {
            BIO_set_retry_read(b);
            return 0;
        }
        if (s->in.empty()) {
            try {
                s->in.resize(ssl_transport::kReadAheadBytes);
            } catch (const std::bad_alloc&) {
                VPERROR_SET(&s->conn->err, QZ_ERR_NOMEM, "no memory for the TLS read buffer");
                s->transport_failed = true;
                return 0;
            }
        }
        const int64_t r = net_sock_read_some(s->conn, s->in.data(), 1, s->in.size(), left);
        if (r == 0) {
            if (s->conn->closed)
                s->peer_closed = true;  // the end of the stream: no retry
            else
                BIO_set_retry_read(b);  // out of time
            return 0;
        }
        if (r < 0) {
            note_socket_failure(s);
            return 0;
        }
        s->in_pos = 0;
        s->in_end = static_cast<size_t>(r);
    }
    const size_t n = std::min(len, s->in_end - s->in_pos);
    std::memcpy(data, s->in.data() + s->in_pos, n);
    s->in_pos += n;
    *readbytes = n;
    return 1;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
    ssl_transport* s = transport_of(b);
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        // The end of a handshake flight or an alert.
        BIO_clear_retry_flags(b);
        if (ssl_flush(s)) return 1;
        if (!s->transport_failed) BIO_set_retry_write(b);
        return 0;
    case BIO_CTRL_EOF:
        return s->peer_closed ? 1 : 0;
    case BIO_CTRL_WPENDING:
        return static_cast<long>(s->out.size());
    case BIO_CTRL_PENDING:
        return static_cast<long>(s->in_end - s->in_pos);
    default:
        return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

int bio_destroy(BIO*) { return 1; }

// Made once per process, kept until it ends (the library's own objects are
// freed at its exit).
BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qz socket");
        if (m == nullptr) return m;
        if (BIO_meth_set_write_ex(m, bio_write) != 1 || BIO_meth_set_read_ex(m, bio_read) != 1 ||
            BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1 ||
            BIO_meth_set_destroy(m, bio_destroy) != 1) {
            BIO_meth_free(m);
            return static_cast<BIO_METHOD*>(nullptr);
        }
        return m;
    }();
    return method;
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

bool want_io(int e) { return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE; }

}  // namespace

void ssl_ctx_transport_settings(SSL_CTX* ctx) {
    // Partial writes: SSL_write_ex returns after each record, so a write
    // that runs out of time knows how many bytes went.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Sessions are not resumed: nothing to keep or to hand out.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
}

bool ssl_transport_open(ssl_transport* s, SSL_CTX* ctx) {
    BIO_METHOD* method = socket_method();
    if (method == nullptr) return false;
    s->ssl.reset(SSL_new(ctx));
    if (!s->ssl) return false;
    BIO* b = BIO_new(method);
    if (b == nullptr) return false;
    BIO_set_data(b, s);
    SSL_set_bio(s->ssl.get(), b, b);  // one reference, owned by the session
    return true;
}

bool ssl_flush(ssl_transport* s) {
    std::size_t put = 0;
    bool ok = true;
    while (put < s->out.size()) {
        const int left = ssl_remaining_ms(s->deadline);
        if (left <= 0) {
            ok = false;
            break;
        }
        const int64_t r = net_sock_write_timeout(s->conn, s->out.data() + put, s->out.size() - put, left);
        if (r < 0) {
            note_socket_failure(s);
            ok = false;
            break;
        }
        put += static_cast<std::size_t>(r);
    }
    s->out.erase(s->out.begin(), s->out.begin() + static_cast<std::ptrdiff_t>(put));
    return ok;
}

ssl_hs_result ssl_run_handshake(ssl_transport* s, int timeout_ms) {
    s->deadline = ssl_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 1));
    s->batching = true;
    int e = SSL_ERROR_NONE;
    for (;;) {
        ERR_clear_error();
        s->transport_failed = false;
        const int rc = SSL_do_handshake(s->ssl.get());
        if (rc == 1) break;
        e = SSL_get_error(s->ssl.get(), rc);
        if (!want_io(e) || ssl_remaining_ms(s->deadline) <= 0 || s->transport_failed) break;
    }
    s->batching = false;
    // What the last flight or the alert left behind.
    const bool flushed = ssl_flush(s);
    if (e == SSL_ERROR_NONE) {
        if (flushed) return ssl_hs_result::done;
        return s->transport_failed ? ssl_hs_result::transport_failed : ssl_hs_result::timed_out;
    }
    if (s->peer_closed) return ssl_hs_result::peer_closed;
    if (s->transport_failed) return ssl_hs_result::transport_failed;
    if (want_io(e)) return ssl_hs_result::timed_out;
    return ssl_hs_result::refused;
}

void ssl_send_close_notify(ssl_transport* s, int limit_ms) {
    net_conn* conn = s->conn;
    if (!s->ssl || conn == nullptr || !conn->socket || conn->closed) return;
    s->deadline = ssl_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_shutdown(s->ssl.get());
        if (rc >= 0) break;  // sent; the peer's answer is not waited for
        if (SSL_get_error(s->ssl.get(), rc) != SSL_ERROR_WANT_WRITE || ssl_remaining_ms(s->deadline) <= 0) break;
    }
    ERR_clear_error();
}

int64_t ssl_read_all(ssl_transport* s, void* buf, size_t n) {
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
        ERR_clear_error();
        size_t r = 0;
        if (SSL_read_ex(s->ssl.get(), p + got, n - got, &r) == 1) {
            got += r;
            continue;
        }
        const int e = SSL_get_error(s->ssl.get(), 0);
        if (want_io(e) && !s->transport_failed) {
            if (ssl_remaining_ms(s->deadline) <= 0) {
                VPERROR_SET(&conn->err, QZ_ERR_TIMEOUT, "read timeout after %d ms (%zu of %zu bytes)", limit, got, n);
                return static_cast<int64_t>(got);
            }
            continue;
        }
        // The end of the stream (with or without close notification): the
        // session must not be read again, so the connection counts as closed.
        if (e == SSL_ERROR_ZERO_RETURN || s->peer_closed) {
            ERR_clear_error();
            conn->closed = true;
            VPERROR_SET(&conn->err, QZ_ERR_CONN_DROPPED, "connection closed by the peer after %zu of %zu bytes", got,
                        n);
            return static_cast<int64_t>(got);
        }
        if (!s->transport_failed)
            VPERROR_SET(&conn->err, QZ_ERR_FAIL, "TLS read failed: %s", ssl_error_text().c_str());
        ERR_clear_error();
        return -1;
    }
    return static_cast<int64_t>(n);
}

int64_t ssl_write_all(ssl_transport* s, const void* data, size_t n) {
    net_conn* conn = s->conn;
    int limit = 0;
    if (!begin_transfer(s, &limit)) return -1;
    const auto* p = static_cast<const unsigned char*>(data);
    size_t put = 0;
    s->batching = true;
    int e = SSL_ERROR_NONE;
    while (put < n) {
        s->transport_failed = false;
        ERR_clear_error();
        size_t w = 0;
        if (SSL_write_ex(s->ssl.get(), p + put, n - put, &w) == 1) {
            put += w;
            continue;
        }
        e = SSL_get_error(s->ssl.get(), 0);
        if (want_io(e) && !s->transport_failed && ssl_remaining_ms(s->deadline) > 0) continue;
        break;
    }
    s->batching = false;
    const bool flushed = ssl_flush(s);
    if (put == n && flushed) return static_cast<int64_t>(n);
    if (!flushed) {
        // Records the library took that are not on the wire: the stream is
        // broken, and what was written cannot be told in bytes of data.
        s->out.clear();
        put = 0;
        if (e == SSL_ERROR_NONE) e = s->transport_failed ? SSL_ERROR_SYSCALL : SSL_ERROR_WANT_WRITE;
    }
    if (want_io(e) && !s->transport_failed) {
        ERR_clear_error();
        VPERROR_SET(&conn->err, QZ_ERR_TIMEOUT, "write timeout after %d ms (%zu of %zu bytes)", limit, put, n);
        return static_cast<int64_t>(put);
    }
    if (!s->transport_failed)
        VPERROR_SET(&conn->err, QZ_ERR_FAIL, "TLS write failed: %s", ssl_error_text().c_str());
    ERR_clear_error();
    return -1;
}
