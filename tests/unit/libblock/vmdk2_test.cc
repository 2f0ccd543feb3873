// The "vmdk2" driver through the block layer: header fields, tail writes,
// zero grains, gaps inside a grain, suspend and resume.
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>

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

namespace {

// Writes data[0, fed) to a new image in a child that then dies without
// closing it, as a killed copy does: what reached the file stays, what was
// still queued for compression is lost.
void write_and_die(const std::string& name, const std::vector<unsigned char>& data, size_t fed) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        vperror err;
        dev* d = bd_open2s(name.c_str(), kNew, nullptr, &err);
        if (d == nullptr) _exit(2);
        for (size_t at = 0; at < fed;) {
            const size_t n = std::min<size_t>(fed - at, 1048576);
            if (bd_pwrite(d, const_cast<unsigned char*>(data.data()) + at, n, static_cast<int64_t>(at)) != static_cast<int64_t>(n))
                _exit(3);
            at += n;
        }
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// Pattern data with all-zero grains 1 and 2 (stored as holes, no marker).
std::vector<unsigned char> with_holes(size_t n) {
    auto data = pattern(0, n);
    std::fill(data.begin() + 65536, data.begin() + std::min<size_t>(n, 3 * 65536), 0);
    return data;
}

}  // namespace

TEST_F(Vmdk2, KilledWriterResumesAfterItsLastGrainOnDisk) {
    const int64_t size = 9 * 1048576 + 1000;
    const auto data = with_holes(static_cast<size_t>(size));
    // Killed after the open, inside the second grain, and after all data:
    // up to 64 grains wait for compression and die with the writer, and the
    // header is brought up to date every 64 grains (4 MiB), so of the 80 or
    // more grains that reached the file the ones past 4 MiB are found by
    // their markers.
    struct Case {
        size_t fed;
        int64_t at_least;
    } cases[] = {{0, 0}, {100000, 0}, {static_cast<size_t>(size), 5 * 1048576 - 131072}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fed);
        write_and_die(name(size), data, c.fed);
        auto img = file_bytes(path("d.vmdk"));
        ASSERT_GE(img.size(), 512u);
        EXPECT_EQ(std::string(img.begin(), img.begin() + 4), "kdmv");
        dev* d = open_w(size, kAgain);
        ASSERT_NE(d, nullptr);
        const int64_t held = bd_size(d);
        EXPECT_EQ(held % 65536, 0);
        EXPECT_LE(held, static_cast<int64_t>(c.fed));
        EXPECT_GE(held, c.at_least);
        EXPECT_EQ(write(d, std::vector<unsigned char>(data.begin() + held, data.end()), held), size - held);
        ASSERT_EQ(bd_close(d), 0);
        img = file_bytes(path("d.vmdk"));
        EXPECT_EQ(std::string(img.begin(), img.begin() + 4), "KDMV");
        for (uint64_t g = 0; g * 65536 < static_cast<uint64_t>(size); ++g) {
            std::vector<unsigned char> want(data.begin() + static_cast<int64_t>(g * 65536),
                                            data.begin() + std::min<int64_t>(size, static_cast<int64_t>((g + 1) * 65536)));
            want.resize(65536, 0);
            if (g == 1 || g == 2) want.clear();  // holes
            ASSERT_EQ(grain(img, g), want) << g;
        }
    }
}

TEST_F(Vmdk2, CrashStatesResumeFromTheLastWholeGrain) {
    // A finished image of six grains (the last one partial, 1 and 2 zero)
    // made to look as a writer that died at various points left it.
    const int64_t size = 5 * 65536 + 1000;
    const auto data = with_holes(static_cast<size_t>(size));
    dev* d = open_w(size, kNew);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(write(d, data, 0), size);
    ASSERT_EQ(bd_close(d), 0);
    const auto done = file_bytes(path("d.vmdk"));
    const uint64_t overhead = le(done, 64, 8);
    const uint64_t table = le(done, 21 * 512, 4) * 512;
    auto sector_of = [&](uint64_t g) { return le(done, table + g * 4, 4); };
    // The header an open writes first: nothing stored, grains from the overhead on.
    auto first_header = [&](std::vector<unsigned char>& img) {
        img[0] = 'k', img[1] = 'd', img[2] = 'm', img[3] = 'v';
        for (int i = 0; i < 8; ++i) img[79 + static_cast<size_t>(i)] = 0;
        for (int i = 0; i < 4; ++i) img[87 + static_cast<size_t>(i)] = static_cast<unsigned char>(overhead >> (8 * i));
    };
    auto zero_tables = [&](std::vector<unsigned char>& img) { std::fill(img.begin() + table, img.begin() + table + 2048, 0); };
    struct Case {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> crash;
        int64_t held;
    } cases[] = {
        // Every grain and the end-of-stream marker written, the header not:
        // the last grain is written again, so the resume has one to write.
        {"before the final header", [&](auto& img) { first_header(img); zero_tables(img); }, 5 * 65536},
        {"tables ahead of the header", [&](auto& img) { first_header(img); }, 5 * 65536},
        {"grain 4 torn", [&](auto& img) { first_header(img); zero_tables(img); img.resize(sector_of(4) * 512 + 300); }, 4 * 65536},
        {"grain 3 damaged",
         [&](auto& img) {
             first_header(img);
             zero_tables(img);
             img[sector_of(3) * 512 + 12 + 5000] ^= 0xFF;
         },
         65536},  // the zero grains 1 and 2 have no marker to tell they were done
        {"grain 0 torn", [&](auto& img) { first_header(img); zero_tables(img); img.resize(sector_of(0) * 512 + 11); }, 0},
        {"junk past the header's record",
         [&](auto& img) {
             first_header(img);
             zero_tables(img);
             img.resize(overhead * 512);
             img.resize(img.size() + 4096, 0x5A);
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto img = done;
        c.crash(img);
        std::ofstream(path("d.vmdk"), std::ios::binary).write(reinterpret_cast<const char*>(img.data()),
                                                               static_cast<std::streamsize>(img.size()));
        d = open_w(size, kAgain);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(bd_size(d), c.held);
        EXPECT_EQ(write(d, std::vector<unsigned char>(data.begin() + c.held, data.end()), c.held), size - c.held);
        ASSERT_EQ(bd_close(d), 0);
        img = file_bytes(path("d.vmdk"));
        EXPECT_EQ(std::string(img.begin(), img.begin() + 4), "KDMV");
        // Nothing of the old tail stays past the end-of-stream marker.
        EXPECT_EQ(std::vector<unsigned char>(img.end() - 512, img.end()), std::vector<unsigned char>(512, 0));
        for (uint64_t g = 0; g < 6; ++g) {
            std::vector<unsigned char> want(data.begin() + static_cast<int64_t>(g * 65536),
                                            data.begin() + std::min<int64_t>(size, static_cast<int64_t>((g + 1) * 65536)));
            want.resize(65536, 0);
            if (g == 1 || g == 2) want.clear();
            EXPECT_EQ(grain(img, g), want) << g;
        }
    }
}

TEST_F(Vmdk2, NewImageThatTookNoDataLeavesNothing) {
    for (bool existed : {false, true}) {
        for (bool refused : {false, true}) {
            SCOPED_TRACE(std::string(existed ? "empty file there before" : "no file") + (refused ? ", seek refused" : ""));
            std::filesystem::remove(path("d.vmdk"));
            if (existed) std::ofstream(path("d.vmdk")).close();
            dev* d = open_w(1048576, kNew);
            ASSERT_NE(d, nullptr);
            // The head of a valid unfinished image is there from the open on.
            const auto head = file_bytes(path("d.vmdk"));
            ASSERT_GE(head.size(), 512u);
            EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "kdmv");
            if (refused) {
                EXPECT_LT(bd_set_size(d, 4096), 0);
                EXPECT_NE(std::string(bd_last_error(d)).find("seek= cannot place data"), std::string::npos) << bd_last_error(d);
                EXPECT_EQ(write(d, pattern(0, 512), 4096), -1);
                EXPECT_NE(std::string(bd_last_error(d)).find("seek= cannot place data"), std::string::npos) << bd_last_error(d);
            }
            EXPECT_EQ(bd_close(d), 0);
            EXPECT_EQ(std::filesystem::exists(path("d.vmdk")), existed);
            if (existed) {
                EXPECT_EQ(std::filesystem::file_size(path("d.vmdk")), 0u);
            }
        }
    }
}
