#include "libssl/ssl_srv.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include <mbedtls/pk.h>

#include "libssl/ssl_compat.h"
#include "libssl/ssl_transport.h"

struct ssl_srv_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_ssl_config conf;
    std::mutex rng_mu;  // the DRBG is not thread-safe in every build; handshakes take turns on it

    ssl_srv_conf() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        mbedtls_ssl_config_init(&conf);
    }
    ~ssl_srv_conf() {
        mbedtls_ssl_config_free(&conf);
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&cert);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    ssl_srv_conf(const ssl_srv_conf&) = delete;
    ssl_srv_conf& operator=(const ssl_srv_conf&) = delete;
};

namespace {

struct srv_session : ssl_transport {
    mbedtls_ssl_context ssl;
    ssl_srv_conf* conf = nullptr;

    srv_session() { mbedtls_ssl_init(&ssl); }
    ~srv_session() { mbedtls_ssl_free(&ssl); }
    srv_session(const srv_session&) = delete;
    srv_session& operator=(const srv_session&) = delete;
};

int locked_random(void* p, unsigned char* out, size_t len) {
    auto* c = static_cast<ssl_srv_conf*>(p);
    std::lock_guard lk(c->rng_mu);
    return mbedtls_ctr_drbg_random(&c->drbg, out, len);
}

int64_t srv_read(net_conn* conn, void* buf, size_t n) {
    auto* s = static_cast<srv_session*>(conn->tls);
    return ssl_read_all(s, &s->ssl, buf, n);
}

int64_t srv_write(net_conn* conn, const void* data, size_t n) {
    auto* s = static_cast<srv_session*>(conn->tls);
    return ssl_write_all(s, &s->ssl, data, n);
}

void srv_close(net_conn* conn) {
    std::unique_ptr<srv_session> s(static_cast<srv_session*>(conn->tls));
    if (s && conn->socket && !conn->closed) {
        s->deadline = ssl_clock::now() + std::chrono::milliseconds(500);
        int ret;
        do {
            ret = mbedtls_ssl_close_notify(&s->ssl);
        } while (ret == MBEDTLS_ERR_SSL_WANT_WRITE && ssl_remaining_ms(s->deadline) > 0);
    }
}

}  // namespace

ssl_srv_conf* ssl_srv_conf_new(const char* cert_pem, const char* key_pem, vperror* errp) {
    static std::once_flag once;
    static int global_rc = 0;
    std::call_once(once, [] { global_rc = ssl_compat_global_init(); });
    if (global_rc != 0) {
        VPERROR_SET(errp, -1, "TLS library start-up failed");
        return nullptr;
    }
    auto c = std::make_unique<ssl_srv_conf>();
    static constexpr unsigned char kPers[] = "ssl_server";
    int ret = mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, kPers, sizeof kPers - 1);
    if (ret != 0) {
        VPERROR_SET(errp, -1, "random generator: %s", ssl_mbed_text(ret).c_str());
        return nullptr;
    }
    if ((ret = mbedtls_x509_crt_parse_file(&c->cert, cert_pem)) != 0) {
        VPERROR_SET(errp, -1, "certificate [%s]: %s", cert_pem, ssl_mbed_text(ret).c_str());
        return nullptr;
    }
#if MBEDTLS_VERSION_MAJOR >= 3
    ret = mbedtls_pk_parse_keyfile(&c->key, key_pem, nullptr, mbedtls_ctr_drbg_random, &c->drbg);
#else
    ret = mbedtls_pk_parse_keyfile(&c->key, key_pem, nullptr);
#endif
    if (ret != 0) {
        VPERROR_SET(errp, -1, "key [%s]: %s", key_pem, ssl_mbed_text(ret).c_str());
        return nullptr;
    }
    if ((ret = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                           MBEDTLS_SSL_PRESET_DEFAULT)) != 0) {
        VPERROR_SET(errp, -1, "mbedtls_ssl_config_defaults: %s", ssl_mbed_text(ret).c_str());
        return nullptr;
    }
    mbedtls_ssl_conf_rng(&c->conf, locked_random, c.get());
    ssl_compat_min_tls12(&c->conf);
    if ((ret = mbedtls_ssl_conf_own_cert(&c->conf, &c->cert, &c->key)) != 0) {
        VPERROR_SET(errp, -1, "certificate and key do not go together: %s", ssl_mbed_text(ret).c_str());
        return nullptr;
    }
    return c.release();
}

void ssl_srv_conf_free(ssl_srv_conf* conf) { delete conf; }

int ssl_srv_accept(ssl_srv_conf* conf, net_conn* conn, int timeout_ms, vperror* errp) {
    auto s = std::make_unique<srv_session>();
    s->conn = conn;
    s->conf = conf;
    int ret = mbedtls_ssl_setup(&s->ssl, &conf->conf);
    if (ret != 0) {
        VPERROR_SET(errp, -1, "mbedtls_ssl_setup: %s", ssl_mbed_text(ret).c_str());
        return -1;
    }
    mbedtls_ssl_set_bio(&s->ssl, static_cast<ssl_transport*>(s.get()), ssl_bio_send, ssl_bio_recv, nullptr);
    s->deadline = ssl_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 1));
    while ((ret = mbedtls_ssl_handshake(&s->ssl)) != 0) {
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) break;
        if (ssl_remaining_ms(s->deadline) <= 0) break;
    }
    if (ret != 0) {
        VPERROR_SET(errp, -1, "handshake: %s", s->transport_failed ? vperror_text(&conn->err) : ssl_mbed_text(ret).c_str());
        return -1;
    }
    conn->tls = s.release();
    conn->tls_read = srv_read;
    conn->tls_write = srv_write;
    conn->tls_close = srv_close;
    return 0;
}
