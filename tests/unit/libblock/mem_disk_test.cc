// Memory disks: the page store and the "mem" and "kmem" drivers.

#include <string>

#include "block_fixture.h"
#include "libblock/block_drivers.h"
#include "libblock/mem_disk.h"

namespace {

class MemDisk : public BlockTest {};

constexpr int64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB, TiB = GiB * KiB;

}  // namespace

TEST(MemDiskPages, PageSizeGrowsWithTheDisk) {
    struct Case {
        int64_t size;
        int32_t page;
    } cases[] = {
        {1, 64 * KiB},
        {GiB - 1, 64 * KiB},
        {GiB, 256 * KiB},
        {TiB, 1 * MiB},
    };
    for (const Case& c : cases) {
        auto disk = mem_disk_alloc(c.size);
        ASSERT_NE(disk, nullptr) << c.size;
        EXPECT_EQ(disk->page_size, c.page) << c.size;
        EXPECT_EQ(disk->page_count, (c.size + c.page - 1) / c.page);
        EXPECT_EQ(disk->pages_used, 0);
    }
    // Pages that would not fit 32 bits, and sizes that are no sizes.
    EXPECT_EQ(mem_disk_alloc(INT64_MAX), nullptr);
    EXPECT_EQ(mem_disk_alloc(0), nullptr);
    EXPECT_EQ(mem_disk_alloc(-1), nullptr);
}

TEST(MemDiskPages, ReadsOutsideTheDiskFailAndPartialRangesStopAtItsEnd) {
    auto disk = mem_disk_alloc(100 * KiB);
    ASSERT_NE(disk, nullptr);
    std::vector<unsigned char> buf(200, 0xEE);
    EXPECT_EQ(mem_disk_read(*disk, buf.data(), buf.size(), 100 * KiB), -1);
    EXPECT_EQ(mem_disk_read(*disk, buf.data(), buf.size(), -5), -1);
    EXPECT_EQ(mem_disk_write(*disk, buf.data(), buf.size(), 100 * KiB), -1);
    // Only the part inside is copied; the rest of the buffer is untouched.
    EXPECT_EQ(mem_disk_read(*disk, buf.data(), buf.size(), 100 * KiB - 50), 200);
    EXPECT_EQ(buf[49], 0);
    EXPECT_EQ(buf[50], 0xEE);
}

TEST_F(MemDisk, PagesAreAllocatedOnFirstWriteOnly) {
    dev* d = open("dev://umem_disk?size=1G", BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    const mem_disk* disk = bdrv_mem_disk(d);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(bd_size(d), GiB);
    EXPECT_EQ(disk->page_size, 256 * KiB);

    // Reading a fresh disk gives zeros and allocates nothing.
    std::vector<unsigned char> buf(3 * MiB, 0xFF);
    ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), 0), static_cast<int64_t>(buf.size()));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(disk->pages_used, 0);

    // One byte at 100 MiB: exactly one page.
    unsigned char one = 0x42;
    ASSERT_EQ(bd_pwrite(d, &one, 1, 100 * MiB), 1);
    EXPECT_EQ(disk->pages_used, 1);
    auto around = read(d, 3, 100 * MiB - 1);
    EXPECT_EQ(around, (std::vector<unsigned char>{0, 0x42, 0}));

    // A write across a page boundary takes two pages and reads back whole.
    std::vector<unsigned char> data = pattern(0, 1000);
    ASSERT_EQ(bd_pwrite(d, data.data(), data.size(), 256 * KiB - 500), 1000);
    EXPECT_EQ(disk->pages_used, 3);
    EXPECT_EQ(read(d, 1000, 256 * KiB - 500), data);
}

TEST_F(MemDisk, TransfersStopAtTheEndOfTheDisk) {
    dev* d = open("dev://umem_disk?size=10M", BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(read(d, MiB, 10 * MiB - 1000).size(), 1000u);
    EXPECT_EQ(read(d, MiB, 10 * MiB).size(), 0u);
    std::vector<unsigned char> data(4096, 1);
    EXPECT_EQ(bd_pwrite(d, data.data(), data.size(), 10 * MiB - 96), 96);
    // At the end it is full: nothing is written, and the code says so.
    EXPECT_EQ(bd_pwrite(d, data.data(), data.size(), 10 * MiB), -1);
    EXPECT_EQ(bd_last_errno(d), -152);
    // Every write is in memory already: a flush has nothing to do and
    // succeeds (conv=fsync). Resizing is not something a memory disk does.
    EXPECT_EQ(bd_flush(d), 0);
    EXPECT_EQ(bd_set_size(d, MiB), -1);
    EXPECT_EQ(bd_last_errno(d), -37);
}

TEST_F(MemDisk, SizesBelowOneHundredArePercentagesOfPhysicalMemory) {
    int64_t phys = os_phys_mem_size();
    ASSERT_GT(phys, 0);
    for (int pct : {1, 2}) {
        dev* d = open("dev://umem_disk?size=" + std::to_string(pct));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(bd_size(d), phys * pct / 100);
    }
    dev* k = open("dev://kmem_disk?size=1");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(bd_size(k), phys / 100);
    // From 100 on, bytes.
    dev* b = open("dev://umem_disk?size=100");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bd_size(b), 100);
}

TEST_F(MemDisk, KernelDiskChecksItsSizeAndAnswersOnlyItsFirstSector) {
    int64_t phys = os_phys_mem_size();
    auto [code, msg] = open_error("dev://kmem_disk?size=" + std::to_string(phys + 1));
    EXPECT_EQ(code, -8);
    EXPECT_NE(msg.find("size need <= avail"), std::string::npos) << msg;
    std::tie(code, msg) = open_error("dev://kmem_disk");
    EXPECT_EQ(msg, "failed to get mem disk size");

    dev* d = open("dev://KMEM_DISK?size=1M", BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    std::vector<unsigned char> buf(512, 0xEE);
    ASSERT_EQ(bd_pread(d, buf.data(), 512, 0), 512);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(bd_pread(d, buf.data(), 512, 512), -1);
    EXPECT_EQ(bd_pread(d, buf.data(), 100, 0), -1);
    EXPECT_EQ(bd_pwrite(d, buf.data(), 512, 0), -1);
    EXPECT_NE(bd_last_errno(d), 0);
}
