// The client's file status, time and range calls against a real qzsd on
// loopback, as the current server and as a server before 1.5.3 (short stat
// replies, times in whole seconds).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/server.h"
#include "libblock/block.h"
#include "libqzsd/qzsd_cli.h"

namespace {

namespace fs = std::filesystem;

class ClientFiles : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qzsd_files_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ + "/root");
        std::ofstream(dir_ + "/root/f.bin", std::ios::binary) << std::string(12345, 'x');
        const int port = qztest::free_port();
        server_ = std::make_unique<qztest::server>(
            std::vector<std::string>{QZSD_BIN, "--root", dir_ + "/root", "--listen",
                                     "127.0.0.1:" + std::to_string(port), "--present-version", GetParam()},
            port, dir_ + "/qzsd.out");
        ASSERT_TRUE(server_->up) << "qzsd did not start";
        ASSERT_EQ(qzsd_cli_init(), 0);
        ctx_ = qzsd_cli_connect("qzp://127.0.0.1:" + std::to_string(port) + "/", nullptr, true, &err_);
        ASSERT_NE(ctx_, nullptr) << vperror_text(&err_);
        file_ = qzsd_cli_open(ctx_.get(), "/f.bin", BD_O_RDWR);
        ASSERT_NE(file_, nullptr) << qzsd_cli_strerror(ctx_.get());
    }
    void TearDown() override {
        if (ctx_) (void)qzsd_cli_exit(std::move(ctx_), true);
        server_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool long_form() const { return std::string(GetParam()) != "1.5.2"; }

    std::string dir_;
    std::unique_ptr<qztest::server> server_;
    vperror err_;
    qzsd_cli_ptr ctx_;
    qzsd_file* file_ = nullptr;
};

// The status says what stat(2) says of the served file; the long form adds
// the nanoseconds and the inode fields, the short one leaves them 0.
TEST_P(ClientFiles, StatusOfAnOpenFile) {
    struct stat want {};
    ASSERT_EQ(::stat((dir_ + "/root/f.bin").c_str(), &want), 0);
    qzsd_stat st;
    ASSERT_TRUE(qzsd_cli_fstat(file_, &st).ok()) << qzsd_cli_strerror(ctx_.get());
    EXPECT_EQ(st.len, 12345);
    EXPECT_EQ(st.attrib_mode, static_cast<int32_t>(want.st_mode & 07777));
    EXPECT_EQ(st.uid, static_cast<int32_t>(want.st_uid));
    EXPECT_EQ(st.time_write, want.st_mtim.tv_sec);
    if (long_form()) {
        EXPECT_EQ(st.time_write_ns, want.st_mtim.tv_nsec);
        EXPECT_EQ(st.ino, static_cast<int64_t>(want.st_ino));
        EXPECT_EQ(st.nlink, 1);
    } else {
        EXPECT_EQ(st.time_write_ns, 0);
        EXPECT_EQ(st.ino, 0);
    }
}

// Times set through the client are the file's; whole seconds only on the
// old server.
TEST_P(ClientFiles, TimesSetAreTheFilesTimes) {
    qzsd_times t;
    t.access = 1600000000;
    t.access_ns = 250;
    t.write = 1700000000;
    t.write_ns = 123456789;
    ASSERT_TRUE(qzsd_cli_set_times(file_, t).ok()) << qzsd_cli_strerror(ctx_.get());
    struct stat got {};
    ASSERT_EQ(::stat((dir_ + "/root/f.bin").c_str(), &got), 0);
    EXPECT_EQ(got.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(got.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(got.st_mtim.tv_nsec, long_form() ? 123456789 : 0);
    qzsd_stat st;
    ASSERT_TRUE(qzsd_cli_fstat(file_, &st).ok());
    EXPECT_EQ(st.time_write, 1700000000);

    // Nanoseconds outside a second are the server's to refuse.
    if (long_form()) {
        t.write_ns = 1000000000;
        EXPECT_EQ(qzsd_cli_set_times(file_, t), QZ_ERR_PARAM);
        EXPECT_EQ(qzsd_cli_errno(ctx_.get()), QZ_ERR_PARAM) << qzsd_cli_strerror(ctx_.get());
    }
}

// A range operation the server does not serve fails with its reason, and
// the failure is classed as "anything else".
TEST_P(ClientFiles, UnservedRangeCallFailsWithItsReason) {
    EXPECT_EQ(qzsd_cli_fd_range(file_, 1, 0, 4096), QZ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(qzsd_cli_errno(ctx_.get()), QZ_ERR_NOT_SUPPORTED);
    EXPECT_NE(std::string(qzsd_cli_strerror(ctx_.get())).find("fd range type 1 not supported"), std::string::npos)
        << qzsd_cli_strerror(ctx_.get());
    EXPECT_EQ(qzsd_cli_error_class(ctx_.get()), 3);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientFiles, ::testing::Values("1.7.7.0", "1.5.2"));

// The error classes of the last server error, by the server's platform.
TEST(ClientErrors, ClassesOfServerErrors) {
    struct each {
        int32_t os_type;
        int32_t err;
        int want;
    } cases[] = {
        {0, 0, 0},  {0, 5, 1},    {0, 6, 2},  {0, 2, 3},  {0, QZ_ERR_NOT_SUPPORTED, 3},
        {1, 23, 1}, {1, 1117, 1}, {1, 2, 2},  {1, 55, 2}, {1, 5, 3},
    };
    for (const each& c : cases) {
        qzsd_cli_ctx ctx;
        ctx.os_type = c.os_type;
        ctx.last_srv_err = c.err;
        EXPECT_EQ(qzsd_cli_error_class(&ctx), c.want) << "os_type " << c.os_type << " error " << c.err;
    }
    EXPECT_STREQ(qzsd_cli_strerror(nullptr), "invalid handle");
    EXPECT_EQ(qzsd_cli_errno(nullptr), QZSD_BAD_HANDLE);
}

}  // namespace
