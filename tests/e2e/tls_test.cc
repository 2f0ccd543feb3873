// qzsd's TLS listener and qzdd's TLS client end to end: what the listener
// offers (scanned by sslscan), the refusal at start of unusable certificate
// and key files, and clients that speak the wrong protocol for the port.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/run.h"
#include "e2e/servers.h"

namespace {

using namespace e2e;

// A self-signed certificate for 127.0.0.1 and its key; another key.
bool make_certs(const scratch& dir) {
    const std::string cmd = "cd " + dir.dir.string() +
                            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem >/dev/null 2>&1"
                            " && openssl genrsa -out other.key 2048 >/dev/null 2>&1 && echo ok";
    return contains(shell(cmd), "ok");
}

// qzsd on a free loopback port, with the given extra arguments.
struct qzsd_on_port {
    // Must stay declared before srv: members are initialised in declaration order, and the
    // initialiser of srv reads port for the arguments, the port to reach and the log name.
    int port = qztest::free_port();
    server srv;
    qzsd_on_port(const scratch& dir, const std::vector<std::string>& extra)
        : srv(args(dir, port, extra), port, dir.path("qzsd.log." + std::to_string(port))) {}
    // Static because it runs in the initialiser list, before srv exists.
    static std::vector<std::string> args(const scratch& dir, int port, const std::vector<std::string>& extra) {
        // Succeeds when the directory is already there, so two servers on one scratch directory
        // share the same root.
        std::filesystem::create_directories(dir.path("root"));
        std::vector<std::string> a{QZSD_BIN, "--root", dir.path("root"), "--listen", "127.0.0.1:" + std::to_string(port)};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }
};

// The value of attribute `name` in an XML element's text, or "".
std::string attr(const std::string& element, const std::string& name) {
    // The leading space keeps the name from matching the tail of a longer attribute name.
    const std::string key = " " + name + "=\"";
    const auto at = element.find(key);
    if (at == std::string::npos) return "";
    const auto from = at + key.size();
    // For `<cipher status="accepted"` and "status", the 9-character key is found at 7, the value
    // starts at 16 and its closing quote is at 24, which gives the 8 characters of "accepted".
    return element.substr(from, element.find('"', from) - from);
}

// The elements <tag .../> of sslscan's XML report.
std::vector<std::string> elements(const std::string& xml, const std::string& tag) {
    std::vector<std::string> out;
    // The space after the tag stops "cipher" from matching a longer tag such as "ciphers". Each
    // piece runs from "<" up to, but without, "/>"; at + 1 moves the search past the element just
    // taken.
    for (auto at = xml.find("<" + tag + " "); at != std::string::npos; at = xml.find("<" + tag + " ", at + 1))
        out.push_back(xml.substr(at, xml.find("/>", at) - at));
    return out;
}

}  // namespace

TEST(TlsServer, StartRefusesUnusableCertificateAndKey) {
    scratch dir;
    ASSERT_TRUE(make_certs(dir));
    std::filesystem::create_directories(dir.path("root"));
    const std::string cert = dir.path("cert.pem"), key = dir.path("key.pem"), other = dir.path("other.key");
    struct Case {
        std::vector<std::string> tls;
        // 1 where the files cannot be used, 2 where the options themselves do not go together.
        int status;
        std::string message;
    } cases[] = {
        {{"--tls-cert", cert, "--tls-key", other}, 1,
         "qzsd: TLS set-up failed: key [" + other + "] does not belong to the certificate [" + cert + "]"},
        {{"--tls-cert", dir.path("root"), "--tls-key", key}, 1,
         "qzsd: TLS set-up failed: certificate [" + dir.path("root") + "] cannot be read: a directory, not a PEM file"},
        {{"--tls-cert", cert, "--tls-key", dir.path("none.key")}, 1,
         "qzsd: TLS set-up failed: key [" + dir.path("none.key") + "] cannot be read: No such file or directory"},
        {{"--tls-cert", key, "--tls-key", key}, 1, "cannot be read: no PEM certificate in it"},
        {{"--tls-legacy-suite"}, 2, "qzsd: --tls-legacy-suite needs --tls-cert and --tls-key"},
    };
    for (const auto& c : cases) {
        // Port 0 leaves the choice to the kernel, so a port already in use cannot be the reason
        // for the failure.
        std::vector<std::string> args{"--root", dir.path("root"), "--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.tls.begin(), c.tls.end());
        options o;
        // Bounds the run should qzsd accept the files and go on serving instead of exiting.
        o.deadline = std::chrono::seconds(20);
        const result r = run_program(QZSD_BIN, args, o);
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        // The refusal must come before the server announces that it listens.
        EXPECT_FALSE(contains(r.err, "listening")) << r.err;
    }
}

// sslscan lists what the listener accepts: TLS 1.2 and 1.3 only, ECDHE with
// AEAD suites, groups of 256 bits or more; TLS-RSA-WITH-AES-256-CBC-SHA
// (0x0035) only with --tls-legacy-suite, and never as the preferred one.
TEST(TlsServer, OffersOnlyForwardSecretAeadSuites) {
    // tr strips the newline that command -v prints, since the result is used below as the
    // program's path.
    const std::string sslscan = shell("command -v sslscan | tr -d '\\n'");
    // FAIL() returns from the test, so a missing scanner counts as a failure, not as a skip.
    if (sslscan.empty()) FAIL() << "sslscan is not installed (scripts/deps.sh installs it)";
    scratch dir;
    ASSERT_TRUE(make_certs(dir));
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "--tls-legacy-suite" : "default");
        std::vector<std::string> extra{"--tls-cert", dir.path("cert.pem"), "--tls-key", dir.path("key.pem")};
        if (legacy) extra.push_back("--tls-legacy-suite");
        qzsd_on_port q(dir, extra);
        ASSERT_TRUE(q.srv.up);
        const std::string xml_path = dir.path(legacy ? "legacy.xml" : "default.xml");
        options o;
        o.deadline = std::chrono::seconds(100);
        const result r = run_program(sslscan, {"--no-colour", "--xml=" + xml_path, "127.0.0.1:" + std::to_string(q.port)}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string xml = read_file(xml_path);

        std::vector<std::string> enabled;
        // The report can also list protocols that are switched off, so only those with enabled="1"
        // are kept; type "tls" and version "1.2" join to "tls1.2".
        for (const auto& p : elements(xml, "protocol"))
            if (attr(p, "enabled") == "1") enabled.push_back(attr(p, "type") + attr(p, "version"));
        EXPECT_EQ(enabled, (std::vector<std::string>{"tls1.2", "tls1.3"})) << xml;

        bool rsa_suite = false;
        const auto ciphers = elements(xml, "cipher");
        // Without this an empty list would pass every check in the loop below.
        EXPECT_FALSE(ciphers.empty()) << xml;
        for (const auto& c : ciphers) {
            const std::string name = attr(c, "cipher");
            // OpenSSL's name for the legacy suite. It is neither ECDHE nor AEAD, so it skips the
            // checks below; whether it may appear at all is settled after the loop. A status of
            // "preferred" fails here.
            if (name == "AES256-SHA") {
                rsa_suite = true;
                EXPECT_EQ(attr(c, "status"), "accepted") << c;
                continue;
            }
            // rfind with position 0 is a prefix test. TLS 1.3 suite names do not state the key
            // exchange, so they are exempt from the ECDHE prefix.
            const bool tls13 = name.rfind("TLS_", 0) == 0;
            EXPECT_TRUE(tls13 || name.rfind("ECDHE-", 0) == 0) << "not forward secret: " << c;
            EXPECT_TRUE(contains(name, "GCM") || contains(name, "CHACHA20")) << "not AEAD: " << c;
            EXPECT_FALSE(contains(name, "CCM")) << c;
        }
        // Checks both directions: the suite must be absent by default and present with the option.
        EXPECT_EQ(rsa_suite, legacy) << xml;

        const auto groups = elements(xml, "group");
        EXPECT_FALSE(groups.empty()) << xml;
        for (const auto& g : groups) {
            const std::string name = attr(g, "name");
            EXPECT_FALSE(contains(name, "ffdhe")) << g;
            // stoi throws when the attribute is missing, which also fails the test.
            EXPECT_GE(std::stoi(attr(g, "bits")), 128) << g;  // security bits: 256-bit curves and up
        }
    }
}

// A plain client on the TLS port, a TLS client on the plain port, and a
// client whose trust store is a directory: each fails at once with its
// reason, and the server goes on serving.
TEST(TlsServer, WrongProtocolForThePortFailsCleanly) {
    scratch dir;
    ASSERT_TRUE(make_certs(dir));
    qzsd_on_port tls(dir, {"--tls-cert", dir.path("cert.pem"), "--tls-key", dir.path("key.pem")});
    qzsd_on_port plain(dir, {});
    ASSERT_TRUE(tls.srv.up && plain.srv.up);
    const std::string data = random_bytes(300000, 5);
    write_file(dir.path("in"), data);
    // The certificate is self-signed, so it serves as its own trust store.
    const std::string trust = "QZ_CA_FILE=" + dir.path("cert.pem");
    struct Case {
        const char* what;
        std::string url;
        std::string env;
        std::string message;
    } cases[] = {
        {"plain client, TLS port", tls.url("qzp", "/a.bin"), trust, "error: "},
        {"TLS client, plain port", plain.url("qzps", "/b.bin"), trust,
         "ssl connection failed: the server closed the connection during the handshake"},
        {"trust store is a directory", tls.url("qzps", "/c.bin"), "QZ_CA_FILE=" + dir.path("root"),
         "trust store [" + dir.path("root") + "] cannot be read: a directory, not a PEM file"},
    };
    for (const auto& c : cases) {
        options o;
        o.env = {c.env};
        o.deadline = std::chrono::seconds(30);
        const auto start = std::chrono::steady_clock::now();
        const result r = run({"if=" + dir.path("in"), "of=" + c.url}, o);
        EXPECT_NE(r.status, 0) << c.what;
        EXPECT_TRUE(contains(r.err, c.message)) << c.what << "\n" << r.err;
        // Tighter than the 30 s deadline, so a client that stalls first and only then reports its
        // error fails too.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
    }
    // OpenSSL's error for bytes that are not a TLS record, here from the plain client of the first
    // case, whose own message is matched only loosely.
    EXPECT_TRUE(contains(read_file(dir.path("qzsd.log." + std::to_string(tls.port))), "failed: wrong version number"));
    // Both servers must still complete a write after the failed clients, each with the scheme that
    // fits its port.
    for (const auto* srv : {&tls, &plain}) {
        const std::string scheme = srv == &tls ? "qzps" : "qzp";
        options o;
        o.env = {trust};
        const result r = run({"if=" + dir.path("in"), "of=" + srv->url(scheme, "/ok.bin")}, o);
        EXPECT_EQ(r.status, 0) << scheme << ": " << r.err;
        // Comparing inside EXPECT_TRUE keeps 300000 random bytes out of the failure message.
        EXPECT_TRUE(read_file(dir.path("root/ok.bin")) == data) << scheme;
    }
}
