// Diff and sync jobs end to end: reports, what a sync writes, and what
// neither may do to the target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <algorithm>
#include <sstream>

#include "e2e/run.h"

using e2e::contains;
using e2e::count_of;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

namespace {

// Runs the diff and sync jobs on files, fault devices, a memory disk and a partition window whose
// contents differ at chosen offsets, then checks the exit status, the printed report and the bytes
// left in the target. Each test builds its inputs in its own scratch directory, with changed()
// planting the differences, result_line() and hex_byte() spelling out the expected text and
// written() adding up what a device logged. The expected block offsets, shares and sync sizes hold
// only while kBlock equals the hash block size used when mbs is not given. Where a test does both
// jobs, the diff comes first, because a sync removes the differences.
constexpr std::size_t kBlock = 65536;
const std::vector<std::string> kFaultEnv{"QZ_BLOCK_FAULT=1"};

// The colour reset comes after the text's own newline, so callers pass the text with its final
// "\n" included.
std::string result_line(const std::string& text) { return "\033[07;37m" + text + "\033[0m"; }

// `base` with the byte at each offset changed.
std::string changed(std::string base, std::initializer_list<std::size_t> at) {
    // XOR with a nonzero constant guarantees that the byte differs from the original whatever its
    // value was. Offsets must lie inside the string, and one listed twice would be changed back.
    for (std::size_t i : at) base[i] = static_cast<char>(base[i] ^ 0x5a);
    return base;
}

// The cast keeps a byte such as 0xf0 from being sign-extended to fffffff0, which the three-byte
// buffer would cut to "ff". The buffer holds two digits and the terminator.
std::string hex_byte(char c) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(c));
    return b;
}

// Sum of the lengths a fault device's write log records, and the runs.
std::pair<std::size_t, std::size_t> written(const std::string& log) {
    // Each log entry is a pair of offset and length. The offset is read only to get past it, so
    // overlapping writes would count in full each time. Reading stops at the first text that is
    // not a pair, and an empty log gives {0, 0}.
    std::istringstream in(read_file(log));
    long long off, len;
    std::size_t total = 0, runs = 0;
    while (in >> off >> len) {
        total += static_cast<std::size_t>(len);
        ++runs;
    }
    return {total, runs};
}

}  // namespace

// Each mode runs twice, against an identical copy and against a file with three changed bytes.
// Both runs must end with status 0: finding differences is a result, not a failure.
TEST(DiffJob, ReportsEachModeOnEqualAndDifferingFiles) {
    e2e::scratch dir;
    // Five full blocks and a short one of 1234 bytes make 6 hash blocks, so block mode also covers
    // a partial last block and its share is worked out from 6.
    const std::string a = e2e::random_bytes(5 * kBlock + 1234, 61);
    // Two changes in one hash block, one in another.
    const std::string b = changed(a, {70000, 70001, 4 * kBlock + 17});
    write_file(dir.path("a"), a);
    write_file(dir.path("same"), a);
    write_file(dir.path("b"), b);
    // Byte lines give the offset, then the source's byte, then the target's. 70000 is 0x11170, and
    // 4 * 65536 + 17 is 0x40011. Block mode lists only the starts of the blocks holding them,
    // 0x10000 and 0x40000.
    const std::string byte_lines = "Offsets:\n0x11170:\t " + hex_byte(a[70000]) + " " + hex_byte(b[70000]) +
                                   "\n0x11171:\t " + hex_byte(a[70001]) + " " + hex_byte(b[70001]) + "\n0x40011:\t " +
                                   hex_byte(a[4 * kBlock + 17]) + " " + hex_byte(b[4 * kBlock + 17]) + "\n";
    struct mode {
        const char* op;
        const char* header;    // only this mode prints it
        std::string offsets;   // the listed positions for "b"
    };
    const mode modes[] = {
        {"diff_mode=byte", "diff_mode=[auto]\ndiff_real_mode=[hash]\ndiff_hash_mode=[auto]\n", byte_lines},
        {"diff_mode=bs", "diff_mode=[auto]\ndiff_real_mode=[hash]\n", "Offsets:\n0x10000\n0x40000\n"},
        {"diff_mode=bin", "diff_real_mode=[bin]\ndiff_max=8\n", byte_lines},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.op);
        auto r = run({m.op, "if=" + dir.path("a"), "of=" + dir.path("same")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, m.header)) << r.err;
        EXPECT_EQ(r.out, result_line("diff_same=[YES]\n") +
                             result_line("0 Show, 0 (0) difference(s) found, 0.000%\n"));
        // The two sides of this comparison are booleans: the hash line must appear for the byte
        // and bs modes and must be absent for bin, which compares the data directly.
        EXPECT_EQ(contains(r.err, "real_hash_mode=xxh3_128\n"), std::string(m.op) != "diff_mode=bin") << r.err;

        r = run({m.op, "if=" + dir.path("a"), "of=" + dir.path("b")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, result_line("diff_same=[NO not same!!!]\n"))) << r.out;
        // The whole list sits inside one pair of colour codes, so this match also proves that no
        // further offset follows the expected ones.
        EXPECT_TRUE(contains(r.out, result_line(m.offsets))) << r.out;
        const bool blocks = std::string(m.op) == "diff_mode=bs";
        // Shares: 2 of 6 hash blocks, or 3 of all the bytes.
        EXPECT_TRUE(contains(r.out, blocks ? "2 Show, 2 (2) difference(s) found, 33.333%"
                                           : "3 Show, 3 (3) difference(s) found, 0.001%"))
            << r.out;
        // Byte mode lists single bytes like bin, yet its summary carries the diff_hash label
        // because it finds them by way of hashes.
        EXPECT_TRUE(contains(r.err, blocks || std::string(m.op) == "diff_mode=byte" ? " diff_hash, [" : " diff_bin, ["))
            << r.err;
        EXPECT_EQ(read_file(dir.path("b")), b) << "a diff wrote to its output";
    }
}

// Sectors a side cannot read are reported as unreadable and left out of
// the comparison; the rest of the run is compared as usual, and the job
// ends as a read failure (status 3) without retrying.
TEST(DiffJob, UnreadableSectorsAreReportedNotCounted) {
    e2e::scratch dir;
    // 2 MiB is 4096 sectors of 512 bytes, and the 3000 bytes after it fill five more and leave
    // 440. Sector 4101 is therefore the short last one, starting at 4101 * 512 = 0x200a00.
    const std::string a = e2e::random_bytes((2 << 20) + 3000, 72);
    write_file(dir.path("a"), a);
    write_file(dir.path("same"), a);
    // The byte at 0x10000a lies in the unreadable sector 2048 and is not
    // compared; the other two are found.
    const std::string b = changed(a, {5, 0x10000a, 1500000});
    write_file(dir.path("b"), b);
    // Builds a device path over a scratch file; `bad` takes sector numbers, ranges and
    // comma-separated lists of them.
    auto fault = [&](const std::string& name, const std::string& bad) {
        return "fault://" + dir.path(name) + "?bad=" + bad + "&code=-250";
    };
    // In the last case the input loses sectors 2048 to 2050 and 4101, and the output 2049 to 2051.
    // Each side's ranges are reported in full, but the total counts their union: sectors 2048 to
    // 2051 give 2048 bytes and the short sector 440, together 2488.
    const struct {
        const char* what;
        std::string in, out;
        std::string report;  // standard output without its colours
        std::size_t ranges;  // lines on standard error
    } cases[] = {
        {"identical copy", fault("a", "2048"), dir.path("same"),
         "diff_same=[Unknown, unreadable ranges]\nUnreadable:\n0x100000:\t 512 bytes (in)\n"
         "0 Show, 0 (0) difference(s) found, 0.000%\n1 Show, 512 (512) unreadable byte(s) in 1 range(s), not compared\n",
         1},
        {"real differences elsewhere", fault("a", "2048"), dir.path("b"),
         "diff_same=[NO not same!!!]\nOffsets:\n0x5:\t " + hex_byte(a[5]) + " " + hex_byte(b[5]) + "\n0x16e360:\t " +
             hex_byte(a[1500000]) + " " + hex_byte(b[1500000]) +
             "\nUnreadable:\n0x100000:\t 512 bytes (in)\n2 Show, 2 (2) difference(s) found, 0.000%\n"
             "1 Show, 512 (512) unreadable byte(s) in 1 range(s), not compared\n",
         1},
        // Ranges of both sides that overlap are left out once; the last
        // sector is a partial one.
        {"both sides", fault("a", "2048-2050,4101"), fault("same", "2049-2051"),
         "diff_same=[Unknown, unreadable ranges]\nUnreadable:\n0x100000:\t 1536 bytes (in)\n"
         "0x100200:\t 1536 bytes (out)\n0x200a00:\t 440 bytes (in)\n0 Show, 0 (0) difference(s) found, 0.000%\n"
         "3 Show, 2488 (2.4K) unreadable byte(s) in 3 range(s), not compared\n",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run({"diff_mode=bin", "bs=1M", "if=" + c.in, "of=" + c.out}, {"", kFaultEnv, {}});
        EXPECT_EQ(r.status, 3) << r.err;
        std::string plain;
        for (std::size_t i = 0; i < r.out.size(); ++i) {
            if (r.out[i] == '\033') {
                // Jumps to the 'm' that ends the colour code, and the loop's increment then steps
                // past it, so only visible text and newlines reach `plain`.
                i = r.out.find('m', i);
                continue;
            }
            plain += r.out[i];
        }
        EXPECT_EQ(plain, c.report);
        EXPECT_EQ(count_of(r.err, "pread [fault://"), c.ranges) << "each range once: no retry\n" << r.err;
        // The first bad sector is 2048 in all the cases, and 2048 * 512 is 1048576.
        EXPECT_TRUE(contains(r.err, "offset=1048576 len=")) << r.err;
        // The summary gives the full length of the input, with the unreadable bytes still
        // included.
        EXPECT_TRUE(contains(r.err, std::to_string(a.size()) + " bytes (2.0M) diff_bin, [")) << r.err;
    }
}

// The ten extra bytes of the longer file are not counted as differences: with an equal common part
// the verdict is "Unequal length", and one changed byte in that part turns it into "NO". Both
// files are shorter than one hash block, so the hash modes work on a partial block here.
TEST(DiffJob, UnequalLengthsCompareTheCommonPart) {
    e2e::scratch dir;
    const std::string a = e2e::random_bytes(100, 62);
    write_file(dir.path("a"), a);
    write_file(dir.path("short"), a.substr(0, 90));
    write_file(dir.path("short_diff"), changed(a.substr(0, 90), {5}));
    for (const char* op : {"diff_mode=bin", "diff_mode=byte", "diff_mode=bs"}) {
        SCOPED_TRACE(op);
        auto r = run({op, "if=" + dir.path("a"), "of=" + dir.path("short")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "diff_same=[Unequal length]\n")) << r.out;
        EXPECT_TRUE(contains(r.err, "90 bytes (90) diff_")) << r.err;
        r = run({op, "if=" + dir.path("a"), "of=" + dir.path("short_diff")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "diff_same=[NO not same!!!]\n")) << r.out;
    }
}

TEST(DiffJob, KeepsUpToTheMaximumButCountsEveryDifference) {
    e2e::scratch dir;
    const std::string a = e2e::random_bytes(3 * kBlock, 63);
    write_file(dir.path("a"), a);
    // Seven of the changes lie in the first block, one in the second and two in the third. The
    // default limit of 8 is reached at 70000, so a count of 10 proves that comparing goes on into
    // later blocks after the list is full.
    write_file(dir.path("ten"), changed(a, {1, 3, 5, 7, 9, 100, 1000, 70000, 140000, 196000}));
    write_file(dir.path("three"), changed(a, {10, 20, 30}));
    // An empty `ops` leaves the default limit in force. A limit of 0 lists nothing, but the
    // verdict and the count must still be right.
    struct limit {
        std::vector<std::string> ops;
        const char* target;
        std::size_t listed;
        const char* count_line;
    };
    const limit cases[] = {
        {{}, "ten", 8, "8 Show, 10 (10) difference(s) found"},
        {{"diff_max_count=1"}, "three", 1, "1 Show, 3 (3) difference(s) found"},
        {{"diff_max_count=0"}, "three", 0, "0 Show, 3 (3) difference(s) found"},
    };
    for (const char* mode : {"diff_mode=bin", "diff_mode=byte"}) {
        for (const auto& c : cases) {
            std::vector<std::string> args{mode};
            args.insert(args.end(), c.ops.begin(), c.ops.end());
            args.push_back("if=" + dir.path("a"));
            args.push_back("of=" + dir.path(c.target));
            SCOPED_TRACE(std::string(mode) + " " + c.target + " " + std::to_string(c.ops.size()));
            auto r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(contains(r.out, "diff_same=[NO not same!!!]\n")) << r.out;
            // The ":\t " separator occurs once in each listed byte line, so counting it counts the
            // listed differences.
            EXPECT_EQ(count_of(r.out, ":\t "), c.listed) << r.out;
            EXPECT_TRUE(contains(r.out, c.count_line)) << r.out;
        }
    }
}

TEST(DiffJob, BlocksThatTradePlacesAreFound) {
    // The running sums of block digests do not depend on block order; the
    // per-block digests do.
    e2e::scratch dir;
    const std::string a = e2e::random_bytes(4 * kBlock, 64);
    std::string b = a;
    // Both replacements copy from the untouched `a`, so the second one does not pick up what the
    // first wrote.
    b.replace(kBlock, kBlock, a.substr(2 * kBlock, kBlock));
    b.replace(2 * kBlock, kBlock, a.substr(kBlock, kBlock));
    write_file(dir.path("a"), a);
    write_file(dir.path("b"), b);
    auto r = run({"diff_mode=bs", "if=" + dir.path("a"), "of=" + dir.path("b")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Offsets:\n0x10000\n0x20000\n")) << r.out;
    // Runs on the file the diff has just examined. Both swapped blocks must be written, which is 2
    // * 65536 = 131072 bytes.
    r = run({"sync_mode=auto", "if=" + dir.path("a"), "of=" + dir.path("b")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("b")), a);
    EXPECT_TRUE(contains(r.err, "Sync 131072 (128.0K) Bytes")) << r.err;
}

TEST(DiffJob, MemoryDisksAndPartitionWindows) {
    // Only the partition half needs sfdisk, but the check comes first, so the memory disk half is
    // skipped along with it.
    if (e2e::shell("command -v sfdisk").empty()) GTEST_SKIP() << "sfdisk missing";
    e2e::scratch dir;
    // A memory disk starts zeroed.
    std::string zeros(1 << 20, '\0');
    write_file(dir.path("zeros"), zeros);
    // The changes fall in blocks 0 and 3, so the byte modes find 2 differences and the sync below
    // writes two whole blocks, 131072 bytes.
    write_file(dir.path("two"), changed(zeros, {5, 3 * kBlock}));
    auto r = run({"diff_mode=bs", "if=" + dir.path("zeros"), "of=dev://umem_disk?size=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "diff_same=[YES]")) << r.out << r.err;
    // A memory disk takes no chained requests: the file side must not
    // make both sides use them.
    for (const char* mode : {"diff_mode=bin", "diff_mode=byte"}) {
        r = run({mode, "if=" + dir.path("two"), "of=dev://umem_disk?size=1M"});
        ASSERT_EQ(r.status, 0) << mode << r.err;
        EXPECT_TRUE(contains(r.out, "2 Show, 2 (2)")) << mode << r.out;
    }
    r = run({"sync_mode=auto", "if=" + dir.path("two"), "of=dev://umem_disk?size=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Sync 131072 (128.0K) Bytes")) << r.err;

    // Partition 1 spans sectors 2048..4095 of an 8 MiB disk image.
    const std::string disk = dir.path("disk.img");
    write_file(disk, e2e::random_bytes(8 << 20, 65));
    // The script line gives start sector, sector count and partition type.
    e2e::shell("printf 'label: dos\\n2048,2048,83\\n' | sfdisk -q " + disk + " >/dev/null 2>&1");
    // Read after sfdisk has written its table, so that the table belongs to the state the sync
    // must preserve.
    const std::string before = read_file(disk);
    const std::string part = before.substr(2048 * 512, 1 << 20);
    write_file(dir.path("part"), part);
    const std::string window = disk + "?vol_idx=1";
    r = run({"diff_mode=byte", "if=" + dir.path("part"), "of=" + window});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "diff_same=[YES]")) << r.out << r.err;
    // A sync into the window changes the partition and nothing around it.
    const std::string fresh = changed(part, {0, (1 << 20) - 1});
    write_file(dir.path("fresh"), fresh);
    r = run({"sync_mode=auto", "if=" + dir.path("fresh"), "of=" + window});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = before;
    want.replace(2048 * 512, 1 << 20, fresh);
    EXPECT_EQ(read_file(disk), want);
}

TEST(SyncJob, MakesTheTargetEqualWritingOnlyWhatDiffers) {
    e2e::scratch dir;
    // Steps of 8 hash blocks, so that targets span several steps.
    const std::string src = e2e::random_bytes(20 * kBlock + 777, 66);
    write_file(dir.path("src"), src);
    // `runs` is compared only for the "equal", "blocks" and "longer" targets on the test device.
    // The 0 given for "shorter" and "empty" is no expectation.
    struct target {
        const char* name;
        std::string data;
        std::size_t sync_bytes;  // what the summary reports
        std::size_t runs;        // writes the device sees (range by range)
    };
    // For "shorter", the changed byte 3 costs one whole block, and the missing tail is counted
    // from the target's old end at 9 * 65536 + 10, not from a block boundary: 65536 + 721663 =
    // 787199 bytes. "longer" needs no data written but must still be cut to the source's length.
    const target cases[] = {
        {"equal", src, 0, 0},
        // Two neighbouring blocks merge into one run; a third lies apart.
        {"blocks", changed(src, {kBlock + 1, 2 * kBlock + 5, 17 * kBlock}), 3 * kBlock, 2},
        {"shorter", changed(src.substr(0, 9 * kBlock + 10), {3}), kBlock + (src.size() - (9 * kBlock + 10)), 0},
        {"longer", src + e2e::random_bytes(3 * kBlock, 67), 0, 0},
        {"empty", "", src.size(), 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // Each target is synced once per request path, on its own fresh copy, since the first sync
        // would leave nothing for the second to do.
        for (bool chained : {true, false}) {
            // Local files get chained requests; the test device takes the
            // range-by-range path and logs every write it receives.
            const std::string out = dir.path(std::string(t.name) + (chained ? ".file" : ".dev"));
            const std::string log = out + ".log";
            write_file(out, t.data);
            const std::string of = chained ? out : "fault://" + out + "?wlog=" + log;
            auto r = run({"sync_mode=auto", "bs_count=8", "if=" + dir.path("src"), "of=" + of}, {"", kFaultEnv, {}});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(out), src) << (chained ? "chained" : "range by range");
            EXPECT_TRUE(contains(r.err, "Sync " + std::to_string(t.sync_bytes) + " (")) << r.err;
            // The checked amount is the source's full size, however little had to be written.
            EXPECT_TRUE(contains(r.err, "Check " + std::to_string(src.size()) + " (")) << r.err;
            if (!chained && std::string(t.name) != "shorter" && std::string(t.name) != "empty") {
                auto [bytes, runs] = written(log);
                EXPECT_EQ(bytes, t.sync_bytes);
                EXPECT_EQ(runs, t.runs);
            }
        }
    }
}

TEST(SyncJob, DevicesWithoutBlockDigestsStillSync) {
    // A side that offers only MD5 has no per-block digests: a differing step
    // is copied whole, never skipped.
    e2e::scratch dir;
    const std::string src = e2e::random_bytes(6 * kBlock, 68);
    write_file(dir.path("src"), src);
    // The changed byte is in block 4. With two blocks per step, blocks 4 and 5 are copied
    // together, which gives the 131072 bytes expected below.
    write_file(dir.path("out"), changed(src, {4 * kBlock}));
    const std::string of = "fault://" + dir.path("out") + "?hash_algos=1";
    auto r = run({"sync_mode=auto", "bs_count=2", "if=" + dir.path("src"), "of=" + of}, {"", kFaultEnv, {}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "real_hash_mode=md5\n")) << r.err;
    EXPECT_EQ(read_file(dir.path("out")), src);
    EXPECT_TRUE(contains(r.err, "Sync 131072 (128.0K) Bytes")) << r.err;

    write_file(dir.path("b"), changed(src, {5 * kBlock + 3}));
    // The diff must still narrow a differing step down to the block. The change is in block 5 at
    // 0x50000, and its unchanged neighbour in the same step, 0x40000, must not be listed.
    r = run({"diff_mode=bs", "bs_count=2", "if=" + dir.path("src"), "of=fault://" + dir.path("b") + "?hash_algos=1"},
            {"", kFaultEnv, {}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Offsets:\n0x50000\n")) << r.out;
    // Here the query for the hash algorithms itself fails, which ends the job with status 1.
    r = run({"diff_mode=byte", "if=" + dir.path("src"), "of=fault://" + dir.path("b") + "?hash_algos=-1"},
            {"", kFaultEnv, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "bd_ioctl BLOCK_GET_HASH_ALGO [")) << r.err;
}

TEST(SyncJob, BadInputLeavesTheTargetAlone) {
    e2e::scratch dir;
    const std::string src = e2e::random_bytes(4 * kBlock, 69);
    // Differs from the source at byte 7, so a sync that went ahead despite the bad input would be
    // noticed.
    const std::string old = changed(src, {7});
    write_file(dir.path("src"), src);
    write_file(dir.path("out"), old);
    struct bad {
        std::vector<std::string> args;
        const char* message;
    };
    const std::string in = "if=" + dir.path("src"), out = "of=" + dir.path("out");
    // Gives the target 4096-byte sectors against the source's 512, so a block size of 512 suits
    // one side only.
    const std::string missing = "of=" + dir.path("missing"), sectors = out + "?sector_size=4096";
    const bad cases[] = {
        {{"sync_mode=auto", "mbs=0", in, out}, "hash_bs must > 0"},
        {{"diff_mode=bs", "mbs=0", in, out}, "hash_bs must > 0"},
        {{"sync_mode=auto", "mbs=3000", in, out}, "hash_bs=3000 bs/hash_bs Must be a multiple"},
        {{"sync_mode=auto", "mbs=512", in, sectors},
         "sector_size in=512 out=4096: mbs=512 must be a multiple of both sector sizes"},
        {{"diff_mode=bin", "bs=512", in, sectors}, "bs=512 must be a multiple of both"},
        {{"sync_mode=auto", in, missing}, "open ["},
        {{"diff_mode=bin", in, missing}, "open ["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(read_file(dir.path("out")), old);
    }
    struct stat st {};
    EXPECT_NE(stat(dir.path("missing").c_str(), &st), 0) << "a failed sync created its target";

    // An unreadable source block: the step's digests are not trusted, the
    // step is read whole, and the failure ends the job without a success.
    auto r = run({"sync_mode=auto", "if=fault://" + dir.path("src") + "?bad=300", out, "retry_open=1",
                  "retry_delay_seconds=1"},
                 {"", kFaultEnv, {}});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "pread [fault://")) << r.err;
    EXPECT_EQ(read_file(dir.path("out")), old);
}

TEST(SyncJob, StopEndsAtTheNextStepAndARerunCompletes) {
    e2e::scratch dir;
    // One 4 KiB hash block per step: many steps, so the stop lands inside.
    const std::string src = e2e::random_bytes(24 << 20, 70);
    write_file(dir.path("src"), src);
    write_file(dir.path("out"), std::string(src.size(), 'x'));
    const std::vector<std::string> args{"sync_mode=auto", "mbs=4096", "bs=4096", "bs_count=1",
                                        "if=" + dir.path("src"), "of=" + dir.path("out")};
    e2e::options o;
    // Pairs the signal with a piece of text from the run's output. At 4096 bytes a step the job
    // has 6144 steps.
    o.signals = {{SIGINT, "real_hash_mode="}};
    auto r = run(args, o);
    ASSERT_EQ(r.status, 8) << r.err;
    // Shows that the stop came before the copy was complete; otherwise the rerun would prove
    // nothing.
    EXPECT_NE(read_file(dir.path("out")), src);
    r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("out")), src);

    // A byte diff stops the same way.
    write_file(dir.path("out"), std::string(src.size(), 'x'));
    // The marker differs from the one above because bin mode prints no real_hash_mode line.
    o.signals = {{SIGINT, "in type="}};
    r = run({"diff_mode=bin", "bs=4096", "if=" + dir.path("src"), "of=" + dir.path("out")}, o);
    EXPECT_EQ(r.status, 8) << r.err;
}

TEST(DiffJob, SourcesWithoutASizeOrWithoutData) {
    e2e::scratch dir;
    const std::string a = e2e::random_bytes(3 * kBlock + 5, 71);
    write_file(dir.path("a"), a);
    write_file(dir.path("b"), changed(a, {9}));
    write_file(dir.path("empty"), "");
    write_file(dir.path("zeros"), std::string(100000, '\0'));
    e2e::options piped;
    piped.input = a;
    struct source {
        std::vector<std::string> args;
        e2e::options opt;
        int status;
        const char* expect;  // in standard output, or in standard error for a failure
    };
    // Runs without an if= read standard input. The last case also has no of=, so no side can
    // supply a length to stop at, and it must fail instead of comparing the pipe.
    const source cases[] = {
        // A pipe is compared for as long as the target.
        {{"diff_mode=bin", "of=" + dir.path("b")}, piped, 0, "1 Show, 1 (1) difference(s) found"},
        {{"diff_mode=byte", "if=/dev/zero", "of=" + dir.path("zeros")}, {}, 0, "diff_same=[YES]"},
        {{"diff_mode=bin", "if=" + dir.path("empty"), "of=" + dir.path("empty")}, {}, 0, "diff_same=[YES]"},
        {{"diff_mode=bs", "if=" + dir.path("empty"), "of=" + dir.path("a")}, {}, 0, "diff_same=[Unequal length]"},
        {{"diff_mode=bin"}, piped, 1, "neither side has a known size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        auto r = run(c.args, c.opt);
        ASSERT_EQ(r.status, c.status) << r.err;
        // Reports go to standard output and error messages to standard error, so the expected
        // status selects the stream to search.
        EXPECT_TRUE(contains(c.status == 0 ? r.out : r.err, c.expect)) << r.out << r.err;
    }
    // An empty source empties the target.
    auto r = run({"sync_mode=auto", "if=" + dir.path("empty"), "of=" + dir.path("b")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("b")), "");
}
