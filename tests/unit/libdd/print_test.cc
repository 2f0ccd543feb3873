// Progress line, summary and the cool-down cycle, on a job context built by
// hand (no devices needed).
#include <gtest/gtest.h>

#include <algorithm>

#include "libdd/dd_ctx.h"

namespace {

struct Job : ::testing::Test {
    dd_ctx ctx;
    void SetUp() override {
        ctx.type = DD_MODE_COPY;
        ctx.ibs = ctx.obs = 4096;
        ctx.count = 100;
        ctx.start_ms = dd_now_ms();
    }
    // Makes the next progress call due.
    void age() { ctx.last_progress_ms = dd_now_ms() - 2000; }
    std::string progress(int64_t bad = -1, int rest = -1) {
        ::testing::internal::CaptureStderr();
        dd_print_progress(&ctx, ctx.count, bad, rest);
        return ::testing::internal::GetCapturedStderr();
    }
    std::string result(int rc) {
        ::testing::internal::CaptureStderr();
        dd_print_result_imp(&ctx, rc, true);
        return ::testing::internal::GetCapturedStderr();
    }
};

}  // namespace

TEST_F(Job, ProgressStartsQuietlyAndRewritesItsLineAtMostOnceASecond) {
    EXPECT_EQ(progress(), "");  // the first call only records the start
    ctx.bytes_done = 40960;
    ctx.records_in_full = 10;
    EXPECT_EQ(progress(), "");  // not a second yet
    age();
    std::string line = progress();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.substr(0, 20), "\r40960 bytes (40.0K)");
    EXPECT_NE(line.find(", 10%"), std::string::npos) << line;
    EXPECT_TRUE(ctx.progress_shown);

    // A shorter line is padded so nothing of the longer one remains.
    ctx.bytes_done = 1;
    age();
    std::string shorter = progress(-1, 3);
    EXPECT_EQ(shorter.rfind("\r1 bytes (1), SLEEP 3S", 0), 0u) << shorter;
    EXPECT_EQ(shorter.size(), line.size());

    age();
    EXPECT_NE(progress(8192).find("bad_sector_offset=8192"), std::string::npos);

    ctx.flags |= DD_F_STATUS_NOXFER;
    age();
    EXPECT_EQ(progress(), "");
}

TEST_F(Job, ProgressEndsWithTheTimeLeftOnlyWhenTheTotalIsKnown) {
    progress();
    ctx.bytes_done = 40960;
    ctx.records_in_full = 10;  // 90 of 100 blocks of 4 KiB left
    ctx.last_progress_bytes = 0;
    ctx.last_progress_ms = dd_now_ms() - 10000;  // 4096 bytes a second: 90 s left
    std::string line = progress();
    EXPECT_NE(line.find(", 10% ETA 0:01:30"), std::string::npos) << line;

    // A pipe without count=: no total, so no estimate.
    ctx.count = -1;
    ctx.bytes_done = 81920;
    age();
    line = progress();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find("ETA"), std::string::npos) << line;

    // Nothing moved in the last second: no rate, no estimate.
    ctx.count = 100;
    age();
    line = progress();
    EXPECT_NE(line.find(", 10%"), std::string::npos) << line;
    EXPECT_EQ(line.find("ETA"), std::string::npos) << line;
}

TEST_F(Job, JsonModeWritesObjectsInsteadOfLines) {
    dd_json_mode(true);
    progress();
    ctx.bytes_done = 40960;
    ctx.total_bytes = 409600;
    ctx.records_in_full = 10;
    ctx.last_progress_bytes = 0;
    ctx.last_progress_ms = dd_now_ms() - 10000;
    std::string line = progress();
    EXPECT_EQ(line.rfind(R"({"type":"progress","phase":"copy","bytes":40960,"total":409600,"rate":4)", 0), 0u) << line;
    EXPECT_NE(line.find(R"("eta":90.)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("percent":10})"), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');

    ctx.count = -1;  // no total: no estimate
    age();
    line = progress();
    EXPECT_NE(line.find(R"("total":null,"rate":0.000,"eta":null})"), std::string::npos) << line;

    // The summary is one object; the progress line needs no line end first.
    ctx.progress_shown = 1;
    ctx.records_in_partial = 1;
    ctx.records_out_full = 10;
    line = result(0);
    dd_json_mode(false);
    EXPECT_EQ(line.rfind(R"({"type":"result","job":"copy","result":0,"exit_status":0,"status":"ok","bytes":40960,)", 0),
              0u)
        << line;
    EXPECT_NE(line.find(R"("records_in":{"full":10,"partial":1},"records_out":{"full":10,"partial":0})"),
              std::string::npos)
        << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

TEST_F(Job, SummaryLines) {
    // A failed job that moved nothing prints nothing.
    EXPECT_EQ(result(DD_ERR_OPEN), "");
    // Nothing to do still reports its zero bytes, without a leading newline.
    std::string s = result(DD_ERR_NOTHING);
    EXPECT_EQ(s.rfind("0+0 records in\n0+0 records out\n0 bytes (0) copied, [", 0), 0u) << s;

    ctx.bytes_done = 10;
    ctx.total_bytes = 12;
    ctx.records_in_full = 2;
    ctx.records_in_partial = 1;
    ctx.progress_shown = 1;
    ctx.short_by = 2;  // the job thread found the copy short by two bytes
    s = result(DD_ERR_FAIL);
    EXPECT_EQ(s.rfind("\n2+1 records in\n", 0), 0u) << s;
    EXPECT_NE(s.find("\033[01;31mneed_bytes=2 error: Unread completed\n\033[0m"), std::string::npos) << s;

    // conv=sync padding is not missing data.
    ctx.bytes_done = 12;
    ctx.total_bytes = 10;
    ctx.pad_bytes = 2;
    ctx.short_by = 0;
    EXPECT_EQ(result(0).find("need_bytes"), std::string::npos);
}

TEST_F(Job, CoolDownRestsThenWorksAgain) {
    ctx.cool_down_work_ms = 1;
    ctx.cool_down_rest_ms = 1500;
    ctx.cool_start_ms = dd_now_ms() - 10;
    ctx.last_progress_ms = 1;
    const uint64_t rest_began = dd_now_ms();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dd_cool_down(&ctx), 0);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("SLEEP 1S"), std::string::npos) << out;
    // The next working period starts when the whole rest is over.
    EXPECT_GE(ctx.cool_start_ms, rest_began + 1500);
    EXPECT_LE(ctx.cool_start_ms, dd_now_ms());

    // Within a working period nothing happens.
    ctx.cool_down_work_ms = 3600000;
    ctx.cool_start_ms = dd_now_ms();
    EXPECT_EQ(dd_cool_down(&ctx), 0);

    // A stop request ends the rest.
    ctx.cool_down_work_ms = 1;
    ctx.cool_down_rest_ms = 600000;
    ctx.cool_start_ms = dd_now_ms() - 10;
    ctx.flags |= DD_F_STOP;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dd_cool_down(&ctx), DD_ERR_STOPPED);
    ::testing::internal::GetCapturedStderr();
}
