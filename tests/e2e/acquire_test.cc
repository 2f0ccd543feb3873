// Forensic acquisition in one pass: window digests (hash_window=) checked
// against split(1) and the coreutils digest tools, and the acquisition
// record (log=).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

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
    const std::string data = e2e::random_bytes(250000, 5);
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
