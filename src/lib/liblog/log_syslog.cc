// The syslog sink: one message per line over UDP or TCP, connected at the
// first line and reconnected once when a send fails.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "liblog/log_impl.h"

namespace qzlog {
namespace {

constexpr int kFacilityUser = 1 << 3;

// The host name, taken once per process.
const std::string& host_name() {
    static const std::string name = [] {
        char buf[256] = {};
        if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
        std::string n(buf);
        return (n.empty() || n == "(none)") ? std::string("unknown") : n;
    }();
    return name;
}

int syslog_open(const std::string& host, const std::string& port, bool tcp) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    const char* service = !port.empty() ? port.c_str() : (tcp ? "syslog-conn" : "syslog");
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), service, &hints, &res) != 0 || !res) {
        std::fprintf(stderr, "failed to resolve name %s port %s\n", host.c_str(), service);
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, &freeaddrinfo);
    for (int attempt = 0; attempt < (tcp ? 2 : 1); ++attempt) {
        unique_fd s(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol));
        if (s && ::connect(s.get(), res->ai_addr, res->ai_addrlen) == 0) return s.release();
    }
    std::fprintf(stderr, "failed to connect to %s port %s\n", host.c_str(), service);
    return -1;
}

}  // namespace

bool parse_url(std::string_view text, url_parts& out) {
    out = url_parts{};
    // scheme "://" [user[":"password]"@"] host-or-[v6] [":"port] [path]
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0 || text.size() >= kUrlSize) return false;
    out.scheme = text.substr(0, sep);
    std::string_view rest = text.substr(sep + 3);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    out.path = slash != std::string_view::npos ? rest.substr(slash) : "/";  // as the device-URL parser gives it
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        const auto colon = info.find(':');
        out.user = info.substr(0, colon);
        if (colon != std::string_view::npos) out.password = info.substr(colon + 1);
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        out.host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && (after[0] != ':' || after.size() == 1)) return false;
        if (!after.empty()) port = after.substr(1);
    } else {
        const auto colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    // A sink needs a host; a port must fit 16 bits, never wrap into another.
    if (out.host.empty()) return false;
    if (!port.empty()) {
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) return false;
        }
        if (value != 0) out.port = std::to_string(value);
    }
    return true;
}

int net_sink::open(const char* url_text, log2_ctx* ctx) {
    url_parts parts;
    if (!url_text || std::strlen(url_text) >= kUrlSize || !parse_url(url_text, parts)) {
        log2_printf(ctx, LOG2_DBG, "tag", __FILE__, __LINE__, __func__, "url_parser %s failed\n",
                    url_text ? url_text : "(null)");
        return -1;
    }
    close();
    // Keep the URL for messages, without a password that may be in it.
    url = parts.scheme + "://" + parts.host + (parts.port.empty() ? "" : ":" + parts.port) + parts.path;
    host = parts.host;
    port = parts.port;
    tcp = parts.scheme == "tcp";
    state = 1;
    return 0;
}

int net_sink::connect() {
    sock.reset(syslog_open(host, port, tcp));
    if (!sock) return -1;
    state = 2;
    return 0;
}

bool net_sink::send_text(std::string_view text) {
    if (!sock) return false;
    // MSG_NOSIGNAL: a TCP server that went away must not end the process
    // with SIGPIPE; the failed send is handled by reconnecting.
    ssize_t n = ::send(sock.get(), text.data(), text.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(text.size());
}

void net_sink::write(int level, uint32_t flags, const char* tag, std::string_view line) {
    if (state == 0) return;
    if (state == 1 && connect() != 0) {
        std::fprintf(stderr, "syslog_write %s err\n", url.c_str());
        return;
    }
    const level_info* info = level_of(level);
    int severity = info ? info->severity : 7;

    // The classic syslog time: "Mmm dd hh:mm:ss", the 15 characters after
    // the weekday of the C date text.
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    char date[32] = {};
    asctime_r(&t, date);

    std::size_t strip = (flags & LOG2_F_TIME) ? 9 : (flags & LOG2_F_TIME_MS) ? 13 : 0;
    line.remove_prefix(std::min(strip, line.size()));

    fixed_text<kLineSize> text;
    text.appendf("<%d>%.15s %.32s %.64s[%d]: %.*s", kFacilityUser + severity, date + 4, host_name().c_str(),
                 tag ? tag : "<someone>", static_cast<int>(getpid()), static_cast<int>(std::min<std::size_t>(line.size(), 800)),
                 line.data());
    // The terminating NUL goes too: it ends the message on a TCP stream.
    std::string_view with_nul(text.c_str(), text.size() + 1);
    if (send_text(with_nul)) return;
    sock.reset();
    state = 1;
    if (connect() == 0 && send_text(with_nul)) return;
    std::fprintf(stderr, "syslog_write %s err\n", url.c_str());
}

}  // namespace qzlog
