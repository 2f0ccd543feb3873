// What a run reports for scripts and checkers: status=json lines, NO_COLOR,
// GNU dd's words (status=progress, conv=noerror,sync), hash_log= files that
// md5sum -c and its kin verify, and conv=verify's read-back.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

namespace {

// Every line of `err` parsed by python3's strict JSON parser (a line that
// is not one object fails), then the fields named by dotted paths of the
// last object, one per line, after a first line "objects=N".
std::string json_fields(const e2e::scratch& dir, const std::string& err, const std::vector<std::string>& paths) {
    write_file(dir.path("err.jsonl"), err);
    write_file(dir.path("fields.py"),
               "import json, sys\n"
               "text = open(sys.argv[1], encoding='utf-8', errors='strict').read()\n"
               "assert text.endswith('\\n'), 'the last line is not ended'\n"
               "objs = [json.loads(l) for l in text.split('\\n')[:-1]]\n"
               "assert all(isinstance(o, dict) for o in objs)\n"
               "print('objects=%d' % len(objs))\n"
               "for p in sys.argv[2:]:\n"
               "    v = objs[-1]\n"
               "    for k in p.split('.'):\n"
               "        v = v[k] if isinstance(v, dict) else v[int(k)]\n"
               "    print(v)\n");
    std::string cmd = "python3 " + dir.path("fields.py") + " " + dir.path("err.jsonl");
    for (const auto& p : paths) cmd += " " + p;
    return e2e::shell(cmd + " 2>&1");
}

// The first match of `re`'s group 1 in `text`, or "".
std::string grab(const std::string& text, const std::string& re) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(re)) ? m[1].str() : "";
}

bool has_escape(const std::string& s) { return contains(s, "\033["); }

e2e::options with_env(std::string var) {
    e2e::options o;
    o.env = {std::move(var)};
    return o;
}

}  // namespace

// The final object carries the figures of the plain summary of the same
// job: a copy, a hash job, a diff and a sync.
TEST(JsonStatus, EveryStderrLineIsAnObjectWithThePlainSummarysFigures) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(300000, 71);
    write_file(dir.path("src"), data);
    std::string other = data;
    other[70000] ^= 0x5a;
    other[250001] ^= 0x01;
    write_file(dir.path("other"), other);

    struct job {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> paths;  // of the last object
        // The same figures from the plain run: stdout, stderr.
        std::function<std::string(const e2e::result&)> plain;
    };
    const std::vector<job> jobs = {
        {"copy",
         {"if=" + dir.path("src"), "of=" + dir.path("copy"), "bs=64k", "status=md5"},
         {"type", "job", "exit_status", "bytes", "records_in.full", "records_in.partial", "records_out.full",
          "records_out.partial", "digests.md5"},
         [](const e2e::result& r) {
             return "result\ncopy\n0\n" + grab(r.err, R"((\d+) bytes \()") + "\n" +
                    grab(r.err, R"((\d+)\+\d+ records in)") + "\n" + grab(r.err, R"(\d+\+(\d+) records in)") + "\n" +
                    grab(r.err, R"((\d+)\+\d+ records out)") + "\n" + grab(r.err, R"(\d+\+(\d+) records out)") +
                    "\n" + grab(r.out, R"(MD5: ([0-9a-f]{32}))") + "\n";
         }},
        {"hash",
         {"hash_mode=md5,sha256", "if=" + dir.path("src"), "bs=64k"},
         {"type", "job", "exit_status", "bytes", "digests.md5", "digests.sha256"},
         [](const e2e::result& r) {
             return "result\nhash\n0\n" + grab(r.err, R"((\d+) bytes \()") + "\n" +
                    grab(r.out, R"(MD5: ([0-9a-f]{32}))") + "\n" + grab(r.out, R"(SHA256: ([0-9a-f]{64}))") + "\n";
         }},
        {"diff",
         {"diff_mode=byte", "if=" + dir.path("src"), "of=" + dir.path("other")},
         {"type", "job", "exit_status", "bytes", "diff_verdict", "diff_count", "diff_offsets.0.offset",
          "diff_offsets.1.offset"},
         [](const e2e::result& r) {
             return "result\ndiff\n0\n" + grab(r.err, R"((\d+) bytes \()") + "\n" +
                    (contains(r.out, "diff_same=[NO not same!!!]") ? "different" : "?") + "\n" +
                    grab(r.out, R"(Show, (\d+) \()") + "\n" +
                    std::to_string(std::stoll(grab(r.out, R"(Offsets:\n0x([0-9a-f]+):)"), nullptr, 16)) + "\n" +
                    std::to_string(std::stoll(grab(r.out, R"(Offsets:\n[^\n]*\n0x([0-9a-f]+):)"), nullptr, 16)) +
                    "\n";
         }},
        {"sync",
         {"sync_mode=auto", "if=" + dir.path("src"), "of=" + dir.path("target")},
         {"type", "job", "exit_status", "bytes", "sync_bytes"},
         [](const e2e::result& r) {
             return "result\nsync\n0\n" + grab(r.err, R"(Check (\d+) \()") + "\n" +
                    grab(r.err, R"(Sync (\d+) \()") + "\n";
         }},
    };
    for (const auto& j : jobs) {
        SCOPED_TRACE(j.name);
        write_file(dir.path("target"), other);
        auto plain = run(j.args);
        ASSERT_EQ(plain.status, 0) << plain.err;
        write_file(dir.path("target"), other);
        auto args = j.args;
        args.push_back("status=json");
        auto json = run(args);
        ASSERT_EQ(json.status, 0) << json.err;
        // Standard output is the job's, as in the plain run.
        EXPECT_EQ(json.out, plain.out);
        const std::string fields = json_fields(dir, json.err, j.paths);
        ASSERT_EQ(fields.rfind("objects=", 0), 0u) << fields << json.err;
        EXPECT_EQ(fields.substr(fields.find('\n') + 1), j.plain(plain)) << json.err;
        EXPECT_FALSE(has_escape(json.err));
    }
}

TEST(JsonStatus, NamesAndMessagesStayValidJson) {
    e2e::scratch dir;
    // Quotes, a control byte (shown escaped in every message) and bytes
    // that are not UTF-8.
    const std::string odd = dir.path("a\"b\x01\xff\xc3.img");
    write_file(odd, e2e::random_bytes(1000, 72));
    auto r = run({"if=" + odd, "of=" + dir.path("out"), "status=json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string f = json_fields(dir, r.err, {"bytes"});
    EXPECT_EQ(f, "objects=4\n1000\n") << r.err;
    EXPECT_TRUE(contains(r.err, R"(a\"b\\x01\u00ff\u00c3.img")")) << r.err;

    // A failure's message and the result both come as objects.
    r = run({"if=" + dir.path("missing"), "of=" + dir.path("out"), "status=json"});
    EXPECT_EQ(r.status, 1);
    f = json_fields(dir, r.err, {"type", "exit_status", "status"});
    EXPECT_EQ(f.substr(f.find('\n') + 1), "result\n1\nfailed\n") << r.err;
    EXPECT_TRUE(contains(r.err, R"({"type":"message","level":"error","text":"open [)")) << r.err;

    // A set-up failure's log record, before any job exists.
    r = run({"if=" + odd, "of=" + dir.path("out"), "bs=0", "status=json"});
    EXPECT_EQ(r.status, 1);
    f = json_fields(dir, r.err, {"type", "level"});
    EXPECT_EQ(f, "objects=1\nmessage\nerror\n") << r.err;
}

TEST(Output, NoColorLeavesOutEscapeSequences) {
    unsetenv("NO_COLOR");  // the runs below inherit the test's environment
    e2e::scratch dir;
    write_file(dir.path("src"), e2e::random_bytes(5000, 73));
    const std::vector<std::string> args = {"if=" + dir.path("src"), "of=" + dir.path("out"), "status=md5",
                                           "conv=verify"};
    auto coloured = run(args);
    ASSERT_EQ(coloured.status, 0) << coloured.err;
    EXPECT_TRUE(has_escape(coloured.out));
    EXPECT_TRUE(has_escape(coloured.err));

    auto plain = run(args, with_env("NO_COLOR=1"));
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(has_escape(plain.out)) << plain.out;
    EXPECT_FALSE(has_escape(plain.err)) << plain.err;
    EXPECT_TRUE(contains(plain.out, "MD5: ")) << plain.out;
    EXPECT_TRUE(contains(plain.err, "verify ok: 5000 bytes")) << plain.err;
    // The log records of a usage error too.
    auto bad = run({"conv=bogus"}, with_env("NO_COLOR=1"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "invalid arg [bogus]")) << bad.err;
    EXPECT_FALSE(has_escape(bad.err)) << bad.err;
    // An empty value is not set, by the convention.
    EXPECT_TRUE(has_escape(run(args, with_env("NO_COLOR=")).out));
}

TEST(Output, GnuDdWords) {
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(10000, 74);
    write_file(dir.path("src"), data);
    auto r = run({"if=" + dir.path("src"), "of=" + dir.path("out"), "status=progress"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("out")), data);

    const std::string warning = "warn: conv=noerror,sync: here conv=noerror stops at the first read error";
    for (const char* conv : {"conv=noerror,sync", "conv=sync,noerror"}) {
        r = run({"if=" + dir.path("src"), "of=" + dir.path("out"), "bs=4k", conv});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(e2e::count_of(r.err, warning), 1u) << r.err;
        EXPECT_TRUE(contains(r.err, "use conv=bad_read")) << r.err;
        auto json = run({"if=" + dir.path("src"), "of=" + dir.path("out"), "bs=4k", conv, "status=json"});
        EXPECT_TRUE(contains(json.err, R"({"type":"message","level":"warn","text":"warn: conv=noerror,sync: )"))
            << json.err;
        // Run as asked: the short last block padded to bs.
        EXPECT_EQ(read_file(dir.path("out")), data + std::string(12288 - 10000, '\0'));
    }
    for (const char* conv : {"conv=noerror", "conv=sync"}) {
        r = run({"if=" + dir.path("src"), "of=" + dir.path("out"), conv});
        EXPECT_FALSE(contains(r.err, "warn: conv=noerror,sync")) << conv;
    }
}

TEST(Output, StatusNoneLeavesOnlyResultsAndErrors) {
    e2e::scratch dir;
    const std::string src = dir.path("src");
    write_file(src, e2e::random_bytes(100000, 75));
    write_file(dir.path("same"), read_file(src));
    const std::string md5 = e2e::shell("md5sum < '" + src + "'").substr(0, 32);
    const std::string sha256 = e2e::shell("sha256sum < '" + src + "'").substr(0, 64);
    // No header, progress or summary line; what the job found is printed as
    // without status=none, and so are errors.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"if=" + src, "of=" + dir.path("a")}, 0, "", ""},
        {{"status=none,md5", "if=" + src, "of=" + dir.path("b")}, 0, "MD5: " + md5 + "\n", ""},
        {{"hash_mode=md5", "if=" + src}, 0, "MD5: " + md5 + "\n", ""},
        {{"hash_mode=sha256", "if=" + src},
         0,
         "SHA256: " + sha256 + "\nhttps://www.virustotal.com/gui/file/" + sha256 + "\n",
         ""},
        {{"diff_mode=bin", "if=" + src, "of=" + dir.path("same")},
         0,
         "diff_same=[YES]\n0 Show, 0 (0) difference(s) found, 0.000%\n",
         ""},
        {{"diff_mode=byte", "if=" + src, "of=" + dir.path("same")},
         0,
         "diff_same=[YES]\n0 Show, 0 (0) difference(s) found, 0.000%\n",
         ""},
        {{"sync_mode=auto", "if=" + src, "of=" + dir.path("same")}, 0, "", ""},
        {{"conv=verify", "if=" + src, "of=" + dir.path("c")},
         0,
         "",
         "verify ok: 100000 bytes read back from offset 0 match the data written\n"},
        {{"if=" + dir.path("missing"), "of=" + dir.path("d")},
         1,
         "",
         "open [" + dir.path("missing") + "] error: No such file or directory\n"},
    };
    for (auto& c : cases) {
        c.args.push_back("status=none");
        auto r = run(c.args, with_env("NO_COLOR=1"));
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // A count's distribution is its result (standard error, as always).
    auto r = run({"bcount_mode=u8", "if=" + src, "status=none"}, with_env("NO_COLOR=1"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("Hex\tDec\tChr\tNo\t%\n00\t0\t")) << r.err;
    EXPECT_FALSE(contains(r.err, "bytes (")) << r.err;
}

class HashLog : public ::testing::Test {
protected:
    e2e::scratch dir;
    std::string data = e2e::random_bytes(200000, 75);
    void SetUp() override { write_file(dir.path("src"), data); }
    // The checker's verdict on a log, run where the test is (names in the
    // log are as given).
    std::string check(const std::string& tool, const std::string& log) {
        return e2e::shell(tool + " -c '" + log + "' 2>&1; echo status=$?");
    }
};

TEST_F(HashLog, CheckersVerifyTheCopysTargetAndTheHashedFile) {
    auto r = run({"if=" + dir.path("src"), "of=" + dir.path("copy"), "bs=64k", "status=md5,sha1",
                  "hash_log=" + dir.path("log")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("log")), grab(r.out, "MD5: ([0-9a-f]{32})") + "  " + dir.path("copy") + "\n");
    EXPECT_TRUE(contains(check("md5sum", dir.path("log")), ": OK\nstatus=0"));
    EXPECT_TRUE(contains(check("sha1sum", dir.path("log.sha1")), ": OK\nstatus=0"));
    // The check is of the target: a changed byte fails it.
    write_file(dir.path("copy"), data.substr(0, 1000) + "X" + data.substr(1001));
    EXPECT_TRUE(contains(check("md5sum", dir.path("log")), "status=1"));

    r = run({"hash_mode=sha512,md5,sha256,xxh3", "if=" + dir.path("src"), "hash_log=" + dir.path("hlog")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(check("md5sum", dir.path("hlog")), ": OK\nstatus=0"));
    EXPECT_TRUE(contains(check("sha256sum", dir.path("hlog.sha256")), ": OK\nstatus=0"));
    EXPECT_TRUE(contains(check("sha512sum", dir.path("hlog.sha512")), ": OK\nstatus=0"));
    EXPECT_TRUE(contains(check("xxhsum", dir.path("hlog.xxh128")), ": OK\nstatus=0"));
}

TEST_F(HashLog, NamesAreWhatTheCheckerOpensInCoreutilsEscapedForm) {
    const std::string odd = dir.path("new\nline");
    auto r = run({"if=" + dir.path("src"), "of=" + odd, "status=md5", "hash_log=" + dir.path("log")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = read_file(dir.path("log"));
    EXPECT_EQ(log.rfind("\\", 0), 0u) << log;
    EXPECT_TRUE(contains(log, "  " + dir.path("new\\nline") + "\n")) << log;
    EXPECT_TRUE(contains(check("md5sum", dir.path("log")), ": OK\nstatus=0"));

    // The block layer reads a backslash as a separator and a file:// name as
    // its path: the log names the file that was written.
    std::filesystem::create_directory(dir.path("sub"));
    for (const std::string& name : {dir.path("sub\\file"), "file://" + dir.path("sub/file")}) {
        r = run({"if=" + dir.path("src"), "of=" + name, "status=md5", "hash_log=" + dir.path("log")});
        ASSERT_EQ(r.status, 0) << r.err;
        log = read_file(dir.path("log"));
        EXPECT_TRUE(contains(log, "  " + dir.path("sub/file") + "\n")) << log;
        EXPECT_TRUE(contains(check("md5sum", dir.path("log")), ": OK\nstatus=0"));
    }
}

// A line that does not cover exactly the named file would fail (or pass)
// for the wrong reason: none is written, a warning says why, and the log
// of the run is empty rather than left from an earlier run.
TEST_F(HashLog, PartialCopiesAndStreamsGetAWarningAndNoLine) {
    write_file(dir.path("log"), "stale\n");
    write_file(dir.path("big"), std::string(500000, 'x'));
    struct Case {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{"of=" + dir.path("big"), "conv=notrunc"}, "the file holds 500000 bytes, the digests cover 200000"},
        {{"of=" + dir.path("seek"), "seek=1", "bs=1000"}, "from offset 1000 on"},
        {{"of=" + dir.path("part"), "count=1", "bs=1000", "conv=notrunc"}, ""},
        {{}, "the target is standard output"},
        {{"of=" + dir.path("img.qzz")}, "the file holds an image"},
        // Its digests cover only what this run wrote.
        {{"of=" + dir.path("resumed"), "conv=resume"}, "from offset 50000 on"},
    };
    write_file(dir.path("part"), data);
    write_file(dir.path("resumed"), data.substr(0, 50000));
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"if=" + dir.path("src"), "status=md5", "hash_log=" + dir.path("log")});
        auto r = run(args);
        SCOPED_TRACE(args[0]);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "warn: hash_log=: no line written: ")) << r.err;
        EXPECT_TRUE(contains(r.err, c.why)) << r.err;
        EXPECT_EQ(read_file(dir.path("log")), "");
    }
    // A hash job over a window of the file, and one of a pipe.
    auto r = run({"hash_mode=md5", "if=" + dir.path("src"), "skip=1", "bs=1000", "hash_log=" + dir.path("log")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "from offset 1000 on")) << r.err;
    e2e::options piped;
    piped.input = data;
    r = run({"hash_mode=md5", "hash_log=" + dir.path("log")}, piped);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "the source is standard input")) << r.err;
    EXPECT_EQ(read_file(dir.path("log")), "");
}

class Verify : public ::testing::Test {
protected:
    e2e::scratch dir;
    std::string data = e2e::random_bytes(3 * 1048576 + 4321, 76);
    void SetUp() override { write_file(dir.path("src"), data); }
};

TEST_F(Verify, ReadsTheWrittenRangeBackFromFilesAndImages) {
    for (const char* target : {"plain", "image.qzz", "image.vmdk"}) {
        SCOPED_TRACE(target);
        auto r = run({"if=" + dir.path("src"), "of=" + dir.path(target), "bs=64k", "conv=verify"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "verify ok: " + std::to_string(data.size()) +
                                        " bytes read back from offset 0 match the data written"))
            << r.err;
    }
    // A memory disk's pages end with the copy: read back before closing.
    auto mem = run({"if=" + dir.path("src"), "of=dev://umem_disk?size=8M", "bs=64k", "conv=verify"});
    ASSERT_EQ(mem.status, 0) << mem.err;
    EXPECT_TRUE(contains(mem.err, "verify ok: " + std::to_string(data.size()) + " bytes")) << mem.err;

    // A partition window: offsets are the window's, as for the writes.
    if (!e2e::shell("command -v sfdisk").empty()) {
        write_file(dir.path("disk"), std::string(8 << 20, '\0'));
        e2e::shell("printf 'label: dos\\n2048,8192,83\\n' | sfdisk -q " + dir.path("disk") + " >/dev/null 2>&1");
        auto r = run({"if=" + dir.path("src"), "of=" + dir.path("disk") + "?vol_idx=1", "bs=64k", "conv=verify"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "verify ok: " + std::to_string(data.size()) + " bytes read back from offset 0"))
            << r.err;
        EXPECT_EQ(read_file(dir.path("disk")).substr(2048 * 512, data.size()), data);
    }

    // Only the written range is read back: seek= into a larger target.
    write_file(dir.path("big"), std::string(5 * 1048576, 'x'));
    auto r = run({"if=" + dir.path("src"), "of=" + dir.path("big"), "bs=1000", "seek=7", "conv=verify,notrunc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "verify ok: " + std::to_string(data.size()) + " bytes read back from offset 7000"))
        << r.err;
}

TEST_F(Verify, MemoryTargetsAreReadBackAndFlushedBeforeTheyClose) {
    // A write cache in memory, like a memory disk, holds the writes only
    // until it closes: the read-back comes first. Flushing it has nothing to
    // do and succeeds. The object under the cache is only ever read.
    const std::string three_mib = data.substr(0, 3 * 1048576);
    write_file(dir.path("src3"), three_mib);
    const std::string base(8 * 1048576, 'x');
    write_file(dir.path("base"), base);
    for (const std::string& target : {dir.path("base") + "?wcache=memory", std::string("dev://umem_disk?size=8M")}) {
        for (const char* conv : {"conv=notrunc,verify", "conv=notrunc,fsync", "conv=fsync,verify"}) {
            SCOPED_TRACE(target + " " + conv);
            auto r = run({"if=" + dir.path("src3"), "of=" + target, "bs=64k", conv});
            EXPECT_EQ(r.status, 0) << r.err;
            if (contains(conv, "verify")) {
                EXPECT_TRUE(contains(r.err, "verify ok: 3145728 bytes read back from offset 0")) << r.err;
            }
        }
    }
    EXPECT_TRUE(read_file(dir.path("base")) == base);
}

TEST_F(Verify, ADifferenceEndsWithStatus5AndNamesWhere) {
    // Sector 4100 (offset 2099200) reads back inverted, as a disk returning
    // wrong data without an error.
    auto r = run({"if=" + dir.path("src"), "of=fault://" + dir.path("out") + "?corrupt=4100", "bs=64k",
                  "conv=verify"},
                 with_env("QZ_BLOCK_FAULT=1"));
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_TRUE(contains(r.err, "verify error: the target differs from the data written in the 1048576 bytes at "
                                "offset 2097152"))
        << r.err;
    // The file itself holds the data: the copy wrote it right.
    EXPECT_EQ(read_file(dir.path("out")), data);

    r = run({"if=" + dir.path("src"), "of=fault://" + dir.path("out") + "?corrupt=4100", "bs=64k", "conv=verify",
             "status=json"},
            with_env("QZ_BLOCK_FAULT=1"));
    EXPECT_EQ(r.status, 5);
    const std::string f = json_fields(dir, r.err, {"exit_status", "verify", "verify_first_difference"});
    EXPECT_EQ(f.substr(f.find('\n') + 1), "5\nfailed\n2097152\n") << r.err;
}

TEST_F(Verify, TargetsThatCannotBeReadBackAreRefusedBeforeCopying) {
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        const char* what;
    } cases[] = {
        {{"of=" + dir.path("fifo")}, "is a pipe or FIFO"},
        {{}, "[/dev/stdout] is standard output"},
        {{"of=/dev/null"}, "is a character device"},
        {{"hash_mode=md5"}, "conv=verify applies to copies only"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"if=" + dir.path("src"), "conv=verify"});
        // Nothing waits at the FIFO's other end: an open would block.
        e2e::options quick;
        quick.deadline = std::chrono::seconds(20);
        auto r = run(args, quick);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.what)) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// A block device (a loop device over a scratch file, where the system
// allows one): read back as written, and a log line only when the data
// fills the whole device.
TEST_F(Verify, BlockDeviceIsReadBackAndLoggedOnlyWhenFilled) {
    // A loop device holds whole sectors.
    const std::string sectors = data.substr(0, 3 << 20);
    write_file(dir.path("src"), sectors);
    write_file(dir.path("dev.img"), std::string(sectors.size(), '\0'));
    std::string loop = e2e::shell("losetup -f --show " + dir.path("dev.img") + " 2>/dev/null");
    if (loop.empty() || loop.back() != '\n') GTEST_SKIP() << "no loop device here";
    loop.pop_back();
    struct detach {
        std::string dev;
        ~detach() { e2e::shell("losetup -d " + dev + " 2>/dev/null"); }
    } detach_at_end{loop};

    auto r = run({"if=" + dir.path("src"), "of=" + loop, "bs=64k", "conv=verify", "status=md5",
                  "hash_log=" + dir.path("log")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "verify ok: " + std::to_string(sectors.size()) + " bytes")) << r.err;
    EXPECT_EQ(read_file(dir.path("log")), grab(r.out, "MD5: ([0-9a-f]{32})") + "  " + loop + "\n");
    EXPECT_TRUE(contains(e2e::shell("md5sum -c " + dir.path("log") + " 2>&1; echo status=$?"), ": OK\nstatus=0"));

    r = run({"if=" + dir.path("src"), "of=" + loop, "bs=64k", "count=1", "status=md5", "hash_log=" + dir.path("log")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "the digests cover 65536")) << r.err;
    EXPECT_EQ(read_file(dir.path("log")), "");
}
