// Compressed images (".qzz") end to end: writing and reading them back,
// random reads and partitions on top of an image, the records checked by an
// independent LZ4 decoder, interrupted and resumed copies, pass-through of
// compressed blocks between images, and damaged images.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

namespace {

// The Debian interpreter: python3-lz4 is installed for it (scripts/deps.sh).
constexpr const char* kPython = "/usr/bin/python3";

// Walks every record of an image, decompresses it with python-lz4's block
// decoder and compares it with the raw data; prints "ok <records>
// <pack_type> <block_len>".
constexpr const char* kCheckRecords = R"PY(
import struct, sys
import lz4.block
img = open(sys.argv[1], 'rb').read()
raw = open(sys.argv[2], 'rb').read()
e = '<' if img[:4] == b'QZZ0' else '>'
pack, bl = struct.unpack(e + 'II', img[8:16])
file_len, = struct.unpack(e + 'q', img[24:32])
table, = struct.unpack(e + 'q', img[40:48])
assert file_len == len(raw), (file_len, len(raw))
pos, at, n = 64, 0, 0
while at < file_len:
    z, = struct.unpack(e + 'I', img[pos:pos + 4])
    assert 0 < z <= 2 * bl, (pos, z)
    blen = min(bl, file_len - at)
    plain = lz4.block.decompress(img[pos + 4:pos + 4 + z], uncompressed_size=blen)
    assert plain == raw[at:at + blen], at
    end = pos + 4 + ((z + 3) & ~3)
    assert struct.unpack(e + 'I', img[end:end + 4])[0] == z, pos
    pos, at, n = end + 4, at + blen, n + 1
assert pos == (table or len(img)), (pos, table, len(img))
print('ok', n, pack, bl)
)PY";

// Writes raw data as an image of LZ4-HC blocks (which qzdd's own fast
// compressor never produces), little- or big-endian.
constexpr const char* kMakeImage = R"PY(
import os, struct, sys
import lz4.block
raw = open(sys.argv[1], 'rb').read()
bl, e = int(sys.argv[3]), sys.argv[4]
recs = bytearray()
for at in range(0, len(raw), bl):
    z = lz4.block.compress(raw[at:at + bl], mode='high_compression', store_size=False)
    w = struct.pack(e + 'I', len(z))
    recs += w + z + b'\0' * (-len(z) % 4) + w
magic = b'QZZ0' if e == '<' else b'QZZ1'
head = magic + struct.pack(e + 'HHIIIIqIIq', 1, 0, 1, bl, 512, 0, len(raw), 0x8000000, 0, 0) + os.urandom(16)
open(sys.argv[2], 'wb').write(head + recs)
)PY";

// Mostly compressible, with incompressible stretches, so records differ.
std::string image_data(size_t n, uint32_t seed) {
    std::string s = e2e::random_bytes(n, seed);
    for (size_t i = 0; i < n; ++i)
        if ((i / 5000) % 3 != 0) s[i] = static_cast<char>("sector data "[i % 12]);
    return s;
}

uint32_t le32(const std::string& f, size_t at) {
    return static_cast<uint8_t>(f[at]) | static_cast<uint8_t>(f[at + 1]) << 8 | static_cast<uint8_t>(f[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(f[at + 3])) << 24;
}

class Qzz : public ::testing::Test {
protected:
    e2e::scratch dir;
    std::string path(const std::string& name) { return dir.path(name); }

    void SetUp() override {
        if (e2e::shell(std::string(kPython) + " -c 'import lz4.block; print(1)' 2>/dev/null") != "1\n")
            FAIL() << "python3-lz4 is missing: run scripts/deps.sh";
        write_file(path("check.py"), kCheckRecords);
        write_file(path("make.py"), kMakeImage);
    }
    std::string check_records(const std::string& img, const std::string& raw) {
        return e2e::shell(std::string(kPython) + " " + path("check.py") + " " + img + " " + raw + " 2>&1");
    }
    void make_hc_image(const std::string& raw, const std::string& img, int block_len, bool big_endian = false) {
        e2e::shell(std::string(kPython) + " " + path("make.py") + " " + raw + " " + img + " " +
                   std::to_string(block_len) + (big_endian ? " '>'" : " '<'"));
    }
    // Everything after the 64-byte header (which holds the image's guid).
    static std::string records(const std::string& img) { return read_file(img).substr(64); }
};

}  // namespace

TEST_F(Qzz, WritesAndReadsBackByteIdentical) {
    struct Case {
        size_t size;
        const char* bs;
        uint32_t block_len;
    } cases[] = {
        {4 << 20, "bs=1M", 1 << 20},                                        // whole blocks
        {3 * 65536 + 1234, "bs=64k", 65536}, {1000, "bs=4k", 4096},         // less than one block
        {5 * 512 + 7, "bs=512", 512},        {(2 << 20) + 3, "", 2 << 20},  // the default bs
    };
    for (const auto& c : cases) {
        const std::string raw = path("disk.raw"), img = path("disk.qzz"), back = path("back.raw");
        const std::string data = image_data(c.size, static_cast<uint32_t>(c.size));
        write_file(raw, data);
        std::filesystem::remove(img);
        std::vector<std::string> args{"if=" + raw, "of=" + img};
        if (*c.bs) args.emplace_back(c.bs);
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << c.size << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "out_file=[" + img + "] dtype=[qzz]")) << r.err;
        const std::string f = read_file(img);
        ASSERT_GE(f.size(), 64u);
        EXPECT_EQ(f.substr(0, 4), "QZZ0");
        EXPECT_EQ(le32(f, 12), c.block_len) << c.size;
        if (c.size > 100000) {
            EXPECT_LT(f.size(), data.size()) << c.size;  // it did compress
        }
        EXPECT_FALSE(std::filesystem::exists(img + "_off")) << "a completed copy leaves no side file";
        r = run({"if=" + img, "of=" + back});
        ASSERT_EQ(r.status, 0) << c.size << "\n" << r.err;
        EXPECT_EQ(read_file(back), data) << c.size;
        // oflag=file writes the raw bytes under any name.
        r = run({"if=" + raw, "of=" + path("plain.qzz"), "oflag=file"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path("plain.qzz")), data);
    }
}

TEST_F(Qzz, RecordsAreStandardLz4Blocks) {
    const std::string raw = path("disk.raw"), img = path("disk.qzz");
    const std::string data = image_data(5 * 65536 + 999, 5);
    write_file(raw, data);
    auto r = run({"if=" + raw, "of=" + img, "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(check_records(img, raw), "ok 6 1 65536\n");
    // From a pipe (short reads are gathered into whole blocks).
    std::filesystem::remove(img);
    e2e::options o;
    o.input = data;
    r = run({"of=" + img, "bs=64k"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(check_records(img, raw), "ok 6 1 65536\n");
}

TEST_F(Qzz, RandomReadsAndPartitionsOnTopOfAnImage) {
    if (e2e::shell("command -v sfdisk").empty()) GTEST_SKIP() << "sfdisk missing";
    const std::string raw = path("disk.raw"), img = path("disk.qzz");
    write_file(raw, image_data(8 << 20, 9));
    e2e::shell("printf 'label: dos\\n2048,4096,83\\n6144,8192,83\\n' | sfdisk -q " + raw + " >/dev/null 2>&1");
    const std::string data = read_file(raw);
    auto r = run({"if=" + raw, "of=" + img, "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct Case {
        std::vector<std::string> ops;
        size_t off, len;
    } cases[] = {
        {{"bs=4096", "skip=1000", "count=3"}, 1000 * 4096, 3 * 4096},
        {{"bs=1000", "skip=12345", "count=7", "iflag=skip_bytes"}, 12345, 7000},
        {{"bs=100000", "skip=83"}, 8300000, (8 << 20) - 8300000},  // across blocks to the end
        {{"bs=1", "skip=65535", "count=2"}, 65535, 2},             // across one block boundary
        {{"bs=4k", "skip=2047", "count=1"}, 2047 * 4096, 4096},    // the last block
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"if=" + img, "of=" + path("piece")};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        r = run(args);
        ASSERT_EQ(r.status, 0) << c.ops[1] << "\n" << r.err;
        EXPECT_EQ(read_file(path("piece")), data.substr(c.off, c.len)) << c.ops[1];
    }
    for (auto [idx, start, size] : {std::tuple{1, 2048 * 512, 4096 * 512}, std::tuple{2, 6144 * 512, 8192 * 512}}) {
        r = run({"if=" + img + "?vol_idx=" + std::to_string(idx), "of=" + path("part"), "bs=64k"});
        ASSERT_EQ(r.status, 0) << idx << "\n" << r.err;
        EXPECT_EQ(read_file(path("part")), data.substr(static_cast<size_t>(start), static_cast<size_t>(size))) << idx;
    }
    // A partition of an image into a new image: blocks are decompressed
    // (a window's offsets are not the source's blocks).
    r = run({"if=" + img + "?vol_idx=2", "of=" + path("p2.qzz"), "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"if=" + path("p2.qzz"), "of=" + path("p2.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("p2.raw")), data.substr(6144 * 512, 8192 * 512));
}

// Past 128 MiB a completed copy leaves an offset table at the end of the
// image, and a random read walks at most one table interval of records.
TEST_F(Qzz, CompletedCopyEndsWithATable) {
    const std::string raw = path("big.raw"), img = path("big.qzz");
    // Sparse and mostly zeros: cheap to write and to compress.
    const int64_t size = (136 << 20) + 4321;
    {
        std::ofstream f(raw, std::ios::binary);
        for (int64_t at = 0; at < size; at += 7 << 20) {
            f.seekp(at);
            const std::string marks = e2e::random_bytes(3000, static_cast<uint32_t>(at >> 20));
            f.write(marks.data(), static_cast<std::streamsize>(marks.size()));
        }
    }
    std::filesystem::resize_file(raw, static_cast<uintmax_t>(size));
    auto r = run({"if=" + raw, "of=" + img, "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(img + "_off"));
    const std::string f = read_file(img);
    int64_t table = 0;
    std::memcpy(&table, f.data() + 40, 8);
    ASSERT_GT(table, 64);
    // One entry (the block at 128 MiB) between the two marked length words.
    EXPECT_EQ(static_cast<int64_t>(f.size()) - table, 16);
    EXPECT_EQ(le32(f, static_cast<size_t>(table)), 0x80000008u);
    EXPECT_EQ(check_records(img, raw), "ok 137 1 1048576\n");

    e2e::options o;
    o.env = {"QZ_SH_DBG=1"};
    r = run({"if=" + img, "of=" + path("piece"), "bs=4k", "skip=" + std::to_string((131 << 20) / 4096), "count=1"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("piece")), read_file(raw).substr(131 << 20, 4096));
    // From the entry at 128 MiB: three records to reach 131 MiB.
    EXPECT_TRUE(contains(r.err, "walk boff=137363456 from 134217728: 3 records")) << r.err;
}

// An interrupted copy leaves whole blocks and the side file; conv=resume
// finishes it into the very image a copy in one go writes. The first run
// reads the data from a pipe fed at about 2 MB a second, so that the signal
// (sent once the first progress line is out, after a second of copying)
// lands in the middle of it.
TEST_F(Qzz, InterruptedCopyResumesToTheSameImage) {
    const std::string raw = path("disk.raw"), one = path("one.qzz");
    const std::string data = image_data(12 << 20, 21);
    write_file(raw, data);
    auto r = run({"if=" + raw, "of=" + one, "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(path("slow.py"),
               "import sys, time\n"
               "d = open(sys.argv[1], 'rb').read()\n"
               "for i in range(0, len(d), 40000):\n"
               "    sys.stdout.buffer.write(d[i:i + 40000]); sys.stdout.buffer.flush(); time.sleep(0.02)\n");

    for (const char* sig : {"INT", "KILL"}) {
        const std::string img = path("part.qzz"), err = path("err");
        std::filesystem::remove(img);
        std::filesystem::remove(err);
        const std::string status = e2e::shell(
            std::string(kPython) + " " + path("slow.py") + " " + raw + " 2>/dev/null | " QZDD_BIN " of=" + img +
            " bs=64k 2>" + err + " & pid=$!; for i in $(seq 600); do grep -q B/S " + err +
            " && break; sleep 0.05; done; kill -" + sig + " $pid; wait $pid; echo $?");
        ASSERT_EQ(status, std::string(sig) == "INT" ? "8\n" : "137\n") << read_file(err);
        ASSERT_TRUE(std::filesystem::exists(img + "_off")) << sig;
        // What is there reads back as a prefix of the data, in whole blocks.
        r = run({"if=" + img, "of=" + path("prefix")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string prefix = read_file(path("prefix"));
        EXPECT_GT(prefix.size(), 0u) << sig;
        EXPECT_LT(prefix.size(), data.size()) << sig;
        EXPECT_EQ(prefix.size() % 65536, 0u) << sig;
        EXPECT_EQ(prefix, data.substr(0, prefix.size())) << sig;

        r = run({"if=" + raw, "of=" + img, "bs=64k", "conv=resume"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(std::filesystem::exists(img + "_off")) << sig;
        EXPECT_EQ(records(img), records(one)) << sig;
        EXPECT_EQ(read_file(img).substr(0, 48), read_file(one).substr(0, 48)) << sig;
        EXPECT_EQ(check_records(img, raw), "ok 192 1 65536\n") << sig;
        // Once complete there is nothing left to continue.
        r = run({"if=" + raw, "of=" + img, "bs=64k", "conv=resume"});
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(records(img), records(one)) << sig;
    }
}

// A transfer failure in the middle closes and reopens both sides: the
// image is continued where its last block ended.
TEST_F(Qzz, RetriedCopyContinuesTheImage) {
    const std::string raw = path("disk.raw"), one = path("one.qzz"), img = path("retry.qzz");
    write_file(raw, image_data(3 << 20, 66));
    ASSERT_EQ(run({"if=" + raw, "of=" + one, "bs=64k"}).status, 0);
    e2e::options o;
    o.env = {"QZ_BLOCK_FAULT=1"};
    auto r =
        run({"if=fault://" + raw + "?fail_nth=20&fail_code=-40", "of=" + img, "bs=64k", "retry_delay_seconds=1"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "transfer 20 fails once")) << r.err;
    EXPECT_EQ(records(img), records(one));
}

TEST_F(Qzz, PassThroughKeepsForeignBlocksUnchanged) {
    const std::string raw = path("disk.raw"), hc = path("hc.qzz");
    const std::string data = image_data(7 * 32768 + 4321, 33);
    write_file(raw, data);
    make_hc_image(raw, hc, 32768);
    ASSERT_EQ(check_records(hc, raw), "ok 8 1 32768\n");

    // The new image takes the source's block length whatever bs says, and
    // gets the source's records byte for byte.
    auto r = run({"if=" + hc, "of=" + path("pass.qzz"), "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(path("pass.qzz")), records(hc));
    EXPECT_EQ(le32(read_file(path("pass.qzz")), 12), 32768u);
    r = run({"if=" + path("pass.qzz"), "of=" + path("back.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("back.raw")), data);

    struct Case {
        std::vector<std::string> ops;
        uint32_t block_len;
        const char* why;  // the log line saying pass-through is off
    } cases[] = {
        // Without pass-through the new image takes the copy's block size.
        {{"disable_pack_transport=1", "bs=16k"}, 16384, "disable_pack_transport=1"},
        // A digest the user asks for is of the plain data: blocks are
        // decompressed and the digest printed.
        {{"status=md5"}, 2 << 20, "status=md5/sha1 needs the plain data"},
    };
    for (const auto& c : cases) {
        const std::string out = path("re.qzz");
        std::filesystem::remove(out);
        std::vector<std::string> args{"if=" + hc, "of=" + out};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        e2e::options o;
        o.env = {"QZ_SH_DBG=1"};
        r = run(args, o);
        ASSERT_EQ(r.status, 0) << c.ops[0] << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, std::string("pass-through of compressed blocks off: ") + c.why)) << r.err;
        EXPECT_NE(records(out), records(hc)) << c.ops[0];
        EXPECT_EQ(le32(read_file(out), 12), c.block_len) << c.ops[0];
        EXPECT_EQ(check_records(out, raw), "ok " + std::to_string((data.size() + c.block_len - 1) / c.block_len) +
                                               " 1 " + std::to_string(c.block_len) + "\n")
            << c.ops[0];
        if (c.ops[0] == "status=md5") {
            const std::string md5 = e2e::shell("md5sum " + raw).substr(0, 32);
            EXPECT_TRUE(contains(r.out, "MD5: " + md5)) << r.out;
        }
    }
}

TEST_F(Qzz, BigEndianImagesRead) {
    const std::string raw = path("disk.raw"), be = path("be.qzz");
    const std::string data = image_data(3 * 65536 + 17, 44);
    write_file(raw, data);
    make_hc_image(raw, be, 65536, true);
    ASSERT_EQ(read_file(be).substr(0, 4), "QZZ1");
    auto r = run({"if=" + be, "of=" + path("back.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("back.raw")), data);
    r = run({"if=" + be, "of=" + path("piece"), "bs=1000", "skip=70000", "count=3", "iflag=skip_bytes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("piece")), data.substr(70000, 3000));
}

TEST_F(Qzz, DamagedImagesFailWithTheirCodes) {
    const std::string raw = path("disk.raw"), img = path("disk.qzz");
    const std::string data = image_data(4 * 65536, 55);
    write_file(raw, data);
    ASSERT_EQ(run({"if=" + raw, "of=" + img, "bs=64k"}).status, 0);
    const std::string good = read_file(img);
    const size_t second = 64 + 8 + ((le32(good, 64) + 3) & ~3u);  // the second record

    struct Case {
        const char* what;
        std::string file;
        int status;
        const char* message;
    } cases[] = {
        {"bad magic", "QZX0" + good.substr(4), 2, "Invalid magic or cookie."},
        {"short header", good.substr(0, 40), 2, "Invalid file head data."},
        {"oversized record", good.substr(0, second) + std::string("\xff\xff\x02\x00", 4) + good.substr(second + 4), 3,
         "Invalid file baby data."},
    };
    for (const auto& c : cases) {
        write_file(path("bad.qzz"), c.file);
        auto r = run({"if=" + path("bad.qzz"), "of=" + path("out"), "conv=noerror"});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.what << "\n" << r.err;
    }
    // Without conv=noerror damaged records are bad sectors: filled, and the
    // exit status says so. Data a record hides is zeros, the rest is intact.
    struct Fill {
        const char* what;
        std::string second_word;  // the second record's length word
        size_t zeros_from, zeros_to;
    } fills[] = {
        {"bad data", "", 65536, 2 * 65536},
        // The record's closing length word says where it ends: the blocks
        // after it are read.
        {"empty record", std::string(4, '\0'), 65536, 2 * 65536},
    };
    for (const auto& c : fills) {
        std::string bad = good;
        if (c.second_word.empty()) {
            std::memset(bad.data() + second + 4, 0xFF, 64);  // a literal run past the end
        } else {
            bad.replace(second, 4, c.second_word);
        }
        write_file(path("bad.qzz"), bad);
        auto r = run({"if=" + path("bad.qzz"), "of=" + path("out"), "bs=64k"});
        EXPECT_EQ(r.status, 6) << c.what << "\n" << r.err;
        const std::string out = read_file(path("out"));
        ASSERT_EQ(out.size(), data.size()) << c.what;
        EXPECT_EQ(out.substr(0, c.zeros_from), data.substr(0, c.zeros_from)) << c.what;
        EXPECT_EQ(out.substr(c.zeros_from, c.zeros_to - c.zeros_from), std::string(c.zeros_to - c.zeros_from, '\0'))
            << c.what;
        EXPECT_EQ(out.substr(c.zeros_to), data.substr(c.zeros_to)) << c.what;

        // Passed through compressed into another image, a damaged block is
        // found the same way: filled, never copied on as it is.
        std::filesystem::remove(path("out.qzz"));
        e2e::options dbg;
        dbg.env = {"QZ_SH_DBG=1"};
        auto z = run({"if=" + path("bad.qzz"), "of=" + path("out.qzz"), "bs=64k"}, dbg);
        EXPECT_EQ(z.status, 6) << c.what << "\n" << z.err;
        EXPECT_TRUE(contains(z.err, "pass-through of compressed blocks on")) << z.err;
        ASSERT_EQ(run({"if=" + path("out.qzz"), "of=" + path("back"), "bs=64k"}).status, 0) << c.what;
        EXPECT_TRUE(read_file(path("back")) == out) << c.what;
    }

    // Continuing an image whose side file belongs to another: refused, and
    // the image is left as it was (never emptied to start over).
    std::string half = data.substr(0, 2 * 65536);
    write_file(path("half.raw"), half);
    ASSERT_EQ(run({"if=" + path("half.raw"), "of=" + img, "bs=64k"}).status, 0);
    const std::string before = read_file(img);
    write_file(img + "_off", std::string(24, 'x'));
    auto r = run({"if=" + raw, "of=" + img, "bs=64k", "conv=resume"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Invalid file head data.")) << r.err;
    EXPECT_EQ(read_file(img), before);
    // Appending anywhere but at the end is refused at once.
    std::filesystem::remove(img + "_off");
    r = run({"if=" + raw, "of=" + img, "bs=64k", "conv=notrunc"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "conv=notrunc would overwrite its data in place")) << r.err;
    EXPECT_EQ(read_file(img), before);
}

namespace {

// Little-endian fields of an image file.
int64_t le64(const std::string& f, size_t at) {
    int64_t v = 0;
    std::memcpy(&v, f.data() + at, 8);
    return v;
}
void put_le32(std::string& f, size_t at, uint32_t v) { std::memcpy(f.data() + at, &v, 4); }
void put_le64(std::string& f, size_t at, int64_t v) { std::memcpy(f.data() + at, &v, 8); }

// File offsets of an image's records, in order: from 64 to the table (or
// the end of the file).
std::vector<size_t> record_starts(const std::string& f) {
    const int64_t table = le64(f, 40);
    const size_t end = table != 0 ? static_cast<size_t>(table) : f.size();
    std::vector<size_t> at;
    for (size_t p = 64; p + 4 <= end; p += 8 + ((le32(f, p) + 3) & ~size_t{3})) at.push_back(p);
    return at;
}

// A table's entries.
std::vector<int64_t> table_entries(const std::string& f) {
    const auto table = static_cast<size_t>(le64(f, 40));
    std::vector<int64_t> e;
    for (size_t p = table + 4; p + 4 < f.size(); p += 8) e.push_back(le64(f, p));
    return e;
}

// A sparse file of `size` bytes, zeros but for a few random kilobytes every
// 7 MiB: cheap to write and to compress, and long enough for offset-table
// entries (one per 128 MiB).
void write_sparse(const std::string& path, int64_t size) {
    {
        std::ofstream f(path, std::ios::binary);
        for (int64_t at = 0; at < size; at += 7 << 20) {
            f.seekp(at);
            const std::string marks = e2e::random_bytes(3000, static_cast<uint32_t>(at >> 20));
            f.write(marks.data(), static_cast<std::streamsize>(marks.size()));
        }
    }
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
}

// The pieces of stderr a copy that filled damaged blocks ends with.
std::string filled_line(int64_t bytes, int64_t first) {
    return "completed with unreadable areas filled: " + std::to_string(bytes) + " bytes, the first at offset " +
           std::to_string(first);
}

}  // namespace

// The side file of an interrupted image and the table of a completed one
// only say where records are: an entry that does not point at the record
// of its block is found out against the records, which are walked instead.
// A resumed copy then still continues exactly where the image ends, and
// reads behind the entry get their own blocks.
TEST_F(Qzz, WrongOffsetEntriesAreCheckedAgainstTheRecords) {
    const std::string raw = path("big.raw"), one = path("one.qzz");
    constexpr int64_t kMiB = 1 << 20;
    write_sparse(raw, 300 * kMiB);
    auto r = run({"if=" + raw, "of=" + one, "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string whole = read_file(one);
    const std::vector<size_t> starts = record_starts(whole);
    const std::vector<int64_t> entries = table_entries(whole);
    ASSERT_EQ(starts.size(), 300u);
    ASSERT_EQ(entries, (std::vector<int64_t>{static_cast<int64_t>(starts[128]), static_cast<int64_t>(starts[256])}));
    // Blocks [from, to) of the raw data.
    const auto blocks = [&](int64_t from, int64_t to) {
        std::ifstream f(raw, std::ios::binary);
        f.seekg(from * kMiB);
        std::string s(static_cast<size_t>((to - from) * kMiB), '\0');
        f.read(s.data(), static_cast<std::streamsize>(s.size()));
        return s;
    };
    // Reads blocks [from, to) of an image through qzdd (skip=, so each read
    // walks from the nearest entry at or below it).
    const auto read_blocks = [&](const std::string& img, int64_t from, int64_t to) {
        const auto r = run({"if=" + img, "of=" + path("piece"), "bs=1M", "skip=" + std::to_string(from),
                            "count=" + std::to_string(to - from)});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(path("piece"));
    };

    struct Case {
        const char* what;
        size_t entry;   // which entry is wrong
        int64_t value;  // what it says instead
        bool record;    // it points at another record's start
    } cases[] = {
        {"inside a record's data", 1, entries[1] + 1000, false},
        {"just past a length word", 1, entries[1] + 4, false},
        {"the record after its own", 1, static_cast<int64_t>(starts[257]), true},
        {"the record before its own", 1, static_cast<int64_t>(starts[255]), true},
        {"past the end of the file", 1, static_cast<int64_t>(whole.size()) + 4096, false},
        {"the first entry inside data", 0, entries[0] + 1000, false},
        {"the first entry one record off", 0, static_cast<int64_t>(starts[129]), true},
        {"not after the one before", 1, entries[0] - 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The image as a copy killed after 280 blocks leaves it: no table,
        // file_len 0 in the header (it is written at close), the entries in
        // the side file.
        const std::string img = path("killed.qzz");
        std::string killed = whole.substr(0, starts[280]);
        put_le64(killed, 24, 0);
        put_le64(killed, 40, 0);
        write_file(img, killed);
        std::string side = whole.substr(48, 16);
        for (size_t i = 0; i < entries.size(); ++i) {
            std::string e(8, '\0');
            put_le64(e, 0, i == c.entry ? c.value : entries[i]);
            side += e;
        }
        write_file(img + "_off", side);

        // Read as it stands: blocks behind either entry, up to the last
        // whole one (count= asks for more than there is).
        EXPECT_TRUE(read_blocks(img, 200, 201) == blocks(200, 201));
        EXPECT_TRUE(read_blocks(img, 278, 290) == blocks(278, 280));

        // Continued: the very image one copy makes, table included.
        r = run({"if=" + raw, "of=" + img, "bs=1M", "conv=resume"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out + r.err, "20971520 bytes (20.0M) copied")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(img + "_off"));
        EXPECT_TRUE(read_file(img).substr(64) == whole.substr(64));
        EXPECT_EQ(read_file(img).substr(0, 48), whole.substr(0, 48));
    }

    // A completed image whose table has a wrong entry: each read behind it
    // still gets its own block. (A table entry that points at another
    // record's start passes every check short of walking all records
    // before it; a resumed copy finds those out between the entries it
    // walks, above.)
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("table: ") + c.what);
        if (c.record || (c.value <= entries[0] && c.entry == 1)) continue;  // one that does not rise fails the open
        std::string bad = whole;
        put_le64(bad, static_cast<size_t>(le64(whole, 40)) + 4 + 8 * c.entry, c.value);
        write_file(path("bad.qzz"), bad);
        EXPECT_TRUE(read_blocks(path("bad.qzz"), 130, 131) == blocks(130, 131));
        EXPECT_TRUE(read_blocks(path("bad.qzz"), 270, 271) == blocks(270, 271));
        EXPECT_TRUE(read_blocks(path("bad.qzz"), 298, 310) == blocks(298, 300));
    }

    // Both length words of a record damaged: nothing says where the next
    // record starts, so the blocks up to the next table entry (128 MiB) are
    // filled, and those after it are read again. (Blocks 96 to 139.)
    std::string bad = whole;
    const size_t rec = starts[100];
    const uint32_t z = le32(whole, rec);
    put_le32(bad, rec, 0x7FFFFFF0);
    put_le32(bad, rec + 4 + ((z + 3) & ~3u), 0x6EEEEEEE);
    write_file(path("bad.qzz"), bad);
    r = run({"if=" + path("bad.qzz"), "of=" + path("out"), "bs=1M", "skip=96", "count=44"});
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_TRUE(contains(r.err, filled_line(28 * kMiB, 100 * kMiB))) << r.err;
    EXPECT_TRUE(contains(r.err, "The block at offset 105906176 cannot be reached")) << r.err;
    const std::string out = read_file(path("out"));
    ASSERT_EQ(out.size(), static_cast<size_t>(44 * kMiB));
    EXPECT_TRUE(out.substr(0, 4 * kMiB) == blocks(96, 100));
    EXPECT_TRUE(out.substr(4 * kMiB, 28 * kMiB) == std::string(28 * kMiB, '\0'));
    EXPECT_TRUE(out.substr(32 * kMiB) == blocks(128, 140));
}

// One damaged length word costs one block: the closing word of the record
// says where it ends, so the blocks after it are read, front to back and at
// random, and passed through compressed all the same.
TEST_F(Qzz, DamagedLengthWordCostsOneBlock) {
    const std::string raw = path("disk.raw"), img = path("disk.qzz");
    const std::string data = image_data(40 * 65536, 77);
    write_file(raw, data);
    ASSERT_EQ(run({"if=" + raw, "of=" + img, "bs=64k"}).status, 0);
    const std::string good = read_file(img);
    const size_t rec = record_starts(good)[8];
    const uint32_t z = le32(good, rec);
    const size_t closing = rec + 4 + ((z + 3) & ~size_t{3});

    struct Case {
        const char* what;
        size_t at;      // which word
        uint32_t value;
        bool lost;      // the block is filled
    } cases[] = {
        {"a table mark", rec, 0x80000010, true},
        {"shorter", rec, z / 2, true},
        {"longer", rec, z + 4000, true},
        {"zero", rec, 0, true},
        {"above twice the block length", rec, 0x30000, true},
        {"only the closing word", closing, z + 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        put_le32(bad, c.at, c.value);
        write_file(path("bad.qzz"), bad);
        std::string expect = data;
        if (c.lost) std::memset(expect.data() + 8 * 65536, 0, 65536);

        auto r = run({"if=" + path("bad.qzz"), "of=" + path("out"), "bs=64k"});
        EXPECT_EQ(r.status, c.lost ? 6 : 0) << r.err;
        EXPECT_TRUE(read_file(path("out")) == expect);
        if (c.lost) {
            EXPECT_TRUE(contains(r.err, filled_line(65536, 8 * 65536))) << r.err;
            EXPECT_TRUE(contains(r.err, "The block at offset 524288 is damaged (its record at file offset " +
                                            std::to_string(rec)))
                << r.err;
        }
        // At random: walks from the first record step over it.
        r = run({"if=" + path("bad.qzz"), "of=" + path("piece"), "bs=64k", "skip=20", "count=2"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(path("piece")) == data.substr(20 * 65536, 2 * 65536));
        // Compressed into a new image.
        std::filesystem::remove(path("copy.qzz"));
        r = run({"if=" + path("bad.qzz"), "of=" + path("copy.qzz"), "bs=64k"});
        EXPECT_EQ(r.status, c.lost ? 6 : 0) << r.err;
        ASSERT_EQ(run({"if=" + path("copy.qzz"), "of=" + path("back"), "bs=64k"}).status, 0);
        EXPECT_TRUE(read_file(path("back")) == expect);
        // A hash cannot fill: it fails, naming the damaged block.
        if (c.lost) {
            r = run({"if=" + path("bad.qzz"), "hash_mode=md5"});
            EXPECT_NE(r.status, 0) << r.err;
            EXPECT_TRUE(contains(r.err, "The block at offset 524288 is damaged")) << r.err;
        }
    }
}

// A header length the records cannot hold: refused when no file of this
// size could hold it, and otherwise the image ends where its records do.
// Either way the copy ends at once instead of filling the target with
// blocks that are not there.
TEST_F(Qzz, HeaderLengthBeyondTheRecords) {
    const std::string raw = path("disk.raw"), img = path("disk.qzz");
    const std::string data = image_data(3 * 65536, 88);
    write_file(raw, data);
    ASSERT_EQ(run({"if=" + raw, "of=" + img, "bs=64k"}).status, 0);
    const std::string good = read_file(img);
    struct Case {
        int64_t file_len;
        const char* skip;
        int status;
        const char* message;
        size_t copied;
    } cases[] = {
        {int64_t{1} << 44, "0", 2, "The header's length 17592186044416 is more than the file can hold", 0},
        {int64_t{1} << 44, "3", 2, "The header's length 17592186044416 is more than the file can hold", 0},
        {5 * 65536, "0", 1, "need_bytes=131072 error: Unread completed", 3 * 65536},
        {5 * 65536, "4", 1, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.file_len) + " skip=" + c.skip);
        std::string bad = good;
        put_le64(bad, 24, c.file_len);
        write_file(path("bad.qzz"), bad);
        std::filesystem::remove(path("out"));
        e2e::options o;
        o.deadline = std::chrono::seconds(30);
        auto r = run({"if=" + path("bad.qzz"), "of=" + path("out"), "bs=64k", std::string("skip=") + c.skip}, o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(read_file(path("out")) == data.substr(0, c.copied));
    }
}

// A compressed image is written from its start, block after block: jobs
// that would write it anywhere else are refused before anything is opened,
// saying why and what to do instead. An existing image stays as it was, and
// no file is created.
TEST_F(Qzz, InPlaceWritesAreRefusedUpFront) {
    const std::string raw = path("disk.raw"), other = path("other.raw");
    write_file(raw, image_data(4 * 65536 + 1000, 91));
    write_file(other, image_data(4 * 65536 + 1000, 92));
    write_file(path("longer.raw"), image_data(6 * 65536, 91));
    const std::string img = path("disk.qzz"), fresh = path("fresh.qzz");
    ASSERT_EQ(run({"if=" + raw, "of=" + img, "bs=64k"}).status, 0);
    const std::string before = read_file(img);

    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"if=" + raw, "of=" + img, "bs=64k", "seek=2"}, "seek= would write it from an offset"},
        {{"if=" + raw, "of=" + fresh, "bs=64k", "seek=2"}, "seek= would write it from an offset"},
        {{"if=" + raw, "of=" + img, "bs=64k", "conv=notrunc"}, "conv=notrunc would overwrite its data in place"},
        {{"if=" + other, "of=" + img, "sync_mode=auto"}, "sync_mode would rewrite its blocks in place"},
        {{"of=" + img, "clear_mode=00"}, "clear_mode would overwrite its blocks in place"},
        {{"of=" + fresh, "clear_mode=00", "bs=64k", "count=2"}, "clear_mode would overwrite its blocks in place"},
        // The image ends in a partial block: nothing can follow it.
        {{"if=" + path("longer.raw"), "of=" + img, "bs=64k", "conv=resume"},
         "Nothing can be appended to the image at 263144 bytes: it is complete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(read_file(img), before);
        EXPECT_FALSE(std::filesystem::exists(fresh));
        EXPECT_FALSE(std::filesystem::exists(img + "_off"));
        EXPECT_FALSE(std::filesystem::exists(fresh + "_off"));
    }
    // conv=notrunc over nothing writes a new image as any copy does.
    auto r = run({"if=" + raw, "of=" + fresh, "bs=64k", "conv=notrunc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(fresh).substr(64), before.substr(64));
}
