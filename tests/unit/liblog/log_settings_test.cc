// Settings from INI sections and the environment.
#include <stdlib.h>

#include "liblog/log_ini.h"
#include "log_test_util.h"

using namespace logtest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
const std::string kIni = std::string(QZ_TEST_DATA) + "/log/qzdd.ini";
}

TEST_F(LogTest, IniFileSectionAndSuffix) {
    struct Case {
        const char* suffix;
        int level;
        uint32_t flags;
    } cases[] = {
        {nullptr, LOG2_INFO, 0x23},
        {"cli", LOG2_CRIT, 0x04},
        {"none", LOG2_DBG, 0x04},  // no such section: nothing changes
    };
    for (const auto& c : cases) {
        (void)log2_set_level(ctx, "dbg");
        (void)log2_ioctl(ctx, LOG2_SET_FLAGS, num(0x04), 0);
        EXPECT_EQ(log2_init_ctx(ctx, "ini_file", kIni.c_str(), c.suffix), ctx);
        EXPECT_EQ(ctx->level, c.level) << (c.suffix ? c.suffix : "log");
        EXPECT_EQ(ctx->flags, c.flags) << (c.suffix ? c.suffix : "log");
    }
    // A missing file or an unknown type changes nothing either.
    EXPECT_EQ(log2_init_ctx(ctx, "ini_file", (dir / "absent.ini").c_str(), nullptr), ctx);
    EXPECT_EQ(log2_init_ctx(ctx, "json", "{}", nullptr), ctx);
    EXPECT_EQ(ctx->level, LOG2_DBG);
}

TEST_F(LogTest, IniTextKeys) {
    std::string text = "[log]\nlevel=\nflags=func\nfile_dir=" + dir.string() +
                       "\nfile=k.log\nfile_size=4k\nkey=s3cret-value\n";
    EXPECT_EQ(log2_init_ctx(ctx, "ini_str", text.c_str(), nullptr), ctx);
    EXPECT_EQ(ctx->level, LOG2_DBG);  // empty value ignored
    EXPECT_TRUE(ctx->file_on);
    EXPECT_EQ(ctx->file.path, (dir / "k.log").string());
    EXPECT_EQ(ctx->file.max_size, 4096);
    EXPECT_EQ(ctx->file.key, "s3cret-value");
    log(LOG2_INFO, "t", "to file");
    EXPECT_NE(read_file(dir / "k.log").find("fn(): to file\n"), std::string::npos);

    // Too small a size is refused with a warn line; bad modes are reported.
    seen().clear();
    CaptureStderr();
    log2_init_ctx(ctx, "ini_str", "[log]\nfile_size=1000\nfile_mode=x\n", nullptr);
    EXPECT_EQ(GetCapturedStderr(), "mode x err\n");
    EXPECT_EQ(ctx->file.max_size, 4096);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].level, LOG2_WARN);
    EXPECT_EQ(seen()[0].tag, "tag");
    EXPECT_EQ(seen()[0].line, "apply_section(): log2_ioctl log.file_size=1000 (must>=2048 error)\n");
}

TEST_F(LogTest, DiagnosticsNeverShowTheKey) {
    const char* text = "[log]\ndebug=1\nlevel=warn\nkey=s3cret-value\n";
    CaptureStderr();
    log2_init_ctx(ctx, "ini_str", text, nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("log.level=warn\n"), std::string::npos) << err;
    EXPECT_NE(err.find("log.key=_\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

TEST_F(LogTest, EnvironmentLevelAndDiagnostics) {
    setenv("QZ_LOG_LEVEL", "warn", 1);
    EXPECT_EQ(log2_set_level_from_env(ctx), 0);
    EXPECT_EQ(ctx->level, LOG2_WARN);
    EXPECT_EQ(ctx->shell_level, LOG2_WARN);
    setenv("QZ_LOG_LEVEL", "chatty", 1);
    CaptureStderr();
    EXPECT_EQ(log2_set_level_from_env(ctx), -1);
    EXPECT_NE(GetCapturedStderr().find("QZ_LOG_LEVEL=chatty"), std::string::npos);
    EXPECT_EQ(ctx->level, LOG2_WARN);
    unsetenv("QZ_LOG_LEVEL");
    EXPECT_EQ(log2_set_level_from_env(ctx), 1);

    setenv("QZ_LOG_DBG", "1", 1);
    CaptureStderr();
    log2_init_ctx(ctx, "ini_file", kIni.c_str(), nullptr);
    std::string err = GetCapturedStderr();
    unsetenv("QZ_LOG_DBG");
    EXPECT_NE(err.find("conf=[" + kIni + "]\n"), std::string::npos) << err;
    EXPECT_NE(err.find("log_flags_2_int=time|tid 0x23\n"), std::string::npos) << err;
}

TEST(LogDefault, InitImpFillsTheDefaultContext) {
    log2_ctx* ctx = log2_init_imp("ini_str", "[log_t]\nlevel=noti\n", "t");
    ASSERT_NE(ctx, nullptr);
    int level = 0;
    (void)log2_ioctl(nullptr, LOG2_GET_LEVEL, &level, sizeof level);
    EXPECT_EQ(level, LOG2_NOTI);
    EXPECT_EQ(log2_set_level(nullptr, "dbg"), 0);
}
