// Network peers for end-to-end tests: real servers (nginx, tinyproxy, dante,
// sshd, an FTP server) started on free loopback ports with their
// configuration in a scratch directory, and stopped when the test ends
// (common/server.h).
//
// Every wait is bounded: a server that does not come up leaves `up` false
// (the test then fails or skips) and never hangs the run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/server.h"
#include "e2e/run.h"

namespace e2e {

using qztest::free_port;
using qztest::port_open;
using qztest::server;

// Argument lists of the proxies, for a `server` on `port` with their
// settings written below `dir` (a scratch path prefix). Both log every
// connection they carry to their output: tinyproxy "CONNECT host:port",
// dante "-> ... 127.0.0.1.<port>" (the target's port after a dot).
inline std::vector<std::string> tinyproxy_args(const std::string& conf_path, int port) {
    write_file(conf_path, "Port " + std::to_string(port) +
                              "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n");
    return {"tinyproxy", "-d", "-c", conf_path};
}

// SOCKS4 and SOCKS5 without authentication (dante checks user/password
// against system users, which the tests do not create).
inline std::vector<std::string> danted_args(const std::string& conf_path, const std::string& pid_path, int port) {
    write_file(conf_path, "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                              "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                              "user.privileged: root\nuser.unprivileged: nobody\n"
                              "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                              "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  protocol: tcp\n  log: connect\n}\n");
    return {"danted", "-f", conf_path, "-p", pid_path, "-N", "1"};
}

// A test CA and a server certificate it signed, made with the openssl CLI:
// dir/ca.pem, dir/server.pem, dir/server.key. The certificate names only
// `host` (a DNS name), so a connection by another name does not match it.
inline bool make_test_ca(const std::string& dir, const std::string& host) {
    std::string cmd =
        "cd '" + dir + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=qzdd test CA' "
        "  >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=" + host + "' "
        "  >/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:" + host + "\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "  -extfile ext.cnf >/dev/null 2>&1 && echo ok";
    return shell(cmd) == "ok\n";
}

}  // namespace e2e
