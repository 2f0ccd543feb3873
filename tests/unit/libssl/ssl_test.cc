// TLS against real peers on loopback (openssl s_server and s_client,
// stunnel) and between our own client and server, with certificates made
// here by the openssl CLI: chain and name checks against the trust store of
// QZ_CA_FILE, the suites each end offers, the forced suite, the one retry
// when the server closes during the handshake, time-outs and abort, and the
// server's refusal of unusable certificate and key files.
#include "libssl/ssl_cli.h"
#include "libssl/ssl_compat.h"
#include "libssl/ssl_srv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "unit/libnet/net_test_util.h"

using namespace nettest;

namespace {

// Certificates shared by every test: a CA, server certificates signed by it
// (all names; no IP entries; another name; expired), one self-signed, and
// files for the server's refusals (another key: the other CA's; an EC key,
// the key under a passphrase, the CA in DER).
struct certs {
    scratch_dir dir;
    bool ok = false;
    std::string ca, other_ca, key, all, noip, other, self, expired, ca_der, other_key, ec_key, enc_key;

    // The commands are chained with &&, so the first one that fails stops the rest and leaves ok
    // false. The constructor does not report this itself; Tls::SetUp checks ok before each test.
    certs() {
        const std::string d = dir.path();
        // Goes through the shell with its output discarded, and counts as success only when the
        // exit status is 0.
        auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
        // Makes a request with srv.key and has the CA sign it. The names come from the extension
        // file, since signing takes them from -extfile here. The common name is not a host the
        // tests connect to, so a match has to come from subjectAltName. All these certificates
        // share one key, so a test can change the certificate alone.
        auto sign = [&](const std::string& name, const std::string& san, int days = 2) {
            dir.write(name + ".ext", "subjectAltName=" + san + "\n");
            return run("openssl req -new -key " + d + "/srv.key -subj /CN=qz-test-server -out " + d + "/" + name +
                       ".csr") &&
                   run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                       "/ca.key -CAcreateserial -days " + std::to_string(days) + " -out " + d + "/" + name +
                       ".pem -extfile " + d + "/" + name + ".ext");
        };
        // The order matters: sign() needs both the CA files and srv.key. The expired certificate
        // is made with -1 days, which puts its end in the past.
        ok = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
                 "/ca.pem -days 2 -subj /CN=qz-test-ca") &&
             run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/other_ca.key -out " + d +
                 "/other_ca.pem -days 2 -subj /CN=qz-other-ca") &&
             run("openssl genrsa -out " + d + "/srv.key 2048") &&
             sign("all", "DNS:localhost,IP:127.0.0.1,IP:::1") && sign("noip", "DNS:localhost") &&
             sign("other", "DNS:otherhost") && sign("expired", "DNS:localhost", -1) &&
             run("openssl req -x509 -key " + d + "/srv.key -out " + d +
                 "/self.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1") &&
             run("openssl x509 -in " + d + "/ca.pem -outform der -out " + d + "/ca.der") &&
             run("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ec.key") &&
             run("openssl pkey -in " + d + "/srv.key -aes256 -passout pass:secret -out " + d + "/enc.key");
        ca = d + "/ca.pem";
        other_ca = d + "/other_ca.pem";
        key = d + "/srv.key";
        all = d + "/all.pem";
        noip = d + "/noip.pem";
        other = d + "/other.pem";
        self = d + "/self.pem";
        expired = d + "/expired.pem";
        ca_der = d + "/ca.der";
        other_key = d + "/other_ca.key";
        ec_key = d + "/ec.key";
        enc_key = d + "/enc.key";
    }
};

// Made once, on first use, for the whole program.
const certs* shared_certs() {
    // A local static is built on the first call, so the slow key generation happens once and only
    // if a test of this class runs.
    static const certs c;
    return &c;
}

// Each test starts with an initialised library, the test CA as trust store and no proxy from the
// environment. Tests that need other settings put their own scoped_env on top for a while.
class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test here with a clear reason; otherwise missing files would show up later as
        // puzzling handshake failures.
        ASSERT_TRUE(g_certs->ok) << "openssl could not make the test certificates";
        ASSERT_EQ(libssl_init(), 0);
    }

    // openssl s_server answering every line reversed.
    bool start_s_server(child_process& server, int* port, const std::string& cert,
                        const std::vector<std::string>& extra = {}, bool v6 = false) {
        // start_peer supplies the port, so the command line is built in a callback. The -rev
        // option reverses each line, which means a correct answer proves that the data was
        // decrypted and encrypted again, not just sent back. The text must end in a newline to be
        // answered.
        return start_peer(
            server, dir_, "s_server",
            [&](int p) {
                // An IPv6 address needs brackets so that its colons are not taken for the one
                // before the port.
                std::vector<std::string> args{"openssl", "s_server", "-accept",
                                              (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(p),
                                              "-cert", cert, "-key", g_certs->key, "-rev", "-quiet"};
                args.insert(args.end(), extra.begin(), extra.end());
                return args;
            },
            port, v6);
    }

    // Must stay ahead of ca_, whose initialiser reads g_certs; members are initialised in the
    // order of declaration.
    const certs* g_certs = shared_certs();
    scoped_env ca_{"QZ_CA_FILE", g_certs->ca.c_str()};
    // A proxy set in the environment of whoever runs the tests would otherwise come between the
    // client and its loopback peer.
    scoped_env no_proxy_{"http_proxy", nullptr};
    scoped_env no_all_proxy_{"all_proxy", nullptr};
    scratch_dir dir_;
};

// The default of 5 seconds keeps a test from hanging on a peer that stops answering.
std::string tls_url(const std::string& host, int port, const std::string& query = "read_timeout=5") {
    return "tcps://" + host + ":" + std::to_string(port) + "/?" + query;
}

// Our TLS server on loopback: each connection gets ssl_srv_accept, then
// echoes frames (a 4-byte length and that many bytes) until the client
// closes. One connection at a time; the outcome of each handshake is kept
// ("ok" or the failure's message).
class tls_echo_server {
public:
    explicit tls_echo_server(ssl_srv_conf* conf) : conf_(conf), thread_([this] { run(); }) {}
    // An idle server notices stop_ within one 50 ms poll. While it serves a connection, the join
    // waits until the current net_read returns, so clients should be gone by then.
    ~tls_echo_server() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return l_.port(); }
    // Returns a copy, so the caller can look through it after the lock is released.
    std::vector<std::string> outcomes() const {
        std::lock_guard lock(mu_);
        return outcomes_;
    }
    // The outcome of the n-th handshake once there is one, else "".
    std::string outcome(size_t n) const {
        // Handshakes end on the server's thread, possibly after the client has its result, so this
        // waits for the entry. The 8 seconds exceed the 5-second limit of ssl_srv_accept, and a
        // handshake that runs into that limit is still reported.
        std::string out;
        eventually([&] {
            auto all = outcomes();
            if (all.size() > n) out = all[n];
            return !out.empty();
        }, 8000ms);
        return out;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{l_.fd(), POLLIN, 0};
            // The short time-out exists for stop_: a blocking accept would keep the destructor
            // waiting for one more client.
            if (poll(&p, 1, 50) <= 0) continue;
            // Close-on-exec keeps the connection out of programs the tests start meanwhile. A
            // child holding a copy would keep it open after the server closes it.
            const int fd = accept4(l_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            net_conn conn;
            if (net_attach(&conn, fd, 5000) != 0) continue;
            vperror err;
            const bool ok = ssl_srv_accept(conf_, &conn, 5000, &err) == 0;
            {
                // The lock covers just the push, so outcome() can read the result while the echo
                // loop below is still busy with the same connection.
                std::lock_guard lock(mu_);
                outcomes_.push_back(ok ? "ok" : err.message);
            }
            // After a failed handshake the loop is skipped and the connection closed at once.
            // Otherwise it ends on the first short read or write, which is also how the client's
            // closing is noticed.
            while (ok && !stop_) {
                uint32_t len = 0;
                // The length travels in the machine's own byte order, which works because both
                // ends run in this process.
                if (net_read(&conn, &len, sizeof len) != sizeof len) break;
                std::string data(len, '\0');
                if (net_read(&conn, data.data(), len) != int64_t(len)) break;
                if (net_write(&conn, data.data(), len) != int64_t(len)) break;
            }
            (void)net_close(&conn);
        }
    }

    ssl_srv_conf* conf_;
    listener l_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> outcomes_;  // guarded by mu_
    // Declared last on purpose: the thread starts inside the constructor and uses the listener,
    // the flag, the mutex and the list, so these must exist before it.
    std::thread thread_;
};

// One frame to a tls_echo_server and its echo.
std::string echo_frame(net_conn& c, const std::string& data) {
    const auto len = static_cast<uint32_t>(data.size());
    if (net_write(&c, &len, sizeof len) != sizeof len || net_write(&c, data.data(), len) != int64_t(len))
        return std::string("write failed: ") + vperror_text(&c.err);
    std::string back(len, '\0');
    const int64_t got = net_read(&c, back.data(), len);
    if (got != int64_t(len)) return "read " + std::to_string(got) + ": " + vperror_text(&c.err);
    return back;
}

using srv_conf_ptr = std::unique_ptr<ssl_srv_conf, void (*)(ssl_srv_conf*)>;

// On refusal the pointer is null and err holds the reason; unique_ptr does not call its deleter
// for null. The legacy flag decides whether the server also accepts the RSA key exchange suite.
srv_conf_ptr make_srv_conf(const std::string& cert, const std::string& key, bool legacy, vperror* err) {
    ssl_srv_opts opts;
    opts.legacy_rsa_suite = legacy;
    return srv_conf_ptr(ssl_srv_conf_new(cert.c_str(), key.c_str(), opts, err), ssl_srv_conf_free);
}

// Output of a shell command, standard error included.
std::string shell(const std::string& cmd) {
    // Empty when the command could not be started. The exit status is dropped, so callers judge by
    // the text alone. Reading to the end before pclose keeps the command from blocking on a full
    // pipe.
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

// Each case starts its own s_server with another certificate and opens one connection. A good case
// must carry data as well; a refused one must name each reason that applies and the trust store
// used, and leave no socket behind. The noip certificate appears twice to show that the same file
// passes for the name and fails for the address.
TEST_F(Tls, ServerNamesAndAddressesAreChecked) {
    struct Case {
        const char* what;
        std::string cert;
        std::string host;  // as written in the URL
        bool v6;
        const char* refusal;  // null: the connection works
        const char* also = nullptr;  // a second reason the refusal names
    } cases[] = {
        {"name", g_certs->all, "localhost", false, nullptr},
        {"IPv4 address", g_certs->all, "127.0.0.1", false, nullptr},
        {"IPv6 address", g_certs->all, "[::1]", true, nullptr},
        {"name without address entries", g_certs->noip, "localhost", false, nullptr},
        {"address not listed", g_certs->noip, "127.0.0.1", false, "the certificate does not list the address 127.0.0.1"},
        {"other name", g_certs->other, "localhost", false, "Common Name (CN) does not match"},
        {"self-signed", g_certs->self, "localhost", false, "not correctly signed by the trusted CA"},
        {"expired", g_certs->expired, "localhost", false, "The certificate validity has expired"},
        {"expired, address not listed", g_certs->expired, "127.0.0.1", false, "The certificate validity has expired",
         "the certificate does not list the address 127.0.0.1"},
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
            // The open must have set up TLS; a plain connection would leave this null.
            EXPECT_NE(conn.tls, nullptr);
            EXPECT_EQ(round_trip(conn, "hello tls\n"), "slt olleh\n") << c.what;
        } else {
            EXPECT_EQ(rc, -1) << c.what;
            EXPECT_EQ(err.code, -1) << c.what;
            const std::string msg = err.message;
            // rfind with position 0 can match only at the start, so this tests a prefix.
            EXPECT_EQ(msg.rfind("ssl connection failed: certificate of ", 0), 0u) << msg;
            EXPECT_NE(msg.find(c.refusal), std::string::npos) << c.what << ": " << msg;
            // An expired certificate with the wrong address must report both faults. A check that
            // stopped at the first one would hide the second until the first was repaired.
            if (c.also != nullptr) {
                EXPECT_NE(msg.find(c.also), std::string::npos) << c.what << ": " << msg;
            }
            // The message names the trust store, so a user can tell which file decided.
            EXPECT_NE(msg.find(g_certs->ca), std::string::npos) << msg;
            // A refusal comes after the TCP connection was made, so the open has to close it
            // again.
            EXPECT_FALSE(conn.socket);
        }
    }
}

// One server with one good certificate stays up throughout, and only QZ_CA_FILE changes. Any
// difference in the outcome therefore comes from the trust store. The setting is looked up for
// each connection, not once at start-up.
TEST_F(Tls, TrustStoreComesFromOneSetting) {
    child_process server;
    int port = 0;
    ASSERT_TRUE(start_s_server(server, &port, g_certs->all)) << server.output();
    {
        scoped_env unset("QZ_CA_FILE", nullptr);
        EXPECT_EQ(ssl_trust_file(), SSL_SYSTEM_CA_FILE);
        // Set but empty counts the same as not set. The two guards are undone in reverse order at
        // the end of the block, which brings back the fixture's CA.
        scoped_env empty("QZ_CA_FILE", "");
        EXPECT_EQ(ssl_trust_file(), SSL_SYSTEM_CA_FILE);
    }
    struct Case {
        std::string file;
        std::string refusal;  // empty: the connection works
    } cases[] = {
        {g_certs->ca, ""},
        {g_certs->other_ca, "not correctly signed by the trusted CA"},
        {"/nonexistent/ca.pem", "trust store [/nonexistent/ca.pem] cannot be read: No such file or directory"},
        {dir_.write("empty.pem", "no certificates here\n"), "cannot be read: no PEM certificate in it"},
        {dir_.path(), "trust store [" + dir_.path() + "] cannot be read: a directory, not a PEM file"},
        {dir_.write("zero.pem", ""), "cannot be read: an empty file"},
        {g_certs->ca_der, "cannot be read: no PEM certificate in it (DER?"},
        {dir_.write("broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n"),
         "cannot be read: none of its 1 certificates could be read"},
        // A block that does not parse is passed over; the rest is used.
        {dir_.write("mixed.pem", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n" +
                                     read_text(g_certs->ca)),
         ""},
        {"", "not correctly signed by the trusted CA"},  // the system's bundle
    };
    for (const auto& c : cases) {
        // Ends with each pass, so a file from one case does not leak into the next.
        scoped_env ca("QZ_CA_FILE", c.file.c_str());
        net_conn conn;
        vperror err;
        const int rc = net_open3(&conn, tls_url("localhost", port), nullptr, &err);
        if (c.refusal.empty()) {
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
    // The same net_conn is used again, so a refused open must leave it ready for another attempt.
    EXPECT_EQ(net_open3(&conn, tls_url("localhost", port), nullptr, &err), 0) << err.message;
}

// The client offers TLS 1.2 and 1.3 with ECDHE and AEAD suites only; the
// forced cipher name offers TLS-RSA-WITH-AES-256-CBC-SHA alone.
TEST_F(Tls, SuitesTheClientOffers) {
    // The preferred TLS 1.3 suite depends on the processor, so the expected name is worked out the
    // same way at run time instead of being fixed.
    const std::string gcm13 = ssl_cpu_has_aes() ? "TLS-AES-256-GCM-SHA384" : "TLS-CHACHA20-POLY1305-SHA256";
    struct Case {
        const char* what;
        std::vector<std::string> server;
        const char* default_suite;  // what the default offer gets; null: refused
        bool forced_ok;
    } cases[] = {
        {"server defaults", {}, gcm13.c_str(), true},
        {"ECDHE AES-GCM", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
         "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256", false},
        {"ECDHE ChaCha20", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
         "TLS-ECDHE-RSA-WITH-CHACHA20-POLY1305-SHA256", false},
        {"only RSA key exchange", {"-tls1_2", "-cipher", "AES256-SHA"}, nullptr, true},
        {"only CBC with SHA-1", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA"}, nullptr, false},
        {"only TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, nullptr, false},
    };
    // Each server is tried with three cipher names. A server limited to AES256-SHA over TLS 1.2
    // refuses the default offer and accepts the forced one, while one limited to ECDHE with
    // AES-GCM does the opposite.
    for (const auto& c : cases) {
        child_process server;
        int port = 0;
        ASSERT_TRUE(start_s_server(server, &port, g_certs->all, c.server)) << server.output();
        // A name other than the forced one, here RC4-SHA, must behave exactly like no name at all:
        // it neither narrows the offer nor fails by itself.
        for (const char* cipher : {SSL_FORCED_CIPHER_NAME, "RC4-SHA", static_cast<const char*>(nullptr)}) {
            const bool forced = cipher != nullptr && std::string(cipher) == SSL_FORCED_CIPHER_NAME;
            net_conn conn;
            vperror err;
            // Opened as plain tcp so that the test can start the handshake itself and pass the
            // cipher name to ssl_cli_connect2.
            ASSERT_EQ(net_open3(&conn, "tcp://localhost:" + std::to_string(port) + "/?read_timeout=5", nullptr, &err),
                      0);
            ssl_session* s = ssl_cli_connect2(nullptr, &conn, "localhost", cipher, 5000, &err);
            const bool want = forced ? c.forced_ok : c.default_suite != nullptr;
            EXPECT_EQ(s != nullptr, want) << c.what << " / " << (cipher ? cipher : "none") << ": " << err.message;
            if (s == nullptr) {
                EXPECT_EQ(err.code, -1);
                // The text starts differently from the refusals of net_open3, which begin with
                // "ssl connection failed: ", because this call goes to the TLS layer directly.
                EXPECT_EQ(std::string(err.message).rfind("handshake failed: ", 0), 0u) << err.message;
                continue;
            }
            EXPECT_STREQ(ssl_session_suite(s), forced ? "TLS-RSA-WITH-AES-256-CBC-SHA" : c.default_suite) << c.what;
            // A round trip confirms that the agreed suite really carries data in both directions.
            EXPECT_EQ(round_trip(conn, "abc\n"), "cba\n");
        }
    }
}

// A server that drops the connection during the handshake gets one more try
// on a new connection; other failures get none.
TEST_F(Tls, HandshakeRetryRule) {
    // Releases the handler of the silent server, which would otherwise never return. It is shared
    // by all cases and has to be false again before the next one starts.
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
             // A linger time of 0 makes the close send a reset instead of an orderly end. Both
             // kinds of break must lead to the same retry and the same message.
             linger l{1, 0};
             setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         },
         2, "ssl connection failed: the server closed the connection during the handshake"},
        {"answers garbage", [](int fd) {
             recv_some(fd, 5);
             send_all(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
             // Reading on keeps the rest of the hello from lying unread when the socket closes. On
             // Linux that would cause a reset, and the case would look like the one above.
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
        // connect_timeout=1 also limits the handshake, as the silent server's message with 1000 ms
        // shows.
        EXPECT_EQ(net_open3(&conn, tls_url("localhost", server.port(), "connect_timeout=1"), nullptr, &err), -1);
        // Set as soon as the client is finished, so the silent handler can leave its loop.
        done = true;
        EXPECT_LT(ms_since(start), 2500) << c.what;
        EXPECT_EQ(err.code, -1) << c.what;
        if (c.message != nullptr) {
            EXPECT_STREQ(err.message, c.message) << c.what;
        } else {
            EXPECT_EQ(std::string(err.message).rfind("ssl connection failed: ", 0), 0u) << err.message;
        }
        // The server counts on its own thread, so the expected number may appear a little later
        // than the client's result.
        EXPECT_TRUE(eventually([&] { return server.accepted() == c.accepts; })) << c.what << ": " << server.accepted();
        // Reaching the expected count is not enough: a further attempt would come after it. The
        // pause gives one time to arrive before the count is checked again.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.accepted(), c.accepts) << c.what;
        // Safe to reset only after the pause above: the silent handler looks at the flag about
        // every 10 ms and has had 50 ms to see it.
        done = false;
    }
}

// The server accepts and then says nothing, so the client is waiting in the handshake when another
// thread raises abort. The open must end soon with the code for an abort, not with a time-out.
TEST_F(Tls, AbortDuringHandshake) {
    std::atomic<bool> done{false};
    fake_server silent([&](int) {
        while (!done) std::this_thread::sleep_for(10ms);
    });
    net_conn conn;
    std::thread t([&] {
        // Long enough for the TCP connection to be up and the hello sent.
        std::this_thread::sleep_for(300ms);
        conn.abort = true;
    });
    vperror err;
    const auto start = clock_type::now();
    EXPECT_EQ(net_open3(&conn, tls_url("localhost", silent.port(), "connect_timeout=10"), nullptr, &err), -1);
    // The thread writes to conn, so it has to finish before conn goes out of scope.
    t.join();
    done = true;
    // The time limit is 10 seconds, so ending within one second can only be the work of the abort.
    EXPECT_LT(ms_since(start), 1000);
    EXPECT_EQ(err.code, -14);
    EXPECT_STREQ(err.message, "connection aborted");
    // An abort must not set off the second attempt that a closed connection gets.
    EXPECT_EQ(silent.accepted(), 1);
}

// The two ways a waiting read can end differ in the return value: a time-out gives 0 with code
// -40, an abort gives -1 with code -70. s_server speaks only after it has received a line, so
// there is nothing to read in either part.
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

    // This field counts milliseconds, while the URL's read_timeout counts seconds. The new limit
    // of 10 seconds is far above the 300 ms bound below, so the time-out cannot end the second
    // read in time.
    conn.read_timeout = 10000;
    clock_type::time_point fired;
    std::thread t([&] {
        std::this_thread::sleep_for(300ms);
        // Taken just before the flag is raised, so the measured time covers the whole reaction.
        fired = clock_type::now();
        conn.abort = true;
    });
    EXPECT_EQ(net_read(&conn, buf, sizeof buf), -1);
    // Measured before the join, which would otherwise add its own delay.
    const auto after = ms_since(fired);
    t.join();
    EXPECT_EQ(conn.err.code, -70);
    EXPECT_LT(after, 300);
}

TEST_F(Tls, StunnelCarriesTheStream) {
    // A missing program fails the test instead of skipping it, so a run without stunnel cannot
    // look like a pass.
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
                // The tunnel ends TLS with the test certificate and passes the plain bytes to one
                // of the two backends. It stays in the foreground so that it remains the child
                // process the test started.
                const std::string conf = "foreground = yes\npid =\nsyslog = no\ndebug = 4\n[" + std::string(svc.name) +
                                         "]\naccept = 127.0.0.1:" + std::to_string(p) +
                                         "\nconnect = 127.0.0.1:" + std::to_string(svc.backend) +
                                         "\ncert = " + g_certs->all + "\nkey = " + g_certs->key + "\n";
                // Written anew for each port that start_peer asks for, since the port is part of
                // the file.
                return std::vector<std::string>{"stunnel4", dir_.write("stunnel.conf", conf)};
            },
            &port))
            << tunnel.output();
        net_conn conn;
        vperror err;
        ASSERT_EQ(net_open3(&conn, tls_url("localhost", port), nullptr, &err), 0) << err.message;
        if (std::string(svc.name) == "echo") {
            std::string data(1 << 20, '\0');
            // The low bits repeat every 256 bytes, but the second term changes every 512. Pieces
            // swapped with their neighbours or sent twice would therefore not match.
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 9));
            // One TLS context is not to be read and written from two threads
            // at once (the client never does): echo it piece by piece.
            std::string back(data.size(), '\0');
            constexpr size_t kPiece = 64 * 1024;
            // 1 MiB in pieces of 64 KiB makes 16 rounds, each read back in full before the next is
            // written.
            for (size_t at = 0; at < data.size(); at += kPiece) {
                ASSERT_EQ(net_write(&conn, data.data() + at, kPiece), int64_t(kPiece)) << conn.err.message;
                ASSERT_EQ(net_read(&conn, back.data() + at, kPiece), int64_t(kPiece)) << conn.err.message;
            }
            // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 1 MiB.
            EXPECT_TRUE(back == data);
        } else {
            char buf[16] = {};
            // The buffer has room for 16 bytes, but the peer closes after three. The read returns
            // what arrived and marks the connection closed; only the next read is an error.
            EXPECT_EQ(net_read(&conn, buf, sizeof buf), 3);
            EXPECT_EQ(std::string(buf, 3), "bye");
            EXPECT_TRUE(conn.closed);
            EXPECT_EQ(net_read(&conn, buf, sizeof buf), -1);
            EXPECT_EQ(conn.err.code, -452);
        }
        (void)net_close(&conn);
    }
}

// The proxy just relays bytes and holds no certificate, so the TLS session runs through it from
// the client to s_server. The reversed line shows that the data reached the real server.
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
    // Sent after the shutdown, so the session must not depend on anything libssl_exit has
    // released.
    EXPECT_EQ(round_trip(conn, "still here\n"), "ereh llits\n");
    net_conn other;
    EXPECT_EQ(net_open3(&other, tls_url("localhost", port), nullptr, &err), -1);
    EXPECT_EQ(err.code, -37);
    (void)net_close(&conn);
    // Closing must clear the pointer, so that nothing uses the ended session through this
    // connection.
    EXPECT_EQ(conn.tls, nullptr);
    // Needed for the last connection, which proves that the library can be started again after a
    // shutdown.
    ASSERT_EQ(libssl_init(), 0);
    EXPECT_EQ(net_open3(&other, tls_url("localhost", port), nullptr, &err), 0) << err.message;
}

// No connection is made here, because bad files must be found when the configuration is built and
// not at the first client. Each message has to say which of the two files is at fault and why.
TEST_F(Tls, ServerRefusesUnusableCertificateAndKeyFiles) {
    // The same path is passed for both roles, so each reader has to pass over the block meant for
    // the other.
    const std::string both = dir_.write("both.pem", read_text(g_certs->all) + read_text(g_certs->key));
    // The server's own certificate comes first and the CA behind it; the key is matched against
    // the first.
    const std::string chain = dir_.write("chain.pem", read_text(g_certs->all) + read_text(g_certs->ca));
    const std::string empty = dir_.write("empty.pem", "");
    const std::string text = dir_.write("text.pem", "hello\n");
    struct Case {
        std::string cert, key;
        std::string refusal;  // empty: the configuration is made
    } cases[] = {
        {g_certs->all, g_certs->key, ""},
        {both, both, ""},  // certificate and key in one file
        {chain, g_certs->key, ""},
        {"/nonexistent/cert.pem", g_certs->key, "certificate [/nonexistent/cert.pem] cannot be read: No such file or directory"},
        {dir_.path(), g_certs->key, "certificate [" + dir_.path() + "] cannot be read: a directory, not a PEM file"},
        {empty, g_certs->key, "certificate [" + empty + "] cannot be read: an empty file"},
        {text, g_certs->key, "certificate [" + text + "] cannot be read: no PEM certificate in it"},
        {g_certs->ca_der, g_certs->key, "cannot be read: no PEM certificate in it (DER?"},
        {g_certs->key, g_certs->key, "certificate [" + g_certs->key + "] cannot be read: no PEM certificate in it"},
        {g_certs->all, "/nonexistent/key.pem", "key [/nonexistent/key.pem] cannot be read: No such file or directory"},
        {g_certs->all, dir_.path(), "key [" + dir_.path() + "] cannot be read: a directory, not a PEM file"},
        {g_certs->all, empty, "key [" + empty + "] cannot be read: an empty file"},
        {g_certs->all, g_certs->all, "key [" + g_certs->all + "] cannot be read: no PEM private key in it"},
        {g_certs->all, g_certs->enc_key, "cannot be read: the key is encrypted; give it without a passphrase"},
        {g_certs->all, g_certs->other_key,
         "key [" + g_certs->other_key + "] does not belong to the certificate [" + g_certs->all + "]"},
        {g_certs->all, g_certs->ec_key, "does not belong to the certificate"},
    };
    for (const auto& c : cases) {
        vperror err;
        // A fresh err for each case keeps an old message from matching. The key of the other CA is
        // a valid RSA key and the EC key is valid too, so those two fail only when compared with
        // the certificate.
        srv_conf_ptr conf = make_srv_conf(c.cert, c.key, false, &err);
        if (c.refusal.empty()) {
            EXPECT_TRUE(conf) << c.cert << " / " << c.key << ": " << err.message;
        } else {
            EXPECT_FALSE(conf) << c.cert << " / " << c.key;
            EXPECT_NE(std::string(err.message).find(c.refusal), std::string::npos)
                << c.cert << " / " << c.key << ": " << err.message;
        }
    }
}

// Our client against our server: the suite both prefer, data both ways in
// pieces larger than a record, a write batch and the read-ahead, and the
// RSA suite only where the server enables it.
TEST_F(Tls, OwnClientAndServer) {
    const std::string aead13 = ssl_cpu_has_aes() ? "TLS-AES-256-GCM-SHA384" : "TLS-CHACHA20-POLY1305-SHA256";
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "with the RSA suite" : "default");
        vperror err;
        srv_conf_ptr conf = make_srv_conf(g_certs->all, g_certs->key, legacy, &err);
        ASSERT_TRUE(conf) << err.message;
        // The server keeps a bare pointer to the configuration. It is declared after conf and so
        // destroyed first, which keeps the pointer valid while its thread runs.
        tls_echo_server server(conf.get());
        {
            // This scope ends before the second connection is opened. The server handles one
            // client at a time and would still be waiting for frames from this one.
            net_conn conn;
            ASSERT_EQ(net_open3(&conn, tls_url("localhost", server.port()), nullptr, &err), 0) << err.message;
            EXPECT_STREQ(ssl_session_suite(static_cast<ssl_session*>(conn.tls)), aead13.c_str());
            EXPECT_EQ(server.outcome(0), "ok");
            // 16384 bytes is the most one TLS record can carry, so 16385 needs a second record. 3
            // MiB takes many records and more than one system call.
            for (size_t size : {size_t{1}, size_t{16384}, size_t{16385}, size_t{3} << 20}) {
                std::string data(size, '\0');
                for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 11));
                EXPECT_TRUE(echo_frame(conn, data) == data) << size;
            }
        }
        net_conn conn;
        // The TCP connection alone makes the server start its handshake with a 5-second limit, so
        // the hello has to follow without delay.
        ASSERT_EQ(net_open3(&conn, "tcp://localhost:" + std::to_string(server.port()) + "/?read_timeout=5", nullptr,
                            &err),
                  0);
        ssl_session* s = ssl_cli_connect2(nullptr, &conn, "localhost", SSL_FORCED_CIPHER_NAME, 5000, &err);
        if (legacy) {
            ASSERT_NE(s, nullptr) << err.message;
            EXPECT_STREQ(ssl_session_suite(s), "TLS-RSA-WITH-AES-256-CBC-SHA");
            // Index 1 is the second handshake of this server; index 0 belonged to the connection
            // above.
            EXPECT_EQ(server.outcome(1), "ok");
            EXPECT_EQ(echo_frame(conn, "legacy"), "legacy");
        } else {
            EXPECT_EQ(s, nullptr);
            // Judged by the server's own message, which shows that the suites did not match and
            // that nothing else broke the handshake.
            EXPECT_NE(server.outcome(1).find("no shared cipher"), std::string::npos) << server.outcome(1);
        }
    }
}

// The server picks in its own order (AES-GCM first where it has AES
// instructions), except that a client putting ChaCha20 first gets it.
TEST_F(Tls, ServerSuiteOrder) {
    vperror err;
    srv_conf_ptr conf = make_srv_conf(g_certs->all, g_certs->key, false, &err);
    ASSERT_TRUE(conf) << err.message;
    tls_echo_server server(conf.get());
    const bool aes = ssl_cpu_has_aes();
    struct Case {
        const char* client;  // s_client's suite options
        const char* chosen;
    } cases[] = {
        {"-ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
         aes ? "TLS_AES_256_GCM_SHA384" : "TLS_CHACHA20_POLY1305_SHA256"},
        {"-ciphersuites TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305",
         aes ? "ECDHE-RSA-AES256-GCM-SHA384" : "ECDHE-RSA-CHACHA20-POLY1305"},
        {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"},
    };
    for (const auto& c : cases) {
        // With /dev/null as input s_client ends after the handshake instead of waiting for text.
        // Its report is searched for the suite and the verification result.
        const std::string out = shell("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                                      " -CAfile " + g_certs->ca + " " + c.client + " </dev/null");
        EXPECT_NE(out.find(std::string("Cipher is ") + c.chosen), std::string::npos) << c.client << "\n" << out;
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    }
}

// A peer that does not speak TLS fails the server's handshake at once, with
// the library's reason, instead of holding it for the whole time limit.
TEST_F(Tls, PlaintextClientOnTheServer) {
    vperror err;
    srv_conf_ptr conf = make_srv_conf(g_certs->all, g_certs->key, false, &err);
    ASSERT_TRUE(conf) << err.message;
    tls_echo_server server(conf.get());
    const auto start = clock_type::now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Without a time limit the final read could block for good if the server neither answered nor
    // closed.
    set_blocking_timeouts(fd, 5000);
    // A TLS record starts with a type byte, a version and a length, so the letters of "hello" are
    // read as that header, and the version is what gets rejected.
    EXPECT_TRUE(send_all(fd, "hello, not TLS\r\n"));
    const std::string outcome = server.outcome(0);
    // Below the 5 seconds that ssl_srv_accept was given, so the limit itself cannot have ended the
    // handshake.
    EXPECT_LT(ms_since(start), 3000);
    EXPECT_NE(outcome, "ok");
    EXPECT_NE(outcome.find("wrong version number"), std::string::npos) << outcome;
    // The server answers with an alert at most, then closes.
    const std::string answer = recv_some(fd, 4096);
    // A plaintext alert is a 5-byte record header and two bytes of content. An empty answer, when
    // the server just closes, passes too.
    EXPECT_LE(answer.size(), 7u);
    close(fd);
}
