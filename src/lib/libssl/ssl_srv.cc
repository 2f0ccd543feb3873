/*
 * Builds a server context from a certificate chain and its key, then runs the server handshake on
 * single connections with it. ssl_srv_conf_new must succeed first; ssl_srv_accept opens a session
 * on that context and, once the handshake is done, hands it to the connection together with the
 * read, write and close callbacks, which cast conn->tls back to the session. Until that hand-over
 * a unique_ptr owns the session, so a failed handshake frees it. Messages draw on OpenSSL's
 * per-thread error queue, which is cleared at the start of each job so that old entries do not
 * appear in them.
 */
#include "libssl/ssl_srv.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "libssl/ssl_compat.h"
#include "libssl/ssl_transport.h"

struct ssl_srv_conf {
    ssl_ctx_ptr ctx;
};

namespace {

constexpr int kCloseNotifyMs = 500;

// Adds no members; it is the one type that ssl_srv_accept stores in conn->tls and that the three
// callbacks cast back to, so both sides must change together.
struct srv_session : ssl_transport {};

int64_t srv_read(net_conn* conn, void* buf, size_t n) {
    return ssl_read_all(static_cast<srv_session*>(conn->tls), buf, n);
}

int64_t srv_write(net_conn* conn, const void* data, size_t n) {
    return ssl_write_all(static_cast<srv_session*>(conn->tls), data, n);
}

void srv_close(net_conn* conn) {
    // Takes ownership back from the connection, so the session is freed on return whether or not
    // the notification got out.
    std::unique_ptr<srv_session> s(static_cast<srv_session*>(conn->tls));
    if (s) ssl_send_close_notify(s.get(), kCloseNotifyMs);
}

// A passphrase is never asked for: the server starts unattended.
int no_passphrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    // A negative length makes the PEM reader give up. The flag set above lets load_identity tell
    // an encrypted key from a damaged one.
    return -1;
}

// Loads the certificate chain and the key into ctx; false with errp filled.
bool load_identity(SSL_CTX* ctx, const char* cert_pem, const char* key_pem, vperror* errp) {
    std::string pem, why;
    if (!ssl_read_pem_file(cert_pem, &pem, &why)) {
        VPERROR_SET(errp, -1, "certificate [%s] cannot be read: %s", cert_pem, why.c_str());
        return false;
    }
    ssl_pem_certs chain = ssl_parse_pem_certs(pem);
    // One bad block refuses the whole file: of three certificates with one that does not parse,
    // the other two are not served as a chain with a gap.
    if (chain.certs.empty() || chain.skipped > 0) {
        why = chain.skipped > 0 ? "a certificate in it does not parse" : ssl_no_pem_text(pem, "certificate");
        VPERROR_SET(errp, -1, "certificate [%s] cannot be read: %s", cert_pem, why.c_str());
        return false;
    }
    // Reuses pem, whose certificate text is cleared by the call; chain holds parsed objects and
    // does not depend on it.
    if (!ssl_read_pem_file(key_pem, &pem, &why)) {
        VPERROR_SET(errp, -1, "key [%s] cannot be read: %s", key_pem, why.c_str());
        return false;
    }
    // The size fits an int because ssl_read_pem_file stops at 64 MiB. When certificate and key
    // share one file, the key reader passes over the certificate blocks.
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    bool asked = false;
    ERR_clear_error();
    pkey_ptr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, &asked) : nullptr);
    if (!key) {
        // Tested first, since an encrypted key also carries BEGIN and PRIVATE KEY markers and
        // would otherwise be reported as not parsing. The two markers are searched separately
        // because a type may stand between them, as in BEGIN RSA PRIVATE KEY.
        if (asked)
            why = "the key is encrypted; give it without a passphrase";
        else if (pem.find("-----BEGIN") != std::string::npos && pem.find("PRIVATE KEY-----") != std::string::npos)
            why = "the private key does not parse: " + ssl_error_text();
        else
            why = ssl_no_pem_text(pem, "private key");
        ERR_clear_error();
        VPERROR_SET(errp, -1, "key [%s] cannot be read: %s", key_pem, why.c_str());
        return false;
    }
    // The first certificate in the file must be the server's own; the key is compared with this
    // one alone.
    X509* leaf = chain.certs.front().get();
    if (X509_check_private_key(leaf, key.get()) != 1) {
        ERR_clear_error();
        VPERROR_SET(errp, -1, "key [%s] does not belong to the certificate [%s]", key_pem, cert_pem);
        return false;
    }
    if (SSL_CTX_use_certificate(ctx, leaf) != 1) {
        VPERROR_SET(errp, -1, "certificate [%s] refused: %s", cert_pem, ssl_error_text().c_str());
        return false;
    }
    // Chain certificates attach to the context's current certificate, so the leaf has to be
    // installed before this loop. add1 takes its own reference, which lets chain free its handles
    // on return.
    for (size_t i = 1; i < chain.certs.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, chain.certs[i].get()) != 1) {
            VPERROR_SET(errp, -1, "certificate [%s], chain certificate %zu refused: %s", cert_pem, i,
                        ssl_error_text().c_str());
            return false;
        }
    }
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        VPERROR_SET(errp, -1, "key [%s] refused: %s", key_pem, ssl_error_text().c_str());
        return false;
    }
    return true;
}

}  // namespace

ssl_srv_conf* ssl_srv_conf_new(const char* cert_pem, const char* key_pem, const ssl_srv_opts& opts, vperror* errp) {
    static std::once_flag once;
    static bool global_ok = false;
    // Runs once per process and the result is remembered, so a failed start-up makes every later
    // call fail as well.
    std::call_once(once, [] { global_ok = OPENSSL_init_ssl(0, nullptr) == 1; });
    if (!global_ok) {
        VPERROR_SET(errp, -1, "TLS library start-up failed: %s", ssl_error_text().c_str());
        return nullptr;
    }
    ERR_clear_error();
    auto c = std::make_unique<ssl_srv_conf>();
    c->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!c->ctx) {
        VPERROR_SET(errp, -1, "SSL_CTX_new: %s", ssl_error_text().c_str());
        return nullptr;
    }
    SSL_CTX* ctx = c->ctx.get();
    ssl_ctx_transport_settings(ctx);
    if (!ssl_apply_suite_policy(ctx, opts.legacy_rsa_suite ? SSL_FORCED_SUITE_OPENSSL : nullptr)) {
        VPERROR_SET(errp, -1, "TLS suites: %s", ssl_error_text().c_str());
        return nullptr;
    }
    // The ChaCha20 option acts only together with server preference: without the latter, the
    // client's order would decide.
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA | SSL_OP_NO_RENEGOTIATION);
    // Concerns TLS 1.3, where OpenSSL otherwise sends two tickets after a full handshake.
    SSL_CTX_set_num_tickets(ctx, 0);
    if (!load_identity(ctx, cert_pem, key_pem, errp)) return nullptr;
    return c.release();
}

void ssl_srv_conf_free(ssl_srv_conf* conf) {
    std::unique_ptr<ssl_srv_conf> owned(conf);
}

int ssl_srv_accept(ssl_srv_conf* conf, net_conn* conn, int timeout_ms, vperror* errp) {
    auto s = std::make_unique<srv_session>();
    s->conn = conn;
    ERR_clear_error();
    if (!ssl_transport_open(s.get(), conf->ctx.get())) {
        VPERROR_SET(errp, -1, "SSL_new: %s", ssl_error_text("out of memory").c_str());
        return -1;
    }
    SSL_set_accept_state(s->ssl.get());
    // Zero or a negative timeout becomes 1 ms, and the time-out message shows this adjusted value.
    const int limit = std::max(timeout_ms, 1);
    switch (ssl_run_handshake(s.get(), limit)) {
    case ssl_hs_result::done:
        break;
    case ssl_hs_result::timed_out:
        VPERROR_SET(errp, -1, "handshake timed out after %d ms", limit);
        return -1;
    case ssl_hs_result::peer_closed:
        ERR_clear_error();
        VPERROR_SET(errp, -1, "the client closed the connection during the handshake");
        return -1;
    case ssl_hs_result::transport_failed:
        // The reason lies in conn->err here, so whatever OpenSSL queued is dropped before it can
        // colour a later message on this thread.
        ERR_clear_error();
        VPERROR_SET(errp, -1, "%s", vperror_text(&conn->err));
        return -1;
    case ssl_hs_result::refused:
        VPERROR_SET(errp, -1, "%s", ssl_error_text().c_str());
        return -1;
    }
    // From here the connection owns the session, and srv_close is what frees it. The pointer and
    // its callbacks are set only after a completed handshake.
    conn->tls = s.release();
    conn->tls_read = srv_read;
    conn->tls_write = srv_write;
    conn->tls_close = srv_close;
    return 0;
}
