// Connections against real peers on loopback: URL rules, the time-out rules
// of connect, read and write, abort from another thread, close and reopen,
// the memory loopback and the block size probe.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "libnet/net.h"
#include "libpal/os/stop_event.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

// No test may go through a proxy of the calling environment.
class NetConn : public ::testing::Test {
protected:
    scoped_env no_proxy_{"http_proxy", nullptr};
    scoped_env no_all_proxy_{"all_proxy", nullptr};
    scoped_env no_file_{"QZ_PROXY_FILE", nullptr};
};

std::string url(const std::string& scheme, int port, const std::string& query = "") {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/" + (query.empty() ? "" : "?" + query);
}

}  // namespace

TEST_F(NetConn, PortRules) {
    struct Case {
        const char* url;
        int port;
    } cases[] = {
        {"https://127.0.0.1/", 443},
        {"http://127.0.0.1/x", 80},
        {"HTTPS://h", 443},
        {"https://h:8443/", 8443},
        {"qzp://h:7000/", 7000},
        {"qzp://h/", -1},
        {"qzps://h/", -1},
        {"tcp://h", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(net_url_port(c.url), c.port) << c.url;

    net_conn conn;
    vperror err;
    EXPECT_EQ(net_open3(&conn, "qzp://127.0.0.1/dev/x", nullptr, &err), -1);
    EXPECT_EQ(err.code, -2);
    EXPECT_STREQ(err.message, "needs to specify the port");
}

TEST_F(NetConn, RefusedUrls) {
    struct Case {
        const char* url;
        int code;
        const char* message;
    } cases[] = {
        {"ftp://127.0.0.1:21/", -37, "unkouwn protocol"},
        {"127.0.0.1:80", -37, "unkouwn protocol"},
        {"tcp://127.0.0.1:70000/", -2, "url syntax error"},
        // An empty host (no resolver query leaves the machine).
        {"tcp://:80/", -2, "addrinfo_addr  failed"},
    };
    for (const auto& c : cases) {
        net_conn conn;
        vperror err;
        EXPECT_EQ(net_open3(&conn, c.url, nullptr, &err), -1) << c.url;
        EXPECT_EQ(err.code, c.code) << c.url;
        EXPECT_STREQ(err.message, c.message) << c.url;
    }
    net_conn conn;
    EXPECT_EQ(net_open3(&conn, "tcp://127.0.0.1:1/", nullptr, nullptr), -1);
}

TEST_F(NetConn, TimeoutValuesOutOfRangeTakeTheDefault) {
    const int port = free_port();
    struct Case {
        std::string query;
        int read_timeout;
        const char* warn;
    } cases[] = {
        {"read_timeout=0", 15000, "[read_timeout]=0 < min=1 fix=15"},
        {"read_timeout=601", 15000, "[read_timeout]=601 > max=600 fix=15"},
        {"read_timeout=30", 30000, nullptr},
        {"read_timeout=abc", 15000, nullptr},
        {"connect_timeout=0", 15000, "[connect_timeout]=0 < min=1 fix=6"},
        {"connect_timeout=9999", 15000, "[connect_timeout]=9999 > max=600 fix=6"},
    };
    for (const auto& c : cases) {
        log_capture log;
        net_conn conn;
        vperror err;
        EXPECT_EQ(net_open3(&conn, url("tcp", port, c.query), nullptr, &err), -1);
        EXPECT_EQ(err.code, -461) << c.query;
        EXPECT_EQ(conn.read_timeout, c.read_timeout) << c.query;
        if (c.warn != nullptr) {
            EXPECT_NE(log.all().find(c.warn), std::string::npos) << log.all();
        } else {
            EXPECT_EQ(log.all().find("fix="), std::string::npos) << log.all();
        }
    }
}

TEST_F(NetConn, ClosedPortIsRefused) {
    net_conn conn;
    vperror err;
    EXPECT_EQ(net_open3(&conn, url("tcp", free_port()), nullptr, &err), -1);
    EXPECT_EQ(err.code, -461);
    EXPECT_STREQ(err.message, "connection refused");
}

TEST_F(NetConn, ConnectThatNeverCompletesTimesOut) {
    blackhole hole;
    {
        net_conn conn;
        net_opts opts;
        opts.connect_timeout = 400;
        vperror err;
        const auto start = clock_type::now();
        EXPECT_EQ(net_open3(&conn, url("tcp", hole.port()), &opts, &err), -1);
        const auto took = ms_since(start);
        EXPECT_EQ(err.code, -40);
        EXPECT_STREQ(err.message, "connection timeout");
        EXPECT_GE(took, 400);
        EXPECT_LT(took, 1500);
    }
    {
        // From the URL, in seconds.
        net_conn conn;
        vperror err;
        const auto start = clock_type::now();
        EXPECT_EQ(net_open3(&conn, url("tcp", hole.port(), "connect_timeout=1"), nullptr, &err), -1);
        EXPECT_EQ(err.code, -40);
        EXPECT_GE(ms_since(start), 1000);
        EXPECT_LT(ms_since(start), 2500);
    }
}

TEST_F(NetConn, ConnectAbortedByTheOwner) {
    blackhole hole;
    std::atomic<bool> stop{false};
    net_conn conn;
    net_opts opts;
    opts.connect_timeout = 10000;
    opts.abort_ops.flag = &stop;
    std::thread t([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    vperror err;
    const auto start = clock_type::now();
    EXPECT_EQ(net_open3(&conn, url("tcp", hole.port()), &opts, &err), -1);
    t.join();
    EXPECT_EQ(err.code, -14);
    EXPECT_STREQ(err.message, "connection aborted");
    EXPECT_LT(ms_since(start), 1000);
}

TEST_F(NetConn, PeerThatAcceptsAndCloses) {
    fake_server server([](int) {});
    net_conn conn;
    vperror err;
    ASSERT_EQ(net_open3(&conn, url("tcp", server.port()), nullptr, &err), 0) << err.message;
    char buf[16];
    EXPECT_EQ(net_read(&conn, buf, sizeof buf), 0);
    EXPECT_TRUE(conn.closed);
    EXPECT_EQ(conn.err.code, -452);
    EXPECT_EQ(net_read(&conn, buf, sizeof buf), -1);
    EXPECT_EQ(conn.err.code, -452);
    EXPECT_EQ(net_write(&conn, "x", 1), -1);
    EXPECT_EQ(conn.err.code, -452);

    // Clearing the flags lets the same object connect again.
    (void)net_close(&conn);
    EXPECT_FALSE(conn.closed);
    ASSERT_EQ(net_open3(&conn, url("tcp", server.port()), nullptr, &err), 0) << err.message;
    EXPECT_TRUE(eventually([&] { return server.accepted() == 2; }));
}

TEST_F(NetConn, HalfAnswerThenSilence) {
    std::atomic<bool> done{false};
    fake_server server([&](int fd) {
        send_all(fd, "12345");
        while (!done) std::this_thread::sleep_for(10ms);
    });
    net_conn conn;
    vperror err;
    ASSERT_EQ(net_open3(&conn, url("tcp", server.port(), "read_timeout=1"), nullptr, &err), 0) << err.message;
    EXPECT_EQ(conn.read_timeout, 1000);
    char buf[10] = {};
    const auto start = clock_type::now();
    EXPECT_EQ(net_read(&conn, buf, sizeof buf), 5);
    const auto took = ms_since(start);
    done = true;
    EXPECT_EQ(std::string(buf, 5), "12345");
    EXPECT_EQ(conn.err.code, -40);
    EXPECT_FALSE(conn.closed);
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 1600);
}

TEST_F(NetConn, AbortDuringBlockedRead) {
    std::atomic<bool> done{false};
    fake_server server([&](int) {
        while (!done) std::this_thread::sleep_for(10ms);
    });
    // The connection's own flag, the abort ops' flag, and their callback;
    // the flag with a stop descriptor, with which the read waits for all of
    // its 10 s unless the descriptor wakes it.
    std::atomic<bool> owner_flag{false};
    os_stop_event stop;
    ASSERT_GE(stop.fd(), 0);
    struct Case {
        const char* what;
        std::function<void(net_conn&)> arm;
        std::function<void(net_conn&)> fire;
    } cases[] = {
        {"abort", [](net_conn&) {}, [](net_conn& c) { c.abort = true; }},
        {"flag", [&](net_conn& c) { c.abort_ops.flag = &owner_flag; }, [&](net_conn&) { owner_flag = true; }},
        {"callback",
         [&](net_conn& c) {
             c.abort_ops.should_abort = [](void* u, int) { return static_cast<std::atomic<bool>*>(u)->load(); };
             c.abort_ops.user = &owner_flag;
         },
         [&](net_conn&) { owner_flag = true; }},
        {"stop descriptor",
         [&](net_conn& c) {
             c.abort_ops.flag = &owner_flag;
             c.abort_ops.stop_fd = stop.fd();
         },
         [&](net_conn&) {
             owner_flag = true;
             stop.request();
         }},
    };
    for (const auto& c : cases) {
        owner_flag = false;
        net_conn conn;
        c.arm(conn);
        vperror err;
        ASSERT_EQ(net_open3(&conn, url("tcp", server.port(), "read_timeout=10"), nullptr, &err), 0) << err.message;
        clock_type::time_point fired;
        std::thread t([&] {
            std::this_thread::sleep_for(300ms);
            fired = clock_type::now();
            c.fire(conn);
        });
        char buf[8];
        errno = 0;
        EXPECT_EQ(net_read(&conn, buf, sizeof buf), -1) << c.what;
        const auto after = ms_since(fired);
        t.join();
        EXPECT_EQ(conn.err.code, -70) << c.what;
        EXPECT_EQ(errno, ECANCELED) << c.what;
        EXPECT_LT(after, 300) << c.what;
    }
    done = true;
}

// A readable stop descriptor wakes a wait, but only the flag ends it: a
// descriptor shared with something else that stopped (a job's end) leaves
// the transfer to its own time limit.
TEST_F(NetConn, StopDescriptorWithoutTheFlagKeepsTheTimeLimit) {
    std::atomic<bool> done{false};
    fake_server server([&](int) {
        while (!done) std::this_thread::sleep_for(10ms);
    });
    std::atomic<bool> owner_flag{false};
    os_stop_event stop;
    ASSERT_GE(stop.fd(), 0);
    stop.request();
    net_conn conn;
    conn.abort_ops.flag = &owner_flag;
    conn.abort_ops.stop_fd = stop.fd();
    vperror err;
    ASSERT_EQ(net_open3(&conn, url("tcp", server.port(), "read_timeout=1"), nullptr, &err), 0) << err.message;
    char buf[8];
    const auto start = clock_type::now();
    EXPECT_EQ(net_read(&conn, buf, sizeof buf), 0);
    const auto took = ms_since(start);
    done = true;
    EXPECT_EQ(conn.err.code, -40);
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 1600);
}

TEST_F(NetConn, ExactTransfersOverLoopback) {
    for (bool v6 : {false, true}) {
        fake_server server(echo_handler, v6);
        net_conn conn;
        net_opts opts;
        opts.buf_size = 2 << 20;
        vperror err;
        const std::string target = v6 ? "tcp://[::1]:" : "tcp://127.0.0.1:";
        ASSERT_EQ(net_open3(&conn, target + std::to_string(server.port()), &opts, &err), 0) << err.message;
        std::string data(1 << 20, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
        // The echo needs reading while writing: write from a second thread.
        std::thread writer([&] { EXPECT_EQ(net_write(&conn, data.data(), data.size()), int64_t(data.size())); });
        std::string back(data.size(), '\0');
        EXPECT_EQ(net_read(&conn, back.data(), back.size()), int64_t(back.size()));
        writer.join();
        EXPECT_TRUE(back == data);
        EXPECT_EQ(net_write(&conn, data.data(), 0), 0);
    }
}

TEST_F(NetConn, WriteToAPeerThatLeftFailsWithoutSignal) {
    fake_server server([](int fd) {
        // Once the client is surely connected, leave with a reset.
        recv_some(fd, 1);
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    net_conn conn;
    vperror err;
    ASSERT_EQ(net_open3(&conn, url("tcp", server.port(), "read_timeout=2"), nullptr, &err), 0) << err.message;
    ASSERT_EQ(net_write(&conn, "x", 1), 1);
    std::this_thread::sleep_for(100ms);
    std::string data(1 << 20, 'x');
    int64_t r = 0;
    for (int i = 0; i < 8 && r >= 0; ++i) r = net_write(&conn, data.data(), data.size());
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(conn.err.code == -454 || conn.err.code == -301 || conn.err.code == -452) << conn.err.code;
    EXPECT_TRUE(conn.closed);
}

TEST_F(NetConn, AttachTakesOverAnAcceptedSocket) {
    listener l;
    net_conn client;
    vperror err;
    ASSERT_EQ(net_open3(&client, url("tcp", l.port()), nullptr, &err), 0) << err.message;
    net_conn server;
    ASSERT_EQ(net_attach(&server, accept(l.fd(), nullptr, nullptr), 1000), 0);
    EXPECT_EQ(net_write(&client, "ping", 4), 4);
    char buf[4];
    EXPECT_EQ(net_read(&server, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    net_conn bad;
    EXPECT_EQ(net_attach(&bad, -1, 1000), -1);
    EXPECT_NE(bad.err.code, 0);
}

TEST_F(NetConn, TlsSchemesNeedTheTlsDriver) {
    fake_server server([](int) {});
    net_conn conn;
    vperror err;
    EXPECT_EQ(net_open3(&conn, url("tcps", server.port()), nullptr, &err), -1);
    EXPECT_EQ(err.code, -37);
    EXPECT_FALSE(conn.socket);
}

TEST_F(NetConn, MemoryLoopbackIsAFifo) {
    net_conn conn;
    vperror err;
    ASSERT_EQ(net_open3(&conn, "net://mem", nullptr, &err), 0);
    EXPECT_EQ(conn.type, NET_CONN_MEM);
    char buf[16] = {};
    EXPECT_EQ(net_read(&conn, buf, sizeof buf), 0);
    EXPECT_EQ(net_write(&conn, "abcdef", 6), 6);
    EXPECT_EQ(net_read(&conn, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    // A write after a partial read keeps the bytes not read yet.
    EXPECT_EQ(net_write(&conn, "gh", 2), 2);
    EXPECT_EQ(net_read(&conn, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "cdefgh");
    EXPECT_EQ(net_read(&conn, buf, sizeof buf), 0);
    // Growing past the first 4096 bytes.
    std::string big(10000, 'z');
    EXPECT_EQ(net_write(&conn, big.data(), big.size()), 10000);
    std::string back(10000, '\0');
    EXPECT_EQ(net_read(&conn, back.data(), back.size()), 10000);
    EXPECT_EQ(back, big);
    (void)net_close(&conn);
    EXPECT_EQ(net_read(&conn, buf, 1), -1);
}

TEST_F(NetConn, LoggedUrlsHideSecrets) {
    std::string shown = net_log_url(
        with_proxy_url("qzps://alice:S3cretA@127.0.0.1:1/dev/x?proxy=socks5://bob:S3cretB@127.0.0.1:2",
                       "http://carol:S3cretC@127.0.0.1:3"));
    EXPECT_EQ(shown.find("S3cret"), std::string::npos) << shown;
    EXPECT_NE(shown.find("alice"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/dev/x"), std::string::npos) << shown;

    // A raw "@" in a password does not push the rest of it into the host.
    shown = net_log_url("qzp://u:pa@Ss3cretD@127.0.0.1:1/?proxy=socks5://a:pb@Ss3cretE@127.0.0.1:2");
    EXPECT_EQ(shown.find("Ss3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("pa"), std::string::npos) << shown;
}

TEST(NetProbe, AverageTimeChoosesTheBlockSize) {
    struct Case {
        std::chrono::milliseconds run;
        int64_t size;
    } cases[] = {
        {0ms, 0x200000},
        {20ms, 0x10000},
        {130ms, 0x4000},
    };
    for (const auto& c : cases) {
        net_rtt_probe p;
        for (int i = 0; i < net_rtt_probe::kRuns; ++i) {
            ASSERT_EQ(p.run([&] {
                std::this_thread::sleep_for(c.run);
                return 0;
            }),
                      0);
        }
        EXPECT_EQ(p.block_size(), c.size) << c.run.count();
    }
    net_rtt_probe p;
    EXPECT_EQ(p.run([] { return -1; }), -1);
}

// Taken a run at a time: the first at once, each next one only after the
// pause, and the size follows the runs taken so far.
TEST(NetProbe, RunsBetweenTheCallersWork) {
    net_rtt_probe p;
    EXPECT_EQ(p.block_size(), 0);
    ASSERT_TRUE(p.due());
    ASSERT_EQ(p.run([] {
        std::this_thread::sleep_for(150ms);
        return 0;
    }),
              0);
    EXPECT_EQ(p.block_size(), 0x4000);
    EXPECT_FALSE(p.due());
    for (int i = 1; i < net_rtt_probe::kRuns; ++i) {
        std::this_thread::sleep_for(net_rtt_probe::kPause);
        ASSERT_TRUE(p.due()) << i;
        ASSERT_EQ(p.run([] { return 0; }), 0);
    }
    // (150 + 0 + 0) / 3 ms: a link of the middle kind after all.
    EXPECT_EQ(p.block_size(), 0x10000);
    EXPECT_TRUE(p.complete());
    std::this_thread::sleep_for(net_rtt_probe::kPause);
    EXPECT_FALSE(p.due());
    EXPECT_EQ(p.run([] { return -1; }), -1);
}
