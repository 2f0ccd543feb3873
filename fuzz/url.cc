// Drives the device-URL functions with arbitrary names, keys and values and
// checks what must hold for any input: every output is terminated inside its
// buffer, nothing is written past a buffer, a refused edit leaves the name
// alone, escaping and the base64 form round-trip, and the display shape
// never shows the password.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/log2.h"
#include "liblog/text_escape.h"
#include "libpal/string/url.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A buffer with guard bytes on both sides; the function sees only the middle.
template <std::size_t N>
struct Guarded {
    static constexpr char kGuard = '\x5a';
    std::array<char, N + 32> raw;
    Guarded() { raw.fill(kGuard); }
    std::span<char> span() { return std::span<char>(raw.data() + 16, N); }
    char* data() { return raw.data() + 16; }
    void verify(bool must_be_terminated = true) const {
        for (std::size_t i = 0; i < 16; ++i) check(raw[i] == kGuard && raw[N + 16 + i] == kGuard);
        if (must_be_terminated && N > 0) check(std::memchr(raw.data() + 16, 0, N) != nullptr);
    }
};

bool inside(const char* p, const char* buf, std::size_t size) {
    if (p < buf || p >= buf + size) return false;
    return std::memchr(p, 0, static_cast<std::size_t>(buf + size - p)) != nullptr;
}

void parse_checks(std::string_view name) {
    str_url_buf b;
    // Only a port past 16 bits fails the parse; the record is filled anyway.
    const int rc = url_parser_imp(&b.url, name);
    check(rc == 0 || b.url.port == 0);
    const str_url& u = b.url;
    for (const char* f : {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash})
        check(inside(f, b.buf, sizeof b.buf));

    // Same name into a small buffer: still valid texts inside it.
    Guarded<24> small;
    str_url s{};
    s.buf = small.data();
    s.buf_size = 24;
    check(url_parser_imp(&s, name) == rc);
    small.verify();
    for (const char* f : {s.protocol, s.user, s.passwd, s.host, s.path, s.query, s.hash})
        check(inside(f, small.data(), 24));

    Guarded<URL_BUF_SIZE> out;
    (void)url_to_str(b.url, out.span());
    out.verify();

    // The display shape never shows the password: when the password holds
    // a character that nothing else the shape is made of holds, it cannot
    // appear there.
    Guarded<URL_BUF_SIZE> shown;
    url_safe_hide_fmt(name, shown.span());
    shown.verify();
    std::string pw = u.passwd;
    std::string parts = std::string(u.protocol) + u.path + u.query + u.hash;
    // Escaped control characters bring their own characters ("\x1b").
    std::string sources = parts + str_escape_ctrl(parts) + "user:pwd@host:port/?#_";
    if (!pw.empty() && pw.find_first_not_of(sources) != std::string::npos)
        check(std::string_view(shown.data()).find(pw) == std::string_view::npos);

    Guarded<URL_BUF_SIZE> masked;
    url_mask_secrets(name, masked.span());
    masked.verify();

    // Scrubbing in place only turns bytes of the text into the fill byte:
    // the length stays, nothing past the text changes.
    Guarded<URL_BUF_SIZE> scrubbed;
    const std::string text(name.substr(0, std::min({name.find('\0'), name.size(), URL_BUF_SIZE - 1})));
    std::memset(scrubbed.data(), 'Q', URL_BUF_SIZE);
    std::memcpy(scrubbed.data(), text.data(), text.size());
    scrubbed.data()[text.size()] = '\0';
    const std::size_t n = url_scrub_secrets(scrubbed.span(), '\x01');
    scrubbed.verify();
    check(std::strlen(scrubbed.data()) == text.size() && n <= text.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (scrubbed.data()[i] == text[i]) continue;
        check(scrubbed.data()[i] == '\x01');
        ++changed;
    }
    check(changed <= n);
    for (std::size_t i = text.size() + 1; i < URL_BUF_SIZE; ++i) check(scrubbed.data()[i] == 'Q');

    Guarded<7> tiny;
    (void)url_get_protocol(name, tiny.span());
    tiny.verify();
    (void)url_get_host(name, tiny.span());
    tiny.verify();
    (void)url_get_path(name, tiny.span());
    tiny.verify();
    url_safe_hide_fmt(name, tiny.span());
    tiny.verify();
    Guarded<5> session, rest;
    (void)url_split_name(name, session.span(), rest.span(), name.size() % 2 == 0);
    session.verify();
    rest.verify();
    (void)url_get_type(name);
}

void query_checks(std::string_view name, std::string_view key, std::string_view val) {
    Guarded<9> v;
    (void)url_get_query_str(name, key, val, v.span());
    v.verify();
    (void)url_get_query_b64(name, key, val, v.span());
    v.verify();
    (void)url_get_query_int(name, key, 0);
    (void)url_get_query_ll(name, key, 0);
    (void)url_get_query_size(name, key, 0);
    (void)url_has_query(name, key);

    for (int mode = 0; mode <= 5; ++mode) {
        for (bool esc : {true, false}) {
            Guarded<URL_BUF_SIZE> n;
            std::memset(n.data(), 0, URL_BUF_SIZE);
            std::memcpy(n.data(), name.data(), std::min(name.size(), URL_BUF_SIZE - 1));
            std::string before = n.data();
            int r = url_set_query(n.span(), key, val, esc, mode);
            n.verify();
            if (r != 0) {
                check(before == n.data());
                continue;
            }
            // After setting, the key reads back as the value (or is gone).
            if (mode == URL_QUERY_SET_ALWAYS && esc && val.find('\0') == std::string_view::npos) {
                std::string got(URL_BUF_SIZE, '\0');
                check(url_get_query_str(n.data(), key, "", got) == 0);
                check(std::string_view(got.c_str()) == val);
            }
            // A name without "?" is read as a query as a whole, so a deleted
            // last item can leave text before it that looks like the key.
            if (mode == URL_QUERY_DEL_EXIST)
                check(!url_has_query(n.data(), key) || std::string_view(n.data()).find('?') == std::string_view::npos);
        }
    }

    // Small in-place buffers holding the name cut to fit.
    Guarded<40> small;
    std::memset(small.data(), 0, 40);
    std::memcpy(small.data(), name.data(), std::min<std::size_t>(name.size(), 39));
    (void)url_set_query(small.span(), key, val, true, URL_QUERY_SET_ALWAYS);
    small.verify();
    (void)url_append_query(small.span(), val);
    small.verify();
    (void)url_append_path(small.span(), val);
    small.verify();
    (void)url_set_query_b64(small.span(), key, val);
    small.verify();

    // A span without any NUL must be refused without reading past it.
    Guarded<16> unterminated;
    std::memset(unterminated.data(), 'a', 16);
    check(url_set_query(unterminated.span(), key, val, true, URL_QUERY_SET_ALWAYS) == -1);
    check(url_append_query(unterminated.span(), "a=1") == -1);
    unterminated.verify(false);
}

void codec_checks(std::string_view val) {
    Guarded<URL_BUF_SIZE * 3> esc;
    int n = url_escape_val(val, esc.span());
    esc.verify();
    if (val.size() < URL_BUF_SIZE && val.find('\0') == std::string_view::npos) {
        check(n >= 0);
        Guarded<URL_BUF_SIZE> back;
        int m = url_unescape_val(esc.data(), back.span());
        back.verify();
        check(m == static_cast<int>(val.size()) && std::memcmp(back.data(), val.data(), val.size()) == 0);
    }
    Guarded<URL_BUF_SIZE> dec;
    (void)url_unescape_val(val, dec.span());
    dec.verify();

    // base64 form through a name and back.
    std::string text(val.substr(0, std::min(val.find('\0'), val.size())));
    text.resize(std::min<std::size_t>(text.size(), 1000));
    std::array<char, URL_BUF_SIZE> name{};
    std::memcpy(name.data(), "x.img?a=1", 9);
    check(url_set_query_b64(name, "proxy_url", text) == 0);
    Guarded<URL_BUF_SIZE> got;
    check(url_get_query_b64(name.data(), "proxy_url", "", got.span()) == 0);
    got.verify();
    check(text == got.data());

    std::array<unsigned char, 64> bytes{};
    int k = url_b64_decode(val, bytes);
    check(k >= -1 && k <= 64);
    Guarded<12> enc;
    (void)url_b64_encode(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(val.data()),
                                                  std::min<std::size_t>(val.size(), 16)),
                   enc.span());
    enc.verify();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused edits log one err line each; keep the console quiet.
    (void)log2_set_level(nullptr, "crit");
    return 0;
}

// Input: name, key and value separated by the byte 0x01 (missing parts are
// empty).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::size_t a = in.find('\x01');
    std::string_view name = in.substr(0, a);
    std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
    std::size_t b = rest.find('\x01');
    std::string_view key = rest.substr(0, b);
    std::string_view val = b == std::string_view::npos ? std::string_view("") : rest.substr(b + 1);
    if (key.data() == nullptr) key = "key";

    parse_checks(name);
    query_checks(name, key, val);
    codec_checks(val);
    return 0;
}
