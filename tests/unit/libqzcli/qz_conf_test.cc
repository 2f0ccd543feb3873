#include "libqzcli/qz_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libqzcli/conf_client.h"

namespace {

const std::string kData = std::string(QZ_TEST_DATA) + "/qzcli";

// Records every log line, whatever its tag, so that tests can check that no
// secret reaches the log.
struct log_capture : qztest::log_capture {
    log_capture() : qztest::log_capture(LOG2_VERB) {}
};

// Every test starts unlocated, in an empty working directory of its own,
// without the settings variables of the calling shell; the working directory
// and the variables are put back afterwards.
class QzConf : public ::testing::Test {
protected:
    static constexpr const char* kVars[] = {"QZ_ENV_CONF_DIR", "QZ_PROXY_FILE", "QZ_CACHE", "QZ_CA_FILE"};

    void SetUp() override {
        for (const char* v : kVars) {
            const char* val = std::getenv(v);
            saved_env_.emplace_back(val ? std::optional<std::string>(val) : std::nullopt);
            unsetenv(v);
        }
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        char tmpl[] = "/tmp/qz_cli_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        qz_conf_forget();
    }
    void TearDown() override {
        qz_conf_forget();
        EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
        for (std::size_t i = 0; i < std::size(kVars); ++i) {
            if (saved_env_[i])
                setenv(kVars[i], saved_env_[i]->c_str(), 1);
            else
                unsetenv(kVars[i]);
        }
        const std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    void mkdir_p(const std::string& rel) const {
        const std::string cmd = "mkdir -p '" + path(rel) + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Writes <dir>/qz_client.ini (dir relative to the test directory).
    std::string write_ini(const std::string& rel_dir, const std::string& text) const {
        mkdir_p(rel_dir);
        const std::string p = path(rel_dir) + "/qz_client.ini";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Locates from scratch with QZ_ENV_CONF_DIR set to dir.
    static int locate_in(const std::string& dir) {
        setenv("QZ_ENV_CONF_DIR", dir.c_str(), 1);
        qz_conf_forget();
        return qz_conf_locate();
    }
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "<unset>";
    }

    std::string dir_;
    std::string saved_cwd_;
    std::vector<std::optional<std::string>> saved_env_;
};

struct expanded {
    int rc;
    std::string text;  // the name, or the error message
};

expanded expand(const std::string& name) {
    std::vector<char> out(URL_BUF_SIZE, '\x7f');
    vperror err;
    const int rc = qz_conf_expand_name(name, out, &err);
    return {rc, rc == 0 ? std::string(out.data()) : std::string(vperror_text(&err))};
}

std::string with_timeouts(const std::string& name) {
    std::vector<char> buf(URL_BUF_SIZE);
    std::copy(name.begin(), name.end(), buf.begin());
    if (qz_conf_add_timeouts(buf) != 0) return "<failed>";
    return buf.data();
}

std::string cache_dir() {
    std::vector<char> buf(QZ_CONF_PATH_MAX + 1, 'x');
    EXPECT_EQ(qz_conf_get_str("cache_dir", buf), 0);
    return buf.data();
}

}  // namespace

TEST_F(QzConf, LocateOrder) {
    write_ini("env", "[conf]\n");
    write_ini("cwd", "[conf]\n");
    ASSERT_EQ(chdir(path("cwd").c_str()), 0);

    // The variable's directory wins; a trailing "/" is not doubled.
    EXPECT_EQ(locate_in(path("env") + "/"), 0);
    EXPECT_EQ(qz_conf_client_path(), path("env") + "/qz_client.ini");
    EXPECT_EQ(qz_conf_proxy_path(), path("env") + "/qz_proxy.ini");
    EXPECT_EQ(env("QZ_PROXY_FILE"), path("env") + "/qz_proxy.ini");

    // Located once: a changed variable is not looked at again.
    setenv("QZ_ENV_CONF_DIR", path("cwd").c_str(), 1);
    EXPECT_EQ(qz_conf_locate(), 0);
    EXPECT_EQ(qz_conf_client_path(), path("env") + "/qz_client.ini");

    // An empty variable is ignored: the working directory is next.
    EXPECT_EQ(locate_in(""), 0);
    EXPECT_EQ(qz_conf_client_path(), path("cwd") + "/qz_client.ini");

    // So is a directory without the file.
    mkdir_p("none");
    EXPECT_EQ(locate_in(path("none")), 0);
    EXPECT_EQ(qz_conf_client_path(), path("cwd") + "/qz_client.ini");

    // A directory called qz_client.ini does not qualify.
    mkdir_p("fake/qz_client.ini");
    EXPECT_EQ(locate_in(path("fake")), 0);
    EXPECT_EQ(qz_conf_client_path(), path("cwd") + "/qz_client.ini");
}

TEST_F(QzConf, NothingLocatedFallsBackToDefaults) {
    setenv("QZ_PROXY_FILE", "/earlier/value", 1);
    EXPECT_EQ(locate_in(path("missing")), -1);
    EXPECT_EQ(qz_conf_client_path(), "");
    EXPECT_EQ(env("QZ_PROXY_FILE"), "/earlier/value");
    EXPECT_EQ(cache_dir(), "");
    EXPECT_EQ(with_timeouts("qzp://h/x"), "qzp://h/x?connect_timeout=6&read_timeout=15&write_timeout=8");
    const expanded e = expand("///lab/x");
    EXPECT_EQ(e.rc, -1);
    EXPECT_EQ(e.text, "conf_load [] failed");
    // Plain names do not need the file.
    EXPECT_EQ(expand("/dev/ada0").text, "/dev/ada0");

    // A later call searches again and finds a file that appeared since.
    write_ini("late", "[conf]\n");
    setenv("QZ_ENV_CONF_DIR", path("late").c_str(), 1);
    EXPECT_EQ(qz_conf_locate(), 0);
    EXPECT_EQ(qz_conf_client_path(), path("late") + "/qz_client.ini");
}

TEST_F(QzConf, CacheDirectory) {
    write_ini("c", "[conf]\ncache_dir = \" C:\\qz\\\\cache \"\n");
    EXPECT_EQ(locate_in(path("c")), 0);
    EXPECT_EQ(env("QZ_CACHE"), "C:/qz/cache");

    // A set variable wins unchanged, even when empty.
    setenv("QZ_CACHE", "", 1);
    EXPECT_EQ(cache_dir(), "");
    EXPECT_EQ(locate_in(path("c")), 0);
    EXPECT_EQ(env("QZ_CACHE"), "");
    setenv("QZ_CACHE", " //raw\\\\ ", 1);
    EXPECT_EQ(cache_dir(), " //raw\\\\ ");

    // Without cache_dir the variable is left alone.
    unsetenv("QZ_CACHE");
    write_ini("n", "[conf]\n");
    EXPECT_EQ(locate_in(path("n")), 0);
    EXPECT_EQ(env("QZ_CACHE"), "<unset>");
}

TEST_F(QzConf, TrustStoreFile) {
    struct Case {
        const char* ca_file;  // null: no key
        const char* preset;   // QZ_CA_FILE before locating; null: unset
        std::string want;
    } cases[] = {
        {"certs/ca.pem", nullptr, path("t") + "/certs/ca.pem"},
        {" /etc/qz/ca.pem ", nullptr, "/etc/qz/ca.pem"},
        {"certs\\ca.pem", "", path("t") + "/certs/ca.pem"},
        {"certs/ca.pem", "/mine.pem", "/mine.pem"},
        {nullptr, nullptr, "<unset>"},
        {"", nullptr, "<unset>"},
    };
    for (const auto& c : cases) {
        if (c.preset != nullptr)
            setenv("QZ_CA_FILE", c.preset, 1);
        else
            unsetenv("QZ_CA_FILE");
        write_ini("t", c.ca_file != nullptr ? "[conf]\nca_file = " + std::string(c.ca_file) + "\n" : "[conf]\n");
        EXPECT_EQ(locate_in(path("t")), 0);
        EXPECT_EQ(env("QZ_CA_FILE"), c.want) << (c.ca_file ? c.ca_file : "(none)");
    }
}

TEST_F(QzConf, ValuesAreNormalisedAsPaths) {
    const std::string ini = write_ini("p", "");
    ASSERT_EQ(locate_in(path("p")), 0);
    const struct {
        const char* value;  // as written after "k = "
        const char* want;
    } cases[] = {
        {"/var/cache", "/var/cache"},
        {"  /var//cache/ ", "/var/cache/"},
        {"\\\\srv\\share\\\\dir", "/srv/share/dir"},
        {"////", "/"},
        {"/\\/", "/"},
        {"file:///var//qz", "/var/qz"},
        {"file://rel/dir", "rel/dir"},
        {"x/file:///y", "x/file:/y"},
        {"\"\"", ""},
    };
    for (const auto& c : cases) {
        std::ofstream(ini, std::ios::binary) << "[conf]\nk = " << c.value << "\n";
        std::vector<char> buf(QZ_CONF_PATH_MAX + 1);
        EXPECT_EQ(qz_conf_get_str("k", buf), 0) << c.value;
        EXPECT_STREQ(buf.data(), c.want) << c.value;
    }
    std::vector<char> buf(64);
    EXPECT_EQ(qz_conf_get_str("missing", buf), 0);
    EXPECT_STREQ(buf.data(), "");

    // A value that does not fit is refused rather than cut.
    std::ofstream(ini, std::ios::binary) << "[conf]\nk = /a/rather/long/directory\n";
    std::vector<char> small(8, 'x');
    EXPECT_EQ(qz_conf_get_str("k", small), -1);
    EXPECT_STREQ(small.data(), "");
}

TEST_F(QzConf, TimeoutsAddedUnlessPresent) {
    ASSERT_EQ(locate_in(kData), 0);  // connect 3, read 30, write missing
    const struct {
        const char* name;
        const char* want;
    } cases[] = {
        {"qzp://h/x", "qzp://h/x?connect_timeout=3&read_timeout=30&write_timeout=8"},
        {"/tmp/a.img?sector_size=4096",
         "/tmp/a.img?sector_size=4096&connect_timeout=3&read_timeout=30&write_timeout=8"},
        {"qzp://h/x?read_timeout=2&connect_timeout=1",
         "qzp://h/x?read_timeout=2&connect_timeout=1&write_timeout=8"},
        {"qzp://h/x?connect_timeout=1&read_timeout=2&write_timeout=4",
         "qzp://h/x?connect_timeout=1&read_timeout=2&write_timeout=4"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_timeouts(c.name), c.want) << c.name;

    // Too small for the result: refused, name unchanged, the reason recorded.
    std::vector<char> buf(32, '\0');
    const std::string name = "qzp://h/x";
    std::copy(name.begin(), name.end(), buf.begin());
    vperror err;
    EXPECT_EQ(qz_conf_add_timeouts(buf, &err), -1);
    EXPECT_STREQ(buf.data(), "qzp://h/x");
    EXPECT_NE(std::string(vperror_text(&err)).find("no room"), std::string::npos);
}

namespace {

// The README's example settings file, as a user would copy it: the indented
// block after the marker line, without its indentation. Empty when the
// marker is gone.
std::string readme_example(const std::string& marker) {
    std::ifstream readme(std::string(QZ_TEST_DATA) + "/../../README.md");
    std::string line, text;
    bool found = false, started = false;
    while (std::getline(readme, line)) {
        if (!found) {
            found = line.find(marker) != std::string::npos;
            continue;
        }
        if (line.starts_with("    ")) {
            started = true;
            text += line.substr(4) + "\n";
        } else if (!line.empty() && started) {
            break;
        } else if (!line.empty()) {
            return "";  // prose between the marker and the block
        } else if (started) {
            text += "\n";
        }
    }
    return text;
}

}  // namespace

// The example must load with the real reader and do what it says; a comment
// after a section header used to make "[session/here]" unreadable, so the
// user got "'here' does not exist".
TEST_F(QzConf, ReadmeExampleLoadsAsDocumented) {
    const std::string example = readme_example("<!-- qz_client.ini example");
    ASSERT_NE(example.find("[session/here]"), std::string::npos) << example;
    write_ini("readme", example);
    ASSERT_EQ(locate_in(path("readme")), 0);
    EXPECT_EQ(expand("///lab/dev/sda").text, "qzp://alice:secret@10.0.0.5:7000/dev/sda");
    EXPECT_EQ(expand("///here/tmp/disk.raw").text, "/tmp/disk.raw");
    EXPECT_EQ(with_timeouts("/tmp/disk.raw"), "/tmp/disk.raw?connect_timeout=6&read_timeout=15&write_timeout=8");
}

TEST_F(QzConf, ExpandsSavedSessions) {
    ASSERT_EQ(locate_in(kData), 0);
    const struct {
        const char* name;
        const char* want;
    } cases[] = {
        // Remote server: user, password (escaped, so that its ";" and "/"
        // stay in it), host and port before the path.
        {"///lab/data/img.raw", "qzp://alice:Se%3Bcr%2Fet9@10.0.0.5:7000/data/img.raw"},
        {"///lab/a?x=1&y=2", "qzp://alice:Se%3Bcr%2Fet9@10.0.0.5:7000/a?x=1&y=2"},
        {"///lab", "qzp://alice:Se%3Bcr%2Fet9@10.0.0.5:7000"},
        {"///lab/", "qzp://alice:Se%3Bcr%2Fet9@10.0.0.5:7000/"},
        // Blanks, quotes and backslashes around and in the name are cleaned.
        {"  '\"///lab\\dev\\ada0\"' ", "qzp://alice:Se%3Bcr%2Fet9@10.0.0.5:7000/dev/ada0"},
        // TLS: its own placeholder means the default port, the other one stays.
        {"///tls/a", "qzps://host.example/a"},
        {"///tls_qzp_port/a", "qzps://host.example:QZP_DEF_PORT/a"},
        {"///plain/a", "qzp://bob@host.example/a"},
        // IPv6 written with "_".
        {"///v6/x", "qzp://[fe80::1]:6686/x"},
        {"///v6/x?vol_idx=2", "qzp://[fe80::1]:6686/x?vol_idx=2"},
        // Proxies: the path goes before the query, the rest's query after it.
        {"///prox/a", "qzp://host.example/a?proxy=office"},
        {"///prox/a?x=1", "qzp://host.example/a?proxy=office&x=1"},
        {"///prox_url/a?x=1",
         "qzp://host.example/a?proxy=socks5://pu:pp@1.2.3.4:1080/%3Fa%3Db%26c&x=1"},
        // Network location and local machine.
        {"///share/dir/f", "net://share/dir/f"},
        {"///share/dir/f?y=2", "net://share/dir/f?y=2"},
        {"///here/tmp/file", "/tmp/file"},
        {"///here/tmp/file?sector_size=4096", "/tmp/file?sector_size=4096"},
        // No session name: the rest alone.
        {"////tmp/x", "/tmp/x"},
        // Not a saved session: only cleaned.
        {"/dev/ada0", "/dev/ada0"},
        {" \"C:\\img\\a.raw?x=1\" ", "C:/img/a.raw?x=1"},
        {"qzp://h//x", "qzp://h//x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const expanded e = expand(c.name);
        EXPECT_EQ(e.rc, 0) << c.name << ": " << e.text;
        EXPECT_EQ(e.text, c.want) << c.name;
    }

    // The proxy value travels escaped and reads back as written.
    std::vector<char> proxy(URL_PART_SIZE);
    ASSERT_EQ(url_get_query_str(expand("///prox_url/a").text, "proxy", "", proxy), 0);
    EXPECT_STREQ(proxy.data(), "socks5://pu:pp@1.2.3.4:1080/?a=b&c");
}

TEST_F(QzConf, RefusedSessions) {
    ASSERT_EQ(locate_in(kData), 0);
    const struct {
        const char* name;
        const char* want;  // the error message, or a part of it
    } cases[] = {
        {"///nope/x", "'nope' does not exist"},
        {"///lab?x=1", "'lab?x=1' does not exist"},
        {"///ftp/x", "Unsupported protocol [ftp]"},
        {"///noip/x", "Failed to get ip"},
        {"///emptyip/x", "Failed to get ip"},
        // Values the URL parser would split differently from the file.
        {"///atpwd/x", "session [atpwd] key [pwd] holds a character that a URL cannot carry there"},
        {"///slashhost/x", "session [slashhost] key [ip] holds [/]"},
        {"///colonuser/x", "session [colonuser] key [user] holds [:]"},
    };
    for (const auto& c : cases) {
        const expanded e = expand(c.name);
        EXPECT_EQ(e.rc, -1) << c.name;
        EXPECT_NE(e.text.find(c.want), std::string::npos) << c.name << ": " << e.text;
    }
}

TEST_F(QzConf, UnreadableSettingsFile) {
    // A line longer than the reader's line buffer fails the whole load.
    const std::string ini =
        write_ini("bad", "[session/lab]\nprot = qzp\nip = " + std::string(2000, 'h') + "\n[conf]\nread_timeout = 1\n");
    ASSERT_EQ(locate_in(path("bad")), 0);
    const expanded e = expand("///lab/x");
    EXPECT_EQ(e.rc, -1);
    EXPECT_EQ(e.text, "conf_load [" + ini + "] failed");
    EXPECT_EQ(with_timeouts("/x"), "/x?connect_timeout=6&read_timeout=15&write_timeout=8");
}

TEST_F(QzConf, LengthLimits) {
    ASSERT_EQ(locate_in(kData), 0);
    // A name that would have to be cut is refused.
    EXPECT_EQ(expand("/" + std::string(QZ_CONF_NAME_BUF - 2, 'a')).rc, 0);
    const expanded too_long = expand("/" + std::string(QZ_CONF_NAME_BUF - 1, 'a'));
    EXPECT_EQ(too_long.rc, -1);
    EXPECT_NE(too_long.text.find("longer than 8191"), std::string::npos) << too_long.text;
    // So is an expansion that would lose its path for want of room.
    const expanded grown = expand("///lab/" + std::string(QZ_CONF_NAME_BUF - 20, 'a'));
    EXPECT_EQ(grown.rc, -1);
    EXPECT_NE(grown.text.find("expanded name"), std::string::npos) << grown.text;

    // Over-long session names and fields are refused, informative ones cut.
    const std::string name(conf_client_info::kNameMax + 1, 's');
    const expanded long_session = expand("///" + name + "/x");
    EXPECT_EQ(long_session.rc, -1);
    EXPECT_NE(long_session.text.find("longer than 255"), std::string::npos) << long_session.text;
    write_ini("long", "[session/s]\nprot = qzp\nip = h\nuser = u\npwd = " + std::string(256, 'p') + "\n");
    ASSERT_EQ(locate_in(path("long")), 0);
    const expanded long_pwd = expand("///s/x");
    EXPECT_EQ(long_pwd.rc, -1);
    EXPECT_NE(long_pwd.text.find("key [pwd] is longer than 255"), std::string::npos) << long_pwd.text;
    EXPECT_EQ(long_pwd.text.find("ppp"), std::string::npos);
}

TEST_F(QzConf, InPlaceExpansion) {
    ASSERT_EQ(locate_in(kData), 0);
    std::vector<char> name(URL_BUF_SIZE);
    const std::string in = "///v6/dev/ada0";
    std::copy(in.begin(), in.end(), name.begin());
    vperror err;
    ASSERT_EQ(qz_conf_expand_name(std::span<char>(name), &err), 0) << vperror_text(&err);
    EXPECT_STREQ(name.data(), "qzp://[fe80::1]:6686/dev/ada0");

    // A result longer than the buffer leaves the name as it was.
    std::vector<char> small(24, '\0');
    std::copy(in.begin(), in.end(), small.begin());
    EXPECT_EQ(qz_conf_expand_name(std::span<char>(small), &err), -1);
    EXPECT_STREQ(small.data(), in.c_str());
    EXPECT_NE(std::string(vperror_text(&err)).find("does not fit in 24 bytes"), std::string::npos);
}

TEST_F(QzConf, SessionRecord) {
    ASSERT_EQ(locate_in(kData), 0);
    conf_client_info info;
    vperror err;
    ASSERT_EQ(conf_client_get_info("lab", &info, &err), 0);
    EXPECT_EQ(info.kind, CONF_CLIENT_QZP);
    EXPECT_EQ(info.name, "lab");
    EXPECT_FALSE(info.use_ssl);
    EXPECT_EQ(info.ip, "10.0.0.5");
    EXPECT_EQ(info.port, "7000");
    EXPECT_EQ(info.user, "alice");
    EXPECT_EQ(info.pwd, "Se;cr/et9");
    EXPECT_EQ(info.bs, "2M");
    EXPECT_EQ(info.fmod, "644");
    EXPECT_EQ(info.dmod, "755");

    ASSERT_EQ(conf_client_get_info("info", &info, &err), 0);
    EXPECT_EQ(info.bs, "1234567");
    EXPECT_EQ(info.fmod, "644");
    EXPECT_EQ(info.user, "");  // not kept from the previous session

    // A failed lookup leaves the record as it was.
    EXPECT_EQ(conf_client_get_info("nope", &info, &err), -1);
    EXPECT_EQ(info.name, "info");

    std::vector<char> url(URL_BUF_SIZE, 'x');
    EXPECT_EQ(qz_conf_session_url("", url, &err), 0);
    EXPECT_STREQ(url.data(), "");
    EXPECT_EQ(qz_conf_session_url("share", url, &err), 0);
    EXPECT_STREQ(url.data(), "net://share");
    EXPECT_EQ(qz_conf_session_url("here", url, &err), 0);
    EXPECT_STREQ(url.data(), "loc://");

    // An unknown kind, or a buffer too small, leaves the output untouched.
    conf_client_info odd;
    odd.kind = 7;
    std::vector<char> out = {'k', 'e', 'p', 't', '\0'};
    EXPECT_EQ(conf_client_info_to_url(odd, out), -1);
    EXPECT_STREQ(out.data(), "kept");
    ASSERT_EQ(conf_client_get_info("lab", &info, &err), 0);
    EXPECT_EQ(conf_client_info_to_url(info, out), -1);
    EXPECT_STREQ(out.data(), "kept");
}

TEST_F(QzConf, PasswordsNeverLogged) {
    const std::string pwd = "Se;cr/et9";
    const std::string bad_pwd = "Pass@word1";
    {
        log_capture logs;
        ASSERT_EQ(locate_in(kData), 0);
        EXPECT_EQ(expand("///lab/data?key=k3y").rc, 0);
        EXPECT_EQ(expand("///prox_url/a?proxy_url=c29ja3M1Oi8vdTpwMkAxLjIuMy40,").rc, 0);
        EXPECT_EQ(expand("///atpwd/x").rc, -1);
        std::vector<char> small(40, '\0');
        const std::string in = "///lab/x?password=pw2";
        std::copy(in.begin(), in.end(), small.begin());
        EXPECT_EQ(qz_conf_expand_name(std::span<char>(small), nullptr), -1);
        std::vector<char> full(URL_BUF_SIZE);
        std::copy(in.begin(), in.end(), full.begin());
        ASSERT_EQ(qz_conf_expand_name(std::span<char>(full), nullptr), 0);
        std::vector<char> tiny(sizeof "qzp://alice:Se%3Bcr%2Fet9@10.0.0.5:7000/x?password=pw2" + 4);
        std::copy_n(full.data(), tiny.size() - 1, tiny.begin());
        EXPECT_EQ(qz_conf_add_timeouts(tiny), -1);  // logs the name it refused

        const std::string all = logs.all();
        EXPECT_NE(all.find("alice"), std::string::npos) << "expansion not logged at all:\n" << all;
        for (const std::string& secret : {pwd, std::string("Se%3Bcr%2Fet9"), bad_pwd, std::string("k3y"), std::string("pw2"),
                                         std::string("pu:pp"), std::string("c29ja3M1")})
            EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in:\n" << all;
    }
}
