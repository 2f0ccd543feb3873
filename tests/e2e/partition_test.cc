// Partition windows end to end: tables written by the real tools, copies
// in and out of one partition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

namespace {

class Partitions : public ::testing::Test {
protected:
    e2e::scratch dir;
    std::string disk = dir.path("disk.img");
    std::string data = e2e::random_bytes(8 << 20, 61);

    void SetUp() override {
        if (e2e::shell("command -v sfdisk sgdisk").empty()) GTEST_SKIP() << "sfdisk/sgdisk missing";
        write_file(disk, data);
    }
    // Start and size in bytes of partition n, from sfdisk's own report.
    std::pair<int64_t, int64_t> slot(int n) {
        std::string out = e2e::shell("sfdisk -l -o Start,Sectors " + disk + " 2>/dev/null | tail -n +2 | "
                                     "grep -E '^ *[0-9]' | sed -n " + std::to_string(n) + "p");
        long long start = 0, sectors = 0;
        std::sscanf(out.c_str(), "%lld %lld", &start, &sectors);
        return {start * 512, sectors * 512};
    }
};

}  // namespace

TEST_F(Partitions, ReadsExactlyTheChosenPartition) {
    // Two primaries, an extended one with two logicals.
    e2e::shell("printf 'label: dos\\n2048,2048,83\\n4096,2048,83\\n6144,8192,5\\n8192,2048,83\\n12288,2048,83\\n' | "
               "sfdisk -q " + disk + " >/dev/null 2>&1");
    std::string table = read_file(disk);
    struct Case {
        int vol_idx;
        int sfdisk_row;
    } cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 5}};
    for (const auto& c : cases) {
        auto [start, size] = slot(c.sfdisk_row);
        ASSERT_GT(size, 0) << c.vol_idx;
        auto r = run({"if=" + disk + "?vol_idx=" + std::to_string(c.vol_idx), "of=" + dir.path("part"), "bs=64k"});
        ASSERT_EQ(r.status, 0) << c.vol_idx << "\n" << r.err;
        EXPECT_EQ(read_file(dir.path("part")), table.substr(static_cast<size_t>(start), static_cast<size_t>(size)))
            << c.vol_idx;
    }
    auto r = run({"if=" + disk + "?vol_idx=7", "of=" + dir.path("x")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "vol_idx=7 valid values: 1-4")) << r.err;

    // sector_off moves the window inside the partition.
    auto [start, size] = slot(2);
    r = run({"if=" + disk + "?vol_idx=2&sector_off=4", "of=" + dir.path("part"), "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("part")), table.substr(static_cast<size_t>(start + 2048), static_cast<size_t>(size - 2048)));
}

TEST_F(Partitions, WritesStayInsideThePartition) {
    e2e::shell("sgdisk -n 1:2048:4095 -n 2:4096:8191 " + disk + " >/dev/null 2>&1");
    std::string before = read_file(disk);
    write_file(dir.path("big"), e2e::random_bytes(4 << 20, 62));  // larger than partition 1 (1 MiB)
    // Without conv=notrunc: a window is never truncated with the object.
    auto r = run({"if=" + dir.path("big"), "of=" + disk + "?vol_idx=1", "bs=64k"});
    EXPECT_NE(r.status, 0) << r.err;  // the partition is full before the data ends
    std::string after = read_file(disk);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(2048 * 512, 1 << 20), read_file(dir.path("big")).substr(0, 1 << 20));
    EXPECT_EQ(after.substr(0, 2048 * 512), before.substr(0, 2048 * 512)) << "nothing before the partition";
    EXPECT_EQ(after.substr(4096 * 512), before.substr(4096 * 512)) << "nothing after it";
}

TEST_F(Partitions, EveryLabelThatPartedWrites) {
    if (e2e::shell("command -v parted").empty()) GTEST_SKIP() << "parted missing";
    struct Label {
        const char* name;
        const char* parts;  // mkpart arguments; dvh keeps its first 2 MiB for the volume header
    } labels[] = {
        {"msdos", "mkpart primary 1MiB 3MiB mkpart primary 3MiB 6MiB"},
        {"gpt", "mkpart p1 1MiB 3MiB mkpart p2 3MiB 6MiB"},
        {"mac", "mkpart p1 1MiB 3MiB mkpart p2 3MiB 6MiB"},
        {"amiga", "mkpart p1 1MiB 3MiB mkpart p2 3MiB 6MiB"},
        {"dvh", "mkpart primary 4MiB 6MiB mkpart primary 6MiB 7MiB"},
    };
    for (const auto& l : labels) {
        write_file(disk, data);
        e2e::shell("parted -s " + disk + " mklabel " + l.name + " " + l.parts + " >/dev/null 2>&1");
        // parted's byte ranges of the data partitions ("N:startB:endB:..."),
        // leaving out maps and headers at the start of the disk.
        std::string rows = e2e::shell("parted -s -m " + disk + " unit B print 2>/dev/null");
        std::vector<std::pair<long long, long long>> want;
        for (std::size_t at = 0; at < rows.size();) {
            std::size_t eol = rows.find('\n', at);
            std::string row = rows.substr(at, eol - at);
            at = eol == std::string::npos ? rows.size() : eol + 1;
            int n = 0;
            long long first = 0, last = 0;
            if (std::sscanf(row.c_str(), "%d:%lldB:%lldB:", &n, &first, &last) == 3 && first >= (1 << 20))
                want.emplace_back(first, last - first + 1);
        }
        ASSERT_EQ(want.size(), 2u) << l.name << "\n" << rows;
        // Every partition parted reports is exactly one of the volumes.
        std::string image = read_file(disk);
        std::vector<std::string> volumes;
        for (int i = 1; i <= 12; ++i) {
            auto r = run({"if=" + disk + "?vol_idx=" + std::to_string(i), "of=" + dir.path("part"), "bs=64k"});
            if (r.status != 0) break;
            volumes.push_back(read_file(dir.path("part")));
        }
        for (auto [first, size] : want) {
            std::string slice = image.substr(static_cast<size_t>(first), static_cast<size_t>(size));
            EXPECT_EQ(std::count(volumes.begin(), volumes.end(), slice), 1) << l.name << " at " << first;
        }
    }
}
