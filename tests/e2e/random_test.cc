// Pseudo-random data end to end: the random device and the random wipe give
// every run a stream of its own.
#include <gtest/gtest.h>

#include "e2e/run.h"

using e2e::read_file;
using e2e::run;
using e2e::write_file;

TEST(RandomData, TwoRunsNeverWriteTheSameBytes) {
    e2e::scratch dir;
    struct Case {
        const char* what;
        std::vector<std::string> args;  // the target is appended
        bool existing_target;           // a wipe keeps the target's size
    } cases[] = {
        {"random device", {"if=/dev/random", "bs=1M", "count=1"}, false},
        {"random wipe", {"clear_mode=100", "bs=1M"}, true},
    };
    for (const auto& c : cases) {
        std::string got[2];
        // Back to back, well inside one second: a clock-seeded generator
        // would repeat itself here.
        for (int i = 0; i < 2; ++i) {
            std::string target = dir.path("out" + std::to_string(i));
            if (c.existing_target) write_file(target, std::string(1 << 20, '\0'));
            auto args = c.args;
            args.push_back("of=" + target);
            auto r = run(args);
            ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
            got[i] = read_file(target);
            ASSERT_EQ(got[i].size(), 1u << 20) << c.what;
        }
        EXPECT_FALSE(got[0] == got[1]) << c.what;
        EXPECT_NE(got[0].substr(0, 8), got[1].substr(0, 8)) << c.what;
    }
}
