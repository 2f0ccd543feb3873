// TLS client transport: wraps a connected socket connection (libnet/net.h) in
// a TLS session, so that the layers above read and write the same way with
// or without TLS. Built on OpenSSL 3 (libssl/ssl_compat.h).
//
// Server authentication is always on. The server's chain must verify against
// the trust store, which is one PEM bundle:
//   $QZ_CA_FILE when set and not empty (the client settings set it from the
//   key ca_file of qz_client.ini), else SSL_SYSTEM_CA_FILE.
// A host name is compared with the certificate's DNS names (and sent as
// SNI); an address-only host (127.0.0.1, ::1) must be listed among the
// certificate's IP address entries. A chain that does not verify, a name or
// address that does not match, or a trust store that cannot be read (a
// directory, missing, empty, no PEM certificate in it) fails the handshake
// with a message naming the reason: "certificate of HOST refused: ..." with
// every reason found, or "trust store [PATH] cannot be read: ...".
//
// What is offered: TLS 1.2 and 1.3 (1.2 is the minimum), ECDHE key exchange
// with AEAD suites, groups of 256 bits or more (ssl_apply_suite_policy).
//
// Life cycle: libssl_init creates the process-wide configuration (checking
// that the library's random generator is seeded) and registers the TLS
// driver with libnet, so that net_open3 handles "tcps", "https" and "qzps".
// libssl_exit unregisters it and drops the configuration; sessions still open
// keep what they use alive until they close. The trust store is read when a
// handshake first needs it and again whenever the file named by the setting
// changes (another path, size or modification time).
//
// Ownership: a session belongs to its connection: ssl_cli_connect2 stores it
// in conn->tls with its procedures, and net_close frees it (close
// notification first).
//
// Thread rules: libssl_init and libssl_exit are for start-up and shut-down
// code. Handshakes may run on several threads at once; the configuration is
// read-only once made (a new trust store makes a new one). A session is used
// by the thread that uses its connection.
//
// Log tag "sslcli".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libnet/net.h"

struct ssl_cli_conf;
struct ssl_session;

inline constexpr const char* SSL_SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt";
// The cipher name that restricts a handshake to TLS 1.2 with
// TLS-RSA-WITH-AES-256-CBC-SHA (suite 0x35, OpenSSL's AES256-SHA: no forward
// secrecy), for servers that offer nothing else; qzsd offers it only with
// --tls-legacy-suite. Any other name, or none, offers the default suites.
inline constexpr const char* SSL_FORCED_CIPHER_NAME = "aes_256_ecb";
inline constexpr int SSL_FORCED_CIPHERSUITE = 0x35;

// Creates the process-wide configuration when there is none and registers
// the TLS driver with libnet. 0, or -1 ("ssl_cli_conf_new failed" logged at
// err; no configuration then).
[[nodiscard]] int libssl_init();
// Unregisters the driver and drops the process-wide configuration.
void libssl_exit();

// A configuration of one's own (tests, a program with two trust settings).
// Null when the library's random generator is not seeded.
[[nodiscard]] ssl_cli_conf* ssl_cli_conf_new();
void ssl_cli_conf_free(ssl_cli_conf* conf);

// The trust store file that applies now.
std::string ssl_trust_file();

// Runs the client handshake on conn (a connected socket connection) for the
// server `host` (the name or address the URL gave), within timeout_ms. Null
// conf: the process-wide configuration, created on demand. cipher: see
// SSL_FORCED_CIPHER_NAME; may be null. On success the session is installed
// in conn (tls, tls_read = ssl_recv_proc, tls_write = ssl_send_proc,
// tls_close) and returned. On failure null with errp filled: -52 when the
// server closed the connection during the handshake, -14 when the owner's
// abort stopped it, else -1; the message names the reason (certificate,
// trust store, time-out, library text).
[[nodiscard]] ssl_session* ssl_cli_connect2(ssl_cli_conf* conf, net_conn* conn, std::string_view host,
                                            const char* cipher, int timeout_ms, vperror* errp);

// Name of the cipher suite the session uses: the registry's name with '-'
// for '_' ("TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384", "TLS-AES-256-GCM-SHA384").
const char* ssl_session_suite(const ssl_session* session);

// Transfers on the session of conn, with the transfer contract of
// libnet/net.h: n bytes, or fewer with -40 (read_timeout ran out) or -452
// (the server closed; later calls fail) recorded in conn->err; -1 on
// failure (conn->err tells: a socket code, -70 aborted, or -1 with the TLS
// library's text).
[[nodiscard]] int64_t ssl_recv_proc(net_conn* conn, void* buf, size_t n);
[[nodiscard]] int64_t ssl_send_proc(net_conn* conn, const void* data, size_t n);

// Sends the close notification (bounded by one second) and frees the
// session. Null is ignored. net_close calls this through conn->tls_close.
void ssl_cli_close(ssl_session* session);
