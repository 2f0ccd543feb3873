// The "qzz" driver over real images: probing, transfers through the layer,
// its control codes, and the pass-through decision between real devices.
#include <cstring>

#include "block_fixture.h"
#include "libblock/block_drivers.h"

namespace {

// Writes real qzz images through the block layer and reopens them to check probing, plain and
// compressed transfers, control codes, the append rules and the choice of passing compressed
// blocks straight on. make_image is the usual start: it sets the block length, appends block by
// block, finishes the image and closes it, so that a later open sees a complete file. The flag
// sets below carry BD_O_PROBE because a .qzz path opens as a plain file without it.
constexpr uint32_t kNew = BD_O_WRONLY | BD_O_CREAT | BD_O_TRUNC | BD_O_PROBE;
// Without BD_O_TRUNC an existing image keeps its blocks and is continued.
constexpr uint32_t kAppend = BD_O_WRONLY | BD_O_CREAT | BD_O_APPEND | BD_O_PROBE;
constexpr uint32_t kRead = BD_O_RDONLY | BD_O_PROBE;
// A macro and not a constant, so that it can be joined to the string literals next to it.
#define KEY_QUERY "alg=aes&key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"

class QzzDriver : public BlockTest {
protected:
    // An image of n pattern bytes in blocks of block_len, written through
    // the layer as the copy engine does (set the block length, append,
    // finish with control code 11).
    std::string make_image(const std::string& leaf, int64_t n, int64_t block_len) {
        std::string p = path(leaf);
        dev* d = open(p, kNew);
        // ASSERT macros need a function that returns void, so a failed open leaves the helper
        // early with the path.
        if (d == nullptr) return p;
        // The settings are read first and just block_len is changed, which hands the other fields
        // back as the driver gave them.
        pack_info pi;
        EXPECT_EQ(bd_ioctl(d, BLOCK_GET_PACK_INFO, &pi, sizeof pi), 0);
        EXPECT_EQ(pi.settable, 1);
        pi.block_len = block_len;
        EXPECT_EQ(bd_ioctl(d, BLOCK_SET_PACK_INFO, &pi, sizeof pi), 0);
        // One write per block, the last one with what is left: 20580 bytes in blocks of 4096 make
        // five whole blocks and one of 100.
        for (int64_t at = 0; at < n; at += block_len) {
            auto block = pattern(at, static_cast<size_t>(std::min(block_len, n - at)));
            EXPECT_EQ(bd_pwrite(d, block.data(), block.size(), at), static_cast<int64_t>(block.size()))
                << bd_last_error(d);
        }
        EXPECT_EQ(bd_ioctl(d, BLOCK_TRUNCATE_WRITTEN, nullptr, 0), 0);
        close_all();
        return p;
    }
    // The fixture owns the devices, so clearing the list closes them and leaves earlier dev
    // pointers dangling. make_image ends with this call too, so images have to be made before a
    // test opens devices it still needs.
    void close_all() { devs_.clear(); }
};

TEST_F(QzzDriver, ProbesLocalPathsEndingInQzz) {
    struct Case {
        const char* name;
        const char* drv;
    } cases[] = {
        {"/img/a.qzz", "qzz"},        {"/img/A.QZZ", "qzz"},      {"/img/a.qzz?vol_idx=1", "qzz"},
        {"file:///img/a.qzz", "qzz"}, {"/img/a.qzz.raw", "file"}, {"/img/qzz", "file"},
    };
    for (const auto& c : cases) EXPECT_STREQ(bd_get_drv_name(c.name), c.drv) << c.name;
    // Without probing an image is a plain file (iflag=file, oflag=file).
    std::string p = make_image("p.qzz", 1000, 512);
    EXPECT_STREQ(bd_dev_drv_name(open(p)), "file");
    EXPECT_STREQ(bd_dev_drv_name(open(p, kRead)), "qzz");
}

TEST_F(QzzDriver, TransfersAndControlCodes) {
    const int64_t n = 5 * 4096 + 100;
    std::string p = make_image("t.qzz", n, 4096);
    dev* d = open(p, kRead);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bd_size(d), n);
    // Bytes 4000 to 6999 cross the block boundary at 4096, so the read has to join data from two
    // blocks.
    EXPECT_EQ(read(d, 3000, 4000), pattern(4000, 3000));
    EXPECT_EQ(read(d, 500, n - 100), pattern(n - 100, 100));
    EXPECT_TRUE(read(d, 10, n).empty());
    // At the current position.
    ASSERT_EQ(bd_set_offset(d, 8192), 0);
    std::vector<unsigned char> buf(10);
    ASSERT_EQ(bd_read(d, buf.data(), buf.size()), 10);
    EXPECT_EQ(buf, pattern(8192, 10));

    int32_t pack = -1;
    ASSERT_EQ(bd_ioctl(d, BLOCK_GET_PACK, &pack, sizeof pack), 0);
    EXPECT_EQ(pack, 1);
    pack_info pi;
    ASSERT_EQ(bd_ioctl(d, BLOCK_GET_PACK_INFO, &pi, sizeof pi), 0);
    EXPECT_EQ(pi.settable, 0);
    EXPECT_EQ(pi.block_len, 4096);
    // An image that already has blocks reports settable 0, and setting the length must then fail.
    EXPECT_EQ(bd_ioctl(d, BLOCK_SET_PACK_INFO, &pi, sizeof pi), -1);
    dev_info di;
    ASSERT_EQ(bd_info(d, &di), 0);
    EXPECT_STREQ(di.type_name, "qzz");
    EXPECT_EQ(di.size_type, BLOCK_SIZE_FIXED);  // finished: its last block is partial
    EXPECT_EQ(di.size, n);
    EXPECT_EQ(bd_ioctl(d, BLOCK_CHAIN_READ, &pi, sizeof pi), -1);
    EXPECT_EQ(bd_last_errno(d), -2);
    EXPECT_EQ(bd_ioctl(d, BLOCK_IS_FILE + 1000, nullptr, 0), -1);
    EXPECT_EQ(bd_last_errno(d), -37);

    // A compressed read of the last block: its plain length and zlen.
    std::vector<unsigned char> z(2 * 4096);
    int32_t zlen = 0;
    // Set by hand, since this test does not call bd_set_best_pack_mode, which switches it on for a
    // copy.
    d->readz_on = true;
    // The return value is the plain length: the block at 20480 holds the last 100 bytes. Its
    // compressed length comes back in zlen.
    EXPECT_EQ(bd_preadz(d, z.data(), z.size(), &zlen, 5 * 4096), 100);
    EXPECT_GT(zlen, 0);
}

TEST_F(QzzDriver, WritesOnlyAppendWholeBlocks) {
    std::string p = path("w.qzz");
    dev* d = open(p, kNew);
    ASSERT_NE(d, nullptr);
    auto block = pattern(0, 2048);
    // No block length yet.
    EXPECT_EQ(bd_pwrite(d, block.data(), 1024, 0), -1);
    EXPECT_EQ(bd_last_errno(d), -2);
    // 4096 becomes the sector size of the device and 1024 the block length that the writes below
    // have to keep to.
    pack_info pi{1, 1, 4096, 1024};
    ASSERT_EQ(bd_ioctl(d, BLOCK_SET_PACK_INFO, &pi, sizeof pi), 0);
    EXPECT_EQ(d->sector_size, 4096);
    ASSERT_EQ(bd_pwrite(d, block.data(), 1024, 0), 1024);
    // The image now ends at 1024, so a second write at 0 is not an append and is refused.
    EXPECT_EQ(bd_pwrite(d, block.data(), 1024, 0), -1);
    EXPECT_EQ(bd_last_errno(d), -2);
    // One byte more than a block. The refusal must leave the image as it was, because the next
    // write goes to the same offset and succeeds.
    EXPECT_EQ(bd_pwrite(d, block.data() + 1024, 1025, 1024), -1);
    ASSERT_EQ(bd_pwrite(d, block.data() + 1024, 1024, 1024), 1024);
    EXPECT_EQ(bd_flush(d), 0);
    EXPECT_EQ(bd_size(d), 2048);
    close_all();
    // Appending continues; emptying starts a new image.
    d = open(p, kAppend);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bd_size(d), 2048);
    EXPECT_EQ(d->sector_size, 4096);  // the image's own
    auto more = pattern(2048, 10);
    // 10 bytes are less than a block of 1024, and a short block finishes the image. The next
    // write, at 2048 + 10 = 2058, is therefore refused with -113.
    ASSERT_EQ(bd_pwrite(d, more.data(), more.size(), 2048), 10);
    EXPECT_EQ(bd_flush(d), 0);  // a finished image still flushes
    EXPECT_EQ(bd_pwrite(d, more.data(), more.size(), 2058), -1);
    EXPECT_EQ(bd_last_errno(d), -113);
    // Blocks cannot be cut to a size of 7, but size 0 is accepted and empties the image.
    EXPECT_EQ(bd_set_size(d, 7), -1);
    EXPECT_EQ(bd_last_errno(d), -12);
    ASSERT_EQ(bd_set_size(d, 0), 0);
    close_all();
    d = open(p, kRead);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bd_size(d), 0);
}

TEST_F(QzzDriver, PassThroughDecisionBetweenRealImages) {
    std::string src = make_image("src.qzz", 10 * 8192, 8192);
    // The sizes are whole multiples of the block length. A partial last block would finish the
    // image, and the cases that continue it could not append.
    std::string same = make_image("same.qzz", 2 * 8192, 8192);
    std::string other = make_image("other.qzz", 4 * 4096, 4096);
    std::string plain = make_file("plain.raw", 8192);
    struct Case {
        const char* what;
        std::string src, dst;
        uint32_t dst_flags;
        int32_t enabled;
        int64_t block_len;
    } cases[] = {
        {"into a new image: it takes the source's blocks", src, path("new.qzz"), kNew, 1, 8192},
        {"continuing an image of the same blocks", src, same, kAppend, 1, 8192},
        // Its records would not line up with blocks of another length.
        {"continuing an image of other blocks", src, other, kAppend, 0, 4096},
        {"from a plain file", plain, path("new2.qzz"), kNew, 0, 65536},
        // Windows and ciphers work on plain bytes.
        {"from a window", src + "?sector_off=16", path("new3.qzz"), kNew, 0, 8192},
        {"from a ciphered image", src + "?" KEY_QUERY, path("new4.qzz"), kNew, 0, 8192},
        {"into a ciphered image", src, path("new5.qzz?" KEY_QUERY), kNew, 0, 8192},
    };
    for (const auto& c : cases) {
        dev* s = open(c.src, kRead);
        dev* t = open(c.dst, c.dst_flags);
        ASSERT_TRUE(s && t) << c.what;
        // The mode starts with a block length of 65536, which comes back unchanged when the source
        // is a plain file. Between two images the result is the target's block length, or the
        // source's for a new target.
        bd_pack_mode m{0, 512, 65536};
        ASSERT_EQ(bd_set_best_pack_mode(s, t, &m), 0) << c.what;
        EXPECT_EQ(m.enabled, c.enabled) << c.what;
        EXPECT_EQ(m.block_len, c.block_len) << c.what;
        // Both switches have to agree with the result: with just one of them on, compressed data
        // would meet a side that expects plain bytes.
        EXPECT_EQ(s->readz_on, c.enabled != 0) << c.what;
        EXPECT_EQ(t->writez_on, c.enabled != 0) << c.what;
        close_all();
    }
}

// Compressed blocks moved with bd_preadz/bd_pwritez come out byte for byte
// as they went in.
TEST_F(QzzDriver, PassedBlocksKeepTheirBytes) {
    std::string src = make_image("src.qzz", 7 * 4096 + 33, 4096);
    std::string dst = path("dst.qzz");
    dev* s = open(src, kRead);
    dev* t = open(dst, kNew);
    ASSERT_TRUE(s && t);
    bd_pack_mode m{0, 512, 65536};
    ASSERT_EQ(bd_set_best_pack_mode(s, t, &m), 0);
    ASSERT_EQ(m.enabled, 1);
    std::vector<unsigned char> buf(2 * 4096);
    // The offset counts plain bytes and moves by a whole block even after the short one. The last
    // block, at 28672, gives 33 bytes; the next offset, 32768, lies past the end at 28705, so the
    // read returns 0 and the loop stops.
    for (int64_t at = 0;; at += 4096) {
        int32_t zlen = 0;
        int64_t n = bd_preadz(s, buf.data(), buf.size(), &zlen, at);
        ASSERT_GE(n, 0) << bd_last_error(s);
        if (n == 0) break;
        // n is the plain length and zlen the number of compressed bytes in buf; the target needs
        // both for the block.
        ASSERT_EQ(bd_pwritez(t, buf.data(), static_cast<size_t>(n), &zlen, at), n) << bd_last_error(t);
    }
    ASSERT_EQ(bd_ioctl(t, BLOCK_TRUNCATE_WRITTEN, nullptr, 0), 0);
    close_all();
    auto a = file_bytes(src), b = file_bytes(dst);
    // The comparison below starts 64 bytes in, so both iterators need at least that much data.
    ASSERT_GT(a.size(), 64u);
    // Everything after the header (which carries each image's own guid).
    EXPECT_TRUE(std::equal(a.begin() + 64, a.end(), b.begin() + 64, b.end()));
    dev* r = open(dst, kRead);
    ASSERT_NE(r, nullptr);
    // Equal bytes alone would not show that the copy can be used, so it is also opened and
    // unpacked.
    EXPECT_EQ(read(r, 7 * 4096 + 33, 0), pattern(0, 7 * 4096 + 33));
}

}  // namespace
