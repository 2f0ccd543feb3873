// The only place that includes OpenSSL's headers for the TLS transport, and
// the small things every part of it shares: owning handles for the
// library's objects, its error texts, the processor check that orders the
// suites, the suite and group lists both ends offer, and the reading of
// PEM files (trust store, server certificate and key).
//
// Written against OpenSSL 3 (Debian 12's libssl3, which libcurl loads as
// well: one TLS library in the process).
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

static_assert(OPENSSL_VERSION_MAJOR >= 3, "the TLS transport is written for OpenSSL 3");

// Owning handles: the library's free function runs when the handle goes.
template <auto Free>
struct ssl_free_with {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_free_with<SSL_CTX_free>>;
using ssl_ptr = std::unique_ptr<SSL, ssl_free_with<SSL_free>>;
using bio_ptr = std::unique_ptr<BIO, ssl_free_with<BIO_free_all>>;
using x509_ptr = std::unique_ptr<X509, ssl_free_with<X509_free>>;
using x509_store_ptr = std::unique_ptr<X509_STORE, ssl_free_with<X509_STORE_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, ssl_free_with<EVP_PKEY_free>>;

// The reasons on this thread's error queue, oldest first, joined by "; "
// ("wrong version number"), or `fallback` when it is empty. Empties the
// queue.
[[nodiscard]] std::string ssl_error_text(const char* fallback = "unknown TLS library error");

// True when the processor has AES instructions (AES-NI, the ARMv8 AES
// extension): AES-GCM then runs several times faster than ChaCha20-Poly1305,
// and slower without them.
[[nodiscard]] bool ssl_cpu_has_aes();

// What both ends offer by default: TLS 1.2 and 1.3, ECDHE key exchange with
// AEAD suites only (no static RSA, no CBC, no CCM8), and groups of 256 bits
// or more. AES-GCM leads where the processor has AES instructions, ChaCha20
// otherwise. `extra12` (OpenSSL names) is offered after the TLS 1.2 suites.
// Sets the floor, the suites and the groups of ctx; false (the error queue
// tells why) when the library refuses a list.
[[nodiscard]] bool ssl_apply_suite_policy(SSL_CTX* ctx, const char* extra12 = nullptr);

// TLS-RSA-WITH-AES-256-CBC-SHA in OpenSSL's naming.
inline constexpr const char* SSL_FORCED_SUITE_OPENSSL = "AES256-SHA";

// Longest certificate, key or trust store file read.
inline constexpr std::size_t SSL_PEM_FILE_MAX = 64 * 1024 * 1024;

// Reads a PEM file whole (a pipe too). False with `why`: the system's text
// ("No such file or directory"), "a directory, not a PEM file", "an empty
// file", or "larger than 67108864 bytes".
[[nodiscard]] bool ssl_read_pem_file(const std::string& path, std::string* data, std::string* why);

// The certificates of a PEM text, in order, and how many blocks that claim
// to be certificates did not parse. Other blocks (keys) are passed over.
struct ssl_pem_certs {
    std::vector<x509_ptr> certs;
    int skipped = 0;
};
[[nodiscard]] ssl_pem_certs ssl_parse_pem_certs(std::string_view pem);

// Why a text gave no `what` ("certificate", "private key"): "no PEM
// certificate in it", with a hint when it looks like DER.
[[nodiscard]] std::string ssl_no_pem_text(std::string_view data, const char* what);
