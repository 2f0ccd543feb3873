// The file driver's executors of chained requests (BLOCK_CHAIN_READ and
// BLOCK_CHAIN_WRITE), checked against range-by-range transfers through the
// same device on real files, and the range chain run over block devices.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "block_fixture.h"
#include "libpal/memory/chain_req.h"
#include "libpal/memory/file_chain.h"

namespace {

using entries = std::vector<std::pair<int32_t, int32_t>>;

// A device name query with the sector cipher (whole sectors only).
#define CIPHER_QUERY "?alg=aes&key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"

// A read entry is only an offset and a length, so the buffer is sized to the byte before anything
// is added: one head plus one fixed-size entry per range. chain_req_begin and each add return the
// bytes used so far, which is where the next entry goes.
std::vector<uint8_t> read_req(int64_t base, const entries& list) {
    std::vector<uint8_t> v(CHAIN_HEAD_SIZE + CHAIN_ENTRY_SIZE * list.size());
    size_t used = chain_req_begin(v, base);
    for (auto [off, len] : list) used = chain_req_add_read(v, used, off, len);
    return v;
}

// A write request whose entry k carries len bytes of value k + 1.
std::vector<uint8_t> write_req(int64_t base, const entries& list) {
    // Write entries carry their data inline, so the size has to count every len as well as the
    // entry headers.
    size_t size = CHAIN_HEAD_SIZE;
    for (auto [off, len] : list) size += CHAIN_ENTRY_SIZE + static_cast<size_t>(len);
    std::vector<uint8_t> v(size);
    size_t used = chain_req_begin(v, base);
    for (size_t k = 0; k < list.size(); ++k) {
        // The value tells neighbouring entries apart, so data stored at another entry's place
        // shows. It wraps at 256: entry 254 carries 255, entry 255 carries 0, entry 256 carries 1.
        std::vector<uint8_t> data(static_cast<size_t>(list[k].second), static_cast<uint8_t>(k + 1));
        used = chain_req_add_write(v, used, list[k].first, data);
    }
    return v;
}

// Many small ranges with gaps, as a diff of scattered sectors gives them.
entries many_small(int count) {
    entries v;
    // Starts are 37 apart and lengths run from 1 to 29, so ranges never touch or overlap and each
    // gap is at least 8 bytes. With 400 entries the last is 23 bytes at 14763, which stays inside
    // a file of kSize even with a base of 50.
    for (int i = 0; i < count; ++i) v.emplace_back(i * 37, 1 + i % 29);
    return v;
}

class ChainExec : public BlockTest {
protected:
    // Not a multiple of 512: the last 32 bytes form a partial sector.
    static constexpr int64_t kSize = 20000;
    static constexpr uint32_t kOut = BD_O_RDWR | BD_O_CREAT | BD_O_TRUNC;

    int64_t file_size(const std::string& p) {
        struct stat st{};
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failed stat the zeroed struct gives size 0.
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_size;
    }
};

// One transfer case, used by the read and the write test alike. Offsets in list are relative to
// base, and base counts from the start of the device, so a window in query shifts both.
struct ReadCase {
    const char* what;
    const char* query;  // appended to the file name
    int64_t base;
    entries list;
};

// Every answered entry holds what bd_pread gives for the same range, and
// the result ends exactly where bd_pread first comes up short.
TEST_F(ChainExec, ChainedReadGivesWhatRangeByRangeReadsGive) {
    const std::string img = make_file("in.img", kSize);
    // In the case crossing the end, entry 1 starts at 19000 + 900 = 19900 and finds 100 of its 500
    // bytes, so entry 2 gets no answer. The window starts at byte 8 * 512 = 4096 and leaves 15904
    // bytes, so its last range yields 504 of 4000. The cipher case keeps base, offsets and lengths
    // at multiples of 512.
    const ReadCase cases[] = {
        {"plain", "", 100, {{0, 512}, {1000, 1}, {4000, 3000}}},
        {"empty ranges", "", 0, {{0, 0}, {10, 5}, {10, 0}, {19999, 0}}},
        {"range crossing the end", "", 19000, {{0, 100}, {900, 500}, {2000, 10}}},
        {"range past the end", "", kSize, {{0, 10}}},
        {"many small ranges", "", 50, many_small(400)},
        {"inside a window", "?sector_off=8", 0, {{0, 4096}, {10000, 100}, {15400, 4000}}},
        {"through the sector cipher", CIPHER_QUERY, 512, {{0, 512}, {2048, 1024}, {8192, 4096}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        dev* d = open(img + c.query);
        ASSERT_NE(d, nullptr);
        std::vector<uint8_t> req = read_req(c.base, c.list);
        std::vector<uint8_t> res(1 << 20);
        int64_t n = bd_chain_read(d, req.data(), req.size(), res.data(), res.size());
        ASSERT_GE(n, 0) << bd_last_error(d);

        std::vector<int32_t> want;
        for (auto [off, len] : c.list) want.push_back(len);
        std::vector<chain_read_item> items;
        vperror e;
        ASSERT_EQ(chain_read_res_parse({res.data(), static_cast<size_t>(n)}, want, items, &e), 0) << e.message;
        size_t answered = 0;
        for (size_t k = 0; k < c.list.size(); ++k) {
            auto [off, len] = c.list[k];
            // The same open device serves as reference, so window and cipher apply to both sides.
            // The helper shrinks its buffer to what bd_pread delivered.
            std::vector<unsigned char> direct = read(d, static_cast<size_t>(len), c.base + off);
            ASSERT_LT(k, items.size()) << "entry " << k << " missing";
            EXPECT_TRUE(std::equal(direct.begin(), direct.end(), items[k].data.begin(), items[k].data.end()))
                << "entry " << k;
            // The short entry is itself answered, so it is counted before the loop stops. A
            // zero-length range is never short, even at the end, and does not stop it.
            ++answered;
            if (direct.size() < static_cast<size_t>(len)) break;
        }
        EXPECT_EQ(items.size(), answered);
    }
}

// Two identical files take the same ranges, one in a single chained request and one by bd_pwrite.
// Comparing the raw files, not reads through the device, also covers the enciphered bytes and
// everything outside the window.
TEST_F(ChainExec, ChainedWriteGivesWhatRangeByRangeWritesGive) {
    const ReadCase cases[] = {
        {"plain", "", 100, {{0, 512}, {1000, 1}, {4000, 3000}}},
        {"empty ranges", "", 0, {{0, 0}, {10, 5}, {10, 0}}},
        {"growing the file", "", 19000, {{0, 100}, {900, 500}, {3000, 10}}},
        {"many small ranges", "", 50, many_small(400)},
        {"inside a window", "?sector_off=8", 0, {{0, 4096}, {10000, 100}, {15400, 4000}}},
        {"through the sector cipher", CIPHER_QUERY, 512, {{0, 512}, {2048, 1024}, {8192, 4096}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string a = make_file("a.img", kSize), b = make_file("b.img", kSize);
        {
            dev* chained = open(a + c.query, BD_O_RDWR);
            dev* direct = open(b + c.query, BD_O_RDWR);
            ASSERT_TRUE(chained != nullptr && direct != nullptr);
            const std::vector<uint8_t> req = write_req(c.base, c.list);
            std::vector<uint8_t> sent = req;
            // A write answers with one 32-bit little-endian word per entry, the count of bytes
            // stored. Empty entries get a word too, holding 0.
            std::vector<uint8_t> res(4 * c.list.size());
            int64_t n = bd_chain_write(chained, sent.data(), sent.size(), res.data(), res.size());
            ASSERT_EQ(n, static_cast<int64_t>(res.size())) << bd_last_error(chained);
            EXPECT_EQ(sent, req);  // the caller's request is not enciphered in place
            for (size_t k = 0; k < c.list.size(); ++k) {
                auto [off, len] = c.list[k];
                EXPECT_EQ(chain_get_le32(res.data() + 4 * k), len) << "entry " << k;
                if (len == 0) continue;
                std::vector<uint8_t> data(static_cast<size_t>(len), static_cast<uint8_t>(k + 1));
                ASSERT_EQ(bd_pwrite(direct, data.data(), data.size(), c.base + off), len);
            }
            // Both devices must be closed before the files are compared below; the pointers are
            // invalid from here on, hence the inner block.
            devs_.clear();
        }
        EXPECT_EQ(file_bytes(a), file_bytes(b));
    }
}

struct BadCase {
    const char* what;
    bool write;
    std::vector<uint8_t> req;
    size_t res_size;
    int code;
    const char* message;  // start of the device's error text
};

// Malformed requests fail with a clear error, write nothing, and leave the
// result area outside res_size alone.
TEST_F(ChainExec, MalformedRequestsFailCleanly) {
    const std::string img = make_file("in.img", kSize);
    std::vector<uint8_t> cut = write_req(0, {{0, 100}, {200, 100}});
    // Entry 0 stays whole and entry 1 has 99 of its 100 data bytes.
    cut.resize(cut.size() - 1);
    // A read answer takes 4 bytes plus the data per entry: entry 0 uses 104 of 150, and the 46
    // left cannot hold entry 1. Three write words need 12 bytes, so with 8 the third entry is the
    // one that fails.
    const BadCase cases[] = {
        {"7-byte request", false, std::vector<uint8_t>(7), 64, -1, "invalid param lbs=7 <8"},
        {"request larger than the result area", false, read_req(0, {{0, 100}, {200, 100}}), 150, -1,
         "Data may be incorrect: entry 1 needs 104 result bytes, 46 are left of 150"},
        {"result area too small for the write words", true, write_req(0, {{0, 1}, {5, 1}, {9, 1}}), 8, -1,
         "Data may be incorrect: entry 2 needs result bytes up to 12, the result area has 8"},
        {"write data cut short", true, cut, 64, -1, "Data may be incorrect: entry 1 len=100 runs past the request"},
        {"negative length", false, read_req(0, {{0, -4}}), 64, -1, "Data may be incorrect: entry 0 len=-4 is below 0"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        dev* d = open(img, BD_O_RDWR);
        ASSERT_NE(d, nullptr);
        // The 64 extra bytes are a guard area: the call is told only res_size, so they must keep
        // 0xEE.
        std::vector<uint8_t> res(c.res_size + 64, 0xEE);
        int64_t n = c.write ? bd_chain_write(d, c.req.data(), c.req.size(), res.data(), c.res_size)
                            : bd_chain_read(d, c.req.data(), c.req.size(), res.data(), c.res_size);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(bd_last_errno(d), c.code);
        // rfind with position 0 matches only at the start, making this a prefix test.
        EXPECT_EQ(std::string(bd_last_error(d)).rfind(c.message, 0), 0u) << bd_last_error(d);
        EXPECT_TRUE(std::all_of(res.begin() + static_cast<ptrdiff_t>(c.res_size), res.end(),
                                [](uint8_t v) { return v == 0xEE; }));
        devs_.clear();
        // In the write cases the entries before the faulty one are valid by themselves, so an
        // unchanged file shows that the whole request is checked before the first byte is stored.
        EXPECT_EQ(file_bytes(img), pattern(0, kSize));
    }
    dev* d = open(img);
    uint8_t res[16];
    // A null request is a bad argument and reports -2, unlike the -1 of malformed content.
    EXPECT_EQ(bd_chain_read(d, nullptr, 16, res, sizeof res), -1);
    EXPECT_EQ(bd_last_errno(d), -2);
}

// A chained write of zeros at the end of a sparse output still gives the
// output its length.
TEST_F(ChainExec, ChainedWritesCountForTruncateWritten) {
    const std::string out = path("out.img");
    dev* d = open(out, kOut);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> req(CHAIN_HEAD_SIZE + CHAIN_ENTRY_SIZE + 65536);
    size_t used = chain_req_begin(req, 0);
    // The entry starts at 65536 in an empty file, so nothing is ever written below it. The
    // expected length is the end of the write, 65536 + 65536 = 131072.
    ASSERT_EQ(chain_req_add_write(req, used, 65536, std::vector<uint8_t>(65536, 0)), req.size());
    uint8_t res[4];
    ASSERT_EQ(bd_chain_write(d, req.data(), req.size(), res, sizeof res), 4) << bd_last_error(d);
    ASSERT_EQ(bd_ioctl(d, BLOCK_TRUNCATE_WRITTEN, nullptr, 0), 0);
    EXPECT_EQ(file_size(out), 131072);
}

// The range chain over block devices: a sync of scattered ranges from one
// window into another gives the same output whether it travels range by
// range or in chained requests.
TEST_F(ChainExec, RangeChainOverDevicesBothWays) {
    const std::string in = make_file("in.img", 300000);
    const entries layout = {{0, 7},      {512, 512},  {2048, 100}, {3000, 5000},  {9000, 65536},
                            {80000, 13}, {80100, 1}, {90000, 4}, {100000, 2000}, {250000, 4000}};
    std::vector<unsigned char> outs[2];
    for (int batch = 0; batch < 2; ++batch) {
        SCOPED_TRACE(batch ? "chained" : "range by range");
        const std::string out = path(batch ? "out1.img" : "out0.img");
        {
            // The filler makes a stray write into a gap between ranges visible when the two
            // outputs are compared.
            std::vector<unsigned char> fill(300000, 0x33);
            std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(fill.data()), fill.size());
        }
        dev* src = open(in + "?sector_off=16");
        dev* dst = open(out + "?sector_off=4", BD_O_RDWR);
        ASSERT_TRUE(src != nullptr && dst != nullptr);
        file_chain c;
        // Both passes install the same four callbacks; these flags alone select the way the data
        // travels.
        c.batch_read = c.batch_write = static_cast<uint8_t>(batch);
        c.pread = bd_pread;
        c.pwrite = bd_pwrite;
        c.cpread = bd_chain_read;
        c.cpwrite = bd_chain_write;
        c.max_req = 8192;
        ASSERT_EQ(file_chain_init(c), 0);
        file_chain_reset(c);
        for (auto [off, len] : layout) ASSERT_EQ(file_chain_add(c, off, len), 0);
        ASSERT_EQ(file_chain_add(c, 0, 0), 0);
        // The last range crosses the end of the input's window.
        int64_t got = 0, put = 0;
        ASSERT_EQ(file_chain_pread(src, c, 40000, &got), 0);
        // The chain carries the data from the read to the write, so a range cut short by the input
        // must be written just as short.
        ASSERT_EQ(file_chain_pwrite(dst, c, 1000, &put), 0);
        EXPECT_EQ(got, put);
        int64_t want = 0;
        // The input window leaves 300000 - 8192 - 40000 = 251808 bytes after the read base. The
        // last range, 4000 bytes at 250000, is therefore clamped to 1808, and the total is 73173 +
        // 1808 = 74981.
        for (auto [off, len] : layout) want += std::clamp<int64_t>(300000 - 16 * 512 - 40000 - off, 0, len);
        EXPECT_EQ(got, want);
        devs_.clear();
        outs[batch] = file_bytes(out);
        // Spot check: the first byte of a range landed where it belongs.
        EXPECT_EQ(outs[batch][4 * 512 + 1000 + 9000], pattern_byte(16 * 512 + 40000 + 9000));
    }
    EXPECT_EQ(outs[0], outs[1]);
}

}  // namespace
