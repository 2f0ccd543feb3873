// The log call: filtering, line layout, console, crit, errno, re-entry,
// hooks, recent lines and the control call.
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "libpal/os/thread.h"
#include "log_test_util.h"

using namespace logtest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The list starts from 0x20, the colour bit, which only no_colour takes away. So "time|tid|func"
// gives 0x20 plus 0x02, 0x01 and 0x04, while "file" sets two bits, 0x08 and 0x10. Order matters
// for the two time forms.
TEST(LogFlags, ParseLists) {
    struct Case {
        const char* text;
        uint32_t flags;
    } cases[] = {
        {"time|tid|func", 0x27},
        {"", 0x20},
        {"no_colour", 0x00},
        {"file", 0x38},
        {"tid_name|no_colour", 0x80},
        {"time_ms|time", 0x62},  // both bits: the console shows the "time" form
        {"time|time_ms", 0x60},  // time_ms named last drops time
    };
    for (const auto& c : cases) EXPECT_EQ(log_flags_2_int(c.text), c.flags) << c.text;

    CaptureStderr();
    // An unknown name is reported and skipped, and the rest of the list still counts: 0x20 | 0x01.
    EXPECT_EQ(log_flags_2_int("bogus|tid"), 0x21u);
    EXPECT_EQ(GetCapturedStderr(), "Invalid tags: [bogus]\n");
}

TEST_F(LogTest, LinePrefixFollowsFlags) {
    os_thread_set_name("worker");
    auto id = std::to_string(os_thread_id());
    // The pattern must match the whole line, so a column too many fails as surely as a missing
    // one. With all bits set, the plain time wins over milliseconds and the base name over the
    // full path.
    struct Case {
        uint32_t flags;
        std::string pattern;
    } cases[] = {
        {0, "hello\n"},
        {LOG2_F_FUNC, "fn\\(\\): hello\n"},
        {LOG2_F_TIME, "\\d\\d:\\d\\d:\\d\\d hello\n"},
        {LOG2_F_TIME_MS, "\\d\\d:\\d\\d:\\d\\d\\.\\d{3} hello\n"},
        {LOG2_F_TIME | LOG2_F_TIME_MS, "\\d\\d:\\d\\d:\\d\\d hello\n"},
        {LOG2_F_TID, "\\[" + id + "\\] hello\n"},
        {LOG2_F_TID_NAME, "\\[worker_" + id + "\\] hello\n"},
        {LOG2_F_FILE, "\\[src/lib/x/file\\.cc:12\\] hello\n"},
        {LOG2_F_FILE | LOG2_F_FILE_BASE, "\\[file\\.cc:12\\] hello\n"},
        {0xff, "\\d\\d:\\d\\d:\\d\\d \\[" + id + "\\] \\[worker_" + id + "\\] \\[file\\.cc:12\\] fn\\(\\): hello\n"},
    };
    for (const auto& c : cases) {
        seen().clear();
        (void)log2_ioctl(ctx, LOG2_SET_FLAGS, num(c.flags), 0);
        // The result is the length of the message alone, 5 for "hello", whatever prefix and line
        // end are added.
        EXPECT_EQ(log(LOG2_INFO, "t", "hello"), 5);
        ASSERT_EQ(seen().size(), 1u);
        EXPECT_TRUE(std::regex_match(seen()[0].line, std::regex(c.pattern)))
            << std::hex << c.flags << ": " << seen()[0].line;
    }
    // Without a thread name the tid_name column falls back to the bare id. This also keeps the
    // name from reaching later tests on this thread.
    os_thread_set_name(nullptr);
    seen().clear();
    (void)log2_ioctl(ctx, LOG2_SET_FLAGS, num(LOG2_F_TID_NAME), 0);
    log(LOG2_INFO, "t", "x");
    EXPECT_EQ(seen().at(0).line, "[" + id + "] x\n");
}

TEST_F(LogTest, ConsoleColoursAndShellLevel) {
    (void)log2_ioctl(ctx, LOG2_SHELL_ENABLE, num(1), 0);
    (void)log2_ioctl(ctx, LOG2_SET_LEVEL, num(LOG2_VERB), 0);
    (void)log2_ioctl(ctx, LOG2_SET_SHELL_LEVEL_NAME, "verb", 0);
    // Flags of 0x20 leave out the function prefix, so only colour codes surround the message, and
    // the reset code comes after the line end. Info lines carry no colour. The crit row needs
    // LOG2_NOEXIT, or the call would end the test process.
    struct Case {
        uint32_t level;
        uint32_t flags;
        std::string out;
    } cases[] = {
        {LOG2_CRIT | LOG2_NOEXIT, 0x20, "\033[01;07;31mm\n\033[0m"},
        {LOG2_ERR, 0x20, "\033[01;31mm\n\033[0m"},
        {LOG2_WARN, 0x20, "\033[01;33mm\n\033[0m"},
        {LOG2_NOTI, 0x20, "\033[07;37mm\n\033[0m"},
        {LOG2_INFO, 0x20, "m\n"},
        {LOG2_DBG, 0x20, "\033[36mm\n\033[0m"},
        {LOG2_VERB, 0x20, "\033[32mm\n\033[0m"},
        {LOG2_ERR, 0x00, "m\n"},
    };
    for (const auto& c : cases) {
        (void)log2_ioctl(ctx, LOG2_SET_FLAGS, num(c.flags), 0);
        CaptureStderr();
        log(c.level, "t", "m");
        EXPECT_EQ(GetCapturedStderr(), c.out) << c.level;
    }
    // The front end keeps the console at err: a warn line stays off it but
    // still reaches the other outputs.
    (void)log2_ioctl(ctx, LOG2_SET_SHELL_LEVEL_NAME, "err", 0);
    seen().clear();
    CaptureStderr();
    log(LOG2_WARN, "t", "quiet");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(seen().size(), 1u);
}

// A dropped line returns 0 and a written one its message length, which lets the test tell them
// apart without looking at the outputs.
TEST_F(LogTest, LevelFilterDropsBeforeFormatting) {
    (void)log2_ioctl(ctx, LOG2_SET_LEVEL_NAME, "info", 0);
    EXPECT_EQ(log(LOG2_DBG, "t", "hidden"), 0);
    EXPECT_EQ(log(LOG2_INFO, "t", "shown"), 5);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].line, "fn(): shown\n");

    int level = 0;
    EXPECT_EQ(log2_ioctl(ctx, LOG2_GET_LEVEL, &level, sizeof level), 0);
    EXPECT_EQ(level, LOG2_INFO);
    // Two bytes cannot hold an int, so the call refuses to fill the buffer.
    EXPECT_EQ(log2_ioctl(ctx, LOG2_GET_LEVEL, &level, 2), -1);

    // A bad name is refused by log2_set_level, but code 3 shuts the log.
    EXPECT_EQ(log2_set_level(ctx, "loud"), -1);
    EXPECT_EQ(log(LOG2_INFO, "t", "still"), 5);
    CaptureStderr();
    EXPECT_EQ(log2_ioctl(ctx, LOG2_SET_LEVEL_NAME, "loud", 0), -1);
    EXPECT_EQ(GetCapturedStderr(), "error: invalid level [loud]\n");
    // After the failed control call even an err line is dropped. Setting a valid level opens the
    // log again.
    EXPECT_EQ(log(LOG2_ERR, "t", "gone"), 0);
    EXPECT_EQ(log2_set_level(ctx, "verb"), 0);
    EXPECT_EQ(log(LOG2_VERB, "t", "back"), 4);
}

TEST_F(LogTest, UnknownControlCode) {
    CaptureStderr();
    EXPECT_EQ(log2_ioctl(ctx, 99, nullptr, 0), -1);
    EXPECT_EQ(GetCapturedStderr(), "Invalid command code=99\n");
}

TEST_F(LogTest, ErrnoTextAndErrnoKept) {
    (void)log2_ioctl(ctx, LOG2_SET_FLAGS, num(0), 0);
    // With LOG2_ERRNO the text for errno is appended to the message, so errno has to be set right
    // before the call. A value of 0 gives "ok".
    errno = ENOENT;
    log2_printf(ctx, LOG2_ERR | LOG2_ERRNO, "t", nullptr, 0, nullptr, "open x: ");
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    log2_printf(ctx, LOG2_ERR | LOG2_ERRNO, "t", nullptr, 0, nullptr, "fine: ");
    EXPECT_EQ(errno, 0);
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[0].line, std::string("open x: ") + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(seen()[1].line, "fine: ok\n");

    // Also across a filtered call, a failing output and a closed facility.
    (void)log2_ioctl(ctx, LOG2_FILE_OPEN, (dir / "no/such/dir/x.log").c_str(), 0);
    (void)log2_ioctl(ctx, LOG2_FILE_ENABLE, num(1), 0);
    // Set after the control calls, because the failed open may change errno itself. The second
    // line below then meets an enabled file output whose directory does not exist, and errno must
    // still be EBADF afterwards.
    errno = EBADF;
    log(LOG2_VERB, "t", "filtered");
    log(LOG2_ERR, "t", "kept");
    EXPECT_EQ(errno, EBADF);
}

// An empty tag is replaced by "tag", while a null tag reaches the hook as an empty string. Once
// the err hook is removed, err lines are not passed to the out hook instead.
TEST_F(LogTest, TagsAndHooksPerLevel) {
    (void)log2_ioctl(ctx, LOG2_SET_FLAGS, num(0), 0);
    log(LOG2_WARN, "", "a");
    log(LOG2_NOTI, nullptr, "b");
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[0].tag, "tag");
    EXPECT_EQ(seen()[0].level, LOG2_WARN);
    EXPECT_EQ(seen()[1].tag, "");

    // One hook alone still gets its own levels and nothing else.
    seen().clear();
    (void)log2_ioctl(ctx, LOG2_SET_ERR_HOOK, nullptr, 0);
    log(LOG2_ERR, "t", "to err hook");
    log(LOG2_INFO, "t", "to out hook");
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].line, "to out hook\n");
}

namespace {
// The hook receives no context argument, so it finds the context through this global, which the
// test has to set before it logs.
log2_ctx* g_hook_ctx = nullptr;
// 99 is a result neither call gives, so a 0 seen later proves that the hook really ran.
int g_inner_result = 99;
int g_inner_ioctl = 99;
void reentering_hook(int, const char*, const char*, int) {
    g_inner_result = log2_printf(g_hook_ctx, LOG2_ERR, "t", nullptr, 0, nullptr, "from the hook");
    g_inner_ioctl = log2_ioctl(g_hook_ctx, LOG2_SET_FLAGS, num(0), 0);
}
}  // namespace

TEST_F(LogTest, LogCallFromHookIsDroppedNotDeadlocked) {
    g_hook_ctx = ctx;
    (void)log2_ioctl(ctx, LOG2_SET_OUT_HOOK, fn(reentering_hook), 0);
    EXPECT_EQ(log(LOG2_INFO, "t", "outer"), 5);
    // Both calls made inside the hook return 0 instead of blocking, and the recent lines hold only
    // the outer record.
    EXPECT_EQ(g_inner_result, 0);
    EXPECT_EQ(g_inner_ioctl, 0);
    EXPECT_EQ(std::string(log2_recent_lines(ctx)), "fn(): outer\n");
    // The guard is per thread: another thread gets through afterwards.
    int other = -5;
    // The result is read only after the join, so no further synchronisation is needed. 5 is the
    // length of "other".
    std::thread([&] { other = log2_printf(ctx, LOG2_ERR, "t", nullptr, 0, nullptr, "other"); }).join();
    EXPECT_EQ(other, 5);
}

// Four threads write 200 lines each to one file. A torn or mixed line would fail the full match,
// and a lost one would change the count of 800. One digit for the thread and three for the line
// are enough for these ranges.
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
    auto path = dir / "mt.log";
    (void)log2_ioctl(ctx, LOG2_SET_OUT_HOOK, nullptr, 0);
    (void)log2_ioctl(ctx, LOG2_SET_ERR_HOOK, nullptr, 0);
    ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, path.c_str(), 0), 0);
    (void)log2_ioctl(ctx, LOG2_FILE_ENABLE, num(1), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                log2_printf(ctx, LOG2_INFO, "mt", nullptr, 0, nullptr, "thread %d line %03d end", t, i);
        });
    for (auto& th : threads) th.join();
    auto lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 800u);
    std::regex whole(".* mt thread \\d line \\d{3} end");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

// Each record is 26 bytes with its line end. Thirty-nine of them make 1014 bytes and a fortieth
// would make 1040, so the limits of 1024 and 994 leave room for exactly 39 whole lines.
TEST_F(LogTest, RecentLinesKeepWholeNewestLines) {
    (void)log2_ioctl(ctx, LOG2_SET_FLAGS, num(0), 0);
    EXPECT_STREQ(log2_recent_lines(ctx), "");
    for (int i = 0; i < 100; ++i) log2_printf(ctx, LOG2_INFO, "t", nullptr, 0, nullptr, "line %03d xxxxxxxxxxxxxxxx", i);
    std::string recent = log2_recent_lines(ctx);
    EXPECT_LE(recent.size(), 1024u);
    EXPECT_GT(recent.size(), 1024u - 30);
    EXPECT_EQ(recent.rfind("line 099 xxxxxxxxxxxxxxxx\n"), recent.size() - 26);
    EXPECT_EQ(recent.find("line "), 0u);  // starts at a line boundary

    // A message larger than the whole buffer pushes out everything before it and is cut to 1023
    // characters, so that the line end still fits in 1024.
    std::string big(3000, 'b');
    log(LOG2_INFO, "t", big.c_str());
    recent = log2_recent_lines(ctx);
    EXPECT_EQ(recent, std::string(1023, 'b') + "\n");
}

// Each case runs in a child process. Exit code 7 means that the log call returned, and 1 that the
// log itself ended the process.
TEST(LogCrit, EndsProcessUnlessNoExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint32_t level;
        bool exits;
    } cases[] = {
        {LOG2_CRIT, true},
        {LOG2_CRIT | LOG2_ERRNO, true},
        {LOG2_CRIT | LOG2_NOEXIT, false},
        {LOG2_CRIT | LOG2_BSV_ONLY, false},
        {LOG2_ERR, false},
    };
    for (const auto& c : cases) {
        auto call = [&] {
            log2_ctx* ctx = log2_create();
            (void)log2_ioctl(ctx, LOG2_SET_FLAGS, num(0), 0);
            log2_printf(ctx, c.level, "t", nullptr, 0, nullptr, "the end");
            std::exit(7);
        };
        // For LOG2_BSV_ONLY the expected text is empty, which matches any output, so only the exit
        // code is checked there.
        EXPECT_EXIT(call(), testing::ExitedWithCode(c.exits ? 1 : 7), c.level & LOG2_BSV_ONLY ? "" : "the end")
            << std::hex << c.level;
    }
}

TEST(LogCrit, StaysFatalWhenFilteredAndReachesFileFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs in a re-executed child, so the name must not
    // depend on the process.
    auto path = std::filesystem::temp_directory_path() / "qzlog_crit_test.log";
    // In the threadsafe style the child runs the test again from its start, so this line runs
    // there too, before the record is written. The parent reads the file only after the child has
    // ended.
    std::filesystem::remove(path);
    EXPECT_EXIT(
        {
            log2_ctx* ctx = log2_create();
            (void)log2_ioctl(ctx, LOG2_SHELL_ENABLE, num(0), 0);
            (void)log2_ioctl(ctx, LOG2_FILE_OPEN, path.c_str(), 0);
            (void)log2_ioctl(ctx, LOG2_FILE_ENABLE, num(1), 0);
            log2_printf(ctx, LOG2_CRIT, "t", nullptr, 0, nullptr, "written first");
            std::exit(7);
        },
        testing::ExitedWithCode(1), "");
    // The console is off in the child, so the file alone can show that the record was written
    // before the exit.
    EXPECT_NE(read_file(path).find("CRIT "), std::string::npos);
    EXPECT_NE(read_file(path).find("written first\n"), std::string::npos);
    std::filesystem::remove(path);

    // Level -1 filters out even crit lines, yet the call must still end the process with 1.
    // Reaching the last line would give 7.
    EXPECT_EXIT(
        {
            log2_ctx* ctx = log2_create();
            (void)log2_ioctl(ctx, LOG2_SET_LEVEL, num(-1), 0);
            log2_printf(ctx, LOG2_CRIT, "t", nullptr, 0, nullptr, "hidden");
            std::exit(7);
        },
        testing::ExitedWithCode(1), "");
}

// A null context means the default one, shared by the whole process, so it is closed in a child to
// keep it open for other tests. Exit code 3 stands for all three results at once: 4 for "open"
// before closing, then -1 for both the log call and the control call. Any other outcome gives 4.
TEST(LogDefault, CloseShutsTheFacilityOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            (void)log2_ioctl(nullptr, LOG2_SHELL_ENABLE, num(0), 0);
            int before = LOGI("t", "open");
            log2_close(nullptr);
            log2_close(nullptr);
            int after = LOGE("t", "closed");
            int ctl = log2_ioctl(nullptr, LOG2_SET_LEVEL, num(7), 0);
            std::exit(before == 4 && after == -1 && ctl == -1 ? 3 : 4);
        },
        testing::ExitedWithCode(3), "");
}
