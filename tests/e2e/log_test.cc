// What reaches the log file and the terminal from names the user passes in:
// secrets masked the same way everywhere, control characters escaped so
// that no name can forge a log record or drive the terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

namespace {

// A copy of qzdd with a qzdd.ini beside it that logs at dbg into qzdd.log
// in the same directory (the settings file is only looked for there).
class LogFile : public ::testing::Test {
protected:
    e2e::scratch dir;
    e2e::options opt;
    void SetUp() override {
        std::filesystem::copy_file(QZDD_BIN, dir.path("qzdd"));
        std::filesystem::permissions(dir.path("qzdd"), std::filesystem::perms::owner_all);
        write_file(dir.path("qzdd.ini"), "[log]\nlevel = dbg\nfile_dir = .\nfile = qzdd.log\n");
        opt.binary = dir.path("qzdd");
        opt.env = {"QZ_SH_DBG=1"};
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir.path("qzdd.log")));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
};

}  // namespace

TEST_F(LogFile, ControlCharactersInNamesCannotForgeRecords) {
    const std::string name = dir.path("x") + "\n2026-01-01 forged line\x1b]0;pwned\x07";
    auto r = run({"if=" + name, "of=" + dir.path("out")}, opt);
    EXPECT_NE(r.status, 0) << r.err;
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) {
        EXPECT_FALSE(l.starts_with("2026-01-01")) << "forged record: " << l;
        EXPECT_FALSE(contains(l, "\x1b]0;")) << l;
    }
    const std::string log = read_file(dir.path("qzdd.log"));
    // The command line and the engine's lines show the name escaped.
    EXPECT_TRUE(contains(log, "cmd=[" + dir.path("qzdd") + " if=" + dir.path("x") +
                                  "\\n2026-01-01 forged line\\x1b]0;pwned\\x07 of="))
        << log;
    EXPECT_TRUE(contains(log, "in=[" + dir.path("x") + "\\n2026-01-01 forged line\\x1b]0;pwned\\x07]")) << log;
    // The terminal gets no sequence from the name either.
    EXPECT_FALSE(contains(r.err, "\x1b]0;")) << r.err;
    EXPECT_FALSE(contains(r.err, "\n2026-01-01 forged line")) << r.err;
    EXPECT_TRUE(contains(r.err, "open [" + dir.path("x") + "\\n2026-01-01 forged line\\x1b]0;pwned\\x07] error: "))
        << r.err;
}

// A key shows as one "_" in every place that shows it: the command line in
// the log, the engine's log lines, the terminal.
TEST_F(LogFile, SecretsAreMaskedTheSameEverywhere) {
    write_file(dir.path("in"), e2e::random_bytes(4096, 71));
    const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    auto r = run({"if=" + dir.path("in"), "of=" + dir.path("enc") + "?alg=aes&key=" + hex}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = read_file(dir.path("qzdd.log"));
    EXPECT_FALSE(contains(log, hex.substr(0, 16))) << log;
    EXPECT_FALSE(contains(r.err, hex.substr(0, 16))) << r.err;
    EXPECT_TRUE(contains(log, "cmd=[" + dir.path("qzdd") + " if=" + dir.path("in") + " of=" + dir.path("enc") +
                                  "?alg=aes&key=_]"))
        << log;
    EXPECT_TRUE(contains(log, "out=[" + dir.path("enc") + "?alg=aes&key=_]")) << log;
    EXPECT_TRUE(contains(r.err, "out_file=[" + dir.path("enc") + "?alg=aes&key=_]")) << r.err;
    for (const std::string& text : {log, r.err}) {
        EXPECT_FALSE(contains(text, "key=*")) << text;
        EXPECT_FALSE(contains(text, "key=***")) << text;
    }

    // A bad key in a message about the key is shown the same way.
    r = run({"if=" + dir.path("enc") + "?alg=aes&key=abc", "of=" + dir.path("x")}, opt);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "open [" + dir.path("enc") + "?alg=aes&key=_] error: invalid encryption key: _ ("))
        << r.err;
}
