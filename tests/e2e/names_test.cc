// Device names end to end: query parameters of the open, saved sessions and
// time-outs from qz_client.ini, memory disks.
#include <gtest/gtest.h>

#include "e2e/run.h"

using e2e::contains;
using e2e::count_of;
using e2e::read_file;
using e2e::run;
using e2e::write_file;

namespace {

class Names : public ::testing::Test {
protected:
    e2e::scratch dir;
    std::string data = e2e::random_bytes(16384, 31);
    void SetUp() override { write_file(dir.path("in"), data); }
};

}  // namespace

TEST_F(Names, QueryParametersOfTheOpen) {
    struct Case {
        std::string in;
        std::string expect_out;
        const char* desc;
    } cases[] = {
        {dir.path("in") + "?sector_size=4096", data, "sector_size: 4096"},
        // The window starts 4 sectors in.
        {dir.path("in") + "?sector_off=4", data.substr(2048), "size: 14336"},
        {dir.path("in") + "?sector_size=4096&sector_off=1", data.substr(4096), "sector_size: 4096"},
        {dir.path("in") + "?flags=readonly,direct&read_timeout=30", data, "size: 16384"},
    };
    for (const auto& c : cases) {
        auto r = run({"if=" + c.in, "of=" + dir.path("out"), "bs=4k"});
        ASSERT_EQ(r.status, 0) << c.in << "\n" << r.err;
        EXPECT_EQ(read_file(dir.path("out")), c.expect_out) << c.in;
        EXPECT_TRUE(contains(r.err, c.desc)) << c.in << "\n" << r.err;
    }
}

TEST_F(Names, OpenFailuresNameTheProblem) {
    struct Case {
        std::string in;
        int status;
        const char* err;
    } cases[] = {
        {dir.path("in") + "?sector_size=abc", 2, "sector_size"},
        {dir.path("in") + "?sector_off=999", 2, ">= 16384"},
        // A cipher name that does not exist; its key is never shown.
        {dir.path("in") + "?alg=aes256&key=00112233", 2, "Unsupported encryption algorithm: aes256"},
        {"///nosuchsession/x", 2, ""},
    };
    for (const auto& c : cases) {
        auto r = run({"if=" + c.in, "of=" + dir.path("out")});
        EXPECT_EQ(r.status, c.status) << c.in << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << c.in << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "00112233")) << "a key must never be shown";
    }
}

TEST_F(Names, SavedSessionsAndTimeoutsFromTheClientSettings) {
    write_file(dir.path("qz_client.ini"),
               "[conf]\nread_timeout = 40\n\n[session/here]\nprot = loc\n\n[session/far]\nprot = qzp\nip = "
               "127.0.0.1\nport = 1\nuser = u\npwd = secretpw\n");
    e2e::options o;
    o.env = {"QZ_ENV_CONF_DIR=" + dir.dir.string(), "QZ_SH_DBG=1"};
    auto r = run({"if=///here" + dir.path("in"), "of=" + dir.path("out"), "bs=4k"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path("out")), data);
    // The settings' time-out and the defaults reach the expanded name.
    EXPECT_TRUE(contains(r.err, "read_timeout=40")) << r.err;
    EXPECT_TRUE(contains(r.err, "connect_timeout=6")) << r.err;

    // A remote session expands; with no server on its port it fails to open,
    // and its password never shows.
    r = run({"if=///far/disk.raw", "of=" + dir.path("out2")}, o);
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(contains(r.err, "secretpw")) << r.err;
}

TEST_F(Names, MemoryDisks) {
    // A fixed-size target that is larger than the data takes all of it.
    auto r = run({"if=" + dir.path("in"), "of=dev://umem_disk?size=32k", "bs=4k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "16384 bytes (16.0K) copied")) << r.err;

    r = run({"if=" + dir.path("in"), "of=dev://umem_disk?size=16k", "bs=4k"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Pages never written read as zeros; a percentage of memory is accepted.
    r = run({"if=dev://umem_disk?size=1%", "of=/dev/null", "bs=1M", "count=4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "in type=[")) << r.err;
    r = run({"if=dev://umem_disk?size=bogus", "of=/dev/null"});
    EXPECT_EQ(r.status, 2) << r.err;
}

TEST_F(Names, SchemesWithoutADriverAreRefusedAndWriteNothing) {
    // The path part of every name is a file of the scratch directory, which
    // a fall-back to the file driver would create or read.
    const std::string local = dir.path("target");
    write_file(dir.path("qz_client.ini"), "[session/far]\nprot = qzp\nip = 127.0.0.1\nport = 1\n");
    e2e::options o;
    o.env = {"QZ_ENV_CONF_DIR=" + dir.dir.string()};
    // Every scheme here has its driver now; none may fall back to the file
    // driver. The URL driver is read-only and refuses a target; the remote
    // driver finds no server; an unknown scheme has no driver at all.
    struct Case {
        std::string name;
        const char* says;  // in the message of a refused target; null: the remote driver's own
    } cases[] = {
        {"qzp://host" + local, nullptr},
        {"qzps://host:7000" + local, nullptr},
        {"///far" + local, nullptr},  // a saved session of protocol qzp
        {"http://host" + local, "error: Only read-only operations are supported"},
        {"https://host" + local + "?vol_idx=1", "error: Only read-only operations are supported"},
        {"ftp://host" + local, "error: Only read-only operations are supported"},
        {"qzpx://host" + local, "error: no driver for scheme qzpx"},
    };
    for (const auto& c : cases) {
        auto r = run({"if=" + dir.path("in"), "of=" + c.name}, o);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        if (c.says != nullptr) {
            EXPECT_TRUE(contains(r.err, c.says)) << c.name << "\n" << r.err;
        }
        EXPECT_FALSE(std::filesystem::exists(local)) << c.name;

        // As a source: a local file of that path must not be read either.
        write_file(local, data);
        r = run({"if=" + c.name, "of=" + dir.path("out")}, o);
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path("out"))) << c.name;
        std::filesystem::remove(local);
    }
}
