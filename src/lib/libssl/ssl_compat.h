// The only place that knows which mbedTLS major version is installed.
//
// The TLS client is written against the calls that 2.28 and 3.x share; the
// few that differ are adapted here, so that moving to another version
// touches this file alone. Include it instead of the mbedTLS headers.
#pragma once

#include <mbedtls/version.h>

#if MBEDTLS_VERSION_MAJOR >= 3
#include <mbedtls/build_info.h>
#include <psa/crypto.h>
#else
#include <mbedtls/config.h>
#endif

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstring>

static_assert(MBEDTLS_VERSION_MAJOR == 2 ? MBEDTLS_VERSION_MINOR >= 28 : MBEDTLS_VERSION_MAJOR == 3,
              "the TLS client is written for mbedTLS 2.28 or 3.x");

// Once per process, before the first configuration: 3.x routes its
// cryptography through PSA, which needs starting; 2.28 needs nothing.
inline int ssl_compat_global_init() {
#if MBEDTLS_VERSION_MAJOR >= 3
    return psa_crypto_init() == PSA_SUCCESS ? 0 : -1;
#else
    return 0;
#endif
}

// TLS 1.2 at least: the Debian build of 2.28 still enables 1.0 and 1.1.
inline void ssl_compat_min_tls12(mbedtls_ssl_config* conf) {
#if MBEDTLS_VERSION_MAJOR >= 3
    mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

// True when the certificate's subjectAltName lists the address (4 bytes
// IPv4 or 16 bytes IPv6, network order) as an iPAddress entry. 2.28 keeps
// every entry of the extension raw in subject_alt_names (tag [7] for
// iPAddress) but compares only names itself, so an address-only host is
// checked here. 3.x keeps the same list.
inline bool ssl_compat_crt_has_ip(const mbedtls_x509_crt* crt, const unsigned char* ip, std::size_t len) {
    constexpr int kIpAddressTag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
    for (const mbedtls_x509_sequence* s = &crt->subject_alt_names; s != nullptr; s = s->next) {
        if (s->buf.tag == kIpAddressTag && s->buf.len == len && std::memcmp(s->buf.p, ip, len) == 0) return true;
    }
    return false;
}
