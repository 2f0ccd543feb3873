// The chained request formats (builders, parsers, executors) and the range
// chain, run against real files through a small test device that can fail
// chosen offsets, stop writes short (a full disk) and tamper with chained
// results (a broken server).
#include "libpal/memory/file_chain.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/chain_req.h"

namespace fs = std::filesystem;

// The chain only passes its device on; this binary does not link the block
// layer, so the test device takes that name here.
struct dev {
    // Owned by the device and closed in its destructor. Tests end a device with devs_.clear(),
    // which closes the file as well.
    int fd = -1;
    int64_t fail_at = -1;               // transfers touching this offset fail with EIO
    int64_t write_limit = INT64_MAX;    // writes stop short here
    // Rewrites a chained result (bytes, length) before the chain sees it.
    std::function<void(std::vector<uint8_t>& res)> tamper;
    // Calls that reached the device through the four t_ functions. The reads and writes a chained
    // request causes inside its executor go through fns() and are not counted in preads, pwrites
    // or pieces.
    int preads = 0, pwrites = 0, cpreads = 0, cpwrites = 0;
    std::vector<size_t> pieces;  // lengths of the plain transfers, in order

    ~dev() {
        if (fd >= 0) ::close(fd);
    }
    // Tests fail_at against the half-open span [off, off + len). With fail_at = 505, a transfer of
    // 10 bytes at 500 hits because 500 <= 505 < 510, while one at 505 with length 0 does not. The
    // default of -1 lies below every offset from 0 up, so it never hits there.
    bool hits(size_t len, int64_t off) const { return fail_at >= off && fail_at < off + static_cast<int64_t>(len); }

    // The closures capture this, so the returned table must not outlive the device. last_error
    // builds its text from errno, so a failing call has to leave errno set before it returns -1.
    // The code is -5 whatever the errno was.
    file_chain_fns fns() {
        file_chain_fns f;
        f.pread = [this](void* buf, size_t len, int64_t off) -> int64_t {
            if (hits(len, off)) {
                errno = EIO;
                return -1;
            }
            return ::pread(fd, buf, len, off);
        };
        f.pwrite = [this](const void* buf, size_t len, int64_t off) -> int64_t { return limited_write(buf, len, off); };
        f.last_error = [](vperror* e) { VPERROR_SET(e, -5, "%s", std::strerror(errno)); };
        return f;
    }
    // The forced failure is tested on the full length, before the cut at write_limit, so a
    // transfer that reaches fail_at fails with EIO and writes nothing. A write that starts at or
    // past the limit fails with ENOSPC; one that only crosses it is shortened and succeeds.
    int64_t limited_write(const void* buf, size_t len, int64_t off) {
        if (hits(len, off)) {
            errno = EIO;
            return -1;
        }
        if (off >= write_limit) {
            errno = ENOSPC;
            return -1;
        }
        // With write_limit = 150, 100 bytes at offset 100 become 50. The difference is positive
        // because offsets from the limit on have already been turned away.
        if (off + static_cast<int64_t>(len) > write_limit) len = static_cast<size_t>(write_limit - off);
        return ::pwrite(fd, buf, len, off);
    }
};

namespace {

// The i / 251 term keeps the bytes from repeating every 256 positions: pattern(0) is 0 but
// pattern(256) is 1, so data moved by 256 bytes is noticed. Seeds 0 and 1 differ at each offset,
// which tells copied bytes from bytes already in an output file.
unsigned char pattern(int64_t i, int seed = 0) { return static_cast<unsigned char>((i * 13 + i / 251 + seed) & 0xFF); }

// Counts and records the length before the device decides, so a failing transfer leaves its trace
// too.
int64_t t_pread(dev* d, void* buf, size_t len, int64_t off) {
    ++d->preads;
    d->pieces.push_back(len);
    return d->fns().pread(buf, len, off);
}
// Records the length the chain asked for, not the shorter one write_limit may leave.
int64_t t_pwrite(dev* d, void* buf, size_t len, int64_t off) {
    ++d->pwrites;
    d->pieces.push_back(len);
    return d->limited_write(buf, len, off);
}
// One body for both chained callbacks: it runs the real executor on the device and then lets
// tamper alter the answer. The executor's error text stays in the local record; the chain sees
// only the negative return.
template <bool Read>
int64_t t_chain(dev* d, const void* req, uint64_t req_len, void* res, uint64_t res_size) {
    ++(Read ? d->cpreads : d->cpwrites);
    vperror e;
    std::span<const uint8_t> rq{static_cast<const uint8_t*>(req), req_len};
    std::span<uint8_t> rs{static_cast<uint8_t*>(res), res_size};
    int64_t n = Read ? file_chain_cpread_buf(d->fns(), rq, rs, &e) : file_chain_cpwrite_buf(d->fns(), rq, rs, &e);
    if (n < 0 || !d->tamper) return n;
    std::vector<uint8_t> out(rs.begin(), rs.begin() + n);
    d->tamper(out);
    // The copy stops at the result area, but the returned length is that of the tampered vector. A
    // test can thus claim more bytes than the area holds without writing past it.
    std::memcpy(res, out.data(), std::min<size_t>(out.size(), res_size));
    return static_cast<int64_t>(out.size());
}

std::vector<uint8_t> le32(std::initializer_list<int32_t> words) {
    std::vector<uint8_t> v(words.size() * 4);
    size_t i = 0;
    for (int32_t w : words) chain_put_le32(v.data() + 4 * i++, w);
    return v;
}

// A read request {base, entries}.
std::vector<uint8_t> read_req(int64_t base, std::initializer_list<std::pair<int32_t, int32_t>> entries) {
    // Takes 8 bytes for the base and 8 per entry, so two entries make 24. The builder stores
    // negative values as they are, which the parser tests need; a refusal would return 0 and show
    // in the check on used.
    std::vector<uint8_t> v(8 + 8 * entries.size());
    size_t used = chain_req_begin(v, base);
    for (auto [off, len] : entries) used = chain_req_add_read(v, used, off, len);
    EXPECT_EQ(used, v.size());
    return v;
}

// Reached through chain_.user by on_progress and on_error. The -1 defaults of err_off and
// err_is_read differ from the values the tests expect, so a callback that never ran cannot pass
// for one that did.
struct Callbacks {
    int progress_calls = 0;
    int stop_after = -1;  // answer 1 from this progress call on
    int error_calls = 0;
    std::string op;
    int64_t err_off = -1;
    int32_t err_is_read = -1;
};

// The call is counted before the comparison, so stop_after is the number of calls still answered
// with 0: at 1 the first goes on and the second stops. A negative value never stops.
int32_t on_progress(file_chain& c, file_chain_side&) {
    auto* cb = static_cast<Callbacks*>(c.user);
    ++cb->progress_calls;
    if (cb->stop_after >= 0 && cb->progress_calls > cb->stop_after) {
        c.err = -8;
        return 1;
    }
    return 0;
}
// Copies the failing side's details for the test and sets c.err to -3. DeviceFailuresReachOnError
// expects that same number as the return value of the transfer.
void on_error(file_chain& c, file_chain_side& s) {
    auto* cb = static_cast<Callbacks*>(c.user);
    ++cb->error_calls;
    cb->op = s.op;
    cb->err_off = s.err_off;
    cb->err_is_read = s.err_is_read;
    c.err = -3;
}

// Gives each test a temporary directory, one chain and the devices it opens. The usual order is
// device(), init(), add(), then file_chain_pread before file_chain_pwrite, because the write sends
// what the read left in the ranges. Tests that loop over cases free the chain, clear devs_ and
// reset cb_ before starting again.
class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "chain_test.XXXXXX").string();
        // mkdtemp replaces the X characters inside tmpl itself, so the final name can be copied to
        // dir_ only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Also runs for tests that never called init, so file_chain_free has to accept a chain
        // that was not set up. The devices are still open here; their files can be removed anyway,
        // since POSIX keeps an open file's data until the last close.
        file_chain_free(chain_);
        fs::remove_all(dir_);
    }

    // A device over a new file of n pattern bytes (seed picks the pattern).
    dev& device(const std::string& name, int64_t n, int seed = 0) {
        std::string p = (dir_ / name).string();
        std::ofstream out(p, std::ios::binary);
        for (int64_t i = 0; i < n; ++i) out.put(static_cast<char>(pattern(i, seed)));
        // Flushes the stream's buffer. Without it the descriptor opened next could see a file that
        // is still too short.
        out.close();
        devs_.push_back(std::make_unique<dev>());
        devs_.back()->fd = ::open(p.c_str(), O_RDWR);
        EXPECT_GE(devs_.back()->fd, 0);
        // The reference stays valid when more devices are added, because the vector holds pointers
        // and the objects do not move. It ends with devs_.clear().
        return *devs_.back();
    }
    std::vector<uint8_t> bytes(const dev& d) {
        // Takes the length from the end position. Moving the file position does no harm, as the
        // device's transfers carry their own offsets.
        std::vector<uint8_t> v(static_cast<size_t>(::lseek(d.fd, 0, SEEK_END)));
        EXPECT_EQ(::pread(d.fd, v.data(), v.size(), 0), static_cast<ssize_t>(v.size()));
        return v;
    }

    // The callbacks and limits are set before file_chain_init, and the reset after it starts an
    // empty collection. The batch flag picks chained or plain transfers for both directions at
    // once; dual adds side B.
    void init(uint64_t max_req, bool batch, bool dual = false) {
        chain_.dual = dual ? 1 : 0;
        chain_.batch_read = chain_.batch_write = batch ? 1 : 0;
        chain_.pread = t_pread;
        chain_.pwrite = t_pwrite;
        chain_.cpread = t_chain<true>;
        chain_.cpwrite = t_chain<false>;
        chain_.on_progress = on_progress;
        chain_.on_error = on_error;
        chain_.user = &cb_;
        chain_.max_req = max_req;
        ASSERT_EQ(file_chain_init(chain_), 0);
        file_chain_reset(chain_);
    }
    void add(std::initializer_list<std::pair<int32_t, int32_t>> ranges) {
        for (auto [off, len] : ranges) ASSERT_EQ(file_chain_add(chain_, off, len), 0);
        // The pair (0, 0) ends the collection and does not appear as a range itself. Transfers
        // come after it.
        ASSERT_EQ(file_chain_add(chain_, 0, 0), 0);
    }
    // Side A's ranges as {off, len} in list order.
    std::vector<std::pair<int32_t, int32_t>> ranges() const {
        std::vector<std::pair<int32_t, int32_t>> v;
        for (const auto& r : chain_.side_a->ranges) v.emplace_back(r.off, r.len);
        return v;
    }
    // Looks a range up by offset because the list is ordered by length, not in the order added. A
    // miss is recorded as a failure and still returns the first range, so the list must not be
    // empty.
    file_chain_range& range_at(int32_t off) {
        for (auto& r : chain_.side_a->ranges)
            if (r.off == off) return r;
        ADD_FAILURE() << "no range at " << off;
        return chain_.side_a->ranges.front();
    }

    fs::path dir_;
    std::vector<std::unique_ptr<dev>> devs_;
    file_chain chain_;
    // chain_.user points here, so tests reset it by assignment, which keeps the address.
    Callbacks cb_;
};

// ---- Formats ------------------------------------------------------------------

TEST(ChainFormat, LittleEndianOnTheWire) {
    std::vector<uint8_t> req(8 + 8);
    ASSERT_EQ(chain_req_begin(req, 0x0102030405060708), 8u);
    ASSERT_EQ(chain_req_add_read(req, 8, 0x11223344, -2), 16u);
    // Eight bytes of base, four of offset, four of length, lowest byte first. The length -2 is
    // 0xFFFFFFFE in two's complement and so starts with 0xFE.
    const std::vector<uint8_t> want = {8, 7, 6, 5, 4, 3, 2, 1, 0x44, 0x33, 0x22, 0x11, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(req, want);
    EXPECT_EQ(chain_get_le64(req.data()), 0x0102030405060708);
    EXPECT_EQ(chain_get_le32(req.data() + 12), -2);
    // Builders refuse what does not fit.
    EXPECT_EQ(chain_req_add_read(req, 16, 0, 1), 0u);
    // A write entry is an 8-byte header plus its data: 8 + 9 = 17 bytes, one more than the 16-byte
    // buffer has even from position 0.
    const uint8_t data[9] = {};
    EXPECT_EQ(chain_req_add_write(req, 0, 0, data), 0u);
}

TEST(ChainFormat, WriteRequestRoundTrip) {
    std::vector<uint8_t> req(64);
    size_t used = chain_req_begin(req, 4096);
    const uint8_t a[3] = {1, 2, 3};
    used = chain_req_add_write(req, used, 10, a);
    // An entry without data still takes its 8-byte header, and a result word when it is answered.
    used = chain_req_add_write(req, used, 20, {});
    used = chain_req_add_write(req, used, 30, a);
    ASSERT_EQ(used, 8u + 11 + 8 + 11);
    chain_request r;
    vperror e;
    // The result area of 12 is the exact minimum, one 4-byte word for each of the three entries.
    ASSERT_EQ(chain_write_req_parse({req.data(), used}, 12, r, &e), 0) << e.message;
    EXPECT_EQ(r.base, 4096);
    ASSERT_EQ(r.entries.size(), 3u);
    // The parser has already added the base: 4096 + 30 = 4126.
    EXPECT_EQ(r.entries[2].dev_off, 4126);
    EXPECT_EQ(r.entries[1].data.size(), 0u);
    EXPECT_TRUE(std::equal(a, a + 3, r.entries[2].data.begin()));
}

// One malformed request. The flag write chooses the parser, and res_size is the result area the
// parser is told about.
struct ReqCase {
    const char* what;
    bool write;
    std::vector<uint8_t> req;
    uint64_t res_size;
    const char* message;  // start of the error message
};

TEST(ChainFormat, MalformedRequestsAreRejectedWithValueAndLimit) {
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Just the 8-byte base. Read and write requests begin alike, so the write cases build on it
    // too.
    const std::vector<uint8_t> head = read_req(0, {});
    // Sizes are checked entry by entry. A read entry needs 4 + len result bytes, so three entries
    // of 10 need 14 each, and after two of them 40 - 28 = 12 are left. Write entries need 4 each,
    // so the second one reaches 8 against an area of 7. In the overflow case INT64_MAX - 10 + 8 +
    // 4 would pass INT64_MAX.
    const ReqCase cases[] = {
        {"7-byte read request", false, std::vector<uint8_t>(7), 64, "invalid param lbs=7 <8"},
        {"empty write request", true, {}, 64, "invalid param lbs=0 <8"},
        {"read entry cut short", false, cat(read_req(0, {{0, 4}}), {1, 2, 3}), 64, "invalid param lbs=3 <8"},
        {"write header cut short", true, cat(head, {1, 2, 3, 4, 5}), 64, "invalid param lbs=5 <8"},
        {"negative base", false, read_req(-1, {{0, 4}}), 64, "Data may be incorrect: base=-1 is below 0"},
        {"negative offset", false, read_req(0, {{-5, 4}}), 64, "Data may be incorrect: entry 0 off=-5 is below 0"},
        {"negative length", false, read_req(0, {{0, 4}, {8, -1}}), 64, "Data may be incorrect: entry 1 len=-1 is below 0"},
        {"offset overflow", false, read_req(INT64_MAX - 10, {{8, 4}}), 64, "Data may be incorrect: entry 0 (base="},
        {"larger than the result area", false, read_req(0, {{0, 10}, {10, 10}, {20, 10}}), 40,
         "Data may be incorrect: entry 2 needs 14 result bytes, 12 are left of 40"},
        {"write data past the request", true, cat(head, cat(le32({0, 5}), {1, 2, 3})), 64,
         "Data may be incorrect: entry 0 len=5 runs past the request, 3 bytes are left"},
        {"write negative length", true, cat(head, le32({0, -3})), 64, "Data may be incorrect: entry 0 len=-3 is below 0"},
        {"write result area too small", true, cat(head, cat(le32({0, 0}), le32({0, 0}))), 7,
         "Data may be incorrect: entry 1 needs result bytes up to 8, the result area has 7"},
    };
    for (const ReqCase& c : cases) {
        chain_request r;
        vperror e;
        int rc = c.write ? chain_write_req_parse(c.req, c.res_size, r, &e) : chain_read_req_parse(c.req, c.res_size, r, &e);
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_EQ(e.code, -1) << c.what;
        // rfind with position 0 can match only at the start, so this is a prefix test and the rest
        // of the message may vary.
        EXPECT_EQ(std::string(e.message).rfind(c.message, 0), 0u) << c.what << ": " << e.message;
        // Entries that parsed before the bad one must not stay behind, as in the case where entry
        // 0 is good and entry 1 has length -1.
        EXPECT_TRUE(r.entries.empty()) << c.what;
    }
}

// Serves read and write results alike. asked holds the lengths of the request's entries, which the
// parser needs to tell a full entry from a short one.
struct ResCase {
    const char* what;
    std::vector<uint8_t> res;
    std::vector<int32_t> asked;
    int rc;
    const char* message;
};

TEST(ChainFormat, ReadResults) {
    // The count and the number of data bytes are separate, so an entry can lie about itself:
    // entry(2, 1) announces two bytes and carries one.
    auto entry = [](int32_t n, size_t bytes) {
        std::vector<uint8_t> v = le32({n});
        v.resize(4 + bytes, 0xAB);
        return v;
    };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> v;
        for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    // A short entry must be the last one and excuses those after it: for {3, 2, 5}, counts 3 and 1
    // are a complete result. If the last entry present was full, a missing one is an error, as
    // with one full entry for {3, 3}. An entry of length 0 answered with 0 is full, not short.
    const ResCase cases[] = {
        {"complete", cat({entry(3, 3), entry(0, 0), entry(2, 2)}), {3, 0, 2}, 0, ""},
        {"short entry ends it", cat({entry(3, 3), entry(1, 1)}), {3, 2, 5}, 0, ""},
        {"nothing asked, nothing answered", {}, {}, 0, ""},
        {"count cut short", cat({entry(3, 3), {1, 0}}), {3, 2}, -1, "blen=2 error: Not Enough Data"},
        {"more entries than asked", cat({entry(1, 1), entry(1, 1)}), {1}, -1,
         "idx=1 error: Too much Data, the request has 1 entries"},
        {"data cut short", cat({entry(3, 3), entry(2, 1)}), {3, 2}, -1,
         "len=2 error: Data may be incorrect or incomplete, entry 1 has 1 bytes left"},
        {"more bytes than asked", entry(4, 4), {3}, -1, "len=4 error: Data may be incorrect or incomplete, entry 0 asked for 0 to 3"},
        {"negative count", entry(-1, 0), {3}, -1, "len=-1 error: Data may be incorrect or incomplete"},
        {"goes on after a short entry", cat({entry(1, 1), entry(2, 2)}), {2, 2}, -1, "idx=1 error: Too much Data, entry 0 was short"},
        {"entries missing", entry(3, 3), {3, 3}, -1, "blen=0 error: Not Enough Data, the result ends after 1 of 2 entries"},
        {"empty answer to a request", {}, {3}, -1, "blen=0 error: Not Enough Data, the result ends after 0 of 1 entries"},
    };
    for (const ResCase& c : cases) {
        std::vector<chain_read_item> items;
        vperror e;
        EXPECT_EQ(chain_read_res_parse(c.res, c.asked, items, &e), c.rc) << c.what;
        // The empty message of the good cases is a prefix of any text, so for them only the return
        // code decides.
        EXPECT_EQ(std::string(e.message).rfind(c.message, 0), 0u) << c.what << ": " << e.message;
        if (c.rc != 0) {
            EXPECT_TRUE(items.empty()) << c.what;
        }
    }
}

TEST(ChainFormat, WriteResults) {
    // A write result is only 4-byte counts, with no data between them, and follows the same rule
    // for short entries. Five bytes are therefore one word and a leftover of 1.
    const ResCase cases[] = {
        {"complete", le32({3, 0, 2}), {3, 0, 2}, 0, ""},
        {"short word ends it", le32({3, 1}), {3, 2, 5}, 0, ""},
        {"trailing part", {1, 0, 0, 0, 9}, {1, 1}, -1, "blen=1 error: Not Enough Data"},
        {"more words than entries", le32({1, 1}), {1}, -1, "idx=1 error: Too much Data, the request has 1 entries"},
        {"more than sent", le32({4}), {3}, -1, "len=4 error: Data may be incorrect or incomplete, entry 0 sent 3 bytes"},
        {"negative", le32({-4}), {3}, -1, "len=-4 error"},
        {"goes on after a short word", le32({1, 2}), {2, 2}, -1, "idx=1 error: Too much Data, entry 0 was short"},
        {"words missing", le32({3}), {3, 3}, -1, "blen=0 error: Not Enough Data, the result ends after 1 of 2 entries"},
    };
    for (const ResCase& c : cases) {
        std::vector<int32_t> words;
        vperror e;
        EXPECT_EQ(chain_write_res_parse(c.res, c.asked, words, &e), c.rc) << c.what;
        EXPECT_EQ(std::string(e.message).rfind(c.message, 0), 0u) << c.what << ": " << e.message;
    }
}

// ---- Executors on a real file -----------------------------------------------------

TEST_F(ChainTest, ExecutedReadMatchesTheFileAndEndsAtItsEnd) {
    dev& d = device("in", 1000);
    const std::vector<uint8_t> file = bytes(d);
    // Entry 3 crosses the end of the file, entry 4 lies past it.
    std::vector<uint8_t> req = read_req(100, {{0, 10}, {0, 0}, {500, 7}, {880, 50}, {950, 10}});
    std::vector<uint8_t> res(4096);
    vperror e;
    int64_t n = file_chain_cpread_buf(d.fns(), req, res, &e);
    // Entry 3 starts at 100 + 880 = 980 and finds 20 of its 50 bytes before the end at 1000. It is
    // short, so entry 4 gets no count at all, and the result is 14 + 4 + 11 + 24 = 53 bytes.
    ASSERT_EQ(n, (4 + 10) + 4 + (4 + 7) + (4 + 20)) << e.message;
    std::vector<chain_read_item> items;
    // All five lengths are passed although four entries come back; the parser accepts that because
    // the fourth is short.
    ASSERT_EQ(chain_read_res_parse({res.data(), static_cast<size_t>(n)}, std::vector<int32_t>{10, 0, 7, 50, 10}, items, &e), 0);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(std::equal(items[0].data.begin(), items[0].data.end(), file.begin() + 100));
    EXPECT_EQ(items[1].n, 0);
    EXPECT_TRUE(std::equal(items[2].data.begin(), items[2].data.end(), file.begin() + 600));
    EXPECT_EQ(items[3].n, 20);
    EXPECT_TRUE(std::equal(items[3].data.begin(), items[3].data.end(), file.begin() + 980));
}

TEST_F(ChainTest, ExecutorsPassDeviceFailuresOn) {
    dev& d = device("in", 1000);
    // Inside the second entry, which covers 500 to 509. The first entry can be read, yet the whole
    // request fails.
    d.fail_at = 505;
    std::vector<uint8_t> res(256);
    vperror e;
    EXPECT_EQ(file_chain_cpread_buf(d.fns(), read_req(0, {{0, 10}, {500, 10}}), res, &e), -1);
    EXPECT_EQ(e.code, -5);
    EXPECT_STREQ(e.message, std::strerror(EIO));

    // A malformed write request writes nothing, not even its good entries.
    std::vector<uint8_t> req(64);
    size_t used = chain_req_begin(req, 0);
    const uint8_t z[4] = {};
    used = chain_req_add_write(req, used, 0, z);
    // The first entry ends at 8 + 8 + 4 = 20, so four more bytes are half a header.
    req.resize(used + 4);  // a cut-off second header
    const std::vector<uint8_t> before = bytes(d);
    vperror e2;
    EXPECT_EQ(file_chain_cpwrite_buf(d.fns(), req, res, &e2), -1);
    EXPECT_STREQ(e2.message, "invalid param lbs=4 <8");
    EXPECT_EQ(bytes(d), before);
}

// ---- Collecting ranges ---------------------------------------------------------------

TEST_F(ChainTest, CollectingMergesAdjacentRangesAndSortsByLength) {
    struct Case {
        std::vector<std::pair<int32_t, int32_t>> added, want;
    };
    // Ranges are merged when one starts where the one before ended, then ordered by rising length:
    // 300 and 100 become one of 400, which goes behind 50 and 200. Ranges with a gap stay apart,
    // and those of equal length are expected in the order added.
    const Case cases[] = {
        {{{0, 65536}, {65536, 65536}, {131072, 65536}}, {{0, 196608}}},
        {{{0, 4096}, {8192, 4096}}, {{0, 4096}, {8192, 4096}}},
        {{{0, 300}, {300, 100}, {1000, 50}, {2000, 200}}, {{1000, 50}, {2000, 200}, {0, 400}}},
        {{}, {}},
    };
    init(4096, true, true);
    for (const Case& c : cases) {
        file_chain_reset(chain_);
        for (auto [off, len] : c.added) ASSERT_EQ(file_chain_add(chain_, off, len), 0);
        ASSERT_EQ(file_chain_add(chain_, 0, 0), 0);
        EXPECT_EQ(ranges(), c.want);
        ASSERT_EQ(chain_.side_b->ranges.size(), c.want.size());
        // Side B has records of its own, not views of side A's buffers.
        if (!c.want.empty()) {
            EXPECT_NE(chain_.side_b->ranges[0].data.data(), chain_.side_a->ranges[0].data.data());
        }
    }
    EXPECT_EQ(file_chain_add(chain_, -1, 5), -1);
    EXPECT_EQ(file_chain_add(chain_, 5, -1), -1);
    // The end would be INT32_MAX + 1, which an int32_t cannot hold.
    EXPECT_EQ(file_chain_add(chain_, INT32_MAX - 3, 4), -1);
    file_chain ungrown;
    // Too small for file_chain_init, and a chain whose init failed must refuse ranges as well.
    ungrown.max_req = 8;
    EXPECT_EQ(file_chain_init(ungrown), -1);
    EXPECT_EQ(file_chain_add(ungrown, 0, 4), -1);
}

// ---- Reading and writing sides -------------------------------------------------------

// Both ways of reading and of writing give the same bytes, on scattered
// ranges of assorted sizes, one of them crossing the end of the input.
TEST_F(ChainTest, BatchedAndDirectTransfersMoveTheSameBytes) {
    const int64_t kBase = 5000, kOutBase = 7000;
    // With max_req 256, 251 and 252 lie on either side of the limit for chained reads, 900 and
    // 2600 need several plain pieces, and the gaps show stray writes. The last range starts at
    // device offset 5000 + 5100 = 10100, so the input's end at 10300 leaves it 200 of its 400
    // bytes.
    const std::vector<std::pair<int32_t, int32_t>> layout = {
        {0, 1},     {10, 3},     {20, 70},    {100, 60},  {200, 61},    {300, 90},  {400, 250},
        {700, 251}, {1000, 252}, {1300, 900}, {2300, 17}, {2400, 2600}, {5100, 400}};
    std::vector<uint8_t> outs[2];
    for (int batch = 0; batch < 2; ++batch) {
        SCOPED_TRACE(batch ? "batched" : "direct");
        file_chain_free(chain_);
        devs_.clear();
        cb_ = {};
        dev& in = device("in", 10300);  // ends inside the last range
        dev& out = device("out", 12000, 1);
        init(256, batch != 0);
        for (auto [off, len] : layout) ASSERT_EQ(file_chain_add(chain_, off, len), 0);
        ASSERT_EQ(file_chain_add(chain_, 0, 0), 0);
        int64_t got = -1;
        ASSERT_EQ(file_chain_pread(&in, chain_, kBase, &got), 0);
        int64_t want_total = 0;
        // Cuts each range at the end of the input, and to 0 if it lies past it. For this layout
        // the sum is 4755.
        for (auto [off, len] : layout) want_total += std::max<int64_t>(0, std::min<int64_t>(len, 10300 - kBase - off));
        EXPECT_EQ(got, want_total);
        EXPECT_EQ(range_at(5100).rlen, 200);
        for (size_t p : in.pieces) EXPECT_LE(p, 256u);
        if (batch) {
            // The short ranges together exceed one 256-byte result, so a single request cannot
            // carry them.
            EXPECT_GT(in.cpreads, 1);
        } else {
            EXPECT_EQ(in.cpreads, 0);
        }
        int64_t written = -1;
        ASSERT_EQ(file_chain_pwrite(&out, chain_, kOutBase, &written), 0);
        // The write sends rlen bytes of a range, not len, so the 200 bytes missing at the end of
        // the input are not written either.
        EXPECT_EQ(written, want_total);
        if (batch) {
            EXPECT_GT(out.cpwrites, 1);
        } else {
            EXPECT_EQ(out.cpwrites, 0);
        }
        for (size_t p : out.pieces) EXPECT_LE(p, 256u);
        outs[batch] = bytes(out);
        // Every read byte landed at the output base, nothing else changed.
        const std::vector<uint8_t> src = bytes(in);
        // Walks the whole output, so a byte written outside the ranges is found too. Output byte
        // 7010 has rel = 10, lies in {10, 3} and must equal input byte 5010; a byte in a gap must
        // keep its seed 1 pattern.
        for (int64_t i = 0; i < 12000; ++i) {
            int64_t rel = i - kOutBase;
            bool covered = false;
            for (auto [off, len] : layout) covered |= rel >= off && rel < off + len && kBase + rel < 10300;
            uint8_t want = covered ? src[static_cast<size_t>(kBase + rel)] : pattern(i, 1);
            ASSERT_EQ(outs[batch][static_cast<size_t>(i)], want) << "at " << i;
        }
    }
    EXPECT_EQ(outs[0], outs[1]);
}

TEST_F(ChainTest, LongRangesTravelDirectlyInPiecesOfMaxReq) {
    const uint64_t kMax = 2097152;
    dev& in = device("in", 3 * kMax);
    init(kMax, true);
    // max_req - 5 still fits a result with its count; max_req - 4 does not.
    const int32_t fits = static_cast<int32_t>(kMax - 5), too_long = static_cast<int32_t>(kMax - 4);
    const int32_t huge = static_cast<int32_t>(kMax + 100);
    // The second range ends at 2 * kMax + 100, well inside the file of 3 * kMax, so no short read
    // disturbs the piece lengths.
    add({{0, fits}, {static_cast<int32_t>(kMax), huge}});
    ASSERT_EQ(file_chain_pread(&in, chain_, 0, nullptr), 0);
    // Only the range of max_req - 5 is chained. The long one goes as plain pieces of max_req and
    // the remaining 100.
    EXPECT_EQ(in.cpreads, 1);
    EXPECT_EQ(in.pieces, (std::vector<size_t>{kMax, 100}));
    const std::vector<uint8_t> src = bytes(in);
    const file_chain_range& big = range_at(static_cast<int32_t>(kMax));
    EXPECT_EQ(big.rlen, huge);
    EXPECT_TRUE(std::equal(big.data.data(), big.data.data() + huge, src.begin() + kMax));

    // The device is used again, so its records are cleared by hand; file_chain_reset only concerns
    // the chain.
    in.pieces.clear();
    in.cpreads = 0;
    file_chain_reset(chain_);
    add({{0, too_long}});
    ASSERT_EQ(file_chain_pread(&in, chain_, 0, nullptr), 0);
    EXPECT_EQ(in.cpreads, 0);
    EXPECT_EQ(in.pieces, (std::vector<size_t>{kMax - 4}));
}

TEST_F(ChainTest, ShortEntryFillsOnlyTheRangesUpToIt) {
    // With base 100 the first range covers device bytes 100 to 199. The file ends at 150, so that
    // range gets 50 bytes and the later two get none.
    dev& in = device("in", 150);
    init(4096, true);
    add({{0, 100}, {200, 100}, {400, 100}});
    // All three travel in one request; the file ends inside the second.
    ASSERT_EQ(file_chain_pread(&in, chain_, 100, nullptr), 0);
    EXPECT_EQ(in.cpreads, 1);
    EXPECT_EQ(range_at(0).rlen, 50);
    EXPECT_EQ(range_at(200).rlen, 0);
    EXPECT_EQ(range_at(400).rlen, 0);
}

// A device that answers nonsense fails the read with -1 and is not
// reported as a device failure; the ranges never see bytes past their end.
TEST_F(ChainTest, MalformedResultsFailTheRead) {
    using tamper_fn = std::function<void(std::vector<uint8_t>&)>;
    // The honest answer is three entries of 4 + 16 bytes, 60 in all. Keeping 20 leaves one full
    // entry with two missing, and cutting 3 bytes breaks the data of the last one.
    const std::pair<const char*, tamper_fn> cases[] = {
        {"count larger than asked", [](std::vector<uint8_t>& r) { chain_put_le32(r.data(), 1000); }},
        {"negative count", [](std::vector<uint8_t>& r) { chain_put_le32(r.data(), -1); }},
        {"truncated", [](std::vector<uint8_t>& r) { r.resize(r.size() - 3); }},
        {"entry dropped", [](std::vector<uint8_t>& r) { r.resize(4 + 16); }},
        {"extra entry", [](std::vector<uint8_t>& r) { r.insert(r.end(), {0, 0, 0, 0}); }},
        {"longer than the result area", [](std::vector<uint8_t>& r) { r.resize(5000); }},
    };
    for (const auto& [what, tamper] : cases) {
        SCOPED_TRACE(what);
        file_chain_free(chain_);
        devs_.clear();
        cb_ = {};
        dev& in = device("in", 1000);
        in.tamper = tamper;
        init(4096, true);
        add({{0, 16}, {100, 16}, {200, 16}});
        EXPECT_EQ(file_chain_pread(&in, chain_, 0, nullptr), -1);
        // The device call itself succeeded, so only the return value tells of the bad answer.
        EXPECT_EQ(cb_.error_calls, 0);
        for (const auto& r : chain_.side_a->ranges) EXPECT_LE(r.rlen, r.len);
    }
}

TEST_F(ChainTest, DeviceFailuresReachOnError) {
    struct Case {
        const char* what;
        bool batch, write;
        int64_t fail_at;
        const char* op;
        int64_t err_off;
    };
    // Reads and chained writes name the step's base; a direct write names
    // the piece that failed.
    const Case cases[] = {
        {"direct read", false, false, 1000 + 305, "pread", 1000},
        {"chained read", true, false, 1000 + 5, "cpread", 1000},
        {"direct write", false, true, 3000 + 300 + 130, "pwrite", 3000 + 300 + 128},
        {"chained write", true, true, 3000 + 5, "cpwrite", 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file_chain_free(chain_);
        devs_.clear();
        cb_ = {};
        dev& in = device("in", 8000);
        dev& out = device("out", 8000);
        (c.write ? out : in).fail_at = c.fail_at;
        init(128, c.batch);
        add({{0, 10}, {300, 200}});
        // The write cases need this read to succeed first, since it fills the ranges; their
        // failing offset is set on the output device alone.
        int rc = file_chain_pread(&in, chain_, 1000, nullptr);
        if (c.write) {
            ASSERT_EQ(rc, 0);
            rc = file_chain_pwrite(&out, chain_, 3000, nullptr);
        }
        EXPECT_EQ(rc, -3);  // what on_error stored
        EXPECT_EQ(cb_.error_calls, 1);
        EXPECT_EQ(cb_.op, c.op);
        EXPECT_EQ(cb_.err_off, c.err_off);
        EXPECT_EQ(cb_.err_is_read, c.write ? 0 : 1);
    }
}

// Bytes that do not land are a failure, whichever way they travel.
TEST_F(ChainTest, ShortWritesFail) {
    for (int batch = 0; batch < 2; ++batch) {
        SCOPED_TRACE(batch ? "batched" : "direct");
        file_chain_free(chain_);
        devs_.clear();
        cb_ = {};
        dev& in = device("in", 1000);
        dev& out = device("out", 0);
        // The first range goes to 100 up to 199, so 50 of its bytes land. The device reports a
        // short count there rather than an error, which is why on_error stays silent and the
        // result is -1.
        out.write_limit = 150;
        init(4096, batch != 0);
        add({{0, 100}, {200, 100}});
        ASSERT_EQ(file_chain_pread(&in, chain_, 0, nullptr), 0);
        int64_t written = -1;
        EXPECT_EQ(file_chain_pwrite(&out, chain_, 100, &written), -1);
        EXPECT_EQ(written, 50);
        EXPECT_EQ(cb_.error_calls, 0);
    }
}

TEST_F(ChainTest, StopRequestEndsWithSuccessAndLeavesNoRequestBehind) {
    dev& in = device("in", 4000);
    dev& out = device("out", 4000, 1);
    init(4096, true);
    add({{0, 10}, {100, 10}, {200, 10}});
    cb_.stop_after = 1;  // the second progress call asks to stop
    // A stop is not a failure: the call returns 0, and only chain_.err tells that the transfer did
    // not finish.
    ASSERT_EQ(file_chain_pread(&in, chain_, 0, nullptr), 0);
    EXPECT_EQ(chain_.err, -8);
    EXPECT_EQ(in.cpreads, 0);  // stopped before the request was sent
    // The write that follows must not send the read entries left pending.
    cb_.stop_after = -1;
    // The write sends rlen bytes per range, so zeroing them leaves just the one byte placed below
    // by hand. Anything else in the output would come from the stopped read.
    for (auto& r : chain_.side_a->ranges) r.rlen = 0;
    range_at(100).data.data()[0] = 0x5A;
    range_at(100).rlen = 1;
    int64_t written = -1;
    ASSERT_EQ(file_chain_pwrite(&out, chain_, 1000, &written), 0);
    EXPECT_EQ(written, 1);
    std::vector<uint8_t> want(4000);
    for (int64_t i = 0; i < 4000; ++i) want[static_cast<size_t>(i)] = pattern(i, 1);
    // Base 1000 plus range offset 100.
    want[1100] = 0x5A;
    EXPECT_EQ(bytes(out), want);
}

TEST_F(ChainTest, CompareHandsOverPairsByOffsetWithTheBytesRead) {
    dev& a = device("a", 1000);
    dev& b = device("b", 850);  // ends inside the last range
    init(4096, true, true);
    // By length the ranges are stored as offsets 0, 800, 100, so the expected order 0, 100, 800
    // shows that the comparison goes by offset.
    add({{0, 20}, {100, 300}, {800, 100}});
    ASSERT_EQ(file_chain_pread(&a, chain_, 0, nullptr), 0);
    ASSERT_EQ(file_chain_pread2(&b, chain_, 0, nullptr), 0);
    struct Seen {
        int64_t off;
        size_t alen, blen;
        bool same;
    };
    std::vector<Seen> seen;
    ASSERT_EQ(file_chain_cmp(chain_, [&](int64_t off, std::span<const uint8_t> x, std::span<const uint8_t> y) {
                  // Walks the length of y, which is the shorter span when b ends early, so x is
                  // never read past its end here.
                  seen.push_back({off, x.size(), y.size(), std::equal(y.begin(), y.end(), x.begin())});
              }),
              0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].off, 0);
    EXPECT_EQ(seen[1].off, 100);
    EXPECT_EQ(seen[2].off, 800);
    EXPECT_EQ(seen[2].alen, 100u);
    EXPECT_EQ(seen[2].blen, 50u);
    EXPECT_TRUE(seen[1].same);

    // One-sided chains have nothing to compare with.
    file_chain single;
    single.max_req = 64;
    ASSERT_EQ(file_chain_init(single), 0);
    EXPECT_EQ(file_chain_cmp(single, [](int64_t, std::span<const uint8_t>, std::span<const uint8_t>) {}), -1);
    // A chain without side B has no place for a second device's bytes, so this read is refused as
    // well.
    EXPECT_EQ(file_chain_pread2(&a, single, 0, nullptr), -1);
}

}  // namespace
