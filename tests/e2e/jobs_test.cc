// Hash, byte-count and wipe jobs end to end, against the standard tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

namespace {

std::string tool(const std::string& cmd, std::size_t hex_len) { return e2e::shell(cmd).substr(0, hex_len); }

std::string line(const std::string& label, const std::string& hex) {
    return "\033[07;37m" + label + ": " + hex + "\n\033[0m";
}

}  // namespace

TEST(HashJob, DigestsMatchTheStandardTools) {
    e2e::scratch dir;
    for (std::size_t size : {std::size_t{1}, std::size_t{1000000}, std::size_t{3 << 20}}) {
        write_file(dir.path("in"), e2e::random_bytes(size, 51));
        const std::string f = dir.path("in");
        std::string md5 = tool("md5sum " + f, 32), sha1 = tool("sha1sum " + f, 40),
                    sha256 = tool("sha256sum " + f, 64), sha512 = tool("sha512sum " + f, 128),
                    sm3 = e2e::shell("openssl dgst -sm3 -r " + f).substr(0, 64),
                    xxh3 = tool("xxhsum -H2 " + f, 32);
        for (const char* bs : {"bs=64k", "bs=1M"}) {
            auto r = run({"hash_mode=md5,sha1,sha256,sha512,sm3,xxh3", "if=" + f, bs, "bs_count=3"});
            ASSERT_EQ(r.status, 0) << size << " " << bs << "\n" << r.err;
            std::string want = line("MD5", md5) + line("XXH3", xxh3) + line("SHA1", sha1) + line("SHA256", sha256) +
                               line("SM3", sm3) + line("SHA512", sha512);
            EXPECT_EQ(r.out.substr(0, want.size()), want) << size << " " << bs;
            // The SHA-256 digest is followed by its scan lookup address.
            EXPECT_TRUE(contains(r.out, "/" + sha256 + "\n")) << r.out;
            EXPECT_TRUE(contains(r.err, "hash_mode=[md5|sha1|sha256|sha512|sm3|xxh3]\nhash_bs_count=[3]\n")) << r.err;
            EXPECT_TRUE(contains(r.err, " hash, [")) << r.err;
        }
    }
}

TEST(HashJob, ParallelVariantsAgreeAcrossThreadsAndModes) {
    e2e::scratch dir;
    write_file(dir.path("in"), e2e::random_bytes(5 << 20, 52));
    std::string first;
    for (const char* conv : {"conv=cal_one_task", "conv=notrunc"}) {
        auto r = run({"hash_mode=pmd5,psha1,psha256,psha512,psm3,pxxh3", "if=" + dir.path("in"), "bs=256k", conv});
        ASSERT_EQ(r.status, 0) << r.err;
        if (first.empty()) first = r.out;
        EXPECT_EQ(r.out, first) << conv;
    }
    EXPECT_TRUE(contains(first, "PMD5: ") && contains(first, "PXXH3: ")) << first;
}

TEST(HashJob, EmptyInputAndBadLists) {
    e2e::scratch dir;
    write_file(dir.path("empty"), "");
    auto r = run({"hash_mode=md5", "if=" + dir.path("empty")});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.out, "");
    r = run({"hash_mode=crc32", "if=" + dir.path("empty")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "usage: qzdd")) << r.err;
}

// Pipes, FIFOs and standard input have no size: they are hashed or counted
// up to their end in one attempt, the summary gives the bytes that came,
// and their end is no failure.
TEST(HashJob, PipesAreHashedToTheirEnd) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes((5 << 20) + 12345, 55);
    const std::string f = dir.path("in");
    write_file(f, data);
    const std::string summary = std::to_string(data.size()) + " bytes (5.0M) ";
    e2e::options piped;
    piped.input = data;
    const std::string plain = line("MD5", tool("md5sum " + f, 32)) + line("XXH3", tool("xxhsum -H2 " + f, 32)) +
                              line("SHA1", tool("sha1sum " + f, 40)) + line("SHA256", tool("sha256sum " + f, 64)) +
                              line("SM3", e2e::shell("openssl dgst -sm3 -r " + f).substr(0, 64)) +
                              line("SHA512", tool("sha512sum " + f, 128));
    // The distribution table of a byte count.
    auto table = [](const std::string& err) {
        auto at = err.find("Hex\t");
        return at == std::string::npos ? err : err.substr(at, err.find("\n\n", at) - at);
    };
    // The data ends inside the first call's first block, inside a later
    // block of the first call, and after many calls.
    for (const char* bs : {"bs=2M", "bs=64k", "bs=1000"}) {
        SCOPED_TRACE(bs);
        auto r = run({"hash_mode=md5,sha1,sha256,sha512,sm3,xxh3", bs, "bs_count=3"}, piped);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, plain.size()), plain);
        EXPECT_TRUE(contains(r.err, summary + "hash, [")) << r.err;
        EXPECT_FALSE(contains(r.err, "error")) << "the end of the pipe is no failure\n" << r.err;

        // The "p" variants and the byte totals see the blocks a file gives,
        // on the pool and on one thread.
        for (const char* conv : {"conv=notrunc", "conv=cal_one_task"}) {
            SCOPED_TRACE(conv);
            const std::string p = "hash_mode=pmd5,psha1,psha256,psha512,psm3,pxxh3";
            r = run({p, bs, "bs_count=64", conv}, piped);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, run({p, bs, "bs_count=64", conv, "if=" + f}).out);
            EXPECT_TRUE(contains(r.err, summary + "hash, [")) << r.err;

            r = run({"bcount_mode=u8", bs, conv}, piped);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(table(r.err), table(run({"bcount_mode=u8", bs, conv, "if=" + f}).err));
            EXPECT_TRUE(contains(r.err, summary + "bcount, [")) << r.err;
        }
    }
}

TEST(HashJob, CountAndOtherSourcesWithoutASize) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(3 << 20, 56);
    write_file(dir.path("in"), data);
    auto md5_of = [&](const std::string& bytes) {
        write_file(dir.path("oracle"), bytes);
        return line("MD5", tool("md5sum " + dir.path("oracle"), 32));
    };
    e2e::options abc, piped, empty;
    abc.input = "abc";
    piped.input = data;
    const struct {
        const char* what;
        std::vector<std::string> args;
        e2e::options opt;
        std::string out;      // standard output
        std::string summary;  // in standard error
    } cases[] = {
        // count= is an upper bound: a pipe that ends before it ends the job.
        {"count past the end", {"hash_mode=md5", "count=1"}, abc, md5_of("abc"), "3 bytes (3) hash, ["},
        {"count inside the data", {"hash_mode=md5", "bs=1M", "bs_count=1", "count=2"}, piped,
         md5_of(data.substr(0, 2 << 20)), "2097152 bytes (2.0M) hash, ["},
        // count= counts blocks of bs, as in a copy, not the job's larger
        // steps of bs x bs_count.
        {"count of a device without an end", {"hash_mode=md5", "if=/dev/zero", "bs=64k", "bs_count=2", "count=3"}, {},
         md5_of(std::string(196608, '\0')), "196608 bytes (192.0K) hash, ["},
        {"byte count past the end", {"bcount_mode=u8", "count=1"}, abc, "", "3 bytes (3) bcount, ["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run(c.args, c.opt);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(contains(r.err, c.summary)) << r.err;
    }

    // An empty pipe has nothing to hash, as an empty file: status 7 at once.
    for (const char* mode : {"hash_mode=md5", "bcount_mode=u8"}) {
        auto r = run({mode, "retry_delay_seconds=1"}, empty);
        EXPECT_EQ(r.status, 7) << mode << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(e2e::count_of(r.err, "Reached the end of the file."), 1u) << "no retries\n" << r.err;
    }

    // A FIFO: its writer holds it open until all the data is written, so the
    // reader never sees an end before the data.
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        // Close-on-exec: a qzdd started meanwhile must not hold a writer.
        int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        for (std::size_t done = 0; fd >= 0 && done < data.size();) {
            ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (fd >= 0) close(fd);
    });
    auto r = run({"hash_mode=md5,pxxh3", "if=" + fifo, "bs=64k"});
    writer.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run({"hash_mode=md5,pxxh3", "if=" + dir.path("in"), "bs=64k"}).out);
    EXPECT_TRUE(contains(r.out, md5_of(data))) << r.out;
    EXPECT_TRUE(contains(r.err, "3145728 bytes (3.0M) hash, [")) << r.err;
}

TEST(CountJob, ReportsTheDistribution) {
    e2e::scratch dir;
    std::string data(1000, 'a');
    data += std::string(24, '\0');
    write_file(dir.path("in"), data);
    auto r = run({"bcount_mode=u8", "if=" + dir.path("in"), "bs=512"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Hex\tDec\tChr\tNo\t%\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "61\t97\ta\t1000\t97.66%\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "00\t0\t.\t24\t2.34%\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "1024 bytes (1.0K) bcount, [")) << r.err;
}

TEST(WipeJob, FillsFromSeekToTheEndAndKeepsTheSize) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(10 << 20, 53);
    for (const char* value : {"00", "ff"}) {
        write_file(dir.path("out"), data);
        auto r = run({"clear_mode=" + std::string(value), "of=" + dir.path("out"), "bs=1M", "seek=4"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string got = read_file(dir.path("out"));
        ASSERT_EQ(got.size(), data.size());
        EXPECT_EQ(got.substr(0, 4 << 20), data.substr(0, 4 << 20)) << "before seek untouched";
        char fill = static_cast<char>(std::strtol(value, nullptr, 16));
        EXPECT_EQ(got.substr(4 << 20), std::string(6 << 20, fill)) << value;
        EXPECT_TRUE(contains(r.err, std::string("clear_chr=[") + (fill ? "FF" : "00") + "]")) << r.err;
    }
    // Random fill: different data in every piece.
    write_file(dir.path("out"), std::string(4 << 20, '\0'));
    auto r = run({"clear_mode=100", "of=" + dir.path("out"), "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string got = read_file(dir.path("out"));
    EXPECT_NE(got.substr(0, 1 << 20), got.substr(1 << 20, 1 << 20));
    EXPECT_NE(got.substr(0, 4096), std::string(4096, '\0'));
    EXPECT_TRUE(contains(r.err, "clear_chr=[RANDOM]")) << r.err;

    // Values past random are refused before anything is written.
    r = run({"clear_mode=101", "of=" + dir.path("out")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(dir.path("out")), got);
}

TEST(HashJob, AReopenedInputContinuesWhereItStopped) {
    e2e::scratch dir;
    write_file(dir.path("in"), e2e::random_bytes(2 << 20, 54));
    const std::string f = dir.path("in");
    e2e::options fault;
    fault.env = {"QZ_BLOCK_FAULT=1"};
    // The fifth read fails once: the job closes the input, waits, reopens it
    // and goes on from the saved state texts.
    auto r = run({"hash_mode=md5,sha256,psha1", "if=fault://" + f + "?fail_nth=5&fail_code=-40", "bs=64k", "bs_count=2",
                  "retry_delay_seconds=1"},
                 fault);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "bd_hash_cal [")) << "the failure is reported\n" << r.err;
    EXPECT_TRUE(contains(r.out, line("MD5", tool("md5sum " + f, 32)))) << r.out;
    EXPECT_TRUE(contains(r.out, line("SHA256", tool("sha256sum " + f, 64)))) << r.out;
    auto clean = run({"hash_mode=psha1", "if=" + f, "bs=64k", "bs_count=2"});
    EXPECT_TRUE(contains(r.out, clean.out.substr(0, clean.out.find('\n')))) << r.out << clean.out;

    // Byte totals continue the same way.
    std::string data(3000, 'x');
    write_file(dir.path("x"), data);
    r = run({"bcount_mode=u8", "if=fault://" + dir.path("x") + "?fail_nth=2&fail_code=-40", "bs=512", "bs_count=1",
             "retry_delay_seconds=1"},
            fault);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "78\t120\tx\t3000\t100.00%\n")) << r.err;
}
