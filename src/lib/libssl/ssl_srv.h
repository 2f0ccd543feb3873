// TLS server side: the listener of a program that serves "qzps://"
// clients wraps each accepted connection in TLS here.
//
// Ownership: ssl_srv_conf_new loads the certificate and key once; the
// caller frees it with ssl_srv_conf_free after the last session has ended.
// ssl_srv_accept installs the session in the connection (tls, tls_read,
// tls_write, tls_close), so net_read, net_write and net_close work on it as
// on a client's TLS connection; net_close ends and frees it.
//
// Threads: a configuration may be used by several threads at once (one
// accept per connection); a connection by one thread at a time.
#pragma once

#include "libnet/net.h"

struct ssl_srv_conf;

// Null with errp filled when the files cannot be read or do not match.
[[nodiscard]] ssl_srv_conf* ssl_srv_conf_new(const char* cert_pem, const char* key_pem, vperror* errp);
void ssl_srv_conf_free(ssl_srv_conf* conf);

// Runs the server handshake on an attached connection within timeout_ms.
// 0, or -1 with errp filled (the connection is left for the caller to close).
[[nodiscard]] int ssl_srv_accept(ssl_srv_conf* conf, net_conn* conn, int timeout_ms, vperror* errp);
