// TLS against real servers on loopback (openssl s_server, stunnel) with
// certificates made here by the openssl CLI: chain and name checks against
// the trust store of QZ_CA_FILE, the forced suite, the one retry when the
// server closes during the handshake, time-outs and abort.
#include "libssl/ssl_cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "unit/libnet/net_test_util.h"

using namespace nettest;

namespace {

// Certificates shared by every test: a CA, server certificates signed by it
// (all names; no IP entries; another name), one self-signed.
struct certs {
    scratch_dir dir;
    bool ok = false;
    std::string ca, other_ca, key, all, noip, other, self;

    certs() {
        const std::string d = dir.path();
        auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
        auto sign = [&](const std::string& name, const std::string& san) {
            dir.write(name + ".ext", "subjectAltName=" + san + "\n");
            return run("openssl req -new -key " + d + "/srv.key -subj /CN=qz-test-server -out " + d + "/" + name +
                       ".csr") &&
                   run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                       "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name +
                       ".ext");
        };
        ok = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
                 "/ca.pem -days 2 -subj /CN=qz-test-ca") &&
             run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/other_ca.key -out " + d +
                 "/other_ca.pem -days 2 -subj /CN=qz-other-ca") &&
             run("openssl genrsa -out " + d + "/srv.key 2048") &&
             sign("all", "DNS:localhost,IP:127.0.0.1,IP:::1") && sign("noip", "DNS:localhost") &&
             sign("other", "DNS:otherhost") &&
             run("openssl req -x509 -key " + d + "/srv.key -out " + d +
                 "/self.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
        ca = d + "/ca.pem";
        other_ca = d + "/other_ca.pem";
        key = d + "/srv.key";
        all = d + "/all.pem";
        noip = d + "/noip.pem";
        other = d + "/other.pem";
        self = d + "/self.pem";
    }
};

// Made once, on first use, for the whole program.
const certs* shared_certs() {
    static const certs c;
    return &c;
}

class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_certs->ok) << "openssl could not make the test certificates";
        ASSERT_EQ(libssl_init(), 0);
    }

    // openssl s_server answering every line reversed.
    bool start_s_server(child_process& server, int* port, const std::string& cert,
                        const std::vector<std::string>& extra = {}, bool v6 = false) {
        return start_peer(
            server, dir_, "s_server",
            [&](int p) {
                std::vector<std::string> args{"openssl", "s_server", "-accept",
                                              (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(p),
                                              "-cert", cert, "-key", g_certs->key, "-rev", "-quiet"};
                args.insert(args.end(), extra.begin(), extra.end());
                return args;
            },
            port, v6);
    }

    const certs* g_certs = shared_certs();
    scoped_env ca_{"QZ_CA_FILE", g_certs->ca.c_str()};
    scoped_env no_proxy_{"http_proxy", nullptr};
    scoped_env no_all_proxy_{"all_proxy", nullptr};
    scratch_dir dir_;
};

std::string tls_url(const std::string& host, int port, const std::string& query = "read_timeout=5") {
    return "tcps://" + host + ":" + std::to_string(port) + "/?" + query;
}

}  // namespace

TEST_F(Tls, ServerNamesAndAddressesAreChecked) {
    struct Case {
        const char* what;
        std::string cert;
        std::string host;  // as written in the URL
        bool v6;
        const char* refusal;  // null: the connection works
    } cases[] = {
        {"name", g_certs->all, "localhost", false, nullptr},
        {"IPv4 address", g_certs->all, "127.0.0.1", false, nullptr},
        {"IPv6 address", g_certs->all, "[::1]", true, nullptr},
        {"name without address entries", g_certs->noip, "localhost", false, nullptr},
        {"address not listed", g_certs->noip, "127.0.0.1", false, "the certificate does not list the address 127.0.0.1"},
        {"other name", g_certs->other, "localhost", false, "Common Name (CN) does not match"},
        {"self-signed", g_certs->self, "localhost", false, "not correctly signed by the trusted CA"},
    };
    for (const auto& c : cases) {
        child_process server;
        int port = 0;
        ASSERT_TRUE(start_s_server(server, &port, c.cert, {}, c.v6)) << c.what << ": " << server.output();
        net_conn conn;
        vperror err;
        const int rc = net_open3(&conn, tls_url(c.host, port), nullptr, &err);
        if (c.refusal == nullptr) {
            ASSERT_EQ(rc, 0) << c.what << ": " << err.message;
            EXPECT_NE(conn.tls, nullptr);
            EXPECT_EQ(round_trip(conn, "hello tls\n"), "slt olleh\n") << c.what;
        } else {
            EXPECT_EQ(rc, -1) << c.what;
            EXPECT_EQ(err.code, -1) << c.what;
            const std::string msg = err.message;
            EXPECT_EQ(msg.rfind("ssl connection failed: certificate of ", 0), 0u) << msg;
            EXPECT_NE(msg.find(c.refusal), std::string::npos) << c.what << ": " << msg;
            EXPECT_NE(msg.find(g_certs->ca), std::string::npos) << msg;
            EXPECT_FALSE(conn.socket);
        }
    }
}

TEST_F(Tls, TrustStoreComesFromOneSetting) {
    child_process server;
    int port = 0;
    ASSERT_TRUE(start_s_server(server, &port, g_certs->all)) << server.output();
    {
        scoped_env unset("QZ_CA_FILE", nullptr);
        EXPECT_EQ(ssl_trust_file(), SSL_SYSTEM_CA_FILE);
        scoped_env empty("QZ_CA_FILE", "");
        EXPECT_EQ(ssl_trust_file(), SSL_SYSTEM_CA_FILE);
    }
    struct Case {
        std::string file;
        const char* refusal;
    } cases[] = {
        {g_certs->ca, nullptr},
        {g_certs->other_ca, "not correctly signed by the trusted CA"},
        {"/nonexistent/ca.pem", "trust store [/nonexistent/ca.pem] cannot be read"},
        {dir_.write("empty.pem", "no certificates here\n"), "cannot be read"},
        {"", "not correctly signed by the trusted CA"},  // the system's bundle
    };
    for (const auto& c : cases) {
        scoped_env ca("QZ_CA_FILE", c.file.c_str());
        net_conn conn;
        vperror err;
        const int rc = net_open3(&conn, tls_url("localhost", port), nullptr, &err);
        if (c.refusal == nullptr) {
            EXPECT_EQ(rc, 0) << c.file << ": " << err.message;
        } else {
            EXPECT_EQ(rc, -1) << c.file;
            EXPECT_NE(std::string(err.message).find(c.refusal), std::string::npos) << c.file << ": " << err.message;
        }
    }
    // The same file with new contents is read again.
    const std::string bundle = dir_.write("bundle.pem", read_text(g_certs->other_ca));
    scoped_env ca("QZ_CA_FILE", bundle.c_str());
    net_conn conn;
    vperror err;
    EXPECT_EQ(net_open3(&conn, tls_url("localhost", port), nullptr, &err), -1);
    std::this_thread::sleep_for(10ms);  // a new modification time
    dir_.write("bundle.pem", read_text(g_certs->other_ca) + read_text(g_certs->ca));
    EXPECT_EQ(net_open3(&conn, tls_url("localhost", port), nullptr, &err), 0) << err.message;
}

TEST_F(Tls, ForcedSuite) {
    struct Case {
        const char* what;
        std::vector<std::string> server;
        bool forced_ok;
    } cases[] = {
        {"server offers it", {"-tls1_2", "-cipher", "AES256-SHA"}, true},
        {"server does not", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, false},
    };
    for (const auto& c : cases) {
        child_process server;
        int port = 0;
        ASSERT_TRUE(start_s_server(server, &port, g_certs->all, c.server)) << server.output();
        for (const char* cipher : {SSL_FORCED_CIPHER_NAME, "RC4-SHA", static_cast<const char*>(nullptr)}) {
            const bool forced = cipher != nullptr && std::string(cipher) == SSL_FORCED_CIPHER_NAME;
            net_conn conn;
            vperror err;
            ASSERT_EQ(net_open3(&conn, "tcp://localhost:" + std::to_string(port) + "/?read_timeout=5", nullptr, &err),
                      0);
            ssl_session* s = ssl_cli_connect2(nullptr, &conn, "localhost", cipher, 5000, &err);
            const bool want = forced ? c.forced_ok : true;
            EXPECT_EQ(s != nullptr, want) << c.what << " / " << (cipher ? cipher : "none") << ": " << err.message;
            if (s == nullptr) {
                EXPECT_EQ(err.code, -1);
                continue;
            }
            if (forced) {
                EXPECT_STREQ(ssl_session_suite(s), "TLS-RSA-WITH-AES-256-CBC-SHA");
            }
            EXPECT_EQ(round_trip(conn, "abc\n"), "cba\n");
        }
    }
}

// A server that drops the connection during the handshake gets one more try
// on a new connection; other failures get none.
TEST_F(Tls, HandshakeRetryRule) {
    std::atomic<bool> done{false};
    struct Case {
        const char* what;
        std::function<void(int)> server;
        int accepts;
        const char* message;
    } cases[] = {
        {"closes after the hello", [](int fd) { recv_some(fd, 5); }, 2,
         "ssl connection failed: the server closed the connection during the handshake"},
        {"resets after the hello", [](int fd) {
             recv_some(fd, 5);
             linger l{1, 0};
             setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         },
         2, "ssl connection failed: the server closed the connection during the handshake"},
        {"answers garbage", [](int fd) {
             recv_some(fd, 5);
             send_all(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
             recv_some(fd, 1 << 16);
         },
         1, nullptr},
        {"silent", [&](int) {
             while (!done) std::this_thread::sleep_for(10ms);
         },
         1, "ssl connection failed: handshake timed out after 1000 ms"},
    };
    for (const auto& c : cases) {
        fake_server server(c.server);
        net_conn conn;
        vperror err;
        const auto start = clock_type::now();
        EXPECT_EQ(net_open3(&conn, tls_url("localhost", server.port(), "connect_timeout=1"), nullptr, &err), -1);
        done = true;
        EXPECT_LT(ms_since(start), 2500) << c.what;
        EXPECT_EQ(err.code, -1) << c.what;
        if (c.message != nullptr) {
            EXPECT_STREQ(err.message, c.message) << c.what;
        } else {
            EXPECT_EQ(std::string(err.message).rfind("ssl connection failed: ", 0), 0u) << err.message;
        }
        EXPECT_TRUE(eventually([&] { return server.accepted() == c.accepts; })) << c.what << ": " << server.accepted();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.accepted(), c.accepts) << c.what;
        done = false;
    }
}

TEST_F(Tls, AbortDuringHandshake) {
    std::atomic<bool> done{false};
    fake_server silent([&](int) {
        while (!done) std::this_thread::sleep_for(10ms);
    });
    net_conn conn;
    std::thread t([&] {
        std::this_thread::sleep_for(300ms);
        conn.abort = true;
    });
    vperror err;
    const auto start = clock_type::now();
    EXPECT_EQ(net_open3(&conn, tls_url("localhost", silent.port(), "connect_timeout=10"), nullptr, &err), -1);
    t.join();
    done = true;
    EXPECT_LT(ms_since(start), 1000);
    EXPECT_EQ(err.code, -14);
    EXPECT_STREQ(err.message, "connection aborted");
    EXPECT_EQ(silent.accepted(), 1);
}

TEST_F(Tls, ReadTimeoutAndAbort) {
    child_process server;
    int port = 0;
    ASSERT_TRUE(start_s_server(server, &port, g_certs->all)) << server.output();
    net_conn conn;
    vperror err;
    ASSERT_EQ(net_open3(&conn, tls_url("localhost", port, "read_timeout=1"), nullptr, &err), 0) << err.message;
    char buf[5];
    auto start = clock_type::now();
    EXPECT_EQ(net_read(&conn, buf, sizeof buf), 0);
    EXPECT_EQ(conn.err.code, -40);
    EXPECT_GE(ms_since(start), 1000);
    EXPECT_LT(ms_since(start), 1800);

    conn.read_timeout = 10000;
    clock_type::time_point fired;
    std::thread t([&] {
        std::this_thread::sleep_for(300ms);
        fired = clock_type::now();
        conn.abort = true;
    });
    EXPECT_EQ(net_read(&conn, buf, sizeof buf), -1);
    const auto after = ms_since(fired);
    t.join();
    EXPECT_EQ(conn.err.code, -70);
    EXPECT_LT(after, 300);
}

TEST_F(Tls, StunnelCarriesTheStream) {
    if (!have_program("stunnel4")) FAIL() << "stunnel4 is not installed (scripts/deps.sh installs it)";
    fake_server echo(echo_handler);
    // A backend that says goodbye and closes.
    fake_server bye([](int fd) { send_all(fd, "bye"); });
    struct Case {
        const char* name;
        int backend;
    } services[] = {{"echo", echo.port()}, {"bye", bye.port()}};
    for (const auto& svc : services) {
        child_process tunnel;
        int port = 0;
        ASSERT_TRUE(start_peer(
            tunnel, dir_, "stunnel",
            [&](int p) {
                const std::string conf = "foreground = yes\npid =\nsyslog = no\ndebug = 4\n[" + std::string(svc.name) +
                                         "]\naccept = 127.0.0.1:" + std::to_string(p) +
                                         "\nconnect = 127.0.0.1:" + std::to_string(svc.backend) +
                                         "\ncert = " + g_certs->all + "\nkey = " + g_certs->key + "\n";
                return std::vector<std::string>{"stunnel4", dir_.write("stunnel.conf", conf)};
            },
            &port))
            << tunnel.output();
        net_conn conn;
        vperror err;
        ASSERT_EQ(net_open3(&conn, tls_url("localhost", port), nullptr, &err), 0) << err.message;
        if (std::string(svc.name) == "echo") {
            std::string data(1 << 20, '\0');
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 9));
            // One TLS context is not to be read and written from two threads
            // at once (the client never does): echo it piece by piece.
            std::string back(data.size(), '\0');
            constexpr size_t kPiece = 64 * 1024;
            for (size_t at = 0; at < data.size(); at += kPiece) {
                ASSERT_EQ(net_write(&conn, data.data() + at, kPiece), int64_t(kPiece)) << conn.err.message;
                ASSERT_EQ(net_read(&conn, back.data() + at, kPiece), int64_t(kPiece)) << conn.err.message;
            }
            EXPECT_TRUE(back == data);
        } else {
            char buf[16] = {};
            EXPECT_EQ(net_read(&conn, buf, sizeof buf), 3);
            EXPECT_EQ(std::string(buf, 3), "bye");
            EXPECT_TRUE(conn.closed);
            EXPECT_EQ(net_read(&conn, buf, sizeof buf), -1);
            EXPECT_EQ(conn.err.code, -452);
        }
        (void)net_close(&conn);
    }
}

TEST_F(Tls, ThroughASocksProxy) {
    if (!have_program("microsocks")) FAIL() << "microsocks is not installed (scripts/deps.sh installs it)";
    child_process server, proxy;
    int port = 0, proxy_port = 0;
    ASSERT_TRUE(start_s_server(server, &port, g_certs->all)) << server.output();
    ASSERT_TRUE(start_peer(
        proxy, dir_, "microsocks",
        [](int p) { return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)}; },
        &proxy_port));
    net_conn conn;
    vperror err;
    ASSERT_EQ(net_open3(&conn,
                        with_proxy_url("tcps://localhost:" + std::to_string(port) + "/",
                                       "socks5://127.0.0.1:" + std::to_string(proxy_port)),
                        nullptr, &err),
              0)
        << err.message;
    EXPECT_EQ(round_trip(conn, "via proxy\n"), "yxorp aiv\n");
}

// Sessions keep what they use: the transport may shut down while one is open.
TEST_F(Tls, SessionOutlivesTheTransportShutdown) {
    child_process server;
    int port = 0;
    ASSERT_TRUE(start_s_server(server, &port, g_certs->all)) << server.output();
    net_conn conn;
    vperror err;
    ASSERT_EQ(net_open3(&conn, tls_url("localhost", port), nullptr, &err), 0) << err.message;
    libssl_exit();
    EXPECT_EQ(round_trip(conn, "still here\n"), "ereh llits\n");
    net_conn other;
    EXPECT_EQ(net_open3(&other, tls_url("localhost", port), nullptr, &err), -1);
    EXPECT_EQ(err.code, -37);
    (void)net_close(&conn);
    EXPECT_EQ(conn.tls, nullptr);
    ASSERT_EQ(libssl_init(), 0);
    EXPECT_EQ(net_open3(&other, tls_url("localhost", port), nullptr, &err), 0) << err.message;
}
