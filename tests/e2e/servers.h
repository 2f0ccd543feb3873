// Network peers for end-to-end tests: real servers (nginx, tinyproxy, sshd,
// an FTP server) started on free loopback ports with their configuration in
// a scratch directory, and stopped when the test ends (common/server.h).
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
