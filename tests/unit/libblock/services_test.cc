// Layer services: byte ranges through whole sectors and the pass-through
// decision between two devices.
#include <cstring>

#include "block_fixture.h"
#include "libblock/block_drivers.h"

namespace {

using Services = BlockTest;

TEST_F(Services, ByteRangesThroughWholeSectors) {
    std::string p = make_file("disk", 4096);
    dev* d = open(p);
    ASSERT_NE(d, nullptr);
    struct Case {
        int64_t off;
        size_t len;
        int64_t want;
    } cases[] = {
        {100, 700, 700},   // two sectors
        {0, 512, 512},     // one aligned sector
        {511, 2, 2},       // across a sector boundary
        {4000, 500, 96},   // the device ends inside the range
        {4096, 10, 0},     // at the end
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> buf(c.len, 0xEE);
        ASSERT_EQ(bd_pread_buf(d, buf.data(), c.len, c.off), c.want) << c.off;
        for (int64_t i = 0; i < c.want; ++i) ASSERT_EQ(buf[i], pattern_byte(c.off + i)) << c.off << "+" << i;
    }
    unsigned char b[4];
    EXPECT_EQ(bd_pread_buf(d, b, sizeof b, -1), -1);
    EXPECT_EQ(bd_last_errno(d), -2);
}

// A stand-in compressed-image driver: passes plain reads to nothing, but
// answers the pass-through codes from a per-test record.
struct fake_state {
    int32_t pack = 1;
    pack_info info{};
    bool set_called = false;
};
fake_state g_fake;  // the test drives one fake device at a time

struct fake_handle : bdrv_handle {};

int fake_probe(std::string_view name, uint32_t, const bd_plug_table*) {
    return name.find(".qzz") != std::string_view::npos ? 0 : 1;
}
std::unique_ptr<bdrv_handle> fake_open(const char*, bd_ctx& ctx) {
    ctx.d->fsize = 1 << 20;
    return std::make_unique<fake_handle>();
}
int fake_close(std::unique_ptr<bdrv_handle>) { return 0; }
int64_t fake_read(dev*, bdrv_handle*, int64_t, void* buf, size_t len) {
    std::memset(buf, 0, len);
    return static_cast<int64_t>(len);
}
int64_t fake_readz(dev*, bdrv_handle*, int64_t, void*, size_t len, int32_t* zlen) {
    *zlen = 0;
    return static_cast<int64_t>(len);
}
int64_t fake_write(dev*, bdrv_handle*, int64_t, const void*, size_t len) { return static_cast<int64_t>(len); }
int64_t fake_writez(dev*, bdrv_handle*, int64_t, const void*, size_t len, const int32_t*) {
    return static_cast<int64_t>(len);
}
int64_t fake_size(dev*, bdrv_handle*) { return 1 << 20; }
int fake_ioctl(dev* d, bdrv_handle*, int code, void* arg, size_t) {
    switch (code) {
    case BLOCK_GET_PACK: *static_cast<int32_t*>(arg) = g_fake.pack; return 0;
    case BLOCK_GET_PACK_INFO: *static_cast<pack_info*>(arg) = g_fake.info; return 0;
    case BLOCK_SET_PACK_INFO:
        g_fake.info = *static_cast<pack_info*>(arg);
        g_fake.set_called = true;
        return 0;
    case BLOCK_GET_DRV_INFO: {
        auto* di = static_cast<drv_info*>(arg);
        *di = drv_info{};
        di->info_type = 6;
        return 0;
    }
    default: VPERROR_SET(&d->err, -37, "Not supported."); return -1;
    }
}
const drv kFakeQzz = {BD_TYPE_QZZ, nullptr, "qzz", fake_probe, fake_open, fake_close, fake_read, fake_readz,
                      fake_write, fake_writez, fake_size, fake_ioctl, {.compressed = true}};

TEST_F(Services, PassThroughDecision) {
    ASSERT_EQ(bd_register_drv(&kFakeQzz), 0);
    std::string plain = make_file("plain", 8192);
    struct Case {
        const char* what;
        bool src_qzz, dst_qzz;
        int32_t pack;      // the compressed side's BLOCK_GET_PACK
        pack_info info;    // the compressed side's parameters
        int32_t enabled;
        int64_t block_len;
        bool set_called;
    } cases[] = {
        // Plain files offer no compressor: never pass-through.
        {"file to file", false, false, 0, {}, 0, 65536, false},
        // A plain source has nothing to pass to a compressed target.
        {"file to fixed qzz", false, true, 1, {0, 1, 512, 1 << 20}, 0, 1 << 20, false},
        {"file to settable qzz", false, true, 1, {1, 1, 512, 1 << 20}, 0, 65536, true},
        // A compressed source into a plain target: only a matching compressor.
        {"qzz to file", true, false, 1, {0, 1, 512, 262144}, 0, 262144, false},
        // Both compressed, settable target: it takes the source's settings.
        {"qzz to settable qzz", true, true, 1, {1, 1, 512, 262144}, 1, 262144, true},
        {"qzz to fixed qzz", true, true, 1, {0, 1, 512, 131072}, 1, 131072, false},
    };
    for (const auto& c : cases) {
        g_fake = fake_state{c.pack, c.info, false};
        dev* src = c.src_qzz ? open(path("a.qzz"), BD_O_RDONLY | BD_O_PROBE) : open(plain);
        dev* dst = c.dst_qzz ? open(path("b.qzz"), BD_O_WRONLY | BD_O_PROBE) : open(plain);
        ASSERT_TRUE(src && dst) << c.what;
        bd_pack_mode m{0, 512, 65536};
        ASSERT_EQ(bd_set_best_pack_mode(src, dst, &m), 0) << c.what;
        EXPECT_EQ(m.enabled, c.enabled) << c.what;
        EXPECT_EQ(m.block_len, c.block_len) << c.what;
        EXPECT_EQ(src->readz_on, c.enabled != 0) << c.what;
        EXPECT_EQ(dst->writez_on, c.enabled != 0) << c.what;
        EXPECT_EQ(g_fake.set_called, c.set_called) << c.what;
        bd_clear_pack_mode(src, dst);
        EXPECT_FALSE(src->readz_on || dst->writez_on) << c.what;
    }
}

}  // namespace
