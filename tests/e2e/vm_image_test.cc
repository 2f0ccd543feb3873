// Virtual-machine disk images through the real binary, with qemu-img as the
// independent oracle: VDI images read back byte for byte, damaged VDI
// headers and maps refused with the value and the limit; VMDK images
// written by copies (whole sources and parts of them, cut short, killed,
// on full filesystems, then resumed) read back as the source.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/fed_copy.h"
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

    static uint64_t le64(const std::string& b, size_t off) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[off + static_cast<size_t>(i)]);
        return v;
    }

    // A finished VMDK that qemu-img finds clean and reads as `want`.
    void expect_vmdk_of(const std::string& image, const std::string& want) {
        EXPECT_EQ(read_file(image).substr(0, 4), "KDMV");
        EXPECT_TRUE(contains(shell("qemu-img check " + image + " 2>&1"), "No errors were found")) << image;
        EXPECT_TRUE(contains(shell("qemu-img info " + image), "(" + std::to_string(want.size()) + " bytes)"))
            << shell("qemu-img info " + image);
        std::filesystem::remove(image + ".back");
        qemu("convert -O raw " + image + " " + image + ".back");
        EXPECT_TRUE(read_file(image + ".back") == want) << image;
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
    // A pipe that ends before the size given for the image leaves it
    // unfinished, recording the whole grains it holds, and the copy fails.
    e2e::options short_pipe;
    short_pipe.input = data.substr(0, 300 * 1024);
    auto r = run({"if=/dev/stdin", "of=" + path("disk.vmdk") + "?fsize=" + std::to_string(data.size()), "bs=100k"},
                 short_pipe);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "is unfinished: the data ended after 307200 of the image's 5242880 bytes; "
                                "conv=resume with the rest of the data finishes it"))
        << r.err;
    std::string head = read_file(path("disk.vmdk"));
    ASSERT_EQ(head.substr(0, 4), "kdmv");
    EXPECT_EQ(le64(head, 79), 4u * 65536);  // 300 KiB written, four whole grains
    r = run({"if=" + path("disk.raw"), "of=" + path("disk.vmdk"), "bs=100k", "conv=resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_vmdk_of(path("disk.vmdk"), data);

    // Interrupted by SIGINT, then resumed.
    const std::string big = grain_mix(48 * 1048576, 12);
    write_file(path("big.raw"), big);
    e2e::options opt;
    opt.signals = {{SIGINT, "out type=[vmdk2]"}};
    r = run({"if=" + path("big.raw"), "of=" + path("big.vmdk") + "?pack_level=9", "bs=1M"}, opt);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "is unfinished")) << r.err;  // stopped on purpose
    // Unfinished, or gone when the stop came before any data did.
    if (std::filesystem::exists(path("big.vmdk"))) {
        EXPECT_EQ(read_file(path("big.vmdk")).substr(0, 4), "kdmv");
    }
    r = run({"if=" + path("big.raw"), "of=" + path("big.vmdk") + "?pack_level=9", "bs=1M", "conv=resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_vmdk_of(path("big.vmdk"), big);
}

TEST_F(VmImage, VmdkOfPartOfTheSourceIsAFinishedImageOfThatPart) {
    const std::string data = grain_mix(3 * 1048576 + 7 * 512, 13);
    write_file(path("disk.raw"), data);
    struct Case {
        std::vector<std::string> args;
        bool pipe;
        size_t from, length;
    } cases[] = {
        {{"bs=64k", "count=10"}, false, 0, 10 * 65536},
        {{"bs=100k", "count=3"}, false, 0, 300 * 1024},           // ends inside a grain
        {{"bs=1000", "skip=7", "count=33"}, false, 7000, 33000},  // not whole sectors either
        {{"bs=64k", "skip=20"}, false, 20 * 65536, data.size() - 20 * 65536},
        {{"bs=64k", "count=5"}, true, 0, 5 * 65536},  // a pipe: count= gives the size
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {c.pipe ? "if=/dev/stdin" : "if=" + path("disk.raw"), "of=" + path("part.vmdk")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(e2e::detail::command_line(args));
        std::filesystem::remove(path("part.vmdk"));
        e2e::options opt;
        if (c.pipe) opt.input = data;
        auto r = run(args, opt);
        ASSERT_EQ(r.status, 0) << r.err;
        // The image holds the copy's bytes, its last sector filled with zeros.
        std::string want = data.substr(c.from, c.length);
        want.resize((want.size() + 511) / 512 * 512, '\0');
        expect_vmdk_of(path("part.vmdk"), want);
    }
}

TEST_F(VmImage, KilledVmdkCopyResumesToTheSource) {
    const std::string data = grain_mix(12 * 1048576 + 7 * 512, 14);
    write_file(path("disk.raw"), data);
    // Killed right after the open, inside the second grain, past the first
    // update of the header (every 64 grains) and with nearly all data read.
    for (size_t fed : {size_t{0}, size_t{100000}, size_t{8 * 1048576}, data.size() - 1000}) {
        SCOPED_TRACE(fed);
        std::filesystem::remove(path("k.vmdk"));
        std::filesystem::remove(path("in.fifo"));
        {
            e2e::fed_copy copy(path("in.fifo"), {"if=" + path("in.fifo"),
                                             "of=" + path("k.vmdk") + "?fsize=" + std::to_string(data.size()), "bs=1M"});
            ASSERT_TRUE(copy.started());
            ASSERT_TRUE(copy.feed(std::string_view(data).substr(0, fed)));
            // The image's head is written when the target opens.
            for (int i = 0; i < 6000 && !(std::filesystem::exists(path("k.vmdk")) &&
                                           std::filesystem::file_size(path("k.vmdk")) >= 512);
                 ++i)
                usleep(10000);
            usleep(200000);
            EXPECT_EQ(copy.kill_now(), SIGKILL);
        }
        ASSERT_EQ(read_file(path("k.vmdk")).substr(0, 4), "kdmv");
        auto r = run({"if=" + path("disk.raw"), "of=" + path("k.vmdk"), "bs=1M", "conv=resume"});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_vmdk_of(path("k.vmdk"), data);
        if (fed == 8 * 1048576) {
            // Continued after the grains on disk, not started over: at most
            // the 64 grains still being compressed (4 MiB) and the block in
            // hand were lost.
            const size_t copied = std::stoull(r.err.substr(r.err.rfind('\n', r.err.find(" bytes (")) + 1));
            EXPECT_LT(copied, data.size() - 2 * 1048576) << r.err;
        }
    }
}

namespace {

// A tmpfs mounted on a scratch directory for the length of a test.
struct small_fs {
    std::string dir;
    bool mounted = false;
    small_fs(std::string d, const std::string& size) : dir(std::move(d)) {
        std::filesystem::create_directory(dir);
        mounted = shell("mount -t tmpfs -o size=" + size + " qz_vmdk_test " + dir + " 2>/dev/null && echo ok") == "ok\n";
    }
    ~small_fs() {
        if (mounted) (void)shell("umount " + dir);
    }
};

}  // namespace

TEST_F(VmImage, VmdkOnAFullFilesystemResumesOnceThereIsRoom) {
    const std::string data = e2e::random_bytes(8 * 1048576, 15);
    write_file(path("disk.raw"), data);
    auto failed_unfinished = [&](const e2e::result& r, const std::string& image, const char* reason) {
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, reason)) << r.err;
        EXPECT_TRUE(contains(r.err, "is unfinished: conv=resume continues it once the cause of the failure is fixed"))
            << r.err;
        const std::string head = read_file(image);
        ASSERT_GE(head.size(), 512u);
        EXPECT_EQ(head.substr(0, 4), "kdmv");
        EXPECT_GT(le64(head, 79), 0u);  // grains that made it are counted
    };
    {
        SCOPED_TRACE("file size limit");
        // SIGXFSZ ignored: writes past the limit fail with EFBIG instead.
        auto r = e2e::run_program("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 4096; exec \"$0\" \"$@\"", QZDD_BIN,
                                               "if=" + path("disk.raw"), "of=" + path("lim.vmdk"), "bs=1M"});
        failed_unfinished(r, path("lim.vmdk"), "File too large");
        // Resumed in place without the limit.
        r = run({"if=" + path("disk.raw"), "of=" + path("lim.vmdk"), "bs=1M", "conv=resume"});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_vmdk_of(path("lim.vmdk"), data);
    }
    small_fs fs(path("mnt"), "1m");
    if (!fs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: the full filesystem case needs root";
    auto r = run({"if=" + path("disk.raw"), "of=" + path("mnt/full.vmdk"), "bs=1M"});
    failed_unfinished(r, path("mnt/full.vmdk"), "No space left on device");
    // Resumed elsewhere: the image moved to a filesystem with room.
    std::filesystem::copy_file(path("mnt/full.vmdk"), path("moved.vmdk"));
    r = run({"if=" + path("disk.raw"), "of=" + path("moved.vmdk"), "bs=1M", "conv=resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_vmdk_of(path("moved.vmdk"), data);
}

TEST_F(VmImage, RefusedVmdkJobsSayWhyAndLeaveNothing) {
    const std::string data = grain_mix(1048576, 16);
    write_file(path("disk.raw"), data);
    auto r = run({"if=" + path("disk.raw"), "of=" + path("old.vmdk")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string old = read_file(path("old.vmdk"));
    struct Case {
        std::vector<std::string> args;
        bool pipe;
        const char* message;
    } cases[] = {
        {{"seek=3"}, false, "so seek= cannot place data in it"},
        {{"seek=3", "conv=notrunc"}, false, "so seek= cannot place data in it"},
        {{}, true, "the source's size is not known (a pipe, or nothing left after skip=): give it as ?fsize=BYTES"},
    };
    for (const auto& c : cases) {
        for (bool existed : {false, true}) {
            std::vector<std::string> args = {c.pipe ? "if=/dev/stdin" : "if=" + path("disk.raw"), "of=" + path("t.vmdk")};
            args.insert(args.end(), c.args.begin(), c.args.end());
            SCOPED_TRACE(e2e::detail::command_line(args) + (existed ? " (over an image)" : ""));
            std::filesystem::remove(path("t.vmdk"));
            if (existed) write_file(path("t.vmdk"), old);
            e2e::options opt;
            if (c.pipe) opt.input = data;
            r = run(args, opt);
            EXPECT_NE(r.status, 0) << r.err;
            EXPECT_TRUE(contains(r.err, c.message)) << r.err;
            if (existed)
                EXPECT_TRUE(read_file(path("t.vmdk")) == old);
            else
                EXPECT_FALSE(std::filesystem::exists(path("t.vmdk")));
        }
    }
    // A pipe that gives nothing makes no image, and the copy fails.
    std::filesystem::remove(path("t.vmdk"));
    r = run({"if=/dev/stdin", "of=" + path("t.vmdk") + "?fsize=1048576"});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "no data arrived for the image's 1048576 bytes, nothing was written")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("t.vmdk")));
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
