// The syslog sink against real listeners on the loopback address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "log_test_util.h"

using namespace logtest;
using qzlog::unique_fd;

namespace {

// A listener on 127.0.0.1 with an ephemeral port.
struct listener {
    unique_fd fd;
    int port = 0;
    explicit listener(int type) : fd(::socket(AF_INET, type, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(::listen(fd.get(), 4), 0);
        }
    }
    std::string url(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }
};

// Reads one NUL-terminated message from a stream; the NUL is not returned.
std::string read_message(int fd) {
    std::string out;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\0') out.push_back(c);
    return out;
}

class LogSyslogTest : public LogTest {
protected:
    void open(const std::string& url) {
        ASSERT_EQ(log2_ioctl(ctx, LOG2_SYSLOG_OPEN, url.c_str(), 0), 0);
        (void)log2_ioctl(ctx, LOG2_SYSLOG_ENABLE, num(1), 0);
    }
    std::string expected(int prio, const std::string& text) {
        return "<" + std::to_string(prio) + ">[A-Z][a-z]{2} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\S+ net_t\\[" +
               std::to_string(getpid()) + "\\]: " + text + "\n";
    }
};

}  // namespace

TEST_F(LogSyslogTest, UdpMessagesCarryPriorityTagAndPid) {
    listener srv(SOCK_DGRAM);
    open(srv.url("udp"));
    struct Case {
        uint32_t level;
        uint32_t flags;
        int prio;
    } cases[] = {
        {LOG2_ERR, LOG2_F_TIME | LOG2_F_FUNC, 11},
        {LOG2_CRIT | LOG2_NOEXIT, LOG2_F_TIME_MS | LOG2_F_FUNC, 10},
        {LOG2_WARN, LOG2_F_FUNC, 12},
        {LOG2_VERB, LOG2_F_FUNC, 15},
    };
    (void)log2_ioctl(ctx, LOG2_SET_LEVEL, num(LOG2_VERB), 0);
    for (const auto& c : cases) {
        (void)log2_ioctl(ctx, LOG2_SET_FLAGS, num(c.flags), 0);
        log(c.level, "net_t", "boom");
        char buf[2048];
        ssize_t n = ::recv(srv.fd.get(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        // One datagram, the text and its terminating NUL; the console's
        // time prefix is not repeated.
        EXPECT_EQ(buf[n - 1], '\0');
        std::string msg(buf, static_cast<size_t>(n - 1));
        EXPECT_TRUE(std::regex_match(msg, std::regex(expected(c.prio, "fn\\(\\): boom")))) << msg;
    }
}

TEST_F(LogSyslogTest, TcpStreamAndReconnectAfterServerDrop) {
    listener srv(SOCK_STREAM);
    open(srv.url("tcp"));
    log(LOG2_ERR, "net_t", "first");
    log(LOG2_INFO, "net_t", "second");
    unique_fd conn(::accept(srv.fd.get(), nullptr, nullptr));
    ASSERT_TRUE(conn);
    EXPECT_TRUE(std::regex_match(read_message(conn.get()), std::regex(expected(11, "fn\\(\\): first"))));
    EXPECT_TRUE(std::regex_match(read_message(conn.get()), std::regex(expected(14, "fn\\(\\): second"))));

    // The server drops the connection: sends fail (without SIGPIPE ending
    // the process) and the sink connects again.
    conn.reset();
    unique_fd again;
    for (int i = 0; i < 500 && !again; ++i) {
        log2_printf(ctx, LOG2_ERR, "net_t", nullptr, 0, "fn", "retry %d", i);
        pollfd p{srv.fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 10) == 1) again.reset(::accept(srv.fd.get(), nullptr, nullptr));
    }
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::regex_match(read_message(again.get()), std::regex(expected(11, "fn\\(\\): retry \\d+"))));
}

TEST_F(LogSyslogTest, BadUrlAndRefusedConnection) {
    EXPECT_EQ(log2_ioctl(ctx, LOG2_SYSLOG_OPEN, "no url here", 0), -1);
    EXPECT_EQ(log2_ioctl(ctx, LOG2_SYSLOG_OPEN, "udp://127.0.0.1:99999", 0), -1);
    int port;
    {
        listener gone(SOCK_STREAM);
        port = gone.port;
    }
    open("tcp://127.0.0.1:" + std::to_string(port));
    testing::internal::CaptureStderr();
    EXPECT_EQ(log(LOG2_ERR, "net_t", "lost"), 4);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to connect to 127.0.0.1 port " + std::to_string(port)), std::string::npos) << err;
    EXPECT_NE(err.find("syslog_write tcp://127.0.0.1:" + std::to_string(port) + "/ err"), std::string::npos) << err;
}
