// End-to-end copies through the real binary: dd's operands, pipes, resume,
// exit statuses and the visible lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "e2e/run.h"

using e2e::contains;
using e2e::count_of;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

namespace {

class Copy : public ::testing::Test {
protected:
    e2e::scratch dir;
    std::string path(const char* name) { return dir.path(name); }
};

}  // namespace

TEST_F(Copy, WholeFileWithDigestsMatchingTheStandardTools) {
    const std::string data = e2e::random_bytes(3 * 1048576 + 12345);
    write_file(path("in"), data);
    auto r = run({"if=" + path("in"), "of=" + path("out"), "bs=1M", "status=md5,sha1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out")), data);
    std::string md5 = e2e::shell("md5sum " + path("in")).substr(0, 32);
    std::string sha1 = e2e::shell("sha1sum " + path("in")).substr(0, 40);
    EXPECT_EQ(r.out, "\033[07;37mMD5: " + md5 + "\n\033[0m\033[07;37mSHA1: " + sha1 + "\n\033[0m");
    EXPECT_TRUE(contains(r.err, "3+1 records in\n3+1 records out\n")) << r.err;
    EXPECT_TRUE(contains(r.err, std::to_string(data.size()) + " bytes (3.0M) copied, [")) << r.err;
    EXPECT_TRUE(contains(r.err, "in_file=[" + path("in") + "] dtype=[file]\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "block_size=[1048576]\nis_contiue=[0]\n")) << r.err;
}

TEST_F(Copy, BlockingOperandsAndRecordCounts) {
    write_file(path("in"), "0123456789");
    struct Case {
        std::vector<std::string> ops;
        std::string out;
        std::string records;
        int status;
    } cases[] = {
        {{"ibs=4", "obs=4"}, "0123456789", "2+1 records in\n2+1 records out\n", 0},
        {{"bs=4", "conv=sync"}, std::string("0123456789\0\0", 12), "2+1 records in\n3+0 records out\n", 0},
        {{"ibs=4", "obs=6"}, "0123456789", "2+1 records in\n1+1 records out\n", 0},
        {{"bs=4", "count=2"}, "01234567", "2+0 records in\n2+0 records out\n", 0},
        {{"bs=3", "skip=1"}, "3456789", "2+1 records in\n2+1 records out\n", 0},
        {{"bs=1", "skip=2", "iflag=skip_bytes", "count=3"}, "234", "3+0 records in\n3+0 records out\n", 0},
        {{"bs=2", "offset=4"}, std::string("\0\0\0\0" "456789", 10), "3+0 records in\n3+0 records out\n", 0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path("out"));
        std::vector<std::string> args{"if=" + path("in"), "of=" + path("out")};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        auto r = run(args);
        EXPECT_EQ(r.status, c.status) << c.ops[0] << "\n" << r.err;
        EXPECT_EQ(read_file(path("out")), c.out) << c.ops[0];
        EXPECT_TRUE(contains(r.err, c.records)) << c.ops[0] << "\n" << r.err;
    }
}

TEST_F(Copy, SeekKeepsOrOverwritesTheOutputLikeDd) {
    write_file(path("in"), "xy");
    struct Case {
        std::vector<std::string> ops;
        std::string out;
    } cases[] = {
        // Without notrunc the output is cut at the seek point; what lies
        // before it stays.
        {{"bs=1", "seek=3"}, "AAAxy"},
        {{"bs=1", "seek=3", "conv=notrunc"}, "AAAxyAAAAA"},
        {{"bs=1", "seek=3", "oflag=seek_bytes", "conv=notrunc"}, "AAAxyAAAAA"},
        {{"bs=2", "seek=1"}, "AAxy"},
        {{"bs=1"}, "xy"},
    };
    for (const auto& c : cases) {
        write_file(path("out"), "AAAAAAAAAA");
        std::vector<std::string> args{"if=" + path("in"), "of=" + path("out")};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path("out")), c.out) << c.ops.back();
    }
}

TEST_F(Copy, Pipes) {
    const std::string data = e2e::random_bytes(300000, 7);
    e2e::options in;
    in.input = data;
    auto r = run({"of=" + path("out"), "bs=64k"}, in);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out")), data);

    write_file(path("in"), data);
    r = run({"if=" + path("in"), "bs=100000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, data);

    // count ends a source of unknown size.
    r = run({"bs=1000", "count=2"}, in);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, data.substr(0, 2000));
}

TEST_F(Copy, ResumeContinuesAtTheEndOfTheOutput) {
    const std::string data = e2e::random_bytes(100000, 3);
    write_file(path("in"), data);
    write_file(path("out"), data.substr(0, 40000));
    auto r = run({"if=" + path("in"), "of=" + path("out"), "bs=4096", "conv=resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out")), data);
    EXPECT_TRUE(contains(r.err, "is_contiue=[1]")) << r.err;

    r = run({"if=" + path("in"), "of=" + path("out"), "conv=resume"});
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(contains(r.err, "error: no data to copy")) << r.err;

    write_file(path("big"), data + "more");
    r = run({"if=" + path("in"), "of=" + path("big"), "conv=resume"});
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(contains(r.err, "error: offset is larger than file size")) << r.err;
    EXPECT_EQ(read_file(path("big")), data + "more");
}

TEST_F(Copy, ExitStatusesOfFailures) {
    write_file(path("in"), "abc");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"if=" + path("missing"), "of=" + path("out")}, 1, "open ["},
        {{"if=" + path("in"), "of=" + path("out"), "bs=1m"}, 1, ""},
        {{"if=" + path("in"), "of=" + path("out"), "conv=bogus"}, 1, "invalid arg [bogus] in [conv]"},
        {{"if=" + path("in"), "nonsense"}, 1, "usage: qzdd"},
        {{"if=" + path("in"), "of=/proc/version/x"}, 1, "open ["},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
}

// A directory opens for reading but holds no bytes: every job that reads
// it is refused before its target is opened, and what the target held stays.
TEST_F(Copy, ADirectoryAsSourceIsRefusedBeforeTheTargetIsTouched) {
    std::filesystem::create_directory(path("folder"));
    for (const char* job : {"", "diff_mode=bin", "sync_mode=auto", "hash_mode=md5"}) {
        write_file(path("out"), "kept");
        std::vector<std::string> args{"if=" + path("folder"), "of=" + path("out")};
        if (*job) args.emplace_back(job);
        auto r = run(args);
        EXPECT_EQ(r.status, 1) << job << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "open [" + path("folder") + "] error: Is a directory")) << r.err;
        EXPECT_EQ(read_file(path("out")), "kept") << job;
    }
}

// A copy within one file (or onto a name of the same file) whose writes
// land where it reads next: each block is read after the block before it
// was written, as GNU dd does, whatever name the target is given. The
// result then differs from a copy of the file's first state.
TEST_F(Copy, OverlappingCopyWithinOneFileReadsWhatWasWritten) {
    std::string data(12 << 20, '\0');  // blocks of 1 MiB: reads ahead where it may
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 / 4096 + i / 1048576);
    struct Case {
        const char* what;
        std::string target;  // the name the copy writes to
    } cases[] = {
        {"the same name", path("f")},
        {"a hard link", path("link")},
        {"a symbolic link", path("sym")},
    };
    for (const auto& c : cases) {
        write_file(path("f"), data);
        write_file(path("g"), data);
        std::filesystem::remove(path("link"));
        std::filesystem::remove(path("sym"));
        std::filesystem::create_hard_link(path("f"), path("link"));
        std::filesystem::create_symlink(path("f"), path("sym"));
        auto r = run({"if=" + path("f"), "of=" + c.target, "bs=1M", "seek=1", "count=10", "conv=notrunc"});
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
        auto dd = e2e::run_program("/bin/dd", {"if=" + path("g"), "of=" + path("g"), "bs=1M", "seek=1", "count=10",
                                               "conv=notrunc", "status=none"});
        ASSERT_EQ(dd.status, 0) << dd.err;
        EXPECT_TRUE(read_file(path("f")) == read_file(path("g"))) << c.what;
        EXPECT_TRUE(read_file(path("f")).substr(2 << 20, 1 << 20) == data.substr(0, 1 << 20)) << c.what;
    }
}

TEST_F(Copy, MissingFoldersOfTheTargetAndTheHashLogAreCreatedWithAWarning) {
    write_file(path("in"), "abc");
    const std::string evidence = path("mnt/evidnece");
    // A typo in a mount point must not go unnoticed: each folder made is
    // named, status=none or not, and the copy goes on as before.
    e2e::options plain;
    plain.env = {"NO_COLOR=1"};
    auto r = run({"if=" + path("in"), "of=" + evidence + "/case/disk.img", "status=none,md5",
                  "hash_log=" + path("logs/x/disk.md5")},
                 plain);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "warn: of=: created the missing folder [" + path("mnt") + "]\n" +
                         "warn: of=: created the missing folder [" + evidence + "]\n" +
                         "warn: of=: created the missing folder [" + evidence + "/case]\n" +
                         "warn: hash_log=: created the missing folder [" + path("logs") + "]\n" +
                         "warn: hash_log=: created the missing folder [" + path("logs/x") + "]\n");
    EXPECT_EQ(read_file(evidence + "/case/disk.img"), "abc");
    EXPECT_TRUE(contains(read_file(path("logs/x/disk.md5")), "  " + evidence + "/case/disk.img\n"));
    // Folders that are there already are not mentioned.
    r = run({"if=" + path("in"), "of=" + evidence + "/case/disk2.img", "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_F(Copy, SparseOutputKeepsHolesAndFullLength) {
    // 8 MiB of zeros between two data blocks, and a zero tail.
    std::string data = e2e::random_bytes(65536, 9) + std::string(8 << 20, '\0') + e2e::random_bytes(65536, 10) +
                       std::string(1 << 20, '\0');
    write_file(path("in"), data);
    auto r = run({"if=" + path("in"), "of=" + path("out"), "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out")), data);
    struct stat st {};
    ASSERT_EQ(stat(path("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "zero runs should be holes";
}

TEST_F(Copy, SignalsPrintOrStop) {
    // /dev/zero has no size: the copy runs until it is stopped. The signals
    // wait for the first progress line (after a second of copying), so data
    // has moved. SIGUSR1 prints a summary while the job runs; SIGINT,
    // SIGTERM and SIGQUIT stop it with status 8 after both sides are closed
    // and the summary printed.
    e2e::options o;
    o.signals = {{SIGUSR1, "B/S"}, {SIGINT, "records out"}};
    auto r = run({"if=/dev/zero", "of=/dev/null", "bs=64k"}, o);
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_EQ(count_of(r.err, "records in"), 2u) << r.err;
    EXPECT_EQ(count_of(r.err, " copied, ["), 2u) << r.err;

    for (int sig : {SIGTERM, SIGQUIT}) {
        o.signals = {{sig, "B/S"}};
        r = run({"if=/dev/zero", "of=/dev/null", "bs=64k", "status=md5"}, o);
        EXPECT_EQ(r.status, 8) << r.err;
        // A digest of an interrupted copy would pass for the data's digest:
        // none is printed.
        EXPECT_EQ(r.out, "") << r.err;
        EXPECT_TRUE(contains(r.err, " copied, [")) << r.err;
    }
}

TEST_F(Copy, MemoryDiskRoundTrip) {
    const std::string data = e2e::random_bytes(1 << 20, 11);
    write_file(path("in"), data);
    // A memory disk lives only as long as the process, so write and read it
    // back within one job is not possible; copying into it checks the open,
    // the fixed size and the writes.
    // A fixed-size target larger than the data takes all of it: the copy is
    // complete (its extent is the input's, not the target's).
    auto r = run({"if=" + path("in"), "of=dev://umem_disk?size=2M", "bs=64k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "1048576 bytes (1.0M) copied")) << r.err;
    EXPECT_FALSE(contains(r.err, "need_bytes")) << r.err;
    r = run({"if=" + path("in"), "of=dev://umem_disk?size=1M", "bs=64k"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({"if=dev://umem_disk?size=1M", "of=" + path("out"), "bs=64k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out")), std::string(1 << 20, '\0'));
}

TEST_F(Copy, DirectIoIncludingAnUnalignedTail) {
    int probe = ::open(path("probe").c_str(), O_CREAT | O_WRONLY | O_DIRECT, 0644);
    if (probe < 0) GTEST_SKIP() << "this file system has no direct I/O";
    ::close(probe);
    const std::string data = e2e::random_bytes(1000000, 13);  // not a multiple of any sector size
    write_file(path("in"), data);
    auto r = run({"if=" + path("in"), "of=" + path("out"), "bs=64k", "iflag=direct", "oflag=direct"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out")), data);
}
