// Forensic acquisition in one pass: window digests (hash_window=) checked
// against split(1) and the coreutils digest tools, and the acquisition
// record (log=).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "e2e/qzsd_server.h"
#include "e2e/fed_copy.h"
#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

namespace {

// The lines a window job must print for `file`: split -b SIZE, then each
// piece through the coreutils tool of every label, in the job's order.
std::string split_oracle(const e2e::scratch& dir, const std::string& file, int64_t size,
                         const std::vector<std::pair<std::string, std::string>>& tools) {
    const std::string pieces = dir.path("pieces");
    e2e::shell("rm -rf " + pieces + " && mkdir " + pieces + " && split -b " + std::to_string(size) + " -d -a 6 " +
               file + " " + pieces + "/p.");
    std::string lines;
    int64_t start = 0;
    for (int i = 0;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/p.%06d", i);
        const std::string piece = pieces + name;
        if (!std::filesystem::exists(piece)) break;
        const int64_t len = static_cast<int64_t>(std::filesystem::file_size(piece));
        for (const auto& [label, tool] : tools) {
            std::string digest = e2e::shell(tool + " " + piece);
            digest = digest.substr(0, digest.find(' '));
            lines += std::to_string(start) + "-" + std::to_string(start + len) + " " + label + " " + digest + "\n";
        }
        start += len;
    }
    return lines;
}

// The window lines of an output: the lines that start with a range (the
// digest lines before them end in a colour reset).
std::string window_lines(const std::string& out) {
    std::istringstream in(std::regex_replace(out, std::regex("\033\\[[0-9;]*m"), ""));
    std::string lines, line;
    static const std::regex kLine(R"(^\d+-\d+ [A-Z0-9]+ [0-9a-f]+.*)");
    while (std::getline(in, line))
        if (std::regex_match(line, kLine)) lines += line + "\n";
    return lines;
}

}  // namespace

// Windows agree with split + md5sum/sha256sum whatever the block sizes: a
// window that does not divide the input, blocks smaller than a window and
// not dividing it, blocks larger than a window, re-blocking.
TEST(HashWindow, WindowsAgreeWithSplitPiecesForEveryBlockSize) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(1500000, 5);
    write_file(dir.path("in"), data);
    struct each {
        const char* what;
        std::vector<std::string> args;
        int64_t window;
        std::vector<std::pair<std::string, std::string>> tools;
    } cases[] = {
        {"hash job, bs smaller than the window", {"hash_mode=sha256,md5", "bs=30000"}, 65536,
         {{"MD5", "md5sum"}, {"SHA256", "sha256sum"}}},
        {"hash job, bs larger than the window", {"hash_mode=sha1", "bs=100k", "bs_count=1"}, 40000,
         {{"SHA1", "sha1sum"}}},
        {"copy, bs not a multiple of the window", {"of=" + dir.path("out"), "status=md5", "bs=7000"}, 65536,
         {{"MD5", "md5sum"}}},
        {"copy, window not a multiple of bs", {"of=" + dir.path("out"), "status=md5,sha1", "bs=64k"}, 100000,
         {{"MD5", "md5sum"}, {"SHA1", "sha1sum"}}},
        {"copy, re-blocked", {"of=" + dir.path("out"), "status=sha1", "ibs=5000", "obs=12k"}, 32768,
         {{"SHA1", "sha1sum"}}},
        // Large blocks: the windows are digested on a thread of their own.
        {"hash job, large blocks", {"hash_mode=md5,sha256", "bs=1M"}, 300000,
         {{"MD5", "md5sum"}, {"SHA256", "sha256sum"}}},
        {"copy, large blocks", {"of=" + dir.path("out"), "status=md5", "bs=512k"}, 1 << 20, {{"MD5", "md5sum"}}},
    };
    for (const each& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.push_back("if=" + dir.path("in"));
        args.push_back("hash_window=" + std::to_string(c.window));
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(window_lines(r.out), split_oracle(dir, dir.path("in"), c.window, c.tools)) << r.out;
        // The whole digests come first and stay as they were.
        EXPECT_LT(r.out.find(c.tools[0].first + ": "), r.out.find("0-")) << r.out;
        if (contains(args[0], "of=")) {
            EXPECT_EQ(read_file(dir.path("out")), data);
        }
    }
}

// With a size suffix and hash_log=, the windows go to FILE.windows and
// standard output keeps only the whole digests.
TEST(HashWindow, HashLogTakesTheWindowsBesideTheDigests) {
    e2e::scratch dir;
    write_file(dir.path("in"), e2e::random_bytes(3 << 20, 6));
    auto r = run({"if=" + dir.path("in"), "hash_mode=md5", "hash_window=1M", "hash_log=" + dir.path("h.md5")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(window_lines(r.out), "");
    EXPECT_TRUE(contains(e2e::shell("md5sum -c " + dir.path("h.md5") + " 2>&1"), ": OK")) << read_file(dir.path("h.md5"));
    EXPECT_EQ(read_file(dir.path("h.md5.windows")), split_oracle(dir, dir.path("in"), 1 << 20, {{"MD5", "md5sum"}}));
}

// A job that starts inside a window (skip=) says its first line holds part
// of the window; the next lines are aligned on the input's offset 0.
TEST(HashWindow, StartInsideAWindowIsMarkedAsPart) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(20000, 7);
    write_file(dir.path("in"), data);
    auto r = run({"if=" + dir.path("in"), "hash_mode=md5", "hash_window=8k", "skip=5000", "iflag=skip_bytes"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(dir.path("a"), data.substr(5000, 8192 - 5000));
    write_file(dir.path("b"), data.substr(8192, 8192));
    write_file(dir.path("c"), data.substr(16384));
    auto md5 = [&](const char* f) {
        std::string s = e2e::shell("md5sum " + dir.path(f));
        return s.substr(0, 32);
    };
    EXPECT_EQ(window_lines(r.out), "5000-8192 MD5 " + md5("a") + " (part of window 0-8192)\n8192-16384 MD5 " +
                                       md5("b") + "\n16384-20000 MD5 " + md5("c") + "\n")
        << r.out;
}

// Unreadable input: the windows that cover filled bytes say how many, and
// digest the fill the target received.
TEST(HashWindow, WindowOverUnreadableInputSaysSo) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(65536, 21);
    write_file(dir.path("disk"), data);
    e2e::options fault;
    fault.env = {"QZ_BLOCK_FAULT=1"};
    // Sectors 8..15 lie in the first 16 KiB block, which is zero-filled whole.
    auto r = run({"if=fault://" + dir.path("disk") + "?bad=8-15&code=-254", "of=" + dir.path("out"), "bs=16k",
                  "status=md5", "hash_window=12k"},
                 fault);
    ASSERT_EQ(r.status, 6) << r.err;
    write_file(dir.path("expect"), std::string(16384, '\0') + data.substr(16384));
    EXPECT_EQ(read_file(dir.path("out")), read_file(dir.path("expect")));
    std::string expect = split_oracle(dir, dir.path("expect"), 12288, {{"MD5", "md5sum"}});
    // Windows 0-12288 (all filled) and 12288-24576 (4096 bytes filled).
    std::size_t nl = expect.find('\n');
    expect.insert(nl, " (unreadable input filled: 12288 bytes)");
    nl = expect.find('\n', expect.find('\n') + 1);
    expect.insert(nl, " (unreadable input filled: 4096 bytes)");
    EXPECT_EQ(window_lines(r.out), expect) << r.out;
}

TEST(HashWindow, RefusesWhatCannotMakeWindows) {
    e2e::scratch dir;
    write_file(dir.path("in"), e2e::random_bytes(4096, 8));
    const std::string in = "if=" + dir.path("in");
    const std::string out = "of=" + dir.path("out");
    struct each {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{in, out, "status=md5", "hash_window=0"}, "[hash_window] (at least 1 byte)"},
        {{in, out, "status=md5", "hash_window=1x"}, "invalid number [1x] in [hash_window]"},
        {{in, out, "hash_window=1M"}, "hash_window= needs a digest to take"},
        {{in, "hash_mode=pmd5", "hash_window=1M"}, "hash_mode=pmd5 digests blocks"},
        {{out, "clear_mode=00", "count=1", "hash_window=1M"}, "hash_window= applies to copies and hash jobs only"},
    };
    for (const each& c : cases) {
        SCOPED_TRACE(c.says);
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path("out")));
    }
}

namespace {

// The value of "KEY: " in the n-th record (0 the first) of a log, or
// "<missing>".
std::string field(const std::string& log, const std::string& key, int record = 0) {
    std::size_t at = 0;
    for (int i = 0; i <= record; ++i) {
        at = log.find("qzdd acquisition record\n", i == 0 ? 0 : at + 1);
        if (at == std::string::npos) return "<missing>";
    }
    const std::size_t end = log.find("\n\n", at);
    const std::string rec = log.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    const std::size_t k = rec.find("\n" + key + ": ");
    if (k == std::string::npos) return "<missing>";
    const std::size_t from = k + key.size() + 3;
    return rec.substr(from, rec.find('\n', from) - from);
}

std::string hostname() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

}  // namespace

// A copy from a loop device: the record names the device as sysfs knows it
// (its backing file included), the target, the digests, the windows file,
// and masks the secret in an operand.
TEST(AcquisitionLog, RecordsALoopDeviceAcquisition) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(3 << 20, 31);
    write_file(dir.path("dev.img"), data);
    std::string loop = e2e::shell("losetup -f --show " + dir.path("dev.img") + " 2>/dev/null");
    if (loop.empty() || loop.back() != '\n') GTEST_SKIP() << "no loop device here";
    loop.pop_back();
    struct detach {
        std::string dev;
        ~detach() { e2e::shell("losetup -d " + dev + " 2>/dev/null"); }
    } detach_at_end{loop};
    const std::string log = dir.path("case/acq.log");
    auto r = run({"if=" + loop, "of=" + dir.path("img.raw"), "bs=64k", "status=md5,sha1", "hash_window=1M",
                  "hash_log=" + dir.path("img.md5"), "proxy_url=http://user:sEcr3t@127.0.0.1:1", "log=" + log});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(log);
    EXPECT_FALSE(contains(text, "sEcr3t")) << text;
    EXPECT_TRUE(contains(field(text, "command"), "if=" + loop + " of=" + dir.path("img.raw"))) << text;
    EXPECT_TRUE(contains(field(text, "command"), "proxy_url=http://user:")) << text;
    EXPECT_EQ(field(text, "version"), e2e::shell(std::string(QZDD_BIN) + " -v").substr(0, field(text, "version").size()));
    EXPECT_EQ(field(text, "host"), hostname());
    EXPECT_TRUE(contains(field(text, "user"), e2e::shell("id -un").substr(0, e2e::shell("id -un").size() - 1)));
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    EXPECT_TRUE(std::regex_match(field(text, "start"), iso)) << text;
    EXPECT_TRUE(std::regex_match(field(text, "end"), iso)) << text;
    EXPECT_LE(field(text, "start"), field(text, "end"));
    const std::string name = loop.substr(loop.rfind('/') + 1);
    EXPECT_EQ(field(text, "source type"), "block device");
    EXPECT_EQ(field(text, "source device"), name);
    EXPECT_EQ(field(text, "source size"), std::to_string(data.size()) + " bytes");
    EXPECT_EQ(field(text, "source logical sector size"),
              e2e::shell("cat /sys/class/block/" + name + "/queue/logical_block_size | tr -d '\\n'"));
    EXPECT_EQ(field(text, "source physical sector size"),
              e2e::shell("cat /sys/class/block/" + name + "/queue/physical_block_size | tr -d '\\n'"));
    EXPECT_EQ(field(text, "source backing file"), dir.path("dev.img"));
    // A loop device has no model or serial: said so, never left empty.
    EXPECT_EQ(field(text, "source model"), "unknown");
    EXPECT_EQ(field(text, "source serial"), "unknown");
    EXPECT_EQ(field(text, "target"), dir.path("img.raw"));
    EXPECT_EQ(field(text, "target size"), std::to_string(data.size()) + " bytes");
    EXPECT_EQ(field(text, "MD5"), e2e::shell("md5sum " + dir.path("img.raw")).substr(0, 32));
    EXPECT_EQ(field(text, "SHA1"), e2e::shell("sha1sum " + dir.path("img.raw")).substr(0, 40));
    EXPECT_EQ(field(text, "windows"), dir.path("img.md5") + ".windows (6 lines of 1048576 bytes)");
    EXPECT_EQ(field(text, "bad sectors"), "0 (0 bytes, 512-byte sectors)");
    EXPECT_EQ(field(text, "exit status"), "0 (success)");
}

// The record of every end, appended: a partition of an image, unreadable
// sectors, a source that is not there, a job refused at its set-up.
TEST(AcquisitionLog, AppendsARecordForEveryEnd) {
    e2e::scratch dir;
    const std::string disk = dir.path("disk.img");
    write_file(disk, e2e::random_bytes(4 << 20, 32));
    if (e2e::shell("command -v sfdisk").empty()) GTEST_SKIP() << "sfdisk missing";
    e2e::shell("printf 'label: dos\\n2048,2048,83\\n4096,2048,83\\n' | sfdisk -q " + disk + " >/dev/null 2>&1");
    const std::string log = dir.path("acq.log");
    write_file(log, "kept from before\n");
    e2e::options fault;
    fault.env = {"QZ_BLOCK_FAULT=1"};
    struct each {
        std::vector<std::string> args;
        int status;
        std::vector<std::pair<std::string, std::string>> fields;
    } cases[] = {
        {{"if=" + disk + "?vol_idx=2", "of=" + dir.path("p2"), "status=md5"},
         0,
         {{"source type", "file"},
          {"source file size", "4194304 bytes"},
          {"source size", "1048576 bytes"},
          {"source volume", "bytes 2097152-3145728 of the named object"},
          {"target size", "1048576 bytes"},
          {"exit status", "0 (success)"}}},
        {{"if=fault://" + disk + "?bad=8-15,40&code=-254", "of=" + dir.path("f"), "bs=16k", "status=md5"},
         6,
         {{"source type", "url"},
          {"source driver", "file"},
          {"bad sectors", "64 (32768 bytes, 512-byte sectors)"},
          {"bad range", "0-32768 (sectors 0-63)"},
          {"exit status", "6 (completed, unreadable input filled)"}}},
        {{"if=" + dir.path("none"), "of=" + dir.path("x"), "status=md5"},
         1,
         {{"source type", "unknown"},
          {"source size", "unknown"},
          {"digests", "none (the job did not complete)"},
          {"exit status", "1 (failed: set-up, a missing source or target, or a failure retrying cannot mend)"}}},
        {{"if=" + disk, "of=" + dir.path("s"), "split=3M", "status=md5"},
         0,
         {{"target pieces", "2 of 3145728 bytes (" + dir.path("s") + ".000 on)"}, {"target size", "4194304 bytes"}}},
        {{"if=" + disk, "of=" + dir.path("y"), "hash_window=1M"},
         1,
         {{"job", "copy"}, {"target bytes written", "0"}, {"exit status", "1 (failed: set-up, a missing source or "
                                                                         "target, or a failure retrying cannot mend)"}}},
    };
    int n = 0;
    for (const each& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.push_back("log=" + log);
        auto r = run(args, fault);
        ASSERT_EQ(r.status, c.status) << r.err;
        const std::string text = read_file(log);
        EXPECT_EQ(text.substr(0, 17), "kept from before\n");
        for (const auto& [key, value] : c.fields) EXPECT_EQ(field(text, key, n), value) << text;
        ++n;
    }
    EXPECT_EQ(e2e::count_of(read_file(log), "qzdd acquisition record\n"), 5u);
}

// A record that cannot be kept stops the job before anything is read.
TEST(AcquisitionLog, UnwritableLogRefusesTheJob) {
    e2e::scratch dir;
    write_file(dir.path("in"), "data");
    std::filesystem::create_directory(dir.path("adir"));
    auto r = run({"if=" + dir.path("in"), "of=" + dir.path("out"), "log=" + dir.path("adir")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "log [" + dir.path("adir") + "] error: cannot open the file for appending")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path("out")));
}

namespace {

// The pieces NAME.000, NAME.001, ... that exist, in order.
std::vector<std::string> pieces_of(const std::string& base) {
    std::vector<std::string> out;
    for (int k = 0;; ++k) {
        char ext[16];
        std::snprintf(ext, sizeof ext, ".%03d", k);
        if (!std::filesystem::exists(base + ext)) break;
        out.push_back(base + ext);
    }
    return out;
}

std::string joined(const std::vector<std::string>& files) {
    std::string all;
    for (const auto& f : files) all += read_file(f);
    return all;
}

}  // namespace

// Pieces of split= hold the data in order, every one but the last full;
// stale pieces of an earlier set go; the split-raw reader reads the set
// back byte for byte.
TEST(SplitTarget, PiecesConcatenateToTheDataAndReadBack) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(2500000, 41);
    write_file(dir.path("in"), data);
    struct each {
        std::vector<std::string> args;
        int64_t piece;
        std::string expect;
    } cases[] = {
        {{"split=1M", "bs=300k"}, 1 << 20, data},
        {{"split=64k", "bs=1M", "conv=verify"}, 65536, data},
        {{"split=700000", "bs=64k", "status=md5"}, 700000, data},
        {{"split=1M", "bs=512k", "seek=3"}, 1 << 20, std::string(3 << 19, '\0') + data},
    };
    for (const each& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2 % c.args.size()]);
        const std::string base = dir.path("img");
        e2e::shell("rm -f " + base + ".*");
        write_file(base + ".040", "stale");
        std::vector<std::string> args = c.args;
        args.push_back("if=" + dir.path("in"));
        args.push_back("of=" + base);
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto pieces = pieces_of(base);
        ASSERT_EQ(static_cast<int64_t>(pieces.size()),
                  (static_cast<int64_t>(c.expect.size()) + c.piece - 1) / c.piece);
        for (std::size_t k = 0; k + 1 < pieces.size(); ++k)
            EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(pieces[k])), c.piece) << pieces[k];
        EXPECT_FALSE(std::filesystem::exists(base + ".040"));
        EXPECT_FALSE(std::filesystem::exists(base));
        EXPECT_TRUE(joined(pieces) == c.expect);
        if (contains(r.err, "verify")) {
            EXPECT_TRUE(contains(r.err, "verify ok: 2500000 bytes")) << r.err;
        }
        r = run({"if=" + base + ".000", "of=" + dir.path("back")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.path("back")) == c.expect);
    }
}

// Killed in the middle of a piece, the copy resumes in that piece and the
// set is the source's data.
TEST(SplitTarget, KilledCopyResumesInTheRightPiece) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(4 << 20, 42);
    write_file(dir.path("in"), data);
    const std::string base = dir.path("img");
    {
        e2e::fed_copy copy(dir.path("in.fifo"), {"if=" + dir.path("in.fifo"), "of=" + base, "split=1M", "bs=64k"});
        ASSERT_TRUE(copy.started());
        ASSERT_TRUE(copy.feed(std::string_view(data).substr(0, 2621440)));
        for (int i = 0; i < 6000 && joined(pieces_of(base)).size() < 2621440; ++i) usleep(10000);
        EXPECT_EQ(copy.kill_now(), SIGKILL);
    }
    ASSERT_EQ(pieces_of(base).size(), 3u);
    auto r = run({"if=" + dir.path("in"), "of=" + base, "split=1M", "bs=64k", "conv=resume,verify"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "\n" + std::to_string(data.size() - 2621440) + " bytes (")) << r.err;
    EXPECT_TRUE(contains(r.err, "verify ok")) << r.err;
    EXPECT_TRUE(joined(pieces_of(base)) == data);
    EXPECT_EQ(pieces_of(base).size(), 4u);
}

// Past piece 999 the number takes a fourth digit, as split -d does.
TEST(SplitTarget, PieceNamesGrowPastThreeDigits) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(512 * 1001 + 10, 43);
    write_file(dir.path("in"), data);
    auto r = run({"if=" + dir.path("in"), "of=" + dir.path("img"), "split=512", "bs=64k", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("img.999")), data.substr(999 * 512, 512));
    EXPECT_EQ(read_file(dir.path("img.1000")), data.substr(1000 * 512, 512));
    EXPECT_EQ(read_file(dir.path("img.1001")), data.substr(1001 * 512));
}

TEST(SplitTarget, RefusesWhatCannotBeSplit) {
    e2e::scratch dir;
    write_file(dir.path("in"), e2e::random_bytes(4096, 44));
    const std::string in = "if=" + dir.path("in");
    const std::string out = "of=" + dir.path("out");
    struct each {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{in, out, "split=0"}, "invalid number [0] in [split] (at least 1 byte)"},
        {{in, out, "split=1000", "bs=4k"},
         "split=1000 is smaller than the block size (4096 bytes) and not a multiple of the sector size (512)"},
        {{in, "split=1M"}, "split=1048576 needs a local file name as the target"},
        {{in, out, "split=1M", "oflag=file"}, "split=1048576 cannot be combined with oflag=file"},
        {{in, "hash_mode=md5", "split=1M"}, "split=1048576 applies to copies only"},
    };
    for (const each& c : cases) {
        SCOPED_TRACE(c.says);
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path("out.000")));
    }
}

// One read of the source, three targets of three kinds: a file, a loop
// device and a file on a qzsd server; each verified on its own, and the
// summary names what each holds.
TEST(SeveralTargets, EveryTargetGetsTheSameBytes) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(3 << 20, 51);
    write_file(dir.path("in"), data);
    write_file(dir.path("dev.img"), std::string(data.size(), '\0'));
    std::string loop = e2e::shell("losetup -f --show " + dir.path("dev.img") + " 2>/dev/null");
    if (loop.empty() || loop.back() != '\n') GTEST_SKIP() << "no loop device here";
    loop.pop_back();
    struct detach {
        std::string dev;
        ~detach() { e2e::shell("losetup -d " + dev + " 2>/dev/null"); }
    } detach_at_end{loop};
    e2e::qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    auto r = run({"if=" + dir.path("in"), "of=" + dir.path("a"), "of=" + loop, "of=" + srv.url("/c"), "bs=256k",
                  "status=md5", "conv=verify", "hash_log=" + dir.path("h.md5"), "hash_window=1M",
                  "log=" + dir.path("acq.log")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("a")), data);
    EXPECT_TRUE(read_file(dir.path("dev.img")) == data);
    EXPECT_TRUE(read_file(srv.root("c")) == data);
    for (const std::string& t : {dir.path("a"), loop, srv.url("/c")})
        EXPECT_TRUE(contains(r.err, "of [" + t + "]: " + std::to_string(data.size()) + " bytes\n")) << r.err;
    EXPECT_EQ(e2e::count_of(r.err, "verify ok: 3145728 bytes read back"), 3u) << r.err;
    // The digests and the windows describe the source once.
    EXPECT_EQ(e2e::count_of(r.out, "MD5: "), 1u) << r.out;
    EXPECT_EQ(read_file(dir.path("h.md5.windows")), split_oracle(dir, dir.path("in"), 1 << 20, {{"MD5", "md5sum"}}));
    const std::string log = read_file(dir.path("acq.log"));
    EXPECT_EQ(e2e::count_of(log, "target bytes written: 3145728\n"), 3u) << log;
}

// A target that fills up stops the job with status 4, naming it; the
// others hold every byte the job copied, flushed and closed.
TEST(SeveralTargets, FullTargetStopsTheJobNamingIt) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(3 << 20, 52);
    write_file(dir.path("in"), data);
    std::filesystem::create_directory(dir.path("mnt"));
    const bool mounted = e2e::shell("mount -t tmpfs -o size=1m qz_acquire_test " + dir.path("mnt") +
                                    " 2>/dev/null && echo ok") == "ok\n";
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs here: the full target needs root";
    struct unmount {
        std::string dir;
        ~unmount() { e2e::shell("umount " + dir); }
    } unmount_at_end{dir.path("mnt")};
    // Small blocks go to the targets one after another, large ones to
    // each target on its own thread.
    for (const int64_t bs : {int64_t{65536}, int64_t{1} << 20}) {
        SCOPED_TRACE(bs);
        std::filesystem::remove(dir.path("a"));
        std::filesystem::remove(dir.path("mnt/b"));
        auto r = run({"if=" + dir.path("in"), "of=" + dir.path("a"), "of=" + dir.path("mnt/b"),
                      "bs=" + std::to_string(bs)});
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_TRUE(contains(r.err, "writing '" + dir.path("mnt/b") + "'")) << r.err;
        EXPECT_TRUE(contains(r.err, "No space left on device")) << r.err;
        const std::string a = read_file(dir.path("a"));
        const std::string b = read_file(dir.path("mnt/b"));
        EXPECT_GT(b.size(), 0u);
        EXPECT_LT(b.size(), data.size());
        // The first target took every block the job finished; the full
        // one the same, less the block that did not fit.
        EXPECT_TRUE(a == data.substr(0, a.size()));
        EXPECT_TRUE(b == data.substr(0, b.size()));
        EXPECT_GE(static_cast<int64_t>(b.size()) + bs, static_cast<int64_t>(a.size()));
        EXPECT_TRUE(contains(r.err, "of [" + dir.path("a") + "]: " + std::to_string(a.size()) + " bytes\n"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "of [" + dir.path("mnt/b") + "]: " + std::to_string(b.size()) + " bytes\n"))
            << r.err;
    }
}

TEST(SeveralTargets, RefusesOneTargetTwiceAndResumeOfDifferentLengths) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(100000, 53);
    write_file(dir.path("in"), data);
    write_file(dir.path("short"), data.substr(0, 30000));
    write_file(dir.path("long"), data.substr(0, 60000));
    const std::string in = "if=" + dir.path("in");
    struct each {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{in, "of=" + dir.path("a"), "of=" + dir.path("a")}, "is given twice: each target may be named once"},
        {{in, "of=" + dir.path("short"), "of=" + dir.path("x/../short")}, "is given twice"},
        {{in, "of=" + dir.path("short"), "of=" + dir.path("long"), "conv=resume"},
         "holds 30000 bytes and [" },
        {{in, "hash_mode=md5", "of=" + dir.path("a"), "of=" + dir.path("b")}, "apply to copies only"},
    };
    std::filesystem::create_directory(dir.path("x"));
    for (const each& c : cases) {
        SCOPED_TRACE(c.says);
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path("b")));
    }
    // Nothing was written to either: both still hold what they held.
    EXPECT_EQ(read_file(dir.path("short")), data.substr(0, 30000));
    EXPECT_EQ(read_file(dir.path("long")), data.substr(0, 60000));
    // Of the same length, both are continued.
    write_file(dir.path("long"), data.substr(0, 30000));
    auto r = run({in, "of=" + dir.path("short"), "of=" + dir.path("long"), "conv=resume", "bs=4k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("short")), data);
    EXPECT_EQ(read_file(dir.path("long")), data);
}

// A transfer failure of the first target reopens every target and the copy
// goes on where it stopped; each target counts its bytes once.
TEST(SeveralTargets, RetryReopensEveryTarget) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(1 << 20, 54);
    write_file(dir.path("in"), data);
    e2e::options fault;
    fault.env = {"QZ_BLOCK_FAULT=1"};
    const std::string first = "fault://" + dir.path("a") + "?fail_nth=3&fail_code=-40";
    auto r = run({"if=" + dir.path("in"), "of=" + first, "of=" + dir.path("b"), "bs=64k", "retry_delay_seconds=1",
                  "conv=verify"},
                 fault);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir.path("a")) == data);
    EXPECT_TRUE(read_file(dir.path("b")) == data);
    EXPECT_TRUE(contains(r.err, "of [" + dir.path("b") + "]: 1048576 bytes\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "[" + dir.path("b") + "] verify ok: 1048576 bytes")) << r.err;
}
