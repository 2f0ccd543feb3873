#include "libpal/string/url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/string/strparse.h"
#include "liblog/text_escape.h"

namespace {

constexpr std::size_t kMaxName = URL_BUF_SIZE - 1;
// Characters a query key may not contain: they would break the item syntax
// or the name around it. Shown as such in the refusal message.
constexpr std::string_view kKeyForbidden = ";/\\\"'?:@# &=";

constexpr bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// A caller's text as the functions see it: cut at the first NUL (a whole C
// buffer may be passed) and at the longest name a buffer can hold.
std::string_view bounded(std::string_view s) {
    if (s.data() == nullptr) return {};
    s = s.substr(0, std::min(s.find('\0'), s.size()));
    return s.substr(0, std::min(s.size(), kMaxName));
}

// The NUL-terminated text held in an in-place buffer, or nothing when the
// span holds no NUL (never read past the span).
bool text_in(std::span<char> buf, std::string_view& out) {
    auto end = std::find(buf.begin(), buf.end(), '\0');
    if (end == buf.end()) return false;
    out = std::string_view(buf.data(), static_cast<std::size_t>(end - buf.begin()));
    return true;
}

// Copies s into out, cut to fit, always terminated when out is not empty.
std::size_t copy_out(std::span<char> out, std::string_view s) {
    if (out.empty()) return 0;
    std::size_t n = std::min(s.size(), out.size() - 1);
    std::copy_n(s.data(), n, out.data());
    out[n] = '\0';
    return n;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        int hi = -1, lo = -1;
        if (in[i] == '%' && i + 2 < in.size() && (hi = hex_value(in[i + 1])) >= 0 &&
            (lo = hex_value(in[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

bool needs_escape(unsigned char c) {
    if (c < 0x20 || c >= 0x7F) return true;
    return std::string_view(" #%&+;=?").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escape(std::string_view in) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(in.size());
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        if (needs_escape(c)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// --- Parsing ----------------------------------------------------------------

struct Parts {
    std::string protocol, user, passwd, host, path, query, hash;
    uint16_t port = 0;
    bool bad_port = false;  // the port text does not fit 16 bits
};

// The part of the name that is parsed: white space and surrounding quotes
// stripped until nothing changes. A view into the name, so that a position in
// the cleaned text is a position in the caller's text once the view's offset
// is added.
std::string_view clean_view(std::string_view name) {
    std::string_view s = bounded(name);
    for (;;) {
        std::string_view t = trim(s);
        if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front())
            t = t.substr(1, t.size() - 2);
        if (t.size() == s.size()) break;
        s = t;
    }
    return s;
}

// The cleaned name with Windows separators turned into "/" (same length as
// clean_view).
std::string clean_name(std::string_view name) {
    std::string out(clean_view(name));
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Where the text after the scheme starts, or npos for a plain path. A "://"
// only names a scheme when it comes before the query: a plain path whose
// query value holds a URL ("x.img?proxy=http://p") stays a plain path.
std::size_t scheme_end(std::string_view s, std::string& protocol) {
    if (s.starts_with("///")) {
        protocol = "name";
        return 3;
    }
    std::size_t sep = s.find("://");
    if (sep == std::string_view::npos || sep > s.find('?')) return std::string_view::npos;
    protocol = std::string(s.substr(0, sep));
    return sep + 3;
}

// Position of the "@" that ends the user information in the text after a
// scheme, or npos: the last "@" before the first "/", "?" or "#".
std::size_t userinfo_end(std::string_view after_scheme) {
    const std::size_t auth = std::min(after_scheme.find_first_of("/?#"), after_scheme.size());
    return auth == 0 ? std::string_view::npos : after_scheme.substr(0, auth).rfind('@');
}

Parts parse(std::string_view name) {
    Parts p;
    std::string s = clean_name(name);
    std::size_t pos = scheme_end(s, p.protocol);
    if (pos == std::string_view::npos) {
        p.protocol = "file";
        std::size_t q = s.find('?');
        p.path = s.substr(0, q);
        if (q != std::string::npos) p.query = s.substr(q + 1);
        return p;
    }
    std::string_view r = std::string_view(s).substr(pos);

    // The user information ends at the last "@" of the authority (which
    // ends at the first "/", "?" or "#"): an "@" of the path or of a URL in
    // the query is no part of it, and one of a password may be given as it
    // is. User and password are split at the first ":" and %XX-decoded, so
    // "%40", "%3A" and "%25" give "@", ":" and "%".
    if (std::size_t at = userinfo_end(r); at != std::string_view::npos) {
        std::string_view info = r.substr(0, at);
        std::size_t colon = info.find(':');
        p.user = unescape(info.substr(0, colon));
        if (colon != std::string_view::npos) p.passwd = unescape(info.substr(colon + 1));
        r.remove_prefix(at + 1);
    }

    bool port_follows = false;
    if (!r.empty() && r.front() == '[') {
        std::size_t close = r.find(']');
        p.host = r.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        r.remove_prefix(close == std::string_view::npos ? r.size() : close + 1);
        port_follows = !r.empty() && r.front() == ':';
    } else {
        std::size_t end = 0;
        while (end < r.size() && !is_space(r[end]) && std::string_view("&/:?").find(r[end]) == std::string_view::npos)
            ++end;
        p.host = r.substr(0, end);
        r.remove_prefix(end);
        port_follows = !r.empty() && r.front() == ':';
    }
    if (port_follows) {
        r.remove_prefix(1);
        uint64_t port = 0;
        for (int i = 0; i < 12 && !r.empty() && is_digit(r.front()); ++i) {
            port = port * 10 + static_cast<uint64_t>(r.front() - '0');
            r.remove_prefix(1);
        }
        // A port that does not fit must not wrap into another, valid one.
        p.bad_port = port > 65535;
        p.port = p.bad_port ? 0 : static_cast<uint16_t>(port);
    }

    while (!r.empty() && is_space(r.front())) r.remove_prefix(1);
    std::size_t path_end = std::min(r.find_first_of("#?"), r.size());
    p.path = r.substr(0, path_end);
    if (p.path.empty()) p.path = "/";
    r.remove_prefix(path_end);

    // The query starts at the first "?" (a "#" fragment before it is
    // skipped); the hash only exists behind a query.
    std::size_t q = r.find('?');
    if (q == std::string_view::npos) return p;
    r.remove_prefix(q);
    while (!r.empty() && (r.front() == '?' || is_space(r.front()))) r.remove_prefix(1);
    std::size_t hash = std::min(r.find('#'), r.size());
    p.query = r.substr(0, hash);
    if (hash < r.size()) p.hash = r.substr(hash + 1);
    return p;
}

// --- Query items ------------------------------------------------------------

// The query part as the value accessors and editors see it: the text after
// the first "?" of the name, or the whole name without one.
std::string_view query_of(std::string_view name) {
    std::size_t q = name.find('?');
    return q == std::string_view::npos ? name : name.substr(q + 1);
}

// Calls fn(item, key, value, has_eq) for every "&"-separated item; the key
// and value are trimmed. Stops when fn returns false.
template <class Fn>
void for_each_item(std::string_view query, Fn&& fn) {
    for (;;) {
        std::size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        std::size_t eq = item.find('=');
        bool has_eq = eq != std::string_view::npos;
        std::string_view key = trim(item.substr(0, eq));
        std::string_view val = has_eq ? trim(item.substr(eq + 1)) : std::string_view();
        if (!fn(item, key, val, has_eq)) return;
        if (amp == std::string_view::npos) return;
        query.remove_prefix(amp + 1);
    }
}

// Raw (still escaped) value of the first "key=..." item. An item without "="
// is skipped, like any other item that does not match, so a bare flag does
// not hide the parameters after it.
bool find_value(std::string_view name, std::string_view key, std::string_view& value) {
    bool found = false;
    for_each_item(query_of(bounded(name)), [&](std::string_view, std::string_view k, std::string_view v, bool eq) {
        if (eq && k == key) {
            value = v;
            found = true;
        }
        return !found;
    });
    return found;
}

// Items whose values must not reach a log line or the screen. proxy_url is
// the base64 form of a URL that may carry proxy credentials.
bool is_secret_key(std::string_view key) {
    return iequals(key, "key") || iequals(key, "password") || iequals(key, "passwd") || iequals(key, "proxy_url");
}

// --- Secrets ------------------------------------------------------------------

// A secret inside a text: the bytes [begin, end).
struct secret_range {
    std::size_t begin, end;
};

// How deep URLs inside query values are looked into (a proxy URL inside a
// name is one level; a name cannot usefully hold more).
constexpr int kMaxNesting = 3;

void find_secrets(std::string_view s, std::size_t base, int depth, std::vector<secret_range>& out);

// The secrets of one query value: all of it for a secret key; for any other
// key the password of a URL given as the value (a proxy with credentials),
// written as it is or %XX-escaped (then the whole value is the secret, since
// its escaped password has no place of its own in it).
void value_secrets(std::string_view key, std::string_view value, std::size_t base, int depth,
                   std::vector<secret_range>& out) {
    if (is_secret_key(key)) {
        out.push_back({base, base + value.size()});
        return;
    }
    if (depth >= kMaxNesting) return;
    if (value.find("://") != std::string_view::npos) {
        find_secrets(value, base, depth + 1, out);
        return;
    }
    if (value.find('%') == std::string_view::npos) return;
    const std::string plain = unescape(value);
    if (plain.find("://") == std::string::npos) return;
    std::vector<secret_range> inner;
    find_secrets(plain, 0, depth + 1, inner);
    if (!inner.empty()) out.push_back({base, base + value.size()});
}

// Appends the secrets of a cleaned name, in order and without overlaps, as
// positions in it plus `base`: the password of the user information and the
// secrets of every query value (the query runs to the end of the name, so a
// "#" after a secret value is hidden with it).
void find_secrets(std::string_view s, std::size_t base, int depth, std::vector<secret_range>& out) {
    std::string protocol;
    if (const std::size_t pos = scheme_end(s, protocol); pos != std::string_view::npos) {
        const std::size_t at = userinfo_end(s.substr(pos));
        if (at != std::string_view::npos) {
            const std::size_t colon = s.substr(pos, at).find(':');
            if (colon != std::string_view::npos) out.push_back({base + pos + colon + 1, base + pos + at});
        }
    }
    const std::size_t q = s.find('?');
    if (q == std::string_view::npos) return;
    for (std::size_t start = q + 1;;) {
        const std::size_t amp = s.find('&', start);
        const std::string_view item = s.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (const std::size_t eq = item.find('='); eq != std::string_view::npos)
            value_secrets(trim(item.substr(0, eq)), item.substr(eq + 1), base + start + eq + 1, depth, out);
        if (amp == std::string_view::npos) return;
        start = amp + 1;
    }
}

// The text with every secret replaced by one "_".
std::string hide(std::string_view s, const std::vector<secret_range>& secrets) {
    std::string out;
    std::size_t at = 0;
    for (const secret_range& r : secrets) {
        out.append(s.substr(at, r.begin - at)).push_back('_');
        at = r.end;
    }
    return out.append(s.substr(at));
}

// The query with its secret values replaced by "_".
std::string mask_query(std::string_view query) {
    const std::string text = "?" + std::string(query);
    std::vector<secret_range> secrets;
    find_secrets(text, 0, 0, secrets);
    return hide(text, secrets).substr(1);
}

// Every byte a user name or password may carry as it is in the user
// information; all others are %XX-escaped.
constexpr bool userinfo_plain(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string escape_userinfo(std::string_view in) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (userinfo_plain(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// --- Editing ----------------------------------------------------------------

const char* mode_name(int mode) {
    switch (mode) {
        case URL_QUERY_SET_ALWAYS: return "set_always";
        case URL_QUERY_SET_NOT_EXIST: return "set_not_exist";
        case URL_QUERY_SET_EXIST: return "set_exist";
        case URL_QUERY_DEL_EXIST: return "del_exist";
        default: return "unknown";
    }
}

// Writes the edited name, or answers the refusal reason.
const char* edit_query(std::string_view name, std::string_view key, std::string_view val, int mode,
                       std::string& out) {
    std::size_t q = name.find('?');
    bool has_query = q != std::string_view::npos && q + 1 < name.size();
    if (!has_query) {
        if (mode == URL_QUERY_SET_EXIST || mode == URL_QUERY_DEL_EXIST) {
            out = name;
            return nullptr;
        }
        out = name.substr(0, q);  // a trailing lone "?" is dropped
        out.append("?").append(key).append("=").append(val);
        return nullptr;
    }
    out = name.substr(0, q);
    bool matched = false;
    bool first = true;
    auto put = [&](std::string_view k, std::string_view v, std::string_view raw) {
        out.push_back(first ? '?' : '&');
        first = false;
        if (raw.data() != nullptr)
            out.append(raw);
        else
            out.append(k).append("=").append(v);
    };
    // Matching uses the same trimmed key as the readers, so that what
    // url_get_query_* finds is exactly what is replaced or removed.
    for_each_item(name.substr(q + 1), [&](std::string_view item, std::string_view k, std::string_view, bool eq) {
        if (eq && k == key) {
            matched = true;
            if (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_EXIST) put(key, val, {});
            else if (mode == URL_QUERY_SET_NOT_EXIST) put({}, {}, item);
            // URL_QUERY_DEL_EXIST: dropped
        } else {
            put({}, {}, item);
        }
        return true;
    });
    if (!matched && (mode == URL_QUERY_SET_ALWAYS || mode == URL_QUERY_SET_NOT_EXIST)) put(key, val, {});
    return nullptr;
}

std::string printable(std::string_view s) { return s.data() == nullptr ? std::string("(null)") : std::string(s); }

}  // namespace

// --- Parsing and parts ------------------------------------------------------

int url_parser_imp(str_url* url, std::string_view name) {
    if (url == nullptr || url->buf == nullptr || url->buf_size == 0) {
        // Programming error: the caller forgot to give the record its buffer.
        LOGE("pal", "expr[%s]: assert failed\n", "str_url_parse_passwd: url && url->buf");
        if (url != nullptr) {
            str_url empty{};
            empty.buf = url->buf;
            empty.buf_size = url->buf_size;
            *url = empty;
        }
        return -1;
    }
    Parts p = parse(name);

    // Parts are laid out one after the other, each terminated; the last byte
    // of the buffer stays a NUL that every empty or no longer fitting part
    // points to, so all fields are valid texts even for a tiny buffer.
    char* buf = url->buf;
    std::size_t size = static_cast<std::size_t>(std::min<uint64_t>(url->buf_size, SIZE_MAX));
    buf[size - 1] = '\0';
    std::size_t pos = 0;
    auto put = [&](std::string_view s) -> char* {
        std::size_t room = size - 1 - pos;  // before the reserved last byte
        if (s.empty() || room < 2) return buf + size - 1;
        char* start = buf + pos;
        pos += copy_out(std::span<char>(start, room), s) + 1;
        return start;
    };
    url->protocol = put(p.protocol);
    url->user = put(p.user);
    url->passwd = put(p.passwd);
    url->host = put(p.host);
    url->port = p.port;
    url->path = put(p.path);
    url->query = put(p.query);
    url->hash = put(p.hash);
    return p.bad_port ? -1 : 0;
}

int url_get_protocol(std::string_view name, std::span<char> buf) {
    copy_out(buf, parse(name).protocol);
    return 0;
}

int url_get_type(std::string_view name) {
    std::string proto = parse(name).protocol;
    struct Class {
        std::string_view protocol;
        int type;
    };
    static constexpr std::array<Class, 10> kClasses{{
        {"file", URL_TYPE_FILE},
        {"http", URL_TYPE_HTTP},
        {"https", URL_TYPE_HTTP},
        {"qzp", URL_TYPE_QZP},
        {"qzps", URL_TYPE_QZP},
        {"ftp", URL_TYPE_FTP},
        {"ftps", URL_TYPE_FTP},
        {"dev", URL_TYPE_DEV},
        {"net", URL_TYPE_NET},
        {"name", URL_TYPE_NAME},
    }};
    for (const auto& c : kClasses)
        if (iequals(proto, c.protocol)) return c.type;
    return URL_TYPE_UNKNOWN;
}

int url_get_host(std::string_view name, std::span<char> buf) {
    Parts p = parse(name);
    copy_out(buf, p.host);
    return p.host.empty() ? -1 : 0;
}

int url_get_path(std::string_view name, std::span<char> buf) {
    Parts p = parse(name);
    copy_out(buf, p.path);
    return p.path.empty() ? -1 : 0;
}

int url_to_str(const str_url& url, std::span<char> out) {
    if (url.protocol == nullptr || url.protocol[0] == '\0') {
        copy_out(out, "");
        return -1;
    }
    auto text = [](const char* s) { return s ? std::string_view(s) : std::string_view(); };
    std::string s;
    if (text(url.protocol) == "file") {
        // A plain path: parses back to the same path and query, also for
        // relative paths, which "file://" would turn into a host.
        s.append(text(url.path));
        if (!text(url.query).empty()) s.append("?").append(text(url.query));
        copy_out(out, s);
        return 0;
    }
    s.append(text(url.protocol)).append("://");
    // Escaped, so that an "@", ":" or "%" of the user name or password
    // parses back to itself.
    if (!text(url.user).empty()) {
        s.append(escape_userinfo(text(url.user)));
        if (!text(url.passwd).empty()) s.append(":").append(escape_userinfo(text(url.passwd)));
        s.append("@");
    }
    // An IPv6 literal needs its brackets back, or its colons read as a port.
    if (text(url.host).find(':') != std::string_view::npos)
        s.append("[").append(text(url.host)).append("]");
    else
        s.append(text(url.host));
    if (url.port != 0) s.append(":").append(std::to_string(url.port));
    s.append(text(url.path));
    if (!text(url.query).empty()) s.append("?").append(text(url.query));
    if (!text(url.hash).empty()) s.append("#").append(text(url.hash));
    copy_out(out, s);
    return 0;
}

int url_split_name(std::string_view name, std::span<char> session, std::span<char> rest, bool keep_slash) {
    name = bounded(name);
    if (!name.starts_with("///")) {
        copy_out(session, "");
        copy_out(rest, name);
        return 0;
    }
    std::string_view r = name.substr(3);
    std::size_t slash = r.find('/');
    if (slash == std::string_view::npos) {
        copy_out(session, r);
        copy_out(rest, keep_slash ? "" : "/");
        return 0;
    }
    copy_out(session, r.substr(0, slash));
    copy_out(rest, r.substr(keep_slash ? slash : slash + 1));
    return 0;
}

int url_append_path(std::span<char> name, std::string_view path) {
    std::string_view cur;
    path = bounded(path);
    if (!text_in(name, cur)) return -1;
    if (path.empty()) return 0;
    std::string s;
    std::size_t q = cur.find('?');
    if (q == std::string_view::npos) {
        s.append(cur).append(path);
    } else {
        s.append(cur.substr(0, q));
        if (path.front() != '/' && path.front() != '\\') s.push_back('/');
        s.append(path).append(cur.substr(q));
    }
    if (s.size() >= name.size()) return -1;
    copy_out(name, s);
    return 0;
}

int url_append_query(std::span<char> name, std::string_view text) {
    std::string_view cur;
    text = bounded(text);
    if (!text_in(name, cur)) return -1;
    if (text.empty()) return 0;
    std::string s(cur);
    if (cur.find('?') == std::string_view::npos)
        s.push_back('?');
    else if (!cur.ends_with('?') && !cur.ends_with('&'))
        s.push_back('&');
    s.append(text);
    if (s.size() >= name.size()) return -1;
    copy_out(name, s);
    return 0;
}

const char* url_safe_hide_fmt(std::string_view name, std::span<char> out) {
    if (out.empty()) return "";
    Parts p = parse(name);
    std::string s;
    if (p.protocol == "name")
        s = "///";
    else if (p.protocol != "file")
        s.append(p.protocol).append("://");
    if (!p.user.empty()) s.append(p.passwd.empty() ? "user@" : "user:pwd@");
    if (!p.host.empty()) s.append("host");
    if (p.port != 0) s.append(":port");
    s.append(p.path);
    if (!p.query.empty()) s.append("?").append(mask_query(p.query));
    if (!p.hash.empty()) s.append("#").append(p.hash);
    copy_out(out, str_escape_ctrl(s));
    return out.data();
}

const char* url_mask_secrets(std::string_view name, std::span<char> out) {
    if (out.empty()) return "";
    const std::string s = clean_name(name);
    std::vector<secret_range> secrets;
    find_secrets(s, 0, 0, secrets);
    copy_out(out, str_escape_ctrl(hide(s, secrets)));
    return out.data();
}

std::size_t url_scrub_secrets(std::span<char> text, char fill) {
    const auto end = std::find(text.begin(), text.end(), '\0');
    const std::string_view whole(text.data(), static_cast<std::size_t>(end - text.begin()));
    // The secrets are found in the cleaned name, which is a part of the
    // text of the same length ("\\" turned into "/" changes no position).
    const std::string_view cleaned = clean_view(whole);
    const std::size_t offset = static_cast<std::size_t>(cleaned.data() - whole.data());
    std::string s(cleaned);
    std::replace(s.begin(), s.end(), '\\', '/');
    std::vector<secret_range> secrets;
    find_secrets(s, offset, 0, secrets);
    std::size_t n = 0;
    for (const secret_range& r : secrets) {
        std::fill(text.begin() + static_cast<std::ptrdiff_t>(r.begin), text.begin() + static_cast<std::ptrdiff_t>(r.end), fill);
        n += r.end - r.begin;
    }
    return n;
}

// --- Query values -----------------------------------------------------------

int url_get_query_str(std::string_view name, std::string_view key, std::string_view def, std::span<char> buf) {
    std::string_view raw;
    if (!find_value(name, key, raw)) {
        copy_out(buf, bounded(def));
        return -1;
    }
    copy_out(buf, unescape(raw));
    return 0;
}

namespace {

// Whole decimal number with an optional sign, in the range of T.
template <class T>
bool whole_number(std::string_view name, std::string_view key, T& out) {
    std::string_view raw;
    if (!find_value(name, key, raw)) return false;
    std::string v = unescape(raw);
    std::string_view s = trim(v);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.starts_with('+')) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && ptr == s.data() + s.size();
}

}  // namespace

int32_t url_get_query_int(std::string_view name, std::string_view key, int32_t def) {
    int32_t v = 0;
    return whole_number(name, key, v) ? v : def;
}

int64_t url_get_query_ll(std::string_view name, std::string_view key, int64_t def) {
    int64_t v = 0;
    return whole_number(name, key, v) ? v : def;
}

uint64_t url_get_query_size(std::string_view name, std::string_view key, uint64_t def) {
    std::string_view raw;
    if (!find_value(name, key, raw) || raw.empty()) return def;
    return str_to_size(unescape(raw).c_str());
}

int url_get_query_b64(std::string_view name, std::string_view key, std::string_view def, std::span<char> buf) {
    std::string_view raw;
    if (find_value(name, key, raw)) {
        std::string enc = unescape(raw);
        std::vector<unsigned char> bytes(enc.size());
        int n = url_b64_decode(enc, bytes);
        if (n > 0) {
            // The encoded text carries its terminating NUL; stop at the first.
            auto b = reinterpret_cast<const char*>(bytes.data());
            std::string_view text(b, static_cast<std::size_t>(n));
            copy_out(buf, text.substr(0, std::min(text.find('\0'), text.size())));
            return 0;
        }
    }
    copy_out(buf, bounded(def));
    return -1;
}

bool url_has_query(std::string_view name, std::string_view key) {
    std::string_view raw;
    return find_value(name, key, raw);
}

// --- Editing ----------------------------------------------------------------

int url_set_query(std::span<char> name, std::string_view key, std::string_view val, bool escape_val, int mode) {
    std::string_view cur;
    bool terminated = text_in(name, cur);
    std::string value;
    const char* reason = nullptr;
    char why[64] = {};

    if (key.data() == nullptr || val.data() == nullptr) {
        reason = "key or val cannot be null";
    } else if (key.empty()) {
        reason = "key cannot be empty";
    } else if (key.find_first_of(kKeyForbidden) != std::string_view::npos) {
        std::snprintf(why, sizeof why, "key cannot contain [%.*s]", static_cast<int>(kKeyForbidden.size()),
                      kKeyForbidden.data());
        reason = why;
    } else if (std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        // A NUL would cut the name short; line ends would split log lines.
        reason = "key cannot contain control characters";
    } else if (!escape_val && val.find('&') != std::string_view::npos) {
        std::snprintf(why, sizeof why, "escape_val cannot contain [%s]", "&");
        reason = why;
    } else if (!escape_val && val.find('\0') != std::string_view::npos) {
        reason = "val cannot contain NUL";
    } else if (mode < URL_QUERY_SET_ALWAYS || mode > URL_QUERY_DEL_EXIST) {
        reason = "mode not supported";
    } else if (!terminated) {
        reason = "url buffer holds no terminated text";
    } else {
        value = escape_val ? escape(val) : std::string(val);
        if (value.empty() && mode != URL_QUERY_DEL_EXIST) reason = "val cannot be empty";
    }

    std::string edited;
    if (reason == nullptr) {
        edit_query(cur, key, value, mode, edited);
        if (edited.size() >= name.size()) reason = "url buffer too small";
    }
    if (reason != nullptr) {
        // Neither the name's password nor a secret value may reach the log.
        std::array<char, URL_BUF_SIZE> shown{};
        url_mask_secrets(terminated ? cur : std::string_view(), shown);
        std::string k = printable(key);
        std::string v = (key.data() != nullptr && is_secret_key(key) && val.data() != nullptr) ? "_" : printable(val);
        LOGE("pal", "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", shown.data(), k.c_str(),
             v.c_str(), escape_val ? 1 : 0, mode_name(mode), reason);
        return -1;
    }
    copy_out(name, edited);
    return 0;
}

int url_set_query_int(std::span<char> name, std::string_view key, int32_t val, int mode) {
    std::string v = std::to_string(val);
    return url_set_query(name, key, v, true, mode);
}

int url_set_query_ll(std::span<char> name, std::string_view key, int64_t val, int mode) {
    std::string v = std::to_string(val);
    return url_set_query(name, key, v, true, mode);
}

int url_set_query_str(std::span<char> name, std::string_view key, std::string_view val) {
    return url_set_query(name, key, val, true, URL_QUERY_SET_ALWAYS);
}

int url_set_query_raw(std::span<char> name, std::string_view key, std::string_view val) {
    return url_set_query(name, key, val, false, URL_QUERY_SET_ALWAYS);
}

int url_set_query_kv(std::span<char> name, std::string_view kv, bool escape_val, int mode) {
    if (kv.data() == nullptr) return url_set_query(name, {}, {}, escape_val, mode);
    std::size_t eq = kv.find('=');
    std::string_view key = kv.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view("") : kv.substr(eq + 1);
    return url_set_query(name, key, val, escape_val, mode);
}

int url_del_query(std::span<char> name, std::string_view key) {
    return url_set_query(name, key, "", false, URL_QUERY_DEL_EXIST);
}

int url_set_query_b64(std::span<char> name, std::string_view key, std::string_view text) {
    if (text.data() == nullptr) return url_set_query(name, key, {}, true, URL_QUERY_SET_ALWAYS);
    text = bounded(text);
    // The terminating NUL is part of the encoded bytes.
    std::vector<unsigned char> bytes(text.begin(), text.end());
    bytes.push_back(0);
    std::string enc((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = url_b64_encode(bytes, enc);
    enc.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return url_set_query(name, key, enc, true, URL_QUERY_SET_ALWAYS);
}

// --- Value escaping and base64 ---------------------------------------------

int url_escape_val(std::string_view in, std::span<char> out) {
    std::string s = escape(in.data() ? in : std::string_view());
    if (s.size() >= out.size()) {
        copy_out(out, "");
        return -1;
    }
    return static_cast<int>(copy_out(out, s));
}

int url_escape_userinfo(std::string_view in, std::span<char> out) {
    std::string s = escape_userinfo(in.data() ? in : std::string_view());
    if (s.size() >= out.size()) {
        copy_out(out, "");
        return -1;
    }
    return static_cast<int>(copy_out(out, s));
}

int url_unescape_val(std::string_view in, std::span<char> out) {
    return static_cast<int>(copy_out(out, unescape(in.data() ? in : std::string_view())));
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB64Pad = ',';

int b64_index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}
}  // namespace

int url_b64_encode(std::span<const unsigned char> in, std::span<char> out) {
    std::size_t need = (in.size() + 2) / 3 * 4;
    if (need >= out.size() || need > INT32_MAX) {
        copy_out(out, "");
        return -1;
    }
    std::size_t o = 0;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        std::size_t left = in.size() - i;
        if (left > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (left > 2) v |= in[i + 2];
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = left > 1 ? kB64[(v >> 6) & 63] : kB64Pad;
        out[o++] = left > 2 ? kB64[v & 63] : kB64Pad;
    }
    out[o] = '\0';
    return static_cast<int>(o);
}

int url_b64_decode(std::string_view in, std::span<unsigned char> out) {
    if (in.data() == nullptr) return -1;
    // Padding is "," in this form; "=" is accepted as well.
    std::size_t pad = 0;
    while (pad < 2 && !in.empty() && (in.back() == kB64Pad || in.back() == '=')) {
        in.remove_suffix(1);
        ++pad;
    }
    if (in.size() % 4 == 1) return -1;
    std::size_t n = in.size() / 4 * 3 + (in.size() % 4 == 0 ? 0 : in.size() % 4 - 1);
    if (n > out.size() || n > INT32_MAX) return -1;
    std::size_t o = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = b64_index(c);
        if (v < 0) return -1;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
        }
    }
    return static_cast<int>(o);
}
