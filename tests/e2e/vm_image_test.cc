// Virtual-machine disk images through the real binary, with qemu-img as the
// independent oracle: VDI images read back byte for byte, damaged VDI
// headers and maps refused with the value and the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <string>

#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::run;
using e2e::shell;
using e2e::write_file;

namespace {

class VmImage : public ::testing::Test {
protected:
    void SetUp() override {
        if (shell("command -v qemu-img").empty()) GTEST_SKIP() << "qemu-img missing (scripts/deps.sh)";
    }
    e2e::scratch dir;
    std::string path(const std::string& name) { return dir.path(name); }

    // Runs qemu-img and fails the test when it fails.
    void qemu(const std::string& args) {
        std::string out = shell("qemu-img " + args + " >/dev/null 2>&1 && echo ok");
        ASSERT_EQ(out, "ok\n") << "qemu-img " << args;
    }

    // Overwrites a little-endian u32 of a file.
    void patch32(const std::string& file, int64_t off, uint32_t v) {
        std::string data = read_file(file);
        for (int i = 0; i < 4; ++i) data[static_cast<size_t>(off + i)] = static_cast<char>(v >> (8 * i));
        write_file(file, data);
    }
    uint32_t get32(const std::string& file, int64_t off) {
        std::string data = read_file(file);
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(data[static_cast<size_t>(off + i)]);
        return v;
    }

    // A raw disk with random data and zero stretches: 1 MiB blocks 1 and 4
    // stay zero (unallocated in a dynamic VDI), the end is not block aligned.
    std::string make_raw(const std::string& name) {
        std::string data = e2e::random_bytes(5 * 1048576 + 7 * 512, 3);
        std::memset(data.data() + 1048576, 0, 1048576);
        std::memset(data.data() + 4 * 1048576, 0, 1048576);
        write_file(path(name), data);
        return data;
    }
};

}  // namespace

TEST_F(VmImage, VdiMadeByQemuReadsAsTheRawDisk) {
    std::string data = make_raw("disk.raw");
    for (const char* opts : {"", "-o static=on"}) {
        SCOPED_TRACE(opts);
        std::filesystem::remove(path("disk.vdi"));
        std::filesystem::remove(path("out.raw"));
        qemu(std::string("convert -O vdi ") + opts + " " + path("disk.raw") + " " + path("disk.vdi"));
        auto r = run({"if=" + path("disk.vdi"), "of=" + path("out.raw"), "bs=1M"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "dtype=[vdi]")) << r.err;
        EXPECT_EQ(read_file(path("out.raw")), data);
    }
    // A range that ends in an unallocated block and one cut by the disk's end.
    auto r = run({"if=" + path("disk.vdi"), "of=" + path("tail.raw"), "bs=512", "skip=" + std::to_string(10240 - 3)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("tail.raw")), data.substr((10240 - 3) * 512));
}

TEST_F(VmImage, VdiDataBeyondFourGibOfTheFile) {
    // Sparse files keep a 5 GiB fixed image cheap; the data at 4.6 GiB lies
    // beyond 4 GiB of the image file too.
    const int64_t at_mib = 4700;
    std::string piece = e2e::random_bytes(1048576, 9);
    ASSERT_EQ(shell("truncate -s 5G " + path("big.raw") + " && echo ok"), "ok\n");
    write_file(path("piece"), piece);
    ASSERT_EQ(shell("dd if=" + path("piece") + " of=" + path("big.raw") + " bs=1M seek=" + std::to_string(at_mib) +
                    " conv=notrunc status=none && echo ok"),
              "ok\n");
    qemu("convert -O vdi -o static=on " + path("big.raw") + " " + path("big.vdi"));
    auto r = run({"if=" + path("big.vdi"), "of=" + path("out"), "bs=1M", "skip=" + std::to_string(at_mib - 1),
                  "count=3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out")), std::string(1048576, '\0') + piece + std::string(1048576, '\0'));
}

TEST_F(VmImage, DamagedVdiIsRefusedNamingTheValue) {
    make_raw("disk.raw");
    qemu("convert -O vdi " + path("disk.raw") + " " + path("good.vdi"));
    const uint32_t map_off = get32(path("good.vdi"), 340);
    struct Case {
        const char* what;
        int64_t off;
        uint32_t value;
        const char* message;
    } cases[] = {
        {"signature", 64, 0x12345678, "Invalid file head data."},
        {"block count", 384, 0xFFFFFFF0, "VDI block map (4294967280 entries at offset"},
        {"block count below the disk size", 384, 2, "the block map has 2"},
        {"block size", 376, 1000, "VDI block size 1000 is not a multiple of 512"},
        {"map offset", 340, 0x7FFFFF00, "does not lie within the file"},
        {"data offset", 344, 0x7FFFFF00, "VDI data offset 2147483392 is outside the file"},
        {"map entry", map_off, 0x00FFFFFF, "VDI map entry 16777215 of block 0 points past the image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::copy_file(path("good.vdi"), path("bad.vdi"), std::filesystem::copy_options::overwrite_existing);
        patch32(path("bad.vdi"), c.off, c.value);
        std::filesystem::remove(path("out"));
        auto r = run({"if=" + path("bad.vdi"), "of=" + path("out"), "bs=1M"});
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

// A map entry that points past the image is damage in the file, not a read
// that may succeed later: the block is filled at once and the copy goes on
// to the blocks after it, ending with status 6. qemu-img reads such a block
// as zeros too, and gives the same disk.
TEST_F(VmImage, VdiBlockPastTheFileIsFilledNotRetried) {
    const std::string data = make_raw("disk.raw");
    qemu("convert -O vdi " + path("disk.raw") + " " + path("good.vdi"));
    const uint32_t map_off = get32(path("good.vdi"), 340);
    const uint32_t blocks = get32(path("good.vdi"), 384);
    const uint32_t allocated = get32(path("good.vdi"), 388);
    ASSERT_EQ(blocks, 6u);
    ASSERT_EQ(get32(path("good.vdi"), map_off + 8), 1u);  // block 2 is the second one stored
    struct Case {
        const char* what;
        uint32_t entry;  // block 2's map entry
    } cases[] = {
        {"beyond the block count", blocks + 100},
        {"a block the file does not hold", allocated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::copy_file(path("good.vdi"), path("bad.vdi"), std::filesystem::copy_options::overwrite_existing);
        patch32(path("bad.vdi"), map_off + 8, c.entry);
        std::filesystem::remove(path("out"));
        e2e::options o;
        o.deadline = std::chrono::seconds(30);  // a retried read would take a minute
        auto r = run({"if=" + path("bad.vdi"), "of=" + path("out"), "bs=1M"}, o);
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_TRUE(contains(r.err, "VDI map entry " + std::to_string(c.entry) +
                                        " of block 2 points past the image"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "the block at offset 2097152 is damaged")) << r.err;
        std::string expect = data;
        std::memset(expect.data() + 2 * 1048576, 0, 1048576);
        EXPECT_TRUE(read_file(path("out")) == expect);
        qemu("convert -O raw " + path("bad.vdi") + " " + path("qemu.raw"));
        EXPECT_TRUE(read_file(path("out")) == read_file(path("qemu.raw")));
    }
}

TEST_F(VmImage, VdiIsNeverATarget) {
    write_file(path("in"), std::string(4096, 'x'));
    auto r = run({"if=" + path("in"), "of=" + path("out.VDI")});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Only read-only open files are supported")) << r.err;
}

namespace {

// A raw disk of n bytes: random with an all-zero stretch of grains 1 to 3.
std::string grain_mix(size_t n, uint32_t seed) {
    std::string data = e2e::random_bytes(n, seed);
    if (n > 65536) std::memset(data.data() + 65536, 0, std::min<size_t>(n - 65536, 3 * 65536));
    return data;
}

}  // namespace

TEST_F(VmImage, VmdkWrittenByCopyIsCleanAndConvertsBack) {
    struct Case {
        size_t size;
        const char* level;
    } cases[] = {
        {3 * 1048576, "0"}, {3 * 1048576, "1"}, {3 * 1048576, "9"},
        {3 * 1048576 + 7 * 512, "1"},  // last grain partly filled
        {512, "1"},                     // one sector
        {4 * 65536, "9"},               // grains 1 to 3 all zero: stored as holes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " pack_level=" + c.level);
        std::string data = grain_mix(c.size, static_cast<uint32_t>(c.size));
        write_file(path("disk.raw"), data);
        std::filesystem::remove(path("disk.vmdk"));
        std::filesystem::remove(path("back.raw"));
        auto r = run({"if=" + path("disk.raw"), "of=" + path("disk.vmdk") + "?pack_level=" + c.level, "bs=1M"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "out type=[vmdk2]")) << r.err;
        EXPECT_EQ(read_file(path("disk.vmdk")).substr(0, 4), "KDMV");
        EXPECT_TRUE(contains(shell("qemu-img check " + path("disk.vmdk") + " 2>&1"), "No errors were found"));
        qemu("convert -O raw " + path("disk.vmdk") + " " + path("back.raw"));
        EXPECT_TRUE(read_file(path("back.raw")) == data);
    }
    // Zero grains cost no file space: a 4-grain disk whose grains 1 to 3 are
    // zero holds one compressed grain.
    std::string zeros(4 * 65536, '\0');
    write_file(path("zero.raw"), zeros);
    auto r = run({"if=" + path("zero.raw"), "of=" + path("zero.vmdk")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(std::filesystem::file_size(path("zero.vmdk")), 16384u);
    qemu("convert -O raw " + path("zero.vmdk") + " " + path("zero.back"));
    EXPECT_TRUE(read_file(path("zero.back")) == zeros);
}

TEST_F(VmImage, UnfinishedVmdkResumesToTheSameImage) {
    const std::string data = grain_mix(5 * 1048576, 11);
    write_file(path("disk.raw"), data);
    // A copy cut short by count= leaves an unfinished image that records
    // the whole grains it holds.
    auto r = run({"if=" + path("disk.raw"), "of=" + path("disk.vmdk"), "bs=100k", "count=3"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string head = read_file(path("disk.vmdk"));
    ASSERT_EQ(head.substr(0, 4), "kdmv");
    uint64_t stored = 0;
    for (int i = 7; i >= 0; --i) stored = stored << 8 | static_cast<unsigned char>(head[79 + static_cast<size_t>(i)]);
    EXPECT_EQ(stored, 4u * 65536);  // 300 KiB written, four whole grains
    r = run({"if=" + path("disk.raw"), "of=" + path("disk.vmdk"), "bs=100k", "conv=resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("disk.vmdk")).substr(0, 4), "KDMV");
    EXPECT_TRUE(contains(shell("qemu-img check " + path("disk.vmdk") + " 2>&1"), "No errors were found"));
    qemu("convert -O raw " + path("disk.vmdk") + " " + path("back.raw"));
    EXPECT_TRUE(read_file(path("back.raw")) == data);

    // Interrupted by SIGINT, then resumed.
    const std::string big = grain_mix(48 * 1048576, 12);
    write_file(path("big.raw"), big);
    e2e::options opt;
    opt.signals = {{SIGINT, "out type=[vmdk2]"}};
    r = run({"if=" + path("big.raw"), "of=" + path("big.vmdk") + "?pack_level=9", "bs=1M"}, opt);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("big.vmdk")).substr(0, 4), "kdmv");
    r = run({"if=" + path("big.raw"), "of=" + path("big.vmdk") + "?pack_level=9", "bs=1M", "conv=resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(shell("qemu-img check " + path("big.vmdk") + " 2>&1"), "No errors were found"));
    qemu("convert -O raw " + path("big.vmdk") + " " + path("big.back"));
    EXPECT_TRUE(read_file(path("big.back")) == big);
}

namespace {

// Cached-file images need no oracle but the base's own bytes.
class CachedImage : public ::testing::Test {
protected:
    e2e::scratch dir;
    std::string path(const std::string& name) { return dir.path(name); }
    std::string md5(const std::string& file) { return shell("md5sum < " + file); }
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.dir)) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

TEST_F(CachedImage, WritesGoToTheCacheAndTheProjectReopensThem) {
    const std::string base = e2e::random_bytes(3 * 1048576, 21);
    write_file(path("base.img"), base);
    write_file(path("patch"), std::string(512, 'A'));
    const std::string before = md5(path("base.img"));
    auto r = run({"if=" + path("patch"), "of=" + path("base.img") + "?wcache=" + path("c.cache"), "bs=512", "seek=1",
                  "conv=notrunc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5(path("base.img")), before);
    // One block: header, a table of three entries, the first MiB.
    EXPECT_EQ(std::filesystem::file_size(path("c.cache")), 24u + 3 * 8 + 1048576);
    EXPECT_EQ(read_file(path("c.qzi")), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + path("base.img") +
                                             "\ncache_file=" + path("c.cache") + "\n");
    std::string view = base;
    view.replace(512, 512, std::string(512, 'A'));
    for (const std::string& name : {path("base.img") + "?wcache=" + path("c.cache"), path("c.qzi")}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(path("view"));
        r = run({"if=" + name, "of=" + path("view"), "bs=1M"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "dtype=[qzi]")) << r.err;
        EXPECT_TRUE(read_file(path("view")) == view);
    }
    EXPECT_EQ(md5(path("base.img")), before);

    // The stored base size is the check that the base still fits.
    ASSERT_EQ(shell("truncate -s 4M " + path("base.img") + " && echo ok"), "ok\n");
    r = run({"if=" + path("c.qzi"), "of=" + path("view"), "bs=1M"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "[" + path("c.cache") + "] mismatch file_size")) << r.err;
}

TEST_F(CachedImage, MemoryModeWritesNothingToDisk) {
    const std::string base = e2e::random_bytes(2 * 1048576, 22);
    write_file(path("base.img"), base);
    const auto files = listing();
    e2e::options opt;
    opt.env = {"QZ_CACHE=" + dir.dir.string()};
    auto r = run({"if=/dev/zero", "of=" + path("base.img") + "?wcache=memory", "bs=4096", "count=300", "conv=notrunc"},
                 opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(), files);
    EXPECT_TRUE(read_file(path("base.img")) == base);
}

TEST_F(CachedImage, ReadCachingStopsAtItsLimitAndOddOffsetsAreRefused) {
    write_file(path("base.img"), e2e::random_bytes(5 * 1048576, 23));
    const std::string before = md5(path("base.img"));
    auto r = run({"if=" + path("base.img") + "?wcache=" + path("r.cache") + "&wcache_read=1&wcache_max_size=2M",
                  "of=" + path("out"), "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::filesystem::file_size(path("r.cache")), 24u + 5 * 8 + 2 * 1048576);
    EXPECT_EQ(read_file(path("out")), read_file(path("base.img")));
    EXPECT_EQ(md5(path("base.img")), before);

    r = run({"if=" + path("base.img") + "?wcache=memory", "of=" + path("out2"), "skip=100", "iflag=skip_bytes"});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Invalid parameter.")) << r.err;
}

TEST_F(CachedImage, RelativeNamesLandInQzCacheAndTheProjectFindsTheBase) {
    std::filesystem::create_directory(path("cache"));
    write_file(path("base.img"), e2e::random_bytes(1048576, 24));
    write_file(path("patch"), std::string(4096, 'P'));
    // Relative base and cache names, from the scratch directory.
    std::string out = shell("cd " + dir.dir.string() + " && QZ_CACHE=" + path("cache") + " " + QZDD_BIN +
                            " if=patch 'of=base.img?wcache=w.cache' conv=notrunc 2>/dev/null; echo $?");
    ASSERT_EQ(out, "0\n");
    EXPECT_EQ(read_file(path("cache/w.qzi")), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" +
                                                  path("base.img") + "\ncache_file=" + path("cache/w.cache") + "\n");
    auto r = run({"if=" + path("cache/w.qzi"), "of=" + path("view"), "count=1", "bs=4096"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("view")), std::string(4096, 'P'));
}
