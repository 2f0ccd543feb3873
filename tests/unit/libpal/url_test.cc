#include "libpal/string/url.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

namespace {

struct Parsed {
    std::string protocol, user, passwd, host, path, query, hash;
    int port;
};

Parsed parse(const std::string& name) {
    str_url_buf b;
    EXPECT_EQ(url_parser_imp(&b.url, name), 0) << name;
    const str_url& u = b.url;
    return {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash, u.port};
}

// A name in an in-place buffer of the size the block layer uses.
struct Name {
    std::array<char, URL_BUF_SIZE> buf{};
    explicit Name(const std::string& s) { std::strncpy(buf.data(), s.c_str(), buf.size() - 1); }
    std::string str() const { return buf.data(); }
};

}  // namespace

TEST(UrlParse, Parts) {
    struct Case {
        const char* name;
        Parsed want;
    } cases[] = {
        // Windows-style plain path: separators turned, query split at "?".
        {"C:\\images\\disk.img?sector_size=4096", {"file", "", "", "", "C:/images/disk.img", "sector_size=4096", "", 0}},
        {"/dev/ada0", {"file", "", "", "", "/dev/ada0", "", "", 0}},
        {"  \"'/tmp/a b.img'\"  ", {"file", "", "", "", "/tmp/a b.img", "", "", 0}},
        {"", {"file", "", "", "", "", "", "", 0}},
        // IPv6 literal in brackets, user and password, port, query and hash.
        {"qzps://alice:s3cr:t@[fe80::1]:1234/dev/ada0?vol_idx=2#x",
         {"qzps", "alice", "s3cr:t", "fe80::1", "/dev/ada0", "vol_idx=2", "x", 1234}},
        {"qzp://[::1]/x", {"qzp", "", "", "::1", "/x", "", "", 0}},
        {"qzp://[::1", {"qzp", "", "", "::1", "/", "", "", 0}},
        // The last "@" of the authority ends the user information: one of
        // the user name or password may be written as it is, one in the
        // path or in a URL of the query belongs there.
        {"qzp://bob@corp:pw@host/p", {"qzp", "bob@corp", "pw", "host", "/p", "", "", 0}},
        {"http://host/p@q", {"http", "", "", "host", "/p@q", "", "", 0}},
        {"qzp://h:7/f?proxy=socks5://u:pw@p:1080",
         {"qzp", "", "", "h", "/f", "proxy=socks5://u:pw@p:1080", "", 7}},
        {"qzp://ann:x@h:7/f?proxy=http://u:pw@p:3128",
         {"qzp", "ann", "x", "h", "/f", "proxy=http://u:pw@p:3128", "", 7}},
        // User and password are %XX-decoded after the split at the first ":".
        {"qzp://ann:p%40ss%3Aw%25rd@h/x", {"qzp", "ann", "p@ss:w%rd", "h", "/x", "", "", 0}},
        {"qzp://a%3Ab:p@ss:w@h/x", {"qzp", "a:b", "p@ss:w", "h", "/x", "", "", 0}},
        {"socks5://u:50%off@p:1080", {"socks5", "u", "50%off", "p", "/", "", "", 1080}},
        {"http://host", {"http", "", "", "host", "/", "", "", 0}},
        // A hash only counts behind a query.
        {"http://host/a#frag", {"http", "", "", "host", "/a", "", "", 0}},
        {"http://host/a#frag?q=1#h", {"http", "", "", "host", "/a", "q=1", "h", 0}},
        {"http://h:8080?? a=1", {"http", "", "", "h", "/", "a=1", "", 8080}},
        {"ftp://u@h:21", {"ftp", "u", "", "h", "/", "", "", 21}},
        // Saved-session names.
        {"///lab/dev/ada0", {"name", "", "", "lab", "/dev/ada0", "", "", 0}},
        // A URL inside a plain path's query does not make it a URL.
        {"x.img?proxy=http://p:8080", {"file", "", "", "", "x.img", "proxy=http://p:8080", "", 0}},
    };
    for (const auto& c : cases) {
        Parsed got = parse(c.name);
        const Parsed& w = c.want;
        EXPECT_EQ(got.protocol, w.protocol) << c.name;
        EXPECT_EQ(got.user, w.user) << c.name;
        EXPECT_EQ(got.passwd, w.passwd) << c.name;
        EXPECT_EQ(got.host, w.host) << c.name;
        EXPECT_EQ(got.port, w.port) << c.name;
        EXPECT_EQ(got.path, w.path) << c.name;
        EXPECT_EQ(got.query, w.query) << c.name;
        EXPECT_EQ(got.hash, w.hash) << c.name;
    }
}

TEST(UrlParse, RecordWithoutBufferFailsAndLongNamesStayInBounds) {
    str_url u{};
    EXPECT_EQ(url_parser_imp(&u, "http://h/x"), -1);
    EXPECT_EQ(url_parser_imp(nullptr, "http://h/x"), -1);

    // A port that does not fit 16 bits fails the parse instead of wrapping
    // into another port (99999 would be 34463).
    for (const char* name : {"udp://127.0.0.1:99999", "ftp://h:65536/x"}) {
        str_url_buf b;
        EXPECT_EQ(url_parser_imp(&b.url, name), -1) << name;
        EXPECT_EQ(b.url.port, 0) << name;
    }
    str_url_buf ok;
    EXPECT_EQ(url_parser_imp(&ok.url, "ftp://h:65535/x"), 0);
    EXPECT_EQ(ok.url.port, 65535);

    // A record with a small buffer: every field is still a terminated text
    // inside it.
    char small[16];
    std::memset(small, 'Z', sizeof small);
    u = {};
    u.buf = small;
    u.buf_size = sizeof small;
    ASSERT_EQ(url_parser_imp(&u, "qzps://user:password@averylonghost:99/some/path?a=1#h"), 0);
    for (char* f : {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash}) {
        ASSERT_GE(f, small);
        ASSERT_LT(f + std::strlen(f), small + sizeof small);
    }
    EXPECT_STREQ(u.protocol, "qzps");

    // The longest name a buffer holds still parses into a full-size buffer.
    std::string longest(URL_BUF_SIZE + 100, 'a');
    Parsed p = parse(longest);
    EXPECT_EQ(p.protocol, "file");
    EXPECT_LE(p.path.size(), URL_BUF_SIZE);
}

TEST(UrlParts, AccessorsAndTypes) {
    struct Case {
        const char* name;
        int type;
    } types[] = {
        {"/dev/ada0", URL_TYPE_FILE}, {"FILE:///x", URL_TYPE_FILE}, {"HTTPS://h", URL_TYPE_HTTP},
        {"qzp://h", URL_TYPE_QZP},    {"QzPs://h", URL_TYPE_QZP},   {"ftps://h", URL_TYPE_FTP},
        {"dev://umem_disk", URL_TYPE_DEV}, {"net://h", URL_TYPE_NET}, {"///lab", URL_TYPE_NAME},
        {"sftp://h", URL_TYPE_UNKNOWN}, {"://h", URL_TYPE_UNKNOWN},
    };
    for (const auto& c : types) EXPECT_EQ(url_get_type(c.name), c.type) << c.name;

    char buf[URL_PART_SIZE];
    EXPECT_EQ(url_get_protocol("qzps://h/x", buf), 0);
    EXPECT_STREQ(buf, "qzps");
    EXPECT_EQ(url_get_host("qzps://u:p@[fe80::1]:7/x", buf), 0);
    EXPECT_STREQ(buf, "fe80::1");
    EXPECT_EQ(url_get_host("/dev/ada0", buf), -1);
    EXPECT_EQ(url_get_path("C:\\x\\y.img?a=1", buf), 0);
    EXPECT_STREQ(buf, "C:/x/y.img");
    EXPECT_EQ(url_get_path("?a=1", buf), -1);

    // A result longer than its buffer is cut and terminated.
    char tiny[4];
    EXPECT_EQ(url_get_path("/abcdef", tiny), 0);
    EXPECT_STREQ(tiny, "/ab");
}

TEST(UrlParts, ToStrRoundTrips) {
    for (const char* name : {"qzps://alice:pw@[fe80::1]:1234/dev/ada0?vol_idx=2#x", "http://h/", "ftp://u@h:21/a?b=1",
                             "/dev/ada0?sector_size=4096", "rel/path.img", "qzp://[::1]/x"}) {
        str_url_buf b;
        ASSERT_EQ(url_parser_imp(&b.url, name), 0);
        char out[URL_BUF_SIZE];
        ASSERT_EQ(url_to_str(b.url, out), 0);
        Parsed a = parse(name), c = parse(out);
        EXPECT_EQ(a.protocol + a.user + a.passwd + a.host + a.path + a.query + a.hash,
                  c.protocol + c.user + c.passwd + c.host + c.path + c.query + c.hash)
            << name << " -> " << out;
        EXPECT_EQ(a.port, c.port) << name;
    }
    str_url_buf b;
    ASSERT_EQ(url_parser_imp(&b.url, "qzps://alice@h:7/x?q#f"), 0);
    char out[URL_BUF_SIZE];
    ASSERT_EQ(url_to_str(b.url, out), 0);
    EXPECT_STREQ(out, "qzps://alice@h:7/x?q#f");

    // User names and passwords with the characters that delimit them come
    // back escaped, so the rebuilt name gives the same ones.
    ASSERT_EQ(url_parser_imp(&b.url, "qzp://a%3Ab:p%40s%2Fs%3A%25%3F%23%20%C3%A9@h:7/x"), 0);
    EXPECT_STREQ(b.url.user, "a:b");
    EXPECT_STREQ(b.url.passwd, "p@s/s:%?# \xC3\xA9");
    ASSERT_EQ(url_to_str(b.url, out), 0);
    EXPECT_STREQ(out, "qzp://a%3Ab:p%40s%2Fs%3A%25%3F%23%20%C3%A9@h:7/x");
    char esc[16];
    EXPECT_EQ(url_escape_userinfo("a-b.c_d~e", esc), 9);
    EXPECT_STREQ(esc, "a-b.c_d~e");
    EXPECT_EQ(url_escape_userinfo("@@@@@@", esc), -1);
}

TEST(UrlParts, SplitName) {
    struct Case {
        const char* name;
        bool keep;
        const char* session;
        const char* rest;
    } cases[] = {
        {"///lab/dev/ada0", true, "lab", "/dev/ada0"},
        {"///lab/dev/ada0", false, "lab", "dev/ada0"},
        {"///lab", true, "lab", ""},
        {"///lab", false, "lab", "/"},
        {"/dev/ada0", true, "", "/dev/ada0"},
        {"qzp://h/x", false, "", "qzp://h/x"},
    };
    for (const auto& c : cases) {
        char session[URL_PART_SIZE], rest[URL_PART_SIZE];
        EXPECT_EQ(url_split_name(c.name, session, rest, c.keep), 0);
        EXPECT_STREQ(session, c.session) << c.name;
        EXPECT_STREQ(rest, c.rest) << c.name;
    }
}

TEST(UrlParts, AppendPathAndQuery) {
    struct Case {
        const char* name;
        const char* path;
        const char* want;
    } paths[] = {
        {"qzp://h?a=1", "/dev/x", "qzp://h/dev/x?a=1"},
        {"qzp://h?a=1", "dev/x", "qzp://h/dev/x?a=1"},
        {"qzp://h?a=1", "\\dev", "qzp://h\\dev?a=1"},
        {"qzp://h", "/dev/x", "qzp://h/dev/x"},
        {"qzp://h/x?a=1", "", "qzp://h/x?a=1"},
    };
    for (const auto& c : paths) {
        Name n(c.name);
        EXPECT_EQ(url_append_path(n.buf, c.path), 0);
        EXPECT_EQ(n.str(), c.want) << c.name;
    }
    struct QCase {
        const char* name;
        const char* text;
        const char* want;
    } queries[] = {
        {"x.img", "a=1", "x.img?a=1"},
        {"x.img?b=2", "a=1", "x.img?b=2&a=1"},
        {"x.img?", "a=1", "x.img?a=1"},
    };
    for (const auto& c : queries) {
        Name n(c.name);
        EXPECT_EQ(url_append_query(n.buf, c.text), 0);
        EXPECT_EQ(n.str(), c.want) << c.name;
    }
    // Not fitting: refused, name unchanged.
    char small[12] = "x.img?b=2";
    EXPECT_EQ(url_append_query(small, "a=1"), -1);
    EXPECT_STREQ(small, "x.img?b=2");
}

TEST(UrlQuery, TypedValues) {
    const char* name = "/x.img?n=42& big = 9000000000 &e=&neg=-7&bad=12x&sz=4k&bare&after=1&s=a%26b%3d%7e&s=second";
    EXPECT_EQ(url_get_query_int(name, "n", -1), 42);
    EXPECT_EQ(url_get_query_int(name, "big", -1), -1);  // outside 32 bits
    EXPECT_EQ(url_get_query_ll(name, "big", -1), 9000000000LL);
    EXPECT_EQ(url_get_query_int(name, "e", 5), 5);  // empty value
    EXPECT_EQ(url_get_query_int(name, "neg", 5), -7);
    EXPECT_EQ(url_get_query_int(name, "bad", 5), 5);
    EXPECT_EQ(url_get_query_int(name, "missing", 5), 5);
    EXPECT_EQ(url_get_query_int(name, "N", 5), 5);  // keys are case-sensitive
    EXPECT_EQ(url_get_query_size(name, "sz", 1), 4096u);
    EXPECT_EQ(url_get_query_size(name, "e", 1), 1u);
    EXPECT_EQ(url_get_query_size(name, "bad", 1), 0u);
    // A bare flag does not hide the items after it.
    EXPECT_EQ(url_get_query_int(name, "after", 0), 1);

    char buf[URL_PART_SIZE];
    EXPECT_EQ(url_get_query_str(name, "s", "d", buf), 0);
    EXPECT_STREQ(buf, "a&b=~");  // first item wins, decoded
    EXPECT_EQ(url_get_query_str(name, "nope", "d", buf), -1);
    EXPECT_STREQ(buf, "d");
    // A name without "?" is searched as a whole.
    EXPECT_EQ(url_get_query_int("a=1&b=2", "b", 0), 2);

    EXPECT_FALSE(url_has_query("x?wcache", "wcache"));
    EXPECT_TRUE(url_has_query("x?wcache=", "wcache"));
    EXPECT_EQ(url_get_query_int("x?n=", "n", 9), 9);
}

TEST(UrlQuery, SetModes) {
    struct Case {
        const char* name;
        const char* key;
        const char* val;
        int mode;
        const char* want;
    } cases[] = {
        {"x.img", "read_timeout", "15", URL_QUERY_SET_NOT_EXIST, "x.img?read_timeout=15"},
        {"x.img?read_timeout=15", "read_timeout", "30", URL_QUERY_SET_NOT_EXIST, "x.img?read_timeout=15"},
        {"x.img", "read_timeout", "15", URL_QUERY_SET_EXIST, "x.img"},
        {"x.img?", "read_timeout", "15", URL_QUERY_SET_EXIST, "x.img?"},
        {"x.img?a=1&read_timeout=15&b=2", "read_timeout", "", URL_QUERY_DEL_EXIST, "x.img?a=1&b=2"},
        {"x.img?read_timeout=15", "read_timeout", "", URL_QUERY_DEL_EXIST, "x.img"},
        {"x.img?", "a", "1", URL_QUERY_SET_ALWAYS, "x.img?a=1"},
        {"x.img?a=1&b=2&a=3", "a", "9", URL_QUERY_SET_ALWAYS, "x.img?a=9&b=2&a=9"},
        {"x.img?a=1&b=2", "c", "9", URL_QUERY_SET_ALWAYS, "x.img?a=1&b=2&c=9"},
        {"x.img?a=1&b=2", "c", "9", URL_QUERY_SET_EXIST, "x.img?a=1&b=2"},
        {"x.img?a=1&b=2", "b", "9", URL_QUERY_SET_EXIST, "x.img?a=1&b=9"},
        {"x.img?bare&a=1", "a", "2", URL_QUERY_SET_ALWAYS, "x.img?bare&a=2"},
        // An item the readers see as "a" (spaces trimmed) is the one edited.
        {"x.img?a =1", "a", "2", URL_QUERY_SET_ALWAYS, "x.img?a=2"},
        {"qzp://h/x?a=1", "b", "a b", URL_QUERY_SET_ALWAYS, "qzp://h/x?a=1&b=a%20b"},
    };
    for (const auto& c : cases) {
        Name n(c.name);
        EXPECT_EQ(url_set_query(n.buf, c.key, c.val, true, c.mode), 0) << c.name;
        EXPECT_EQ(n.str(), c.want) << c.name << " " << c.key << " mode " << c.mode;
    }

    Name n("x.img");
    EXPECT_EQ(url_set_query_int(n.buf, "read_timeout", 15, URL_QUERY_SET_NOT_EXIST), 0);
    EXPECT_EQ(url_set_query_ll(n.buf, "sector_off", -9000000000LL, URL_QUERY_SET_ALWAYS), 0);
    EXPECT_EQ(url_set_query_kv(n.buf, "flags=rw,direct"), 0);
    EXPECT_EQ(n.str(), "x.img?read_timeout=15&sector_off=-9000000000&flags=rw,direct");
    EXPECT_EQ(url_get_query_ll(n.buf.data(), "sector_off", 0), -9000000000LL);
    EXPECT_EQ(url_del_query(n.buf, "read_timeout"), 0);
    EXPECT_EQ(n.str(), "x.img?sector_off=-9000000000&flags=rw,direct");
}

TEST(UrlQuery, RefusedEditsLogAndLeaveTheNameAlone) {
    struct Case {
        const char* key;
        const char* val;
        bool escape;
        int mode;
        const char* reason;
    } cases[] = {
        {nullptr, "1", true, 1, "key or val cannot be null"},
        {"a", nullptr, true, 1, "key or val cannot be null"},
        {"", "1", true, 1, "key cannot be empty"},
        {"a=b", "1", true, 1, "key cannot contain [;/\\\"'?:@# &=]"},
        {"a b", "1", true, 1, "key cannot contain ["},
        {"a\tb", "1", true, 1, "key cannot contain control characters"},
        {"a", "x&y", false, 1, "escape_val cannot contain [&]"},
        {"a", "", true, 1, "val cannot be empty"},
        {"a", "1", true, 7, "mode not supported"},
    };
    for (const auto& c : cases) {
        Name n("qzp://bob:hunter2@h/x?key=00112233&a=1");
        std::string_view key = c.key ? std::string_view(c.key) : std::string_view();
        std::string_view val = c.val ? std::string_view(c.val) : std::string_view();
        testing::internal::CaptureStderr();
        EXPECT_EQ(url_set_query(n.buf, key, val, c.escape, c.mode), -1);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(n.str(), "qzp://bob:hunter2@h/x?key=00112233&a=1");
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_NE(log.find("url=[qzp://bob:_@h/x?key=_&a=1]"), std::string::npos) << log;
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
        EXPECT_EQ(log.find("00112233"), std::string::npos) << log;
    }
    // An unescaped NUL would cut the name short.
    Name z("x.img");
    testing::internal::CaptureStderr();
    EXPECT_EQ(url_set_query(z.buf, "a", std::string_view("1\0b", 3), false, URL_QUERY_SET_ALWAYS), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("val cannot contain NUL"), std::string::npos);
    EXPECT_EQ(url_set_query(z.buf, "a", std::string_view("1\0b", 3), true, URL_QUERY_SET_ALWAYS), 0);
    EXPECT_EQ(z.str(), "x.img?a=1%00b");

    // A refused secret value is not shown either.
    Name n("x.img");
    testing::internal::CaptureStderr();
    EXPECT_EQ(url_set_query(n.buf, "password", "top&secret", false, URL_QUERY_SET_ALWAYS), -1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("top"), std::string::npos) << log;
    EXPECT_NE(log.find("mode=[set_always]"), std::string::npos) << log;

    // A result that would not fit its buffer is refused.
    char small[16] = "x.img";
    testing::internal::CaptureStderr();
    EXPECT_EQ(url_set_query(small, "read_timeout", "15", true, URL_QUERY_SET_ALWAYS), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(small, "x.img");

    // Successful edits and all accessors stay silent.
    testing::internal::CaptureStderr();
    Name ok("x.img");
    EXPECT_EQ(url_set_query(ok.buf, "a", "1", true, URL_QUERY_SET_ALWAYS), 0);
    EXPECT_EQ(url_get_query_int("x?a=zz", "a", 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(UrlEscape, RoundTripsAndExactForm) {
    struct Case {
        std::string raw;
        const char* escaped;
    } cases[] = {
        {"a&b", "a%26b"},
        {" #%&+;=?", "%20%23%25%26%2B%3B%3D%3F"},
        {std::string("\x01\x1f\x7f\xff", 4), "%01%1F%7F%FF"},
        {"http://u:p@h:1/x,y-_.~", "http://u:p@h:1/x,y-_.~"},
    };
    for (const auto& c : cases) {
        char esc[URL_PART_SIZE], back[URL_PART_SIZE];
        ASSERT_GE(url_escape_val(c.raw, esc), 0);
        EXPECT_STREQ(esc, c.escaped);
        EXPECT_EQ(url_unescape_val(esc, back), static_cast<int>(c.raw.size()));
        EXPECT_EQ(std::string(back, c.raw.size()), c.raw);

        Name n("x.img?z=1");
        ASSERT_EQ(url_set_query_str(n.buf, "v", c.raw), 0);
        if (c.raw.find('\0') == std::string::npos) {
            char got[URL_PART_SIZE];
            EXPECT_EQ(url_get_query_str(n.buf.data(), "v", "", got), 0);
            EXPECT_EQ(std::string(got), c.raw);
        }
    }
    // Decoding takes either case and leaves broken escapes alone.
    char out[32];
    (void)url_unescape_val("%2b%2B%zz%4", out);
    EXPECT_STREQ(out, "++%zz%4");

    Name n("x.img");
    ASSERT_EQ(url_set_query_str(n.buf, "v", "a&b"), 0);
    EXPECT_EQ(n.str(), "x.img?v=a%26b");
    char got[16];
    (void)url_get_query_str(n.buf.data(), "v", "", got);
    EXPECT_STREQ(got, "a&b");
    testing::internal::CaptureStderr();
    EXPECT_EQ(url_set_query_raw(n.buf, "w", "a&b"), -1);
    testing::internal::GetCapturedStderr();

    char two[2];
    EXPECT_EQ(url_escape_val("&", two), -1);
    EXPECT_STREQ(two, "");
}

TEST(UrlEscape, Base64Form) {
    // "http://p:312" plus its NUL is 13 bytes: two padding characters.
    Name n("https://h/f?a=1");
    ASSERT_EQ(url_set_query_b64(n.buf, "proxy_url", "http://p:312"), 0);
    EXPECT_EQ(n.str(), "https://h/f?a=1&proxy_url=aHR0cDovL3A6MzEyAA,,");
    char got[URL_PART_SIZE];
    EXPECT_EQ(url_get_query_b64(n.buf.data(), "proxy_url", "", got), 0);
    EXPECT_STREQ(got, "http://p:312");
    ASSERT_EQ(url_set_query_b64(n.buf, "proxy_url", "http://p:3128"), 0);
    EXPECT_EQ(n.str(), "https://h/f?a=1&proxy_url=aHR0cDovL3A6MzEyOAA,");

    // Bytes that map to the last two characters of the alphabet.
    const unsigned char bytes[] = {0xfb, 0xff, 0xbf};
    char enc[8];
    EXPECT_EQ(url_b64_encode(bytes, enc), 4);
    EXPECT_STREQ(enc, "-_-_");
    unsigned char dec[3];
    EXPECT_EQ(url_b64_decode(enc, dec), 3);
    EXPECT_EQ(std::memcmp(dec, bytes, 3), 0);

    for (const char* bad : {"a", "ab$c", "abcde"}) EXPECT_EQ(url_b64_decode(bad, dec), -1) << bad;
    EXPECT_EQ(url_get_query_b64("x?proxy_url=%%%", "proxy_url", "dflt", got), -1);
    EXPECT_STREQ(got, "dflt");
}

TEST(UrlDisplay, MaskedShapes) {
    struct Case {
        const char* name;
        const char* shape;   // url_safe_hide_fmt
        const char* masked;  // url_mask_secrets
    } cases[] = {
        {"qzps://alice:secret@[fe80::1]:1234/dev/ada0?vol_idx=2&key=00ff&password=pw#x",
         "qzps://user:pwd@host:port/dev/ada0?vol_idx=2&key=_&password=_#x",
         // The raw query runs to the end, so the hash goes with the masked value.
         "qzps://alice:_@[fe80::1]:1234/dev/ada0?vol_idx=2&key=_&password=_"},
        {"qzp://alice@h/x", "qzp://user@host/x", "qzp://alice@h/x"},
        {"///lab/dev/ada0?alg=aes&key=abcd", "///host/dev/ada0?alg=aes&key=_", "///lab/dev/ada0?alg=aes&key=_"},
        {"C:\\img\\d.img?key=1234&sector_size=4096", "C:/img/d.img?key=_&sector_size=4096",
         "C:/img/d.img?key=_&sector_size=4096"},
        {"http://h/f?proxy_url=aHR0cDovL3U6cEBwOjEA", "http://host/f?proxy_url=_", "http://h/f?proxy_url=_"},
        {"/dev/ada0", "/dev/ada0", "/dev/ada0"},
        // Control characters are escaped: a shown name cannot end a log line
        // or send a terminal sequence.
        {"x\n2026-01-01 forged?key=k\x1b[2J", "x\\n2026-01-01 forged?key=_", "x\\n2026-01-01 forged?key=_"},
        {"qzp://u:p@h/\x1b]0;t\x07", "qzp://user:pwd@host/\\x1b]0;t\\x07", "qzp://u:_@h/\\x1b]0;t\\x07"},
        // A proxy URL in the query has its password masked too: as it is,
        // %XX-escaped (the whole value then), and beside a password of the
        // name's own.
        {"qzp://h:7/f?proxy=socks5://pu:PW@p:1080&x=1", "qzp://host:port/f?proxy=socks5://pu:_@p:1080&x=1",
         "qzp://h:7/f?proxy=socks5://pu:_@p:1080&x=1"},
        {"qzp://ann:s3@h/f?proxy=http://pu:P@W@p:3128", "qzp://user:pwd@host/f?proxy=http://pu:_@p:3128",
         "qzp://ann:_@h/f?proxy=http://pu:_@p:3128"},
        {"/img.raw?proxy=socks5%3A%2F%2Fpu%3APW%40p", "/img.raw?proxy=_", "/img.raw?proxy=_"},
        {"/img.raw?proxy=socks5%3A%2F%2Fp%3A1080", "/img.raw?proxy=socks5%3A%2F%2Fp%3A1080",
         "/img.raw?proxy=socks5%3A%2F%2Fp%3A1080"},
        {"/img.raw?proxy=lab&x=a@b:c", "/img.raw?proxy=lab&x=a@b:c", "/img.raw?proxy=lab&x=a@b:c"},
        // A name that is itself a proxy URL (the proxy_url operand).
        {"socks5://pu:PW@p:1080", "socks5://user:pwd@host:port/", "socks5://pu:_@p:1080"},
        // An "@" in the path is no user information.
        {"http://h/a@b:c", "http://host/a@b:c", "http://h/a@b:c"},
    };
    for (const auto& c : cases) {
        char out[URL_BUF_SIZE];
        EXPECT_STREQ(url_safe_hide_fmt(c.name, out), c.shape) << c.name;
        EXPECT_STREQ(url_mask_secrets(c.name, out), c.masked) << c.name;
    }
    char none[1];
    EXPECT_STREQ(url_safe_hide_fmt("http://u:p@h", std::span<char>(none, 0)), "");
}

// The secrets url_mask_secrets hides are overwritten in place, byte for
// byte, and nothing else changes.
TEST(UrlDisplay, ScrubSecretsInPlace) {
    struct Case {
        const char* text;
        const char* scrubbed;
    } cases[] = {
        {"qzp://ann:s3cret@h:7/f?alg=aes&key=00ff&proxy=socks5://pu:PW@p:1080",
         "qzp://ann:******@h:7/f?alg=aes&key=****&proxy=socks5://pu:**@p:1080"},
        {" 'qzp://a:b@h/x' ", " 'qzp://a:*@h/x' "},
        {"C:\\img\\d.img?password=pw", "C:\\img\\d.img?password=**"},
        {"socks5://pu:p@ss@p:1080", "socks5://pu:****@p:1080"},
        {"/img.raw?proxy=http%3A%2F%2Fu%3Ap%40h", "/img.raw?proxy=**********************"},
        {"qzp://ann@h/x?key=", "qzp://ann@h/x?key="},
        {"/dev/ada0", "/dev/ada0"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        buf.push_back('Z');  // past the text: never touched
        const std::size_t n = url_scrub_secrets(buf, '*');
        EXPECT_STREQ(buf.data(), c.scrubbed) << c.text;
        EXPECT_EQ(buf.back(), 'Z') << c.text;
        EXPECT_EQ(n, static_cast<std::size_t>(std::count(c.scrubbed, c.scrubbed + std::strlen(c.scrubbed), '*')) -
                         static_cast<std::size_t>(std::count(c.text, c.text + std::strlen(c.text), '*')))
            << c.text;
    }
}
