// What was there before survives, and the exit status tells the truth:
// windows and read-only names as targets, targets smaller or larger than
// the data, failures while finishing, retried writes while re-blocking,
// resumed copies with skip and seek, and offsets past the 64-bit range.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

namespace {

class Integrity : public ::testing::Test {
protected:
    e2e::scratch dir;
    std::string path(const std::string& name) { return dir.path(name); }
    static std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

}  // namespace

TEST_F(Integrity, WindowTargetsChangeOnlyTheirOwnBytes) {
    if (e2e::shell("command -v sfdisk").empty()) GTEST_SKIP() << "sfdisk missing";
    // 20 MiB with two partitions at 1 MiB and 5 MiB.
    const std::string disk = path("d.img");
    write_file(disk, e2e::random_bytes(20 << 20, 3));
    e2e::shell("printf 'label: dos\\nstart=2048,size=8192\\nstart=10240,size=8192\\n' | sfdisk -q " + disk +
               " >/dev/null 2>&1");
    const std::string before = read_file(disk);
    const std::string small = e2e::random_bytes(1000, 4);
    write_file(path("small"), small);
    struct Case {
        std::string target;
        std::vector<std::string> ops;
        size_t at;  // where the data lands in the image
    } cases[] = {
        {"?vol_idx=1", {"sync_mode=auto"}, 1 << 20},
        {"?vol_idx=1", {}, 1 << 20},
        {"?vol_idx=1", {"bs=512", "seek=3"}, (1 << 20) + 1536},
        {"?vol_idx=2", {"bs=512", "seek=3"}, (5 << 20) + 1536},
        {"?sector_off=2048", {}, 1 << 20},
        {"?sector_off=2048", {"sync_mode=auto"}, 1 << 20},
        {"?vol_idx=1&sector_off=1", {"bs=100", "seek=1"}, (1 << 20) + 512 + 100},
    };
    for (const auto& c : cases) {
        write_file(disk, before);
        auto r = run(with({"if=" + path("small"), "of=" + disk + c.target}, c.ops));
        EXPECT_EQ(r.status, 0) << c.target << "\n" << r.err;
        std::string expect = before;
        expect.replace(c.at, small.size(), small);
        std::string got = read_file(disk);
        EXPECT_EQ(got.size(), before.size()) << c.target << " " << (c.ops.empty() ? "" : c.ops[0]);
        EXPECT_TRUE(got == expect) << c.target << " " << (c.ops.empty() ? "" : c.ops[0]);
    }
}

TEST_F(Integrity, RefusedBeforeTheTargetIsTouched) {
    const std::string data = e2e::random_bytes(100000, 5);
    write_file(path("f"), data);
    write_file(path("small"), "small data");
    struct Case {
        std::vector<std::string> args;
        std::string target;
        std::string says;
    } cases[] = {
        // A name marked read-only is never opened for writing (a truncating
        // open would empty it first).
        {{"if=" + path("small"), "of=" + path("f") + "?flags=readonly"}, "f", "cannot be opened for writing"},
        // The same file on both sides: truncating the output destroys the
        // input, also through another name for it.
        {{"if=" + path("f"), "of=" + path("f")}, "f", "are the same file"},
        {{"if=" + path("f"), "of=" + path("link")}, "f", "are the same file"},
        {{"if=" + path("f") + "?vol_idx=0", "of=" + path("f"), "bs=4k"}, "f", "are the same file"},
        // Offsets past the 64-bit range would wrap to the head of the file.
        {{"if=" + path("f"), "of=/dev/null", "skip=4611686018427387904", "bs=4"}, "f", "beyond the largest offset"},
        {{"if=" + path("small"), "of=" + path("f"), "bs=1M", "seek=17592186044416", "conv=notrunc"},
         "f",
         "seek=17592186044416 blocks of 1048576 bytes is beyond the largest offset"},
    };
    ASSERT_EQ(::symlink(path("f").c_str(), path("link").c_str()), 0);
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1] << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.args[1] << "\n" << r.err;
        EXPECT_TRUE(read_file(path(c.target)) == data) << c.args[1];
    }
    // conv=notrunc copies a file onto itself in place.
    auto r = run({"if=" + path("f"), "of=" + path("f"), "conv=notrunc", "bs=4k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("f")) == data);
}

TEST_F(Integrity, TargetSizeAgainstTheData) {
    write_file(path("3m"), e2e::random_bytes(3000000, 6));
    write_file(path("5m"), e2e::random_bytes(5000000, 7));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        // A fixed-size target larger than the data: complete.
        {{"if=" + path("3m"), "of=dev://umem_disk?size=4M"}, 0, "3000000 bytes (2.9M) copied"},
        // Smaller: it fills up, and that is a write failure at once (a full
        // target stays full; no retries).
        {{"if=" + path("5m"), "of=dev://umem_disk?size=4M", "bs=1M"}, 4, "No space left on device"},
        {{"if=" + path("5m"), "of=dev://umem_disk?size=4M", "bs=300000"}, 4, "No space left on device"},
        {{"if=" + path("5m"), "of=/dev/full", "bs=1M"}, 4, "No space left on device"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.args[1] << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "need_bytes")) << r.err;
        EXPECT_FALSE(contains(r.err, "SLEEP")) << r.err;
    }
    // A partition window is a fixed-size target too.
    if (!e2e::shell("command -v sfdisk").empty()) {
        write_file(path("d.img"), std::string(8 << 20, '\0'));
        e2e::shell("printf 'label: dos\\nstart=2048,size=4096\\nstart=6144,size=4096\\n' | sfdisk -q " +
                   path("d.img") + " >/dev/null 2>&1");
        auto r = run({"if=" + path("3m"), "of=" + path("d.img") + "?vol_idx=1", "bs=1M"});
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_TRUE(contains(r.err, "past the end of the volume")) << r.err;
        EXPECT_EQ(read_file(path("d.img")).substr(3 << 20, 1 << 20), std::string(1 << 20, '\0'))
            << "the second partition was written";
    }
}

TEST_F(Integrity, FailingToFinishTheOutputFailsTheCopy) {
    // The zero blocks become holes; only setting the final length makes
    // them part of the file, and the file-size limit forbids it.
    const std::string o = path("o");
    std::string out = e2e::shell("ulimit -S -f 1024; trap '' XFSZ; " + std::string(QZDD_BIN) + " if=/dev/zero of=" +
                                 o + " bs=768K count=2 2>&1; echo status=$?");
    EXPECT_TRUE(contains(out, "status=4")) << out;
    EXPECT_TRUE(contains(out, "File too large")) << out;
    EXPECT_FALSE(contains(out, "SLEEP")) << out;
}

TEST_F(Integrity, AFileSizeLimitEndsTheCopyCountingOnlyWhatLanded) {
    write_file(path("3m"), e2e::random_bytes(3000000, 8));
    // Under a limit of 1 MiB (the shell is sh, whose ulimit -f counts
    // 512-byte blocks), with the signal
    // ignored or at its default. GNU dd, run the same way on the data, says
    // how much of it the file takes.
    struct Case {
        const char* what;
        std::string shell;   // runs the copy as D OPERANDS
        std::string operands;
        std::string size;    // the target's size afterwards
        std::string records_out;
        bool as_dd;          // the size is the one GNU dd leaves
    } cases[] = {
        {"data, SIGXFSZ ignored", "trap '' XFSZ;", "if=3m of=o bs=768K", "1048576", "1+1 records out", true},
        {"data, SIGXFSZ at its default", "", "if=3m of=o bs=768K", "1048576", "1+1 records out", true},
        {"data, one large block", "", "if=3m of=o bs=2M", "1048576", "0+1 records out", true},
        // Zero blocks are left as holes; only the final length would make
        // them part of the file, and the limit refuses it: none landed.
        {"zeros, refused final length", "trap '' XFSZ;", "if=/dev/zero of=o bs=768K count=2", "0",
         "0+0 records out", false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path("o"));
        const std::string cd = "cd '" + dir.dir.string() + "' && ";
        const std::string out = e2e::shell(cd + "(ulimit -S -f 2048; " + c.shell + " NO_COLOR=1 '" QZDD_BIN "' " +
                                           c.operands + " 2>&1; echo status=$?)");
        EXPECT_TRUE(contains(out, "status=4")) << c.what << "\n" << out;
        EXPECT_TRUE(contains(out, "error: File too large")) << c.what << "\n" << out;
        EXPECT_FALSE(contains(out, "No space left")) << c.what << "\n" << out;
        const std::string size = e2e::shell("stat -c %s '" + path("o") + "' | tr -d '\\n'");
        EXPECT_TRUE(contains(out, c.records_out + "\n" + size + " bytes (")) << c.what << "\n" << out;
        if (c.as_dd) {
            std::filesystem::remove(path("o"));
            e2e::shell(cd + "(ulimit -S -f 2048; trap '' XFSZ; dd " + c.operands + " status=none 2>/dev/null)");
            EXPECT_EQ(size, e2e::shell("stat -c %s '" + path("o") + "' | tr -d '\\n'")) << c.what;
        }
        EXPECT_EQ(size, c.size) << c.what;
    }
}

TEST_F(Integrity, ReblockingContinuesExactlyAfterARetriedWrite) {
    const std::string data = e2e::random_bytes(1024300, 8);
    write_file(path("odd"), data);
    e2e::options fault;
    fault.env = {"QZ_BLOCK_FAULT=1"};
    const std::vector<std::vector<std::string>> blockings = {
        {"ibs=64k", "obs=10000"}, {"ibs=10000", "obs=64k"}, {"ibs=10000", "obs=64k", "conv=sync"}};
    for (const auto& b : blockings) {
        std::filesystem::remove(path("o"));
        auto r = run(with({"if=" + path("odd"), "of=fault://" + path("o") + "?fail_nth=3&fail_code=-40",
                           "retry_delay_seconds=1"},
                          b),
                     fault);
        EXPECT_EQ(r.status, 0) << b[0] << "\n" << r.err;
        std::string expect = data;
        if (b.size() == 3) expect.resize(1030000, '\0');  // the last input block padded to ibs
        EXPECT_TRUE(read_file(path("o")) == expect) << b[0] << " " << b[1] << " size " << read_file(path("o")).size();
        EXPECT_FALSE(contains(r.err, "need_bytes")) << r.err;
    }
}

TEST_F(Integrity, ResumeHonoursSkipSeekAndCount) {
    const std::string data = e2e::random_bytes(100000, 9);
    write_file(path("r"), data);
    struct Case {
        std::vector<std::string> ops;
        size_t cut;   // the output of the first run is cut here
        size_t from;  // where the resumed run starts writing
        std::string expect;
    } cases[] = {
        {{"bs=1000", "skip=10"}, 50000, 50000, data.substr(10000)},
        {{"bs=1000", "skip=10", "seek=5"}, 30000, 30000, std::string(5000, '\0') + data.substr(10000)},
        {{"bs=1000", "count=20"}, 7500, 7500, data.substr(0, 20000)},
        // Cut before the seek point: the resumed run starts at the seek point.
        {{"bs=1000", "seek=5"}, 2000, 5000, std::string(5000, '\0') + data},
    };
    for (const auto& c : cases) {
        const std::string what = c.ops[1] + " cut " + std::to_string(c.cut);
        std::filesystem::remove(path("o"));
        auto r = run(with({"if=" + path("r"), "of=" + path("o")}, c.ops));
        ASSERT_EQ(r.status, 0) << r.err;
        std::filesystem::resize_file(path("o"), c.cut);
        r = run(with({"if=" + path("r"), "of=" + path("o"), "conv=resume", "status=md5"}, c.ops));
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        std::string got = read_file(path("o"));
        EXPECT_TRUE(got == c.expect) << what << " size " << got.size();
        // The digest covers only what this run wrote, and says so.
        write_file(path("tail"), got.substr(c.from));
        const std::string md5 = e2e::shell("md5sum " + path("tail")).substr(0, 32);
        EXPECT_EQ(r.out, "\033[07;37mMD5 of bytes " + std::to_string(c.from) + "-" + std::to_string(got.size() - 1) +
                             ": " + md5 + "\n\033[0m")
            << what;
    }
    // Nothing left to copy: status 7, the target as it was.
    auto r = run({"if=" + path("r"), "of=" + path("o"), "conv=resume", "bs=1000", "count=20"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_TRUE(contains(r.err, "offset is larger than file size")) << r.err;
    EXPECT_TRUE(read_file(path("o")) == std::string(5000, '\0') + data);
    r = run({"if=" + path("r"), "of=" + path("o"), "conv=resume", "bs=1000", "seek=5"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_TRUE(contains(r.err, "no data to copy")) << r.err;
    std::filesystem::resize_file(path("o"), 20000);
    r = run({"if=" + path("r"), "of=" + path("o"), "conv=resume", "bs=1000", "count=20"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_TRUE(contains(r.err, "no data to copy")) << r.err;
}

TEST_F(Integrity, InputsShorterThanAskedEndTheCopyQuietly) {
    write_file(path("r"), e2e::random_bytes(1000, 10));
    write_file(path("empty"), "");
    struct Case {
        std::vector<std::string> args;
        std::string input;  // standard input
        std::string out;
        std::string says;
    } cases[] = {
        {{"if=" + path("r"), "skip=2000", "bs=1"}, "", "", "past the end of the input"},
        {{"bs=1", "count=10"}, "abc", "abc", "3+0 records in"},
        {{"if=" + path("empty"), "count=3"}, "", "", "0+0 records in"},
    };
    for (const auto& c : cases) {
        e2e::options o;
        o.input = c.input;
        auto r = run(with(c.args, {"of=" + path("o")}), o);
        EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(read_file(path("o")), c.out) << c.args[0];
        EXPECT_TRUE(contains(r.err, c.says)) << c.args[0] << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "need_bytes")) << r.err;
    }
}

TEST_F(Integrity, EveryReadFailingIsReportedAsFilled) {
    write_file(path("src"), e2e::random_bytes(1 << 20, 12));
    e2e::options fault;
    fault.env = {"QZ_BLOCK_FAULT=1"};
    auto r = run({"if=fault://" + path("src") + "?bad=0-2047&code=-250", "of=" + path("o"), "status=md5"}, fault);
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(read_file(path("o")), std::string(1 << 20, '\0'));
    EXPECT_TRUE(contains(r.err, "bad_bytes: 1048576 (1.0M), first_bad_offset: 0")) << r.err;
    // The digest is of what was written, filled bytes included.
    EXPECT_TRUE(contains(r.out, "MD5: b6d81b360a5672d80c27430f39153e2c")) << r.out;
}

TEST_F(Integrity, ValuesGivenInTheTargetNameWin) {
    // The engine adds what image writers record (source size, sector size);
    // a sector size the user gave sets the unit of sector_off and must stay.
    write_file(path("src"), e2e::random_bytes(4096, 13));
    write_file(path("tgt"), std::string(16384, 'A'));
    auto r = run({"if=" + path("src"), "of=" + path("tgt") + "?sector_size=4096&sector_off=1", "bs=4096", "count=1",
                  "conv=notrunc"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string got = read_file(path("tgt"));
    EXPECT_EQ(got.substr(0, 4096), std::string(4096, 'A'));
    EXPECT_TRUE(got.substr(4096, 4096) == read_file(path("src")));
    EXPECT_EQ(got.substr(8192), std::string(8192, 'A'));
}
