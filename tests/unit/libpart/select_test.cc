// Volume selection, objects without a table, and the failures that end a
// scan: open, size and device read failures.
#include "libblock/bdrv_fault.h"
#include "part_fixture.h"

namespace {

const char* kTwoPrimaries =
    "printf 'label: dos\\nstart=2048, size=2048, type=83\\nstart=8192, size=4096, type=83\\n' | sfdisk $IMG";

TEST_F(PartTest, VolIdxOutsideTheListNamesTheValidRange) {
    std::string img = image("disk.img", 8 << 20);
    sh(img, kTwoPrimaries);
    struct {
        int idx;
        const char* msg;
    } cases[] = {{3, "vol_idx=3 valid values: 1-2"}, {0, "vol_idx=0 valid values: 1-2"},
                 {-1, "vol_idx=-1 valid values: 1-2"}};
    for (const auto& c : cases) {
        vol_answer a = vol(img, c.idx);
        EXPECT_EQ(a.rc, -1) << c.idx;
        EXPECT_EQ(a.msg, c.msg);
    }
    vol_answer a = vol(img, 2);
    EXPECT_EQ(a.rc, 0) << a.msg;
    EXPECT_EQ(a.start, 8192 * 512);
    EXPECT_EQ(a.size, 4096 * 512);
}

// Blank objects, and signatures that are not tables, are one volume.
TEST_F(PartTest, NoTableIsOneVolumeOverEverything) {
    std::string blank = image("blank.img", 3 << 20);
    std::string fat = image("fat.img", 3 << 20);
    // A file system's boot sector ends in 55 AA too; its code bytes make
    // boot indicators that are neither 0 nor 0x80.
    std::vector<unsigned char> boot(512, 0x4E);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    patch(fat, 0, boot);
    for (const std::string& name : {blank, fat, blank + "?sector_size=4096"}) {
        libpart_list l = scan(name);
        EXPECT_EQ(l.type, LIBPART_VOLUME) << name;
        EXPECT_STREQ(l.type_name, "volume");
        ASSERT_EQ(l.count, 1u) << name;
        EXPECT_EQ(l.entries[0].name, "disk or volume");
        EXPECT_EQ(l.entries[0].start, 0u);
        EXPECT_EQ(static_cast<int64_t>(l.entries[0].count) * l.sector_size, 3 << 20);
    }
    vol_answer a = vol(blank, 1);
    EXPECT_EQ(a.rc, 0) << a.msg;
    EXPECT_EQ(a.start, 0);
    EXPECT_EQ(a.size, 3 << 20);
    EXPECT_EQ(vol(blank, 2).msg, "vol_idx=2 valid values: 1-1");
}

TEST_F(PartTest, OpenAndSizeFailuresEndTheScan) {
    std::string tiny = path("tiny.img");
    std::ofstream(tiny) << "too small for a sector";
    struct {
        std::string name;
        const char* msg;  // part of the message
    } cases[] = {{path("missing.img"), "No such file"}, {tiny, "invalid image file size"}};
    for (const auto& c : cases) {
        libpart_list l;
        std::array<char, LIBPART_MSG_SIZE> msg{};
        EXPECT_EQ(libpart_get(c.name.c_str(), &l, msg), -1) << c.name;
        EXPECT_NE(std::string(msg.data()).find(c.msg), std::string::npos) << msg.data();
        vol_answer a = vol(c.name, 1);
        EXPECT_EQ(a.rc, -1);
        EXPECT_NE(a.msg.find(c.msg), std::string::npos) << a.msg;
    }
}

// A device read failure is not "no table": the scan fails with the device's
// message, wherever in the walk it happens.
TEST_F(PartTest, DeviceReadFailureEndsTheScan) {
    ASSERT_EQ(bd_register_drv(&bdrv_fault), 0);
    std::string img = image("disk.img", 64 << 20);
    sh(img,
       "printf 'label: dos\\nstart=2048, size=2048, type=83\\nstart=8192, size=40000, type=5\\n"
       "start=10240, size=4096, type=83\\n' | sfdisk $IMG");
    // Sector 0 (the first scheme's read) and 8192 (the extended record).
    for (const char* bad : {"0", "8192"}) {
        libpart_list l;
        std::array<char, LIBPART_MSG_SIZE> msg{};
        std::string name = "fault://" + img + "?bad=" + bad + "&code=-250";
        EXPECT_EQ(libpart_get(name.c_str(), &l, msg), -2) << bad;
        EXPECT_NE(std::string(msg.data()).find("bad sector"), std::string::npos) << msg.data();
        EXPECT_EQ(l.count, 0u);
        EXPECT_EQ(vol(name, 1).rc, -1);
    }
    // Elsewhere the fault is not in the reader's way.
    libpart_list l = scan("fault://" + img + "?bad=9000");
    EXPECT_EQ(l.count, 2u);
    bd_exit();
    (void)bd_init();
}

}  // namespace
