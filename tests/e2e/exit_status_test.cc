// The exit-status table of the manual, row by row: each status comes from
// the situations the table names for it.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/run.h"

using e2e::contains;
using e2e::run;
using e2e::write_file;

// Runs one command line per table row and compares only the exit status, printing the row's name
// and the error output on a mismatch. The rows run in order and share one source and one scratch
// directory, so several of them write to the same "out" file.
TEST(ExitStatus, EachRowOfTheTable) {
    e2e::scratch dir;
    const std::string src = dir.path("src");
    write_file(src, e2e::random_bytes(65536, 81));
    // Has the same length and seed as the source, so the resume row finds a target that is already
    // complete.
    write_file(dir.path("whole"), e2e::random_bytes(65536, 81));
    const std::string out = "of=" + dir.path("out");
    e2e::options fault;
    fault.env = {"QZ_BLOCK_FAULT=1"};
    e2e::options stop;
    // Copying /dev/zero to /dev/null has no end of its own, so that row finishes only through this
    // signal.
    stop.signals = {{SIGTERM, "block_size="}};
    struct Case {
        const char* row;
        std::vector<std::string> args;
        e2e::options opt;
        int status;
    } cases[] = {
        {"success", {"if=" + src, out}, {}, 0},
        {"usage error", {"if=" + src, "nonsense"}, {}, 1},
        {"a source that does not exist", {"if=" + dir.path("missing"), out}, {}, 1},
        {"a target that cannot be created", {"if=" + src, "of=/proc/version/x"}, {}, 1},
        {"a scheme without a driver", {"if=qzpx://host" + src, out}, {}, 2},
        {"a query the driver refuses", {"if=dev://umem_disk?size=bogus", out}, {}, 2},
        {"a read failure", {"if=fault://" + src + "?bad=0&code=-40", out, "bs=4k"}, fault, 3},
        {"a full target", {"if=" + src, "of=/dev/full"}, {}, 4},
        {"a read-back that differs",
         {"if=" + src, "of=fault://" + dir.path("out") + "?corrupt=3", "conv=verify"},
         fault,
         5},
        {"unreadable input filled", {"if=fault://" + src + "?bad=8&code=-250", out, "bs=4k"}, fault, 6},
        {"nothing left on resume", {"if=" + src, "of=" + dir.path("whole"), "conv=resume"}, {}, 7},
        {"a stop request", {"if=/dev/zero", "of=/dev/null"}, stop, 8},
    };
    for (const auto& c : cases) {
        auto r = run(c.args, c.opt);
        EXPECT_EQ(r.status, c.status) << c.row << "\n" << r.err;
    }
}
