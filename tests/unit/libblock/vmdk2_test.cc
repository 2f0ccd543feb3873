// The "vmdk2" driver through the block layer: header fields, tail writes,
// zero grains, gaps inside a grain, suspend and resume.
#include <zlib.h>

#include <cstring>

#include "libblock/block.h"
#include "unit/libblock/block_fixture.h"

namespace {

constexpr uint32_t kNew = BD_O_WRONLY | BD_O_CREAT | BD_O_TRUNC | BD_O_PROBE;
constexpr uint32_t kAgain = BD_O_WRONLY | BD_O_CREAT | BD_O_PROBE;

uint64_t le(const std::vector<unsigned char>& b, size_t off, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[off + static_cast<size_t>(i)];
    return v;
}

class Vmdk2 : public BlockTest {
protected:
    std::string name(int64_t fsize) { return path("d.vmdk") + "?fsize=" + std::to_string(fsize); }
    dev* open_w(int64_t fsize, uint32_t flags) {
        vperror err;
        dev* d = bd_open2s(name(fsize).c_str(), flags, nullptr, &err);
        EXPECT_NE(d, nullptr) << vperror_text(&err);
        return d;
    }
    int64_t write(dev* d, std::vector<unsigned char> data, int64_t off) { return bd_pwrite(d, data.data(), data.size(), off); }
    // The plain bytes of the grain whose table entry is at index g.
    std::vector<unsigned char> grain(const std::vector<unsigned char>& img, uint64_t g) {
        uint64_t gd = le(img, 56, 8);
        uint64_t table = le(img, gd * 512, 4);
        uint64_t sector = le(img, table * 512 + g * 4, 4);
        if (sector == 0) return {};
        size_t at = sector * 512;
        EXPECT_EQ(le(img, at, 8), g * 128);
        uLongf n = 65536;
        std::vector<unsigned char> out(n);
        EXPECT_EQ(uncompress(out.data(), &n, img.data() + at + 12, le(img, at + 8, 4)), Z_OK);
        out.resize(n);
        return out;
    }
};

}  // namespace

TEST_F(Vmdk2, HeaderOfAFinishedImage) {
    dev* d = open_w(100000, kNew);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(write(d, pattern(0, 100000), 0), 100000);
    ASSERT_EQ(bd_close(d), 0);
    auto img = file_bytes(path("d.vmdk"));
    ASSERT_GE(img.size(), 512u);
    EXPECT_EQ(std::string(img.begin(), img.begin() + 4), "KDMV");
    EXPECT_EQ(le(img, 12, 8), 196u);   // capacity in sectors
    EXPECT_EQ(le(img, 20, 8), 128u);   // grain size
    EXPECT_EQ(le(img, 79, 8), 0u);     // resume fields cleared
    EXPECT_EQ(le(img, 87, 4), 0u);
    EXPECT_EQ(std::vector<unsigned char>(img.end() - 512, img.end()), std::vector<unsigned char>(512, 0));
    std::string desc(img.begin() + 512, img.begin() + 1024);
    EXPECT_NE(desc.find("RW 196 SPARSE \"d.vmdk\""), std::string::npos) << desc;
    EXPECT_EQ(grain(img, 0), pattern(0, 65536));
    // The second grain is 68 sectors of data, stored zero-padded to a whole grain.
    auto second = pattern(65536, 34464);
    second.resize(65536, 0);
    EXPECT_EQ(grain(img, 1), second);
}

TEST_F(Vmdk2, ZeroGrainsAndGapsInsideAGrain) {
    dev* d = open_w(3 * 65536, kNew);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(write(d, std::vector<unsigned char>(65536, 0), 0), 65536);
    EXPECT_EQ(write(d, pattern(0, 1000), 65536), 1000);
    EXPECT_EQ(write(d, pattern(2000, 1000), 65536 + 2000), 1000);
    EXPECT_EQ(write(d, pattern(0, 65536), 2 * 65536), 65536);
    ASSERT_EQ(bd_close(d), 0);
    auto img = file_bytes(path("d.vmdk"));
    EXPECT_TRUE(grain(img, 0).empty());  // never stored
    auto mixed = pattern(0, 1000);
    mixed.resize(2000, 0);
    auto tail = pattern(2000, 1000);
    mixed.insert(mixed.end(), tail.begin(), tail.end());
    mixed.resize(65536, 0);
    EXPECT_EQ(grain(img, 1), mixed);
    EXPECT_EQ(grain(img, 2), pattern(0, 65536));
}

TEST_F(Vmdk2, SuspendedImageResumesAtItsLastWholeGrain) {
    const int64_t size = 1048576;
    dev* d = open_w(size, kNew);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(write(d, pattern(0, 100 * 1024), 0), 100 * 1024);
    ASSERT_EQ(bd_close(d), 0);
    auto img = file_bytes(path("d.vmdk"));
    EXPECT_EQ(std::string(img.begin(), img.begin() + 4), "kdmv");
    EXPECT_EQ(le(img, 79, 8), 65536u);

    // Another size is another disk: refused, the image stays as it was.
    EXPECT_EQ(open_error(name(size * 2), kAgain).second.find("n_fize=2097152 != o_fize=1048576"), 0u);
    EXPECT_EQ(file_bytes(path("d.vmdk")), img);

    d = open_w(size, kAgain);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bd_size(d), 65536);
    EXPECT_EQ(write(d, pattern(0, 512), 0), -1);
    EXPECT_NE(std::string(bd_last_error(d)).find("Only supports tail write data"), std::string::npos);
    EXPECT_EQ(write(d, pattern(65536, size - 65536), 65536), size - 65536);
    ASSERT_EQ(bd_close(d), 0);
    img = file_bytes(path("d.vmdk"));
    EXPECT_EQ(std::string(img.begin(), img.begin() + 4), "KDMV");
    for (uint64_t g = 0; g < 16; ++g) EXPECT_EQ(grain(img, g), pattern(static_cast<int64_t>(g) * 65536, 65536)) << g;
}

TEST_F(Vmdk2, DamagedHeadersAreRefusedNamingTheValue) {
    dev* d = open_w(1048576, kNew);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(write(d, pattern(0, 200000), 0), 200000);
    ASSERT_EQ(bd_close(d), 0);
    const auto good = file_bytes(path("d.vmdk"));
    struct Case {
        size_t off;
        int bytes;
        uint64_t value;
        const char* message;
    } cases[] = {
        {0, 4, 0x41424344, "VMDK magic 1094861636 is not"},
        {4, 4, 4, "VMDK version 4 is not at most 3"},
        {20, 8, 256, "VMDK grain size 256 is not a power of two"},
        {44, 4, 1u << 30, "VMDK grain table size 1073741824 is not"},
        {56, 8, 1u << 30, "VMDK grain directory sector 1073741824 is not inside the file"},
        {79, 8, uint64_t{1} << 40, "VMDK stored bytes 1099511627776 are not whole grains"},
        {87, 4, 3, "VMDK next free sector 3 is not from"},
        {21 * 512, 4, 999999, "VMDK grain directory entry 0 is 999999"},
        {22 * 512 + 8, 4, 5, "VMDK grain 2 at sector 5 is not a stored grain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto bad = good;
        for (int i = 0; i < c.bytes; ++i) bad[c.off + static_cast<size_t>(i)] = static_cast<unsigned char>(c.value >> (8 * i));
        std::ofstream(path("d.vmdk"), std::ios::binary).write(reinterpret_cast<const char*>(bad.data()),
                                                               static_cast<std::streamsize>(bad.size()));
        auto e = open_error(name(1048576), kAgain);
        EXPECT_NE(e.second.find(c.message), std::string::npos) << e.second;
        EXPECT_EQ(file_bytes(path("d.vmdk")), bad);
    }
}
