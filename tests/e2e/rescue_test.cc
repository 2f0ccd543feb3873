// Rescues with map=: the passes over a fault device with scattered bad
// sectors, GNU ddrescue and ddrescuelog as the map's oracles in both
// directions, a run killed with SIGKILL and resumed, weak sectors read on a
// later pass or run, and the refusals that come before anything is written.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "e2e/qzsd_server.h"
#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::run;
using e2e::shell;
using e2e::write_file;

namespace {

constexpr int64_t kSector = 512;

// The data lines of a map ("pos size status" in ddrescue's layout), without
// the comments and the status line.
std::string map_areas(const std::string& path) {
    std::string text = read_file(path), out;
    bool status_seen = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        if (!status_seen) {
            status_seen = true;
            continue;
        }
        out += line + "\n";
    }
    return out;
}

std::string hex8(int64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%08llX", static_cast<unsigned long long>(v));
    return b;
}

struct range {
    int64_t first, last;  // sectors, inclusive
};

// The map a finished rescue of `size` bytes with these bad sectors has.
std::string expected_areas(int64_t size, const std::vector<range>& bad) {
    std::string out;
    int64_t at = 0;
    for (const range& r : bad) {
        if (r.first * kSector > at) out += hex8(at) + "  " + hex8(r.first * kSector - at) + "  +\n";
        out += hex8(r.first * kSector) + "  " + hex8((r.last - r.first + 1) * kSector) + "  -\n";
        at = (r.last + 1) * kSector;
    }
    if (at < size) out += hex8(at) + "  " + hex8(size - at) + "  +\n";
    return out;
}

std::string bad_query(const std::vector<range>& bad) {
    std::string q;
    for (const range& r : bad)
        q += (q.empty() ? "" : ",") + std::to_string(r.first) + (r.first == r.last ? "" : "-" + std::to_string(r.last));
    return q;
}

class Rescue : public ::testing::Test {
protected:
    e2e::scratch dir;
    e2e::options fault;
    // 2 MiB; bad ranges at a block's start, inside one, across a boundary
    // of 64 KiB blocks, a single sector, and the very last sectors.
    std::string data = e2e::random_bytes(2 << 20, 7);
    std::vector<range> bad = {{0, 3}, {300, 340}, {1020, 1030}, {2049, 2049}, {4094, 4095}};

    void SetUp() override {
        write_file(dir.path("disk"), data);
        fault.env = {"QZ_BLOCK_FAULT=1"};
    }
    std::string src(const std::string& extra = "") {
        return "if=fault://" + dir.path("disk") + "?bad=" + bad_query(bad) + extra;
    }
    // The source with `fill` over the bad sectors: what the target must hold.
    std::string filled(const std::string& unit32) {
        std::string expect = data;
        for (const range& r : bad)
            for (int64_t off = r.first * kSector; off < (r.last + 1) * kSector; off += 32)
                expect.replace(static_cast<std::size_t>(off), 32, unit32);
        return expect;
    }
};

}  // namespace

TEST_F(Rescue, ScatteredBadSectorsEndAsTheOnlyBadAreas) {
    const std::string map = dir.path("disk.map"), wlog = dir.path("wlog");
    auto r = run({src(), "of=fault://" + dir.path("out") + "?wlog=" + wlog, "map=" + map, "bs=64k",
                  "bad_fill_str=BAD!"},
                 fault);
    // Every pass has run and bad sectors remain: the status of filled reads.
    ASSERT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(map_areas(map), expected_areas(static_cast<int64_t>(data.size()), bad));
    EXPECT_EQ(read_file(dir.path("out")), filled("BAD!" + std::string(28, '\0')));
    // Good areas first: the first block fails, the copy skips the next one
    // (and, the third failing too, twice as much), writes the good blocks
    // further on, and comes back for the skipped ones later.
    std::istringstream writes(read_file(wlog));
    int64_t off = 0, len = 0, first = -1, n = 0, at_64k = -1;
    for (; writes >> off >> len; ++n) {
        if (first < 0) first = off;
        if (off == 65536 && at_64k < 0) at_64k = n;
    }
    EXPECT_EQ(first, 327680);
    EXPECT_GT(at_64k, 20);
    int64_t bad_bytes = 0;
    for (const range& b : bad) bad_bytes += (b.last - b.first + 1) * kSector;
    EXPECT_TRUE(contains(r.err, "bad " + std::to_string(bad_bytes) + " (")) << r.err;
    EXPECT_TRUE(contains(r.err, "in 5 area(s), non-tried 0, non-trimmed 0, non-scraped 0; pass: finished")) << r.err;
    for (const char* pass : {"map=: copy pass 1", "map=: trim pass 1", "map=: scrape pass 1"})
        EXPECT_TRUE(contains(r.err, pass)) << r.err;

    // GNU ddrescuelog reads the map and agrees: its totals, and the bad
    // sectors one by one.
    const std::string totals = shell("ddrescuelog -t " + map + " 2>&1; echo rc=$?");
    EXPECT_TRUE(contains(totals, "rc=0")) << totals;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(totals, m, std::regex(R"(bad-sector:\s+(\d+) B,\s+in\s+(\d+) area)"))) << totals;
    EXPECT_EQ(m[1].str(), std::to_string(bad_bytes));
    EXPECT_EQ(m[2].str(), "5");
    EXPECT_TRUE(std::regex_search(totals, std::regex(R"(non-tried:\s+0 B)"))) << totals;
    std::string sectors;
    for (const range& b : bad)
        for (int64_t s = b.first; s <= b.last; ++s) sectors += std::to_string(s) + "\n";
    EXPECT_EQ(shell("ddrescuelog -b512 -l- " + map), sectors);

    // status=json carries the same totals.
    auto j = run({src(), "of=" + dir.path("out2"), "map=" + dir.path("j.map"), "bs=64k", "status=json"}, fault);
    ASSERT_EQ(j.status, 6) << j.err;
    EXPECT_TRUE(contains(j.err, "\"map\":{\"file\":\"" + dir.path("j.map") + "\",\"size\":2097152,\"rescued\":" +
                                    std::to_string(data.size() - bad_bytes) + ",\"bad\":" + std::to_string(bad_bytes) +
                                    ",\"bad_areas\":5,\"non_tried\":0,\"non_trimmed\":0,\"non_scraped\":0,"
                                    "\"pass\":\"finished\"")) << j.err;
    EXPECT_EQ(read_file(dir.path("out2")), filled(std::string(32, '\0')));
}

TEST_F(Rescue, WeakSectorsAreRescuedOnALaterPassOrRun) {
    const std::string md5 = shell("md5sum " + dir.path("disk")).substr(0, 32);
    // heal=2: a sector works once two transfers have failed on it, which the
    // copy and the scrape passes have done: the first retry pass reads it.
    auto r = run({src("&heal=2"), "of=" + dir.path("a"), "map=" + dir.path("a.map"), "bs=64k", "retry_passes=1",
                  "status=md5"},
                 fault);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "map=: retry pass 1")) << r.err;
    EXPECT_EQ(map_areas(dir.path("a.map")), expected_areas(static_cast<int64_t>(data.size()), {}));
    EXPECT_TRUE(read_file(dir.path("a")) == data);
    EXPECT_TRUE(contains(r.out, "MD5: " + md5)) << r.out;

    // A first run leaves the bad sectors; the digest is withheld with the
    // reason. A second run of the readable source without retry passes has
    // nothing to read; with one it rescues them all.
    const std::string map = dir.path("b.map");
    const std::string log = "hash_log=" + dir.path("b.md5");
    r = run({src(), "of=" + dir.path("b"), "map=" + map, "bs=64k", "status=md5", log}, fault);
    ASSERT_EQ(r.status, 6) << r.err;
    EXPECT_FALSE(contains(r.out, "MD5")) << r.out;
    EXPECT_TRUE(contains(r.err, "map=: no digest: ")) << r.err;
    EXPECT_EQ(read_file(dir.path("b.md5")), "");
    for (const char* passes : {"0", "1"}) {
        r = run({"if=" + dir.path("disk"), "of=" + dir.path("b"), "map=" + map, "bs=64k", "status=md5", log,
                 std::string("retry_passes=") + passes});
        if (std::string(passes) == "0") {
            EXPECT_EQ(r.status, 6) << r.err;
            EXPECT_TRUE(contains(r.err, "map=: continuing the rescue")) << r.err;
            EXPECT_TRUE(read_file(dir.path("b")) == filled(std::string(32, '\0')));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir.path("b")) == data);
        EXPECT_TRUE(contains(r.out, "MD5: " + md5)) << r.out;
        // The digest is of the whole finished target: md5sum -c agrees.
        EXPECT_EQ(shell("md5sum -c " + dir.path("b.md5") + " 2>&1"), dir.path("b") + ": OK\n");
        // Only the bad sectors were read and written: they are the bytes.
        int64_t bad_bytes = 0;
        for (const range& b : bad) bad_bytes += (b.last - b.first + 1) * kSector;
        EXPECT_TRUE(contains(r.err, std::to_string(bad_bytes) + " bytes (")) << r.err;
    }
}

TEST_F(Rescue, KilledRunResumesToTheSameTargetAndMap) {
    // A wide bad range keeps the sector passes busy long enough for a kill.
    bad[1] = {300, 700};
    // The uninterrupted rescue is the reference.
    auto ref = run({src(), "of=" + dir.path("ref"), "map=" + dir.path("ref.map"), "bs=64k"}, fault);
    ASSERT_EQ(ref.status, 6) << ref.err;
    // SIGKILL in each pass; map_interval=0 saves after every step, so the
    // map on disk changes all the time the kill may land (and the passes
    // take long enough for the signal to arrive). SIGINT and SIGTERM stop
    // the job, which saves the map on its way out (exit status 8).
    struct Case {
        int sig;
        const char* when;
    } cases[] = {
        {SIGKILL, "map=: copy pass 1"},
        {SIGKILL, "map=: trim pass 1"},
        {SIGKILL, "map=: scrape pass 1"},
        {SIGINT, "map=: trim pass 1"},
        {SIGTERM, "map=: scrape pass 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + " at " + c.when);
        const std::string out = dir.path("out"), map = dir.path("out.map");
        std::filesystem::remove(out);
        std::filesystem::remove(map);
        e2e::options o = fault;
        o.signals = {{c.sig, c.when}};
        auto k = run({src(), "of=" + out, "map=" + map, "bs=64k", "map_interval=0"}, o);
        if (c.sig == SIGKILL) {
            EXPECT_EQ(k.status, 128 + SIGKILL) << k.err;
        } else {
            EXPECT_EQ(k.status, 8) << k.err;
            EXPECT_TRUE(std::filesystem::exists(map)) << k.err;
            EXPECT_TRUE(contains(k.err, "map [" + map + "]: rescued ")) << k.err;
        }
        // What the killed run's map calls finished is in the target.
        if (std::filesystem::exists(map)) {
            const std::string got = read_file(out);
            for (const std::string& line : {map_areas(map)}) {
                std::istringstream in(line);
                std::string pos, size, status;
                while (in >> pos >> size >> status) {
                    if (status != "+") continue;
                    const auto p = static_cast<std::size_t>(std::stoll(pos, nullptr, 16));
                    const auto n = static_cast<std::size_t>(std::stoll(size, nullptr, 16));
                    ASSERT_GE(got.size(), p + n) << pos;
                    EXPECT_TRUE(got.compare(p, n, data, p, n) == 0) << "finished area at " << pos;
                }
            }
        }
        auto r = run({src(), "of=" + out, "map=" + map, "bs=64k"}, fault);
        ASSERT_EQ(r.status, 6) << r.err;
        EXPECT_EQ(map_areas(map), map_areas(dir.path("ref.map")));
        EXPECT_TRUE(read_file(out) == read_file(dir.path("ref")));
    }
}

TEST_F(Rescue, GnuDdrescueAndQzddContinueEachOthersMaps) {
    // qzdd's map, with bad areas, handed to ddrescue on the readable source:
    // its retry pass completes the target.
    const std::string map = dir.path("q.map"), out = dir.path("q");
    ASSERT_EQ(run({src(), "of=" + out, "map=" + map, "bs=64k"}, fault).status, 6);
    const std::string dr = shell("ddrescue -r1 " + dir.path("disk") + " " + out + " " + map + " 2>&1; echo rc=$?");
    EXPECT_TRUE(contains(dr, "rc=0")) << dr;
    EXPECT_TRUE(read_file(out) == data);
    EXPECT_EQ(map_areas(map), expected_areas(static_cast<int64_t>(data.size()), {}));

    // ddrescue stopped part way (-s): qzdd takes its map and reads only the
    // rest. A marker in the finished part shows it is never written again.
    const std::string dmap = dir.path("d.map"), dout = dir.path("d");
    const std::string stop = shell("ddrescue -s 700000 " + dir.path("disk") + " " + dout + " " + dmap + " 2>&1; echo rc=$?");
    ASSERT_TRUE(contains(stop, "rc=0")) << stop;
    std::string partial = read_file(dout);
    ASSERT_EQ(partial.size(), 700000u);
    partial.replace(4096, 8, "MARKER!!");
    write_file(dout, partial);
    const std::string wlog = dir.path("wlog");
    auto r = run({"if=" + dir.path("disk"), "of=fault://" + dout + "?wlog=" + wlog, "map=" + dmap, "bs=64k"}, fault);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expect = data;
    expect.replace(4096, 8, "MARKER!!");
    EXPECT_TRUE(read_file(dout) == expect);
    std::istringstream writes(read_file(wlog));
    int64_t off = 0, len = 0, lowest = INT64_MAX, total = 0;
    while (writes >> off >> len) {
        lowest = std::min(lowest, off);
        total += len;
    }
    EXPECT_EQ(lowest, 700000);
    EXPECT_EQ(total, static_cast<int64_t>(data.size()) - 700000);
    EXPECT_EQ(map_areas(dmap), expected_areas(static_cast<int64_t>(data.size()), {}));
    EXPECT_TRUE(contains(shell("ddrescuelog -D " + dmap + "; echo rc=$?"), "rc=0"));
}

TEST_F(Rescue, RefusesBeforeAnythingIsWritten) {
    const std::string map = dir.path("m.map"), out = dir.path("out");
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    const std::string good_map = "# a map of another disk\n0 + 1\n0 0x1000 +\n";
    struct Case {
        std::vector<std::string> args;
        std::string map_text;  // empty: no map file
        std::string message;
    } cases[] = {
        {{"if=" + dir.path("disk"), "of=" + out}, "0 ? 1\n0 0x200000 +\n0x1000 4 -\n",
         "line 3: block at 0x00001000 does not start where the one before ends (0x00200000)"},
        {{"if=" + dir.path("disk"), "of=" + out}, "not a map\n", "line 1: current_pos [not] is not a number"},
        {{"if=" + dir.path("disk"), "of=" + out}, good_map,
         "it covers 4096 bytes (0x1000), the source [" + dir.path("disk") + "] has 2097152"},
        {{"if=" + dir.path("disk")}, "", "standard output cannot be"},
        {{"if=" + dir.path("disk"), "of=" + dir.path("fifo")}, "", "is a pipe or character device"},
        {{"if=" + dir.path("disk"), "of=" + dir.path("out.qzz")}, "", "is a compressed image"},
        {{"if=" + dir.path("disk"), "of=" + dir.path("out.vmdk")}, "", "map= writes its areas in any order"},
        {{"if=" + dir.path("disk"), "of=" + out, "skip=1"}, "", "skip= is not taken with map="},
        {{"if=" + dir.path("disk"), "of=" + out, "conv=resume"}, "", "conv=resume is not taken with map="},
        {{"if=" + dir.path("disk"), "hash_mode=md5"}, "", "a rescue map belongs to a copy"},
        {{"if=" + dir.path("disk"), "of=" + dir.path("x/../m.map")}, "", "names the target: the map needs a file of its own"},
        {{"if=" + dir.path("disk"), "of=" + out, "bs=1000"}, "", "bs=1000 is not a multiple of the source's sector size"},
        {{"if=/dev/stdin", "of=" + out}, "", "is a stream without a size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::filesystem::remove(out);
        std::filesystem::remove(map);
        if (!c.map_text.empty()) write_file(map, c.map_text);
        std::vector<std::string> args = c.args;
        args.push_back("map=" + map);
        e2e::options o;
        o.input = "data from a pipe";
        auto r = run(args, o);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, "othing was written")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
        for (const char* other : {"out.qzz", "out.vmdk"}) EXPECT_FALSE(std::filesystem::exists(dir.path(other)));
        if (c.map_text.empty())
            EXPECT_FALSE(std::filesystem::exists(map));
        else
            EXPECT_EQ(read_file(map), c.map_text);
    }
    // A map that cannot be saved stops the rescue before the first write.
    auto r = run({"if=" + dir.path("disk"), "of=" + out, "map=" + dir.path("no/such/folder.map")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "cannot save: create [" + dir.path("no/such/folder.map.new") + "]")) << r.err;
    EXPECT_EQ(read_file(out), "");
    // The operands' own numbers.
    for (const char* arg : {"map_interval=-1", "retry_passes=x", "map="}) {
        std::filesystem::remove(out);
        r = run({"if=" + dir.path("disk"), "of=" + out, arg});
        EXPECT_EQ(r.status, 1) << arg << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << arg;
    }
}

TEST_F(Rescue, RemoteSourceAndTargetThroughQzsd) {
    e2e::qzsd_server srv(dir);
    ASSERT_TRUE(srv.start()) << srv.err();
    // First run: the damaged local disk into a file on the server.
    const std::string map = dir.path("r.map"), target = srv.url("/rescued.img");
    auto r = run({src(), "of=" + target, "map=" + map, "bs=64k"}, fault);
    ASSERT_EQ(r.status, 6) << r.err;
    EXPECT_TRUE(read_file(srv.root("rescued.img")) == filled(std::string(32, '\0')));
    // Second run: a readable copy of the disk on the server as the source;
    // the retry pass reads the bad sectors from there into the same target.
    write_file(srv.root("disk.img"), data);
    r = run({"if=" + srv.url("/disk.img"), "of=" + target, "map=" + map, "bs=64k", "retry_passes=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(srv.root("rescued.img")) == data);
    EXPECT_EQ(map_areas(map), expected_areas(static_cast<int64_t>(data.size()), {}));
}
