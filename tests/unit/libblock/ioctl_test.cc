// Control codes the layer answers itself, and those it hands to drivers.

#include <cstring>
#include <string>

#include "block_fixture.h"

namespace {

// Sends control codes to file and memory devices and checks the records, error codes and messages
// that come back. One shared helper compares the fixed facts of three drivers, while the other
// tests cover windowed positions and sizes, refused requests and a code that works without a
// device. Several checks read the device's last error, so they must directly follow the call that
// failed.
class Ioctl : public BlockTest {};

struct Facts {
    int32_t is_file;
    int32_t size_type;
    const char* size_type_name;
    const char* type_name;
    const char* desc;  // nullptr: whatever the file layer says
    uint32_t info_type;
};

void check_facts(dev* d, const Facts& f) {
    SCOPED_TRACE(bd_dev_drv_name(d));
    int32_t v = -1;
    // A failed ASSERT leaves only this helper; the calling test goes on with its next device.
    ASSERT_EQ(bd_ioctl(d, BLOCK_IS_FILE, &v, sizeof v), 0);
    EXPECT_EQ(v, f.is_file);
    ASSERT_EQ(bd_ioctl(d, BLOCK_GET_SIZE_TYPE, &v, sizeof v), 0);
    EXPECT_EQ(v, f.size_type);
    uint64_t algos = 0;
    ASSERT_EQ(bd_ioctl(d, BLOCK_GET_HASH_ALGO, &algos, sizeof algos), 0);
    // The low twelve bits are set, and the answer is the same for all three drivers.
    EXPECT_EQ(algos, 0xFFFu);
    ASSERT_EQ(bd_ioctl(d, BLOCK_GET_PACK, &v, sizeof v), 0);
    EXPECT_EQ(v, 0);
    dev_info di;
    ASSERT_EQ(bd_info(d, &di), 0);
    EXPECT_EQ(di.info_type, f.info_type);
    EXPECT_STREQ(di.size_type_name, f.size_type_name);
    EXPECT_STREQ(di.type_name, f.type_name);
    if (f.desc != nullptr) {
        EXPECT_STREQ(di.desc, f.desc);
    }
}

}  // namespace

TEST_F(Ioctl, DeviceFactsPerDriver) {
    dev* file = open(make_file("a.img", 4096));
    dev* mem = open("dev://umem_disk?size=1M");
    dev* kmem = open("dev://kmem_disk?size=1M");
    // The helper uses its device without a null check, so all three must have opened.
    ASSERT_TRUE(file && mem && kmem);
    check_facts(file, {1, BLOCK_SIZE_EXTENSIBLE, "extensible size type", "file", nullptr, DRV_INFO_REG});
    check_facts(mem, {0, BLOCK_SIZE_FIXED, "fixed size type", "mem", "", DRV_INFO_NOFILE});
    check_facts(kmem, {0, BLOCK_SIZE_FIXED, "fixed size type", "kmem", "", DRV_INFO_NOFILE});
}

TEST_F(Ioctl, InformationRecordsAreRelativeToTheWindow) {
    std::string img = make_file("a.img", 8192);
    // Four sectors of 512 bytes put the window's start at 2048 and leave 6144 of the 8192 bytes.
    // Position 100 must be reported as 100 and not as 2148, for a file and for memory alike.
    for (std::string name : {img + "?sector_off=4", std::string("dev://umem_disk?size=8k&sector_off=4")}) {
        SCOPED_TRACE(name);
        dev* d = open(name);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(bd_set_offset(d, 100), 0);
        drv_info di;
        ASSERT_EQ(bd_ioctl(d, BLOCK_GET_DRV_INFO, &di, sizeof di), 0);
        EXPECT_EQ(di.pos, 100);
        EXPECT_EQ(di.size, 8192 - 2048);
        EXPECT_EQ(di.sector_size, 512);
        dev_info info;
        ASSERT_EQ(bd_info(d, &info), 0);
        EXPECT_EQ(info.pos, 100);
        EXPECT_EQ(info.vol_start, 2048);
        EXPECT_EQ(info.size, 8192 - 2048);
        EXPECT_EQ(info.sector_size, 512u);
    }
}

TEST_F(Ioctl, ErrorNameAndUnsupportedCodes) {
    std::string img = make_file("a.img", 4096);
    dev* d = open(img + "?sector_size=1024");
    ASSERT_NE(d, nullptr);

    // A pattern write before any pattern is set up is refused.
    bd_pwritex_args px{0, 0, 512};
    EXPECT_EQ(bd_ioctl(d, BLOCK_PWRITEX, &px, sizeof px), -1);
    EXPECT_EQ(bd_last_errno(d), -22);

    // Codes no driver knows.
    EXPECT_EQ(bd_ioctl(d, 99, nullptr, 0), -1);
    EXPECT_EQ(bd_last_errno(d), -37);
    EXPECT_STREQ(bd_last_error(d), "Not supported.");

    vperror copy;
    // Fetching the error must not replace it: the copy still holds the -37 of the unknown code.
    ASSERT_EQ(bd_ioctl(d, BLOCK_GET_ERROR, &copy, sizeof copy), 0);
    EXPECT_EQ(copy.code, -37);

    // An argument smaller than the code's record is refused before any driver sees it.
    int32_t small = 0;
    EXPECT_EQ(bd_ioctl(d, GET_DEV_INFO, &small, sizeof small), -1);
    EXPECT_EQ(bd_last_errno(d), -2);
    // The stated length of 8 does not help when the pointer is null.
    EXPECT_EQ(bd_ioctl(d, BLOCK_SET_SIZE, nullptr, 8), -1);
    EXPECT_EQ(bd_last_errno(d), -2);

    // A read-only device refuses writes with the system's reason and stays usable.
    std::vector<unsigned char> buf(16);
    EXPECT_EQ(bd_pwrite(d, buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(bd_last_errno(d), os_verr_get(EBADF));
    // The refused write has left both the data and the device's ability to read unchanged.
    EXPECT_EQ(read(d, 16, 0), pattern(0, 16));
}

TEST_F(Ioctl, CacheNameNeedsNoDevice) {
    char out[64];
    bd_cache_name_args a{"123456789", out, sizeof out};
    ASSERT_EQ(bd_ioctl(nullptr, BLOCK_CACHE_NAME, &a, sizeof a), 0);
    EXPECT_STREQ(out, "cbf43926.cache");  // the CRC-32 check value
    // The name takes eight hex digits, ".cache" and a terminator, 15 bytes in all, so four cannot
    // hold it and the call must fail.
    char tiny[4];
    bd_cache_name_args b{"123456789", tiny, sizeof tiny};
    EXPECT_EQ(bd_ioctl(nullptr, BLOCK_CACHE_NAME, &b, sizeof b), -1);
}
