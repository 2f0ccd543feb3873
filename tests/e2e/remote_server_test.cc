// qzsd against clients that do not play by the rules: what one of them
// sends (huge announcements, idle or half-open connections, wrong logins by
// the thousand, values at the edge of their range, names with control
// characters) costs the server a bounded amount and harms no other client.
// Each case runs the real qzsd on loopback with the tests' own wire client
// (qzsd_server.h), and qzdd where a real client shows the effect.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/qzsd_server.h"
#include "e2e/run.h"

namespace {

using namespace e2e;
using clock_type = std::chrono::steady_clock;

int64_t ms_since(clock_type::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// A users file as qzsd wants it (mode 600).
std::string users_file(const scratch& dir, const std::string& text) {
    const std::string path = dir.path("users");
    write_file(path, text);
    chmod(path.c_str(), 0600);
    return path;
}

// The head of a request announcing the largest message (16 MiB).
std::string huge_head(uint8_t cmd) { return std::string{'Q', 'Z', 1, static_cast<char>(cmd), 0x02, '\xFF', '\xFF', '\xFF'}; }

// The password digest of the older login ("{SHA}" and the Base64 of its
// SHA-1), made by openssl.
std::string sha_digest(const std::string& password) {
    std::string b64 = shell("printf %s '" + password + "' | openssl sha1 -binary | base64");
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
    return "{SHA}" + b64;
}

// A connection that has passed the login probe of a server without logins.
std::unique_ptr<wire_client> probed(int port) {
    auto c = std::make_unique<wire_client>(port);
    if (!c->connected() || c->call(WIRE_INIT1, login_probe()).err() != 0) return nullptr;
    return c;
}

TEST(RemoteServer, AnnouncedMessagesCostMemoryOnlyAsTheirBytesArrive) {
    scratch dir;
    const std::string users = users_file(dir, "ann:s3cret\n");
    write_file(dir.path("in"), random_bytes(300000, 3));
    struct memory_case {
        const char* what;
        bool login;       // a server with logins: the heads come before any login
        int connections;  // each announces the largest message and sends 1000 bytes of it
    } cases[] = {
        {"before login", true, 100},
        {"after login", false, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qzsd_server srv(dir);
        ASSERT_TRUE(srv.start(c.login ? std::vector<std::string>{"--users", users} : std::vector<std::string>{}))
            << srv.err();
        const long before = rss_kib(srv.pid());
        std::vector<std::unique_ptr<wire_client>> conns;
        for (int i = 0; i < c.connections; ++i) {
            auto w = c.login ? std::make_unique<wire_client>(srv.port()) : probed(srv.port());
            ASSERT_TRUE(w && w->connected());
            ASSERT_TRUE(w->send(huge_head(WIRE_INIT1) + std::string(1000, '\0')));
            conns.push_back(std::move(w));
        }
        if (c.login) {
            // Longer than a login: refused at its head.
            for (auto& w : conns) EXPECT_TRUE(w->closed_by_server());
            EXPECT_TRUE(contains(srv.log(), "message longer than the server takes before login")) << srv.log();
        } else {
            // Logged in: the session waits for the rest with what has come.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const long grown_mib = (rss_kib(srv.pid()) - before) / 1024;
        EXPECT_LT(grown_mib, 64) << "the announcements cost memory before their bytes came";
        // Another client is served meanwhile.
        const std::string cred = c.login ? "ann:s3cret@" : "";
        auto r = run({"if=" + dir.path("in"), "of=" + srv.url("/out", "qzp", cred)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(srv.root("out")) == read_file(dir.path("in")));
    }
}

TEST(RemoteServer, ConnectionsThatDoNotLogInInTimeAreClosed) {
    scratch dir;
    const std::string users = users_file(dir, "ann:s3cret\n");
    write_file(dir.path("in"), random_bytes(100000, 4));
    {
        // Three connections that probe and never log in hold every slot of
        // --max-clients 3 for the login deadline, not longer; probing again
        // does not renew it.
        qzsd_server srv(dir);
        ASSERT_TRUE(srv.start({"--users", users, "--max-clients", "3", "--login-timeout", "1"})) << srv.err();
        const auto t0 = clock_type::now();
        std::vector<std::unique_ptr<wire_client>> conns;
        for (int i = 0; i < 3; ++i) {
            conns.push_back(std::make_unique<wire_client>(srv.port()));
            EXPECT_EQ(conns.back()->call(WIRE_INIT1, login_probe()).err(), 1);
        }
        int64_t renewing_closed_ms = -1;
        while (ms_since(t0) < 4000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (!conns[0]->call(WIRE_INIT1, login_probe(), 2000).ok) {
                renewing_closed_ms = ms_since(t0);
                break;
            }
        }
        EXPECT_GE(renewing_closed_ms, 900);
        EXPECT_LT(renewing_closed_ms, 2500) << "the probing connection outlived the login deadline";
        for (size_t i = 1; i < conns.size(); ++i) EXPECT_TRUE(conns[i]->closed_by_server(2000)) << i;
        EXPECT_TRUE(log_reaches(srv, "no login within 1000 ms (--login-timeout)", 3)) << srv.log();
        auto r = run({"if=" + dir.path("in"), "of=" + srv.url("/out", "qzp", "ann:s3cret@")});
        EXPECT_EQ(r.status, 0) << r.err;
        // A logged-in client keeps the long idle allowance.
        qzsd_server digest(dir);
        ASSERT_TRUE(digest.start({"--users", users, "--login-timeout", "1", "--present-version", "1.5.9"}))
            << digest.err();
        wire_client in(digest.port());
        ASSERT_EQ(in.call(WIRE_INIT1, wire_msg().str("user", "ann").str("passwd", sha_digest("s3cret"))).err(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        EXPECT_EQ(in.call(WIRE_INFO, wire_msg().str("param", "")).err(), 0);
    }
    {
        // Without logins the deadline is that of the first request.
        qzsd_server srv(dir);
        ASSERT_TRUE(srv.start({"--login-timeout", "1"})) << srv.err();
        wire_client silent(srv.port());
        auto talked = probed(srv.port());
        ASSERT_TRUE(talked);
        EXPECT_TRUE(silent.closed_by_server(3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(talked->call(WIRE_INFO, wire_msg().str("param", "")).err(), 0);
    }
}

// Special files below the root are refused at open, without the session
// waiting for a FIFO's other end; a directory is refused at open too, so
// that the client learns it before anything is written.
TEST(RemoteServer, OnlyRegularFilesAndBlockDevicesAreOpened) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    ASSERT_EQ(mkfifo(srv.root("fifo").c_str(), 0644), 0);
    std::filesystem::create_directories(srv.root("dir"));
    write_file(srv.root("dir/inside"), "x");
    const bool have_chr = mknod(srv.root("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    write_file(dir.path("in"), "data for a special file");
    struct special_case {
        const char* name;
        const char* refusal;
    } cases[] = {
        {"fifo", "a FIFO is not served (only regular files and block devices)"},
        {"null", "a character device is not served"},
        {"dir", "Is a directory"},
    };
    for (const auto& c : cases) {
        if (std::string(c.name) == "null" && !have_chr) continue;
        SCOPED_TRACE(c.name);
        const auto t0 = clock_type::now();
        auto down = run({"if=" + srv.url(std::string("/") + c.name), "of=" + dir.path("out")});
        EXPECT_NE(down.status, 0) << down.err;
        EXPECT_TRUE(contains(down.err, c.refusal)) << down.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path("out"))) << "the target was made before the refusal";
        auto up = run({"if=" + dir.path("in"), "of=" + srv.url(std::string("/") + c.name)});
        EXPECT_NE(up.status, 0) << up.err;
        EXPECT_TRUE(contains(up.err, c.refusal)) << up.err;
        EXPECT_LT(ms_since(t0), 20000);
    }
    EXPECT_EQ(read_file(srv.root("dir/inside")), "x");
    // The server has no session left waiting: it serves, and stops at once.
    auto ok = run({"if=" + dir.path("in"), "of=" + srv.url("/plain")});
    EXPECT_EQ(ok.status, 0) << ok.err;
    const auto t0 = clock_type::now();
    EXPECT_EQ(srv.stop(), 0);
    EXPECT_LT(ms_since(t0), 1500);
}

// SIGTERM ends the server within a second whatever its sessions wait for:
// a wrong login's delay, the rest of a frame, the next request.
TEST(RemoteServer, StopEndsEverySessionWithinASecond) {
    scratch dir;
    const std::string users = users_file(dir, "ann:s3cret\n");
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start({"--users", users, "--login-delay", "20000", "--login-timeout", "60"})) << srv.err();
    wire_client delayed(srv.port()), half(srv.port()), idle(srv.port());
    ASSERT_EQ(delayed.call(WIRE_INIT2, wire_msg().str("user", "ann").i32("ver", 1)).err(), 0);
    ASSERT_TRUE(delayed.send(wire_msg().str("lkey", std::string(40, '0')).frame(WIRE_INIT3)));
    const std::string probe = login_probe().frame(WIRE_INIT1);
    ASSERT_TRUE(half.send(probe.substr(0, probe.size() - 4)));
    ASSERT_EQ(idle.call(WIRE_INIT1, login_probe()).err(), 1);
    ASSERT_TRUE(log_reaches(srv, "login refused for user [ann]", 1)) << srv.log();
    const auto t0 = clock_type::now();
    EXPECT_EQ(srv.stop(), 0);
    EXPECT_LT(ms_since(t0), 1500);
    EXPECT_TRUE(contains(srv.log(), "server stopping")) << srv.log();
}

namespace {

// Context switches of every thread of a process so far, from /proc.
long context_switches(pid_t pid) {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::istringstream status(read_file((task.path() / "status").string()));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

}  // namespace

// A server with nothing to do sleeps: the accept loop and a session waiting
// for its client's next request wake only for a connection, a request, a
// session's end or a stop, never to look around (which costs a switch or
// more per thread every few hundred ms).
TEST(RemoteServer, AnIdleServerSleepsUntilSomethingHappens) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    wire_client idle(srv.port());
    ASSERT_EQ(idle.call(WIRE_INIT1, login_probe()).err(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = context_switches(srv.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(context_switches(srv.pid()) - before, 3);
    const auto t0 = clock_type::now();
    EXPECT_EQ(srv.stop(), 0);
    EXPECT_LT(ms_since(t0), 1500);
    EXPECT_TRUE(contains(srv.log(), "server stopping")) << srv.log();
}

TEST(RemoteServer, OpenHandlesAreCappedAndRunningOutOfDescriptorsDoesNotSpin) {
    scratch dir;
    {
        qzsd_server srv(dir);
        ASSERT_TRUE(srv.start({"--max-handles", "4"})) << srv.err();
        write_file(srv.root("f"), "handles");
        auto c = probed(srv.port());
        ASSERT_TRUE(c);
        std::vector<int64_t> fds;
        for (int i = 0; i < 4; ++i) {
            auto r = c->call(WIRE_OPEN, open_msg("/f", WIRE_O_RDONLY));
            ASSERT_EQ(r.err(), 0) << r.text("errno_str");
            fds.push_back(r.num("fd"));
        }
        auto fifth = c->call(WIRE_OPEN, open_msg("/f", WIRE_O_RDONLY));
        EXPECT_EQ(fifth.err(), -106);
        EXPECT_EQ(fifth.text("errno_str"), "open [/f]: 4 files open in this session, the limit is 4 (--max-handles)");
        ASSERT_EQ(c->call(WIRE_CLOSE, wire_msg().i64("fd", fds[0])).err(), 0);
        EXPECT_EQ(c->call(WIRE_OPEN, open_msg("/f", WIRE_O_RDONLY)).err(), 0);
    }
    // A server whose process limit is lower than its handles allow: one
    // client takes every descriptor; the accept loop then waits instead of
    // spinning, and serves the waiting client once descriptors are free.
    qzsd_server srv(dir);
    srv.wrap({"/usr/bin/prlimit", "--nofile=40", "--"});
    ASSERT_TRUE(srv.start({"--max-handles", "1000"})) << srv.err();
    write_file(srv.root("f"), "handles");
    auto hog = probed(srv.port());
    ASSERT_TRUE(hog);
    std::string last;
    for (int i = 0; i < 100; ++i) {
        auto r = hog->call(WIRE_OPEN, open_msg("/f", WIRE_O_RDONLY));
        if (r.err() != 0) {
            last = r.text("errno_str");
            break;
        }
    }
    EXPECT_TRUE(contains(last, "Too many open files")) << last;
    wire_client waiting(srv.port());
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send(login_probe().frame(WIRE_INIT1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long ticks0 = cpu_ticks(srv.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = cpu_ticks(srv.pid()) - ticks0;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "the server spun while it could not accept";
    hog->close();
    auto r = waiting.read_reply(5000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.err(), 0);
    EXPECT_EQ(count_of(srv.log(), "accept: Too many open files"), 1u) << srv.log();
}

TEST(RemoteServer, FillSetUpsAllocateNothingUntilTheyWrite) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    auto c = probed(srv.port());
    ASSERT_TRUE(c);
    const long before = rss_kib(srv.pid());
    std::vector<int64_t> fds;
    for (int i = 0; i < 20; ++i) {
        auto o = c->call(WIRE_OPEN, open_msg("/w" + std::to_string(i), WIRE_O_RDWR | WIRE_O_CREAT));
        ASSERT_EQ(o.err(), 0) << o.text("errno_str");
        fds.push_back(o.num("fd"));
        char text[64];
        std::snprintf(text, sizeof text, "%llx\t171\t%u", static_cast<unsigned long long>(fds.back()), 64u << 20);
        auto r = c->call(WIRE_IOCTL2, ioctl2_msg(fds.back(), WIRE_PWRITEX_INIT, text));
        ASSERT_EQ(r.err(), 0) << r.text("errno_str");
    }
    EXPECT_LT((rss_kib(srv.pid()) - before) / 1024, 32) << "fill set-ups allocated their buffers";
    // The first fill write makes the buffer and writes the value.
    auto w = c->call(WIRE_IOCTL2, ioctl2_msg(fds[3], WIRE_PWRITEX, "4096\t1048576", 512));
    ASSERT_EQ(w.err(), 0) << w.text("errno_str");
    EXPECT_EQ(w.text("data"), "1048576");
    const std::string got = read_file(srv.root("w3"));
    EXPECT_TRUE(got == std::string(4096, '\0') + std::string(1 << 20, '\xAB'));
}

TEST(RemoteServer, WrongLoginsWaitLongerEachTimeAndEndTheConnection) {
    scratch dir;
    const std::string users = users_file(dir, "ann:s3cret\n");
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start({"--users", users, "--login-delay", "40"})) << srv.err();
    write_file(srv.root("f"), "behind the login");
    // One wrong challenge login; its error code and how long its answer took.
    auto wrong = [](wire_client& c) {
        const auto t0 = clock_type::now();
        EXPECT_EQ(c.call(WIRE_INIT2, wire_msg().str("user", "ann").i32("ver", 1)).err(), 0);
        auto r = c.call(WIRE_INIT3, wire_msg().str("lkey", std::string(40, '0')));
        return std::make_pair(r.err(), ms_since(t0));
    };
    wire_client first(srv.port());
    for (int k = 0; k < 3; ++k) {
        auto [code, took] = wrong(first);
        EXPECT_EQ(code, -10) << k;
        EXPECT_GE(took, 40 << k) << k;
    }
    EXPECT_TRUE(first.closed_by_server()) << "a connection gets three tries";
    // A new connection from the same address goes on where the last stopped.
    wire_client second(srv.port());
    auto [code, took] = wrong(second);
    EXPECT_EQ(code, -10);
    EXPECT_GE(took, 320);
    EXPECT_EQ(count_of(srv.log(), "login refused"), 1u) << "one line per burst: " << srv.log();
    // The right password is not held back.
    const auto t0 = clock_type::now();
    auto r = run({"if=" + srv.url("/f", "qzp", "ann:s3cret@"), "of=" + dir.path("got")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("got")), "behind the login");
    EXPECT_LT(ms_since(t0), 20000);
}

TEST(RemoteServer, OffsetsAtTheEndOfTheirRangeAreRefusedNotOverflowed) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    write_file(srv.root("f"), random_bytes(8192, 7));
    auto c = probed(srv.port());
    ASSERT_TRUE(c);
    const int64_t f = c->call(WIRE_OPEN, open_msg("/f", WIRE_O_RDWR)).num("fd");
    ASSERT_GT(f, 0);
    const std::string hex = [&] {
        char h[32];
        std::snprintf(h, sizeof h, "%llx", static_cast<unsigned long long>(f));
        return std::string(h);
    }();
    ASSERT_EQ(c->call(WIRE_IOCTL2, ioctl2_msg(f, WIRE_HASH_INIT, hex + "\t1\t65536\t0\t")).err(), 0);
    ASSERT_EQ(c->call(WIRE_IOCTL2, ioctl2_msg(f, WIRE_BCOUNT_INIT, hex + "\t0\t65536\t0\t")).err(), 0);
    ASSERT_EQ(c->call(WIRE_IOCTL2, ioctl2_msg(f, WIRE_PWRITEX_INIT, hex + "\t0\t65536")).err(), 0);
    // A position of 16, so that a seek from it can overflow.
    ASSERT_EQ(c->call(WIRE_PREAD, wire_msg().i64("fd", f).i32("len", 16).i64("offset", 0)).err(), 0);
    const std::string near_end = std::to_string(INT64_MAX - 100) + "\t4294967295";
    struct range_case {
        const char* what;
        uint8_t cmd;
        wire_msg msg;
    } cases[] = {
        {"seek forward from the position", WIRE_SEEK, wire_msg().i64("fd", f).i64("offset", INT64_MAX).i64("mode", 1)},
        {"seek back before the start", WIRE_SEEK, wire_msg().i64("fd", f).i64("offset", INT64_MIN).i64("mode", 1)},
        {"read at the end", WIRE_PREAD, wire_msg().i64("fd", f).i32("len", 4096).i64("offset", INT64_MAX - 10)},
        {"hash at the end", WIRE_IOCTL2, ioctl2_msg(f, WIRE_HASH_CAL, near_end)},
        {"count at the end", WIRE_IOCTL2, ioctl2_msg(f, WIRE_BCOUNT_CAL, near_end)},
        {"fill at the end", WIRE_IOCTL2, ioctl2_msg(f, WIRE_PWRITEX, near_end, 512)},
    };
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.what);
        auto r = c->call(rc.cmd, rc.msg);
        ASSERT_TRUE(r.ok) << "the server went away";
        EXPECT_EQ(r.err(), -2);
        EXPECT_TRUE(contains(r.text("errno_str"), "out of range")) << r.text("errno_str");
    }
    EXPECT_EQ(c->call(WIRE_INFO, wire_msg().str("param", "")).err(), 0);
    EXPECT_EQ(std::filesystem::file_size(srv.root("f")), 8192u);
}

TEST(RemoteServer, ClientNamesCannotForgeLogLines) {
    scratch dir;
    const std::string users = users_file(dir, "ann:s3cret\n");
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start({"--users", users, "--present-version", "1.5.9", "--login-delay", "1", "--level", "debug"}))
        << srv.err();
    const std::string forged = "\n2030-01-01T00:00:00Z qzsd: session end peer=forged\x1b[2J";
    write_file(srv.root("x" + forged), "a file with a strange name");
    wire_client c(srv.port());
    EXPECT_EQ(c.call(WIRE_INIT1, wire_msg().str("user", "mallory" + forged).str("passwd", "{SHA}x")).err(), -10);
    ASSERT_EQ(c.call(WIRE_INIT1, wire_msg().str("user", "ann").str("passwd", sha_digest("s3cret"))).err(), 0);
    EXPECT_EQ(c.call(WIRE_OPEN, open_msg("/x" + forged, WIRE_O_RDONLY)).err(), 0);
    c.close();
    srv.stop();
    const std::string log = srv.log();
    EXPECT_TRUE(contains(log, "user [mallory\\n2030-01-01T00:00:00Z qzsd: session end peer=forged\\x1b[2J]")) << log;
    EXPECT_TRUE(contains(log, "open [/x\\n2030")) << log;
    EXPECT_FALSE(contains(log, "\n2030-01-01")) << log;
    EXPECT_FALSE(contains(log, "\x1b")) << log;
}

TEST(RemoteServer, SettingsThatCannotWorkAreRefusedAtStart) {
    scratch dir;
    std::filesystem::create_directories(dir.path("folder"));
    chmod(dir.path("folder").c_str(), 0700);
    struct start_case {
        const char* what;
        std::string users;  // the users file's text; "" none, "/" a folder
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {"empty password", "ann:s3cret\nbob:\n", {}, 1, "line 2: user [bob] has an empty password"},
        {"no user", "# nobody yet\n\n", {}, 1, "holds no user:password line"},
        {"a folder", "/", {}, 1, "is a directory, not a file of user:password lines"},
        {"unknown level", "", {"--level", "bogus"}, 2, "--level [bogus] must be error, info or debug"},
        {"no handles", "", {"--max-handles", "0"}, 2, "--max-handles [0] must be a number from 1 to 65535"},
        {"no login time", "", {"--login-timeout", "0"}, 2, "--login-timeout [0] must be seconds from 1 to 600"},
        {"login delay not a number", "", {"--login-delay", "soon"}, 2, "--login-delay [soon] must be milliseconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        if (c.users == "/") {
            args.insert(args.end(), {"--users", dir.path("folder")});
        } else if (!c.users.empty()) {
            args.insert(args.end(), {"--users", users_file(dir, c.users)});
        }
        qzsd_server srv(dir);
        EXPECT_FALSE(srv.start(args));
        EXPECT_EQ(srv.status(), c.status);
        EXPECT_TRUE(contains(srv.err(), c.message)) << srv.err();
    }
}

// Two clients writing one file would interleave their blocks: the second
// writer is refused at open and the file stays the first one's; readers
// are served all along.
TEST(RemoteServer, OneWriterAtATimeAndReadersAreNotKeptOut) {
    scratch dir;
    qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    const std::string first = random_bytes(300000, 8), second = random_bytes(200000, 9);
    write_file(srv.root("t"), first);
    write_file(dir.path("second"), second);
    auto writer = probed(srv.port());
    ASSERT_TRUE(writer);
    ASSERT_EQ(writer->call(WIRE_OPEN, open_msg("/t", WIRE_O_WRONLY)).err(), 0);

    auto refused = run({"if=" + dir.path("second"), "of=" + srv.url("/t")});
    EXPECT_NE(refused.status, 0) << refused.err;
    EXPECT_TRUE(contains(refused.err, "open [/t]: in use by another client")) << refused.err;
    EXPECT_TRUE(read_file(srv.root("t")) == first) << "the refused writer changed the file";
    auto raw = writer->call(WIRE_OPEN, open_msg("/t", WIRE_O_WRONLY | WIRE_O_TRUNC));
    EXPECT_EQ(raw.err(), -138) << raw.text("errno_str");
    EXPECT_EQ(std::filesystem::file_size(srv.root("t")), first.size()) << "a refused truncating open truncated";

    auto reader = run({"if=" + srv.url("/t"), "of=" + dir.path("read")});
    EXPECT_EQ(reader.status, 0) << reader.err;
    EXPECT_TRUE(read_file(dir.path("read")) == first);

    writer->close();
    ASSERT_TRUE(log_reaches(srv, "session end", 3)) << srv.log();
    auto later = run({"if=" + dir.path("second"), "of=" + srv.url("/t")});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_TRUE(read_file(srv.root("t")) == second);
}

}  // namespace
