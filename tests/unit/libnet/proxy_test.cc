// Proxies: choosing the proxy (URL, settings file, environment), the bytes of
// each handshake, refusals and malformed replies from small fake proxies, and
// real proxies (tinyproxy, dante, microsocks) started by the tests.
#include "libnet/proxy.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "net_test_util.h"

using namespace nettest;

namespace {

// Tests choose their proxies themselves.
class Proxy : public ::testing::Test {
protected:
    // Each variable is unset before a test body runs and put back when the fixture is destroyed. A
    // scoped_env inside a test nests in these, so on leaving its scope it restores the unset state
    // and not the developer's own proxy.
    scoped_env no_proxy_{"http_proxy", nullptr};
    scoped_env no_all_proxy_{"all_proxy", nullptr};
    scoped_env no_file_{"QZ_PROXY_FILE", nullptr};
};

// Gives a proxy on loopback. Port 1080 is a filler: the handshake tests never connect to it, and
// tests that do connect overwrite it with the port of their fake proxy.
proxy_info make(int type, const std::string& user = "", const std::string& pwd = "", bool remote = false) {
    proxy_info p;
    p.type = type;
    p.host = "127.0.0.1";
    p.port = 1080;
    p.user = user;
    p.password = pwd;
    p.resolve_remote = remote;
    return p;
}

// Takes integers so that zero bytes survive; a string built from a plain literal would end at the
// first one. Values above 127, such as 0xff, keep their bit pattern in the cast.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// Runs a handshake over a memory loopback that holds `reply`; what is left
// afterwards (the loopback reads back what was written) is the request.
struct mem_result {
    int rc;
    vperror err;
    std::string request;
};

// Needs no second thread because the whole reply is queued before the handshake starts, and what
// the handshake writes lines up behind it. The handshake must therefore consume exactly the reply:
// bytes it leaves unread show up in front of the request, and bytes it reads too many are missing
// from the request's start.
mem_result mem_handshake(const proxy_info& info, const std::string& host, int port, const std::string& reply) {
    mem_result r{};
    net_conn c;
    EXPECT_EQ(net_open3(&c, "net://mem", nullptr, &r.err), 0);
    EXPECT_EQ(net_write(&c, reply.data(), reply.size()), int64_t(reply.size()));
    r.rc = proxy_handshake(&c, info, host, port, 1000, &r.err);
    char buf[4096];
    // Drains the loopback until a read gives nothing more. Appending with the length keeps the
    // zero bytes that SOCKS requests contain.
    for (int64_t n; (n = net_read(&c, buf, sizeof buf)) > 0;) r.request.append(buf, static_cast<size_t>(n));
    return r;
}

const std::string kSocks5Ok = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});

}  // namespace

// Names match without regard to case, and socks4 and socks4a share one id, so the id alone does
// not tell who resolves the host name.
TEST_F(Proxy, ProtocolNames) {
    struct Case {
        const char* name;
        int id;
    } cases[] = {
        {"http", PROXY_HTTP}, {"HTTP", PROXY_HTTP},      {"socks4", PROXY_SOCKS4}, {"socks4a", PROXY_SOCKS4},
        {"socks5", PROXY_SOCKS5}, {"socks", -1},         {"https", -1},            {"", -1},
    };
    for (const auto& c : cases) {
        vperror err;
        EXPECT_EQ(conf_proxy_2_id(c.name, &err), c.id) << c.name;
        if (c.id < 0) {
            // An unknown name is reported by two different numbers: the function returns -1 while
            // the error carries code -2.
            EXPECT_EQ(err.code, -2);
            EXPECT_EQ(std::string(err.message), "proxy protocol [" + std::string(c.name) + "] Unsupported");
        }
    }
}

TEST_F(Proxy, ChoosingTheProxy) {
    scratch_dir dir;
    // One section for each outcome. In [office] the pwd holds two hex digits per character, 73 33
    // 63 72 33 74; [odd] has three digits, so the last byte is incomplete, and [nothex] has a
    // digit outside the hex range. [noport] and [noip] each lack one required key.
    const std::string file = dir.write("qz_proxy.ini",
                                       "[office]\nproto = http\nip = 127.0.0.1\nport = 3128\nuser = alice\n"
                                       "pwd = 733363723374\n"  // "s3cr3t"
                                       "[odd]\nproto = socks5\nip = h\nport = 1\nuser = u\npwd = 733\n"
                                       "[nothex]\nproto = socks5\nip = h\nport = 1\nuser = u\npwd = 7g\n"
                                       "[noport]\nproto = socks5\nip = h\n"
                                       "[noip]\nproto = socks5\nport = 1080\n"
                                       "[v4a]\nproto = socks4a\nip = 127.0.0.1\nport = 1080\n");
    // An rc of 0 means a proxy was chosen, 1 that none is configured and -1 an error. The message
    // is expected to be empty for both 0 and 1.
    struct Case {
        const char* proxy_url;
        const char* proxy_name;
        // The value "F" stands for the settings file written above, whose path is known only at
        // run time; other values are used as they are.
        const char* proxy_file;  // null: unset
        const char* http_proxy;  // null: unset
        int rc;
        int type;
        const char* host;
        int port;
        const char* user;
        const char* password;
        const char* message;
    } cases[] = {
        // Nothing configured anywhere: direct.
        {"", "", nullptr, nullptr, 1, PROXY_NONE, "", 0, "", "", ""},
        // A proxy URL wins over everything.
        {"socks5://bob:pw@127.0.0.1:1080", "office", "F", "http://127.0.0.1:9", 0, PROXY_SOCKS5, "127.0.0.1", 1080,
         "bob", "pw", ""},
        // Escaped user information, and an "@" inside the password.
        {"http://a%20b:p%3Aw@[::1]:8080", "", nullptr, nullptr, 0, PROXY_HTTP, "::1", 8080, "a b", "p:w", ""},
        {"http://u:p@ss@127.0.0.1:8080", "", nullptr, nullptr, 0, PROXY_HTTP, "127.0.0.1", 8080, "u", "p@ss", ""},
        {"socks://127.0.0.1:1080", "", nullptr, nullptr, -1, 0, "", 0, "", "", "proxy protocol [socks] Unsupported"},
        {"http://:8080", "", nullptr, nullptr, -1, 0, "", 0, "", "", "proxy ip is empty"},
        {"http://127.0.0.1", "", nullptr, nullptr, -1, 0, "", 0, "", "", "proxy port is empty"},
        {"http://127.0.0.1:99999", "", nullptr, nullptr, -1, 0, "", 0, "", "", "proxy url [http://127.0.0.1:99999] invalid"},
        // Named proxies of the settings file; pwd is hex.
        {"", "office", "F", "http://127.0.0.1:9", 0, PROXY_HTTP, "127.0.0.1", 3128, "alice", "s3cr3t", ""},
        {"", "v4a", "F", nullptr, 0, PROXY_SOCKS4, "127.0.0.1", 1080, "", "", ""},
        {"", "office", nullptr, nullptr, -1, 0, "", 0, "", "", "%QZ_ENV_PROXY_FILE% Is NULL"},
        {"", "nosuch", "F", nullptr, -1, 0, "", 0, "", "", "proxy name [nosuch] does not exist"},
        {"", "odd", "F", nullptr, -1, 0, "", 0, "", "", "proxy pwd [***] invalid"},
        {"", "nothex", "F", nullptr, -1, 0, "", 0, "", "", "proxy pwd [**] invalid"},
        {"", "noport", "F", nullptr, -1, 0, "", 0, "", "", "proxy port is empty"},
        {"", "noip", "F", nullptr, -1, 0, "", 0, "", "", "proxy ip is empty"},
        {"", "office", "/nonexistent/qz_proxy.ini", nullptr, -1, 0, "", 0, "", "", "conf_load [/nonexistent/qz_proxy.ini] failed"},
        // A "proxy" value that is a URL (saved sessions write one).
        {"", "socks5://127.0.0.1:1081", nullptr, nullptr, 0, PROXY_SOCKS5, "127.0.0.1", 1081, "", "", ""},
        // The environment's http_proxy when the URL names none.
        {"", "", nullptr, "http://127.0.0.1:3129", 0, PROXY_HTTP, "127.0.0.1", 3129, "", "", ""},
        {"", "", nullptr, "http://127.0.0.1:99999", -1, 0, "", 0, "", "", "env url [http://127.0.0.1:99999] invalid"},
        {"", "", nullptr, "127.0.0.1:3128", -1, 0, "", 0, "", "", "proxy protocol [file] Unsupported"},
    };
    for (const auto& c : cases) {
        const std::string id = std::string(c.proxy_url) + "|" + c.proxy_name;
        const bool ours = c.proxy_file != nullptr && std::string(c.proxy_file) == "F";
        // Both variables last for one pass of the loop, so a case cannot inherit the file or the
        // http_proxy of the case before it.
        scoped_env f("QZ_PROXY_FILE", ours ? file.c_str() : c.proxy_file);
        scoped_env h("http_proxy", c.http_proxy);
        proxy_info info;
        vperror err;
        EXPECT_EQ(conf_proxy_get(c.proxy_url, c.proxy_name, &info, &err), c.rc) << id << ": " << err.message;
        // Also checks that a rejected password is not revealed: the message shows one star per
        // character, three for "733" and two for "7g".
        EXPECT_EQ(std::string(err.message), c.message) << id;
        // Rows with rc 1 or -1 stop here, so their type, host, port, user and password columns are
        // only placeholders.
        if (c.rc != 0) continue;
        EXPECT_EQ(info.type, c.type) << id;
        EXPECT_EQ(info.host, c.host) << id;
        EXPECT_EQ(info.port, c.port) << id;
        EXPECT_EQ(info.user, c.user) << id;
        EXPECT_EQ(info.password, c.password) << id;
    }
}

// all_proxy stands in for an unset or empty http_proxy, never for a proxy
// the URL names.
TEST_F(Proxy, AllProxyWhenHttpProxyIsUnset) {
    // The rows give the order of precedence: a proxy named by the URL, then http_proxy, then
    // all_proxy. The last row has an empty all_proxy, which counts as no proxy and gives rc 1.
    struct Case {
        const char* url_proxy;
        const char* http_proxy;  // null: unset
        const char* all_proxy;
        int rc;
        int type;
        int port;
    } cases[] = {
        {"", nullptr, "socks5://127.0.0.1:1085", 0, PROXY_SOCKS5, 1085},
        {"", "", "socks5://127.0.0.1:1085", 0, PROXY_SOCKS5, 1085},
        {"", "http://127.0.0.1:3128", "socks5://127.0.0.1:1085", 0, PROXY_HTTP, 3128},
        {"socks4://127.0.0.1:1080", nullptr, "socks5://127.0.0.1:1085", 0, PROXY_SOCKS4, 1080},
        {"", nullptr, "", 1, PROXY_NONE, 0},
    };
    for (const auto& c : cases) {
        scoped_env h("http_proxy", c.http_proxy);
        scoped_env a("all_proxy", c.all_proxy);
        proxy_info info;
        vperror err;
        EXPECT_EQ(conf_proxy_get(c.url_proxy, "", &info, &err), c.rc) << c.all_proxy << ": " << err.message;
        // Unlike the test above, type and port are compared for rc 1 too, so a direct connection
        // must leave PROXY_NONE and port 0 in info.
        EXPECT_EQ(info.type, c.type) << c.url_proxy << "|" << (c.http_proxy ? c.http_proxy : "unset");
        EXPECT_EQ(info.port, c.port) << c.url_proxy << "|" << (c.http_proxy ? c.http_proxy : "unset");
    }
}

// Loads a named proxy, then feeds the URL made from it to conf_proxy_get. The user and password
// hold the characters that separate the parts of a URL, so a missing escape would move a boundary
// and change the values read back.
TEST_F(Proxy, LoadedProxyUrlParsesBack) {
    scratch_dir dir;
    const std::string file =
        dir.write("qz_proxy.ini", "[p]\nproto = socks5\nip = ::1\nport = 1080\nuser = a@b\npwd = 3a402f\n");
    proxy_info info;
    std::string url;
    vperror err;
    ASSERT_EQ(conf_proxy_load(file, "p", &info, &url, &err), 0) << err.message;
    EXPECT_EQ(info.password, ":@/");
    // The hex 3a402f decodes to ":@/", and each of the three characters is escaped, as is the "@"
    // in the user. The IPv6 address gets brackets to keep its colons apart from the port.
    EXPECT_EQ(url, "socks5://a%40b:%3A%40%2F@[::1]:1080");
    proxy_info back;
    ASSERT_EQ(conf_proxy_get(url, "", &back, &err), 0) << err.message;
    EXPECT_EQ(back.user, "a@b");
    EXPECT_EQ(back.password, ":@/");
    EXPECT_EQ(back.host, "::1");
}

// The target port is 8080 throughout, seen as 0x1f, 0x90 in the SOCKS requests. A SOCKS5 greeting
// without a user offers one method, {5, 1, 0}; with a user it offers two, {5, 2, 0, 2}, and the
// name and password follow only if the proxy picks method 2.
TEST_F(Proxy, RequestBytes) {
    struct Case {
        const char* what;
        proxy_info info;
        std::string host;
        // Everything the proxy says during the handshake, in one string. The replies vary on
        // purpose: one HTTP reply ends its lines with a bare newline, and SOCKS5 replies carry an
        // IPv4, an IPv6 or a named address, so the length to read depends on the address type.
        std::string reply;
        // Exact bytes in order. For "socks5 name" that is the greeting {5, 1, 0}, then {5, 1, 0,
        // 3, 11}: address type 3 and a length of 11 for "example.org", followed by the name and
        // the port.
        std::string request;
    } cases[] = {
        {"http", make(PROXY_HTTP), "localhost", "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n",
         "CONNECT localhost:8080 HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"},
        {"http auth", make(PROXY_HTTP, "alice", "s3cret"), "127.0.0.1", "HTTP/1.0 200 OK\n\n",
         "CONNECT 127.0.0.1:8080 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
         "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n"},
        {"http v6", make(PROXY_HTTP), "::1", "HTTP/1.1 200 OK\r\n\r\n",
         "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
        {"socks4", make(PROXY_SOCKS4, "joe"), "127.0.0.1", bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}),
         bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1}) + "joe" + bytes({0})},
        {"socks4 resolves", make(PROXY_SOCKS4), "localhost", bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}),
         bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1, 0})},
        {"socks4a", make(PROXY_SOCKS4, "", "", true), "localhost", bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}),
         bytes({4, 1, 0x1f, 0x90, 0, 0, 0, 1, 0}) + "localhost" + bytes({0})},
        {"socks5 name", make(PROXY_SOCKS5), "example.org", bytes({5, 0}) + kSocks5Ok,
         bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "example.org" + bytes({0x1f, 0x90})},
        {"socks5 v4", make(PROXY_SOCKS5), "10.0.0.1", bytes({5, 0}) + kSocks5Ok,
         bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0x1f, 0x90})},
        {"socks5 v6", make(PROXY_SOCKS5), "::1", bytes({5, 0}) + bytes({5, 0, 0, 4}) + std::string(18, '\0'),
         bytes({5, 1, 0, 5, 1, 0, 4}) + std::string(15, '\0') + bytes({1, 0x1f, 0x90})},
        {"socks5 user", make(PROXY_SOCKS5, "bob", "pw"), "127.0.0.1",
         bytes({5, 2, 1, 0}) + bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80}),
         bytes({5, 2, 0, 2, 1, 3}) + "bob" + bytes({2}) + "pw" + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90})},
        // The proxy may skip authentication although a user is set.
        {"socks5 user, no auth", make(PROXY_SOCKS5, "bob", "pw"), "127.0.0.1", bytes({5, 0}) + kSocks5Ok,
         bytes({5, 2, 0, 2, 5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90})},
    };
    for (const auto& c : cases) {
        mem_result r = mem_handshake(c.info, c.host, 8080, c.reply);
        EXPECT_EQ(r.rc, 0) << c.what << ": " << r.err.message;
        EXPECT_EQ(r.request, c.request) << c.what;
    }
}

// Replies that end the handshake, each from a fake proxy that sends it and
// then closes (or, for "silent" and "trickle", keeps the connection open).
TEST_F(Proxy, RefusedAndMalformedReplies) {
    // 17 bytes of status line plus 20000 make 20017, above the 16384 limit in the expected
    // message, and no blank line ends the headers earlier.
    const std::string headers_forever = "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x');
    struct Case {
        const char* what;
        proxy_info info;
        std::string reply;
        // For SOCKS5, -2 is expected while the method and password are being settled, and -1 once
        // the connect request has been sent. The HTTP and SOCKS4 rows all expect -1.
        int code;
        const char* message;
        // When true the server does not end its side of the connection, so only the client's
        // time-out can finish the handshake.
        bool hold = false;
    } cases[] = {
        {"http 407", make(PROXY_HTTP, "u", "p"), "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -1,
         "proxy user or pwd error"},
        {"http 403", make(PROXY_HTTP), "HTTP/1.1 403 Forbidden\r\n\r\n", -1, "proxy user or pwd error"},
        {"http 500", make(PROXY_HTTP), "HTTP/1.1 500 Unable to connect\r\n\r\n", -1, "proxy read return error"},
        {"http short", make(PROXY_HTTP), "HTTP/1.1 2", -1, "proxy recv len error"},
        {"http garbage", make(PROXY_HTTP), "SSH-2.0-OpenSSH_9.2\r\n", -1, "proxy read return error"},
        {"http 4 not http", make(PROXY_HTTP), "XXXXXXXXX407\r\n\r\n", -1, "proxy read return error"},
        {"http no end", make(PROXY_HTTP), "HTTP/1.1 200 OK\r\nVia: x\r\n", -1, "proxy read return error"},
        {"http oversized", make(PROXY_HTTP), headers_forever, -1,
         "proxy read return error: reply headers longer than 16384 bytes"},
        {"http silent", make(PROXY_HTTP), "", -1, "proxy recv len error", true},
        {"socks4 rejected", make(PROXY_SOCKS4), bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}), -1, "proxy read return error"},
        {"socks4 short", make(PROXY_SOCKS4), bytes({0, 0x5a, 0}), -1, "proxy read return error"},
        {"socks5 refused", make(PROXY_SOCKS5), bytes({5, 0, 5, 5, 0, 1}), -1, "Connection refused!"},
        {"socks5 ruleset", make(PROXY_SOCKS5), bytes({5, 0, 5, 2, 0, 1}), -1, "Connection not allowed by ruleset!"},
        {"socks5 unknown code", make(PROXY_SOCKS5), bytes({5, 0, 5, 9, 0, 1}), -1, "proxy unkown error: 9"},
        {"socks5 no method", make(PROXY_SOCKS5), bytes({5, 0xff}), -2, "Proxy read return error"},
        {"socks5 auth not offered", make(PROXY_SOCKS5), bytes({5, 2}), -2, "Proxy read return error"},
        {"socks5 gssapi", make(PROXY_SOCKS5, "u", "p"), bytes({5, 1}), -2, "Proxy read return error"},
        {"socks5 version", make(PROXY_SOCKS5), bytes({4, 0}), -2, "Proxy read return error"},
        {"socks5 bad password", make(PROXY_SOCKS5, "u", "p"), bytes({5, 2, 1, 1}), -2,
         "Proxy password or user name error"},
        {"socks5 short reply", make(PROXY_SOCKS5), bytes({5, 0, 5}), -1, "Proxy read return error"},
        {"socks5 short address", make(PROXY_SOCKS5), bytes({5, 0, 5, 0, 0, 1, 127}), -1, "proxy recv len error"},
        {"socks5 address type", make(PROXY_SOCKS5), bytes({5, 0, 5, 0, 0, 7, 1, 2, 3}), -1,
         "proxy reply address type 0x7 unsupported"},
        {"socks5 silent", make(PROXY_SOCKS5), "", -2, "Proxy read return error", true},
    };
    for (const auto& c : cases) {
        fake_server proxy([&](int fd) {
            send_all(fd, c.reply);
            // Ends only the sending side, so the client sees the reply and then end of stream.
            // Closing the socket with the request still unread could reset the connection and lose
            // the reply.
            if (!c.hold) shutdown(fd, SHUT_WR);
            // Keeps the handler, and with it the socket, alive. The receive time-out of 5 s is
            // well above the client's 700 ms, so in the "silent" rows the client gives up first.
            recv_some(fd, 1 << 20);  // until the client gives up
        });
        net_opts opts;
        opts.connect_timeout = 700;
        opts.proxy = c.info;
        opts.proxy.port = proxy.port();
        net_conn conn;
        vperror err;
        const auto start = clock_type::now();
        // The target on port 9 is never contacted: the fake proxy forwards nothing, and each
        // handshake fails before it would matter.
        EXPECT_EQ(net_open3(&conn, "tcp://127.0.0.1:9/", &opts, &err), -1) << c.what;
        EXPECT_LT(ms_since(start), 1500) << c.what;
        EXPECT_EQ(err.code, c.code) << c.what;
        EXPECT_STREQ(err.message, c.message) << c.what;
        // A failed open must not leave a socket behind in the connection.
        EXPECT_FALSE(conn.socket) << c.what;
    }
}

// A proxy that sends its headers a byte at a time, forever, is cut off at the
// connect time-out.
TEST_F(Proxy, TrickleIsBoundedByTheConnectTimeout) {
    // Declared before the server because the handler reads it: the server is destroyed first and
    // joins its threads while the flag still exists.
    std::atomic<bool> done{false};
    // A byte arrives about every 20 ms, so a time-out restarted by each read would never expire;
    // only a deadline for the whole handshake ends it. In 600 ms some 30 bytes arrive, far too few
    // to reach the header size limit.
    fake_server proxy([&](int fd) {
        send_all(fd, "HTTP/1.1 200 OK\r\n");
        while (!done && send_all(fd, "x")) std::this_thread::sleep_for(20ms);
    });
    net_opts opts;
    opts.connect_timeout = 600;
    opts.proxy = make(PROXY_HTTP);
    opts.proxy.port = proxy.port();
    net_conn conn;
    vperror err;
    const auto start = clock_type::now();
    EXPECT_EQ(net_open3(&conn, "tcp://127.0.0.1:9/", &opts, &err), -1);
    const auto took = ms_since(start);
    // Lets the handler finish even if the client has not closed its end, since the server's
    // destructor waits for it.
    done = true;
    EXPECT_STREQ(err.message, "proxy read return error");
    // The lower bound shows that the deadline ended the handshake and not an early error; it
    // leaves 50 ms for timer and rounding differences.
    EXPECT_GE(took, 550);
    EXPECT_LT(took, 1500);
}

// The same conn and opts go through several failures in a row, so each failed open must leave the
// connection fit for another attempt.
TEST_F(Proxy, ProxyThatDoesNotAnswerOrListen) {
    net_opts opts;
    opts.connect_timeout = 400;
    opts.proxy = make(PROXY_SOCKS5);
    // The port was released again, so the connect is refused at once, which is expected to give a
    // different code from the unanswered connect below.
    opts.proxy.port = free_port();
    net_conn conn;
    vperror err;
    EXPECT_EQ(net_open3(&conn, "tcp://127.0.0.1:9/", &opts, &err), -1);
    EXPECT_EQ(err.code, -461);

    // Here the connect stays pending because the accept queue is full, so the 400 ms time-out has
    // to end it.
    blackhole hole;
    opts.proxy.port = hole.port();
    EXPECT_EQ(net_open3(&conn, "tcp://127.0.0.1:9/", &opts, &err), -1);
    EXPECT_EQ(err.code, -40);

    // The owner's abort ends a handshake with a silent proxy.
    std::atomic<bool> done{false};
    // The connection is accepted but gets no reply, which puts the client inside the handshake,
    // past the connect. The handler loops until done is set, and the destructor would wait for it
    // without that.
    fake_server silent([&](int) {
        while (!done) std::this_thread::sleep_for(10ms);
    });
    std::atomic<bool> stop{false};
    // Long enough that the time-out cannot explain an end within the 1000 ms checked below; only
    // the abort after 300 ms can.
    opts.connect_timeout = 10000;
    opts.proxy.port = silent.port();
    // The options hold a pointer to the flag, so it must outlive the open that uses them. The last
    // open of this test passes null options instead.
    opts.abort_ops.flag = &stop;
    std::thread t([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    const auto start = clock_type::now();
    EXPECT_EQ(net_open3(&conn, "tcp://127.0.0.1:9/", &opts, &err), -1);
    // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
    // terminates the program.
    t.join();
    done = true;
    EXPECT_LT(ms_since(start), 1000);
    EXPECT_EQ(err.code, -14);
    EXPECT_STREQ(err.message, "connection aborted");

    // A proxy setting that cannot be used stops before any traffic.
    EXPECT_EQ(net_open3(&conn, with_proxy_url("tcp://127.0.0.1:9/", "socks://127.0.0.1:1"), nullptr, &err), -1);
    // The URL carries the proxy this time, since the options are null. Code -2 is the one
    // ProtocolNames expects for an unknown name, not one of the connect codes above.
    EXPECT_EQ(err.code, -2);
    EXPECT_STREQ(err.message, "proxy protocol [socks] Unsupported");
}

// Dante (1.4.2) does not resolve SOCKS4a names, so a SOCKS4a proxy written
// here checks the request a real one would get and carries the traffic.
TEST_F(Proxy, Socks4aThroughARelay) {
    // The path is client, relay, echo server and back. The echo server and seen_name are declared
    // before the relay, so they outlive the handler threads that use them.
    fake_server echo(echo_handler);
    std::string seen_name;
    fake_server relay([&](int fd) {
        // The fixed part of a SOCKS4 request: version, command, two bytes of port with the high
        // byte first, and four bytes of address. The user and the name follow, each ended by a
        // zero byte.
        std::string head = recv_some(fd, 8);
        std::string user, name;
        // Reads one byte at a time to stop right at the zero; a larger read could swallow the
        // start of what follows. A closed connection or the socket's time-out ends the loop as
        // well.
        for (char ch; recv(fd, &ch, 1, 0) == 1 && ch != '\0';) user += ch;
        for (char ch; recv(fd, &ch, 1, 0) == 1 && ch != '\0';) name += ch;
        seen_name = name;
        const int port = (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
        if (head.size() != 8 || head.substr(4, 4) != bytes({0, 0, 0, 1}) || name != "localhost") {
            send_all(fd, bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}));
            return;
        }
        // Connecting to loopback without a lookup is enough, because the check above lets only
        // "localhost" through.
        int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            send_all(fd, bytes({0, 0x5b, 0, 0, 0, 0, 0, 0}));
            // The server closes only the client's socket after the handler, so this one has to be
            // closed on each way out once it is open.
            close(out);
            return;
        }
        // Granted only after the onward connection stands, so the first data from the client has
        // somewhere to go and a failed connect can still be refused.
        send_all(fd, bytes({0, 0x5a, 0, 0, 0, 0, 0, 0}));
        char buf[65536];
        // Moves one chunk per turn from whichever side is ready, the client first when both are.
        // Five idle seconds make poll return 0 and end the loop.
        for (pollfd p[2] = {{fd, POLLIN, 0}, {out, POLLIN, 0}}; poll(p, 2, 5000) > 0;) {
            const int from = (p[0].revents != 0) ? fd : out;
            const ssize_t n = recv(from, buf, sizeof buf, 0);
            // End of stream or an error on either side ends both directions, so half-closed
            // connections are not carried on.
            if (n <= 0 || !send_all(from == fd ? out : fd, std::string(buf, static_cast<size_t>(n)))) break;
        }
        close(out);
    });
    net_conn conn;
    vperror err;
    const std::string target = "tcp://localhost:" + std::to_string(echo.port()) + "/?read_timeout=5";
    // With null options the proxy comes from the URL alone, so this also covers the socks4a scheme
    // turning on name resolution by the proxy. The assertion stops the test here because the round
    // trip needs an open connection.
    ASSERT_EQ(net_open3(&conn, with_proxy_url(target, "socks4a://127.0.0.1:" + std::to_string(relay.port())), nullptr,
                        &err),
              0)
        << err.message;
    EXPECT_EQ(round_trip(conn, "named by the proxy"), "named by the proxy");
    EXPECT_EQ(seen_name, "localhost");
}
