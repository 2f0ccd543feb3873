// The runner itself (run.h): a child past its deadline is ended and fails
// the test instead of hanging it, whatever it does with its outputs and
// with SIGTERM.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>

#include "e2e/run.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

TEST(Runner, RunawayQzddIsEndedAtItsDeadline) {
    // A copy from an endless source without count= never ends by itself.
    e2e::options o;
    o.deadline = 1s;
    e2e::result r;
    const auto t0 = clock_type::now();
    EXPECT_NONFATAL_FAILURE(r = e2e::run({"if=/dev/zero", "of=/dev/null", "bs=64k"}, o), "timed out after 1 s");
    EXPECT_TRUE(r.timed_out);
    EXPECT_NE(r.status, 0);
    EXPECT_LT(seconds_since(t0), 1 + 2 + 5.0);
}

TEST(Runner, ChildIgnoringTermIsKilledAfterTheGrace) {
    struct Case {
        const char* what;
        std::string script;
    } cases[] = {
        {"outputs open", "trap '' TERM; echo up; exec sleep 60"},
        // Outputs closed, process still there: the old runner sat in
        // waitpid for as long as the child lived.
        {"outputs closed", "trap '' TERM; echo up; exec sleep 60 >&- 2>&-"},
    };
    for (const auto& c : cases) {
        e2e::options o;
        o.deadline = 500ms;
        e2e::result r;
        const auto t0 = clock_type::now();
        EXPECT_NONFATAL_FAILURE(r = e2e::run_program("/bin/sh", {"-c", c.script}, o), "killed (SIGKILL)");
        const double took = seconds_since(t0);
        EXPECT_TRUE(r.timed_out) << c.what;
        EXPECT_EQ(r.status, 128 + SIGKILL) << c.what;
        EXPECT_EQ(r.out, "up\n") << c.what;
        EXPECT_GE(took, 0.5 + 2 - 0.1) << c.what;
        EXPECT_LT(took, 0.5 + 2 + 5.0) << c.what;
    }
}

TEST(Runner, ChildOutlivingItsOutputsIsWaitedFor) {
    // Quiet for a while after closing its outputs, then a status of its own.
    e2e::options o;
    o.deadline = 30s;
    auto r = e2e::run_program("/bin/sh", {"-c", "echo out; echo err >&2; exec >&- 2>&-; sleep 1; exit 3"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Runner, SanitizerStatusesFailEvenWhereAFailureIsExpected) {
    // A test that only checks "not 0" would pass a sanitizer report.
    for (auto [status, name] : {std::pair{86, "LeakSanitizer"}, std::pair{87, "UndefinedBehaviorSanitizer"},
                                std::pair{88, "ThreadSanitizer"}}) {
        e2e::result r;
        EXPECT_NONFATAL_FAILURE(r = e2e::run_program("/bin/sh", {"-c", "exit " + std::to_string(status)}),
                                std::string(name) + " report");
        EXPECT_EQ(r.status, status);
    }
    EXPECT_EQ(e2e::run_program("/bin/sh", {"-c", "exit 85"}).status, 85);
}

}  // namespace
