// The log file sink: record layout, size cap, recreation, old-file limit
// and name expansion.
#include <unistd.h>

#include <regex>

#include "liblog/log_ini.h"
#include "log_test_util.h"

using namespace logtest;
namespace fs = std::filesystem;

namespace {

// Adds a file sink to the log fixture. Opening a file and enabling the output are separate control
// calls, and records reach the file only after both.
class LogFileTest : public LogTest {
protected:
    fs::path open_file(const char* name = "app.log") {
        fs::path p = dir / name;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a path.
        EXPECT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, p.c_str(), 0), 0);
        (void)log2_ioctl(ctx, LOG2_FILE_ENABLE, num(1), 0);
        return p;
    }
};

}  // namespace

TEST_F(LogFileTest, RecordLayout) {
    auto path = open_file();
    (void)log2_ioctl(ctx, LOG2_SET_FLAGS, num(LOG2_F_FUNC | LOG2_F_TIME | LOG2_F_TID), 0);
    log(LOG2_WARN, "mytag", "hello");
    log(LOG2_DBG, "", "second");
    auto lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    // The file carries its own prefix and the message without the console's
    // time and thread columns.
    std::string pid = std::to_string(getpid());
    // The file's own time has a date and microseconds, whatever time flag is set. The level is
    // padded to five characters, hence two blanks after WARN and one after DEBUG.
    std::string head = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} ";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + "WARN  " + pid + " --- \\[\\d+\\] mytag fn\\(\\): hello")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + "DEBUG " + pid + " --- \\[\\d+\\] tag fn\\(\\): second")))
        << lines[1];
}

// Control characters in a message's arguments (a device name with a line
// end, a terminal escape) are escaped in every output, so a record can
// never forge another one; the record's own line end stays.
TEST_F(LogFileTest, ControlCharactersInArgumentsCannotForgeRecords) {
    auto path = open_file();
    (void)log2_ioctl(ctx, LOG2_SHELL_ENABLE, num(1), 0);
    (void)log2_ioctl(ctx, LOG2_SET_SHELL_LEVEL_NAME, "verb", 0);
    testing::internal::CaptureStderr();
    // The line end inside the argument must come out as a backslash and an n, while the one
    // closing the format still ends the record. If the first got through raw, the file would hold
    // three lines instead of two.
    log2_printf(ctx, LOG2_INFO, "t", "f.cc", 1, "fn", "open [%s]\n", "x\n2026-01-01 forged line\x1b[2J");
    log(LOG2_WARN, "t", "no line end\r");
    const std::string console = testing::internal::GetCapturedStderr();
    auto lines = split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 2u) << read_file(path);
    EXPECT_TRUE(lines[0].ends_with("fn(): open [x\\n2026-01-01 forged line\\x1b[2J]")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("fn(): no line end\\r")) << lines[1];
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[0].line, "fn(): open [x\\n2026-01-01 forged line\\x1b[2J]\n");
    // Looks for the raw clear-screen sequence alone, since the console's own colour codes also
    // begin with an escape character.
    EXPECT_EQ(console.find("\x1b[2J"), std::string::npos) << console;
    EXPECT_NE(console.find("forged line\\x1b[2J]\n"), std::string::npos) << console;
}

TEST_F(LogFileTest, ModeWriteTruncatesAppendKeeps) {
    fs::path p = dir / "m.log";
    std::ofstream(p) << "old line\n";
    ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, p.c_str(), 0), 0);
    // By default, opening truncates the file at once, before any record is written.
    EXPECT_EQ(read_file(p), "");
    (void)log2_ioctl(ctx, LOG2_FILE_ENABLE, num(1), 0);
    log(LOG2_INFO, "t", "one");

    // The new mode applies from the next open, so the file is opened again. The output stays
    // enabled across both steps, which is why "two" needs no further enable call.
    ASSERT_EQ(log2_init_ctx(ctx, "ini_str", "[log]\nfile_mode=a\n", nullptr), ctx);
    ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, p.c_str(), 0), 0);
    log(LOG2_INFO, "t", "two");
    auto lines = split_lines(read_file(p));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("one"), std::string::npos);
    EXPECT_NE(lines[1].find("two"), std::string::npos);
}

TEST_F(LogFileTest, SizeCapKeepsNewestHalfFromLineBoundary) {
    auto path = open_file();
    (void)log2_ioctl(ctx, LOG2_FILE_MAX_SIZE, num(100), 0);  // raised to the 1024 minimum
    EXPECT_EQ(ctx->file.max_size, 1024);
    (void)log2_ioctl(ctx, LOG2_FILE_MAX_SIZE, num(4096), 0);
    int shrinks = 0;
    uintmax_t last = 0;
    for (int i = 0; i < 400; ++i) {
        // The tail grows from 0 to 36 characters and starts over, so record lengths vary and the
        // cut does not keep falling at the same place in a record.
        log2_printf(ctx, LOG2_INFO, "t", nullptr, 0, nullptr, "record %04d %.*s", i, i % 37, "abcdefghijklmnopqrstuvwxyz0123456789.");
        uintmax_t size = fs::file_size(path);
        ASSERT_LT(size, 4096u);
        // A smaller file than after the previous record means that old records were cut away,
        // which must leave less than half of the 4096 byte cap.
        if (size < last) {
            ++shrinks;
            EXPECT_LT(size, 2048u);
        }
        last = size;
    }
    EXPECT_GT(shrinks, 3);
    auto lines = split_lines(read_file(path));
    ASSERT_FALSE(lines.empty());
    // Whole records only, consecutive, ending with the newest.
    std::regex rec("\\d{4}-.* t record (\\d{4}) [a-z0-9.]*");
    // -1 until the first surviving record sets the count. From there each number must follow the
    // last one, and ending at 400 shows that record 0399 is still there.
    int expect = -1;
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, rec)) << l;
        int n = std::stoi(m[1]);
        if (expect >= 0) {
            EXPECT_EQ(n, expect);
        }
        expect = n + 1;
    }
    EXPECT_EQ(expect, 400);
}

TEST_F(LogFileTest, DeletedFileIsRecreated) {
    auto path = open_file();
    log(LOG2_INFO, "t", "before");
    // On Unix a file removed while open can still be written to, and those records would vanish
    // with it. The sink has to notice that the name is gone.
    ASSERT_TRUE(fs::remove(path));
    log(LOG2_INFO, "t", "after");
    auto text = read_file(path);
    EXPECT_EQ(text.find("before"), std::string::npos);
    EXPECT_NE(text.find("fn(): after\n"), std::string::npos);
}

TEST_F(LogFileTest, NameFromEnvironmentAndDirectory) {
    setenv("QZ_LOGTEST_ID", "42", 1);
    unsetenv("QZ_LOGTEST_NONE");
    ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_DIR, dir.c_str(), 0), 0);
    ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, "run_${QZ_LOGTEST_ID}_$QZ_LOGTEST_ID.log", 0), 0);
    EXPECT_EQ(ctx->file.path, (dir / "run_42_42.log").string());
    // Each variable becomes "?*", at least one character, so the pattern also fits files named
    // with other values of it.
    EXPECT_EQ(ctx->file.pattern, "run_?*_?*.log");

    // An unset variable stays in the name, and says so on the err level.
    ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, "sub/../x_${QZ_LOGTEST_NONE}.log", 0), 0);
    EXPECT_TRUE(fs::exists(dir / "x_${QZ_LOGTEST_NONE}.log"));
    ASSERT_FALSE(seen().empty());
    EXPECT_EQ(seen().back().level, LOG2_ERR);
    EXPECT_NE(seen().back().line.find("QZ_LOGTEST_NONE"), std::string::npos);
}

TEST_F(LogFileTest, KeepsTheNewestFiles) {
    for (const char* name : {"qz_1.log", "qz_2.log", "qz_3.log", "qz_4.log", "qz_5.log", "other.txt"})
        std::ofstream(dir / name) << "x\n";
    setenv("QZ_LOGTEST_ID", "6", 1);
    ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_DIR, dir.c_str(), 0), 0);
    // The name gives the pattern "qz_?*.log", which other.txt does not match, so it is left alone.
    // The limit of 3 includes the file just opened.
    ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, "qz_${QZ_LOGTEST_ID}.log", 0), 0);
    ASSERT_EQ(log2_ioctl(ctx, LOG2_FILE_MAX_NUM, num(3), 0), 0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"other.txt", "qz_4.log", "qz_5.log", "qz_6.log"}));
}

TEST_F(LogFileTest, UnopenableFileFails) {
    // Missing parent directories are not created, so the open fails.
    EXPECT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, (dir / "missing/dir/a.log").c_str(), 0), -1);
    (void)log2_ioctl(ctx, LOG2_FILE_ENABLE, num(1), 0);
    EXPECT_EQ(log(LOG2_INFO, "t", "nowhere"), 7);  // the call itself still works
    testing::internal::CaptureStderr();
    // This directory exists, so it is the .pcap name that gets refused, with a message on stderr.
    EXPECT_EQ(log2_ioctl(ctx, LOG2_FILE_OPEN, (dir / "records.pcap").c_str(), 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not supported"), std::string::npos);
}
