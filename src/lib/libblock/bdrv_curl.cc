// The "curl" driver: files on HTTP(S), FTP(S), SCP and SFTP servers as
// read-only sources, through libcurl.
//
// The size is learnt once at open; every read is one byte-range transfer on
// the device's own easy handle (reused, so connections are kept alive).
// Reads of one device never run concurrently (the layer's rule), which is
// what an easy handle needs.
//
// Trust: TLS peers are verified against the trust store the rest of the
// program uses ($QZ_CA_FILE, which the client settings fill from their
// ca_file, else the system bundle), host names included; SSH peers against
// $HOME/.ssh/known_hosts (or the `known_hosts` parameter): a host key that is
// missing there or differs is refused. The SSH login key is libcurl's
// default ($HOME/.ssh/id_rsa) or the `ssh_key` parameter.
//
// A read answers exactly the bytes of its range or fails. Every HTTP answer
// is checked against its request before its first byte is taken: a 206 must
// name the range asked for (Content-Range) of an object of the size learnt
// at open; a 200 (the whole object) serves only a read from offset 0. A
// server that answers a range past 0 with the whole object cannot serve
// this driver at all, which the error code says (QZ_ERR_SEEK: retrying
// cannot help). On every protocol a transfer that brings fewer or more bytes
// than asked is an error, never data from the wrong offset.
//
// read_timeout bounds a stall, not a read: a transfer fails once no data
// has come for that long, however long a slow link takes for a large block.
//
// libcurl is loaded when the first URL is opened, not when the program
// starts: its library tree (TLS, SSH, LDAP, Kerberos, ...) took longer to
// load and set up than a whole small job. Without it URL sources are
// unavailable and everything else works.

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "libblock/block_drivers.h"
#include "libblock/http_answer.h"
#include "liblog/log2.h"
#include "libnet/proxy.h"
#include "libpal/string/url.h"

namespace {

constexpr const char* kTag = BD_LOG_TAG;

// libcurl's receive buffer. Its default (16 KiB) makes a 4 MiB range cost
// some 260 receive calls and write callbacks, which held a loopback HTTP read
// to two thirds of what curl(1) reaches. At 512 KiB it is ahead of curl(1);
// larger buffers gained nothing more.
constexpr long kReceiveBuffer = 512L * 1024;

// The libcurl entry points this driver calls, resolved at first use.
struct curl_lib {
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    CURLcode (*global_init)(long) = nullptr;
    void (*global_cleanup)() = nullptr;
    bool usable = false;
    std::string why;  // what failed, when not usable
};

template <class F>
bool sym(void* lib, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(lib, name));
    return *out != nullptr;
}

curl_lib& lib_state() {
    static curl_lib lib;
    return lib;
}

const curl_lib& library() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_lib& lib = lib_state();
        void* h = nullptr;
        for (const char* name : {"libcurl.so.4", "libcurl.so"}) {
            if ((h = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
            const char* why = dlerror();
            lib.why = why != nullptr ? why : name;
        }
        if (h == nullptr) return;
        if (!sym(h, "curl_easy_init", &lib.easy_init) || !sym(h, "curl_easy_cleanup", &lib.easy_cleanup) ||
            !sym(h, "curl_easy_setopt", &lib.easy_setopt) || !sym(h, "curl_easy_perform", &lib.easy_perform) ||
            !sym(h, "curl_easy_getinfo", &lib.easy_getinfo) || !sym(h, "curl_easy_strerror", &lib.easy_strerror) ||
            !sym(h, "curl_global_init", &lib.global_init) || !sym(h, "curl_global_cleanup", &lib.global_cleanup)) {
            lib.why = "libcurl lacks an entry point this program calls";
            return;
        }
        if (lib.global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
            lib.why = "curl_global_init failed";
            return;
        }
        lib.usable = true;
    });
    return lib_state();
}

// Protocol bits, libcurl's own values.
enum : long {
    kHttp = CURLPROTO_HTTP,
    kHttps = CURLPROTO_HTTPS,
    kFtp = CURLPROTO_FTP,
    kFtps = CURLPROTO_FTPS,
    kScp = CURLPROTO_SCP,
    kSftp = CURLPROTO_SFTP,
};

struct scheme {
    std::string_view prefix;
    long proto;
    bool secure;
};
constexpr std::array<scheme, 6> kSchemes{{
    {"ftp://", kFtp, false},
    {"ftps://", kFtps, true},
    {"http://", kHttp, false},
    {"https://", kHttps, true},
    {"scp://", kScp, true},
    {"sftp://", kSftp, true},
}};

// The parameters of the name that belong to this driver (and to the layer).
// They are not sent to an HTTP server with the rest of the query: they hold
// credentials (password, proxy_url) that are no business of that server.
constexpr std::array<std::string_view, 14> kOwnKeys{
    "connect_timeout", "read_timeout", "write_timeout", "username",    "password",    "cookie",  "ftpport",
    "debug",           "proxy",        "proxy_url",     "known_hosts", "ssh_key",     "sector_size", "vol_idx",
};

const scheme* scheme_of(std::string_view name) {
    for (const scheme& s : kSchemes) {
        if (name.size() < s.prefix.size()) continue;
        bool same = std::equal(s.prefix.begin(), s.prefix.end(), name.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        });
        if (same) return &s;
    }
    return nullptr;
}

struct easy_closer {
    void operator()(CURL* c) const { library().easy_cleanup(c); }
};
using easy_ptr = std::unique_ptr<CURL, easy_closer>;

// One read: where its bytes go and what it asked for, and the answer's
// status and headers as they arrive. The callbacks run inside libcurl, so
// nothing here allocates or throws; a fault the callbacks find ends the
// transfer and is reported from `fault`.
struct read_target {
    CURL* easy = nullptr;
    char* buf = nullptr;
    size_t cap = 0;  // bytes asked for
    size_t got = 0;
    int64_t skip = 0;   // bytes passed over first (SCP has no ranges: its reads start at 0)
    int64_t off = 0;    // offset of the range asked for
    int64_t fsize = 0;  // the object's size, learnt at open
    // Bytes past `cap` may come and are dropped (SCP, HTTP's whole object
    // read from 0); otherwise they make the answer wrong.
    bool cut_ok = false;
    bool checked = false;  // the answer's status and headers were checked
    http_head head;        // the last answer's, as far as it has come
    int fault_code = 0;    // set with `fault` when the answer is wrong
    char fault[512] = {};
};

struct curl_handle final : bdrv_handle {
    easy_ptr easy;
    proxy_info proxy;
    long connect_timeout = BD_CONNECT_TIMEOUT;
    long read_timeout = BD_READ_TIMEOUT;
    std::string url;  // what is requested: the name without the driver's parameters
    std::string cookie, username, password, ftpport, known_hosts, ssh_key, ca_file;
    int debug = 0;
    long proto = 0;
    bool secure = false;
    read_target target;
    char errbuf[CURL_ERROR_SIZE] = {};
};

curl_handle* ch(bdrv_handle* h) { return static_cast<curl_handle*>(h); }

void set_fault(read_target& t, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
void set_fault(read_target& t, int code, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(t.fault, sizeof t.fault, format, ap);
    va_end(ap);
    t.fault_code = code;
}

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
    http_head_line(static_cast<read_target*>(user)->head, std::string_view(data, size * nmemb));
    return size * nmemb;
}

// Whether the last answer was an HTTP one: by the scheme of the last
// request (a name may be redirected to another scheme), and for ftp:// by
// whether an HTTP proxy answered for the FTP server.
bool answer_is_http(const read_target& t) {
    const char* scheme = nullptr;
    if (library().easy_getinfo(t.easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr) return false;
    if (http_detail::iprefix(scheme, "http")) return true;
    return http_detail::iprefix(scheme, "ftp") && t.head.http;
}

// Checks the answer's status and range against the request, once, before
// any of its bytes is taken. False (and `fault` set) when it is not the
// range asked for.
bool check_answer(read_target& t) {
    t.checked = true;
    if (!answer_is_http(t)) return true;
    const auto first = static_cast<long long>(t.off);
    const auto last = static_cast<long long>(t.off + static_cast<int64_t>(t.cap) - 1);
    const auto size = static_cast<long long>(t.fsize);
    const http_head& head = t.head;
    if (head.status == 206) {
        http_byte_range r;
        if (!http_content_range(head.content_range, r)) {
            set_fault(t, QZ_ERR_FAIL, "asked for bytes %lld-%lld, the server answered 206 with %s%s%s", first, last,
                      head.content_range[0] != '\0' ? "Content-Range \"" : "no Content-Range", head.content_range,
                      head.content_range[0] != '\0' ? "\"" : "");
            return false;
        }
        if (r.first != first || r.last != last || (r.total >= 0 && r.total != t.fsize)) {
            set_fault(t, QZ_ERR_FAIL, "asked for bytes %lld-%lld/%lld, the server answered with %s", first, last,
                      size, head.content_range);
            return false;
        }
        return true;
    }
    if (head.status == 200) {
        if (t.off != 0) {
            set_fault(t, QZ_ERR_SEEK,
                      "the server does not serve byte ranges: asked for bytes %lld-%lld, it answered 200 with the "
                      "whole object",
                      first, last);
            return false;
        }
        if (head.content_length >= 0 && head.content_length != t.fsize) {
            set_fault(t, QZ_ERR_FAIL, "asked for bytes %lld-%lld/%lld, the server answered 200 with %lld bytes",
                      first, last, size, static_cast<long long>(head.content_length));
            return false;
        }
        t.cut_ok = true;  // the object from its start: its first bytes are the range
        return true;
    }
    set_fault(t, QZ_ERR_FAIL, "asked for bytes %lld-%lld, the server answered with status %ld", first, last,
              head.status);
    return false;
}

size_t on_data(char* data, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<read_target*>(user);
    if (!t->checked && !check_answer(*t)) return 0;
    size_t n = size * nmemb;
    size_t at = 0;
    if (t->skip > 0) {
        size_t pass = static_cast<size_t>(std::min<int64_t>(t->skip, static_cast<int64_t>(n)));
        t->skip -= static_cast<int64_t>(pass);
        at = pass;
    }
    size_t take = std::min(n - at, t->cap - t->got);
    if (take > 0) std::memcpy(t->buf + t->got, data + at, take);
    t->got += take;
    if (at + take == n) return n;
    // More than the range: the rest of an object read from its start is not
    // wanted; anything else says the answer is not the range.
    if (!t->cut_ok)
        set_fault(*t, QZ_ERR_FAIL, "asked for %zu bytes at offset %lld, the server sent more", t->cap,
                  static_cast<long long>(t->off));
    return 0;
}

// The size probes: header-only requests may still pass header text to the
// write function (FTP's "Content-Length: ..."), which is taken and dropped;
// a download is ended at its first byte.
size_t on_probe_headers(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }
size_t on_probe_data(char*, size_t, size_t, void*) { return 0; }

std::string trust_file() {
    const char* env = std::getenv("QZ_CA_FILE");
    return env != nullptr && *env != '\0' ? env : "/etc/ssl/certs/ca-certificates.crt";
}

// Applies everything but the per-transfer range and body handling.
bool apply_settings(curl_handle& h, CURL* c) {
    bool ok = true;
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(library().easy_setopt(c, CURLOPT_URL, h.url.c_str()));
    set(library().easy_setopt(c, CURLOPT_ERRORBUFFER, h.errbuf));
    if (h.proto == kHttps || h.proto == kFtps) {
        set(library().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
        set(library().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
        set(library().easy_setopt(c, CURLOPT_CAINFO, h.ca_file.c_str()));
        // The bundle is the whole trust store: no directory of extra roots.
        set(library().easy_setopt(c, CURLOPT_CAPATH, nullptr));
    }
    if (h.proto == kFtps) set(library().easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)));
    if (h.proto == kScp || h.proto == kSftp) {
        set(library().easy_setopt(c, CURLOPT_SSH_KNOWNHOSTS, h.known_hosts.c_str()));
        if (!h.ssh_key.empty()) set(library().easy_setopt(c, CURLOPT_SSH_PRIVATE_KEYFILE, h.ssh_key.c_str()));
        set(library().easy_setopt(c, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PUBLICKEY | CURLSSH_AUTH_PASSWORD)));
    }
    if (!h.cookie.empty()) set(library().easy_setopt(c, CURLOPT_COOKIE, h.cookie.c_str()));
    set(library().easy_setopt(c, CURLOPT_CONNECTTIMEOUT, h.connect_timeout));
    // A stall ends a transfer, not its length: no data for read_timeout
    // seconds (less than 1 byte/s over that time), or no answer to an FTP or
    // SSH command for that long. A large block over a slow link takes the
    // time it needs.
    set(library().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(library().easy_setopt(c, CURLOPT_LOW_SPEED_TIME, h.read_timeout));
    set(library().easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, h.read_timeout));
    set(library().easy_setopt(c, CURLOPT_AUTOREFERER, 1L));
    set(library().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
    set(library().easy_setopt(c, CURLOPT_MAXREDIRS, 16L));
    set(library().easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    set(library().easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer));
    set(library().easy_setopt(c, CURLOPT_FAILONERROR, 1L));
    set(library().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data));
    set(library().easy_setopt(c, CURLOPT_WRITEDATA, &h.target));
    set(library().easy_setopt(c, CURLOPT_PRIVATE, &h));
    if (!h.username.empty()) set(library().easy_setopt(c, CURLOPT_USERNAME, h.username.c_str()));
    if (!h.password.empty()) set(library().easy_setopt(c, CURLOPT_PASSWORD, h.password.c_str()));
    if ((h.proto == kFtp || h.proto == kFtps) && !h.ftpport.empty())
        set(library().easy_setopt(c, CURLOPT_FTPPORT, h.ftpport.c_str()));
    // The proxy comes from the program's proxy settings only: an empty
    // proxy also keeps libcurl from reading its own environment variables,
    // which would bypass those settings.
    if (!h.proxy.host.empty()) {
        char proxy[URL_PART_SIZE];
        bool v6 = h.proxy.host.find(':') != std::string::npos;
        std::snprintf(proxy, sizeof proxy, v6 ? "[%s]:%d" : "%s:%d", h.proxy.host.c_str(), h.proxy.port);
        set(library().easy_setopt(c, CURLOPT_PROXY, proxy));
        long type = CURLPROXY_HTTP;
        if (h.proxy.type == 3) type = CURLPROXY_SOCKS5;
        if (h.proxy.type == 2) type = h.proxy.resolve_remote ? CURLPROXY_SOCKS4A : CURLPROXY_SOCKS4;
        set(library().easy_setopt(c, CURLOPT_PROXYTYPE, type));
        if (!h.proxy.user.empty()) {
            set(library().easy_setopt(c, CURLOPT_PROXYUSERNAME, h.proxy.user.c_str()));
            set(library().easy_setopt(c, CURLOPT_PROXYPASSWORD, h.proxy.password.c_str()));
        }
        if (h.secure) set(library().easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L));
    } else {
        set(library().easy_setopt(c, CURLOPT_PROXY, ""));
    }
    const char* protos = "http,https,ftp,ftps,scp,sftp";
    set(library().easy_setopt(c, CURLOPT_PROTOCOLS_STR, protos));
    set(library().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protos));
    if (h.debug != 0) set(library().easy_setopt(c, CURLOPT_VERBOSE, 1L));
    return ok;
}

const char* curl_text(const curl_handle& h, CURLcode rc) { return h.errbuf[0] != '\0' ? h.errbuf : library().easy_strerror(rc); }

// Records a failed transfer: a time-out names the limits it ran into.
void transfer_error(dev* d, const curl_handle& h, CURLcode rc, const char* function) {
    if (rc == CURLE_OPERATION_TIMEDOUT)
        vperror_set(&d->err, __FILE__, __LINE__, function, QZ_ERR_TIMEOUT,
                    "timed out: %s (connect_timeout=%ld s; read_timeout=%ld s without data)", curl_text(h, rc),
                    h.connect_timeout, h.read_timeout);
    else
        vperror_set(&d->err, __FILE__, __LINE__, function, QZ_ERR_FAIL, "%s", curl_text(h, rc));
}

// The object's size: a header-only request first (HEAD, FTP SIZE, SFTP
// stat); where that tells nothing (SCP), a download that is cut at its first
// byte, by when the length is known. 0 when the length is unknown.
int64_t get_len(dev* d, curl_handle& h) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        easy_ptr c(library().easy_init());
        if (c == nullptr) {
            vperror_set(&d->err, __FILE__, __LINE__, "curl_get_len", QZ_ERR_NOMEM, "Memory allocation failed.");
            return -1;
        }
        h.errbuf[0] = '\0';
        if (!apply_settings(h, c.get())) {
            vperror_set(&d->err, __FILE__, __LINE__, "curl_get_len", QZ_ERR_FAIL, "cannot set up the transfer");
            return -1;
        }
        if (attempt == 0) {
            library().easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
            library().easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_probe_headers);
        } else {
            library().easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_probe_data);
        }
        CURLcode rc = library().easy_perform(c.get());
        // A server that refuses HEAD may still serve the download.
        if (attempt == 0 && rc == CURLE_HTTP_RETURNED_ERROR) continue;
        if (rc != CURLE_OK && !(attempt == 1 && rc == CURLE_WRITE_ERROR)) {
            LOGE(kTag, "error: %s\n", curl_text(h, rc));
            transfer_error(d, h, rc, "curl_get_len");
            return -1;
        }
        curl_off_t len = -1;
        CURLcode qc = library().easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        LOGD(kTag, "CONTENT_LENGTH_DOWNLOAD ret=%d d=%ld\n", static_cast<int>(qc), static_cast<long>(len));
        if (qc == CURLE_OK && len > 0) return len;
    }
    return 0;
}

int curl_probe(std::string_view name, uint32_t, const bd_plug_table*) { return scheme_of(name) != nullptr ? 0 : 1; }

std::string query_text(const char* name, const char* key) {
    char v[URL_PART_SIZE];
    if (url_get_query_str(name, key, "", v) != 0) return {};
    return v;
}

// The name as requested from the server: for HTTP the query without the
// driver's own items, for the others no query at all.
std::string request_url(const char* name, long proto) {
    std::string_view n(name);
    size_t q = n.find('?');
    if (q == std::string_view::npos) return std::string(n);
    std::string base(n.substr(0, q));
    if (proto != kHttp && proto != kHttps) return base;
    std::string_view query = n.substr(q + 1);
    size_t hash = query.find('#');
    std::string_view frag;
    if (hash != std::string_view::npos) {
        frag = query.substr(hash);
        query = query.substr(0, hash);
    }
    std::string kept;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        std::string_view key = item.substr(0, item.find('='));
        bool own = std::find(kOwnKeys.begin(), kOwnKeys.end(), key) != kOwnKeys.end();
        if (own || item.empty()) continue;
        if (!kept.empty()) kept += '&';
        kept += item;
    }
    if (!kept.empty()) base += "?" + kept;
    base += frag;
    return base;
}

std::unique_ptr<bdrv_handle> curl_open(const char* given, bd_ctx& ctx) {
    dev* d = ctx.d;
    // The opener's proxy, unless the name names its own.
    const std::string full = bd_name_with_opts(given, ctx.opts);
    if (full.empty()) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_curl_open", QZ_ERR_PARAM, "device name too long");
        return nullptr;
    }
    const char* name = full.c_str();
    if ((ctx.flags & 7) != BD_O_RDONLY) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_curl_open", QZ_ERR_FAIL, "Only read-only operations are supported");
        return nullptr;
    }
    if (const curl_lib& lib = library(); !lib.usable) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_curl_open", QZ_ERR_NOT_SUPPORTED,
                    "URL sources are unavailable: libcurl could not be loaded (%s)", lib.why.c_str());
        return nullptr;
    }
    std::unique_ptr<curl_handle> h;
    try {
        h = std::make_unique<curl_handle>();
    } catch (const std::bad_alloc&) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_curl_open", QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    const scheme* s = scheme_of(name);
    h->proto = s->proto;
    h->secure = s->secure;
    h->ca_file = trust_file();

    char proxy_url[URL_PART_SIZE] = {};
    (void)url_get_query_b64(name, "proxy_url", "", proxy_url);
    std::string proxy_name = query_text(name, "proxy");
    if (conf_proxy_get(proxy_url, proxy_name, &h->proxy, &d->err) < 0) return nullptr;
    h->connect_timeout = url_get_query_int(name, "connect_timeout", BD_CONNECT_TIMEOUT);
    h->read_timeout = url_get_query_int(name, "read_timeout", BD_READ_TIMEOUT);
    if (h->connect_timeout <= 0) h->connect_timeout = BD_CONNECT_TIMEOUT;
    if (h->read_timeout <= 0) h->read_timeout = BD_READ_TIMEOUT;
    h->username = query_text(name, "username");
    h->password = query_text(name, "password");
    h->cookie = query_text(name, "cookie");
    h->ftpport = query_text(name, "ftpport");
    h->debug = url_get_query_int(name, "debug", 0);
    h->known_hosts = query_text(name, "known_hosts");
    h->ssh_key = query_text(name, "ssh_key");
    if (h->known_hosts.empty()) {
        const char* home = std::getenv("HOME");
        h->known_hosts = std::string(home != nullptr ? home : "") + "/.ssh/known_hosts";
    }
    h->url = request_url(name, h->proto);

    char shown[URL_BUF_SIZE];
    LOGD(kTag, "url=[%s]\n", url_mask_secrets(h->url, shown));

    int64_t len = get_len(d, *h);
    if (len < 0) return nullptr;
    if (len == 0) {
        vperror_set(&d->err, __FILE__, __LINE__, "curl_get_len", QZ_ERR_FAIL, "Unknown file size or zero-length file");
        return nullptr;
    }
    d->fsize = len;

    h->easy.reset(library().easy_init());
    if (h->easy == nullptr) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_curl_open", QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    // Only reads look at the answers' headers (their status and range).
    CURL* c = h->easy.get();
    if (!apply_settings(*h, c) || library().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) != CURLE_OK ||
        library().easy_setopt(c, CURLOPT_HEADERDATA, &h->target) != CURLE_OK) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_curl_open", QZ_ERR_FAIL, "cannot set up the transfer");
        return nullptr;
    }
    return h;
}

int curl_close(std::unique_ptr<bdrv_handle>) { return 0; }

int64_t curl_read(dev* d, bdrv_handle* hb, int64_t off, void* buf, size_t len) {
    curl_handle& h = *ch(hb);
    int64_t n = off >= d->fsize ? 0 : std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(len, INT64_MAX)), d->fsize - off);
    if (n == 0) return 0;
    CURL* c = h.easy.get();
    read_target& t = h.target;
    t = read_target{};
    t.easy = c;
    t.buf = static_cast<char*>(buf);
    t.cap = static_cast<size_t>(n);
    t.off = off;
    t.fsize = d->fsize;
    char range[64];
    std::snprintf(range, sizeof range, "%lld-%lld", static_cast<long long>(off), static_cast<long long>(off + n - 1));
    if (h.proto == kScp) {
        // No ranges over SCP: read from the start and keep the range.
        t.skip = off;
        t.cut_ok = true;
    }
    library().easy_setopt(c, CURLOPT_RANGE, h.proto == kScp ? nullptr : range);
    h.errbuf[0] = '\0';
    CURLcode rc = library().easy_perform(c);
    // An answer without a body reached no write function: check it now.
    if (t.fault_code == 0 && !t.checked && rc == CURLE_OK) (void)check_answer(t);
    if (t.fault_code != 0) {
        LOGE(kTag, "error=%s\n", t.fault);
        vperror_set(&d->err, __FILE__, __LINE__, "url_read_file", t.fault_code, "%s", t.fault);
        return -1;
    }
    const bool full = t.got == static_cast<size_t>(n);
    // The write function ends a transfer that brings more than the range
    // where that is expected (cut_ok).
    if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE && !(rc == CURLE_WRITE_ERROR && t.cut_ok && full)) {
        LOGE(kTag, "error=%s\n", curl_text(h, rc));
        transfer_error(d, h, rc, "url_read_file");
        return -1;
    }
    // A transfer that ended early, whether libcurl saw it (the length the
    // server announced) or only the count does.
    if (!full || rc == CURLE_PARTIAL_FILE) {
        LOGE(kTag, "error=short transfer %zu of %lld\n", t.got, static_cast<long long>(n));
        vperror_set(&d->err, __FILE__, __LINE__, "url_read_file", QZ_ERR_FAIL,
                    "short transfer: asked for bytes %s (%lld bytes), %zu arrived%s%s%s", range,
                    static_cast<long long>(n), t.got, rc == CURLE_PARTIAL_FILE ? " (" : "",
                    rc == CURLE_PARTIAL_FILE ? curl_text(h, rc) : "", rc == CURLE_PARTIAL_FILE ? ")" : "");
        return -1;
    }
    return n;
}

int64_t curl_write(dev* d, bdrv_handle*, int64_t, const void*, size_t) {
    vperror_set(&d->err, __FILE__, __LINE__, "bdrv_curl_write", QZ_ERR_NOT_SUPPORTED, "Not supported.");
    return -1;
}

int64_t curl_size(dev* d, bdrv_handle*) { return d->fsize; }

int curl_ioctl(dev* d, bdrv_handle*, int code, void* arg, size_t) {
    return bd_image_ioctl(d, code, arg, DRV_INFO_NOFILE, "curl");
}

}  // namespace

// libcurl is set up when it is loaded, at the first open of a URL.
int bdrv_curl_global_init() { return 0; }

void bdrv_curl_global_exit() {
    if (lib_state().usable) lib_state().global_cleanup();
}

const drv bdrv_curl = {
    BD_TYPE_CURL, nullptr, "curl",     curl_probe, curl_open, curl_close,
    curl_read,    nullptr, curl_write, nullptr,    curl_size, curl_ioctl,
    {.network = true, .probe_order = 5},
};
