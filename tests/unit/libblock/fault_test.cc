// The fault-injection test device.

#include <string>

#include "block_fixture.h"
#include "libblock/bdrv_fault.h"

namespace {

class Fault : public BlockTest {
protected:
    void SetUp() override {
        BlockTest::SetUp();
        ASSERT_EQ(bd_register_drv(&bdrv_fault), 0);
        // Transfer counts outlive a device, as the reopen test relies on, so without this an
        // earlier test could use up a failure that a later one waits for.
        bdrv_fault_reset_counts();
        img_ = make_file("disk.img", 1 << 20);
    }
    std::string img_;
};

}  // namespace

TEST_F(Fault, BadSectorsFailWithTheirCode) {
    dev* d = open("fault://" + img_ + "?bad=1000-1007,2000&code=-254", BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(bd_dev_drv_name(d), "fault");
    std::vector<unsigned char> buf(4096);
    // Both ends of a range are bad, and a single touched byte fails the whole request. With
    // 512-byte sectors, 4096 bytes from sector 1996 cover 1996 to 2003 and so hit 2000.
    struct Case {
        int64_t off;
        size_t len;
        bool ok;
    } cases[] = {
        {999 * 512, 512, true},        // just before
        {999 * 512, 513, false},       // one byte into sector 1000
        {1007 * 512, 512, false},      // last bad one of the range
        {1008 * 512, 4096, true},      // just after
        {1996 * 512, 4096, false},     // covers the single bad sector 2000
        {0, 0, true},                  // nothing touched
    };
    for (const Case& c : cases) {
        int64_t n = bd_pread(d, buf.data(), c.len, c.off);
        if (c.ok) {
            EXPECT_EQ(n, static_cast<int64_t>(c.len)) << c.off;
        } else {
            EXPECT_EQ(n, -1) << c.off;
            EXPECT_EQ(bd_last_errno(d), -254);
            EXPECT_NE(std::string(bd_last_error(d)).find("bad sector"), std::string::npos);
        }
    }
    EXPECT_EQ(read(d, 512, 999 * 512), pattern(999 * 512, 512));
    // Writes into the bad range are refused like reads.
    EXPECT_EQ(bd_pwrite(d, buf.data(), 512, 1003 * 512), -1);
    // Current-position reads are checked at the file's position.
    ASSERT_EQ(bd_set_offset(d, 998 * 512), 0);
    // An offset of -1 means the current position. These 1024 bytes are sectors 998 and 999, so the
    // position ends at sector 1000 and the next read must fail.
    EXPECT_EQ(read(d, 1024, -1).size(), 1024u);
    EXPECT_EQ(bd_pread(d, buf.data(), 512, -1), -1);
    EXPECT_EQ(bd_last_errno(d), -254);
}

TEST_F(Fault, SectorsCountInTheDevicesSectorSize) {
    dev* d = open("fault://" + img_ + "?bad=3&sector_size=4096");
    ASSERT_NE(d, nullptr);
    std::vector<unsigned char> buf(4096);
    // Sector 3 is now bytes 12288 to 16383, and this read ends just before it. Counted in 512-byte
    // units, neither read would touch the bad sector.
    EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), 2 * 4096), 4096);
    EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), 3 * 4096), -1);
    EXPECT_EQ(bd_last_errno(d), -250);  // the default code
}

TEST_F(Fault, NthTransferFailsOnceAcrossReopen) {
    std::string name = "fault://" + img_ + "?fail_nth=3&fail_code=-258";
    std::vector<unsigned char> buf(512);
    dev* d = open(name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bd_pread(d, buf.data(), 512, 0), 512);
    EXPECT_EQ(bd_pread(d, buf.data(), 512, 512), 512);
    EXPECT_EQ(bd_pread(d, buf.data(), 512, 1024), -1);
    EXPECT_EQ(bd_last_errno(d), -258);
    // The range that has just failed now reads, so the failure belongs to the third transfer and
    // not to the place.
    EXPECT_EQ(bd_pread(d, buf.data(), 512, 1024), 512);
    // Reopened (as the copy engine retries), the same name does not fail again.
    devs_.clear();
    dev* again = open(name);
    ASSERT_NE(again, nullptr);
    // Five reads go past the third transfer, so a count started afresh by the open would show up
    // as a failure here.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(bd_pread(again, buf.data(), 512, 1024), 512);
}

TEST_F(Fault, BadParametersAreRefused) {
    struct Case {
        std::string query;
        const char* text;
    } cases[] = {
        {"?bad=10-5", "bad=[10-5]"},
        {"?bad=x", "bad=[x]"},
        {"?bad=1,,2", "bad=[1,,2]"},
        {"?bad=-3", "bad=[-3]"},
        {"?code=250", "code=250 must be a negative status code"},
        {"?code=abc", "code=[abc]"},
        {"?fail_nth=-1", "fail_nth=-1"},
        {"?fail_nth=2&fail_code=0", "fail_code=0"},
    };
    for (const Case& c : cases) {
        // The message must quote the parameter with its value, so that a user can tell which part
        // of the name was refused.
        auto [code, msg] = open_error("fault://" + img_ + c.query);
        EXPECT_EQ(code, -2) << c.query;
        EXPECT_NE(msg.find(c.text), std::string::npos) << c.query << " -> " << msg;
    }
    auto [code, msg] = open_error("fault://" + path("missing.img"));
    // A sound query on a missing file gives the system's own error, not the -2 of a bad parameter.
    EXPECT_EQ(code, os_verr_get(ENOENT));
}

TEST_F(Fault, CorruptSectorsReadBackInvertedAndWriteUnchanged) {
    dev* d = open("fault://" + img_ + "?corrupt=2,5-6", BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    // The file's pattern over [from, from+n), inverted inside sectors 2, 5, 6.
    auto expect = [](int64_t from, size_t n) {
        std::vector<unsigned char> v = pattern(from, n);
        for (size_t i = 0; i < n; ++i) {
            // The sector follows from the device offset, not from the index in the buffer, so
            // unaligned reads are predicted correctly too.
            const int64_t sector = (from + static_cast<int64_t>(i)) / 512;
            if (sector == 2 || sector == 5 || sector == 6) v[i] = static_cast<unsigned char>(~v[i]);
        }
        return v;
    };
    EXPECT_EQ(read(d, 4096, 0), expect(0, 4096));  // no error, wrong data
    EXPECT_EQ(read(d, 100, 1100), expect(1100, 100));
    ASSERT_EQ(bd_set_offset(d, 1000), 0);
    // Bytes 1000 to 1099 straddle a border: the first 24 belong to sector 1 and stay as they are,
    // the other 76 to sector 2 and come back inverted.
    EXPECT_EQ(read(d, 100, -1), expect(1000, 100));  // at the current position
    // Writes land as given: only reading through the device corrupts.
    std::vector<unsigned char> data(512, 'w');
    ASSERT_EQ(bd_pwrite(d, data.data(), 512, 1024), 512);
    EXPECT_EQ(read(d, 512, 1024), std::vector<unsigned char>(512, static_cast<unsigned char>(~'w')));
    devs_.clear();
    dev* plain = open(img_);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(read(plain, 512, 1024), data);
    EXPECT_NE(open_error("fault://" + img_ + "?corrupt=x").second.find("corrupt=[x] is not a list of sectors"),
              std::string::npos);
}
