// The remote file service end to end: the real qzdd against a real qzsd on
// loopback (port 0, the real port read from its "listening on" line).

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "e2e/qzsd_server.h"
#include "e2e/run.h"
#include "e2e/servers.h"

namespace {

using namespace e2e;

// A self-signed certificate for 127.0.0.1 and the client's trust in it.
bool make_cert(const scratch& dir) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir.path("key.pem") + " -out " +
                      dir.path("cert.pem") + " >/dev/null 2>&1 && echo ok";
    return shell(cmd).find("ok") != std::string::npos;
}

TEST(Remote, CopiesBothWaysByteIdentical) {
    scratch dir;
    ASSERT_TRUE(make_cert(dir));
    struct scheme_case {
        const char* scheme;
        bool tls;
    };
    for (scheme_case sc : {scheme_case{"qzp", false}, scheme_case{"qzps", true}}) {
        qzsd_server srv(dir);
        std::vector<std::string> extra;
        if (sc.tls) extra = {"--tls-cert", dir.path("cert.pem"), "--tls-key", dir.path("key.pem")};
        ASSERT_TRUE(srv.start(extra)) << srv.err();
        options env;
        env.env = {"QZ_CA_FILE=" + dir.path("cert.pem")};
        for (size_t size : {size_t{0}, size_t{1}, size_t{5000000}}) {
            SCOPED_TRACE(std::string(sc.scheme) + " size " + std::to_string(size));
            std::string data = random_bytes(size, static_cast<uint32_t>(size + 7));
            write_file(dir.path("in"), data);
            auto up = run({"if=" + dir.path("in"), "of=" + srv.url("/up.bin", sc.scheme)}, env);
            ASSERT_EQ(up.status, 0) << up.err;
            // A clean copy says nothing alarming (no error line for a
            // control code the remote target does not serve).
            EXPECT_FALSE(contains(up.err, "cmd_code")) << up.err;
            EXPECT_TRUE(read_file(srv.root("up.bin")) == data);
            auto down = run({"if=" + srv.url("/up.bin", sc.scheme), "of=" + dir.path("down")}, env);
            ASSERT_EQ(down.status, 0) << down.err;
            EXPECT_TRUE(read_file(dir.path("down")) == data);
        }
        // A window of the remote file (skip/count) matches the same job done locally.
        auto part = run({"if=" + srv.url("/up.bin", sc.scheme), "of=" + dir.path("part"), "bs=4096", "skip=3",
                         "count=5"},
                        env);
        ASSERT_EQ(part.status, 0) << part.err;
        auto local = run({"if=" + srv.root("up.bin"), "of=" + dir.path("part_local"), "bs=4096", "skip=3", "count=5"});
        ASSERT_EQ(local.status, 0) << local.err;
        EXPECT_TRUE(read_file(dir.path("part")) == read_file(dir.path("part_local")));
        EXPECT_EQ(srv.stop(), 0) << "qzsd stops cleanly on SIGTERM";
    }
}

TEST(Remote, HashOfARemoteFileMatchesTheLocalOne) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    write_file(srv.root("h.bin"), random_bytes(3000000, 3));
    auto remote = run({"hash_mode=md5,sha256", "if=" + srv.url("/h.bin")});
    auto local = run({"hash_mode=md5,sha256", "if=" + srv.root("h.bin")});
    ASSERT_EQ(remote.status, 0) << remote.err;
    ASSERT_EQ(local.status, 0) << local.err;
    std::string sha = shell("sha256sum " + srv.root("h.bin")).substr(0, 64);
    EXPECT_TRUE(contains(remote.out, sha)) << remote.out;
}

// Strips the timing parts of a job's report so that a remote run and a
// local one can be compared.
std::string report_lines(const std::string& err, const std::vector<std::string>& keep) {
    std::string out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        for (const auto& k : keep)
            if (contains(line, k)) out += line + "\n";
    return out;
}

TEST(Remote, JobsGiveTheSameResultsAsOnLocalFiles) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    std::string a = random_bytes(3000000, 11), b = a;
    b.replace(70000, 4, "XXXX");
    b.replace(2500000, 1, "Y");
    write_file(dir.path("a"), a);
    struct job_case {
        const char* name;
        std::vector<std::string> args;  // "@" stands for the other file
    };
    const job_case jobs[] = {
        {"diff blocks", {"diff_mode=bs", "if=" + dir.path("a"), "of=@"}},
        {"diff bytes", {"diff_mode=byte", "if=" + dir.path("a"), "of=@"}},
        {"byte count", {"bcount_mode=u8", "if=@"}},
        {"hash", {"hash_mode=md5,sha256", "if=@"}},
    };
    for (const auto& j : jobs) {
        SCOPED_TRACE(j.name);
        write_file(srv.root("b"), b);
        write_file(dir.path("b"), b);
        auto with = [&](const std::string& other) {
            std::vector<std::string> args;
            for (const auto& x : j.args) args.push_back(x == "of=@" ? "of=" + other : x == "if=@" ? "if=" + other : x);
            return run(args);
        };
        auto remote = with(srv.url("/b"));
        auto local = with(dir.path("b"));
        ASSERT_EQ(remote.status, local.status) << remote.err;
        EXPECT_EQ(remote.out, local.out);
        EXPECT_EQ(report_lines(remote.err, {"0x", "difference", "\t"}), report_lines(local.err, {"0x", "difference", "\t"}));
    }
    // Sync and wipe change the remote file as they change a local one.
    write_file(srv.root("b"), b);
    auto sync = run({"sync_mode=auto", "if=" + dir.path("a"), "of=" + srv.url("/b")});
    ASSERT_EQ(sync.status, 0) << sync.err;
    EXPECT_TRUE(read_file(srv.root("b")) == a);
    auto wipe = run({"clear_mode=00", "of=" + srv.url("/b")});
    ASSERT_EQ(wipe.status, 0) << wipe.err;
    EXPECT_TRUE(read_file(srv.root("b")) == std::string(a.size(), '\0'));
}

TEST(Remote, HashCountAndWipeRunOnTheServer) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start({"--level", "debug"})) << srv.err();
    std::string data = random_bytes(3000000, 13);
    write_file(srv.root("d"), data);
    write_file(dir.path("d"), data);
    // Each job on its own connection; the server's session line counts the
    // file bytes it sent, received and handled itself.
    const std::string none_moved = "bytes_in=0 bytes_out=0 bytes_local=3000000";
    auto hash = run({"hash_mode=md5,sha256", "if=" + srv.url("/d")});
    ASSERT_EQ(hash.status, 0) << hash.err;
    EXPECT_TRUE(contains(hash.out + hash.err, shell("sha256sum " + dir.path("d")).substr(0, 64))) << hash.out;
    auto count = run({"bcount_mode=u8", "if=" + srv.url("/d")});
    auto count_local = run({"bcount_mode=u8", "if=" + dir.path("d")});
    ASSERT_EQ(count.status, 0) << count.err;
    EXPECT_EQ(count.out, count_local.out);
    auto wipe = run({"clear_mode=ab", "of=" + srv.url("/d")});
    ASSERT_EQ(wipe.status, 0) << wipe.err;
    EXPECT_TRUE(read_file(srv.root("d")) == std::string(data.size(), '\xab'));
    // Forced local hashing reads the data through the driver instead.
    write_file(srv.root("d"), data);
    auto local = run({"hash_mode=sha256", "conv=cal_force_local", "if=" + srv.url("/d")});
    ASSERT_EQ(local.status, 0) << local.err;
    EXPECT_TRUE(contains(local.out + local.err, shell("sha256sum " + dir.path("d")).substr(0, 64))) << local.out;
    srv.stop();
    std::string log = srv.log();
    EXPECT_EQ(count_of(log, none_moved), 3u) << log;
    EXPECT_TRUE(contains(log, "bytes_out=3000000 bytes_local=0")) << log;
    // Only the session that moved data measured the round trip for its
    // transfer size (pings); the jobs on the server did without.
    for (size_t at = log.find("session start"); at != std::string::npos;) {
        const size_t next = log.find("session start", at + 1);
        const std::string session = log.substr(at, next == std::string::npos ? std::string::npos : next - at);
        EXPECT_EQ(count_of(session, " ping\n") > 0, contains(session, "bytes_out=3000000")) << session;
        at = next;
    }
}

// The last session line of the server's log.
std::string last_session(const std::string& log) {
    size_t at = log.rfind("session end");
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

// The number after " key=" in a session line.
uint64_t count_in(const std::string& line, const std::string& key) {
    size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? UINT64_MAX : std::stoull(line.substr(at + key.size() + 2));
}

// Compressible data: text runs with a few random bytes between them.
std::string compressible(size_t n, uint32_t seed) {
    std::string r = random_bytes(n / 64 + 1, seed), out;
    for (size_t i = 0; out.size() < n; ++i)
        out += "block " + std::to_string(i % 977) + " of the evidence disk; " + r.substr((i * 13) % r.size(), 1);
    out.resize(n);
    return out;
}

// Data cross the wire as lz4 blocks by default; between a compressed image
// and a remote file the image's blocks pass through without being
// decompressed here (the copy engine says so), and every route gives the
// same bytes as the plain copy of the image.
TEST(Remote, TransferPackingAndCompressedPassThrough) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start({"--level", "info"})) << srv.err();
    const size_t size = 6000000;
    write_file(dir.path("in"), compressible(size, 21));
    ASSERT_EQ(run({"if=" + dir.path("in"), "of=" + dir.path("img.qzz")}).status, 0);
    ASSERT_EQ(run({"if=" + dir.path("img.qzz"), "of=" + dir.path("plain.raw")}).status, 0);
    const std::string plain = read_file(dir.path("plain.raw"));
    ASSERT_TRUE(plain == read_file(dir.path("in")));
    options dbg;
    dbg.env = {"QZ_SH_DBG=1"};

    ASSERT_EQ(run({"if=" + dir.path("in"), "of=" + dir.path("img8.qzz"), "bs=8M"}).status, 0);
    struct route_case {
        const char* what;
        const char* image;
        std::string remote;  // the remote name (query included)
        std::vector<std::string> ops;
        bool pass;           // pass-through expected
        std::string pack;    // the session's pack
    } routes[] = {
        {"lz4 pass-through", "img.qzz", "x", {}, true, "lz4"},
        // Blocks above what one request carries are (de)compressed by the
        // driver: still the same bytes.
        {"long blocks", "img8.qzz", "long", {"bs=8M"}, true, "lz4"},
        // Packs that differ: the plain copy.
        {"pack=none", "img.qzz", "y?pack=none", {}, false, "none"},
        {"disable_pack_transport", "img.qzz", "z", {"disable_pack_transport=1"}, false, "lz4"},
    };
    for (const auto& c : routes) {
        SCOPED_TRACE(c.what);
        const std::string url = srv.url("/" + c.remote);
        std::vector<std::string> up{"if=" + dir.path(c.image), "of=" + url};
        up.insert(up.end(), c.ops.begin(), c.ops.end());
        auto r = run(up, dbg);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(contains(r.err, "pass-through of compressed blocks on"), c.pass) << r.err;
        EXPECT_TRUE(read_file(srv.root(c.remote.substr(0, c.remote.find('?')))) == plain);

        // And back into a new image, then to plain bytes.
        const std::string back = dir.path("back.qzz");
        std::filesystem::remove(back);
        std::vector<std::string> down{"if=" + url, "of=" + back};
        down.insert(down.end(), c.ops.begin(), c.ops.end());
        r = run(down, dbg);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(contains(r.err, "pass-through of compressed blocks on"), c.pass) << r.err;
        ASSERT_EQ(run({"if=" + back, "of=" + dir.path("back.raw")}).status, 0);
        EXPECT_TRUE(read_file(dir.path("back.raw")) == plain);

        // The server's session lines: the pack agreed, and for lz4 far fewer
        // bytes on the wire than the data hold.
        srv.stop();
        std::string log = srv.log();
        std::string down_line = last_session(log);
        std::string up_line = last_session(log.substr(0, log.rfind("session end")));
        EXPECT_TRUE(contains(up_line, " pack=" + c.pack + " ")) << up_line;
        EXPECT_EQ(count_in(up_line, "bytes_in"), size) << up_line;
        EXPECT_EQ(count_in(down_line, "bytes_out"), size) << down_line;
        const uint64_t most = c.pack == "lz4" ? size / 4 : size;
        EXPECT_LE(count_in(up_line, "wire_in"), most) << up_line;
        EXPECT_LE(count_in(down_line, "wire_out"), most) << down_line;
        ASSERT_TRUE(srv.start({"--level", "info"})) << srv.err();
    }

    // A pack no side has is refused before anything is sent.
    auto bad = run({"if=" + dir.path("in"), "of=" + srv.url("/w?pack=zstd")});
    EXPECT_EQ(bad.status, 1) << bad.err;
    EXPECT_TRUE(contains(bad.err, "unknown pack [zstd]")) << bad.err;
    EXPECT_FALSE(std::filesystem::exists(srv.root("w")));
}

// Copies to and from a qzsd server through real proxies on loopback, the
// proxy chosen by the environment, by a named entry of the proxy settings
// file, or by the URL's own query. The proxy's log shows it carried the
// connection; a proxy that is not there fails the copy instead of a silent
// direct connection.
TEST(Remote, CopiesGoThroughHttpAndSocksProxies) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    const int http_port = free_port();
    server tinyproxy(tinyproxy_args(dir.path("tinyproxy.conf"), http_port), http_port, dir.path("tinyproxy.out"));
    ASSERT_TRUE(tinyproxy.up) << read_file(dir.path("tinyproxy.out"));
    const int socks_port = free_port();
    server dante(danted_args(dir.path("danted.conf"), dir.path("danted.pid"), socks_port), socks_port,
                 dir.path("danted.out"));
    ASSERT_TRUE(dante.up) << read_file(dir.path("danted.out"));
    const std::string http = "http://127.0.0.1:" + std::to_string(http_port);
    const std::string socks = "socks5://127.0.0.1:" + std::to_string(socks_port);
    write_file(dir.path("qz_proxy.ini"), "[office]\nproto = socks5\nip = 127.0.0.1\nport = " +
                                             std::to_string(socks_port) + "\n[lab]\nproto = http\nip = 127.0.0.1\nport = " +
                                             std::to_string(http_port) + "\n");
    const std::string srv_port = srv.url("").substr(srv.url("").rfind(':') + 1);
    const std::string tp_mark = "CONNECT 127.0.0.1:" + srv_port, dante_mark = " 127.0.0.1." + srv_port;

    struct proxy_case {
        const char* what;
        std::vector<std::string> env;
        std::string query;
        const char* proxy;  // whose log shows the connections
    } cases[] = {
        {"http_proxy", {"http_proxy=" + http}, "", "tinyproxy"},
        {"all_proxy", {"all_proxy=" + socks}, "", "dante"},
        {"named socks5 entry", {"QZ_PROXY_FILE=" + dir.path("qz_proxy.ini")}, "?proxy=office", "dante"},
        {"named http entry", {"QZ_PROXY_FILE=" + dir.path("qz_proxy.ini")}, "?proxy=lab", "tinyproxy"},
        {"URL query, socks5", {}, "?proxy=" + socks, "dante"},
        // The URL's proxy wins over the environment's.
        {"URL query over http_proxy", {"http_proxy=http://127.0.0.1:1"}, "?proxy=" + http, "tinyproxy"},
    };
    const std::string data = random_bytes(3000000, 41);
    write_file(dir.path("in"), data);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool tp = std::string(c.proxy) == "tinyproxy";
        const std::string plog = tp ? dir.path("tinyproxy.out") : dir.path("danted.out");
        const std::string mark = tp ? tp_mark : dante_mark;
        const size_t before = count_of(read_file(plog), mark);
        options o;
        o.env = c.env;
        auto up = run({"if=" + dir.path("in"), "of=" + srv.url("/p.bin") + c.query}, o);
        ASSERT_EQ(up.status, 0) << up.err;
        EXPECT_TRUE(read_file(srv.root("p.bin")) == data);
        auto down = run({"if=" + srv.url("/p.bin") + c.query, "of=" + dir.path("back")}, o);
        ASSERT_EQ(down.status, 0) << down.err;
        EXPECT_TRUE(read_file(dir.path("back")) == data);
        EXPECT_GE(count_of(read_file(plog), mark), before + 2) << read_file(plog);
        std::filesystem::remove(srv.root("p.bin"));
    }

    // A proxy that is not there: the copy fails and nothing reaches the server.
    for (const std::string& env : {std::string("http_proxy=http://127.0.0.1:1"), std::string("all_proxy=socks5://127.0.0.1:1")}) {
        options o;
        o.env = {env};
        auto r = run({"if=" + dir.path("in"), "of=" + srv.url("/gone.bin")}, o);
        EXPECT_NE(r.status, 0) << env;
        EXPECT_FALSE(std::filesystem::exists(srv.root("gone.bin"))) << env;
    }
}

// A copy of qzdd with a qzdd.ini beside it that logs at dbg into
// DIR/qzdd.log (the settings file is only looked for there); the options
// that run it.
options logging_qzdd(const scratch& dir) {
    std::filesystem::copy_file(QZDD_BIN, dir.path("qzdd"), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(dir.path("qzdd"), std::filesystem::perms::owner_all);
    write_file(dir.path("qzdd.ini"), "[log]\nlevel = dbg\nfile_dir = .\nfile = qzdd.log\n");
    options o;
    o.binary = dir.path("qzdd");
    return o;
}

// A tinyproxy on a free port that lets user "pu" with password "PR0XY-pw"
// through (tinyproxy takes no other characters than these in a password).
struct auth_proxy {
    int port;
    server proc;
    auth_proxy(const scratch& dir, int p)
        : port(p), proc(args(dir, p), p, dir.path("tinyproxy.out")) {}
    static std::vector<std::string> args(const scratch& dir, int p) {
        std::vector<std::string> a = tinyproxy_args(dir.path("tinyproxy.conf"), p);
        write_file(dir.path("tinyproxy.conf"), read_file(dir.path("tinyproxy.conf")) + "BasicAuth pu PR0XY-pw\n");
        return a;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// Passwords holding "@", ":" and "%" log in, written %XX-escaped or (the
// "@" and ":") as they are, also through a proxy whose credentials the URL's
// query or the proxy_url operand gives. Wherever a name is shown (the
// in_file line, error messages, status=json, the log file) no password
// appears: each is one "_".
TEST(Remote, PasswordsInNamesLogInAndNeverShow) {
    scratch dir;
    write_file(dir.path("users"), "ann:S3CR@t:x%y\n");
    chmod(dir.path("users").c_str(), 0600);
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start({"--users", dir.path("users")})) << srv.err();
    auth_proxy proxy(dir, free_port());
    ASSERT_TRUE(proxy.proc.up) << read_file(dir.path("tinyproxy.out"));
    const std::string data = random_bytes(300000, 61);
    write_file(srv.root("f"), data);
    const options o = logging_qzdd(dir);
    const std::string port = srv.url("").substr(srv.url("").rfind(':') + 1);
    const std::string via = "?proxy=http://pu:PR0XY-pw@" + proxy.host();
    const std::string shown_via = "?proxy=http://pu:_@" + proxy.host();

    struct name_case {
        const char* what;
        std::string cred, query;
        std::vector<std::string> extra;
        bool works;
        std::string shown;  // the source as the in_file line or the error shows it
    } cases[] = {
        {"escaped", "ann:S3CR%40t%3Ax%25y@", via, {}, true, "qzp://ann:_@127.0.0.1:" + port + "/f" + shown_via},
        {"@ and : as they are", "ann:S3CR@t:x%25y@", via, {}, true, "qzp://ann:_@127.0.0.1:" + port + "/f" + shown_via},
        {"proxy_url operand", "ann:S3CR%40t%3Ax%25y@", "", {"proxy_url=http://pu:PR0XY-pw@" + proxy.host()}, true,
         "qzp://ann:_@127.0.0.1:" + port + "/f"},
        {"wrong proxy password", "ann:S3CR%40t%3Ax%25y@", "?proxy=http://pu:PR0XY-no@" + proxy.host(), {}, false,
         "qzp://ann:_@127.0.0.1:" + port + "/f" + shown_via},
        {"wrong server password", "ann:S3CR%40t@", via, {}, false,
         "qzp://ann:_@127.0.0.1:" + port + "/f" + shown_via},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t connects = count_of(read_file(dir.path("tinyproxy.out")), "CONNECT 127.0.0.1:" + port);
        for (bool json : {false, true}) {
            std::filesystem::remove(dir.path("out"));
            std::vector<std::string> args{"if=" + srv.url("/f", "qzp", c.cred) + c.query, "of=" + dir.path("out")};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            if (json) args.push_back("status=json");
            auto r = run(args, o);
            const std::string log = read_file(dir.path("qzdd.log"));
            if (c.works) {
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(read_file(dir.path("out")) == data);
                EXPECT_TRUE(contains(r.err, json ? "\"in\":\"" + c.shown + "\"" : "in_file=[" + c.shown + "]")) << r.err;
            } else {
                EXPECT_NE(r.status, 0) << r.err;
                if (!json) {
                    EXPECT_TRUE(contains(r.err, "open [" + c.shown + "] error: ")) << r.err;
                }
            }
            EXPECT_TRUE(contains(log, "qzp://ann:_@127.0.0.1:" + port + "/f")) << log;
            for (const std::string& text : {r.out, r.err, log}) {
                EXPECT_FALSE(contains(text, "S3CR")) << text;
                EXPECT_FALSE(contains(text, "PR0XY")) << text;
            }
        }
        if (c.works) {
            EXPECT_GE(count_of(read_file(dir.path("tinyproxy.out")), "CONNECT 127.0.0.1:" + port), connects + 2);
        }
    }
}

// The pid of the running program whose command line holds `part`, or -1.
pid_t pid_with_arg(const std::string& program, const std::string& part) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_file(e.path().string() + "/cmdline");
        if (cmdline.starts_with(program + '\0') && contains(cmdline, part)) return std::stoi(name);
    }
    return -1;
}

// The secrets of the operands (a password, a cipher key, a proxy's
// credentials) leave the running process's command line, which every user
// of the machine can read (ps, /proc/PID/cmdline): each secret byte becomes
// "*" and every operand keeps its length. The job still uses the real
// values.
TEST(Remote, SecretsLeaveTheCommandLineOfTheRunningProcess) {
    scratch dir;
    write_file(dir.path("users"), "ann:S3CR@t:x%y\n");
    chmod(dir.path("users").c_str(), 0600);
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start({"--users", dir.path("users")})) << srv.err();
    auth_proxy proxy(dir, free_port());
    ASSERT_TRUE(proxy.proc.up) << read_file(dir.path("tinyproxy.out"));
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::string pw = "S3CR%40t%3Ax%25y";
    const std::vector<std::string> args{"if=" + fifo,
                                        "of=" + srv.url("/enc", "qzp", "ann:" + pw + "@") + "?alg=aes&key=" + hex,
                                        "proxy_url=http://pu:PR0XY-pw@" + proxy.host(), "bs=64k"};
    std::string want = std::string(QZDD_BIN) + '\0' + "if=" + fifo + '\0' + "of=" +
                       srv.url("/enc", "qzp", "ann:" + std::string(pw.size(), '*') + "@") + "?alg=aes&key=" +
                       std::string(hex.size(), '*') + '\0' + "proxy_url=http://pu:********@" + proxy.host() +
                       '\0' + "bs=64k" + '\0';
    const std::string data = random_bytes(400 * 512, 62);  // whole sectors, as the cipher needs
    result r;
    std::thread job([&] { r = run(args); });
    // Returns once qzdd has opened its input: its operands are parsed.
    const int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    const pid_t pid = pid_with_arg(QZDD_BIN, "if=" + fifo);
    EXPECT_GT(pid, 0);
    const std::string cmdline = pid > 0 ? read_file("/proc/" + std::to_string(pid) + "/cmdline") : "";
    EXPECT_EQ(cmdline, want);
    for (const char* secret : {"S3CR", "PR0XY", "aabbcc"}) EXPECT_FALSE(contains(cmdline, secret)) << secret;
    EXPECT_EQ(write(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(w);
    job.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(count_of(read_file(dir.path("tinyproxy.out")), "CONNECT 127.0.0.1:"), 1u);
    // What landed is enciphered with the real key.
    EXPECT_FALSE(read_file(srv.root("enc")) == data);
    auto back = run({"if=" + srv.url("/enc", "qzp", "ann:" + pw + "@") + "?alg=aes&key=" + hex, "of=" + dir.path("back")});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(read_file(dir.path("back")) == data);
}

// A server that offers no lz4 (--packs none, or an older qzsd) still serves
// a client that did not ask for lz4 by name, with plain transfers; one that
// did is refused with the server's message.
TEST(Remote, ServerWithoutLz4ServesPlainTransfers) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start({"--packs", "none", "--level", "info"})) << srv.err();
    const std::string data = compressible(300000, 9);
    write_file(dir.path("in"), data);
    auto r = run({"if=" + dir.path("in"), "of=" + srv.url("/plain.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(srv.root("plain.bin")) == data);
    auto named = run({"if=" + dir.path("in"), "of=" + srv.url("/lz4.bin?pack=lz4")});
    EXPECT_EQ(named.status, 1) << named.err;
    EXPECT_TRUE(contains(named.err, "unsupported pack [lz4]")) << named.err;
    EXPECT_FALSE(std::filesystem::exists(srv.root("lz4.bin")));
    srv.stop();
    EXPECT_TRUE(contains(srv.log(), "bytes_in=300000 bytes_out=0 bytes_local=0 pack=none wire_in=300000")) << srv.log();

    for (const char* bad : {"zstd", "lz4,", ""}) {
        qzsd_server other(dir);
        EXPECT_FALSE(other.start({"--packs", bad})) << bad;
        EXPECT_EQ(other.status(), 2) << bad;
    }
}

// A raw TCP connection to the server that says nothing (a client the server
// counts until it drops it); -1 when the connect fails.
int idle_client(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// --max-clients bounds the sessions: a client beyond it gets a clear
// "server busy" error (a failed copy, nothing written), and once a session
// has ended the next client is served.
TEST(Remote, ClientsBeyondMaxClientsAreRefused) {
    scratch dir;
    qzsd_server srv(dir);
    // The idle clients hold their slots while the test runs: a login
    // deadline longer than it.
    ASSERT_TRUE(srv.start({"--max-clients", "2", "--login-timeout", "60"})) << srv.err();
    const int port = std::stoi(srv.url("").substr(srv.url("").rfind(':') + 1));
    const std::string data = random_bytes(200000, 5);
    write_file(dir.path("in"), data);
    int a = idle_client(port), b = idle_client(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(log_reaches(srv, "session start", 2)) << srv.log();

    // As the target or the source: a location that could not be opened
    // (status 2), and nothing written on either side.
    write_file(srv.root("src.bin"), data);
    const std::vector<std::string> busy_cases[] = {
        {"if=" + dir.path("in"), "of=" + srv.url("/busy.bin")},
        {"if=" + dir.path("in"), "of=" + srv.url("/busy.bin?pack=none")},
        {"if=" + srv.url("/src.bin"), "of=" + dir.path("busy_out")},
    };
    for (const auto& args : busy_cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        auto r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "server busy: 2 clients connected, the limit is 2 (--max-clients)")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(srv.root("busy.bin")));
        EXPECT_FALSE(std::filesystem::exists(dir.path("busy_out")));
    }
    EXPECT_TRUE(contains(srv.log(), "refused: server busy")) << srv.log();

    close(a);
    ASSERT_TRUE(log_reaches(srv, "session end", 1)) << srv.log();
    auto r = run({"if=" + dir.path("in"), "of=" + srv.url("/busy.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(srv.root("busy.bin")) == data);
    close(b);
    EXPECT_EQ(srv.stop(), 0);

    for (const char* bad : {"0", "-3", "many", "70000"}) {
        qzsd_server other(dir);
        EXPECT_FALSE(other.start({"--max-clients", bad})) << bad;
        EXPECT_EQ(other.status(), 2) << bad;
        EXPECT_TRUE(contains(other.err(), "--max-clients")) << bad;
    }
}

TEST(Remote, PositionedTransfersAndTheirOlderFormAtTheVersionBoundary) {
    scratch dir;
    std::string data = random_bytes(700000, 12);
    write_file(dir.path("in"), data);
    // 1.6.4 takes the offset with every block; 1.6.3 gets a seek first.
    for (const char* version : {"1.6.3", "1.6.4"}) {
        SCOPED_TRACE(version);
        qzsd_server srv(dir);
        ASSERT_TRUE(srv.start({"--present-version", version})) << srv.err();
        auto up = run({"if=" + dir.path("in"), "of=" + srv.url("/v.bin"), "bs=64k", "seek=3"});
        ASSERT_EQ(up.status, 0) << up.err;
        std::string got = read_file(srv.root("v.bin"));
        ASSERT_EQ(got.size(), data.size() + 3 * 65536);
        EXPECT_TRUE(got.substr(3 * 65536) == data);
        auto down = run({"if=" + srv.url("/v.bin"), "of=" + dir.path("back"), "bs=64k", "skip=3"});
        ASSERT_EQ(down.status, 0) << down.err;
        EXPECT_TRUE(read_file(dir.path("back")) == data);
        // A window of the remote file: the device is positioned at its start.
        auto window = run({"if=" + srv.url("/v.bin") + "?sector_off=384", "of=" + dir.path("window")});
        ASSERT_EQ(window.status, 0) << window.err;
        EXPECT_TRUE(read_file(dir.path("window")) == data);
    }
}

// A directory on the server is refused when it is opened, with the
// system's reason and the status of a source that could not be opened,
// before the target of the copy exists.
TEST(Remote, ADirectoryIsRefusedAtOpen) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    std::filesystem::create_directories(srv.root("dir/sub"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"if=" + srv.url("/dir"), "of=" + dir.path("out")},
          std::vector<std::string>{"if=" + srv.url("/dir/sub/"), "of=" + dir.path("out")},
          std::vector<std::string>{"hash_mode=md5", "if=" + srv.url("/dir")}}) {
        SCOPED_TRACE(args[0]);
        auto r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "/dir")) << r.err;
        EXPECT_TRUE(contains(r.err, "Is a directory")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path("out")));
    }
}

// Wiping a remote file runs on the server from 1.5.2 on: with a set-up and
// control codes from 1.6.2, with the fill value in every request before.
// Older servers are refused with the upgrade message and keep their data.
TEST(Remote, WipesRunOnTheServerFromVersion152) {
    scratch dir;
    const size_t size = 3000000;
    const std::string data = random_bytes(size, 63);
    struct wipe_case {
        const char* version;
        const char* fill;  // clear_mode (hex; 100 is random data)
        bool works;
    } cases[] = {
        {"1.5.1", "ab", false}, {"1.5.2", "ab", true}, {"1.6.0", "00", true},
        {"1.6.1", "100", true}, {"1.6.2", "ab", true}, {"1.7.7", "100", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " clear_mode=" + c.fill);
        qzsd_server srv(dir);
        ASSERT_TRUE(srv.start({"--present-version", c.version})) << srv.err();
        write_file(srv.root("w"), data);
        auto r = run({std::string("clear_mode=") + c.fill, "of=" + srv.url("/w")});
        const std::string got = read_file(srv.root("w"));
        srv.stop();
        if (!c.works) {
            EXPECT_NE(r.status, 0) << r.err;
            EXPECT_TRUE(contains(r.err, "please upgrade qzsd")) << r.err;
            EXPECT_TRUE(got == data);
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(got.size(), size);
        if (std::string(c.fill) == "100") {
            EXPECT_FALSE(got == data);
            EXPECT_NE(got.find_first_not_of(got[0]), std::string::npos) << "random data, not one byte";
        } else {
            EXPECT_TRUE(got == std::string(size, static_cast<char>(std::stoi(c.fill, nullptr, 16))));
        }
        // Written by the server itself: no file data crossed the network.
        EXPECT_TRUE(contains(last_session(srv.log()), "bytes_in=0 bytes_out=0 bytes_local=" + std::to_string(size)))
            << srv.log();
    }
}

TEST(Remote, ServerSideJobsNeedTheirServerVersion) {
    scratch dir;
    struct gate_case {
        const char* version;
        std::vector<std::string> job;
        bool works;
    };
    const gate_case cases[] = {
        {"1.5.8", {"hash_mode=md5"}, false}, {"1.5.9", {"hash_mode=md5"}, true},
        {"1.6.1", {"bcount_mode=u8"}, false}, {"1.6.2", {"bcount_mode=u8"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.job[0]);
        qzsd_server srv(dir);
        ASSERT_TRUE(srv.start({"--present-version", c.version})) << srv.err();
        write_file(srv.root("g"), random_bytes(100000, 14));
        std::vector<std::string> args = c.job;
        args.push_back("if=" + srv.url("/g"));
        auto r = run(args);
        if (c.works) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_NE(r.status, 0) << r.err;
            EXPECT_TRUE(contains(r.err, "please upgrade qzsd")) << r.err;
        }
    }
}

TEST(Remote, SavedSessionsOpenRemoteFiles) {
    scratch dir;
    write_file(dir.path("users"), "ann:s3cret\n");
    chmod(dir.path("users").c_str(), 0600);
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start({"--users", dir.path("users")})) << srv.err();
    std::string port = srv.url("").substr(std::string("qzp://127.0.0.1:").size());
    write_file(dir.path("qz_client.ini"), "[session/lab]\nprot = qzp\nip = 127.0.0.1\nport = " + port +
                                              "\nuser = ann\npwd = s3cret\n");
    write_file(srv.root("disk.raw"), "saved session data");
    options o;
    o.env = {"QZ_ENV_CONF_DIR=" + dir.dir.string()};
    auto r = run({"if=///lab/disk.raw", "of=" + dir.path("out")}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("out")), "saved session data");
    EXPECT_FALSE(contains(r.err, "s3cret")) << r.err;
}

TEST(Remote, LoginMethodsAndWrongPassword) {
    scratch dir;
    write_file(dir.path("users"), "ann:s3cret\nbob:other\n");
    chmod(dir.path("users").c_str(), 0600);
    // Servers presented before 1.6 take the password digest, later ones
    // the challenge key; both must let the right password in and keep the
    // wrong one out.
    for (const char* version : {"1.5.9", "1.7.7"}) {
        SCOPED_TRACE(version);
        qzsd_server srv(dir);
        ASSERT_TRUE(srv.start({"--users", dir.path("users"), "--present-version", version})) << srv.err();
        write_file(srv.root("f"), "remote data");
        auto ok = run({"if=" + srv.url("/f", "qzp", "ann:s3cret@"), "of=" + dir.path("got")});
        ASSERT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(read_file(dir.path("got")), "remote data");
        auto bad = run({"if=" + srv.url("/f", "qzp", "ann:wrong@"), "of=" + dir.path("got2")});
        EXPECT_EQ(bad.status, 1) << bad.err;
        EXPECT_TRUE(contains(bad.err, "login failed: wrong user or password")) << bad.err;
        auto anon = run({"if=" + srv.url("/f"), "of=" + dir.path("got3")});
        EXPECT_EQ(anon.status, 1) << anon.err;
        srv.stop();
        // Neither the passwords nor anything derived from them reach the log.
        EXPECT_FALSE(contains(srv.log(), "s3cret")) << srv.log();
        EXPECT_FALSE(contains(srv.log(), "wrong")) << srv.log();
    }
}

TEST(Remote, ServerRefusesUnsafeStarts) {
    scratch dir;
    write_file(dir.path("users"), "ann:s3cret\n");
    chmod(dir.path("users").c_str(), 0644);
    {
        qzsd_server srv(dir);
        EXPECT_FALSE(srv.start({"--users", dir.path("users")}));
        EXPECT_NE(srv.status(), 0);
        EXPECT_TRUE(contains(srv.err(), "accessible by group or others")) << srv.err();
    }
    {
        qzsd_server srv(dir);
        EXPECT_FALSE(srv.start({"--listen", "0.0.0.0:0"}));
        EXPECT_NE(srv.status(), 0);
        EXPECT_TRUE(contains(srv.err(), "without --users")) << srv.err();
    }
}

TEST(Remote, NamesLeadingOutOfTheRootAreRefused) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    write_file(dir.path("outside"), "keep me");
    symlink(dir.path("outside").c_str(), srv.root("link").c_str());
    write_file(dir.path("in"), "overwrite attempt");
    for (const char* path : {"/../outside", "/link", "/x/../../outside"}) {
        SCOPED_TRACE(path);
        auto w = run({"if=" + dir.path("in"), "of=" + srv.url(path)});
        EXPECT_NE(w.status, 0) << w.err;
        auto r = run({"if=" + srv.url(path), "of=" + dir.path("leak")});
        EXPECT_NE(r.status, 0) << r.err;
    }
    EXPECT_EQ(read_file(dir.path("outside")), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir.path("leak")) && !read_file(dir.path("leak")).empty());
}

TEST(Remote, AServerThatIsGoneFailsTheJob) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    std::string url = srv.url("/never.bin");
    srv.stop();
    write_file(dir.path("in"), random_bytes(1000));
    auto r = run({"if=" + dir.path("in"), "of=" + url + "?connect_timeout=1"});
    EXPECT_NE(r.status, 0) << r.err;
}

// Waits until the file has at least `bytes` bytes (or 20 s have passed).
// Polled every millisecond: a loopback copy moves 96 MiB in about a tenth
// of a second, and the cut must land well inside it.
bool wait_for_size(const std::string& path, std::uintmax_t bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) >= bytes && !ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(Remote, ServerKilledMidCopyIsReopenedAndTheCopyFinishes) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    std::string data = random_bytes(96u << 20, 5);
    write_file(dir.path("in"), data);
    // From a compressed image the blocks pass through: the reopened pair
    // must agree on that again (or copy plain), never write a compressed
    // block as plain bytes.
    ASSERT_EQ(run({"if=" + dir.path("in"), "of=" + dir.path("in.qzz"), "bs=1M"}).status, 0);
    for (const char* source : {"in", "in.qzz"}) {
        SCOPED_TRACE(source);
        std::filesystem::remove(srv.root("big.bin"));
        options dbg;
        dbg.env = {"QZ_SH_DBG=1"};
        result r;
        // The name is taken before the thread starts: the restart below
        // writes the server's port.
        const std::string target = srv.url("/big.bin");
        std::thread job([&] { r = run({"if=" + dir.path(source), "of=" + target, "bs=1M"}, dbg); });
        ASSERT_TRUE(wait_for_size(srv.root("big.bin"), 8u << 20));
        srv.stop(SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(srv.start()) << srv.err();  // the same port again
        job.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "eno=")) << "the cut must have been seen: " << r.err;
        EXPECT_EQ(contains(r.err, "pass-through of compressed blocks on"), std::string(source) == "in.qzz");
        EXPECT_TRUE(read_file(srv.root("big.bin")) == data);
    }
}

// Positioned reads keep several pieces of a block in flight (512 KiB each
// on loopback): a file that ends inside, at the edge of or before the
// pieces asked for, and blocks that are no multiple of a piece, read back
// as the bytes the local file holds, over TCP and TLS, lz4 and plain.
TEST(Remote, PipelinedReadsEndWhereTheFileEnds) {
    scratch dir;
    ASSERT_TRUE(make_cert(dir));
    options env;
    env.env = {"QZ_CA_FILE=" + dir.path("cert.pem")};
    constexpr size_t kPiece = 512 * 1024;
    struct size_case {
        size_t size;
        std::vector<std::string> ops;
    };
    const size_case cases[] = {
        {kPiece + 1, {"bs=2M"}},           // ends one byte into the second piece
        {2 * kPiece, {"bs=2M"}},           // ends at a piece edge, pieces behind it in flight
        {4 * kPiece - 1, {"bs=2M"}},       // one byte short of the block
        {4 * kPiece, {"bs=2M"}},           // the block exactly, then a read at the end
        {9 * kPiece + 77, {"bs=4M"}},      // more pieces than are in flight at once
        {3333333, {"bs=1500000"}},         // a block that ends inside a piece
        {7000000, {"bs=1500000", "skip=1", "count=3"}},  // a window
        {5000001, {"bs=1M", "iflag=direct"}},
    };
    for (const char* scheme : {"qzp", "qzps"}) {
        qzsd_server srv(dir);
        std::vector<std::string> extra;
        if (std::string(scheme) == "qzps") extra = {"--tls-cert", dir.path("cert.pem"), "--tls-key", dir.path("key.pem")};
        ASSERT_TRUE(srv.start(extra)) << srv.err();
        for (const auto& c : cases) {
            for (const char* query : {"", "?pack=none"}) {
                SCOPED_TRACE(std::string(scheme) + query + " size " + std::to_string(c.size) + " " + c.ops[0]);
                write_file(srv.root("f"), random_bytes(c.size, static_cast<uint32_t>(c.size)));
                std::vector<std::string> remote{"if=" + srv.url("/f", scheme) + query, "of=" + dir.path("r")};
                std::vector<std::string> local{"if=" + srv.root("f"), "of=" + dir.path("l")};
                remote.insert(remote.end(), c.ops.begin(), c.ops.end());
                local.insert(local.end(), c.ops.begin(), c.ops.end());
                std::filesystem::remove(dir.path("r"));
                std::filesystem::remove(dir.path("l"));
                auto r = run(remote, env);
                auto l = run(local);
                ASSERT_EQ(r.status, 0) << r.err;
                ASSERT_EQ(l.status, 0) << l.err;
                EXPECT_TRUE(read_file(dir.path("r")) == read_file(dir.path("l")));
                EXPECT_EQ(report_lines(r.err, {"records"}), report_lines(l.err, {"records"})) << r.err;
            }
        }
    }
}

// A FUSE file system over a data file whose reads fail with EIO where they
// touch [bad, bad + len): a disk with a damaged area, as the server sees it.
// Needs python3-fusepy and FUSE mounts; `error` says why when it cannot.
class eio_mount {
public:
    eio_mount(const scratch& dir, const std::string& data, const std::string& at, int64_t bad, int64_t len)
        : at_(at) {
        write_file(dir.path("eio.py"), R"(import errno, os, stat, sys
from fusepy import FUSE, FuseOSError, Operations
class Eio(Operations):
    def __init__(self, src, bad, end):
        self.src, self.bad, self.end = src, bad, end
    def getattr(self, path, fh=None):
        if path == '/':
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2)
        if path == '/disk':
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=os.path.getsize(self.src))
        raise FuseOSError(errno.ENOENT)
    def readdir(self, path, fh):
        return ['.', '..', 'disk']
    def read(self, path, size, offset, fh):
        if offset < self.end and offset + size > self.bad:
            raise FuseOSError(errno.EIO)
        with open(self.src, 'rb') as f:
            f.seek(offset)
            return f.read(size)
FUSE(Eio(sys.argv[1], int(sys.argv[3]), int(sys.argv[3]) + int(sys.argv[4])), sys.argv[2], foreground=True, direct_io=True)
)");
        write_file(dir.path("eio.data"), data);
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            error = "needs root and /dev/fuse";
            return;
        }
        if (!contains(shell("/usr/bin/python3 -c 'import fusepy' 2>&1 && echo ok"), "ok")) {
            error = "needs python3-fusepy (scripts/deps.sh)";
            return;
        }
        std::filesystem::create_directories(at);
        pid_ = std::stoi("0" + shell("/usr/bin/python3 " + dir.path("eio.py") + " " + dir.path("eio.data") + " " +
                                     at + " " + std::to_string(bad) + " " + std::to_string(len) + " >" +
                                     dir.path("eio.log") + " 2>&1 </dev/null & echo $!"));
        for (int i = 0; i < 100 && !std::filesystem::exists(at + "/disk"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!std::filesystem::exists(at + "/disk")) error = "FUSE mount failed: " + read_file(dir.path("eio.log"));
    }
    ~eio_mount() {
        shell("umount " + at_ + " 2>/dev/null");
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 100 && kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    eio_mount(const eio_mount&) = delete;
    eio_mount& operator=(const eio_mount&) = delete;
    std::string error;

private:
    std::string at_;
    pid_t pid_ = -1;
};

// A read error in the third piece of a block, with the fourth already asked
// for: the block is the one reported (and zero-filled, or re-read in groups
// of which only the one holding the bad bytes gets the pattern), and the
// next block comes through the same connection intact.
TEST(Remote, ReadErrorAmongPiecesInFlightIsReportedAtItsBlock) {
    scratch dir;
    const std::string data = random_bytes(3 << 20, 71);
    const int64_t bad = 1100000;  // in the third 512 KiB piece of the first 2 MiB block
    eio_mount fs(dir, data, dir.path("root/m"), bad, 512);
    if (!fs.error.empty()) GTEST_SKIP() << fs.error;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    struct error_case {
        const char* what;
        std::vector<std::string> ops;
        int64_t filled_at, filled_len;
        std::string unit;  // the fill of every 32 bytes
    };
    const error_case cases[] = {
        {"zero fill", {}, 0, 2 << 20, std::string(32, '\0')},
        {"group re-read", {"conv=bad_read", "bad_skip_sectors=8", "bad_fill_str=DEAD"}, bad / 4096 * 4096, 4096,
         "DEAD" + std::string(28, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"if=" + srv.url("/m/disk"), "of=" + dir.path("out"), "bs=2M"};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        std::filesystem::remove(dir.path("out"));
        auto r = run(args);
        ASSERT_EQ(r.status, 6) << r.err;
        EXPECT_TRUE(contains(r.err, "offset=0 bs=2097152 ")) << r.err;
        EXPECT_TRUE(contains(r.err, "Input/output error")) << r.err;
        EXPECT_TRUE(contains(r.err, "bad_bytes: " + std::to_string(c.filled_len) + " ")) << r.err;
        EXPECT_TRUE(contains(r.err, "first_bad_offset: " + std::to_string(c.filled_at) + ",")) << r.err;
        std::string expect = data;
        for (int64_t u = 0; u < c.filled_len; u += 32) expect.replace(c.filled_at + u, 32, c.unit);
        EXPECT_TRUE(read_file(dir.path("out")) == expect);
    }
}

// The connection fails while pieces are in flight: the server is killed
// and started again on its port, or stops answering (SIGSTOP) for longer
// than the read time limit and goes on later. The source is reopened and
// the copy ends with the server's bytes; nothing of the old connection's
// replies lands in the new one's blocks.
TEST(Remote, ReadCutWithPiecesInFlightIsReopenedAndTheCopyFinishes) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    const std::string data = random_bytes(96u << 20, 73);
    write_file(srv.root("big.bin"), data);
    struct cut_case {
        const char* what;
        bool kill;  // else frozen past the read time limit
    };
    for (cut_case c : {cut_case{"killed and restarted", true}, cut_case{"stalled past the time limit", false}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir.path("out"));
        const std::string source = srv.url("/big.bin") + "?read_timeout=1";
        result r;
        std::thread job([&] { r = run({"if=" + source, "of=" + dir.path("out"), "bs=2M"}); });
        ASSERT_TRUE(wait_for_size(dir.path("out"), 8u << 20));
        if (c.kill) {
            srv.stop(SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ASSERT_TRUE(srv.start()) << srv.err();
        } else {
            srv.signal(SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            srv.signal(SIGCONT);
        }
        job.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "errno=")) << "the cut must have been seen: " << r.err;
        EXPECT_TRUE(read_file(dir.path("out")) == data);
    }
}

// A stop request while the server holds pieces unanswered: the job ends as
// stopped (status 8) at once, not after the read time limit, and what it
// wrote is the source's first bytes.
TEST(Remote, StopWhileReadPiecesAreInFlight) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    const std::string data = random_bytes(64u << 20, 74);
    write_file(srv.root("big.bin"), data);
    result r;
    // A time limit far beyond the test's patience: only the stop can end
    // the wait.
    const std::string source = srv.url("/big.bin") + "?read_timeout=100";
    std::thread job([&] { r = run({"if=" + source, "of=" + dir.path("out"), "bs=2M"}); });
    ASSERT_TRUE(wait_for_size(dir.path("out"), 8u << 20));
    srv.signal(SIGSTOP);
    const pid_t pid = pid_with_arg(QZDD_BIN, "if=" + source);
    EXPECT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    if (pid > 0) kill(pid, SIGINT);
    job.join();
    srv.signal(SIGCONT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 8) << r.err;
    const std::string got = read_file(dir.path("out"));
    ASSERT_GE(got.size(), 8u << 20);
    EXPECT_TRUE(got == data.substr(0, got.size()));
}

// A server that stops reading for longer than the time limits while a copy
// writes to it: the exchange fails, the copy goes on over a new connection
// once the server is back, and the target is byte-exact.
TEST(Remote, CopyToAServerThatStopsReadingGoesOnWhenItIsBack) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    const std::string data = random_bytes(96u << 20, 75);
    write_file(dir.path("in"), data);
    const std::string target = srv.url("/out.bin") + "?write_timeout=1&read_timeout=100";
    result r;
    std::thread job([&] {
        e2e::options o;
        o.deadline = std::chrono::seconds(60);
        r = run({"if=" + dir.path("in"), "of=" + target, "bs=2M", "retry_delay_seconds=1"}, o);
    });
    ASSERT_TRUE(wait_for_size(srv.root("out.bin"), 8u << 20));
    srv.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    srv.signal(SIGCONT);
    job.join();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(srv.root("out.bin")) == data);
}

TEST(Remote, ServerThatStaysAwayFailsTheCopyAndKeepsWhatWasWritten) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    std::string data = random_bytes(96u << 20, 6);
    write_file(dir.path("in"), data);
    result r;
    std::thread job([&] {
        r = run({"if=" + dir.path("in"), "of=" + srv.url("/big.bin") + "?connect_timeout=1", "bs=1M"});
    });
    ASSERT_TRUE(wait_for_size(srv.root("big.bin"), 8u << 20));
    srv.stop(SIGKILL);
    job.join();
    EXPECT_NE(r.status, 0) << r.err;
    std::string got = read_file(srv.root("big.bin"));
    ASSERT_GE(got.size(), 8u << 20);
    ASSERT_LE(got.size(), data.size());
    EXPECT_TRUE(got == data.substr(0, got.size())) << "what reached the server before the cut is intact";
}

// A server that may not grow a file past a limit (ulimit -f) refuses the
// write that crosses it and goes on serving: the copy fails with the
// server's reason, what landed before the limit is the source's, and the
// next client is served.
TEST(Remote, AWriteRefusedByTheServerFailsTheCopyWithItsReason) {
    scratch dir;
    qzsd_server srv(dir);
    const size_t limit = 1536 * 1024;
    srv.wrap({"/usr/bin/prlimit", "--fsize=" + std::to_string(limit), "--"});
    ASSERT_TRUE(srv.start()) << srv.err();
    std::string data = random_bytes(3u << 20, 21);
    write_file(dir.path("in"), data);
    auto r = run({"if=" + dir.path("in"), "of=" + srv.url("/capped.bin"), "bs=2M"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(contains(r.err, "File too large")) << r.err;
    // Final at once, like a full disk: no reopening and writing again for
    // the retry window.
    EXPECT_EQ(count_of(r.err, "eno="), 1u) << r.err;
    std::string got = read_file(srv.root("capped.bin"));
    EXPECT_EQ(got.size(), limit);
    EXPECT_TRUE(got == data.substr(0, got.size()));
    auto small = run({"if=" + dir.path("in"), "of=" + srv.url("/small.bin"), "count=1", "bs=64K"});
    EXPECT_EQ(small.status, 0) << small.err;
}

TEST(Remote, PartitionWindowsOfARemoteDisk) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    std::string disk(8 << 20, '\0');
    write_file(srv.root("disk.img"), disk);
    ASSERT_TRUE(contains(shell("printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=8192, size=4096, "
                               "type=83\\n' | sfdisk -q " + srv.root("disk.img") + " >/dev/null 2>&1 && echo ok"),
                         "ok"));
    std::string p1 = random_bytes(2 << 20, 21);
    write_file(dir.path("p1"), p1);
    // Into the first partition and back out; the disk keeps its size and
    // the second partition stays untouched.
    auto w = run({"if=" + dir.path("p1"), "of=" + srv.url("/disk.img") + "?vol_idx=1"});
    ASSERT_EQ(w.status, 0) << w.err;
    std::string now = read_file(srv.root("disk.img"));
    ASSERT_EQ(now.size(), disk.size());
    EXPECT_TRUE(now.substr(2048 * 512, p1.size()) == p1);
    EXPECT_TRUE(now.substr(8192 * 512, 4096 * 512) == std::string(4096 * 512, '\0'));
    auto r = run({"if=" + srv.url("/disk.img") + "?vol_idx=1", "of=" + dir.path("back")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.path("back")) == p1);

    // From a compressed image the window's offsets are not the image's
    // blocks: no pass-through, the same bytes; an image larger than the
    // window fails the copy (status 4) and the next partition stays as it was.
    ASSERT_EQ(run({"if=" + dir.path("p1"), "of=" + dir.path("p1.qzz")}).status, 0);
    write_file(dir.path("big"), random_bytes(3 << 20, 22));
    ASSERT_EQ(run({"if=" + dir.path("big"), "of=" + dir.path("big.qzz")}).status, 0);
    write_file(srv.root("disk.img"), disk);
    ASSERT_TRUE(contains(shell("printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=8192, size=4096, "
                               "type=83\\n' | sfdisk -q " + srv.root("disk.img") + " >/dev/null 2>&1 && echo ok"),
                         "ok"));
    options dbg;
    dbg.env = {"QZ_SH_DBG=1"};
    w = run({"if=" + dir.path("p1.qzz"), "of=" + srv.url("/disk.img") + "?vol_idx=1"}, dbg);
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_FALSE(contains(w.err, "pass-through of compressed blocks on")) << w.err;
    EXPECT_TRUE(read_file(srv.root("disk.img")).substr(2048 * 512, p1.size()) == p1);
    w = run({"if=" + dir.path("big.qzz"), "of=" + srv.url("/disk.img") + "?vol_idx=1"});
    EXPECT_EQ(w.status, 4) << w.err;
    now = read_file(srv.root("disk.img"));
    EXPECT_EQ(now.size(), disk.size());
    EXPECT_TRUE(now.substr(8192 * 512, 4096 * 512) == std::string(4096 * 512, '\0'));
}

TEST(Remote, ConcurrentClientsEachGetTheirOwnBytes) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    constexpr int kClients = 24;
    std::vector<std::string> data(kClients);
    std::vector<result> res(kClients);
    std::vector<std::thread> th;
    for (int i = 0; i < kClients; ++i) {
        data[i] = random_bytes(1 << 20, static_cast<uint32_t>(100 + i));
        write_file(dir.path("in" + std::to_string(i)), data[i]);
    }
    for (int i = 0; i < kClients; ++i)
        th.emplace_back([&, i] {
            res[i] = run({"if=" + dir.path("in" + std::to_string(i)), "of=" + srv.url("/c" + std::to_string(i))});
        });
    for (auto& t : th) t.join();
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(res[i].status, 0) << i << res[i].err;
        EXPECT_TRUE(read_file(srv.root("c" + std::to_string(i))) == data[i]) << i;
    }
}

// A raw TCP client of the test's own, for bytes no real client would send.
int raw_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(Remote, GarbageClientsDoNotHarmOthers) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    int port = std::stoi(srv.url("").substr(std::string("qzp://127.0.0.1:").size()));
    // One client sends garbage, one announces the largest frame and stops
    // after its head, one connects and says nothing; all stay connected
    // while a copy runs.
    int garbage = raw_connect(port), stalled = raw_connect(port), silent = raw_connect(port);
    ASSERT_GE(garbage, 0);
    ASSERT_GE(stalled, 0);
    ASSERT_GE(silent, 0);
    const char http[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(garbage, http, sizeof http - 1), static_cast<ssize_t>(sizeof http - 1));
    const unsigned char head[] = {'Q', 'Z', 1, 10, 0x02, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(write(stalled, head, sizeof head), static_cast<ssize_t>(sizeof head));
    std::string data = random_bytes(2000000, 9);
    write_file(dir.path("in"), data);
    auto r = run({"if=" + dir.path("in"), "of=" + srv.url("/ok.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(srv.root("ok.bin")) == data);
    // The garbage client has been dropped: its connection reads as closed.
    char c;
    EXPECT_EQ(read(garbage, &c, 1), 0);
    for (int fd : {garbage, stalled, silent}) close(fd);
    EXPECT_EQ(srv.stop(), 0);
    EXPECT_TRUE(contains(srv.log(), "bad frame magic")) << srv.log();
}

}  // namespace
