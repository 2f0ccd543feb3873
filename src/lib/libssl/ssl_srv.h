// TLS server side: the listener of a program that serves "qzps://"
// clients wraps each accepted connection in TLS here.
//
// What is offered: TLS 1.2 and 1.3, ECDHE key exchange with AEAD suites and
// groups of 256 bits or more (ssl_apply_suite_policy), in the server's order
// of preference, except that a client that puts ChaCha20 first (it has no
// AES instructions) gets it. With legacy_rsa_suite, TLS 1.2's
// TLS-RSA-WITH-AES-256-CBC-SHA (no forward secrecy) as well, last, for the
// clients that ask for nothing else (qzdd's cipher name "aes_256_ecb").
// No session tickets and no session cache: clients do not resume.
//
// Ownership: ssl_srv_conf_new loads the certificate (chain) and key once and
// checks that they go together; the caller frees it with ssl_srv_conf_free
// after the last session has ended. ssl_srv_accept installs the session in
// the connection (tls, tls_read, tls_write, tls_close), so net_read,
// net_write and net_close work on it as on a client's TLS connection;
// net_close ends and frees it.
//
// Threads: a configuration may be used by several threads at once (one
// accept per connection); a connection by one thread at a time.
#pragma once

#include "libnet/net.h"

struct ssl_srv_conf;

struct ssl_srv_opts {
    bool legacy_rsa_suite = false;
};

// cert_pem: the server's certificate, then any intermediate certificates;
// key_pem: its private key, unencrypted (may be the same file). Null with
// errp filled, naming the file and the reason, when a file cannot be read
// (missing, a directory, empty, no PEM certificate or key in it, a key that
// needs a passphrase) or the key does not belong to the certificate.
[[nodiscard]] ssl_srv_conf* ssl_srv_conf_new(const char* cert_pem, const char* key_pem, const ssl_srv_opts& opts,
                                             vperror* errp);
[[nodiscard]] inline ssl_srv_conf* ssl_srv_conf_new(const char* cert_pem, const char* key_pem, vperror* errp) {
    return ssl_srv_conf_new(cert_pem, key_pem, ssl_srv_opts{}, errp);
}
void ssl_srv_conf_free(ssl_srv_conf* conf);

// Runs the server handshake on an attached connection within timeout_ms.
// 0, or -1 with errp filled (the connection is left for the caller to close).
[[nodiscard]] int ssl_srv_accept(ssl_srv_conf* conf, net_conn* conn, int timeout_ms, vperror* errp);
