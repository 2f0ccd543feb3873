// Damaged media and transfer failures, injected by the fault test device
// (enabled with QZ_BLOCK_FAULT=1): zero fills, group re-reads with the fill
// pattern, error classes and reopen-and-retry.
#include <gtest/gtest.h>

#include "e2e/run.h"

using e2e::contains;
using e2e::count_of;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

namespace {

class Damaged : public ::testing::Test {
protected:
    e2e::scratch dir;
    std::string data = e2e::random_bytes(65536, 21);
    e2e::options fault;

    void SetUp() override {
        write_file(dir.path("disk"), data);
        fault.env = {"QZ_BLOCK_FAULT=1"};
    }
    std::string src(const std::string& query) { return "if=fault://" + dir.path("disk") + "?" + query; }
    std::string out() { return "of=" + dir.path("out"); }
};

}  // namespace

TEST_F(Damaged, MediaErrorIsZeroFilledAndTheCopyGoesOn) {
    // Sectors 8..15 lie in the first 16 KiB block.
    auto r = run({src("bad=8-15&code=-254"), out(), "bs=16k"}, fault);
    // Complete, but not all of it is the source's: status 6, and the summary
    // says how much was filled and where.
    ASSERT_EQ(r.status, 6) << r.err;
    EXPECT_TRUE(contains(r.err, "bad_bytes: 16384 (16.0K), first_bad_offset: 0, ")) << r.err;
    EXPECT_TRUE(contains(r.err, "completed with unreadable areas filled: 16384 bytes, the first at offset 0")) << r.err;
    std::string expect = data;
    std::fill(expect.begin(), expect.begin() + 16384, '\0');
    EXPECT_EQ(read_file(dir.path("out")), expect);
    EXPECT_EQ(count_of(r.err, "read ["), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "offset=0 bs=16384 errno=-254 error:")) << r.err;
    EXPECT_TRUE(contains(r.err, "4+0 records in\n4+0 records out\n")) << r.err;
}

TEST_F(Damaged, BadReadFillsOnlyTheFailingGroupsWithThePattern) {
    auto r = run({src("bad=8-15&code=-250"), out(), "bs=16k", "conv=bad_read", "bad_skip_sectors=8",
                  "bad_fill_str=DEAD"},
                 fault);
    ASSERT_EQ(r.status, 6) << r.err;
    std::string unit = "DEAD" + std::string(28, '\0');
    std::string expect = data;
    for (int i = 0; i < 4096 / 32; ++i) expect.replace(4096 + i * 32, 32, unit);
    EXPECT_EQ(read_file(dir.path("out")), expect);
    EXPECT_TRUE(contains(r.err, "bad_bytes: 4096 (4.0K), first_bad_offset: 4096, ")) << r.err;
    // The bytes line turns red when data was lost.
    EXPECT_TRUE(contains(r.err, "\033[01;31m65536 bytes (64.0K) copied, bad_bytes: 4096")) << r.err;
}

TEST_F(Damaged, BadReadNeedsSectorAlignedBlocks) {
    auto r = run({src("code=-250"), out(), "ibs=1000", "obs=1000", "conv=bad_read"}, fault);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "ibs=1000 ibs must be sector_size (512) aligned")) << r.err;
}

TEST_F(Damaged, ErrorClassesDecideTheExitStatus) {
    struct Case {
        std::vector<std::string> ops;
        int status;
    } cases[] = {
        // A media error with strict reading is a read failure.
        {{src("bad=0&code=-254"), "conv=noerror"}, 3},
        // Missing device: no retry helps.
        {{src("bad=0&code=-258")}, 1},
        // Any other error before data moved ends the job at once.
        {{src("bad=0&code=-40")}, 3},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.ops;
        args.push_back(out());
        args.push_back("bs=4k");
        auto r = run(args, fault);
        EXPECT_EQ(r.status, c.status) << c.ops[0] << "\n" << r.err;
    }
}

TEST_F(Damaged, ReopenAndRetryAfterAFailureInTheMiddle) {
    for (const char* mode : {"retry_open=1", "retry_timeout_minutes=1"}) {
        // The third read fails once; the job closes both sides, waits and
        // continues where it stopped.
        auto r = run({src("fail_nth=3&fail_code=-40"), out(), "bs=4k", mode, "retry_delay_seconds=1"}, fault);
        ASSERT_EQ(r.status, 0) << mode << "\n" << r.err;
        EXPECT_EQ(read_file(dir.path("out")), data) << mode;
        EXPECT_EQ(count_of(r.err, "read ["), 1u) << r.err;
    }
}

TEST_F(Damaged, RetriesEndAfterTheirCount) {
    // Sector 16 (the third 4 KiB block) always fails. The job ends once the
    // failures before the current one exceed retry_open: the first attempt
    // and three reopened ones.
    auto r = run({src("bad=16&code=-40"), out(), "bs=4k", "retry_open=2", "retry_delay_seconds=1"}, fault);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(count_of(r.err, "read ["), 4u) << r.err;
    EXPECT_EQ(read_file(dir.path("out")), data.substr(0, 8192));
}

TEST_F(Damaged, WriteFailuresRetryThenEndWithStatus4) {
    write_file(dir.path("target"), std::string(65536, 'x'));
    auto r = run({"if=" + dir.path("disk"), "of=fault://" + dir.path("target") + "?bad=40&code=-40", "bs=4k",
                  "conv=notrunc", "retry_open=1", "retry_delay_seconds=1"},
                 fault);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(contains(r.err, "writing '")) << r.err;
}
