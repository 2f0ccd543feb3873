// Connections through real proxies started by the tests on loopback:
// tinyproxy (HTTP CONNECT, Basic authentication), dante (SOCKS4, SOCKS5 with
// and without user/password; it refuses SOCKS4a) and microsocks (SOCKS5, with
// user/password). Each carries traffic to an echo server; the authenticated
// cases also check that no log line, at any level, shows the password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "libnet/proxy.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

constexpr const char* kUser = "qzalice";
constexpr const char* kPassword = "Pw-7f3Kq9zX";
// base64 of "qzalice:Pw-7f3Kq9zX", the Proxy-Authorization value.
constexpr const char* kBasic = "cXphbGljZTpQdy03ZjNLcTl6WA==";

// Common ground for the proxy tests. A test first asks need for its program, starts it with
// start_peer, and then passes proxy URLs to expect_through and expect_refused, which both connect
// towards echo_ and finish by searching the captured log.
class RealProxy : public ::testing::Test {
protected:
    // googletest builds a new fixture and runs SetUp for each test, so echo_ is set before a test
    // body or helper reads its port.
    void SetUp() override { echo_ = std::make_unique<fake_server>(echo_handler); }

    // Skips the test when the program is missing (scripts/deps.sh installs it).
    bool need(const char* program) {
        if (have_program(program)) return true;
        // ADD_FAILURE marks the test as failed but does not leave the function, so callers must
        // return themselves on false, before they try to start the program.
        ADD_FAILURE() << program << " is not installed (scripts/deps.sh installs it)";
        return false;
    }

    // Opens target (echo server by default) through the proxy URL and checks
    // the traffic; the log at level verb must not show the password.
    void expect_through(const std::string& proxy_url, const std::string& target_host = "127.0.0.1") {
        // Constructed before the connection is opened, so that the lines of the proxy handshake,
        // where the credentials are used, are among those searched at the end.
        log_capture log;
        const std::string target = "tcp://" + target_host + ":" + std::to_string(echo_->port()) + "/";
        net_conn conn;
        vperror err;
        // The extra settings are joined with "&", which relies on with_proxy_url having already
        // put a query into the URL. A failing ASSERT returns from this helper only; the calling
        // test goes on with its next step.
        ASSERT_EQ(net_open3(&conn, with_proxy_url(target, proxy_url) + "&connect_timeout=5&read_timeout=5", nullptr,
                            &err),
                  0)
            << proxy_url << ": " << err.message;
        // Large enough that the data cannot pass as one small packet, so the relay has to work in
        // both directions over many reads and writes.
        std::string data(200000, '\0');
        // The pattern repeats every 253 bytes, which does not divide the usual buffer sizes.
        // Losing a 4096-byte chunk, for example, shifts the rest by 4096 % 253 = 48 and shows up
        // in the comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 200000-byte strings.
        EXPECT_TRUE(round_trip(conn, data) == data) << proxy_url;
        (void)net_close(&conn);
        // Checked after net_close, so that lines logged while closing are covered too.
        expect_no_secret(log);
    }

    // Expects the open to fail with exactly this code and message. The echo server behind the
    // target is running, so it is the proxy that has to cause the failure.
    void expect_refused(const std::string& proxy_url, int code, const char* message,
                        const std::string& target_host = "127.0.0.1") {
        log_capture log;
        const std::string target = "tcp://" + target_host + ":" + std::to_string(echo_->port()) + "/";
        net_conn conn;
        vperror err;
        // EXPECT rather than ASSERT: the code, the message and above all the log are still checked
        // when the result differs.
        EXPECT_EQ(net_open3(&conn, with_proxy_url(target, proxy_url) + "&connect_timeout=5", nullptr, &err), -1);
        EXPECT_EQ(err.code, code) << proxy_url;
        EXPECT_STREQ(err.message, message) << proxy_url;
        expect_no_secret(log);
    }

    static void expect_no_secret(const log_capture& log) {
        const std::string all = log.all();
        // An empty capture would pass the three searches below without proving anything.
        EXPECT_FALSE(all.empty());
        EXPECT_EQ(all.find(kPassword), std::string::npos) << all;
        // Base64 is readable by anyone who decodes it, so the encoded form counts as showing the
        // password.
        EXPECT_EQ(all.find(kBasic), std::string::npos) << all;
        // The header name also catches lines with other credentials, such as the encoded form of a
        // wrong password, which kBasic does not match.
        EXPECT_EQ(all.find("Proxy-Authorization"), std::string::npos) << all;
    }

    // A proxy configured on the machine running the tests would otherwise influence connections
    // here. These members last as long as the fixture; EnvironmentAndNamedProxy sets its own
    // values in inner scopes.
    scoped_env no_proxy_{"http_proxy", nullptr};
    scoped_env no_all_proxy_{"all_proxy", nullptr};
    scoped_env no_file_{"QZ_PROXY_FILE", nullptr};
    // Holds the configuration files of the proxies. As a fixture member it outlives the
    // child_process objects, which are local to the test bodies.
    scratch_dir dir_;
    std::unique_ptr<fake_server> echo_;
};

std::string proxy_url(const std::string& scheme, int port, bool auth, const std::string& pwd = kPassword) {
    return scheme + "://" + (auth ? std::string(kUser) + ":" + pwd + "@" : "") + "127.0.0.1:" + std::to_string(port);
}

}  // namespace

TEST_F(RealProxy, TinyproxyConnect) {
    if (!need("tinyproxy")) return;
    for (bool auth : {false, true}) {
        child_process tp;
        int port = 0;
        // start_peer hands the lambda a port to put into the configuration, gets the command line
        // back from it, and reports the port through the last argument.
        ASSERT_TRUE(start_peer(
            tp, dir_, "tinyproxy",
            [&](int p) {
                std::string conf = "Port " + std::to_string(p) +
                                   "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n";
                // This line is what makes tinyproxy demand credentials; without it, each client
                // that Allow admits may connect.
                if (auth) conf += std::string("BasicAuth ") + kUser + " " + kPassword + "\n";
                // With -d tinyproxy stays in the foreground, so the child started here is the
                // proxy itself and its log arrives in tp.output().
                return std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.write("tinyproxy.conf", conf)};
            },
            &port))
            << tp.output();
        expect_through(proxy_url("http", port, auth));
        if (auth) {
            expect_refused(proxy_url("http", port, true, "wrong"), -1, "proxy user or pwd error");
            expect_refused(proxy_url("http", port, false), -1, "proxy user or pwd error");
        }
        // The echo server can also be reached directly, so correct traffic alone would not prove
        // that the proxy was used. Its own CONNECT line does, which is why the configuration asks
        // for LogLevel Info.
        EXPECT_NE(tp.output().find("CONNECT 127.0.0.1:" + std::to_string(echo_->port())), std::string::npos)
            << tp.output();
    }
}

// Without proxy values in the URL, http_proxy of the environment applies to
// every connection; a named proxy comes from $QZ_PROXY_FILE.
TEST_F(RealProxy, EnvironmentAndNamedProxy) {
    if (!need("tinyproxy")) return;
    child_process tp;
    int port = 0;
    ASSERT_TRUE(start_peer(
        tp, dir_, "tinyproxy",
        [&](int p) {
            return std::vector<std::string>{
                "tinyproxy", "-d", "-c",
                dir_.write("tinyproxy.conf", "Port " + std::to_string(p) +
                                                 "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Info\n"
                                                 "BasicAuth " + kUser + " " + kPassword + "\n")};
        },
        &port))
        << tp.output();
    // Already has a query, so the second block can append "&proxy=office".
    const std::string target = "tcp://127.0.0.1:" + std::to_string(echo_->port()) + "/?read_timeout=5";
    {
        log_capture log;
        // Limited to this block, so that the named proxy below is tested without http_proxy set.
        scoped_env env("http_proxy", proxy_url("http", port, true).c_str());
        net_conn conn;
        vperror err;
        ASSERT_EQ(net_open3(&conn, target, nullptr, &err), 0) << err.message;
        EXPECT_EQ(round_trip(conn, "through the environment"), "through the environment");
        expect_no_secret(log);
    }
    {
        log_capture log;
        // pwd is written in hex.
        std::string hex;
        for (char ch : std::string(kPassword)) {
            char b[3];
            // Two digits for each character, so 'a' becomes 61; b has room for these and the
            // terminator. The cast matters where char is signed: a negative value would be widened
            // and no longer fit two digits.
            snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(ch));
            hex += b;
        }
        scoped_env file("QZ_PROXY_FILE",
                        dir_.write("qz_proxy.ini", "[office]\nproto = http\nip = 127.0.0.1\nport = " +
                                                       std::to_string(port) + "\nuser = " + kUser + "\npwd = " + hex +
                                                       "\n")
                            .c_str());
        net_conn conn;
        vperror err;
        ASSERT_EQ(net_open3(&conn, target + "&proxy=office", nullptr, &err), 0) << err.message;
        EXPECT_EQ(round_trip(conn, "through a named proxy"), "through a named proxy");
        expect_no_secret(log);
        // The log may name the proxy and its user, but shows "_" in place of the password.
        EXPECT_NE(log.all().find("use proxy=office [http://qzalice:_@127.0.0.1:"), std::string::npos) << log.all();
    }
    const std::string out = tp.output();
    size_t n = 0;
    // Counts the matches: each find starts one past the beginning of the previous match, so the
    // loop moves on until npos.
    for (size_t at = 0; (at = out.find("CONNECT 127.0.0.1:" + std::to_string(echo_->port()), at)) != std::string::npos; ++at) ++n;
    // One CONNECT for each block; a connection that bypassed the proxy would leave the count
    // short.
    EXPECT_EQ(n, 2u) << out;
}

TEST_F(RealProxy, DanteSocks4And5) {
    if (!need("danted")) return;
    // Dante checks user/password against the system's users: a throwaway one,
    // only when the tests may create it.
    const std::string sys_user = "qznet" + std::to_string(getpid() % 100000);
    bool have_user = false;
    // Creating an account takes root and both tools. Otherwise have_user stays false, and only the
    // password cases at the end are left out.
    if (geteuid() == 0 && have_program("useradd") && have_program("chpasswd")) {
        have_user = std::system(("useradd -M -s /usr/sbin/nologin " + sys_user + " 2>/dev/null").c_str()) == 0 &&
                    std::system(("echo '" + sys_user + ":" + kPassword + "' | chpasswd").c_str()) == 0;
    }
    // Removes the account on each return from the test, including that of a failed ASSERT. It is
    // declared before d, so d is destroyed first and the account is still there until then.
    struct user_guard {
        std::string name;
        bool made;
        ~user_guard() {
            if (made) (void)std::system(("userdel " + name + " 2>/dev/null").c_str());
        }
    } guard{sys_user, have_user};

    child_process d;
    int port = 0;
    ASSERT_TRUE(start_peer(
        d, dir_, "danted",
        [&](int p) {
            // Listing both username and none lets this single server answer the cases with and
            // without a password.
            const std::string conf = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(p) +
                                     "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: username none\n"
                                     "user.privileged: root\nuser.unprivileged: nobody\n"
                                     "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                     "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
            return std::vector<std::string>{"danted", "-f", dir_.write("danted.conf", conf), "-p",
                                            dir_.path("danted.pid"), "-N", "1"};
        },
        &port))
        << d.output();
    const std::string at = "127.0.0.1:" + std::to_string(port);
    expect_through("socks4://" + at);
    // Dante connects to 0.0.0.1 instead of resolving a SOCKS4a name: it
    // refuses, which must end the handshake cleanly (Proxy.Socks4aThroughARelay
    // covers SOCKS4a with a proxy that resolves).
    expect_refused("socks4a://" + at, -1, "proxy read return error", "localhost");
    expect_through("socks5://" + at);
    if (have_user) {
        expect_through("socks5://" + sys_user + ":" + kPassword + "@" + at);
        // A rejected SOCKS5 login gives -2, unlike the HTTP proxy, where it gives -1.
        expect_refused("socks5://" + sys_user + ":wrong@" + at, -2, "Proxy password or user name error");
    } else {
        std::printf("[  NOTE    ] dante user/password case skipped: needs root to create a system user\n");
    }
}

TEST_F(RealProxy, Microsocks) {
    if (!need("microsocks")) return;
    for (bool auth : {false, true}) {
        child_process ms;
        int port = 0;
        ASSERT_TRUE(start_peer(
            ms, dir_, "microsocks",
            [&](int p) {
                std::vector<std::string> args{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)};
                if (auth) args.insert(args.end(), {"-u", kUser, "-P", kPassword});
                return args;
            },
            &port))
            << ms.output();
        expect_through(proxy_url("socks5", port, auth));
        if (auth) {
            expect_refused(proxy_url("socks5", port, true, "wrong"), -2, "Proxy password or user name error");
            // Without a user only "no authentication" is offered, which it refuses.
            expect_refused(proxy_url("socks5", port, false), -2, "Proxy read return error");
        }
    }
}
