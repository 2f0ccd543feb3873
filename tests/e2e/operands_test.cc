// What the user gets for operands and names the job cannot use: status 1, a
// message naming the value, and nothing opened or written.
#include <gtest/gtest.h>

#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

namespace {

class Operands : public ::testing::Test {
protected:
    e2e::scratch dir;
    const std::string data = e2e::random_bytes(8192, 61);
    std::string path(const char* name) const { return dir.path(name); }
    void SetUp() override {
        write_file(path("in"), data);
        write_file(path("out"), data);
    }
};

}  // namespace

// A malformed number used to read as 0: count=abc truncated the target and
// exited 0, a bad seek wrote at offset 0, clear_mode=zz wiped with zeros.
TEST_F(Operands, MalformedNumbersAreRefusedBeforeAnythingIsOpened) {
    struct Case {
        std::string arg;
        std::string message;
    } cases[] = {
        {"count=abc", "error: invalid number [abc] in [count]"},
        {"count=1x", "error: invalid number [1x] in [count]"},
        {"count=1e30", "error: invalid number [1e30] in [count]"},
        {"count=99999999999999999999", "error: invalid number [99999999999999999999] in [count]"},
        {"seek=abc", "error: invalid number [abc] in [seek]"},
        {"seek=1e30", "error: invalid number [1e30] in [seek]"},
        {"skip=-1", "error: invalid number [-1] in [skip]"},
        {"bs=1m", "error: invalid number [1m] in [bs]"},
        {"bs=4G", "error: invalid number [4G] in [bs] (at most 2147483647)"},
        {"clear_mode=zz", "error: invalid number [zz] in [clear_mode]"},
        {"clear_mode=g", "error: invalid number [g] in [clear_mode]"},
        {"clear_mode=4x", "error: invalid number [4x] in [clear_mode]"},
        {"clear_mode=", "error: invalid number [] in [clear_mode]"},
        {"clear_mode=101", "error: invalid number [101] in [clear_mode] (at most 100)"},
        {"retry_open=two", "error: invalid number [two] in [retry_open]"},
        {"cool_down=1-x", "error: invalid number [1-x] in [cool_down]"},
        {"diff_max_count=-5", "error: invalid number [-5] in [diff_max_count]"},
    };
    for (const auto& c : cases) {
        auto r = run({"if=" + path("in"), "of=" + path("out"), c.arg});
        EXPECT_EQ(r.status, 1) << c.arg << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.arg << "\n" << r.err;
        // The header is printed before the job opens anything.
        EXPECT_FALSE(contains(r.err, "out_file=")) << c.arg << "\n" << r.err;
        EXPECT_EQ(read_file(path("out")), data) << c.arg;
    }
    // Well-formed values still work, suffixes included.
    auto r = run({"if=" + path("in"), "of=" + path("out"), "bs=1.5k", "count=2", "skip=1b", "iflag=skip_bytes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out")), data.substr(512, 3072));
}

// Names that cannot name anything are user errors: a message about the name
// and status 1, not an internal check's text ("Invalid parameter.",
// "chk_assert failed") with whatever status the layer below chose.
TEST_F(Operands, NamesThatNameNothingGetAUserMessage) {
    const std::string in = "if=" + path("in"), out = "of=" + path("out");
    std::string longest = path("");
    longest.resize(4096, 'b');  // one byte more than a path may have
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"if=", out}, "open [] error: empty name\n"},
        {{in, "of="}, "open [] error: empty name\n"},
        {{"if=?vol_idx=1", out}, "open [?vol_idx=1] error: no path before the query\n"},
        {{in, "of=?"}, "open [?] error: no path before the query\n"},
        // The key of a refused name is masked like everywhere else.
        {{in, "of=?alg=aes&key=00112233"}, "open [?alg=aes&key=_] error: no path before the query\n"},
        {{"if=" + std::string(5000, 'a'), out}, "] error: path of 5000 bytes is too long (at most 4095)\n"},
        {{in, "of=" + longest}, "] error: path of 4096 bytes is too long (at most 4095)\n"},
        {{"if=" + std::string(9000, 'a'), out}, "] error: name of 9000 bytes is too long (at most 8191)\n"},
        {{"if=///", out}, "open [///] error: no session name or path after ///\n"},
        {{in, "of=///here"}, "open [///here] error: no path after the session name\n"},
    };
    write_file(path("qz_client.ini"), "[session/here]\nprot = loc\n");
    e2e::options settings;
    settings.env = {"QZ_ENV_CONF_DIR=" + dir.dir.string()};
    for (const auto& c : cases) {
        const std::string shown = c.args[0].substr(0, 40) + " " + c.args[1].substr(0, 40);
        auto r = run(c.args, settings);
        EXPECT_EQ(r.status, 1) << shown << "\n" << r.err.substr(0, 600);
        EXPECT_TRUE(contains(r.err, c.message)) << shown << "\n" << r.err.substr(0, 600);
        EXPECT_FALSE(contains(r.err, "chk_assert")) << shown;
        EXPECT_FALSE(contains(r.err, "Invalid parameter")) << shown;
        EXPECT_FALSE(contains(r.err, "00112233")) << shown;
        // Refused before the job starts: nothing opened, nothing written.
        EXPECT_FALSE(contains(r.err, "out_file=")) << shown;
        EXPECT_EQ(read_file(path("out")), data) << shown;
    }
    // Long names are shown cut.
    auto r = run({"if=" + std::string(5000, 'a'), "of=" + path("out")});
    EXPECT_TRUE(contains(r.err, "open [" + std::string(256, 'a') + "...] error:")) << r.err.substr(0, 600);
}

// The usage text says what the operands do in this tool, which for
// conv=noerror is the opposite of dd's meaning and for conv=swab nothing.
TEST_F(Operands, UsageSaysWhatNoerrorAndSwabDo) {
    auto r = run({"nonsense"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "\tconv=noerror   Stop at the first read error, without retries\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "\tconv=swab      Accepted for dd compatibility; bytes are not swapped\n")) << r.err;
    for (const char* wrong : {"Continue after read errors", "Swap every pair", "blocksn", " dor ", "proxy_name=", "staic"})
        EXPECT_FALSE(contains(r.err, wrong)) << wrong;

    // What the text says holds: noerror ends the job at a read error where
    // the default goes on with zeros, and swab leaves the bytes alone.
    write_file(path("in"), "abcdef");
    r = run({"if=" + path("in"), "of=" + path("out"), "conv=swab"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("out")), "abcdef");
    e2e::options fault;
    fault.env = {"QZ_BLOCK_FAULT=1"};
    write_file(path("in"), data);
    const std::string bad = "if=fault://" + path("in") + "?bad=2-2&code=-250";
    r = run({bad, "of=" + path("out"), "bs=512"}, fault);
    EXPECT_EQ(r.status, 6) << r.err;  // complete, with the unreadable sector filled
    r = run({bad, "of=" + path("out"), "bs=512", "conv=noerror"}, fault);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(read_file(path("out")), data.substr(0, 1024));
}
