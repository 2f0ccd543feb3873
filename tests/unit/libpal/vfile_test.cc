#include "libpal/vfile/vfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "liblog/log2.h"
#include "libpal/memory/memory_random.h"
#include "libpal/vfile/vfile_local.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory per test, removed afterwards.
class VfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vfile_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    void make_file(const std::string& p, size_t len, char fill = 'x') {
        std::string data(len, fill);
        ASSERT_EQ(os_file_write_all(p.c_str(), data, false), 0);
    }

    static std::string slurp(const std::string& p) {
        std::vector<char> buf;
        EXPECT_GE(os_file_read_all(p.c_str(), buf, false), 0);
        return std::string(buf.begin(), buf.end());
    }

    fs::path dir_;
};

// Owns a handle in a test.
struct handle {
    explicit handle(os_file* p) : f(p) {}
    ~handle() {
        if (f) os_file_close(f);
    }
    bool close() {
        bool ok = os_file_close(f);
        f = nullptr;
        return ok;
    }
    os_file* f;
};

// Every check of a log line wants the verbose ones too.
struct log_capture : qztest::log_capture {
    log_capture() : qztest::log_capture(LOG2_VERB) {}
};

TEST_F(VfileTest, PathChoosesTheDriver) {
    make_file(path("plain"), 10);
    struct {
        std::string path;
        uint32_t flags;
        const char* driver;
    } cases[] = {
        {"/dev/null", OS_FILE_WRONLY, "null"},
        {"/dev/zero", OS_FILE_RDONLY, "zero"},
        {"/dev/random", OS_FILE_RDONLY, "random"},
        {"/dev/stdin", OS_FILE_RDONLY, "stdin"},
        {"/dev/stdout", OS_FILE_WRONLY, "stdout"},
        {"/dev/stderr", OS_FILE_WRONLY, "stderr"},
        {"/dev/urandom", OS_FILE_RDONLY, "file"},
        {"/dev/./zero", OS_FILE_RDONLY, "zero"},
        {"/dev//null", OS_FILE_WRONLY, "null"},
        {"/tmp/../dev/null", OS_FILE_WRONLY, "null"},
        {"\\dev\\zero", OS_FILE_RDONLY, "zero"},
        {path("plain"), OS_FILE_RDONLY, "file"},
    };
    for (const auto& c : cases) {
        handle h(os_file_open(c.path.c_str(), c.flags));
        ASSERT_NE(h.f, nullptr) << c.path << ": " << std::strerror(errno);
        EXPECT_STREQ(os_file_drv_name(h.f), c.driver) << c.path;
    }
    // Unchanged paths skip normalisation, so "/dev/./zero" is a system path.
    handle raw(os_file_open("/dev/./zero", OS_FILE_RDONLY | OS_FILE_RAW_PATH));
    ASSERT_NE(raw.f, nullptr);
    EXPECT_STREQ(os_file_drv_name(raw.f), "file");
}

TEST_F(VfileTest, NullDeviceDiscardsWritesAndIsEmpty) {
    handle h(os_file_open("/dev/null", OS_FILE_WRONLY));
    ASSERT_NE(h.f, nullptr);
    std::vector<char> buf(65536, 'a');
    EXPECT_EQ(os_file_write(h.f, buf.data(), buf.size()), 65536);
    EXPECT_EQ(os_file_pwrit(h.f, buf.data(), 100, 1 << 30), 100);
    EXPECT_EQ(os_file_read(h.f, buf.data(), buf.size()), 0);
    EXPECT_EQ(os_file_size(h.f), 0);
    EXPECT_EQ(os_file_seek(h.f, 0, SEEK_SET), -1);
    EXPECT_EQ(os_file_offset(h.f), -1);
    drv_info info;
    ASSERT_EQ(os_file_ioctl(h.f, OS_FILE_GET_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.info_type, DRV_INFO_DEVICE);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(info.pos, 0);
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_TRUE(h.close());
}

TEST_F(VfileTest, ZeroAndRandomDevicesFillReads) {
    std::vector<unsigned char> buf(4096, 0xAA);
    handle z(os_file_open("/dev/zero", OS_FILE_RDONLY));
    ASSERT_NE(z.f, nullptr);
    ASSERT_EQ(os_file_read(z.f, buf.data(), buf.size()), 4096);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(os_file_write(z.f, buf.data(), 10), 10);

    handle r(os_file_open("/dev/random", OS_FILE_RDONLY));
    ASSERT_NE(r.f, nullptr);
    std::vector<unsigned char> a(4096), b(4096);
    ASSERT_EQ(os_file_read(r.f, a.data(), a.size()), 4096);
    ASSERT_EQ(os_file_pread(r.f, b.data(), b.size(), 0), 4096);
    EXPECT_NE(a, b);
    // No byte value may dominate 4096 pseudo-random bytes.
    std::array<int, 256> hist{};
    for (unsigned char c : a) hist[c]++;
    EXPECT_LT(*std::max_element(hist.begin(), hist.end()), 64);
}

TEST_F(VfileTest, EveryOpenOfTheRandomDeviceIsItsOwnStream) {
    // Two opens must never repeat each other (keys are made this way), not
    // even when the shared generator is reset in between.
    std::vector<unsigned char> a(64), b(64);
    handle r1(os_file_open("/dev/random", OS_FILE_RDONLY));
    memory_random_seed(7);
    handle r2(os_file_open("/dev/random", OS_FILE_RDONLY));
    ASSERT_NE(r1.f, nullptr);
    ASSERT_NE(r2.f, nullptr);
    ASSERT_EQ(os_file_read(r1.f, a.data(), a.size()), 64);
    ASSERT_EQ(os_file_read(r2.f, b.data(), b.size()), 64);
    EXPECT_NE(a, b);
    EXPECT_NE(memory_random_os_seed(), memory_random_os_seed());
}

// The reference generator, written out independently of the fill.
std::vector<unsigned char> xorshift_bytes(uint64_t s, size_t len) {
    std::vector<unsigned char> out;
    while (out.size() < len) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        for (int i = 0; i < 8 && out.size() < len; i++) out.push_back(static_cast<unsigned char>(s >> (8 * i)));
    }
    return out;
}

TEST(MemoryRandom, FollowsXorshiftWithTail) {
    for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 1000u}) {
        memory_random_seed(12345);
        std::vector<unsigned char> buf(len);
        memory_random_imp(buf.data(), len);
        EXPECT_EQ(buf, xorshift_bytes(12345, len)) << "len " << len;
    }
    // A generator of its own gives the same sequence.
    memory_random_gen own(12345);
    std::vector<unsigned char> buf(20);
    own.fill(buf.data(), buf.size());
    EXPECT_EQ(buf, xorshift_bytes(12345, 20));
    // A tail uses one whole state: the next fill continues after it.
    memory_random_seed(99);
    std::vector<unsigned char> first(3), second(8);
    memory_random_imp(first.data(), 3);
    memory_random_imp(second.data(), 8);
    auto ref = xorshift_bytes(99, 16);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), ref.begin() + 8));
    // Zero is a fixed point of xorshift; seeding with it must not stick.
    memory_random_seed(0);
    uint64_t w = 0;
    memory_random_imp(&w, sizeof(w));
    EXPECT_NE(w, 0u);
}

TEST_F(VfileTest, CreateMakesMissingParents) {
    std::string p = path("a/b/c.bin");
    handle h(os_file_open(p.c_str(), OS_FILE_WRONLY | OS_FILE_CREAT));
    ASSERT_NE(h.f, nullptr) << std::strerror(errno);
    EXPECT_EQ(os_file_write(h.f, "hi", 2), 2);
    EXPECT_TRUE(h.close());
    EXPECT_EQ(slurp(p), "hi");
    // Without the create flag nothing is made.
    std::string q = path("x/y/z.bin");
    EXPECT_EQ(os_file_open(q.c_str(), OS_FILE_WRONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(path("x")));
}

// Sparse writing: blocks actually allocated must show the holes.
class SparseTest : public VfileTest {
protected:
    static int64_t allocated(const std::string& p) {
        struct stat st;
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return static_cast<int64_t>(st.st_blocks) * 512;
    }
    static constexpr uint32_t kFlags = OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC | OS_FILE_SPARSE;
};

TEST_F(SparseTest, ZerosBecomeAHoleAndLengthIsKept) {
    std::string p = path("sparse.img");
    make_file(p, 3 << 20, 'x');  // truncation must throw this away
    handle h(os_file_open(p.c_str(), kFlags));
    ASSERT_NE(h.f, nullptr);
    std::vector<char> zeros(1 << 20, 0);
    ASSERT_EQ(os_file_pwrit(h.f, zeros.data(), zeros.size(), 0), 1 << 20);
    ASSERT_EQ(os_file_pwrit(h.f, "z", 1, 1 << 20), 1);
    EXPECT_EQ(os_file_size(h.f), (1 << 20) + 1);
    ASSERT_TRUE(h.close());
    EXPECT_EQ(fs::file_size(p), (1u << 20) + 1);
    EXPECT_LT(allocated(p), 256 * 1024);
    std::string data = slurp(p);
    EXPECT_EQ(data.find_first_not_of('\0'), static_cast<size_t>(1 << 20));
}

TEST_F(SparseTest, TrailingZerosStillGiveTheLength) {
    std::string p = path("tail.img");
    handle h(os_file_open(p.c_str(), kFlags));
    ASSERT_NE(h.f, nullptr);
    std::vector<char> buf(512 * 1024, 0);
    buf[0] = 1;
    for (int i = 0; i < 4; i++) ASSERT_EQ(os_file_write(h.f, buf.data(), buf.size()), 512 * 1024);
    EXPECT_EQ(os_file_offset(h.f), 2 << 20);
    ASSERT_TRUE(h.close());
    EXPECT_EQ(fs::file_size(p), 2u << 20);
    EXPECT_LT(allocated(p), 1 << 20);
}

TEST_F(SparseTest, ZerosOverWrittenDataReachTheFile) {
    std::string p = path("rewrite.img");
    handle h(os_file_open(p.c_str(), kFlags));
    ASSERT_NE(h.f, nullptr);
    std::vector<char> ones(128 * 1024, 1), zeros(64 * 1024, 0);
    ASSERT_EQ(os_file_pwrit(h.f, ones.data(), ones.size(), 0), 128 * 1024);
    ASSERT_EQ(os_file_pwrit(h.f, zeros.data(), zeros.size(), 0), 64 * 1024);
    ASSERT_TRUE(h.close());
    std::string data = slurp(p);
    ASSERT_EQ(data.size(), 128u * 1024);
    EXPECT_EQ(data.find_first_not_of('\0'), 64u * 1024);
}

TEST_F(SparseTest, CloseNeverCutsExistingData) {
    std::string p = path("existing.img");
    make_file(p, 1 << 20, 'x');
    handle h(os_file_open(p.c_str(), OS_FILE_WRONLY | OS_FILE_SPARSE));
    ASSERT_NE(h.f, nullptr);
    std::vector<char> zeros(64 * 1024, 0);
    ASSERT_EQ(os_file_pwrit(h.f, zeros.data(), zeros.size(), 0), 64 * 1024);
    ASSERT_TRUE(h.close());
    std::string data = slurp(p);
    ASSERT_EQ(data.size(), 1u << 20);
    EXPECT_EQ(data.find_first_not_of('\0'), 64u * 1024);
    EXPECT_EQ(data.back(), 'x');
}

TEST_F(SparseTest, ExplicitTruncateWinsOverWrittenEnd) {
    std::string p = path("cut.img");
    handle h(os_file_open(p.c_str(), kFlags));
    ASSERT_NE(h.f, nullptr);
    std::vector<char> zeros(256 * 1024, 0);
    ASSERT_EQ(os_file_pwrit(h.f, zeros.data(), zeros.size(), 0), 256 * 1024);
    ASSERT_EQ(os_file_ftruncate(h.f, 1000), 0);
    ASSERT_TRUE(h.close());
    EXPECT_EQ(fs::file_size(p), 1000u);
}

TEST_F(SparseTest, AppendingKeepsEveryByteInOrder) {
    std::string p = path("append.img");
    handle h(os_file_open(p.c_str(), OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_APPEND | OS_FILE_SPARSE));
    ASSERT_NE(h.f, nullptr);
    std::vector<char> zeros(64 * 1024, 0);
    ASSERT_EQ(os_file_write(h.f, "head", 4), 4);
    ASSERT_EQ(os_file_write(h.f, zeros.data(), zeros.size()), 64 * 1024);
    ASSERT_EQ(os_file_write(h.f, "tail", 4), 4);
    ASSERT_TRUE(h.close());
    std::string data = slurp(p);
    ASSERT_EQ(data.size(), 64u * 1024 + 8);
    EXPECT_EQ(data.substr(0, 4), "head");
    EXPECT_EQ(data.substr(data.size() - 4), "tail");
}

TEST_F(VfileTest, InformationRecordOfFilesAndDirectories) {
    struct {
        const char* name;
        size_t len;
        int32_t sector;
    } cases[] = {{"empty", 0, 512}, {"short", 100, 512}, {"big", 10000, 512}};
    for (const auto& c : cases) {
        std::string p = path(c.name);
        make_file(p, c.len);
        handle h(os_file_open(p.c_str(), OS_FILE_RDONLY));
        ASSERT_NE(h.f, nullptr);
        if (c.len > 10) {
            ASSERT_EQ(os_file_seek(h.f, 7, SEEK_SET), 7);
        }
        drv_info info;
        ASSERT_EQ(os_file_ioctl(h.f, OS_FILE_GET_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.info_type, DRV_INFO_REG) << c.name;
        EXPECT_EQ(info.size, static_cast<int64_t>(c.len)) << c.name;
        EXPECT_EQ(info.sector_size, c.sector) << c.name;
        EXPECT_EQ(info.pos, c.len > 10 ? 7 : 0) << c.name;
        // The probe reads must not move the position.
        EXPECT_EQ(os_file_offset(h.f), c.len > 10 ? 7 : 0) << c.name;
    }
    handle d(os_file_open(dir_.c_str(), OS_FILE_RDONLY));
    ASSERT_NE(d.f, nullptr);
    drv_info info;
    ASSERT_EQ(os_file_ioctl(d.f, OS_FILE_GET_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.info_type, DRV_INFO_DIR);
    EXPECT_EQ(info.sector_size, 512);
    // A record too small for the answer is refused, not overrun.
    EXPECT_EQ(os_file_ioctl(d.f, OS_FILE_GET_INFO, &info, sizeof(info) - 1), -1);
}

TEST_F(VfileTest, ProbingFindsTheReadableSize) {
    struct {
        int64_t len;
        int64_t expect;
    } cases[] = {
        {0, 0}, {100, 0}, {4096, 4096}, {3 * 4096 + 100, 3 * 4096},
        {(1 << 20) + 5 * 4096, (1 << 20) + 5 * 4096}, {7 * 4096, 7 * 4096},
    };
    for (const auto& c : cases) {
        std::string p = path("probe");
        make_file(p, static_cast<size_t>(c.len));
        handle h(os_file_open(p.c_str(), OS_FILE_RDONLY));
        ASSERT_NE(h.f, nullptr);
        EXPECT_EQ(os_local_file_probe_size(h.f), c.expect) << c.len;
        EXPECT_EQ(os_local_file_probe_sector(h.f), 512) << c.len;
    }
}

// A loop device with 4096-byte sectors, when this machine lets us make one.
class LoopDeviceTest : public VfileTest {
protected:
    void SetUp() override {
        VfileTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for losetup";
        image_ = path("loop.img");
        make_file(image_, 4 << 20, 'L');
        std::string cmd = "losetup --show -f -b 4096 " + image_ + " 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) GTEST_SKIP() << "popen failed";
        char line[256] = {};
        bool got = std::fgets(line, sizeof(line), p) != nullptr;
        ::pclose(p);
        if (!got || std::strncmp(line, "/dev/loop", 9) != 0) GTEST_SKIP() << "losetup not usable here";
        dev_ = line;
        dev_.erase(dev_.find_last_not_of("\n") + 1);
    }
    void TearDown() override {
        if (!dev_.empty()) {
            std::string cmd = "losetup -d " + dev_;
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
        VfileTest::TearDown();
    }
    std::string image_;
    std::string dev_;
};

TEST_F(LoopDeviceTest, BlockDeviceSizeAndSector) {
    handle h(os_file_open(dev_.c_str(), OS_FILE_RDONLY));
    ASSERT_NE(h.f, nullptr) << std::strerror(errno);
    EXPECT_STREQ(os_file_drv_name(h.f), "file");
    EXPECT_EQ(os_file_size(h.f), 4 << 20);
    drv_info info;
    ASSERT_EQ(os_file_ioctl(h.f, OS_FILE_GET_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.info_type, DRV_INFO_DISK);
    EXPECT_EQ(info.sector_size, 4096);
    EXPECT_EQ(info.size, 4 << 20);
    EXPECT_EQ(os_local_file_probe_size(h.f), 4 << 20);
}

TEST_F(LoopDeviceTest, ZerosWrittenToADeviceReachIt) {
    // The file driver asks for sparse writing on every output. A device
    // reads a left-out piece back as its old data, so there must be none.
    handle h(os_file_open(dev_.c_str(), OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC | OS_FILE_SPARSE));
    ASSERT_NE(h.f, nullptr) << std::strerror(errno);
    std::vector<char> zeros(256 * 1024, 0);
    ASSERT_EQ(os_file_pwrit(h.f, zeros.data(), zeros.size(), 0), static_cast<int64_t>(zeros.size()));
    ASSERT_TRUE(h.close());
    handle r(os_file_open(dev_.c_str(), OS_FILE_RDONLY | OS_FILE_DIRECT));
    ASSERT_NE(r.f, nullptr);
    std::vector<char> back(zeros.size(), 'L');
    ASSERT_EQ(os_file_pread(r.f, back.data(), back.size(), 0), static_cast<int64_t>(back.size()));
    EXPECT_EQ(back, zeros);
}

TEST_F(VfileTest, TimeoutsAreClamped) {
    std::string p = path("t");
    make_file(p, 1);
    handle h(os_file_open(p.c_str(), OS_FILE_RDONLY));
    ASSERT_NE(h.f, nullptr);
    log_capture log;
    EXPECT_EQ(os_file_read_timeout(h.f, 500), 0);
    EXPECT_TRUE(log.contains("timeout=0s fix=1s error: too short"));
    EXPECT_EQ(os_file_write_timeout(h.f, 700000), 0);
    EXPECT_TRUE(log.contains("timeout=700s fix=600s error: too long"));
    EXPECT_EQ(os_file_read_timeout(h.f, 1000), 0);
    EXPECT_EQ(os_file_write_timeout(h.f, 600000), 0);
    EXPECT_EQ(log.count("timeout="), 2u);
    EXPECT_EQ(os_file_read_write_timeout(h.f, 5000, OS_FILE_GET_INFO), -1);
}

TEST_F(VfileTest, WholeFileHelpers) {
    std::string p = path("deep/er/file.txt");
    std::string text = "line one\nline two\n";
    ASSERT_EQ(os_file_write_all(p.c_str(), text, true), 0);
    std::vector<char> buf;
    ASSERT_EQ(os_file_read_all(p.c_str(), buf, true), static_cast<int64_t>(text.size()));
    ASSERT_EQ(buf.size(), text.size() + 1);
    EXPECT_EQ(buf.back(), '\0');
    EXPECT_STREQ(buf.data(), text.c_str());

    // Files that report size 0 still read completely.
    ASSERT_GT(os_file_read_all("/proc/self/status", buf, false), 0);
    EXPECT_NE(std::string(buf.begin(), buf.end()).find("Pid:"), std::string::npos);
    EXPECT_EQ(os_file_read_all(path("missing").c_str(), buf, false), -1);
    EXPECT_EQ(errno, ENOENT);

    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
    std::string src = path("big.bin");
    ASSERT_EQ(os_file_write_all(src.c_str(), big, false), 0);
    fs::create_directory(path("into"));
    ASSERT_EQ(os_file_copy(src.c_str(), path("into").c_str()), 0);
    EXPECT_EQ(slurp(path("into/big.bin")), big);
    ASSERT_EQ(os_file_copy(src.c_str(), path("named.bin").c_str()), 0);
    EXPECT_EQ(slurp(path("named.bin")), big);
    // Copying onto the source itself must not truncate it.
    EXPECT_EQ(os_file_copy(src.c_str(), dir_.c_str()), -1);
    EXPECT_EQ(slurp(src), big);
}

TEST_F(VfileTest, ExistsAndOptionWords) {
    make_file(path("f"), 1);
    EXPECT_EQ(os_file_exists(path("f").c_str()), 1);
    EXPECT_EQ(os_file_exists(dir_.c_str()), 0);
    EXPECT_EQ(os_file_exists(path("nope").c_str()), -1);

    log_capture log;
    struct {
        const char* text;
        uint32_t flags;
    } cases[] = {
        {"rw", 0x4}, {"readonly", 0x1}, {"rw,readonly", 0x1}, {"readonly-rw", 0x4},
        {"direct.sync", 0x840}, {"vss", 0x10000}, {"rw,,direct", 0x44}, {"", 0}, {"bogus,rw", 0x4},
    };
    for (const auto& c : cases) EXPECT_EQ(os_sflag2pf(c.text), c.flags) << c.text;
    EXPECT_TRUE(log.contains("flags=[bogus] not support"));
}

TEST_F(VfileTest, TransfersAndVectorForms) {
    std::string p = path("v");
    handle h(os_file_open(p.c_str(), OS_FILE_RDWR | OS_FILE_CREAT));
    ASSERT_NE(h.f, nullptr);
    char a[] = "hello ", b[] = "world";
    iovec w[] = {{a, 6}, {b, 5}};
    ASSERT_EQ(os_file_pwritv(h.f, w, 2, 100), 11);
    char x[6] = {}, y[5] = {};
    iovec r[] = {{x, 6}, {y, 5}};
    ASSERT_EQ(os_file_preadv(h.f, r, 2, 100), 11);
    EXPECT_EQ(std::string(x, 6) + std::string(y, 5), "hello world");
    EXPECT_EQ(os_file_size(h.f), 111);
    EXPECT_EQ(os_file_seek(h.f, 0, SEEK_END), 111);
    ASSERT_EQ(os_file_writv(h.f, w, 2), 11);
    EXPECT_EQ(os_file_offset(h.f), 122);
    ASSERT_EQ(os_file_ftruncate(h.f, 50), 0);
    EXPECT_EQ(os_file_size(h.f), 50);
    EXPECT_EQ(os_file_fsync(h.f), 0);

    // Drivers without vector calls are served segment by segment.
    handle z(os_file_open("/dev/zero", OS_FILE_RDONLY));
    std::memset(x, 1, sizeof(x));
    std::memset(y, 1, sizeof(y));
    ASSERT_EQ(os_file_readv(z.f, r, 2), 11);
    EXPECT_EQ(x[5] + y[4], 0);

    // Null handles and buffers are the caller's fault and fail cleanly.
    log_capture log;
    EXPECT_EQ(os_file_read(nullptr, x, 1), -1);
    EXPECT_EQ(os_file_write(h.f, nullptr, 1), -1);
    EXPECT_TRUE(log.contains("chk_assert failed"));
}

TEST_F(VfileTest, ControlCodes) {
    std::string p = path("c");
    make_file(p, 4096);
    handle h(os_file_open(p.c_str(), OS_FILE_WRONLY));
    ASSERT_NE(h.f, nullptr);
    int cls = -1;
    ASSERT_EQ(os_file_ioctl(h.f, OS_FILE_GET_LAST_ERR, &cls, sizeof(cls)), 0);
    EXPECT_EQ(cls, 0);
    char c;
    EXPECT_EQ(os_file_read(h.f, &c, 1), -1);  // write-only: EBADF
    ASSERT_EQ(os_file_ioctl(h.f, OS_FILE_GET_LAST_ERR, &cls, sizeof(cls)), 0);
    EXPECT_EQ(cls, 3);

    os_file_pwrite_rec rec{"abc", 3, 10};
    EXPECT_EQ(os_file_ioctl(h.f, OS_FILE_PWRITE, &rec, sizeof(rec)), 3);
    EXPECT_EQ(slurp(p).substr(10, 3), "abc");

    uint32_t mode = 0600;
    ASSERT_EQ(os_file_ioctl(h.f, OS_FILE_CHMOD, &mode, sizeof(mode)), 0);
    struct stat st;
    ASSERT_EQ(os_file_ioctl(h.f, OS_FILE_GET_STAT, &st, sizeof(st)), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 4096);

    struct timespec ts[2] = {{1000000, 0}, {2000000, 0}};
    ASSERT_EQ(os_file_ioctl(h.f, OS_FILE_SET_TIMES, ts, sizeof(ts)), 0);
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 2000000);

    os_file_lock_rec lk{F_WRLCK, false, 0, 100};
    EXPECT_EQ(os_file_ioctl(h.f, OS_FILE_LOCK, &lk, sizeof(lk)), 0);
    lk.type = F_UNLCK;
    EXPECT_EQ(os_file_ioctl(h.f, OS_FILE_LOCK, &lk, sizeof(lk)), 0);

    EXPECT_EQ(os_file_ioctl(h.f, OS_FILE_IOCTL_10, nullptr, 0), -1);
    EXPECT_EQ(errno, EPERM);
    log_capture log;
    EXPECT_EQ(os_file_ioctl(h.f, OS_FILE_GET_SPARSE_RANGES, nullptr, 0), -1);
    EXPECT_TRUE(log.contains("OS_FILE_GET_SPARSE_RANGES not imp!"));

    errno = ENOENT;
    vperror e;
    os_file_last_vperror(h.f, &e);
    EXPECT_EQ(e.code, os_verr_get(ENOENT));
    EXPECT_NE(std::string(e.message), "");
}

TEST_F(VfileTest, StandardStreamRedirection) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    handle out(os_file_open("/dev/stdout", OS_FILE_WRONLY));
    ASSERT_NE(out.f, nullptr);
    ASSERT_EQ(os_file_set_std_fd_proc(out.f, fds[1], nullptr, nullptr), 0);
    EXPECT_EQ(os_file_write(out.f, "piped", 5), 5);
    EXPECT_EQ(os_file_fsync(out.f), 0);  // a pipe cannot sync; nothing is lost either
    char buf[8] = {};
    EXPECT_EQ(::read(fds[0], buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "piped");
    ASSERT_TRUE(out.close());
    // Closing the handle leaves the descriptor to its owner.
    EXPECT_EQ(::write(fds[1], "x", 1), 1);
    ::close(fds[0]);
    ::close(fds[1]);

    std::string p = path("f");
    make_file(p, 1);
    handle f(os_file_open(p.c_str(), OS_FILE_RDONLY));
    log_capture log;
    EXPECT_EQ(os_file_set_std_fd_proc(f.f, 5, nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains("error: only support stdin|stdout|stderr"));
    EXPECT_NE(os_file_stdout(), nullptr);
    EXPECT_EQ(os_file_stdout(), os_file_stdout());
}

// ---- Streams: descriptors that cannot seek ----

namespace {

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Everything a descriptor gives until its end.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// One positional read and what it must give: the bytes, or -1 and errno.
struct read_step {
    int64_t off;
    size_t len;
    std::string want;
    int err = 0;
};

void run_reads(os_file* f, const std::vector<read_step>& steps) {
    for (const auto& s : steps) {
        std::string buf(s.len, '?');
        errno = 0;
        int64_t n = os_file_pread(f, buf.data(), s.len, s.off);
        if (s.err) {
            EXPECT_EQ(n, -1) << "off " << s.off;
            EXPECT_EQ(errno, s.err) << "off " << s.off;
            continue;
        }
        ASSERT_GE(n, 0) << "off " << s.off << ": " << std::strerror(errno);
        EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), s.want) << "off " << s.off;
    }
}

}  // namespace

TEST_F(VfileTest, StreamsReadForwardAndNeverBack) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abcdefghij", 10), 10);
    ::close(fds[1]);
    {
        handle h(os_file_open(fd_path(fds[0]).c_str(), OS_FILE_RDONLY));
        ASSERT_NE(h.f, nullptr) << std::strerror(errno);
        run_reads(h.f, {
                           {2, 3, "cde"},     // "ab" is read and dropped
                           {1, 1, "", ESPIPE},  // behind the stream: gone
                           {5, 1, "f"},
                       });
        EXPECT_EQ(os_file_offset(h.f), 6);
        drv_info info;
        ASSERT_EQ(os_file_ioctl(h.f, OS_FILE_GET_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.info_type, DRV_INFO_FILE);
        EXPECT_EQ(info.size, 0);
    }
    // Another handle on the same pipe (a reopen) carries on where the last
    // one stopped: the bytes before were taken from the pipe already.
    handle again(os_file_open(fd_path(fds[0]).c_str(), OS_FILE_RDONLY));
    ASSERT_NE(again.f, nullptr);
    run_reads(again.f, {
                           {0, 1, "", ESPIPE},
                           {7, 2, "hi"},
                           {9, 5, "j"},  // short only at the end
                           {20, 1, ""},
                       });
    ::close(fds[0]);
}

TEST_F(VfileTest, StreamReadsFillTheBufferUntilTheEnd) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([w = fds[1]] {
        for (const char* piece : {"abc", "def", "gh"}) {
            EXPECT_EQ(::write(w, piece, std::strlen(piece)), static_cast<ssize_t>(std::strlen(piece)));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        ::close(w);
    });
    handle h(os_file_open(fd_path(fds[0]).c_str(), OS_FILE_RDONLY));
    ASSERT_NE(h.f, nullptr);
    // A pipe hands out what it holds; a short block in the middle of the
    // data would read as the end of it.
    run_reads(h.f, {{0, 6, "abcdef"}, {6, 6, "gh"}});
    writer.join();
    ::close(fds[0]);
}

TEST_F(VfileTest, StreamsAreWrittenInOrderOnly) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    std::thread reader([&] { got = drain(fds[0]); });
    {
        handle h(os_file_open(fd_path(fds[1]).c_str(), OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC |
                                                            OS_FILE_SPARSE));
        ASSERT_NE(h.f, nullptr) << std::strerror(errno);
        EXPECT_EQ(os_file_pwrit(h.f, "ab", 2, 0), 2);
        errno = 0;
        EXPECT_EQ(os_file_pwrit(h.f, "zz", 2, 5), -1);  // no gap on a stream
        EXPECT_EQ(errno, ESPIPE);
        EXPECT_EQ(os_file_pwrit(h.f, "zz", 2, 0), -1);  // nor a rewrite
        EXPECT_EQ(errno, ESPIPE);
        // Zeros are never left out: the bytes after them would move up.
        std::string zeros(64 * 1024, '\0');
        EXPECT_EQ(os_file_pwrit(h.f, zeros.data(), zeros.size(), 2), static_cast<int64_t>(zeros.size()));
        EXPECT_EQ(os_file_write(h.f, "cd", 2), 2);
        EXPECT_EQ(os_file_offset(h.f), 65540);
    }
    ::close(fds[1]);
    reader.join();
    EXPECT_EQ(got, "ab" + std::string(64 * 1024, '\0') + "cd");
    ::close(fds[0]);
}

TEST_F(VfileTest, FifosWaitForTheirPeerAsDdDoes) {
    std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Either side may come first; the later one must not see an empty
    // stream (reader) or ENXIO (writer).
    for (bool reader_first : {true, false}) {
        std::string got;
        std::thread peer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (reader_first) {
                int w = ::open(fifo.c_str(), O_WRONLY);
                ASSERT_GE(w, 0);
                EXPECT_EQ(::write(w, "late", 4), 4);
                ::close(w);
            } else {
                int r = ::open(fifo.c_str(), O_RDONLY);
                ASSERT_GE(r, 0);
                got = drain(r);
                ::close(r);
            }
        });
        if (reader_first) {
            handle h(os_file_open(fifo.c_str(), OS_FILE_RDONLY));
            ASSERT_NE(h.f, nullptr) << std::strerror(errno);
            std::string buf(16, '?');
            ASSERT_EQ(os_file_pread(h.f, buf.data(), buf.size(), 0), 4);
            EXPECT_EQ(buf.substr(0, 4), "late");
        } else {
            handle h(os_file_open(fifo.c_str(), OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC));
            ASSERT_NE(h.f, nullptr) << std::strerror(errno);
            EXPECT_EQ(os_file_pwrit(h.f, "early", 5, 0), 5);
        }
        peer.join();
        if (!reader_first) {
            EXPECT_EQ(got, "early");
        }
    }
}

TEST_F(VfileTest, SeekableStandardStreamsCountFromTheirStartingOffset) {
    std::string p = path("redirected");
    make_file(p, 10, '.');
    int fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The shell or an earlier command has moved the descriptor already.
    ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
    handle out(os_file_open("/dev/stdout", OS_FILE_WRONLY));
    ASSERT_EQ(os_file_set_std_fd_proc(out.f, fd, nullptr, nullptr), 0);
    EXPECT_EQ(os_file_pwrit(out.f, "xy", 2, 2), 2);
    EXPECT_EQ(slurp(p), ".....xy...");
    // The descriptor is left behind the data, for whoever writes next.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 7);

    handle in(os_file_open("/dev/stdin", OS_FILE_RDONLY));
    ASSERT_EQ(os_file_set_std_fd_proc(in.f, fd, nullptr, nullptr), 0);  // base 7 now
    run_reads(in.f, {{0, 2, ".."}, {1, 9, ".."}, {0, 1, "."}});  // positional: back is fine
    ::close(fd);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(os_file_set_std_fd_proc(out.f, fds[1], nullptr, nullptr), 0);
    EXPECT_EQ(os_file_pwrit(out.f, "ab", 2, 0), 2);
    EXPECT_EQ(os_file_pwrit(out.f, "ab", 2, 4), -1);
    EXPECT_EQ(errno, ESPIPE);
    ::close(fds[1]);
    EXPECT_EQ(drain(fds[0]), "ab");
    ::close(fds[0]);
}

// ---- Buffered streams ----

class QzfileTest : public VfileTest {
protected:
    void TearDown() override {
        qzfile_set_rw_bsize(262144);
        VfileTest::TearDown();
    }
};

TEST_F(QzfileTest, ModesReadWriteAppend) {
    std::string p = path("s.txt");
    for (int bs : {262144, 7}) {  // a tiny buffer forces refills and flushes
        if (bs < 262144) qzfile_set_rw_bsize(bs);
        qzfile* w = qzfile_open(p.c_str(), "w");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(qzfile_write(w, "alpha\nbeta\n", 11), 11);
        EXPECT_EQ(qzfile_tell(w), 11);
        EXPECT_EQ(qzfile_size(w), 11);
        EXPECT_EQ(qzfile_close(w), 0);

        qzfile* a = qzfile_open(p.c_str(), "ab");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(qzfile_write(a, "gamma", 5), 5);
        EXPECT_EQ(qzfile_tell(a), 16);
        EXPECT_EQ(qzfile_close(a), 0);

        qzfile* r = qzfile_open(p.c_str(), "rt");
        ASSERT_NE(r, nullptr);
        char line[64];
        ASSERT_NE(qzfile_gets(r, line, sizeof(line)), nullptr);
        EXPECT_STREQ(line, "alpha\n");
        ASSERT_NE(qzfile_gets(r, line, 4), nullptr);
        EXPECT_STREQ(line, "bet");
        ASSERT_NE(qzfile_gets(r, line, sizeof(line)), nullptr);
        EXPECT_STREQ(line, "a\n");
        EXPECT_EQ(qzfile_tell(r), 11);
        ASSERT_NE(qzfile_gets(r, line, sizeof(line)), nullptr);
        EXPECT_STREQ(line, "gamma");
        EXPECT_EQ(qzfile_gets(r, line, sizeof(line)), nullptr);
        EXPECT_EQ(qzfile_eof(r), 1);
        EXPECT_EQ(qzfile_seek(r, 6, SEEK_SET), 0);
        char four[4];
        EXPECT_EQ(qzfile_read(r, four, 4), 4);
        EXPECT_EQ(std::string(four, 4), "beta");
        // Writing to a read stream is refused and remembered.
        EXPECT_EQ(qzfile_write(r, "x", 1), -1);
        EXPECT_EQ(qzfile_error(r), 1);
        EXPECT_EQ(qzfile_close(r), 0);
        EXPECT_EQ(slurp(p), "alpha\nbeta\ngamma") << "bs " << bs;
    }
}

TEST_F(QzfileTest, ReadWriteStreamSwitchesDirection) {
    std::string p = path("rw.bin");
    qzfile* f = qzfile_open(p.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(qzfile_write(f, "0123456789", 10), 10);
    ASSERT_EQ(qzfile_seek(f, 2, SEEK_SET), 0);
    char buf[3];
    ASSERT_EQ(qzfile_read(f, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "234");
    // The write lands right after what was read, not after the read-ahead.
    ASSERT_EQ(qzfile_write(f, "XY", 2), 2);
    ASSERT_EQ(qzfile_seek(f, -2, SEEK_CUR), 0);
    ASSERT_EQ(qzfile_read(f, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "XY7");
    EXPECT_EQ(qzfile_close(f), 0);
    EXPECT_EQ(slurp(p), "01234XY789");
}

TEST_F(QzfileTest, BadArgumentsAreRefused) {
    std::string p = path("x");
    struct {
        const char* mode;
        int share;
    } bad[] = {{"q", QZ_SH_DENYNO}, {"", QZ_SH_DENYNO}, {"rz", QZ_SH_DENYNO}, {"w", 0}, {"w", 17}, {"w", 256}};
    for (const auto& c : bad) {
        errno = 0;
        EXPECT_EQ(qzfile_open(p.c_str(), c.mode, c.share), nullptr) << c.mode << " " << c.share;
        EXPECT_EQ(errno, EINVAL);
    }
    for (int share : {QZ_SH_DENYRW, QZ_SH_DENYWR, QZ_SH_DENYRD, QZ_SH_DENYNO, QZ_SH_SECURE}) {
        qzfile* f = qzfile_open(p.c_str(), "w", share);
        ASSERT_NE(f, nullptr) << share;
        EXPECT_EQ(qzfile_close(f), 0);
    }
    EXPECT_EQ(qzfile_open(path("missing").c_str(), "r"), nullptr);

    log_capture log;
    EXPECT_EQ(qzfile_flush(nullptr), -1);
    EXPECT_TRUE(log.contains("expr[f!=NULL]: chk_assert failed"));
    qzfile_set_rw_bsize(1000);
    EXPECT_TRUE(log.contains("bs=1000 error: may too small"));
    EXPECT_EQ(qzfile_get_rw_bsize(), 1000);
}

TEST_F(QzfileTest, SharedStreamKeepsLinesWhole) {
    std::string p = path("shared.log");
    qzfile_set_rw_bsize(300);  // small, so flushes happen while others write
    qzfile* f = qzfile_open(p.c_str(), "a");
    ASSERT_NE(f, nullptr);
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([f, t] {
            std::string line = "thread " + std::to_string(t) + " writes a line of text\n";
            for (int i = 0; i < kLines; i++) ASSERT_EQ(qzfile_write(f, line.data(), line.size()), (int64_t)line.size());
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(qzfile_close(f), 0);
    std::string data = slurp(p);
    int lines = 0;
    size_t at = 0;
    while (at < data.size()) {
        size_t nl = data.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        std::string l = data.substr(at, nl - at);
        ASSERT_TRUE(l.starts_with("thread ") && l.ends_with(" writes a line of text")) << l;
        lines++;
        at = nl + 1;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(QzfileTest, StreamsOnPseudoDevicesAndPipes) {
    qzfile* n = qzfile_open("/dev/null", "w");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(qzfile_write(n, "gone", 4), 4);
    EXPECT_EQ(qzfile_close(n), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string wpath = "/proc/self/fd/" + std::to_string(fds[1]);
    qzfile* w = qzfile_open(wpath.c_str(), "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(qzfile_write(w, "through a pipe\n", 15), 15);
    EXPECT_EQ(qzfile_flush(w), 0);
    EXPECT_EQ(qzfile_close(w), 0);
    ::close(fds[1]);
    std::string rpath = "/proc/self/fd/" + std::to_string(fds[0]);
    qzfile* r = qzfile_open(rpath.c_str(), "r");
    ASSERT_NE(r, nullptr);
    char line[64];
    ASSERT_NE(qzfile_gets(r, line, sizeof(line)), nullptr);
    EXPECT_STREQ(line, "through a pipe\n");
    EXPECT_EQ(qzfile_close(r), 0);
    ::close(fds[0]);
}

}  // namespace
