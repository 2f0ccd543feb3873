// Installing like any other tool: `cmake --install` of this build tree, and
// the Debian package cpack makes of it, give working programs, manual pages
// man reads without a warning, and a service unit systemd accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/run.h"
#include "libpal/comm/version.h"

using e2e::contains;
using e2e::read_file;
using e2e::shell;

namespace fs = std::filesystem;

namespace {

// The command's standard output and error, then "rc=STATUS".
std::string sh(const std::string& cmd) { return shell("(" + cmd + ") 2>&1; echo rc=$?"); }

bool have(const std::string& tool) { return contains(shell("command -v " + tool), tool); }

// The build tree installed below a scratch prefix.
class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        auto out = sh(std::string("'") + QZ_CMAKE_COMMAND + "' --install '" + QZ_BINARY_DIR + "' --prefix " + prefix);
        ASSERT_TRUE(contains(out, "rc=0")) << out;
    }
    e2e::scratch dir;
    std::string prefix = dir.path("prefix");
};

}  // namespace

TEST_F(Installed, ProgramsPagesServiceAndSettingsUnderThePrefix) {
    for (const char* f : {"bin/qzdd", "sbin/qzsd", "share/man/man1/qzdd.1", "share/man/man8/qzsd.8",
                          "lib/systemd/system/qzsd.service", "etc/default/qzsd", "share/doc/qzdd/README.md",
                          "share/doc/qzdd/copyright"})
        EXPECT_TRUE(fs::exists(prefix + "/" + f)) << f;
    // The usage text sends its reader to the manual page, which is there.
    auto usage = sh(prefix + "/bin/qzdd nonsense");
    EXPECT_TRUE(contains(usage, "the manual: man qzdd\n")) << usage;
    EXPECT_EQ(sh(prefix + "/bin/qzdd -v"), std::string(QZ_VERSION) + "\nrc=0\n");
    EXPECT_EQ(sh(prefix + "/sbin/qzsd --version"), std::string("qzsd ") + QZ_VERSION + "\nrc=0\n");
    auto out = sh(prefix + "/sbin/qzsd --help");
    EXPECT_TRUE(contains(out, "usage: qzsd --root DIR")) << out;
    EXPECT_TRUE(contains(out, "rc=0")) << out;

    // The unit starts this install's qzsd with this install's settings.
    const std::string unit = read_file(prefix + "/lib/systemd/system/qzsd.service");
    EXPECT_TRUE(contains(unit, "\nExecStart=" + prefix + "/sbin/qzsd --root ${QZSD_ROOT} --listen ${QZSD_LISTEN} "))
        << unit;
    EXPECT_TRUE(contains(unit, "\nEnvironmentFile=" + prefix + "/etc/default/qzsd\n")) << unit;
}

TEST_F(Installed, ManualPagesFormatWithoutWarnings) {
    if (!have("man") || !have("groff")) GTEST_SKIP() << "man or groff missing (scripts/deps.sh installs them)";
    struct Case {
        const char* page;
        const char* synopsis_line;  // a line of its own, never filled or justified
    } cases[] = {
        {"share/man/man1/qzdd.1", "\n       qzdd -v\n"},
        {"share/man/man8/qzsd.8", "\n       qzsd --help | --version\n"},
    };
    for (const auto& c : cases) {
        const std::string page = prefix + "/" + c.page;
        // Warnings go to standard error; the page itself is thrown away.
        auto warnings = sh("MANWIDTH=80 man --warnings -l " + page + " 2>&1 >/dev/null");
        EXPECT_EQ(warnings, "rc=0\n") << c.page;
        auto text = shell("MANWIDTH=80 man -l " + page + " 2>/dev/null");
        EXPECT_TRUE(contains(text, c.synopsis_line)) << c.page << "\n" << text.substr(0, 400);
        EXPECT_TRUE(contains(text, "EXIT STATUS")) << c.page;
    }
}

TEST_F(Installed, ServiceUnitPassesSystemdVerify) {
    if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze missing (package systemd)";
    const std::string unit = prefix + "/lib/systemd/system/qzsd.service";
    // verify exits 0 on an unknown key or section, with a warning: any
    // output fails the test too. (--man=no: the pages are not on the
    // system's man path.)
    EXPECT_EQ(sh("systemd-analyze verify --man=no " + unit), "rc=0\n");
    const std::string text = read_file(unit);
    for (const char* key : {"ProtectSystem=strict", "ProtectHome=yes", "NoNewPrivileges=yes", "PrivateTmp=yes",
                            "ReadWritePaths=/srv/qzsd", "User=qzsd"})
        EXPECT_TRUE(contains(text, std::string("\n") + key + "\n")) << key;
}

TEST(Package, DebianPackageRunsFromAnExtractedRoot) {
    for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps"}) {
        if (!have(tool)) GTEST_SKIP() << tool << " missing";
    }
    e2e::scratch dir;
    auto out = sh(std::string("'") + QZ_CPACK_COMMAND + "' -G DEB --config '" + QZ_BINARY_DIR +
                  "/CPackConfig.cmake' -B " + dir.path("out"));
    ASSERT_TRUE(contains(out, "rc=0")) << out;
    const std::string deb = dir.path("out") + "/qzdd_" + QZ_VERSION + "_amd64.deb";
    ASSERT_TRUE(fs::exists(deb)) << out;

    // The runtime packages of every library linked or loaded (libcurl),
    // Debian 12's names; TLS is OpenSSL's alone.
    const std::string info = shell("dpkg-deb -I " + deb);
    for (const char* dep : {"libcurl4", "libssl3", "liblz4-1", "zlib1g", "libxxhash0", "libc6", "libstdc++6"})
        EXPECT_TRUE(contains(info, std::string(" ") + dep + " (>=")) << dep << "\n" << info;
    EXPECT_FALSE(contains(info, "mbed")) << info;
    EXPECT_EQ(shell("dpkg-deb -f " + deb + " Package Version"),
              std::string("Package: qzdd\nVersion: ") + QZ_VERSION + "\n");
    EXPECT_EQ(shell("dpkg-deb --ctrl-tarfile " + deb + " | tar -xO ./conffiles"), "/etc/default/qzsd\n");

    // The programs run from the unpacked tree with the system's libraries
    // only.
    const std::string root = dir.path("root");
    ASSERT_TRUE(contains(sh("dpkg -x " + deb + " " + root), "rc=0"));
    EXPECT_EQ(sh("env -u LD_LIBRARY_PATH " + root + "/usr/bin/qzdd -v"), std::string(QZ_VERSION) + "\nrc=0\n");
    EXPECT_EQ(sh("env -u LD_LIBRARY_PATH " + root + "/usr/sbin/qzsd --version"),
              std::string("qzsd ") + QZ_VERSION + "\nrc=0\n");
    EXPECT_TRUE(contains(sh("env -u LD_LIBRARY_PATH " + root + "/usr/sbin/qzsd --help"), "rc=0"));
    const std::string unit = read_file(root + "/usr/lib/systemd/system/qzsd.service");
    EXPECT_TRUE(contains(unit, "\nExecStart=/usr/sbin/qzsd ")) << unit;
    EXPECT_TRUE(contains(unit, "\nEnvironmentFile=/etc/default/qzsd\n")) << unit;
    EXPECT_TRUE(fs::exists(root + "/etc/default/qzsd"));
    // Debian's policy: compressed manual pages, the manual and a
    // machine-readable copyright file with the package's documents, and a
    // changelog. lintian finds no error (warnings are advice).
    for (const char* f : {"usr/share/man/man1/qzdd.1.gz", "usr/share/man/man8/qzsd.8.gz",
                          "usr/share/doc/qzdd/README.md", "usr/share/doc/qzdd/copyright",
                          "usr/share/doc/qzdd/changelog.gz"})
        EXPECT_TRUE(fs::exists(root + "/" + f)) << f;
    EXPECT_TRUE(read_file(root + "/usr/share/doc/qzdd/copyright")
                    .starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    if (have("lintian")) {
        auto lint = sh("lintian --fail-on error --tag-display-limit 0 " + deb);
        EXPECT_FALSE(contains(lint, "\nE: ") || lint.starts_with("E: ")) << lint;
        EXPECT_TRUE(contains(lint, "rc=0")) << lint;
    } else {
        GTEST_SKIP() << "lintian missing (scripts/deps.sh installs it)";
    }

    // apt would install it here: every dependency resolves (simulated, so
    // the machine is left as it was).
    if (have("apt-get")) {
        auto sim = sh("apt-get install -s -q " + deb);
        EXPECT_TRUE(contains(sim, "Inst qzdd ")) << sim;
        EXPECT_TRUE(contains(sim, "rc=0")) << sim;
    }
}
