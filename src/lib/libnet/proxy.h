// Proxies: which proxy a connection goes through, and the handshake that
// turns a socket connected to the proxy into one that carries the
// connection's own traffic (HTTP CONNECT, SOCKS4/4a, SOCKS5 with RFC 1929
// user/password).
//
// Which proxy (conf_proxy_get), first match wins:
//   1. a proxy URL ("proxy_url" of the connection URL, decoded; or a "proxy"
//      value that is a URL): scheme = protocol, host, port, user, password
//      (user and password may be %XX-escaped);
//   2. a proxy name ("proxy"): a section of the INI file $QZ_PROXY_FILE
//      with the keys proto, ip, port, user and pwd (hex digits, two a byte);
//   3. the environment variable http_proxy, a proxy URL, or when it is
//      unset or empty all_proxy;
//   4. none.
// Protocols: "http" (1), "socks4" (2), "socks4a" (2, the proxy resolves the
// target name), "socks5" (3); letter case is ignored.
//
// Proxy replies are untrusted: every read of a handshake is bounded by the
// time left of the connect time-out, the HTTP header block by
// PROXY_HTTP_HEADER_MAX bytes, and a short, oversized or malformed reply
// ends the handshake with an error (never a wait past the time-out).
//
// Secrets: the proxy password, the Proxy-Authorization line and the decoded
// pwd value never reach a log line or an error record.
//
// Nothing is cached: the settings are read again at every call. No shared
// state; any thread. Log tag "net".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "libnet/net.h"

// Longest HTTP reply header block accepted from a proxy.
inline constexpr std::size_t PROXY_HTTP_HEADER_MAX = 16384;

// Fills info with the proxy that applies. 0 when a proxy was set up, 1 when
// none applies (info.type PROXY_NONE), -1 with errp filled: -2 "proxy url
// [%s] invalid", "%QZ_ENV_PROXY_FILE% Is NULL", "env url [%s] invalid",
// "proxy protocol [%s] Unsupported", "proxy ip is empty", "proxy port is
// empty", or the failure of conf_proxy_load. Shown URLs are masked.
[[nodiscard]] int conf_proxy_get(std::string_view proxy_url, std::string_view proxy_name, proxy_info* info,
                                 vperror* errp);

// Reads the proxy `name` from the settings file into info and builds its URL
// ("%s://%s:%s@%s:%d" with user and password %XX-escaped when both are
// present, else "%s://%s:%d"). 0, or -1 with errp filled: -2 "conf_load [%s]
// failed", "proxy name [%s] does not exist", "proxy pwd [%s] invalid" (the
// value shown as asterisks), or a value longer than its limit. url may be
// null.
[[nodiscard]] int conf_proxy_load(std::string_view file, std::string_view name, proxy_info* info, std::string* url,
                                  vperror* errp);

// Log form of a proxy URL: the password masked, also one holding a raw "@".
std::string proxy_log_url(std::string_view url);

// Proxy type of a protocol name, or -1 with -2 "proxy protocol [%s]
// Unsupported".
[[nodiscard]] int conf_proxy_2_id(std::string_view protocol, vperror* errp);

// Connects to the proxy of opts (opts.proxy, connect time-out, abort ops) and
// runs its handshake for host:port. The connected socket, or an empty one
// with errp filled.
[[nodiscard]] net_fd proxy_tcp_connect(std::string_view host, int port, const net_opts& opts, vperror* errp);

// The handshake alone, on a connection to the proxy (a socket, or a memory
// loopback holding the proxy's replies): reads and writes through conn, all
// of it within timeout_ms. 0, or -1 with errp filled (messages as listed in
// the README's "Network connections").
[[nodiscard]] int proxy_handshake(net_conn* conn, const proxy_info& info, std::string_view host, int port,
                                  int timeout_ms, vperror* errp);
