// TLS client: configuration, trust store, handshake and the session's
// transfers over the connection's socket.
#include "libssl/ssl_cli.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "liblog/log2.h"
#include "libssl/ssl_compat.h"
#include "libssl/ssl_transport.h"

namespace {

constexpr const char* kTag = "sslcli";

// Longest close notification: closing must not wait on a stalled peer.
constexpr int kCloseNotifyMs = 1000;

// Random source of every configuration: entropy and a CTR-DRBG seeded from
// it. Shared by the configurations and sessions that use it.
struct ssl_rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    ssl_rng() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~ssl_rng() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    ssl_rng(const ssl_rng&) = delete;
    ssl_rng& operator=(const ssl_rng&) = delete;
};

// Identity of a trust store file: a change to any of these reloads it.
struct file_key {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const file_key&) const = default;
};

file_key key_of(const std::string& path) {
    file_key k;
    k.path = path;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        k.dev = st.st_dev;
        k.ino = st.st_ino;
        k.size = st.st_size;
        k.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return k;
}

// One trust store and the two SSL configurations bound to it (the default
// suite list, and the forced suite). Read-only once built; sessions hold it
// while they live.
struct ssl_trust {
    std::shared_ptr<ssl_rng> rng;
    file_key key;
    mbedtls_x509_crt ca;
    mbedtls_ssl_config conf_default;
    mbedtls_ssl_config conf_forced;

    ssl_trust() {
        mbedtls_x509_crt_init(&ca);
        mbedtls_ssl_config_init(&conf_default);
        mbedtls_ssl_config_init(&conf_forced);
    }
    ~ssl_trust() {
        mbedtls_ssl_config_free(&conf_forced);
        mbedtls_ssl_config_free(&conf_default);
        mbedtls_x509_crt_free(&ca);
    }
    ssl_trust(const ssl_trust&) = delete;
    ssl_trust& operator=(const ssl_trust&) = delete;
};

// mbedTLS keeps a pointer to the list: it must outlive every configuration.
constexpr int kForcedSuites[] = {SSL_FORCED_CIPHERSUITE, 0};


}  // namespace

struct ssl_cli_conf {
    std::shared_ptr<ssl_rng> rng;
    std::mutex mutex;
    std::shared_ptr<ssl_trust> trust;  // guarded by mutex; the store last loaded
};

struct ssl_session : ssl_transport {
    std::shared_ptr<ssl_trust> trust;  // keeps the configuration alive while the context uses it
    mbedtls_ssl_context ssl;
    std::array<unsigned char, 16> ip{};  // address-only host, checked against the certificate
    std::size_t ip_len = 0;
    std::string host;
    bool ip_mismatch = false;

    ssl_session() { mbedtls_ssl_init(&ssl); }
    ~ssl_session() { mbedtls_ssl_free(&ssl); }
    ssl_session(const ssl_session&) = delete;
    ssl_session& operator=(const ssl_session&) = delete;
};

namespace {

std::mutex g_mutex;
std::shared_ptr<ssl_cli_conf> g_conf;  // guarded by g_mutex

std::unique_ptr<ssl_cli_conf> make_conf() {
    LOGV(kTag, "==>\n");
    static std::once_flag global_once;
    static int global_rc = 0;
    std::call_once(global_once, [] { global_rc = ssl_compat_global_init(); });
    if (global_rc != 0) {
        LOGE(kTag, "ssl_compat_global_init failed\n");
        return {};
    }
    auto conf = std::make_unique<ssl_cli_conf>();
    conf->rng = std::make_shared<ssl_rng>();
    static constexpr unsigned char kPers[] = "ssl_client";
    const int ret = mbedtls_ctr_drbg_seed(&conf->rng->drbg, mbedtls_entropy_func, &conf->rng->entropy, kPers,
                                          sizeof kPers - 1);
    if (ret != 0) {
        LOGE(kTag, "mbedtls_ctr_drbg_seed failed: %s\n", ssl_mbed_text(ret).c_str());
        return {};
    }
    return conf;
}

int setup_config(mbedtls_ssl_config* c, ssl_trust& t, bool forced) {
    const int ret = mbedtls_ssl_config_defaults(c, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                                MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        LOGE(kTag, "mbedtls_ssl_config_defaults failed: %s\n", ssl_mbed_text(ret).c_str());
        return -1;
    }
    mbedtls_ssl_conf_rng(c, mbedtls_ctr_drbg_random, &t.rng->drbg);
    mbedtls_ssl_conf_authmode(c, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(c, &t.ca, nullptr);
    ssl_compat_min_tls12(c);
    if (forced) mbedtls_ssl_conf_ciphersuites(c, kForcedSuites);
    return 0;
}

// The trust store that applies now, loaded once per file version.
std::shared_ptr<ssl_trust> current_trust(ssl_cli_conf& conf, vperror* errp) {
    file_key key = key_of(ssl_trust_file());
    std::lock_guard lock(conf.mutex);
    if (conf.trust && conf.trust->key == key) return conf.trust;

    auto t = std::make_shared<ssl_trust>();
    t->rng = conf.rng;
    t->key = key;
    const int ret = mbedtls_x509_crt_parse_file(&t->ca, key.path.c_str());
    // A positive result counts certificates of the bundle that did not parse;
    // the others are used. No certificate at all is a failure.
    if (ret < 0 || t->ca.version == 0) {
        const std::string why = ret < 0 ? ssl_mbed_text(ret) : std::string("no certificate in it");
        LOGE(kTag, "trust store [%s] cannot be read: %s\n", key.path.c_str(), why.c_str());
        VPERROR_SET(errp, QZ_ERR_FAIL, "trust store [%s] cannot be read: %s", key.path.c_str(), why.c_str());
        return {};
    }
    if (ret > 0) LOGD(kTag, "trust store [%s]: %d certificates skipped\n", key.path.c_str(), ret);
    if (setup_config(&t->conf_default, *t, false) != 0 || setup_config(&t->conf_forced, *t, true) != 0) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "mbedtls_ssl_config_defaults failed");
        return {};
    }
    conf.trust = t;
    return t;
}

// The library checks host names; an address-only host is checked here, at
// the server's own certificate (depth 0).
int verify_peer(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
    auto* s = static_cast<ssl_session*>(ctx);
    if (depth == 0 && s->ip_len > 0 && !ssl_compat_crt_has_ip(crt, s->ip.data(), s->ip_len)) {
        *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
        s->ip_mismatch = true;
    }
    return 0;
}

std::string verify_text(const ssl_session& s) {
    const uint32_t flags = mbedtls_ssl_get_verify_result(&s.ssl);
    std::string why;
    if (s.ip_mismatch) why = "the certificate does not list the address " + s.host;
    const uint32_t rest = s.ip_mismatch ? flags & ~uint32_t(MBEDTLS_X509_BADCERT_CN_MISMATCH) : flags;
    if (rest != 0) {
        std::array<char, 1024> buf{};
        mbedtls_x509_crt_verify_info(buf.data(), buf.size(), "", rest);
        std::string info = buf.data();
        while (!info.empty() && info.back() == '\n') info.pop_back();
        std::replace(info.begin(), info.end(), '\n', ';');
        if (!why.empty()) why += "; ";
        why += info;
    }
    if (why.empty()) why = "verify result 0x" + std::to_string(flags);
    return why;
}

void close_proc(net_conn* conn) {
    ssl_cli_close(static_cast<ssl_session*>(conn->tls));
}

int tls_driver_connect(net_conn* conn, const char* host, int timeout_ms, vperror* errp) {
    return ssl_cli_connect2(nullptr, conn, host, nullptr, timeout_ms, errp) != nullptr ? 0 : -1;
}

constexpr net_tls_driver kDriver = {tls_driver_connect};

std::shared_ptr<ssl_cli_conf> global_conf() {
    std::lock_guard lock(g_mutex);
    if (!g_conf) g_conf = make_conf();
    return g_conf;
}

}  // namespace

std::string ssl_trust_file() {
    const char* env = std::getenv("QZ_CA_FILE");
    return env != nullptr && *env != '\0' ? env : SSL_SYSTEM_CA_FILE;
}

int libssl_init() {
    if (!global_conf()) {
        LOGE(kTag, "ssl_cli_conf_new failed\n");
        return -1;
    }
    net_set_tls_driver(&kDriver);
    return 0;
}

void libssl_exit() {
    net_set_tls_driver(nullptr);
    std::lock_guard lock(g_mutex);
    g_conf.reset();
}

ssl_cli_conf* ssl_cli_conf_new() {
    return make_conf().release();
}

void ssl_cli_conf_free(ssl_cli_conf* conf) {
    std::unique_ptr<ssl_cli_conf> owned(conf);
}

ssl_session* ssl_cli_connect2(ssl_cli_conf* conf, net_conn* conn, std::string_view host, const char* cipher,
                              int timeout_ms, vperror* errp) {
    std::shared_ptr<ssl_cli_conf> global;
    if (conf == nullptr) {
        global = global_conf();
        conf = global.get();
    }
    if (conf == nullptr) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "ssl_cli_conf_new failed");
        return nullptr;
    }
    std::shared_ptr<ssl_trust> trust = current_trust(*conf, errp);
    if (!trust) return nullptr;

    const bool forced = cipher != nullptr && std::strcmp(cipher, SSL_FORCED_CIPHER_NAME) == 0;
    if (forced) LOGD(kTag, "force_ciphersuite=%d\n", SSL_FORCED_CIPHERSUITE);

    auto s = std::make_unique<ssl_session>();
    s->trust = trust;
    s->conn = conn;
    s->host = std::string(host);
    int ret = mbedtls_ssl_setup(&s->ssl, forced ? &trust->conf_forced : &trust->conf_default);
    if (ret != 0) {
        LOGE(kTag, "ssl_context_malloc: mbedtls_ssl_setup failed: %s\n", ssl_mbed_text(ret).c_str());
        VPERROR_SET(errp, QZ_ERR_FAIL, "mbedtls_ssl_setup failed");
        return nullptr;
    }
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, s->host.c_str(), &a4) == 1) {
        std::memcpy(s->ip.data(), &a4, 4);
        s->ip_len = 4;
    } else if (inet_pton(AF_INET6, s->host.c_str(), &a6) == 1) {
        std::memcpy(s->ip.data(), &a6, 16);
        s->ip_len = 16;
    } else if ((ret = mbedtls_ssl_set_hostname(&s->ssl, s->host.c_str())) != 0) {
        // A name is sent as SNI and checked against the certificate's names.
        VPERROR_SET(errp, QZ_ERR_FAIL, "host name [%s] refused: %s", s->host.c_str(), ssl_mbed_text(ret).c_str());
        return nullptr;
    }
    mbedtls_ssl_set_verify(&s->ssl, verify_peer, s.get());
    mbedtls_ssl_set_bio(&s->ssl, static_cast<ssl_transport*>(s.get()), ssl_bio_send, ssl_bio_recv, nullptr);

    const int limit = std::max(timeout_ms, 1);
    s->deadline = ssl_clock::now() + std::chrono::milliseconds(limit);
    bool timed_out = false;
    while ((ret = mbedtls_ssl_handshake(&s->ssl)) != 0) {
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) break;
        if (ssl_remaining_ms(s->deadline) <= 0) {
            timed_out = true;
            break;
        }
    }
    if (ret != 0) {
        const bool peer_closed = ret == MBEDTLS_ERR_SSL_CONN_EOF || ret == MBEDTLS_ERR_NET_CONN_RESET;
        std::string why;
        if (timed_out)
            why = "handshake timed out after " + std::to_string(limit) + " ms";
        else if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED)
            why = "certificate of " + s->host + " refused: " + verify_text(*s) + " (trust store " +
                  trust->key.path + ")";
        else if (peer_closed)
            why = "the server closed the connection during the handshake";
        else if (s->transport_failed)
            why = vperror_text(&conn->err);
        else
            why = ssl_mbed_text(ret);
        LOGD(kTag, "mbedtls_ssl_handshake eno=%d err=[%s]\n", ret, why.c_str());
        if (s->transport_failed && conn->err.code == QZ_ERR_CANCELLED)
            VPERROR_SET(errp, QZ_ERR_ABORTED, "connection aborted");
        else
            VPERROR_SET(errp, peer_closed ? -52 : -1, "%s", why.c_str());
        return nullptr;
    }
    LOGD(kTag, "handshake with %s done: %s, %s\n", s->host.c_str(), mbedtls_ssl_get_version(&s->ssl),
         mbedtls_ssl_get_ciphersuite(&s->ssl));
    ssl_session* session = s.release();
    conn->tls = session;
    conn->tls_read = ssl_recv_proc;
    conn->tls_write = ssl_send_proc;
    conn->tls_close = close_proc;
    return session;
}

const char* ssl_session_suite(const ssl_session* session) {
    return mbedtls_ssl_get_ciphersuite(&session->ssl);
}

int64_t ssl_recv_proc(net_conn* conn, void* buf, size_t n) {
    auto* s = static_cast<ssl_session*>(conn->tls);
    return ssl_read_all(s, &s->ssl, buf, n);
}

int64_t ssl_send_proc(net_conn* conn, const void* data, size_t n) {
    auto* s = static_cast<ssl_session*>(conn->tls);
    return ssl_write_all(s, &s->ssl, data, n);
}

void ssl_cli_close(ssl_session* session) {
    if (session == nullptr) return;
    std::unique_ptr<ssl_session> s(session);
    net_conn* conn = s->conn;
    if (conn != nullptr && conn->socket && !conn->closed) {
        const int limit = conn->read_timeout > 0 ? std::min(conn->read_timeout, kCloseNotifyMs) : kCloseNotifyMs;
        s->deadline = ssl_clock::now() + std::chrono::milliseconds(limit);
        int ret;
        do {
            ret = mbedtls_ssl_close_notify(&s->ssl);
        } while (ret == MBEDTLS_ERR_SSL_WANT_WRITE && ssl_remaining_ms(s->deadline) > 0);
    }
}
