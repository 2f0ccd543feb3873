// Sources and targets that cannot seek, end to end: standard streams that are
// pipes or redirected files, named FIFOs and /dev/fd names, as dd treats them
// (a shared standard input left where the job stopped consuming), and stop
// requests while a job waits on one of them.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::write_file;

namespace {

// Runs shell lines in which `q` is the real binary (with status=none); its
// last exit status and its standard error are kept in the scratch directory,
// whatever else the line pipes it through.
class Streams : public ::testing::Test {
protected:
    e2e::scratch dir;
    std::string path(const std::string& name) const { return dir.path(name); }

    void SetUp() override {
        write_file(path("q"), "#!/bin/sh\n'" QZDD_BIN "' status=none \"$@\" 2>>'" + path("err") +
                                  "'\ns=$?\necho $s >'" + path("status") + "'\nexit $s\n");
        e2e::shell("chmod +x '" + path("q") + "'");
    }

    struct outcome {
        int status = -1;
        std::string out, err;
    };
    // The line runs in bash (for <(...)) inside the scratch directory.
    outcome sh(const std::string& line) {
        write_file(path("err"), "");
        write_file(path("status"), "");
        write_file(path("line.sh"), "cd '" + dir.dir.string() + "' || exit\nPATH=.:$PATH\n" + line + "\n");
        outcome o;
        o.out = e2e::shell("bash '" + path("line.sh") + "'");
        std::string st = read_file(path("status"));
        o.status = st.empty() ? -1 : std::stoi(st);
        o.err = read_file(path("err"));
        return o;
    }
};

}  // namespace

TEST_F(Streams, StandardStreamsHonourSkipAndSeekLikeDd) {
    write_file(path("in"), "abcdefgh");
    const std::string z4(4, '\0');
    struct Case {
        const char* line;
        std::string out;
        int status;
        const char* err;
    } cases[] = {
        // A pipe is skipped by reading; past its end there is nothing.
        {"printf abcdefgh | q bs=2 skip=2", "efgh", 0, ""},
        {"printf abc | q bs=2 skip=4", "", 0, ""},
        // A redirected file is read in place, from where the descriptor
        // stood when qzdd started (dd's skip counts from there too).
        {"q bs=2 skip=2 < in", "efgh", 0, ""},
        {"{ dd bs=2 count=1 of=/dev/null status=none; q bs=2 skip=1; } < in", "efgh", 0, ""},
        // A redirected output is written in place and left behind the data,
        // so two runs in a row follow each other.
        {"q if=in bs=2 seek=2 > out; cat out", z4 + "abcdefgh", 0, ""},
        {"{ q if=in bs=3; q if=in bs=3 skip=2; } > out; cat out", "abcdefghgh", 0, ""},
        // A pipe output cannot skip ahead: fail as dd does, write nothing.
        {"printf ab | q bs=1 seek=2", "", 1, "cannot seek to offset 2 (the stream is at 0): Illegal seek"},
        {"q if=in bs=4 seek=1 | cat", "", 1, "cannot seek to offset 4"},
    };
    for (const auto& c : cases) {
        auto o = sh(c.line);
        EXPECT_EQ(o.status, c.status) << c.line << "\n" << o.err;
        EXPECT_EQ(o.out, c.out) << c.line;
        EXPECT_TRUE(contains(o.err, c.err)) << c.line << "\n" << o.err;
    }
}

TEST_F(Streams, ResumeFromAStreamSkipsWhatTheTargetHolds) {
    const std::string data = e2e::random_bytes(100000, 41);
    write_file(path("src"), data);
    for (const char* line : {"cat src | q of=part conv=resume bs=4096", "q of=part conv=resume bs=4096 < src"}) {
        write_file(path("part"), data.substr(0, 40000));
        auto o = sh(line);
        EXPECT_EQ(o.status, 0) << line << "\n" << o.err;
        std::string got = read_file(path("part"));
        EXPECT_EQ(got.size(), data.size()) << line;
        EXPECT_TRUE(got == data) << line;
    }
}

TEST_F(Streams, AReopenedStreamCarriesOnOrFailsButNeverSkips) {
    const std::string data = e2e::random_bytes(100000, 43);
    write_file(path("src"), data);
    // The third transfer fails before it reads; after the reopen the stream
    // is still at that offset and the copy completes.
    auto o = sh("cat src | QZ_BLOCK_FAULT=1 q 'if=fault:///dev/stdin?fail_nth=3&fail_code=-40' of=out bs=4096 "
                "retry_delay_seconds=1");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(read_file(path("out")) == data);
    // The second write fails after its block left the pipe: that block
    // cannot be read again, and reading on from a later byte would lose it.
    // No retry can mend that: an unrecoverable failure at once.
    o = sh("cat src | QZ_BLOCK_FAULT=1 q 'of=fault://out2?fail_nth=2&fail_code=-40' bs=4096 retry_open=1 "
           "retry_delay_seconds=1");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(contains(o.err, "cannot seek to offset 4096 (the stream is at 8192)")) << o.err;
    EXPECT_EQ(read_file(path("out2")), data.substr(0, 4096));
}

TEST_F(Streams, FifosAndFdNamesAreReadAndWrittenInOrder) {
    // Zero runs of a whole 64 KiB piece must reach a stream (never left out
    // as a hole).
    const std::string data = e2e::random_bytes(70000, 45) + std::string(300000, '\0') + e2e::random_bytes(90000, 46);
    write_file(path("src"), data);
    e2e::shell("mkfifo '" + path("fifo") + "'");
    struct Case {
        const char* line;
        const char* result;  // the file that must equal the data, or "" for none
        std::string want;
        int status;
    } cases[] = {
        // The writer first, then the reader; and the reader waiting for a
        // late writer.
        {"cat src > fifo & sleep 0.2; q if=fifo of=out bs=64k; wait", "out", data, 0},
        {"(sleep 0.3; cat src > fifo) & q if=fifo of=out bs=64k; wait", "out", data, 0},
        {"q if=<(cat src) of=out bs=4096 skip=2", "out", data.substr(8192), 0},
        {"cat src | q if=/dev/fd/0 of=out bs=1000 skip=3 count=5", "out", data.substr(3000, 5000), 0},
        // Standard input from a FIFO whose writer has gone before qzdd
        // starts (its bytes fit the FIFO): what it left is read, then the end.
        {"head -c 30000 src > fifo & exec 3<fifo; wait; q of=out <&3", "out", data.substr(0, 30000), 0},
        // A FIFO target, reader first or last.
        {"cat fifo > out & q if=src of=fifo bs=64k; wait", "out", data, 0},
        {"(sleep 0.3; cat fifo > out) & q if=src of=fifo bs=64k conv=fsync; wait", "out", data, 0},
        // No seeking on a FIFO target, and no truncation either.
        {"rm -f out; cat fifo > out & q if=src of=fifo bs=64k seek=1; wait", "out", "", 1},
    };
    for (const auto& c : cases) {
        auto o = sh(c.line);
        EXPECT_EQ(o.status, c.status) << c.line << "\n" << o.err;
        std::string got = read_file(path(c.result));
        EXPECT_EQ(got.size(), c.want.size()) << c.line;
        EXPECT_TRUE(got == c.want) << c.line;
    }
}

TEST_F(Streams, PartitionWindowsOnAStreamAreRefused) {
    write_file(path("src"), e2e::random_bytes(1 << 20, 47));
    // A window needs the object's size; a stream has none to give.
    for (const char* line : {"cat src | q 'if=/dev/stdin?vol_idx=1' of=out", "q if=src 'of=/dev/stdout?vol_idx=1' | cat"}) {
        auto o = sh(line);
        EXPECT_NE(o.status, 0) << line;
        EXPECT_TRUE(contains(o.err, "error: ")) << line << "\n" << o.err;
        EXPECT_FALSE(std::ifstream(path("out")).good()) << line;
    }
}

TEST_F(Streams, AStopRequestEndsEveryWaitOnAnIdlePeer) {
    write_file(path("src"), e2e::random_bytes(100000, 49));
    e2e::shell("mkfifo '" + path("fifo") + "'");
    // A writer that sends its bytes and keeps still, and a reader that
    // never reads.
    const std::string writes_1m = "{ head -c 1000000 /dev/zero; exec sleep 30; } > fifo";
    const std::string writes_1k = "{ head -c 1000 /dev/zero; exec sleep 30; } > fifo";
    const std::string never_reads = "exec sleep 30 < fifo";
    // Each case leaves qzdd waiting on a peer that keeps still for 30 s,
    // then signals it once its header is out (the job exists) and it has
    // had time to block. qzdd must end within a second, with status 8,
    // whatever it waits in. A qzdd that never ends is killed after 10 s.
    struct Case {
        const char* what;
        std::string peer;  // started first, in the background, or ""
        const char* qzdd;  // operands and redirections
        const char* sig;
        int64_t landed;  // bytes of `out` once it has stopped, or -1
    } cases[] = {
        {"a read on an idle FIFO", writes_1m, "if=fifo of=out", "TERM", 1000000},
        {"the same, SIGINT", writes_1m, "if=fifo of=out", "INT", 1000000},
        {"the same, SIGQUIT", writes_1m, "if=fifo of=out", "QUIT", 1000000},
        {"a FIFO source's open, no writer yet", "", "if=fifo of=out", "TERM", -1},
        {"a FIFO target's open, no reader yet", "", "if=src of=fifo", "TERM", -1},
        {"a read on standard input", writes_1k, "of=out < fifo", "TERM", 1000},
        {"a write to a full FIFO target", never_reads, "if=/dev/zero of=fifo bs=1M count=100", "TERM", -1},
        {"a write to a full standard output", never_reads, "if=/dev/zero bs=1M count=100 > fifo", "INT", -1},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path("out"));
        std::filesystem::remove(path("qerr"));
        const std::string peer = c.peer.empty() ? "w=" : c.peer + " & w=$!";
        auto o = sh(peer + "\n'" QZDD_BIN "' " + c.qzdd + " 2>qerr & p=$!\n" +
                    "( sleep 10; kill -KILL $p ) >/dev/null 2>&1 & g=$!\n"
                    "for i in $(seq 100); do grep -qs block_size= qerr && break; sleep 0.1; done; sleep 0.5\n"
                    "t0=$(date +%s%N); kill -" + c.sig + " $p; wait $p; rc=$?; t1=$(date +%s%N)\n"
                    "kill $g $w 2>/dev/null\n"
                    "echo \"$rc $(( (t1 - t0) / 1000000 ))\"");
        int rc = -1;
        long ms = -1;
        ASSERT_EQ(std::sscanf(o.out.c_str(), "%d %ld", &rc, &ms), 2) << c.what << "\n" << o.out;
        EXPECT_EQ(rc, 8) << c.what << "\n" << read_file(path("qerr"));
        EXPECT_LT(ms, 1000) << c.what;
        if (c.landed >= 0) {
            EXPECT_EQ(read_file(path("out")).size(), static_cast<size_t>(c.landed)) << c.what;
        }
    }
}

TEST_F(Streams, ASharedInputIsLeftWhereTheJobStoppedConsumingLikeDd) {
    const std::string disk = e2e::random_bytes(4096, 51);
    write_file(path("disk.img"), disk);
    write_file(path("f7"), "abcdef\n");
    // Each line runs with D as qzdd and as GNU dd; both must print the same.
    const char* lines[] = {
        "printf 'abcdef\\n' | (D bs=1 skip=3 count=0 && D)",
        "(D bs=1 skip=3 count=0 && D bs=5) < f7",
        "printf 'abcdef\\n' | (D bs=1 count=2; D)",
        "printf 'abcdefgh' | (D bs=2 skip=1 count=1; D)",
        "(D bs=2 count=1; D bs=5) < f7",
        "(D bs=2 skip=1 count=1 of=/dev/null; D) < f7",
        // Past the end of a pipe there is nothing left for the next one.
        "printf abc | (D bs=1 skip=5 count=0; D)",
        // How disk images are split.
        "(D of=head bs=512 count=1; D of=body) < disk.img; md5sum head body",
        "cat disk.img | (D of=head bs=512 count=1; D of=body); md5sum head body",
    };
    for (const char* line : lines) {
        auto dd = sh(std::string("D() { dd status=none \"$@\" 2>/dev/null; }\n") + line);
        auto q = sh(std::string("D() { q \"$@\"; }\n") + line);
        EXPECT_EQ(q.out, dd.out) << line << "\n" << q.err;
    }
    EXPECT_EQ(e2e::shell("md5sum < '" + path("disk.img") + "'").substr(0, 32),
              e2e::shell("cd '" + dir.dir.string() + "' && cat head body | md5sum").substr(0, 32));
    // The start offset is taken even when nothing is read, and a pipe that
    // ends before it is said to (as dd does), once.
    auto o = sh("printf abc | q bs=1 skip=5 count=0");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(e2e::count_of(o.err, "cannot skip to offset 5: the stream ends at byte 3"), 1u) << o.err;
    o = sh("printf 'abcdef\\n' | q bs=1 skip=3 count=0");
    EXPECT_EQ(o.err, "");
}
