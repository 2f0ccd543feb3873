// Proxy settings and the HTTP CONNECT, SOCKS4/4a and SOCKS5 handshakes.
#include "libnet/proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libconf/ini.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"

namespace {

constexpr const char* kTag = "net";
using clock_type = std::chrono::steady_clock;

// Size of the HTTP CONNECT request (request line, Host, authorisation).
constexpr std::size_t kHttpRequestMax = 4096;

// Comparing sizes first matters: std::equal walks only the length of a, so b must have at least as
// many characters. The unsigned char casts keep bytes above 0x7F in the range std::tolower
// accepts.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string masked(std::string_view url) {
    std::array<char, URL_BUF_SIZE> out{};
    return url_mask_secrets(url, out);
}

// Fills info from a proxy URL; `what` is the refusal format ("proxy url [%s]
// invalid", "env url [%s] invalid").
int fill_from_url(std::string_view url, const char* what, proxy_info* info, vperror* errp) {
    // The parser ends the user information at the last "@" of the
    // authority and decodes user and password ("p%40ss" is "p@ss").
    str_url_buf b;
    // Nothing is written to info until the parse has succeeded. The refusal text goes through
    // proxy_log_url, so the raw URL never reaches the error message.
    if (url_parser_imp(&b.url, url) != 0) {
        VPERROR_SET(errp, QZ_ERR_PARAM, what, proxy_log_url(url).c_str());
        return -1;
    }
    // These copies have to come before the wipe of b.buf below. The fields type and resolve_remote
    // are not set here; conf_proxy_get derives them from protocol.
    info->protocol = b.url.protocol;
    info->host = b.url.host;
    info->port = b.url.port;
    info->user = b.url.user;
    info->password = b.url.passwd;
    std::fill(std::begin(b.buf), std::end(b.buf), '\0');  // held the password
    return 0;
}

bool is_ipv6_literal(const std::string& host) {
    in6_addr a{};
    return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// Turns each three bytes into four characters of six bits. For example "a:b" is 0x613A62, which
// splits into 24, 19, 41 and 34 and gives "YTpi". Empty input gives an empty string.
std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would
    // wrap round for inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                           static_cast<uint8_t>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over. They are shifted to the top of the group and the missing
    // characters become "=": the single byte "M" (0x4D) gives 19 and 16, so "TQ==".
    if (i < in.size()) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Returns -1 for a character that is not a hex digit, which conf_proxy_load uses to check a stored
// password before decoding it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every byte except the unreserved ones as %XX, so that the text parses back
// to the same user or password.
std::string escape_userinfo(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps c >> 4 within 0 to 15 for bytes above 0x7F, and keeps the
    // std::isalnum argument valid. "@" (0x40) becomes "%40".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// ---- Handshake I/O: every read and write within the handshake's deadline ----

class handshake_io {
public:
    // The deadline is fixed once, here, and shared by every later read and write, so a proxy that
    // answers one byte at a time cannot stretch the handshake. A timeout of zero or less counts as
    // 1 ms. The connection is borrowed, not owned, and must outlive this object.
    handshake_io(net_conn* conn, int timeout_ms)
        : conn_(conn), deadline_(clock_type::now() + std::chrono::milliseconds(std::max(timeout_ms, 1))) {}

    // Bytes read (fewer than n when the proxy stopped, closed or ran out of
    // time), or -1.
    int64_t read(void* buf, size_t n) {
        // In-memory connections bypass the deadline and go straight to net_read.
        if (conn_->type == NET_CONN_MEM) return net_read(conn_, buf, n);
        const int left = remaining();
        // An expired deadline is reported as 0 bytes, which callers treat like any other short
        // read, since they compare the result with the exact length they need.
        if (left <= 0) return 0;
        return net_sock_read_timeout(conn_, buf, n, left);
    }
    // True only if the whole buffer was written; a partial write counts as failure, because the
    // handshakes have no way to resume a half-sent message.
    bool write(std::string_view data) {
        if (conn_->type == NET_CONN_MEM) return net_write(conn_, data.data(), data.size()) == int64_t(data.size());
        const int left = remaining();
        return left > 0 && net_sock_write_timeout(conn_, data.data(), data.size(), left) == int64_t(data.size());
    }

private:
    // Rounded up: 0 or less only once the deadline has passed.
    int remaining() const {
        // With 0.4 ms left this gives 1, so the last fraction of a millisecond is still usable;
        // plain truncation would give 0 and end the handshake early.
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock_type::now()).count());
    }
    net_conn* conn_;
    clock_type::time_point deadline_;
};

// Makes bytes from the proxy fit for a log line: each unprintable one becomes ".", so the length
// stays the same.
std::string printable(const char* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += std::isprint(static_cast<unsigned char>(p[i])) ? p[i] : '.';
    return s;
}

// Sends one CONNECT request, checks the status line, then reads up to the end of the reply
// headers. On success the next byte on the connection belongs to the tunnel.
int proxy_http_init(handshake_io& io, const proxy_info& info, const std::string& host, int port, vperror* errp) {
    LOGV(kTag, "proxy_http_init ==>\n");
    // Two or more colons mean an IPv6 address, which needs brackets to keep the port apart: "::1"
    // with port 443 becomes "[::1]:443".
    const std::string target =
        std::count(host.begin(), host.end(), ':') >= 2 ? "[" + host + "]:" + std::to_string(port)
                                                        : host + ":" + std::to_string(port);
    // Kept apart from request so that the log line below can show the request without the
    // authorisation header.
    const std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    std::string request = head;
    if (!info.user.empty()) {
        // Never logged: the line carries the password.
        request += "Proxy-Authorization: Basic " + base64(info.user + ":" + info.password) + "\r\n";
    }
    request += "\r\n";
    if (request.size() > kHttpRequestMax) {
        // Overwriting the characters leaves the size unchanged, so the message that follows can
        // still report request.size().
        std::fill(request.begin(), request.end(), '\0');
        VPERROR_SET(errp, QZ_ERR_PARAM, "proxy request of %zu bytes exceeds %zu bytes", request.size(),
                    kHttpRequestMax);
        return -1;
    }
    LOGV(kTag, "[%s]\n", head.c_str());
    const bool sent = io.write(request);
    // Wiped whether or not the write succeeded, and before either return, because the encoded
    // credentials can be turned straight back into the password.
    std::fill(request.begin(), request.end(), '\0');
    if (!sent) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "proxy send error");
        return -1;
    }

    // Twelve bytes are exactly "HTTP/1.1 200", enough to judge the reply. There is no terminator,
    // so the array may only be handled together with its length.
    char status[12];
    const int64_t got = io.read(status, sizeof status);
    LOGV(kTag, "ret=%d\n", static_cast<int>(got));
    if (got != static_cast<int64_t>(sizeof status)) {
        LOGD(kTag, "net_read ret=%d !=12 error\n", static_cast<int>(got));
        VPERROR_SET(errp, QZ_ERR_FAIL, "proxy recv len error");
        return -1;
    }
    // "HTTP/x.y NNN": anything else is not an HTTP reply.
    const bool shaped = std::memcmp(status, "HTTP/", 5) == 0 && status[8] == ' ' &&
                        std::isdigit(static_cast<unsigned char>(status[9])) &&
                        std::isdigit(static_cast<unsigned char>(status[10])) &&
                        std::isdigit(static_cast<unsigned char>(status[11]));
    // Any 2xx status opens the tunnel. Only a well-formed 4xx is reported as a user or password
    // error; other statuses and malformed replies get the general message.
    if (!shaped || status[9] != '2') {
        LOGD(kTag, "net_read [%s] buf[9]=%c !=2 error\n", printable(status, sizeof status).c_str(),
             std::isprint(static_cast<unsigned char>(status[9])) ? status[9] : '.');
        VPERROR_SET(errp, QZ_ERR_FAIL,
                    shaped && status[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
        return -1;
    }
    // The rest of the header block, a byte at a time so that nothing of the
    // tunnel behind it is consumed; it ends with an empty line.
    bool line_start = false;
    // Starts at 12 so that the status bytes already read count towards PROXY_HTTP_HEADER_MAX. The
    // limit stops a proxy that never sends an empty line.
    for (std::size_t n = sizeof status;; ++n) {
        if (n >= PROXY_HTTP_HEADER_MAX) {
            VPERROR_SET(errp, QZ_ERR_FAIL, "proxy read return error: reply headers longer than %zu bytes",
                        PROXY_HTTP_HEADER_MAX);
            return -1;
        }
        char c;
        if (io.read(&c, 1) != 1) {
            VPERROR_SET(errp, QZ_ERR_FAIL, "proxy read return error");
            return -1;
        }
        // Skipping "\r" without touching line_start lets both "\r\n\r\n" and "\n\n" end the block:
        // the first "\n" sets the flag and the second, with no other character between them,
        // breaks out.
        if (c == '\r') continue;
        if (c == '\n') {
            if (line_start) break;
            line_start = true;
        } else {
            line_start = false;
        }
    }
    LOGD(kTag, "proxy init ok!!\n");
    return 0;
}

// Chooses between plain SOCKS4, which carries an IPv4 address, and SOCKS4a, which carries the host
// name for the proxy to resolve, then sends a single request and reads a single reply.
int proxy_sock4_init(handshake_io& io, const proxy_info& info, const std::string& host, int port, vperror* errp) {
    LOGV(kTag, "proxy_sock4_init ==>\n");
    in_addr addr{};
    bool by_name = false;
    if (is_ipv6_literal(host)) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "SOCK4 does not support IPv6");
        return -1;
    }
    if (inet_pton(AF_INET, host.c_str(), &addr) == 1) {
        // An address needs no resolving, by either side.
    } else if (info.resolve_remote) {
        by_name = true;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
            VPERROR_SET(errp, QZ_ERR_PARAM, "addrinfo_addr %s error", host.c_str());
            return -1;
        }
        // Owns the result list from here on, so the early return below frees it too. The address
        // is copied out of the list before the owner goes out of scope.
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
        // SOCKS4 carries IPv4 only: take the first IPv4 address there is.
        const addrinfo* v4 = res;
        while (v4 != nullptr && v4->ai_family != AF_INET) v4 = v4->ai_next;
        if (v4 == nullptr) {
            VPERROR_SET(errp, QZ_ERR_FAIL, "SOCK4 does not support IPv6");
            return -1;
        }
        addr = reinterpret_cast<const sockaddr_in*>(v4->ai_addr)->sin_addr;
    }
    if (!by_name) {
        LOGV(kTag, "hostaddr=%x\n", ntohl(addr.s_addr));
        // INADDR_NONE is the all-ones address 255.255.255.255. It is not sent as an address; the
        // host text goes in SOCKS4a form instead.
        by_name = addr.s_addr == INADDR_NONE;
    }

    std::string req;
    // Version 4, command 1 (connect), then the port with its high byte first: 443 is 0x01BB and
    // goes out as 01 BB.
    req += '\x04';
    req += '\x01';
    req += static_cast<char>((port >> 8) & 0xff);
    req += static_cast<char>(port & 0xff);
    if (by_name) {
        // SOCKS4a: address 0.0.0.1 and the name after the user id.
        LOGV(kTag, "use socks4a\n");
        // The explicit length is needed because the text starts with a zero byte, which would
        // otherwise make an empty string.
        req += std::string("\0\0\0\x01", 4);
    } else {
        req.append(reinterpret_cast<const char*>(&addr.s_addr), 4);
    }
    req += info.user;
    // The terminator is sent even when the user is empty, since the proxy finds the end of the
    // field by it.
    req += '\0';
    if (by_name) {
        req += host;
        req += '\0';
    }
    if (!io.write(req)) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "proxy send error");
        return -1;
    }
    // All eight bytes are read although only the first two are checked; leaving the other six
    // unread would put them in front of the tunnel's data. 0x5A means the request was granted.
    unsigned char reply[8];
    const int64_t got = io.read(reply, sizeof reply);
    if (got != static_cast<int64_t>(sizeof reply) || reply[0] != 0x00 || reply[1] != 0x5A) {
        LOGD(kTag, "ret=%d error\n", static_cast<int>(got));
        VPERROR_SET(errp, QZ_ERR_FAIL, "proxy read return error");
        return -1;
    }
    return 0;
}

// Returns nullptr for codes outside 1 to 8, which tells proxy_sock5_init to report the bare
// number.
const char* socks5_reply_text(unsigned code) {
    switch (code) {
        case 1: return "General SOCKS server failure!";
        case 2: return "Connection not allowed by ruleset!";
        case 3: return "Network unreachable!";
        case 4: return "Host unreachable!";
        case 5: return "Connection refused!";
        case 6: return "TTL (packet time to live) expired!";
        case 7: return "SOCKS Command not supported!";
        case 8: return "Address type not supported!";
        default: return nullptr;
    }
}

// Runs up to three exchanges: method choice, optional user and password, and the connect request.
// The credentials and destination are checked first, so input that cannot be encoded fails before
// anything is sent.
int proxy_sock5_init(handshake_io& io, const proxy_info& info, const std::string& host, int port, vperror* errp) {
    LOGV(kTag, "=>\n");
    constexpr std::size_t kField = 255;  // one length byte (RFC 1928, RFC 1929)
    if (info.user.size() > kField || info.password.size() > kField) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "proxy user name or password longer than %zu bytes", kField);
        return -1;
    }
    in_addr a4{};
    in6_addr a6{};
    // Holds address type, address and port as they go into the connect request. Host "abc" with
    // port 80 becomes 03 03 61 62 63 00 50: type, length, name, port. Literal addresses have a
    // fixed size and so carry no length byte.
    std::string dest;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        dest += '\x01';
        dest.append(reinterpret_cast<const char*>(&a4), 4);
    } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        dest += '\x04';
        dest.append(reinterpret_cast<const char*>(&a6), 16);
    } else {
        if (host.empty() || host.size() > kField) {
            VPERROR_SET(errp, QZ_ERR_PARAM, "target host name of %zu bytes does not fit SOCKS5 (1 to %zu)", host.size(),
                        kField);
            return -1;
        }
        dest += '\x03';
        dest += static_cast<char>(host.size());
        dest += host;
    }
    dest += static_cast<char>((port >> 8) & 0xff);
    dest += static_cast<char>(port & 0xff);

    const bool with_user = !info.user.empty();
    // Version 5, the number of methods, then the methods: 0 is no authentication and 2 is user and
    // password. The latter is offered only when there is a user. Explicit lengths keep the zero
    // bytes in the views.
    if (!io.write(with_user ? std::string_view("\x05\x02\x00\x02", 4) : std::string_view("\x05\x01\x00", 3))) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "proxy send error");
        return -1;
    }
    unsigned char m[2] = {0, 0};
    int64_t got = io.read(m, 2);
    // Only a method that was offered is acceptable.
    if (got != 2 || m[0] != 0x05 || m[1] == 0xFF || !(m[1] == 0x00 || (with_user && m[1] == 0x02))) {
        LOGD(kTag, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", static_cast<int>(got), m[0], m[1]);
        VPERROR_SET(errp, QZ_ERR_PARAM, "Proxy read return error");
        return -1;
    }
    if (m[1] == 0x02) {
        std::string auth;
        // This exchange has its own version number, 1, not 5. Both lengths fit in one byte thanks
        // to the check at the top, and an empty password is sent as length 0.
        auth += '\x01';
        auth += static_cast<char>(info.user.size());
        auth += info.user;
        auth += static_cast<char>(info.password.size());
        auth += info.password;
        const bool sent = io.write(auth);
        std::fill(auth.begin(), auth.end(), '\0');
        if (!sent) {
            VPERROR_SET(errp, QZ_ERR_FAIL, "proxy send error");
            return -1;
        }
        unsigned char r[2] = {0, 0xff};
        if (io.read(r, 2) != 2 || r[1] != 0x00) {
            VPERROR_SET(errp, QZ_ERR_PARAM, "Proxy password or user name error");
            return -1;
        }
    }

    std::string req("\x05\x01\x00", 3);
    req += dest;
    if (!io.write(req)) {
        VPERROR_SET(errp, QZ_ERR_FAIL, "proxy send error");
        return -1;
    }
    unsigned char rep[4] = {0, 0, 0, 0};
    got = io.read(rep, 4);
    // The bound address is of no use here but must be read to its last byte, or its remainder
    // would be taken for tunnel data.
    if (got == 4 && rep[0] == 0x05 && rep[1] == 0x00) {
        // The bound address follows; its length depends on its type.
        std::size_t rest = 0;
        switch (rep[3]) {
            // Four address bytes plus two port bytes; the IPv6 case below is 16 plus 2.
            case 0x01: rest = 6; break;
            case 0x04: rest = 18; break;
            case 0x03: {
                unsigned char len = 0;
                if (io.read(&len, 1) != 1) {
                    VPERROR_SET(errp, QZ_ERR_FAIL, "proxy recv len error");
                    return -1;
                }
                // The length byte counts only the name, so two more bytes are added for the port:
                // a 10-byte name leaves 12 to read. The maximum, 255 + 2 = 257, fits in bound.
                rest = std::size_t(len) + 2;
                break;
            }
            default:
                // Its length is unknown, so the stream cannot be trusted after it.
                VPERROR_SET(errp, QZ_ERR_FAIL, "proxy reply address type 0x%x unsupported", rep[3]);
                return -1;
        }
        unsigned char bound[257 + 2];
        if (io.read(bound, rest) != static_cast<int64_t>(rest)) {
            VPERROR_SET(errp, QZ_ERR_FAIL, "proxy recv len error");
            return -1;
        }
        return 0;
    }
    // Two bytes are enough to hold the reply code, so a proxy that closes right after refusing
    // still gets its reason reported below.
    if (got < 2 || rep[0] != 0x05) {
        LOGD(kTag, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", static_cast<int>(got), rep[0], rep[1]);
        VPERROR_SET(errp, QZ_ERR_FAIL, "Proxy read return error");
        return -1;
    }
    if (const char* text = socks5_reply_text(rep[1]))
        VPERROR_SET(errp, QZ_ERR_FAIL, "%s", text);
    else
        VPERROR_SET(errp, QZ_ERR_FAIL, "proxy unkown error: %d", rep[1]);
    return -1;
}

}  // namespace

std::string proxy_log_url(std::string_view url) {
    return masked(url);
}

// Both "socks4" and "socks4a" give PROXY_SOCKS4; the difference lives in resolve_remote, which
// callers set from the protocol text. The error quotes at most PROXY_PROTOCOL_MAX bytes of an
// unknown name.
int conf_proxy_2_id(std::string_view protocol, vperror* errp) {
    if (iequals(protocol, "http")) return PROXY_HTTP;
    if (iequals(protocol, "socks4") || iequals(protocol, "socks4a")) return PROXY_SOCKS4;
    if (iequals(protocol, "socks5")) return PROXY_SOCKS5;
    const std::string p(protocol.substr(0, std::min<std::size_t>(protocol.size(), PROXY_PROTOCOL_MAX)));
    VPERROR_SET(errp, QZ_ERR_PARAM, "proxy protocol [%s] Unsupported", p.c_str());
    return -1;
}

// Reads one named section into info and, if url is not null, also builds the matching proxy URL.
// That URL contains the password in escaped form, so callers must mask it before logging and wipe
// it afterwards.
int conf_proxy_load(std::string_view file, std::string_view name, proxy_info* info, std::string* url,
                    vperror* errp) {
    const std::string path(file);
    const std::string section(name);
    conf_ptr store(conf_load(path));
    if (!store) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "conf_load [%s] failed", path.c_str());
        return -1;
    }
    if (!conf_section_exists(store.get(), section)) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "proxy name [%s] does not exist", section.c_str());
        return -1;
    }
    *info = proxy_info{};
    info->protocol = std::string(conf_get_str(store.get(), section, "proto", "")).substr(0, PROXY_PROTOCOL_MAX);
    info->host = conf_get_str(store.get(), section, "ip", "");
    info->port = conf_get_int(store.get(), section, "port", 0);
    info->user = conf_get_str(store.get(), section, "user", "");
    const std::string_view pwd = conf_get_str(store.get(), section, "pwd", "");
    // The password is stored as pairs of hex digits. Checking for an even length and valid digits
    // here is what lets the decoding loop read pwd[i + 1] and use hex_value without further tests.
    // An empty value passes and means no password.
    if (pwd.size() % 2 != 0 ||
        std::any_of(pwd.begin(), pwd.end(), [](char c) { return hex_value(c) < 0; })) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "proxy pwd [%s] invalid", std::string(pwd.size(), '*').c_str());
        return -1;
    }
    info->password.clear();
    // Two digits make one byte: "70617373" decodes to "pass", the first pair being 7 * 16 + 0 =
    // 112, "p".
    for (std::size_t i = 0; i < pwd.size(); i += 2)
        info->password += static_cast<char>(hex_value(pwd[i]) * 16 + hex_value(pwd[i + 1]));
    // An unknown protocol is not an error at this point: the type becomes PROXY_NONE and no
    // message is set. conf_proxy_get checks the protocol again and refuses it there.
    const int type = conf_proxy_2_id(info->protocol, nullptr);
    info->type = type < 0 ? PROXY_NONE : type;
    info->resolve_remote = iequals(info->protocol, "socks4a");

    if (url != nullptr) {
        const std::string hostpart = info->host.find(':') != std::string::npos ? "[" + info->host + "]" : info->host;
        // Credentials go into the URL only when both parts are present; with just one of them the
        // URL has neither, though info keeps what was read.
        if (!info->user.empty() && !info->password.empty())
            *url = info->protocol + "://" + escape_userinfo(info->user) + ":" + escape_userinfo(info->password) +
                   "@" + hostpart + ":" + std::to_string(info->port);
        else
            *url = info->protocol + "://" + hostpart + ":" + std::to_string(info->port);
    }
    return 0;
}

// Takes the first source available: URL, then named section, then environment. Returns 0 with info
// filled and checked, 1 when no proxy is configured at all, and -1 on error. A source that is
// present but invalid is an error and does not fall through to the next one.
int conf_proxy_get(std::string_view proxy_url, std::string_view proxy_name, proxy_info* info, vperror* errp) {
    *info = proxy_info{};
    // A "proxy" value holding a URL (as saved sessions may) is a proxy URL.
    if (proxy_url.empty() && proxy_name.find("://") != std::string_view::npos) std::swap(proxy_url, proxy_name);
    if (!proxy_url.empty()) {
        if (fill_from_url(proxy_url, "proxy url [%s] invalid", info, errp) != 0) return -1;
    } else if (!proxy_name.empty()) {
        const char* file = std::getenv("QZ_PROXY_FILE");
        if (file == nullptr || *file == '\0') {
            VPERROR_SET(errp, QZ_ERR_PARAM, "%%QZ_ENV_PROXY_FILE%% Is NULL");
            return -1;
        }
        std::string url;
        if (conf_proxy_load(file, proxy_name, info, &url, errp) != 0) return -1;
        LOGD(kTag, "use proxy=%.*s [%s]\n", static_cast<int>(proxy_name.size()), proxy_name.data(),
             masked(url).c_str());
        std::fill(url.begin(), url.end(), '\0');
    } else {
        // http_proxy first; all_proxy (the usual place of a SOCKS proxy for
        // every protocol) when it is not set.
        const char* var = "http_proxy";
        const char* env = std::getenv(var);
        // var is reassigned inside the call so that the log line below names the variable actually
        // used. A variable set to an empty string counts as not set.
        if (env == nullptr || *env == '\0') env = std::getenv(var = "all_proxy");
        if (env == nullptr || *env == '\0') return 1;
        if (fill_from_url(env, "env url [%s] invalid", info, errp) != 0) return -1;
        LOGD(kTag, "use %s=%s\n", var, proxy_log_url(env).c_str());
    }

    // All three sources meet here, so the limits below hold for every proxy_info returned with 0,
    // however it was supplied.
    const int type = conf_proxy_2_id(info->protocol, errp);
    if (type < 0) {
        LOGE(kTag, "proxy protocol [%s] Unsupported\n", info->protocol.substr(0, PROXY_PROTOCOL_MAX).c_str());
        return -1;
    }
    info->type = type;
    info->resolve_remote = iequals(info->protocol, "socks4a");
    if (info->host.empty()) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "proxy ip is empty");
        return -1;
    }
    if (info->host.size() > PROXY_HOST_MAX) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "proxy ip is longer than %zu bytes", PROXY_HOST_MAX);
        return -1;
    }
    // Zero is also what conf_proxy_load stores when the section has no port, hence the separate
    // message for a missing port.
    if (info->port == 0) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "proxy port is empty");
        return -1;
    }
    if (info->port < 0 || info->port > 65535) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "proxy port %d is out of range (1 to 65535)", info->port);
        return -1;
    }
    if (info->user.size() > PROXY_USER_MAX || info->password.size() > PROXY_USER_MAX) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "proxy user or password is longer than %zu bytes", PROXY_USER_MAX);
        return -1;
    }
    return 0;
}

// Expects conn to be connected to the proxy already. host and port name the final target, not the
// proxy. Returns 0 once the tunnel is open, otherwise -1 with errp set.
int proxy_handshake(net_conn* conn, const proxy_info& info, std::string_view host, int port, int timeout_ms,
                    vperror* errp) {
    // The time limit starts running here and covers the whole exchange, whichever protocol
    // follows.
    handshake_io io(conn, timeout_ms);
    const std::string target(host);
    switch (info.type) {
        case PROXY_HTTP: return proxy_http_init(io, info, target, port, errp);
        case PROXY_SOCKS4: return proxy_sock4_init(io, info, target, port, errp);
        case PROXY_SOCKS5: return proxy_sock5_init(io, info, target, port, errp);
        default:
            VPERROR_SET(errp, QZ_ERR_FAIL, "Unsupported proxy type=%d", info.type);
            return -1;
    }
}

// Connects to the proxy, runs the handshake for the real target and returns the socket ready for
// the tunnel's data, or an empty net_fd on failure.
net_fd proxy_tcp_connect(std::string_view host, int port, const net_opts& opts, vperror* errp) {
    LOGV(kTag, "==>\n");
    net_opts direct = opts;
    // Clears the proxy settings in a copy, so that the connection to the proxy is not itself asked
    // to go through a proxy; opts stays intact for the handshake.
    direct.proxy = proxy_info{};
    net_fd fd = sock_tcp_connect(opts.proxy.host, opts.proxy.port, direct, errp);
    if (!fd) {
        LOGD(kTag, "connect proxy server %s:%d failed\n", opts.proxy.host.c_str(), opts.proxy.port);
        return {};
    }
    LOGD(kTag, "connect proxy ip=%s port=%d ok!\n", opts.proxy.host.c_str(), opts.proxy.port);
    net_conn conn;
    // The socket moves into a temporary net_conn because the handshake works on one; abort_ops
    // goes along so that the owner's stop request applies during the handshake too.
    conn.socket = std::move(fd);
    conn.abort_ops = opts.abort_ops;
    // The handshake gets the full connect_timeout, counted from now; time already spent on the TCP
    // connection is not deducted.
    if (proxy_handshake(&conn, opts.proxy, host, port, opts.connect_timeout, errp) != 0) {
        // The owner's stop request, not the proxy, ended the handshake.
        if (conn.err.code == QZ_ERR_CANCELLED) VPERROR_SET(errp, QZ_ERR_ABORTED, "connection aborted");
        return {};
    }
    // Ownership leaves conn through release(), so the caller's net_fd is the sole owner when conn
    // goes out of scope.
    return net_fd(conn.socket.release());
}
