// The client's side of transfers, against replies prepared in a memory
// loopback: an lz4 read reply is unpacked to exactly its announced length,
// and every lie about lengths or a damaged block is a clean error, never
// bytes beyond the caller's buffer; a write sent in pieces, several in
// flight, reports exactly what the server took and leaves no reply unread.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "libqzsd/qzsd_cli.h"

namespace {

struct ClientPack : ::testing::Test {
    vperror err;
    qzsd_cli_ctx ctx;
    qzsd_file* f = nullptr;

    void SetUp() override {
        ctx.errp = &err;
        ctx.net.type = NET_CONN_MEM;
        ctx.features = QZSD_FEAT_POSITIONED;
        // The round trip counts as measured: no pings among the replies.
        for (int i = 0; i < net_rtt_probe::kRuns; ++i) ASSERT_EQ(ctx.rtt.run([] { return 0; }), 0);
        ctx.block_size = 1 << 20;
        std::snprintf(ctx.pack.name, sizeof ctx.pack.name, "lz4");
        ASSERT_EQ(zcomp_open_ex(&ctx.pack), 0);
        auto file = std::make_unique<qzsd_file>();
        file->ctx = &ctx;
        file->fd = 1;
        f = file.get();
        ctx.files.push_back(std::move(file));
    }

    // Queues one read reply: the plain length and the data block as sent.
    void reply(int32_t len, const std::vector<uint8_t>& data) {
        msgbuf m;
        m.reset();
        m.put_int32("errno", 0);
        m.put_string("errno_str", "");
        m.put_int32("len", len);
        m.put_int32("flags", 0);
        m.put_binary("data", data);
        uint8_t head[QZSD_HEAD_SIZE];
        qzsd_make_head(head, QZSD_CMD_PREAD, m.data());
        ctx.net.mem.insert(ctx.net.mem.end(), head, head + sizeof head);
        ctx.net.mem.insert(ctx.net.mem.end(), m.data().begin() + 4, m.data().end());
    }

    // Queues one write reply.
    void write_reply(int32_t error, const std::string& text, int32_t len) {
        msgbuf m;
        m.reset();
        m.put_int32("errno", error);
        m.put_string("errno_str", text);
        m.put_int32("len", len);
        auto frame = m.frame(QZSD_CMD_PWRITE);
        ctx.net.mem.insert(ctx.net.mem.end(), frame.begin(), frame.end());
    }

    std::vector<uint8_t> pack(const std::string& plain) {
        std::vector<uint8_t> out(static_cast<size_t>(zcomp_bound(static_cast<int64_t>(plain.size()))));
        int64_t n = zcomp_pack(&ctx.pack, {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}, out);
        EXPECT_GT(n, 0);
        out.resize(static_cast<size_t>(n));
        return out;
    }
};

TEST_F(ClientPack, ReadRepliesAreUnpackedToExactlyTheirLength) {
    const std::string plain = std::string(3000, 'q') + "tail";
    reply(static_cast<int32_t>(plain.size()), pack(plain));
    std::string buf(plain.size(), '\0');
    ASSERT_EQ(qzsd_cli_pread(f, buf.data(), buf.size(), 0), static_cast<int64_t>(plain.size())) << err.message;
    EXPECT_EQ(buf, plain);
}

TEST_F(ClientPack, LengthLiesAndDamagedBlocksAreErrors) {
    const std::string plain(4096, 'z');
    auto good = pack(plain);
    auto corrupt = good;
    corrupt.back() ^= 0xFF;
    corrupt[corrupt.size() / 2] ^= 0x5A;
    struct read_case {
        const char* what;
        int32_t len;
        std::vector<uint8_t> data;
        size_t asked;
    } cases[] = {
        {"len above what was asked", 8192, good, 4096},
        {"block longer than len", 1000, good, 4096},
        {"block shorter than len", 4096, pack(std::string(100, 'z')), 4096},
        {"damaged block", 4096, corrupt, 4096},
        {"negative len", -5, good, 4096},
    };
    for (const auto& c : cases) {
        ctx.net.mem.clear();
        ctx.net.mem_pos = 0;
        reply(c.len, c.data);
        // Guard bytes after the asked length must stay untouched.
        std::string buf(c.asked + 64, '#');
        EXPECT_EQ(qzsd_cli_pread(f, buf.data(), c.asked, 0), -1) << c.what;
        EXPECT_EQ(buf.substr(c.asked), std::string(64, '#')) << c.what;
        EXPECT_NE(err.code, 0) << c.what;
    }
}

TEST_F(ClientPack, CompressedReadPassesTheBlockThroughAndChecksItsSize) {
    const std::string plain(4096, 'p');
    auto block = pack(plain);
    reply(4096, block);
    std::vector<uint8_t> buf(2 * 4096);
    int32_t zlen = 0;
    ASSERT_EQ(qzsd_cli_preadz(f, buf.data(), 4096, &zlen, 0), 4096) << err.message;
    ASSERT_EQ(static_cast<size_t>(zlen), block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), buf.begin()));

    // A block longer than twice the asked length does not fit the caller's
    // buffer; a plain length above the asked one is a lie.
    ctx.net.mem.clear();
    ctx.net.mem_pos = 0;
    reply(100, std::vector<uint8_t>(201, 1));
    EXPECT_EQ(qzsd_cli_preadz(f, buf.data(), 100, &zlen, 0), -1);
    ctx.net.mem.clear();
    ctx.net.mem_pos = 0;
    reply(101, std::vector<uint8_t>(10, 1));
    EXPECT_EQ(qzsd_cli_preadz(f, buf.data(), 100, &zlen, 0), -1);
    EXPECT_EQ(qzsd_cli_preadz(f, buf.data(), QZSD_MAX_PASS_BLOCK + 1, &zlen, 0), -1);
    EXPECT_EQ(err.code, -2);
}

// A 2 MiB write goes out as four pieces, two in flight. Whatever the
// server answers to a piece, every reply to a piece already sent is read
// before the call returns: the read after it gets its own reply.
TEST_F(ClientPack, PipelinedWritesReportWhatLandedAndStayInStep) {
    constexpr int32_t kPiece = 512 * 1024;
    const std::string data(4 * kPiece, 'w');
    struct write_case {
        const char* what;
        std::vector<std::tuple<int32_t, std::string, int32_t>> replies;  // errno, text, len
        int64_t result;
        int64_t pos_after;
        const char* message;  // of a failed call: the first refusal's
    } cases[] = {
        {"all taken", {{0, "", kPiece}, {0, "", kPiece}, {0, "", kPiece}, {0, "", kPiece}}, 4 * kPiece, 4 * kPiece, ""},
        // The third piece was already sent when the second failed.
        {"second refused", {{0, "", kPiece}, {-27, "write: File too large", 0}, {0, "", kPiece}}, -1, kPiece,
         "write: File too large"},
        {"second short", {{0, "", kPiece}, {0, "", 1000}, {0, "", kPiece}}, kPiece + 1000, kPiece + 1000, ""},
        {"first refused", {{-28, "write: No space left on device", 0}, {-28, "again", 0}}, -1, 0,
         "write: No space left on device"},
    };
    for (const auto& c : cases) {
        ctx.net.mem.clear();
        ctx.net.mem_pos = 0;
        for (const auto& [e, text, len] : c.replies) write_reply(e, text, len);
        const std::string after = "the next reply";
        reply(static_cast<int32_t>(after.size()), pack(after));
        EXPECT_EQ(qzsd_cli_pwrite(f, data.data(), data.size(), 0), c.result) << c.what;
        EXPECT_EQ(f->pos, c.pos_after) << c.what;
        if (c.result < 0) {
            EXPECT_STREQ(err.message, c.message) << c.what;
        }
        std::string buf(after.size(), '\0');
        ASSERT_EQ(qzsd_cli_pread(f, buf.data(), buf.size(), 0), static_cast<int64_t>(after.size())) << c.what;
        EXPECT_EQ(buf, after) << c.what;
    }
}

// A request that cannot go out whole (the server reads nothing) fails the
// call with the write's failure, and the stream is given up: the server would take the next request
// as the rest of the cut one.
TEST_F(ClientPack, ARequestThatCannotGoOutWholeGivesUpTheStream) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ctx.net.type = NET_CONN_SOCKET;
    ASSERT_EQ(net_attach(&ctx.net, sv[0], 300), 0);
    // More than both socket buffers hold, and not compressible.
    std::string data(8 << 20, '\0');
    std::mt19937 gen(7);
    for (char& c : data) c = static_cast<char>(gen());
    EXPECT_LT(qzsd_cli_pwrite(f, data.data(), data.size(), 0), 0);
    EXPECT_TRUE(ctx.net.closed);
    EXPECT_EQ(f->pos, 0);
    // The failure is the write's, not a wait for a reply that cannot come.
    EXPECT_NE(std::string(err.message).find("write timeout"), std::string::npos) << err.message;
    ::close(sv[1]);
}

}  // namespace
