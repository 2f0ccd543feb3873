/*
 * Feeds operand lists to dd_parse_args and checks the result code, the filled dd_opt and the
 * printed text. A small helper gives the parser writable arguments, a new dd_opt and two temporary
 * streams, then returns everything in one value, so no state carries over between calls. Mistakes
 * of form come back as a usage result. Malformed numbers and unknown flag items end the process
 * instead, so those cases run as death tests that match the exit status and message.
 */
#include "args.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct parsed {
    args_result result;
    dd_opt opt;
    std::string out, err;
};

// Takes over the stream: it is closed here, so the caller must not touch f afterwards.
std::string slurp(std::FILE* f) {
    // The parser's writes leave the position at the end, so without the rewind the read would
    // return nothing.
    std::rewind(f);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// args is taken by value because argv needs writable char pointers; they stay valid only while
// args is alive and unmodified. The list holds operands alone, with no program name in front.
// Tests read opt after this returns, so text kept there has to outlive args.
parsed parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    parsed p;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    p.result = dd_parse_args(argv, p.opt, out, err);
    p.out = slurp(out);
    p.err = slurp(err);
    return p;
}

}  // namespace

// The version goes to out and the usage text to err, which is why parse keeps the two streams
// apart. Adding a single operand to -v turns the request into a usage error.
TEST(Args, VersionOnlyAlone) {
    auto p = parse({"-v"});
    EXPECT_EQ(p.result, args_result::version);
    EXPECT_EQ(p.out, "1.7.7.0\n");
    p = parse({"-v", "if=x"});
    EXPECT_EQ(p.result, args_result::usage);
    EXPECT_NE(p.err.find("usage: qzdd"), std::string::npos);
    EXPECT_NE(p.err.find("bs_count=[1-4096]"), std::string::npos);
    EXPECT_NE(p.err.find("diff_max_count=[1-8192]"), std::string::npos);
}

TEST(Args, UsageErrors) {
    // In order: no equals sign, an unknown operand, a pair with its second number absent, a hash
    // list with no known name, an unknown mode, and a name in the wrong case. The parser returns
    // for these, so no death test is needed.
    for (const char* bad : {"if", "bogus=1", "cool_down=30", "hash_mode=crc32", "diff_mode=words", "IF=x"}) {
        EXPECT_EQ(parse({bad}).result, args_result::usage) << bad;
    }
}

TEST(Args, BlockSizesAndCounts) {
    // A bare suffix counts in powers of 1024 and an added B in powers of 1000: 1M is 1048576, 1MB
    // is 1000000. A fraction is fine when it gives whole bytes, as 1.5k gives 1536, and b stands
    // for 512, so 3b is 1536. Without a size operand both block sizes are 2097152. bs sets both
    // sizes, yet ibs=2 after bs=8 changes only the input side.
    struct Case {
        std::vector<std::string> args;
        int32_t ibs, obs;
        int64_t count, skip, seek;
    } cases[] = {
        {{"bs=1M"}, 1048576, 1048576, 0, 0, 0},
        {{"bs=1MB"}, 1000000, 1000000, 0, 0, 0},
        {{"bs=1.5k"}, 1536, 1536, 0, 0, 0},
        {{"bs=2.50k"}, 2560, 2560, 0, 0, 0},
        {{"bs=2147483647", "count=0"}, 2147483647, 2147483647, 0, 0, 0},
        {{"skip=9223372036854775807", "seek=8P"}, 2097152, 2097152, 0, 9223372036854775807, 9007199254740992},
        {{"ibs=4", "obs=6"}, 4, 6, 0, 0, 0},
        {{"bs=8", "ibs=2"}, 2, 8, 0, 0, 0},
        {{"count=2kB", "skip=3b", "seek=7"}, 2097152, 2097152, 2000, 1536, 7},
        {{"if=a", "--", "of=b"}, 2097152, 2097152, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto p = parse(c.args);
        // Stops the whole test at the first refused row, since comparing its fields would mean
        // little.
        ASSERT_EQ(p.result, args_result::ok) << c.args[0];
        EXPECT_EQ(p.opt.ibs, c.ibs) << c.args[0];
        EXPECT_EQ(p.opt.obs, c.obs) << c.args[0];
        EXPECT_EQ(p.opt.count, c.count) << c.args[0];
        EXPECT_EQ(p.opt.skip, c.skip) << c.args[0];
        EXPECT_EQ(p.opt.seek, c.seek) << c.args[0];
    }
    // count is 0 both for count=0 and when the operand is absent; only this flag tells the two
    // apart.
    EXPECT_TRUE(parse({"count=2"}).opt.flags & DD_F_COUNT);
    EXPECT_TRUE(parse({"count=0"}).opt.flags & DD_F_COUNT);
    EXPECT_FALSE(parse({"bs=2"}).opt.flags & DD_F_COUNT);
}

TEST(Args, FlagListsAddBits) {
    // Bits in set must be on and bits in clear must be off; the rest go unchecked. Items add up
    // within one list and across repeated operands, as with conv=resume followed by conv=fsync.
    struct Case {
        std::vector<std::string> args;
        uint32_t set, clear;
    } cases[] = {
        {{"conv=notrunc,sync"}, DD_F_NOTRUNC | DD_F_SYNC, 0},
        {{"conv=resume", "conv=fsync"}, DD_F_RESUME | DD_F_FSYNC, 0},
        {{"iflag=file,direct"}, DD_F_IDIRECT, DD_F_IIMAGE},
        {{"oflag=file"}, 0, DD_F_OIMAGE},
        {{"oflag=seek_bytes,direct"}, DD_F_SEEK_BYTES | DD_F_ODIRECT | DD_F_OIMAGE, 0},
        {{"status=md5,sha1"}, DD_F_STATUS_MD5 | DD_F_STATUS_SHA1, 0},
        {{"status=noxfer"}, DD_F_STATUS_NOXFER, DD_F_STATUS_NONE},
        {{"offset=10"}, DD_F_SKIP_BYTES | DD_F_SEEK_BYTES, 0},
        {{"conv=cal_one_task,cal_force_local,bad_read,off_blocks"},
         DD_F_CAL_ONE_TASK | DD_F_CAL_FORCE_LOCAL | DD_F_BAD_READ | DD_F_OFF_BLOCKS, 0},
        {{"conv=notrunc,force"}, DD_F_NOTRUNC | DD_F_FORCE, DD_F_SKIP_BYTES},
        {{"conv=verify"}, DD_F_VERIFY, 0},
        // GNU dd's "progress" is the default line here: accepted, no bit.
        {{"status=progress"}, 0, DD_F_STATUS_NONE | DD_F_STATUS_NOXFER},
        {{"status=progress,md5"}, DD_F_STATUS_MD5, DD_F_STATUS_NONE},
    };
    for (const auto& c : cases) {
        auto p = parse(c.args);
        ASSERT_EQ(p.result, args_result::ok) << c.args[0];
        // Comparing with the full mask demands each listed bit; a plain truth test would pass with
        // just one of them.
        EXPECT_EQ(p.opt.flags & c.set, c.set) << c.args[0];
        EXPECT_EQ(p.opt.flags & c.clear, 0u) << c.args[0];
    }
}

TEST(Args, UnknownFlagItemEndsTheProcess) {
    // The pattern is matched against the child's real stderr, not the temporary err stream, which
    // is never read back because the process exits inside parse.
    EXPECT_EXIT((void)parse({"conv=sync,bogus"}), ::testing::ExitedWithCode(1), "invalid arg \\[bogus\\] in \\[conv\\]");
}

TEST(Args, JobKinds) {
    auto p = parse({"diff_mode=bs", "mbs=4096"});
    EXPECT_EQ(p.opt.mode, DD_MODE_DIFF_AUTO);
    EXPECT_EQ(p.opt.diff_unit, 4);
    EXPECT_EQ(p.opt.mbs, 4096);
    EXPECT_EQ(p.opt.diff_max_count, 8);
    // Order matters: diff_mode loads its own mbs of 65536 and overwrites the earlier 4096, whereas
    // the same operand placed after it, as above, survives.
    p = parse({"mbs=4096", "diff_mode=bs"});
    EXPECT_EQ(p.opt.mbs, 65536);
    EXPECT_EQ(p.opt.bs_count, 1024);
    p = parse({"diff_mode=bin"});
    EXPECT_EQ(p.opt.mode, DD_MODE_DIFF_BIN);
    EXPECT_EQ(p.opt.diff_unit, 2);

    // Zero is raised to 1 here, unlike diff_max_count=0 below, which stays 0.
    for (const char* v : {"bs_count=0", "bs_count=1"}) EXPECT_EQ(parse({v}).opt.bs_count, 1) << v;

    // The value is read as hexadecimal with or without 0x and in either letter case, so 100 means
    // 256, one past the largest byte.
    p = parse({"clear_mode=100"});
    EXPECT_EQ(p.opt.mode, DD_MODE_CLEAR);
    EXPECT_EQ(p.opt.clear_fill, 0x100);
    EXPECT_EQ(parse({"clear_mode=ff"}).opt.clear_fill, 0xff);
    EXPECT_EQ(parse({"clear_mode=0x1f"}).opt.clear_fill, 0x1f);
    EXPECT_EQ(parse({"clear_mode=FE"}).opt.clear_fill, 0xfe);
    EXPECT_EQ(parse({"clear_mode=0"}).opt.clear_fill, 0);

    p = parse({"hash_mode=md5,sha256"});
    EXPECT_EQ(p.opt.mode, DD_MODE_HASH);
    EXPECT_EQ(p.opt.hash_algos, 0x1 | 0x10);
    EXPECT_EQ(p.opt.bs_count, 32);
    // An unknown name beside a known one is dropped, while crc32 alone is a usage error.
    EXPECT_EQ(parse({"hash_mode=md5,crc32"}).opt.hash_algos, 0x1);

    p = parse({"sync_mode=auto"});
    EXPECT_EQ(p.opt.mode, DD_MODE_SYNC);
    EXPECT_EQ(p.opt.mbs, 65536);
    EXPECT_EQ(parse({"bcount_mode=u8"}).opt.mode, DD_MODE_BCOUNT);
    EXPECT_EQ(parse({"diff_max_count=0"}).opt.diff_max_count, 0);
}

TEST(Args, RetryCoolDownAndTexts) {
    // retry_mode becomes 1 when a timeout accompanies retry_open and 2 when retry_open stands
    // alone.
    auto p = parse({"retry_open=3", "retry_timeout_minutes=2"});
    EXPECT_EQ(p.opt.retry_mode, 1);
    EXPECT_EQ(p.opt.retry_open, 3);
    EXPECT_EQ(p.opt.retry_timeout_minutes, 2);
    EXPECT_EQ(parse({"retry_open=3"}).opt.retry_mode, 2);

    // Minutes are stored as milliseconds, so 30-5 gives 1800000 of work and 300000 of rest. An
    // underscore separates the pair just as well.
    p = parse({"cool_down=30-5"});
    EXPECT_EQ(p.opt.cool_down_work_ms, 30 * 60000);
    EXPECT_EQ(p.opt.cool_down_rest_ms, 5 * 60000);
    EXPECT_EQ(parse({"cool_down=2_1"}).opt.cool_down_rest_ms, 60000);

    // The 40 characters given are cut to the first 32, and the result must still be
    // null-terminated for the string comparison.
    p = parse({"bad_fill_str=0123456789012345678901234567890123456789", "disable_os_hibernate=0"});
    EXPECT_STREQ(p.opt.bad_fill_str, "01234567890123456789012345678901");
    EXPECT_EQ(p.opt.disable_os_hibernate, 0);
    EXPECT_EQ(parse({"bad_retry_count=7"}).opt.bad_retry_count, 7);

    // An empty of= is accepted and kept as an empty string, whereas an empty hash_log= is refused
    // as usage.
    p = parse({"if=qzp://u:p@h/x", "of=", "proxy=corp", "proxy_url=socks5://h:1080"});
    EXPECT_EQ(*p.opt.in, "qzp://u:p@h/x");
    EXPECT_EQ(*p.opt.out, "");
    EXPECT_EQ(*p.opt.proxy, "corp");
    EXPECT_EQ(*p.opt.proxy_url, "socks5://h:1080");
}

// A value that is not a number of the operand's kind ends the process with
// status 1 and names the operand and the value; it is never read as 0 (which
// used to truncate the target for count=abc and wipe with zeros for
// clear_mode=zz). A well-formed number past the field's range names the
// limit.
TEST(Args, MalformedNumbersEndTheProcess) {
    // Some rows are well-formed but do not fit: 4G is 4294967296, above 2147483647, and 16E is
    // 2^64. Others break a finer rule: 1.3k is 1331.2 bytes, not a whole number, and retry_open
    // takes no suffix. The clear_mode limit is printed in hexadecimal too, so 101 is 257 against a
    // limit of 256.
    struct Case {
        const char* arg;
        const char* message;  // regular expression
    } cases[] = {
        {"count=abc", "invalid number \\[abc\\] in \\[count\\]"},
        {"count=1x", "invalid number \\[1x\\] in \\[count\\]"},
        {"count=1e30", "invalid number \\[1e30\\] in \\[count\\]"},
        {"count=99999999999999999999", "invalid number \\[99999999999999999999\\] in \\[count\\]"},
        {"count=", "invalid number \\[\\] in \\[count\\]"},
        {"count=+1", "invalid number \\[\\+1\\] in \\[count\\]"},
        {"count= 1", "invalid number \\[ 1\\] in \\[count\\]"},
        {"seek=abc", "invalid number \\[abc\\] in \\[seek\\]"},
        {"seek=1e30", "invalid number \\[1e30\\] in \\[seek\\]"},
        {"seek=16E", "invalid number \\[16E\\] in \\[seek\\]"},
        {"seek=9223372036854775808", "in \\[seek\\] \\(at most 9223372036854775807\\)"},
        {"skip=-1", "invalid number \\[-1\\] in \\[skip\\]"},
        {"offset=1.3k", "invalid number \\[1.3k\\] in \\[offset\\]"},
        {"bs=1m", "invalid number \\[1m\\] in \\[bs\\]"},
        {"bs=4G", "invalid number \\[4G\\] in \\[bs\\] \\(at most 2147483647\\)"},
        {"ibs=0x10", "invalid number \\[0x10\\] in \\[ibs\\]"},
        {"obs=1.", "invalid number \\[1.\\] in \\[obs\\]"},
        {"mbs=-4", "invalid number \\[-4\\] in \\[mbs\\]"},
        {"retry_open=1k", "invalid number \\[1k\\] in \\[retry_open\\]"},
        {"bad_skip_sectors=8.0", "invalid number \\[8.0\\] in \\[bad_skip_sectors\\]"},
        {"bad_retry_count=x7", "invalid number \\[x7\\] in \\[bad_retry_count\\]"},
        {"retry_timeout_minutes=2147483648", "in \\[retry_timeout_minutes\\] \\(at most 2147483647\\)"},
        {"retry_delay_seconds=-1", "invalid number \\[-1\\] in \\[retry_delay_seconds\\]"},
        {"disable_os_hibernate=256", "in \\[disable_os_hibernate\\] \\(at most 255\\)"},
        {"disable_pack_transport=yes", "invalid number \\[yes\\] in \\[disable_pack_transport\\]"},
        {"cool_down=30-x", "invalid number \\[30-x\\] in \\[cool_down\\]"},
        {"cool_down=-5-3", "invalid number \\[-5-3\\] in \\[cool_down\\]"},
        {"bs_count=-1", "invalid number \\[-1\\] in \\[bs_count\\]"},
        {"clear_mode=zz", "invalid number \\[zz\\] in \\[clear_mode\\]"},
        {"clear_mode=g", "invalid number \\[g\\] in \\[clear_mode\\]"},
        {"clear_mode=4x", "invalid number \\[4x\\] in \\[clear_mode\\]"},
        {"clear_mode=", "invalid number \\[\\] in \\[clear_mode\\]"},
        {"clear_mode=101", "invalid number \\[101\\] in \\[clear_mode\\] \\(at most 100\\)"},
        // 2^32 would wrap to 0 in the 32-bit field: zeros instead of a refusal.
        {"clear_mode=100000000", "in \\[clear_mode\\] \\(at most 100\\)"},
        {"diff_max_count=-5", "invalid number \\[-5\\] in \\[diff_max_count\\]"},
    };
    // In this style each child starts the test binary afresh and runs this test again up to its
    // own death test, rather than continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : cases) {
        // Valid operands on both sides show that the message names the faulty one, wherever it
        // stands in the list.
        EXPECT_EXIT((void)parse({"if=a", c.arg, "of=b"}), ::testing::ExitedWithCode(1), c.message) << c.arg;
    }
}

TEST(Args, JsonStatusAndHashLogHaveFieldsOfTheirOwn) {
    auto p = parse({"status=json,sha1", "hash_log=/tmp/x.md5"});
    ASSERT_EQ(p.result, args_result::ok);
    EXPECT_TRUE(p.opt.status_json);
    EXPECT_EQ(p.opt.flags & DD_F_STATUS_SHA1, DD_F_STATUS_SHA1);
    // "json" is no flag bit: the status bits above md5/sha1 belong to the engine.
    EXPECT_EQ(p.opt.flags & (DD_F_OBUF | DD_F_COUNT | DD_F_STOP), 0u);
    EXPECT_EQ(p.opt.hash_log, "/tmp/x.md5");
    EXPECT_FALSE(parse({"status=md5"}).opt.status_json);
    // Without the operand hash_log stays unset, which differs from holding an empty string.
    EXPECT_FALSE(parse({"if=a"}).opt.hash_log);
    EXPECT_EQ(parse({"hash_log="}).result, args_result::usage);
}
