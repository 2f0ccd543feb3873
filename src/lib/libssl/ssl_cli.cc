// TLS client: configuration, trust store, handshake and the session's
// transfers over the connection's socket.
#include "libssl/ssl_cli.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "liblog/log2.h"
#include "libssl/ssl_compat.h"
#include "libssl/ssl_transport.h"

namespace {

constexpr const char* kTag = "sslcli";

// Longest close notification: closing must not wait on a stalled peer.
constexpr int kCloseNotifyMs = 1000;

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

// One trust store and the two contexts bound to it (the default suites, and
// the forced suite). Read-only once built; sessions hold it while they live.
struct ssl_trust {
    file_key key;
    ssl_ctx_ptr ctx_default;
    ssl_ctx_ptr ctx_forced;
};

}  // namespace

struct ssl_cli_conf {
    std::mutex mutex;
    std::shared_ptr<ssl_trust> trust;  // guarded by mutex; the store last loaded
};

struct ssl_session : ssl_transport {
    std::shared_ptr<ssl_trust> trust;  // keeps the contexts alive while the session uses them
    std::string host;
    std::string suite;
    // What the chain check found, in the order found (X509_V_ERR_*).
    std::vector<int> verify_errors;
};

namespace {

std::mutex g_mutex;
std::shared_ptr<ssl_cli_conf> g_conf;  // guarded by g_mutex

std::unique_ptr<ssl_cli_conf> make_conf() {
    LOGV(kTag, "==>\n");
    static std::once_flag global_once;
    static bool global_ok = false;
    std::call_once(global_once, [] { global_ok = OPENSSL_init_ssl(0, nullptr) == 1; });
    if (!global_ok) {
        LOGE(kTag, "OPENSSL_init_ssl failed: %s\n", ssl_error_text().c_str());
        return {};
    }
    if (RAND_status() != 1) {
        LOGE(kTag, "random generator not seeded: %s\n", ssl_error_text().c_str());
        return {};
    }
    return std::make_unique<ssl_cli_conf>();
}

ssl_session* session_of(X509_STORE_CTX* x) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
    return ssl != nullptr ? static_cast<ssl_session*>(SSL_get_app_data(ssl)) : nullptr;
}

// Notes each failed check and lets the check go on, so that a refusal can
// name every reason (an unknown issuer and a wrong name, say).
int note_verify_error(int ok, X509_STORE_CTX* x) {
    if (ok == 1) return 1;
    ssl_session* s = session_of(x);
    if (s == nullptr) return 0;
    const int err = X509_STORE_CTX_get_error(x);
    if (std::find(s->verify_errors.begin(), s->verify_errors.end(), err) == s->verify_errors.end())
        s->verify_errors.push_back(err);
    return 1;
}

// The chain check of every handshake: the library's, with every failure
// noted; any failure refuses the certificate.
int verify_chain(X509_STORE_CTX* x, void*) {
    ssl_session* s = session_of(x);
    if (s == nullptr) return 0;
    s->verify_errors.clear();
    X509_STORE_CTX_set_verify_cb(x, note_verify_error);
    const int rc = X509_verify_cert(x);
    if (!s->verify_errors.empty()) {
        X509_STORE_CTX_set_error(x, s->verify_errors.front());
        return 0;
    }
    return rc == 1 ? 1 : 0;
}

// The text of a refusal reason and the library's detail for it (may be
// empty). The trust, name and validity reasons keep the wording users and
// scripts know ("Common Name (CN) does not match", "not correctly signed by
// the trusted CA").
std::pair<std::string, std::string> verify_reason(int err, const std::string& host) {
    std::string lib = X509_verify_cert_error_string(err);
    switch (err) {
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return {"the certificate does not list the address " + host, ""};
    case X509_V_ERR_HOSTNAME_MISMATCH:
        return {"The certificate Common Name (CN) does not match with the expected CN", host};
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return {"The certificate validity has expired", ""};
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return {"The certificate validity starts in the future", ""};
    case X509_V_ERR_CERT_REVOKED:
        return {"The certificate has been revoked (is on a CRL)", ""};
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
        return {"The certificate is not correctly signed by the trusted CA", lib};
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
        return {"The certificate is signed with an unacceptable key or hash", lib};
    default:
        return {lib, ""};
    }
}

// Every reason once, in the order found, each with its details:
// "The certificate is not correctly signed by the trusted CA (unable to get
// local issuer certificate, unable to verify the first certificate)".
std::string verify_text(const ssl_session& s) {
    std::vector<std::pair<std::string, std::string>> reasons;
    for (const int err : s.verify_errors) {
        auto [text, detail] = verify_reason(err, s.host);
        const std::string& key = text;
        auto it = std::find_if(reasons.begin(), reasons.end(), [&key](const auto& r) { return r.first == key; });
        if (it == reasons.end()) {
            reasons.emplace_back(std::move(text), std::move(detail));
        } else if (!detail.empty() && it->second.find(detail) == std::string::npos) {
            it->second += (it->second.empty() ? "" : ", ") + detail;
        }
    }
    std::string why;
    for (const auto& [text, detail] : reasons) {
        if (!why.empty()) why += "; ";
        why += text;
        if (!detail.empty()) why += " (" + detail + ")";
    }
    if (why.empty()) why = X509_verify_cert_error_string(SSL_get_verify_result(s.ssl.get()));
    return why;
}

// A context of the trust store `store` (shared): the default suites, or the
// forced one.
ssl_ctx_ptr make_ctx(X509_STORE* store, bool forced) {
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return ctx;
    ssl_ctx_transport_settings(ctx.get());
    SSL_CTX_set1_cert_store(ctx.get(), store);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), verify_chain, nullptr);
    const bool ok = forced ? SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
                                 SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
                                 SSL_CTX_set_cipher_list(ctx.get(), SSL_FORCED_SUITE_OPENSSL) == 1
                           : ssl_apply_suite_policy(ctx.get());
    if (!ok) ctx.reset();
    return ctx;
}

std::shared_ptr<ssl_trust> refuse_trust(const std::string& path, const std::string& why, vperror* errp) {
    LOGE(kTag, "trust store [%s] cannot be read: %s\n", path.c_str(), why.c_str());
    VPERROR_SET(errp, QZ_ERR_FAIL, "trust store [%s] cannot be read: %s", path.c_str(), why.c_str());
    return {};
}

// The trust store that applies now, loaded once per file version.
std::shared_ptr<ssl_trust> current_trust(ssl_cli_conf& conf, vperror* errp) {
    file_key key = key_of(ssl_trust_file());
    std::lock_guard lock(conf.mutex);
    if (conf.trust && conf.trust->key == key) return conf.trust;

    auto refuse = [&](const std::string& why) { return refuse_trust(key.path, why, errp); };
    std::string pem, why;
    if (!ssl_read_pem_file(key.path, &pem, &why)) return refuse(why);
    // Certificates of the bundle that do not parse are skipped, the others
    // used. No certificate at all is a failure.
    ssl_pem_certs parsed = ssl_parse_pem_certs(pem);
    if (parsed.certs.empty()) {
        if (parsed.skipped > 0)
            return refuse("none of its " + std::to_string(parsed.skipped) + " certificates could be read");
        return refuse(ssl_no_pem_text(pem, "certificate"));
    }
    if (parsed.skipped > 0) LOGD(kTag, "trust store [%s]: %d certificates skipped\n", key.path.c_str(), parsed.skipped);
    x509_store_ptr store(X509_STORE_new());
    if (!store) return refuse(ssl_error_text("out of memory"));
    for (const auto& c : parsed.certs) {
        if (X509_STORE_add_cert(store.get(), c.get()) != 1) return refuse(ssl_error_text());
    }
    auto t = std::make_shared<ssl_trust>();
    t->key = key;
    t->ctx_default = make_ctx(store.get(), false);
    t->ctx_forced = make_ctx(store.get(), true);
    if (!t->ctx_default || !t->ctx_forced) {
        const std::string lib = ssl_error_text();
        LOGE(kTag, "SSL_CTX_new failed: %s\n", lib.c_str());
        VPERROR_SET(errp, QZ_ERR_FAIL, "TLS configuration failed: %s", lib.c_str());
        return {};
    }
    conf.trust = t;
    return t;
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

bool is_address(const std::string& host) {
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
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
    ERR_clear_error();
    if (!ssl_transport_open(s.get(), forced ? trust->ctx_forced.get() : trust->ctx_default.get())) {
        const std::string lib = ssl_error_text("out of memory");
        LOGE(kTag, "ssl_context_malloc: SSL_new failed: %s\n", lib.c_str());
        VPERROR_SET(errp, QZ_ERR_FAIL, "SSL_new failed: %s", lib.c_str());
        return nullptr;
    }
    SSL* ssl = s->ssl.get();
    SSL_set_app_data(ssl, s.get());
    SSL_set_connect_state(ssl);
    // An address is checked against the certificate's IP entries; a name
    // against its DNS names, and sent as SNI.
    bool host_ok = false;
    if (is_address(s->host)) {
        host_ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), s->host.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        host_ok = SSL_set1_host(ssl, s->host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, s->host.c_str()) == 1;
    }
    if (!host_ok) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "host name [%s] refused: %s", s->host.c_str(), ssl_error_text().c_str());
        return nullptr;
    }

    const int limit = std::max(timeout_ms, 1);
    const ssl_hs_result hs = ssl_run_handshake(s.get(), limit);
    if (hs != ssl_hs_result::done) {
        const long verify = SSL_get_verify_result(ssl);
        const bool refused_cert = !s->verify_errors.empty() || (hs == ssl_hs_result::refused && verify != X509_V_OK);
        const bool peer_closed = hs == ssl_hs_result::peer_closed && !refused_cert;
        std::string why;
        if (refused_cert)
            why = "certificate of " + s->host + " refused: " + verify_text(*s) + " (trust store " + trust->key.path +
                  ")";
        else if (hs == ssl_hs_result::timed_out)
            why = "handshake timed out after " + std::to_string(limit) + " ms";
        else if (peer_closed)
            why = "the server closed the connection during the handshake";
        else if (hs == ssl_hs_result::transport_failed)
            why = vperror_text(&conn->err);
        else
            why = "handshake failed: " + ssl_error_text();
        ERR_clear_error();
        LOGD(kTag, "SSL_do_handshake result=%d err=[%s]\n", static_cast<int>(hs), why.c_str());
        if (hs == ssl_hs_result::transport_failed && conn->err.code == QZ_ERR_CANCELLED)
            VPERROR_SET(errp, QZ_ERR_ABORTED, "connection aborted");
        else
            VPERROR_SET(errp, peer_closed ? QZ_ERR_RETRY : QZ_ERR_FAIL, "%s", why.c_str());
        return nullptr;
    }
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
        s->suite = SSL_CIPHER_standard_name(c);
        std::replace(s->suite.begin(), s->suite.end(), '_', '-');
    }
    LOGD(kTag, "handshake with %s done: %s, %s\n", s->host.c_str(), SSL_get_version(ssl), s->suite.c_str());
    ssl_session* session = s.release();
    conn->tls = session;
    conn->tls_read = ssl_recv_proc;
    conn->tls_write = ssl_send_proc;
    conn->tls_close = close_proc;
    return session;
}

const char* ssl_session_suite(const ssl_session* session) {
    return session->suite.c_str();
}

int64_t ssl_recv_proc(net_conn* conn, void* buf, size_t n) {
    return ssl_read_all(static_cast<ssl_session*>(conn->tls), buf, n);
}

int64_t ssl_send_proc(net_conn* conn, const void* data, size_t n) {
    return ssl_write_all(static_cast<ssl_session*>(conn->tls), data, n);
}

void ssl_cli_close(ssl_session* session) {
    if (session == nullptr) return;
    std::unique_ptr<ssl_session> s(session);
    net_conn* conn = s->conn;
    if (conn == nullptr) return;
    const int limit = conn->read_timeout > 0 ? std::min(conn->read_timeout, kCloseNotifyMs) : kCloseNotifyMs;
    ssl_send_close_notify(s.get(), limit);
}
