/*
 * Checks the counter that tallies how often each of the 256 byte values occurs in ranges read
 * through a callback. A mem_input serves as the data source and can be switched to fail or to
 * deliver nothing; a counter opens file_bcount on it and collects the errors. Results are compared
 * with the plain loop in reference. The counting tests run both with and without the pool and
 * expect the same answers. An opened counter keeps using its mem_input, so the input has to
 * outlive it.
 */
#include "libpal/tframe/file_bcount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The counter holds a pointer to this object, so a test can change the switches between two calls.
// With fail_at at -1 no read fails, since offsets start at 0.
struct mem_input {
    bytes data;
    int64_t fail_at = -1;
    bool only_zero = false;

    // Answers the bytes copied, fewer than len near the end of the data, 0 at or after the end,
    // and a negative value on error.
    static int64_t read(void* user, void* buf, size_t len, int64_t off) {
        auto* in = static_cast<mem_input*>(user);
        if (in->only_zero) return 0;
        // Fails each read whose range covers fail_at. With fail_at = 24576, a read of 4096 bytes
        // at 24576 fails, while one at 20480 succeeds.
        if (in->fail_at >= off && in->fail_at < off + static_cast<int64_t>(len)) return -5;
        if (off >= static_cast<int64_t>(in->data.size())) return 0;
        std::size_t n = std::min<std::size_t>(len, in->data.size() - static_cast<std::size_t>(off));
        std::memcpy(buf, in->data.data() + off, n);
        return static_cast<int64_t>(n);
    }
    // The code set here is what a test finds in err.code; file_bcount_cal itself answers -1 for
    // the same failure.
    static void error(void* user, vperror* errp) { VPERROR_SET(errp, -5, "bad sector"); }
};

// Owns an open file_bcount together with the error records it reports to. err is declared before c
// and is therefore destroyed after it; the object must stay in place, because errp points into it.
struct counter {
    vperror err;
    vperror open_err;
    file_bcount_ptr c;

    int64_t size;  // of the input

    counter(mem_input& in, bool use_pool, int64_t block_len, const char* start = nullptr)
        : size(static_cast<int64_t>(in.data.size())) {
        file_bcount_param p;
        p.read = mem_input::read;
        p.user = &in;
        p.on_error = mem_input::error;
        p.errp = &err;
        p.block_len = block_len;
        p.use_pool = use_pool;
        p.counts_text = start;
        // A failed open leaves c null and its reason in open_err; err receives the errors of later
        // calls.
        c.reset(file_bcount_open(p, &open_err));
    }
    // Counts [from, to) in calls of at most step bytes, each answering the
    // bytes it finds before the end of the input; 0, or the first failing
    // call's result.
    int run(int64_t from, int64_t to, int64_t step) {
        // The last call is cut to what remains. From 1048576 to 3150049 in steps of 524288 there
        // are four full calls and one of 4321 bytes.
        for (int64_t off = from; off < to; off += step) {
            const int64_t len = std::min(step, to - off);
            const int64_t n = file_bcount_cal(c.get(), off, len);
            if (n < 0) return static_cast<int>(n);
            EXPECT_EQ(n, std::min(len, size - off)) << "call at " << off;
        }
        return 0;
    }
    std::string text() {
        // Ample room: even 256 totals of 20 digits with 255 commas take only 5375 characters.
        std::vector<char> buf(8192);
        int n = file_bcount_text(c.get(), buf);
        return n < 0 ? "<too small>" : std::string(buf.data(), static_cast<std::size_t>(n));
    }
};

bcount_totals reference(const bytes& data) {
    bcount_totals t{};
    for (uint8_t b : data) t[b]++;
    return t;
}

// Bytes 0 to 4999 are zero, 5000 to 14999 noise, 15000 to 19999 zero again, and so on; the seed
// makes the data repeatable.
bytes skewed_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    bytes b(n);
    // Long runs of one value as well as noise.
    for (std::size_t i = 0; i < n; ++i) b[i] = (i / 5000) % 3 == 0 ? 0x00 : static_cast<uint8_t>(gen());
    return b;
}

}  // namespace

TEST(BcountTest, CountsThreeBytesInBothModes) {
    mem_input in{{0x61, 0x61, 0x62}};
    for (bool use_pool : {false, true}) {
        counter k(in, use_pool, 0);
        ASSERT_TRUE(k.c);
        ASSERT_EQ(file_bcount_cal(k.c.get(), 0, 3), 3) << vperror_text(&k.err);
        std::string expect;
        // The expected text has 256 fields in order of byte value, with a comma before all but the
        // first.
        for (int v = 0; v < 256; ++v) expect += std::string(v ? "," : "") + (v == 0x61 ? "2" : v == 0x62 ? "1" : "0");
        EXPECT_EQ(k.text(), expect);
        // The text is 256 digits and 255 commas, 511 characters, so 16 bytes cannot hold it and
        // the call must answer -1.
        char tiny[16];
        EXPECT_EQ(file_bcount_text(k.c.get(), tiny), -1);
    }
}

// Totals over many calls equal a plain count, in both modes, and continue
// from a totals text in a new counter.
TEST(BcountTest, TotalsContinueAcrossCallsAndReopen) {
    mem_input in{skewed_bytes(3 * 1048576 + 4321, 1)};
    const int64_t size = static_cast<int64_t>(in.data.size());
    const bcount_totals expect = reference(in.data);
    for (bool use_pool : {false, true}) {
        SCOPED_TRACE(use_pool ? "pool" : "sequential");
        std::string saved;
        {
            // Gone before the second counter opens, so the saved text is all that carries the
            // totals over. The second continues at 1048576, exactly where this one stopped; an
            // overlap would count bytes twice.
            counter first(in, use_pool, 65536);
            ASSERT_EQ(first.run(0, 1048576, 524288), 0);
            saved = first.text();
        }
        counter second(in, use_pool, 65536, saved.c_str());
        ASSERT_TRUE(second.c);
        ASSERT_EQ(second.run(1048576, size, 524288), 0);
        EXPECT_EQ(file_bcount_totals(second.c.get()), expect);
        bcount_totals parsed;
        ASSERT_TRUE(bcount_parse(second.text(), parsed));
        EXPECT_EQ(parsed, expect);
    }
}

TEST(BcountTest, FailuresReportAndKeepTotals) {
    mem_input in{skewed_bytes(8 * 4096, 2)};
    for (bool use_pool : {false, true}) {
        SCOPED_TRACE(use_pool ? "pool" : "sequential");
        // Both modes share the input, so the switches left by the previous round are reset.
        in.fail_at = -1;
        in.only_zero = false;
        counter k(in, use_pool, 4096);
        ASSERT_EQ(file_bcount_cal(k.c.get(), 0, 4 * 4096), 4 * 4096);
        std::string good = k.text();

        // Lies in the third of the four blocks of the next call. The two blocks before it are
        // readable, yet must not enter the totals, or repeating the range would count them twice.
        in.fail_at = 6 * 4096;
        EXPECT_EQ(file_bcount_cal(k.c.get(), 4 * 4096, 4 * 4096), -1);
        EXPECT_EQ(k.err.code, -5);
        EXPECT_EQ(k.text(), good) << "blocks counted before the failure are not kept";

        in.fail_at = -1;
        // A read that delivers nothing at the start of a range is taken as the end of the input
        // and reported as -110.
        in.only_zero = true;
        EXPECT_EQ(file_bcount_cal(k.c.get(), 4 * 4096, 4 * 4096), -1);
        EXPECT_EQ(k.err.code, -110);
        EXPECT_STREQ(vperror_text(&k.err), "Reached the end of the file.");

        in.only_zero = false;
        ASSERT_EQ(file_bcount_cal(k.c.get(), 4 * 4096, 4 * 4096), 4 * 4096);
        // Equality with the whole input shows that neither failed call left anything behind.
        EXPECT_EQ(file_bcount_totals(k.c.get()), reference(in.data));

        // The first call was 16384 bytes long and set the limit for this counter, so 16385 is
        // refused with -2.
        EXPECT_EQ(file_bcount_cal(k.c.get(), 0, 4 * 4096 + 1), -1) << "longer than the first call";
        EXPECT_EQ(k.err.code, -2);
        EXPECT_EQ(file_bcount_cal(k.c.get(), 0, 0), -1);
    }
}

// A range that runs past the end of the data (a pipe's last call) counts
// what there is and says how much; the next call there fails with -110.
TEST(BcountTest, RangePastTheEndAnswersTheBytesCounted) {
    mem_input in{skewed_bytes(10000, 3)};
    for (bool use_pool : {false, true}) {
        SCOPED_TRACE(use_pool ? "pool" : "sequential");
        counter k(in, use_pool, 4096);
        // Of the 16384 bytes asked for, the blocks yield 4096, 4096, 1808 and none, which makes
        // 10000.
        ASSERT_EQ(file_bcount_cal(k.c.get(), 0, 4 * 4096), 10000) << vperror_text(&k.err);
        EXPECT_EQ(file_bcount_totals(k.c.get()), reference(in.data));
        EXPECT_EQ(file_bcount_cal(k.c.get(), 10000, 4 * 4096), -1);
        EXPECT_EQ(k.err.code, -110);
        EXPECT_EQ(file_bcount_totals(k.c.get()), reference(in.data));
    }
}

TEST(BcountTest, OpenRefusesDamagedStartingTotals) {
    mem_input in{{1, 2, 3}};
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {nullptr, true},
        {"", true},
        {"1,2,3", false},
        {"x", false},
    };
    for (const auto& c : cases) {
        // Null and empty text both mean starting from zero; a text with too few fields or no
        // numbers is refused.
        counter k(in, false, 0, c.text);
        EXPECT_EQ(k.c != nullptr, c.ok) << (c.text ? c.text : "null");
        if (!c.ok) {
            EXPECT_EQ(k.open_err.code, -2);
        }
    }
    std::string fields(255, ',');
    // The number of fields is now right, so it is the empty ones that must cause the refusal.
    fields.insert(0, "1");  // 256 fields, the rest empty
    EXPECT_FALSE(counter(in, false, 0, fields.c_str()).c);
}

TEST(BcountTest, ReportLines) {
    bcount_totals t{};
    // Four bytes in total, so the shares below are 3 / 4 = 75.00% and 1 / 4 = 25.00%.
    t['A'] = 3;
    t[0x7F] = 1;
    std::string text = bcount_text(t);
    auto report = bcount_report(text);
    ASSERT_TRUE(report);
    std::istringstream lines(*report);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    // A header and 256 rows, which puts the row of value v at all[1 + v].
    ASSERT_EQ(all.size(), 257u);
    EXPECT_EQ(all[0], "Hex\tDec\tChr\tNo\t%");
    EXPECT_EQ(all[1 + 0x41], "41\t65\tA\t3\t75.00%");
    // Values without a printable character show "."; the space, checked further down, is shown as
    // itself.
    EXPECT_EQ(all[1 + 0x7F], "7F\t127\t.\t1\t25.00%");
    EXPECT_EQ(all[1 + 0x00], "00\t0\t.\t0\t0.00%");

    // Nothing counted: every share is 0.00%, not a division by zero.
    auto zero = bcount_report(bcount_text(bcount_totals{}));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->find("nan"), std::string::npos);
    EXPECT_NE(zero->find("\n20\t32\t \t0\t0.00%\n"), std::string::npos);

    EXPECT_FALSE(bcount_report("1,2,3"));
    // One field too many, 257, is refused just like too few.
    EXPECT_FALSE(bcount_report(text + ",0"));
}

TEST(BcountTest, AddCountsEveryByte) {
    bytes data = skewed_bytes(100003, 3);
    bcount_totals t{};
    bcount_add(data, t);
    // The second call has to add to the totals of the first, not replace them, and covers a very
    // short input. The odd length above leaves a remainder for code that works in groups of bytes.
    bcount_add({data.data(), 3}, t);
    bcount_totals expect = reference(data);
    for (int i = 0; i < 3; ++i) expect[data[i]]++;
    EXPECT_EQ(t, expect);
}
