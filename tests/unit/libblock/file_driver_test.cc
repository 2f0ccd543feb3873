// The file driver over the platform's file layer.

#include <sys/stat.h>

#include <string>

#include "block_fixture.h"

namespace {

class FileDriver : public BlockTest {
protected:
    static constexpr uint32_t kOut = BD_O_RDWR | BD_O_CREAT | BD_O_TRUNC;

    int64_t allocated(const std::string& p) {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return static_cast<int64_t>(st.st_blocks) * 512;
    }
    int64_t file_size(const std::string& p) {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_size;
    }
};

}  // namespace

TEST_F(FileDriver, ReadWriteAndSize) {
    std::string img = make_file("a.img", 10000);
    dev* d = open("file://" + img, BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->drv_pos);
    EXPECT_EQ(d->fsize, 10000);
    EXPECT_EQ(read(d, 100, 5000), pattern(5000, 100));
    // A short count only at the end, then 0.
    EXPECT_EQ(read(d, 4096, 9000).size(), 1000u);
    EXPECT_EQ(read(d, 4096, 10000).size(), 0u);

    std::vector<unsigned char> data(3000, 0xAB);
    ASSERT_EQ(bd_pwrite(d, data.data(), data.size(), 9000), 3000);
    // No window: the size follows the object, which has grown.
    EXPECT_EQ(bd_size(d), 12000);
    EXPECT_EQ(file_size(img), 12000);
    EXPECT_EQ(read(d, 3000, 9000), data);

    ASSERT_EQ(bd_flush(d), 0);
    ASSERT_EQ(bd_set_size(d, 4096), 0);
    EXPECT_EQ(file_size(img), 4096);
    EXPECT_EQ(bd_size(d), 4096);
}

TEST_F(FileDriver, SparseOutputGetsItsFullLengthFromTruncateWritten) {
    std::string out = path("sparse.img");
    dev* d = open(out, kOut);
    ASSERT_NE(d, nullptr);
    std::vector<unsigned char> zeros(1 << 20, 0);
    std::vector<unsigned char> data = pattern(0, 65536);
    ASSERT_EQ(bd_pwrite(d, data.data(), data.size(), -1), 65536);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(bd_pwrite(d, zeros.data(), zeros.size(), -1), 1 << 20);
    // The zero tail was counted as written but not stored.
    EXPECT_LT(allocated(out), 1 << 20);
    ASSERT_EQ(bd_ioctl(d, BLOCK_TRUNCATE_WRITTEN, nullptr, 0), 0);
    EXPECT_EQ(file_size(out), 65536 + 4 * (1 << 20));
    EXPECT_LT(allocated(out), 1 << 20);
    devs_.clear();
    auto bytes = file_bytes(out);
    ASSERT_EQ(bytes.size(), 65536u + 4 * (1u << 20));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin()));
    EXPECT_TRUE(std::all_of(bytes.begin() + 65536, bytes.end(), [](unsigned char c) { return c == 0; }));
}

TEST_F(FileDriver, TruncateWrittenNeverCutsAnExistingFile) {
    // A copy into the middle of an existing file (opened without truncation)
    // must keep the file's tail; a job that wrote nothing must not empty it.
    std::string img = make_file("keep.img", 100000);
    dev* d = open(img, BD_O_RDWR | BD_O_APPEND);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(bd_ioctl(d, BLOCK_TRUNCATE_WRITTEN, nullptr, 0), 0);
    EXPECT_EQ(file_size(img), 100000);

    dev* w = open(img, BD_O_RDWR);
    ASSERT_NE(w, nullptr);
    std::vector<unsigned char> data(512, 0x5A);
    ASSERT_EQ(bd_pwrite(w, data.data(), data.size(), 1024), 512);
    ASSERT_EQ(bd_ioctl(w, BLOCK_TRUNCATE_WRITTEN, nullptr, 0), 0);
    EXPECT_EQ(file_size(img), 100000);
    EXPECT_EQ(read(w, 100, 99900), pattern(99900, 100));
}

TEST_F(FileDriver, WritesAtTheFilePositionMoveTheHighWaterMark) {
    std::string out = path("pos.img");
    dev* d = open(out, kOut);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(bd_set_offset(d, 4096), 0);
    std::vector<unsigned char> data = pattern(0, 1000);
    ASSERT_EQ(bd_pwrite(d, data.data(), data.size(), -1), 1000);
    int64_t pos = 0;
    ASSERT_EQ(bd_ioctl(d, BLOCK_GET_OFFSET, &pos, sizeof pos), 0);
    EXPECT_EQ(pos, 5096);
    ASSERT_EQ(bd_set_size(d, 0), 0);
    ASSERT_EQ(bd_ioctl(d, BLOCK_TRUNCATE_WRITTEN, nullptr, 0), 0);
    EXPECT_EQ(file_size(out), 5096);
}

TEST_F(FileDriver, DriverInformationAndSectorProbe) {
    std::string small = make_file("small.img", 100);  // no sector reads in full
    dev* d = open(small);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sector_size, 512);
    drv_info di;
    ASSERT_EQ(bd_ioctl(d, BLOCK_GET_DRV_INFO, &di, sizeof di), 0);
    EXPECT_EQ(di.info_type, DRV_INFO_REG);
    EXPECT_EQ(di.size, 100);
    EXPECT_EQ(di.pos, 0);

    // A chained request of a base and no entries has an empty result (the
    // executors themselves are tested in chain_exec_test.cc).
    int64_t req = 0;
    EXPECT_EQ(bd_chain_read(d, &req, sizeof req, nullptr, 0), 0);
    EXPECT_EQ(bd_chain_read(d, &req, sizeof req - 1, nullptr, 0), -1);
    EXPECT_STREQ(bd_last_error(d), "invalid param lbs=7 <8");
}
