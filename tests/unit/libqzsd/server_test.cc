// The server's request handling without a socket: every path a client
// names stays below the root, and malformed requests get an error reply
// instead of reaching the file system.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "libblock/block.h"
#include "libpack/zcomp.h"
#include "qzsd_srv.h"

namespace {

namespace fs = std::filesystem;

// Runs a session on a scratch directory with no socket. Requests go in through call(), which
// builds the message body, hands it to the session and reads the verdict from its reply. The
// session sees later changes to conf, which lets tests switch version or login rules after SetUp.
struct ServerFixture : ::testing::Test {
    fs::path dir;
    srv_log log;
    srv_conf conf;
    std::unique_ptr<srv_session> s;

    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/qzsd_unit_XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "root/sub");
        std::ofstream(dir / "root/sub/in.bin") << "inside";
        // The secret exists beside the root, so a refused path to it is refused for where it leads
        // and not because the file is missing.
        std::ofstream(dir / "secret") << "outside";
        // Three links: two lead out of the root, one by an absolute target and one by climbing,
        // and the third stays inside.
        fs::create_symlink(dir / "secret", dir / "root/abs_link");
        fs::create_symlink("../secret", dir / "root/rel_link");
        fs::create_symlink("sub/in.bin", dir / "root/ok_link");
        log.out = std::fopen("/dev/null", "w");
        conf.log = &log;
        conf.root = (dir / "root").string();
        // O_PATH gives a descriptor that serves as a starting point for path lookups but cannot
        // itself be read.
        conf.root_fd = ::open(conf.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        s = std::make_unique<srv_session>(conf, "test");
    }
    void TearDown() override {
        // The session goes first, since its configuration still refers to the descriptor and the
        // log closed below.
        s.reset();
        ::close(conf.root_fd);
        std::fclose(log.out);
        fs::remove_all(dir);
    }

    // Sends one request and answers the reply's errno (and its text).
    int32_t call(uint8_t cmd, const msgbuf& m, std::string* msg = nullptr) {
        auto d = m.data();
        // The request body starts after the root's four header bytes, as it does for the parser.
        srv_request req{cmd, {d.data() + 4, d.size() - 4}};
        // A refused request still counts as handled: the refusal is in the reply's errno, and the
        // session can take the next request.
        EXPECT_TRUE(s->handle(req));
        auto r = s->reply();
        const attr_policy pol[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}};
        const uint8_t* slots[2];
        EXPECT_EQ(blobmsg_parse(pol, 2, slots, r.data() + 4, r.size() - 4), 0);
        // The text is copied because the slot points into the reply.
        if (msg != nullptr) *msg = std::string(attr_get_str(slots[1]));
        return attr_get_i32(slots[0]);
    }
    // The reply's handle is not read. Tests count on handles being given out from 1 upwards.
    int32_t open(const std::string& path, int64_t mode, std::string* msg = nullptr) {
        msgbuf m;
        m.reset();
        m.put_string("path", path);
        m.put_int64("mode", mode);
        return call(QZSD_CMD_OPEN, m, msg);
    }
};

TEST_F(ServerFixture, PathsStayBelowTheRoot) {
    struct path_case {
        const char* path;
        bool allowed;
    };
    // A leading slash means the served root, so "/sub/in.bin" and "sub/in.bin" are the same file.
    // "/sub/../../secret" goes down one level and up two, ending beside the root; "//etc/passwd"
    // must not turn absolute once one slash is taken off.
    const path_case cases[] = {
        {"/sub/in.bin", true},       {"sub/in.bin", true},      {"/ok_link", true},
        {"/../secret", false},       {"/sub/../../secret", false}, {"/abs_link", false},
        {"/rel_link", false},        {"//etc/passwd", false},   {"/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::string msg;
        int32_t e = open(c.path, BD_O_RDONLY, &msg);
        if (c.allowed)
            EXPECT_EQ(e, 0) << c.path << ": " << msg;
        else
            EXPECT_NE(e, 0) << c.path;
    }
}

TEST_F(ServerFixture, CreatingOutsideTheRootIsRefused) {
    std::string msg;
    EXPECT_NE(open("/../created", BD_O_WRONLY | BD_O_CREAT, &msg), 0);
    EXPECT_NE(msg.find("outside the served root"), std::string::npos) << msg;
    // The error text alone would not show that nothing was made before the check.
    EXPECT_FALSE(fs::exists(dir / "created"));
    // The same flags work inside the root, so the refusal above was about the path.
    EXPECT_EQ(open("/made.bin", BD_O_WRONLY | BD_O_CREAT), 0);
    EXPECT_TRUE(fs::exists(dir / "root/made.bin"));
}

TEST_F(ServerFixture, MalformedRequestsGetErrors) {
    msgbuf m;
    m.reset();
    EXPECT_NE(call(QZSD_CMD_OPEN, m), 0);  // no path
    // The message is extended, not reset: sending it does not use it up, and the next two calls
    // share its attributes.
    m.put_int64("fd", 77);
    m.put_int32("len", 16);
    EXPECT_NE(call(QZSD_CMD_READ, m), 0);  // unknown handle
    EXPECT_NE(call(200, m), 0);            // unknown command

    ASSERT_EQ(open("/sub/in.bin", BD_O_RDONLY), 0);
    struct io_case {
        int32_t len;
        int64_t off;
    };
    // Each case breaks one rule and keeps the other value valid: a negative length, one byte above
    // the read limit, a negative offset.
    for (io_case c : {io_case{-1, 0}, io_case{SRV_MAX_READ + 1, 0}, io_case{16, -5}}) {
        msgbuf r;
        r.reset();
        r.put_int64("fd", 1);
        r.put_int32("len", c.len);
        r.put_int64("offset", c.off);
        EXPECT_NE(call(QZSD_CMD_PREAD, r), 0) << c.len << " " << c.off;
    }
    msgbuf w;  // announced length and data disagree
    w.reset();
    w.put_int64("fd", 1);
    w.put_int32("flags", 0);
    w.put_int32("len", 100);
    w.put_int64("offset", 0);
    const uint8_t four[4] = {};
    w.put_binary("data", four);
    EXPECT_NE(call(QZSD_CMD_PWRITE, w), 0);
}

// The fill write that takes its fill value with every request is served
// while the server presents a version before 1.6.2, which has no set-up
// for it; out-of-range values are refused before a byte is written.
TEST_F(ServerFixture, OldFillWriteOnlyBefore162) {
    ASSERT_EQ(open("/fill.bin", BD_O_RDWR | BD_O_CREAT), 0);
    // Here "mode" carries the fill value, so 0xab means that every byte written is 0xab.
    auto fill = [&](int32_t mode, int32_t len, int64_t off, std::string* msg = nullptr) {
        msgbuf m;
        m.reset();
        m.put_int64("fd", 1);
        m.put_int32("mode", mode);
        m.put_int32("len", len);
        m.put_int64("offset", off);
        return call(QZSD_CMD_PWRITEX, m, msg);
    };
    std::string msg;
    // -37 means the command is not offered at this version. The same arguments are accepted
    // further down, once the version is older.
    EXPECT_EQ(fill(0xab, 10, 0, &msg), -37);
    EXPECT_NE(msg.find("unsupported command 50"), std::string::npos) << msg;
    // Set on a live session: the version is looked at for each request, not fixed when the session
    // starts.
    conf.version = "1.6.1";
    struct bad_case {
        int32_t mode, len;
        int64_t off;
    };
    // -2 marks a bad value in a command that is offered, as against -37 above. Each case has a
    // single wrong value.
    for (bad_case c : {bad_case{257, 10, 0}, bad_case{-1, 10, 0}, bad_case{0xab, -1, 0}, bad_case{0xab, 10, -1}})
        EXPECT_EQ(fill(c.mode, c.len, c.off), -2) << c.mode << " " << c.len << " " << c.off;
    // Still empty after four refusals, so the checks come before the first write.
    EXPECT_EQ(fs::file_size(dir / "root/fill.bin"), 0u);
    EXPECT_EQ(fill(0xab, 3000000, 5), 0);
    auto r = s->reply();
    const attr_policy pol[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"len", ATTR_INT32}};
    const uint8_t* slots[3];
    ASSERT_EQ(blobmsg_parse(pol, 3, slots, r.data() + 4, r.size() - 4), 0);
    // The count is the whole length, not what one partial write managed.
    EXPECT_EQ(attr_get_i32(slots[2]), 3000000);
    std::ifstream in(dir / "root/fill.bin", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Starting at offset 5 leaves a gap that reads as five zeros, 3000005 bytes in all. Comparing
    // inside EXPECT_TRUE keeps a failure from printing megabytes.
    EXPECT_TRUE(got == std::string(5, '\0') + std::string(3000000, '\xab'));
}

TEST_F(ServerFixture, LoginGuardsEveryCommand) {
    conf.need_login = true;
    conf.users["ann"] = "pw";
    std::string msg;
    // The path is one that opens without a login, so nothing but the login rule can refuse it.
    EXPECT_EQ(open("/sub/in.bin", BD_O_RDONLY, &msg), 1);
    EXPECT_EQ(msg, "login required");
}

// One block of the named compressor.
std::vector<uint8_t> packed(const char* pack, const std::string& plain) {
    zcomp z;
    std::snprintf(z.name, sizeof z.name, "%s", pack);
    EXPECT_EQ(zcomp_open_ex(&z), 0);
    // Sized for the worst case, since data that does not compress may come out longer than it went
    // in; the vector is cut to the real size afterwards.
    std::vector<uint8_t> out(static_cast<size_t>(zcomp_bound(static_cast<int64_t>(plain.size()))));
    int64_t n = zcomp_pack(&z, {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}, out);
    EXPECT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Adds requests for agreeing a compressor and moving data under it. The agreement belongs to the
// session and not to a file: it is made before a file is open and then governs reads and writes on
// handles opened later.
struct PackFixture : ServerFixture {
    int32_t set_pack(const std::string& name, std::string* msg = nullptr) {
        msgbuf m;
        m.reset();
        m.put_int64("fd", 0);
        m.put_int32("cmd", QZSD_IOCTL_SET_PACK);
        // The name travels with its terminating zero, so "lz4" is sent as 4 bytes.
        m.put_int32("len", static_cast<int32_t>(name.size() + 1));
        m.put_binary("data", {reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1});
        return call(QZSD_CMD_IOCTL, m, msg);
    }
    // len is the length of the plain data. With a compressor agreed, it differs from the size of
    // the block in data.
    int32_t write(int32_t len, std::span<const uint8_t> data, std::string* msg = nullptr) {
        msgbuf w;
        w.reset();
        w.put_int64("fd", 1);
        w.put_int32("flags", 0);
        w.put_int32("len", len);
        w.put_int64("offset", 0);
        w.put_binary("data", data);
        return call(QZSD_CMD_PWRITE, w, msg);
    }
    // The reply's plain length and data block of a positioned read.
    std::pair<int32_t, std::vector<uint8_t>> read(int32_t len) {
        msgbuf r;
        r.reset();
        r.put_int64("fd", 1);
        r.put_int32("len", len);
        r.put_int64("offset", 0);
        EXPECT_EQ(call(QZSD_CMD_PREAD, r), 0);
        // call() looks at errno alone, so the same reply is taken again for its length and data.
        auto rep = s->reply();
        const attr_policy pol[] = {{"len", ATTR_INT32}, {"data", ATTR_BINARY}};
        const uint8_t* slots[2];
        EXPECT_EQ(blobmsg_parse(pol, 2, slots, rep.data() + 4, rep.size() - 4), 0);
        return {attr_get_i32(slots[0]), {attr_value(slots[1]), attr_value(slots[1]) + attr_value_len(slots[1])}};
    }
};

TEST_F(PackFixture, Lz4TransfersRoundTripAndUnknownPacksAreRefused) {
    std::string msg;
    // A refused name does not end the session; the next request agrees lz4.
    EXPECT_EQ(set_pack("zstd", &msg), -37);
    EXPECT_NE(msg.find("unsupported pack [zstd]"), std::string::npos) << msg;
    ASSERT_EQ(set_pack("lz4"), 0);
    ASSERT_EQ(open("/sub/out.bin", BD_O_RDWR | BD_O_CREAT), 0);
    std::string plain(100000, 'a');
    // Every 97th byte is overwritten with the low byte of its index, so the data is not one single
    // run yet still packs well.
    for (size_t i = 0; i < plain.size(); i += 97) plain[i] = static_cast<char>(i);
    auto block = packed("lz4", plain);
    // Makes sure the block is far from the plain size, so storing it unpacked could not pass the
    // file comparison below.
    ASSERT_LT(block.size(), plain.size() / 4);
    ASSERT_EQ(write(static_cast<int32_t>(plain.size()), block), 0);
    std::ifstream in(dir / "root/sub/out.bin", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == plain);

    // The reply is one lz4 block of the plain length.
    auto [len, data] = read(static_cast<int32_t>(plain.size()));
    EXPECT_EQ(len, static_cast<int32_t>(plain.size()));
    // Shows the reply really is packed: len alone would look the same for plain data.
    EXPECT_LT(data.size(), plain.size() / 4);
    zcomp z;
    std::snprintf(z.name, sizeof z.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    std::string back(plain.size(), '\0');
    EXPECT_EQ(zcomp_unpack(&z, data, {reinterpret_cast<uint8_t*>(back.data()), back.size()}), len);
    EXPECT_TRUE(back == plain);

    // "none" can still be agreed afterwards: plain bytes again.
    ASSERT_EQ(set_pack("none"), 0);
    // The change takes effect on the handle that is already open.
    auto [nlen, ndata] = read(10);
    EXPECT_EQ(nlen, 10);
    EXPECT_TRUE(std::string(ndata.begin(), ndata.end()) == plain.substr(0, 10));
}

// A write whose block does not give exactly its announced length lands
// nothing: corrupt data, a length lie either way, a length above the limit.
TEST_F(PackFixture, Lz4WritesThatDoNotDecompressToTheirLengthAreRefused) {
    ASSERT_EQ(set_pack("lz4"), 0);
    // The file holds "inside" beforehand, so even a partial write would show.
    ASSERT_EQ(open("/sub/in.bin", BD_O_RDWR), 0);
    const std::string plain(5000, 'x');
    auto good = packed("lz4", plain);
    auto corrupt = good;
    // An lz4 block has no checksum, so damage is noticed only when decoding fails or gives the
    // wrong length. Two places are changed, the middle and the last byte.
    corrupt[corrupt.size() / 2] ^= 0xFF;
    corrupt.back() ^= 0x55;
    auto truncated = good;
    truncated.resize(good.size() - 3);
    // The two cases with a good block lie about its 5000 bytes, once upwards and once downwards.
    // An answer that merely fits the announced room is not enough; the length must match exactly.
    struct write_case {
        const char* what;
        int32_t len;
        const std::vector<uint8_t>* data;
    } cases[] = {
        {"corrupt block", 5000, &corrupt},
        {"truncated block", 5000, &truncated},
        {"len above the data", 6000, &good},
        {"len below the data", 4000, &good},
        {"len above the write limit", SRV_MAX_WRITE + 1, &good},
        {"negative len", -1, &good},
    };
    for (const auto& c : cases) {
        std::string msg;
        EXPECT_EQ(write(c.len, *c.data, &msg), -2) << c.what;
        // Opened anew for each case, so the comparison is with what the file holds after that
        // request.
        std::ifstream in(dir / "root/sub/in.bin", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "inside") << c.what << ": " << msg;
    }
}

TEST(ServerHead, RejectsForeignAndOversizeFrames) {
    const char* why = nullptr;
    // The last four bytes are the root header, type 2 and length 8. Its own four bytes are already
    // in the head, so 4 remain to be read.
    uint8_t h[8] = {'Q', 'Z', 1, 10, 0x02, 0, 0, 8};
    EXPECT_EQ(srv_check_head(h, &why), 4);
    uint8_t magic[8] = {'Q', 'X', 1, 10, 0x02, 0, 0, 8};
    EXPECT_EQ(srv_check_head(magic, &why), -1);
    uint8_t type[8] = {'Q', 'Z', 1, 10, 0x03, 0, 0, 8};
    EXPECT_EQ(srv_check_head(type, &why), -1);
    // A length of 2 cannot even cover the header word and would give a negative remainder.
    uint8_t small[8] = {'Q', 'Z', 1, 10, 0x02, 0, 0, 2};
    EXPECT_EQ(srv_check_head(small, &why), -1);
    // Before login a message may hold what a login needs, no more.
    uint8_t login[8] = {'Q', 'Z', 1, 1, 0x02, 0, 0x10, 0x00};
    // 0x1000 is 4096, just at the login limit, and leaves 4092 to read.
    EXPECT_EQ(srv_check_head(login, &why, SRV_MAX_LOGIN_REQUEST), 4092);
    uint8_t big[8] = {'Q', 'Z', 1, 1, 0x02, 0, 0x10, 0x01};
    EXPECT_EQ(srv_check_head(big, &why, SRV_MAX_LOGIN_REQUEST), -1);
    EXPECT_STREQ(why, "message longer than the server takes before login");
    // The same head passes under the ordinary limit: 4097 is padded to 4100, less the 4 already
    // read.
    EXPECT_EQ(srv_check_head(big, &why), 4096);
}

// Failures per address: the count grows across connections, and only the
// first failure of a burst (then one a minute) makes a log line, which
// counts those that did not.
TEST(ServerLoginGuard, CountsPerAddressAndLogsOncePerBurst) {
    srv_login_guard g;
    auto v = g.failed("10.0.0.1");
    EXPECT_EQ(v.failures, 1);
    EXPECT_TRUE(v.log);
    // These follow within the minute, so they are counted but make no log line.
    for (int i = 2; i <= 5; ++i) {
        v = g.failed("10.0.0.1");
        EXPECT_EQ(v.failures, i);
        EXPECT_FALSE(v.log) << i;
    }
    // A new address starts at 1 with its own log line, whatever another address has done.
    v = g.failed("10.0.0.2");
    EXPECT_EQ(v.failures, 1);
    EXPECT_TRUE(v.log);
}

// A connection gets three wrong logins, each answered later than the one
// before; then it must end.
TEST_F(ServerFixture, WrongLoginsEndTheSessionAfterThree) {
    conf.need_login = true;
    conf.users["ann"] = "pw";
    conf.version = "1.5.9";  // the digest login: one request per try
    conf.login_delay_ms = 20;
    srv_login_guard guard;
    conf.guard = &guard;
    for (int i = 0; i < SRV_MAX_LOGIN_FAILURES; ++i) {
        // Checked before each try: the session may not end before the last allowed failure.
        EXPECT_EQ(s->end_reason(), nullptr);
        msgbuf m;
        m.reset();
        m.put_string("user", "ann");
        m.put_string("passwd", "{SHA}wrong");
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(call(QZSD_CMD_INIT1, m), -10);
        // The wait doubles: at least 20, 40 and 80 ms. Only the lower bound is tested, as a busy
        // machine may take longer.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20 << i)) << i;
    }
    // The third wrong login is still answered. Ending is reported separately, so whoever drives
    // the session has to ask for the reason after each request.
    EXPECT_STREQ(s->end_reason(), "too many failed logins");
    EXPECT_FALSE(s->authenticated());
}

// What a client may make the server hold for its jobs is bounded: the
// block length of a hash or count job, and the engines of a session.
TEST_F(ServerFixture, JobsAreBoundedPerSession) {
    std::vector<int64_t> fds;
    // With a limit of 4 this opens 3 handles. Two kinds of job on each make 6 attempts, so the
    // limit is reached on the second handle and both jobs of the third are refused.
    for (int i = 0; i < SRV_MAX_JOBS / 2 + 1; ++i) {
        ASSERT_EQ(open("/sub/in.bin", BD_O_RDONLY), 0);
        fds.push_back(i + 1);
    }
    auto job = [&](int64_t fd, int32_t code, uint64_t block, std::string* msg = nullptr) {
        // The job text has tab-separated fields with the handle in hexadecimal and the block
        // length in decimal; it is sent with its terminating zero.
        char text[96];
        std::snprintf(text, sizeof text, "%llx\t1\t%llu\t0\t", static_cast<unsigned long long>(fd),
                      static_cast<unsigned long long>(block));
        msgbuf m;
        m.reset();
        m.put_int64("fd", fd);
        m.put_int32("cmd", code);
        m.put_binary("data", {reinterpret_cast<const uint8_t*>(text), std::strlen(text) + 1});
        m.put_int32("olen", 256);
        return call(QZSD_CMD_IOCTL2, m, msg);
    };
    std::string msg;
    // The refused job must not take up a place: four more still fit below.
    EXPECT_EQ(job(1, QZSD_IOCTL2_HASH_INIT, SRV_MAX_JOB_BLOCK + 1, &msg), -2);
    EXPECT_NE(msg.find("above the limit of 67108864"), std::string::npos) << msg;
    int held = 0;
    for (int64_t fd : fds)
        for (int32_t code : {QZSD_IOCTL2_HASH_INIT, QZSD_IOCTL2_BCOUNT_INIT}) {
            const int32_t e = job(fd, code, 65536, &msg);
            if (held < SRV_MAX_JOBS) {
                EXPECT_EQ(e, 0) << msg;
                ++held;
            } else {
                EXPECT_EQ(e, -8);
                EXPECT_NE(msg.find("the limit is 4"), std::string::npos) << msg;
            }
        }
    // Setting a job up again on a handle that has one replaces it.
    EXPECT_EQ(job(1, QZSD_IOCTL2_HASH_INIT, 65536), 0);
}

}  // namespace
