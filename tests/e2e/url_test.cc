// URL sources (the "curl" driver) against real servers on loopback: nginx
// over HTTP and HTTPS with a test CA, tinyproxy as the proxy.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "e2e/run.h"
#include "e2e/servers.h"
#include "libpal/string/url.h"

namespace {

using namespace e2e;

constexpr size_t kSize = 1234567;  // not a multiple of any block size used

options env_opts(std::vector<std::string> env) {
    options o;
    o.env = std::move(env);
    return o;
}

// One nginx for the suite: HTTP on http_port, HTTPS on https_port with a
// certificate for "localhost" from the suite's own CA.
struct web {
    scratch dir;
    int http_port = free_port();
    int https_port = free_port();
    std::string data = random_bytes(kSize, 7);
    std::unique_ptr<server> nginx;

    web() {
        // nginx's workers run as another user: the tree must be readable.
        std::filesystem::permissions(dir.dir, std::filesystem::perms(0755));
        std::filesystem::create_directories(dir.path("www"));
        write_file(dir.path("www/data.bin"), data);
        write_file(dir.path("www/empty.bin"), "");
        if (!make_test_ca(dir.path(""), "localhost")) return;
        std::string d = dir.path("");
        write_file(dir.path("nginx.conf"),
                   qztest::nginx_conf(d, "    listen 127.0.0.1:" + std::to_string(http_port) + ";\n"
                                         "    listen 127.0.0.1:" + std::to_string(https_port) + " ssl;\n"
                                         "    ssl_certificate " + d + "/server.pem; ssl_certificate_key " + d +
                                         "/server.key;\n"));
        nginx = std::make_unique<server>(qztest::nginx_argv(dir.path("nginx.conf"), d), https_port,
                                         dir.path("nginx.out"));
    }
    bool up() const { return nginx && nginx->up; }
    std::string http(const std::string& file) const {
        return "http://127.0.0.1:" + std::to_string(http_port) + "/" + file;
    }
    std::string https(const std::string& file) const {
        return "https://localhost:" + std::to_string(https_port) + "/" + file;
    }
    std::string ca_env() const { return "QZ_CA_FILE=" + dir.path("ca.pem"); }
};

class UrlSource : public ::testing::Test {
protected:
    static void SetUpTestSuite() { web_ = new web; }
    static void TearDownTestSuite() {
        delete web_;
        web_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(web_->up()) << "nginx did not start"; }
    static web* web_;
    scratch tmp;
};
web* UrlSource::web_ = nullptr;

// Whole objects and ranges at odd offsets, over both schemes: the bytes must
// be exactly those of the file at that place.
TEST_F(UrlSource, ReadsAreByteIdenticalAtAnyRange) {
    struct range_case {
        std::string bs, skip, count;
        size_t off, len;
    };
    const std::array<range_case, 4> cases{{
        {"1M", "0", "", 0, kSize},                        // whole, size from the server
        {"4096", "3", "7", 3 * 4096, 7 * 4096},           // middle
        {"1000", "1234", "100", 1234000, kSize - 1234000}, // runs into the end: short last block
        {"333", "1", "1", 333, 333},                      // one odd block
    }};
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE((tls ? "https bs=" : "http bs=") + c.bs + " skip=" + c.skip);
            std::string src = tls ? web_->https("data.bin") : web_->http("data.bin");
            std::vector<std::string> args{"if=" + src, "of=" + tmp.path("out"), "bs=" + c.bs, "skip=" + c.skip};
            if (!c.count.empty()) args.push_back("count=" + c.count);
            auto r = run(args, env_opts({web_->ca_env()}));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file(tmp.path("out")) == web_->data.substr(c.off, c.len));
        }
    }
}

TEST_F(UrlSource, WritesAreRefused) {
    write_file(tmp.path("in"), "abc");
    auto r = run({"if=" + tmp.path("in"), "of=" + web_->http("new.bin")});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Only read-only operations are supported")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(web_->dir.path("www/new.bin")));
}

// Missing objects and objects of unknown or zero size fail the open; nothing
// passes for data.
TEST_F(UrlSource, ObjectsWithoutASizeAreRefused) {
    auto r = run({"if=" + web_->http("missing.bin"), "of=" + tmp.path("out")});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "404")) << r.err;
    r = run({"if=" + web_->http("empty.bin"), "of=" + tmp.path("out")});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Unknown file size or zero-length file")) << r.err;
}

// The trust store is QZ_CA_FILE: a certificate from another CA is refused,
// and so is a trusted certificate for another name.
TEST_F(UrlSource, TlsPeersMustChainToTheTrustStoreAndMatchTheName) {
    std::filesystem::create_directories(tmp.path("other"));
    ASSERT_TRUE(make_test_ca(tmp.path("other"), "localhost"));
    auto r = run({"if=" + web_->https("data.bin"), "of=" + tmp.path("out")},
                 env_opts({"QZ_CA_FILE=" + tmp.path("other/ca.pem")}));
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "certificate")) << r.err;

    std::string by_ip = "https://127.0.0.1:" + std::to_string(web_->https_port) + "/data.bin";
    r = run({"if=" + by_ip, "of=" + tmp.path("out")}, env_opts({web_->ca_env()}));
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "127.0.0.1")) << r.err;  // "...does not match target host name '127.0.0.1'"
    EXPECT_FALSE(read_file(tmp.path("out")) == web_->data);
}

// A server that takes the connection and never answers: the open ends after
// the read time-out with an error, it does not hang.
TEST_F(UrlSource, ASilentServerTimesOut) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 8), 0);  // the kernel completes connections nobody accepts
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::string src = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x?read_timeout=2";
    auto t0 = std::chrono::steady_clock::now();
    auto r = run({"if=" + src, "of=" + tmp.path("out")});
    auto took = std::chrono::steady_clock::now() - t0;
    close(fd);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "imeout") || contains(r.err, "timed out")) << r.err;
    EXPECT_LT(took, std::chrono::seconds(12));
}

// The driver's own parameters are not sent to the server (they may hold a
// password or a proxy's credentials); other query items are.
TEST_F(UrlSource, OnlyForeignQueryItemsReachTheServer) {
    auto r = run({"if=" + web_->http("data.bin?v=1&password=s3cret&cookie=c"), "of=" + tmp.path("out"), "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(tmp.path("out")) == web_->data);
    std::string log = read_file(web_->dir.path("access.log"));
    EXPECT_TRUE(contains(log, "/data.bin?v=1 ")) << log;
    EXPECT_FALSE(contains(log, "s3cret"));
}

// A proxy chosen by http_proxy, by a named entry of qz_proxy.ini and by
// proxy_url carries the transfers (tinyproxy logs each request it forwards).
TEST_F(UrlSource, ProxiesFromEverySettingCarryTheTransfer) {
    int port = free_port();
    std::string conf = tmp.path("tinyproxy.conf");
    write_file(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                         tmp.path("tinyproxy.log") + "\"\nLogLevel Info\nMaxClients 10\nAllow 127.0.0.1\n"
                         "ConnectPort " + std::to_string(web_->https_port) + "\n");
    server proxy({"tinyproxy", "-d", "-c", conf}, port, tmp.path("tinyproxy.out"));
    ASSERT_TRUE(proxy.up) << read_file(tmp.path("tinyproxy.out"));
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);
    write_file(tmp.path("qz_proxy.ini"), "[lab]\nproto=http\nip=127.0.0.1\nport=" + std::to_string(port) + "\n");

    std::array<char, URL_BUF_SIZE> with_url{};
    std::string base = web_->http("data.bin");
    std::copy(base.begin(), base.end(), with_url.begin());
    ASSERT_EQ(url_set_query_b64(with_url, "proxy_url", proxy_url), 0);

    struct proxy_case {
        std::string how, src, env;
    };
    const std::array<proxy_case, 4> cases{{
        {"http_proxy", web_->http("data.bin"), "http_proxy=" + proxy_url},
        {"qz_proxy.ini", web_->http("data.bin?proxy=lab"), "QZ_PROXY_FILE=" + tmp.path("qz_proxy.ini")},
        {"proxy_url", with_url.data(), "QZ_UNUSED=1"},
        {"https through CONNECT", web_->https("data.bin"), "http_proxy=" + proxy_url},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        size_t seen = read_file(tmp.path("tinyproxy.log")).size();
        auto r = run({"if=" + c.src, "of=" + tmp.path("out"), "bs=256k"}, env_opts({c.env, web_->ca_env()}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(tmp.path("out")) == web_->data);
        std::string log = read_file(tmp.path("tinyproxy.log")).substr(seen);
        EXPECT_TRUE(contains(log, c.how == "https through CONNECT" ? "CONNECT" : "data.bin")) << log;
    }
    // A proxy that is set but not there fails the open instead of going direct.
    auto r = run({"if=" + web_->http("data.bin"), "of=" + tmp.path("out")},
                 env_opts({"http_proxy=http://127.0.0.1:" + std::to_string(free_port())}));
    EXPECT_NE(r.status, 0);
}

}  // namespace

namespace {

using namespace e2e;

// FTP by pyftpdlib (plain; "oversize", which tells SIZE 4096 bytes more
// than the file holds; and FTPS with implicit TLS: the session is secured
// before the greeting, as an ftps:// client expects) and SFTP/SCP by sshd
// with its own configuration, host key and login key.
constexpr const char* kFtpd = R"(import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer
port, root, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
auth = DummyAuthorizer()
auth.add_user("qz", "pw", root, perm="elr")
handler = FTPHandler
if mode == "tls":
    class Implicit(TLS_FTPHandler):
        def handle(self):
            self.secure_connection(self.ssl_context)
            super().handle()
    handler = Implicit
    handler.certfile, handler.keyfile = sys.argv[4], sys.argv[5]
if mode == "oversize":
    from pyftpdlib.filesystems import AbstractedFS
    class Oversize(AbstractedFS):
        def getsize(self, path):
            return super().getsize(path) + 4096
    handler.abstracted_fs = Oversize
handler.authorizer = auth
FTPServer(("127.0.0.1", port), handler).serve_forever()
)";

class FileServers : public ::testing::Test {
protected:
    FileServers() {
        std::filesystem::permissions(dir.dir, std::filesystem::perms(0755));
        std::filesystem::create_directories(dir.path("pub"));
        write_file(dir.path("pub/data.bin"), data);
        write_file(dir.path("ftpd.py"), kFtpd);
    }
    std::unique_ptr<server> ftpd(const std::string& mode, int port) {
        std::vector<std::string> argv{"/usr/bin/python3", dir.path("ftpd.py"), std::to_string(port), dir.path("pub"),
                                      mode};
        if (mode == "tls") {
            EXPECT_TRUE(make_test_ca(dir.path(""), "localhost"));
            argv.push_back(dir.path("server.pem"));
            argv.push_back(dir.path("server.key"));
        }
        return std::make_unique<server>(argv, port, dir.path("ftpd-" + mode + ".log"));
    }
    scratch dir, tmp;
    std::string data = random_bytes(777'777, 3);
};

TEST_F(FileServers, FtpReadsWithCredentialsFromTheNameOrItsParameters) {
    int port = free_port();
    auto srv = ftpd("plain", port);
    ASSERT_TRUE(srv->up) << read_file(dir.path("ftpd-plain.log"));
    std::string at = "127.0.0.1:" + std::to_string(port) + "/data.bin";
    struct ftp_case {
        std::string src, bs, skip, count;
        size_t off, len;
    };
    const std::array<ftp_case, 3> cases{{
        {"ftp://" + at + "?username=qz&password=pw", "64k", "0", "", 0, data.size()},
        {"ftp://qz:pw@" + at, "1000", "17", "9", 17000, 9000},
        {"ftp://qz:pw@" + at, "100000", "7", "5", 700000, data.size() - 700000},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src + " skip=" + c.skip);
        std::vector<std::string> args{"if=" + c.src, "of=" + tmp.path("out"), "bs=" + c.bs, "skip=" + c.skip};
        if (!c.count.empty()) args.push_back("count=" + c.count);
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(tmp.path("out")) == data.substr(c.off, c.len));
    }
    // The parameters are not sent: the server saw no "?".
    EXPECT_FALSE(contains(read_file(dir.path("ftpd-plain.log")), "?")) << read_file(dir.path("ftpd-plain.log"));
    auto r = run({"if=ftp://qz:wrong@" + at, "of=" + tmp.path("out")});
    EXPECT_NE(r.status, 0);
}

// A range read that brings fewer bytes than asked (the file is shorter than
// the size the server told) is a read error, never a short block passed on
// as data.
TEST_F(FileServers, FtpTransfersShorterThanTheRangeAreReadErrors) {
    int port = free_port();
    auto srv = ftpd("oversize", port);
    ASSERT_TRUE(srv->up) << read_file(dir.path("ftpd-oversize.log"));
    std::string src = "ftp://qz:pw@127.0.0.1:" + std::to_string(port) + "/data.bin";
    auto r = run({"if=" + src, "of=" + tmp.path("head"), "bs=100000", "count=2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(tmp.path("head")) == data.substr(0, 200000));
    r = run({"if=" + src, "of=" + tmp.path("tail"), "bs=100000", "skip=7"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "short transfer: asked for bytes 700000-781872 (81873 bytes), 77777 arrived"))
        << r.err;
    EXPECT_TRUE(read_file(tmp.path("tail")).empty());
}

// FTPS checks the server's certificate against the trust store before it
// logs in.
TEST_F(FileServers, FtpsRefusesAnUntrustedServer) {
    int port = free_port();
    auto srv = ftpd("tls", port);
    ASSERT_TRUE(srv->up) << read_file(dir.path("ftpd-tls.log"));
    std::string src = "ftps://qz:pw@localhost:" + std::to_string(port) + "/data.bin";
    options trusted;
    trusted.env = {"QZ_CA_FILE=" + dir.path("ca.pem")};
    auto r = run({"if=" + src, "of=" + tmp.path("out"), "count=0"}, trusted);
    EXPECT_FALSE(contains(r.err, "certificate")) << r.err;  // the size was learnt over TLS
    size_t seen = read_file(dir.path("ftpd-tls.log")).size();
    options untrusted;
    untrusted.env = {"QZ_CA_FILE=/etc/ssl/certs/ca-certificates.crt"};
    r = run({"if=" + src, "of=" + tmp.path("out")}, untrusted);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "certificate")) << r.err;
    EXPECT_FALSE(contains(read_file(dir.path("ftpd-tls.log")).substr(seen), "logged in"));
}

// FTPS reads from vsftpd (implicit TLS, anonymous login, TLS on the data
// connections too) at any range; without the test CA the server is refused.
TEST_F(FileServers, FtpsReadsFromVsftpd) {
    if (getuid() != 0) GTEST_SKIP() << "vsftpd standalone needs root here";
    ASSERT_TRUE(make_test_ca(dir.path(""), "localhost"));
    std::filesystem::create_directories(dir.path("empty"));
    std::filesystem::permissions(dir.path("pub"), std::filesystem::perms(0755));
    std::filesystem::permissions(dir.path("pub/data.bin"), std::filesystem::perms(0644));
    int port = free_port();
    write_file(dir.path("vsftpd.conf"),
               "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                   "\nbackground=NO\nanonymous_enable=YES\nanon_root=" + dir.path("pub") +
                   "\nno_anon_password=YES\nlocal_enable=NO\nwrite_enable=NO\nssl_enable=YES\nimplicit_ssl=YES\n"
                   "allow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\nrequire_ssl_reuse=NO\n"
                   "rsa_cert_file=" + dir.path("server.pem") + "\nrsa_private_key_file=" + dir.path("server.key") +
                   "\nsecure_chroot_dir=" + dir.path("empty") + "\nseccomp_sandbox=NO\n");
    server vsftpd({"vsftpd", dir.path("vsftpd.conf")}, port, dir.path("vsftpd.out"));
    ASSERT_TRUE(vsftpd.up) << read_file(dir.path("vsftpd.out"));
    std::string src = "ftps://localhost:" + std::to_string(port) + "/data.bin?username=anonymous&password=x";
    options trusted;
    trusted.env = {"QZ_CA_FILE=" + dir.path("ca.pem")};
    auto r = run({"if=" + src, "of=" + tmp.path("out"), "bs=100000"}, trusted);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(tmp.path("out")) == data);
    r = run({"if=" + src, "of=" + tmp.path("out"), "bs=1000", "skip=555", "count=3"}, trusted);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(tmp.path("out")) == data.substr(555000, 3000));
    options untrusted;
    untrusted.env = {"QZ_CA_FILE=/etc/ssl/certs/ca-certificates.crt"};
    r = run({"if=" + src, "of=" + tmp.path("out2")}, untrusted);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "certificate")) << r.err;
}

// SFTP and SCP log in with a key and check the server's host key against
// known_hosts: a server not listed there is refused.
TEST_F(FileServers, SftpAndScpReadWithKeyLoginAndAKnownHost) {
    if (getuid() != 0) GTEST_SKIP() << "sshd with its own configuration needs root here";
    std::string d = dir.path("");
    std::filesystem::create_directories("/run/sshd");
    ASSERT_EQ(shell("cd '" + d + "' && ssh-keygen -q -t ecdsa -N '' -f hostkey && "
                    "ssh-keygen -q -t ecdsa -m PEM -N '' -f id_ecdsa && cp id_ecdsa.pub authorized_keys && echo ok"),
              "ok\n");
    int port = free_port();
    write_file(dir.path("sshd_config"), "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + d +
                                            "/hostkey\nPidFile " + d + "/sshd.pid\nAuthorizedKeysFile " + d +
                                            "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                            "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n");
    std::string host_key = shell("cut -d' ' -f1,2 '" + d + "/hostkey.pub'");
    write_file(dir.path("known_hosts"), "[127.0.0.1]:" + std::to_string(port) + " " + host_key);
    write_file(dir.path("other_hosts"), "[127.0.0.1]:" + std::to_string(port) + " " +
                                            shell("cut -d' ' -f1,2 '" + d + "/id_ecdsa.pub'"));
    server sshd({"/usr/sbin/sshd", "-D", "-f", dir.path("sshd_config"), "-E", dir.path("sshd.log")}, port,
                dir.path("sshd.out"));
    ASSERT_TRUE(sshd.up) << read_file(dir.path("sshd.out")) << read_file(dir.path("sshd.log"));
    std::string where = "root@127.0.0.1:" + std::to_string(port) + d + "/pub/data.bin?ssh_key=" + d +
                        "/id_ecdsa&known_hosts=";
    struct ssh_case {
        std::string scheme, bs, skip, count;
        size_t off, len;
    };
    const std::array<ssh_case, 4> cases{{
        {"sftp", "64k", "0", "", 0, data.size()},
        {"sftp", "1000", "333", "10", 333000, 10000},
        {"scp", "100000", "0", "", 0, data.size()},
        {"scp", "50000", "14", "2", 700000, data.size() - 700000},  // no ranges: each read starts at 0
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme + " skip=" + c.skip);
        std::vector<std::string> args{"if=" + c.scheme + "://" + where + d + "/known_hosts", "of=" + tmp.path("out"),
                                      "bs=" + c.bs, "skip=" + c.skip};
        if (!c.count.empty()) args.push_back("count=" + c.count);
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(tmp.path("out")) == data.substr(c.off, c.len));
    }
    for (const std::string scheme : {"sftp", "scp"}) {
        auto r = run({"if=" + scheme + "://" + where + d + "/other_hosts", "of=" + tmp.path("out")});
        EXPECT_NE(r.status, 0) << scheme;
    }
}

}  // namespace

namespace {

using namespace e2e;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Python's http.server ignores Range and answers 200 with the whole file:
// data from offset 0 must never pass for the bytes at another offset. A
// file that one read takes whole is still read; past offset 0 the server
// cannot serve the job at all, which ends it at once (no reopening and
// retrying) with status 1.
TEST(UrlRanges, AServerThatIgnoresRangesServesOnlyReadsFromTheStart) {
    scratch dir;
    std::string data = random_bytes(200'000, 9);
    write_file(dir.path("data.bin"), data);
    int port = free_port();
    server srv({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                dir.dir.string()},
               port, dir.path("http.log"));
    ASSERT_TRUE(srv.up) << read_file(dir.path("http.log"));
    std::string src = "http://127.0.0.1:" + std::to_string(port) + "/data.bin";
    auto r = run({"if=" + src, "of=" + dir.path("first"), "bs=4096", "count=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.path("first")) == data.substr(0, 4096));
    r = run({"if=" + src, "of=" + dir.path("whole"), "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.path("whole")) == data);

    r = run({"if=" + src, "of=" + dir.path("later"), "bs=4096", "skip=3", "count=1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "the server does not serve byte ranges: asked for bytes 12288-16383")) << r.err;
    EXPECT_TRUE(read_file(dir.path("later")).empty());

    size_t seen = read_file(dir.path("http.log")).size();
    r = run({"if=" + src, "of=" + dir.path("blocks"), "bs=64k"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "does not serve byte ranges")) << r.err;
    EXPECT_EQ(count_of(read_file(dir.path("http.log")).substr(seen), "HEAD /data.bin"), 1u)
        << "the source was reopened to retry";

    // A comparison reads the source in steps too: the same final failure,
    // without a reopen.
    write_file(dir.path("other"), data);
    seen = read_file(dir.path("http.log")).size();
    r = run({"diff_mode=bin", "if=" + src, "of=" + dir.path("other"), "bs=64k"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "does not serve byte ranges")) << r.err;
    EXPECT_EQ(count_of(read_file(dir.path("http.log")).substr(seen), "HEAD /data.bin"), 1u)
        << "the source was reopened to retry";
}

// Answers to a range request that are not that range, or not all of it,
// fail the read with what was asked and what came; none of their bytes
// reaches the target.
TEST(UrlRanges, AnswersThatAreNotTheRangeAskedForAreReadErrors) {
    scratch dir;
    std::string data = random_bytes(50'000, 5);
    write_file(dir.path("data.bin"), data);
    int port = free_port();
    server srv(odd_httpd_args(dir.path("odd.py"), port, dir.path("data.bin")), port, dir.path("odd.log"));
    ASSERT_TRUE(srv.up) << read_file(dir.path("odd.log"));
    const std::string at = "http://127.0.0.1:" + std::to_string(port) + "/";

    auto r = run({"if=" + at + "good/s", "of=" + dir.path("out"), "bs=1000", "skip=3", "count=2"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(read_file(dir.path("out")) == data.substr(3000, 2000));

    struct odd_case {
        std::string mode, skip, said;
    };
    const std::array<odd_case, 6> cases{{
        {"enclose", "3", "asked for bytes 3000-3999/50000, the server answered with bytes 0-4095/50000"},
        {"shift", "0", "asked for bytes 0-999/50000, the server answered with bytes 512-1511/50000"},
        {"nocr", "3", "asked for bytes 3000-3999, the server answered 206 with no Content-Range"},
        {"total", "3", "asked for bytes 3000-3999/50000, the server answered with bytes 3000-3999/50001"},
        {"long", "3", "asked for 1000 bytes at offset 3000, the server sent more"},
        {"short", "3", "short transfer: asked for bytes 3000-3999 (1000 bytes), 900 arrived"},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove(dir.path("out"));
        r = run({"if=" + at + c.mode + "/s", "of=" + dir.path("out"), "bs=1000", "skip=" + c.skip, "count=2"});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        EXPECT_TRUE(read_file(dir.path("out")).empty());
    }
}

// read_timeout bounds a stall, not a read: a block that trickles in over
// longer than read_timeout, never pausing that long, arrives whole; a
// transfer that stops sending fails with a time-out.
TEST(UrlRanges, ASlowTransferCompletesAndAStalledOneTimesOut) {
    scratch dir;
    std::string data = random_bytes(200'000, 11);
    write_file(dir.path("data.bin"), data);
    int port = free_port();
    // 64 KiB in 4 KiB pieces every 0.25 s: 4 s per block.
    server srv(odd_httpd_args(dir.path("odd.py"), port, dir.path("data.bin"), 0.25), port, dir.path("odd.log"));
    ASSERT_TRUE(srv.up) << read_file(dir.path("odd.log"));
    const std::string at = "http://127.0.0.1:" + std::to_string(port) + "/";
    options o;
    o.deadline = std::chrono::seconds(60);

    auto t0 = std::chrono::steady_clock::now();
    auto r = run({"if=" + at + "trickle/s?read_timeout=2", "of=" + dir.path("slow"), "bs=64k", "skip=1", "count=1"}, o);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.path("slow")) == data.substr(65536, 65536));
    EXPECT_GT(took, std::chrono::seconds(3)) << "the block did not take longer than read_timeout: no proof";

    r = run({"if=" + at + "stall/s?read_timeout=2", "of=" + dir.path("stalled"), "bs=64k"}, o);
    EXPECT_FALSE(r.timed_out) << "a stalled transfer hung the copy";
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "timed out")) << r.err;
    EXPECT_TRUE(contains(r.err, "read_timeout=2 s")) << r.err;
    EXPECT_TRUE(read_file(dir.path("stalled")).empty());
}

}  // namespace
