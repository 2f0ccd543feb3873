/*
 * Checks that -v is accepted only alone: adding an operand gives status 1 and usage text.
 */
#include <gtest/gtest.h>

#include "e2e/run.h"

TEST(Version, DashVAloneAndMisused) {
    auto r = e2e::run({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.7.7.0\n");

    r = e2e::run({"-v", "if=x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage: qzdd"), std::string::npos);
}
