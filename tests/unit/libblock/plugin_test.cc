// The plug-table adapter, with a table over a byte vector.

#include <algorithm>
#include <cstring>
#include <string>

#include "block_fixture.h"
#include "libblock/plugin.h"

namespace {

// Puts a growable byte vector behind two plug tables and uses them through the block layer, to
// check what the adapter adds around the plain functions: cutting transfers at the size, error
// codes, the size type and flushing. bd_plug_drv makes a driver from each table, SetUp registers
// both, and the prefix of the name picks one. Each open starts a new vector of 10000 pattern
// bytes, so writes do not outlive the device. g_sync_result is shared by the handles and is reset
// before each test.
struct vec_handle final : bdrv_handle {
    std::vector<unsigned char> data;
    int syncs = 0;
};
// The cast holds because vec_open, which both tables use, makes nothing but vec_handle objects.
vec_handle* vh(bdrv_handle* h) { return static_cast<vec_handle*>(h); }

int32_t g_sync_result = 0;

std::unique_ptr<bdrv_handle> vec_open(const char* name, uint32_t, const bd_open_opts&, vperror* errp, const char*) {
    if (std::strstr(name, "fail") != nullptr) {
        VPERROR_SET(errp, -78, "no such vector");
        return nullptr;
    }
    auto h = std::make_unique<vec_handle>();
    h->data = pattern(0, 10000);
    return h;
}
// Taking the handle by value is what frees it: the vector goes when the parameter is destroyed.
int vec_close(std::unique_ptr<bdrv_handle>) { return 0; }
int64_t vec_size(bdrv_handle* h) { return static_cast<int64_t>(vh(h)->data.size()); }
int32_t vec_sector(bdrv_handle*) { return 1024; }
// Copies without looking at the size, so off + len must lie inside the vector. The adapter has to
// shorten a read of 4096 at 9900 to 100 before it gets here.
int32_t vec_read(bdrv_handle* h, void* buf, int32_t len, int64_t off) {
    auto& v = vh(h)->data;
    std::memcpy(buf, v.data() + off, static_cast<size_t>(len));
    return len;
}
int32_t vec_write(bdrv_handle* h, const void* buf, int32_t len, int64_t off) {
    auto& v = vh(h)->data;
    // Growing here serves the extensible table. For the fixed one the adapter must cut the write
    // first, or the vector would grow past 10000.
    if (static_cast<size_t>(off) + static_cast<size_t>(len) > v.size()) v.resize(static_cast<size_t>(off + len));
    std::memcpy(v.data() + off, buf, static_cast<size_t>(len));
    return len;
}
int32_t vec_sync(bdrv_handle* h) {
    ++vh(h)->syncs;
    return g_sync_result;
}
int32_t vec_info_reg(bdrv_handle*) { return DRV_INFO_REG; }

int vec_probe(std::string_view n, uint32_t, const bd_plug_table*) { return n.starts_with("vec://") ? 0 : 1; }
int vec2_probe(std::string_view n, uint32_t, const bd_plug_table*) { return n.starts_with("vecx://") ? 0 : 1; }

// Each table points to its driver and each driver is built from its table, so the drivers are
// declared first; a const object needs extern for that.
extern const drv vec_drv;
extern const drv vecx_drv;
// Fixed size (no information-type function) ...
const bd_plug_table vec_table = {BD_PLUG_KIND, &vec_drv, vec_open, vec_close, vec_size, vec_sector,
                                 nullptr,      vec_read, vec_write, vec_sync};
// ... and extensible, without sync.
const bd_plug_table vecx_table = {BD_PLUG_KIND, &vecx_drv, vec_open,  vec_close, vec_size, vec_sector,
                                  vec_info_reg, vec_read,  vec_write, nullptr};
const drv vec_drv = bd_plug_drv(201, &vec_table, "vec", vec_probe);
const drv vecx_drv = bd_plug_drv(202, &vecx_table, "vecx", vec2_probe);

class Plugin : public BlockTest {
protected:
    void SetUp() override {
        BlockTest::SetUp();
        // SetUp runs before each test, so in one process registering the same driver again must
        // return 0 too.
        ASSERT_EQ(bd_register_drv(&vec_drv), 0);
        ASSERT_EQ(bd_register_drv(&vecx_drv), 0);
        g_sync_result = 0;
    }
};

}  // namespace

TEST_F(Plugin, FixedSizeTable) {
    dev* d = open("vec://a", BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sector_size, 1024);
    EXPECT_EQ(bd_size(d), 10000);
    dev_info info;
    ASSERT_EQ(bd_info(d, &info), 0);
    EXPECT_EQ(info.info_type, DRV_INFO_NOFILE);
    EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
    EXPECT_STREQ(info.type_name, "vec");

    // Reads end at the size.
    EXPECT_EQ(read(d, 4096, 10000 - 100), pattern(9900, 100));
    EXPECT_EQ(read(d, 4096, 10000).size(), 0u);
    // Writes too; beyond it nothing is written, and the write fails as on a
    // full disk.
    std::vector<unsigned char> data(300, 0x77);
    EXPECT_EQ(bd_pwrite(d, data.data(), data.size(), 9900), 100);
    // 10000 is the first offset past the data and 10001 leaves a gap; both must fail the same way.
    for (int64_t off : {10000, 10001}) {
        EXPECT_EQ(bd_pwrite(d, data.data(), data.size(), off), -1) << off;
        EXPECT_EQ(bd_last_errno(d), -152) << off;
    }
    EXPECT_EQ(read(d, 100, 9900), std::vector<unsigned char>(100, 0x77));

    EXPECT_EQ(bd_flush(d), 0);
    g_sync_result = -1;
    EXPECT_EQ(bd_flush(d), -1);
    // Neither table supplies a function that resizes, so the request is refused as unsupported.
    EXPECT_EQ(bd_set_size(d, 10), -1);
    EXPECT_EQ(bd_last_errno(d), -37);
}

TEST_F(Plugin, ExtensibleTableAndOpenFailure) {
    dev* d = open("vecx://a", BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    dev_info info;
    ASSERT_EQ(bd_info(d, &info), 0);
    EXPECT_EQ(info.size_type, BLOCK_SIZE_EXTENSIBLE);
    std::vector<unsigned char> data(300, 0x11);
    // The write ends at 10200, past the 10000 bytes of the vector. All 300 are taken, where the
    // fixed table took 100.
    EXPECT_EQ(bd_pwrite(d, data.data(), data.size(), 9900), 300);
    EXPECT_EQ(bd_flush(d), 0);  // no sync function: nothing to do

    auto [code, msg] = open_error("vec://fail");
    EXPECT_EQ(code, -78);
    EXPECT_EQ(msg, "no such vector");
}
