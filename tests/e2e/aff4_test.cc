// AFF4 containers (the "aff4" driver) through a stand-in libaff4 built with
// the tests (tests/aff4): the object's bytes are the file's bytes, and a
// file named "...bad.aff4" fails every read.

#include <gtest/gtest.h>

#include <string>

#include "e2e/run.h"

namespace {

using namespace e2e;

// Runs the copy program on AFF4 files, with the library to load named per run through the
// environment. One test compares the output with the source bytes, the other expects a nonzero
// status and a telling error text.
options with_lib(const std::string& lib) {
    options o;
    o.env = {"QZ_LIB_AFF4=" + lib};
    return o;
}

TEST(Aff4, ReadsTheObjectAtAnyRange) {
    scratch s;
    std::string data = random_bytes(300'001, 5);
    write_file(s.path("ev.AFF4"), data);
    auto r = run({"if=" + s.path("ev.AFF4"), "of=" + s.path("out"), "bs=64k"}, with_lib(QZ_TEST_AFF4_LIB));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(s.path("out")) == data);
    // The range runs past the end: 300 blocks of 999 bytes skip 299,700 of the 300,001, so the
    // single block read holds only 301 bytes.
    r = run({"if=" + s.path("ev.AFF4"), "of=" + s.path("out"), "bs=999", "skip=300", "count=1"},
            with_lib(QZ_TEST_AFF4_LIB));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(s.path("out")) == data.substr(299'700));
}

TEST(Aff4, FailuresAreReportedNotPassedOff) {
    scratch s;
    write_file(s.path("ev.aff4"), random_bytes(4096, 1));
    // Same size and seed as the file above, so only the name makes its reads fail.
    write_file(s.path("ev-bad.aff4"), random_bytes(4096, 1));
    write_file(s.path("in"), "x");
    struct failure {
        std::vector<std::string> args;
        std::string lib, text;
    };
    const std::vector<failure> cases{
        {{"if=" + s.path("ev.aff4"), "of=" + s.path("out")}, "libqzdd-test-missing.so", "libaff4 init failed"},
        {{"if=" + s.path("missing.aff4"), "of=" + s.path("out")}, QZ_TEST_AFF4_LIB, "No such file"},
        {{"if=" + s.path("ev-bad.aff4"), "of=" + s.path("out")}, QZ_TEST_AFF4_LIB, "Input/output error"},
        {{"if=" + s.path("in"), "of=" + s.path("new.aff4")}, QZ_TEST_AFF4_LIB, "Only read-only operations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = run(c.args, with_lib(c.lib));
        // Any nonzero status passes; the text ties each failure to its cause.
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.text)) << r.err;
    }
    // A refused target must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(s.path("new.aff4")));
}

}  // namespace
