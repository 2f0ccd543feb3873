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

// An HTTP server (python3) that serves one file and answers range requests
// wrongly in a way chosen by the first path segment, for clients that must
// check every answer: `/MODE/any-name`. HEAD always answers 200 with the
// file's length. Modes:
//   good     206 with the range asked for
//   enclose  206 with the enclosing 4 KiB-aligned range (and says so)
//   shift    206 with the range 512 bytes later (and says so)
//   nocr     206 with the right bytes but no Content-Range
//   total    206 with the right bytes of an object one byte longer
//   long     206 with the right Content-Range and 100 bytes more
//   short    206 with the right Content-Range and 100 bytes fewer
//   trickle  206 right, the body in 4 KiB pieces every DELAY seconds
//   stall    206 right, half the body, then nothing for 10 minutes
// Every answered request is logged ("GET /mode/x range=a-b") to standard
// error.
inline constexpr const char* kOddHttpd = R"(import sys, time, socketserver
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
port, path, delay = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
data = open(path, "rb").read()
size = len(data)
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s range=%s\n" % (self.command, self.path, self.headers.get("Range", "-")))
        sys.stderr.flush()
    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
    def do_GET(self):
        mode = self.path.split("/")[1]
        rng = self.headers.get("Range", "")
        a, b = (int(x) for x in rng[len("bytes="):].split("-"))
        cr = "bytes %d-%d/%d" % (a, b, size)
        if mode == "enclose":
            a, b = a // 4096 * 4096, min(size - 1, (b // 4096 + 1) * 4096 - 1)
            cr = "bytes %d-%d/%d" % (a, b, size)
        elif mode == "shift":
            a, b = min(a + 512, size - 1), min(b + 512, size - 1)
            cr = "bytes %d-%d/%d" % (a, b, size)
        elif mode == "total":
            cr = "bytes %d-%d/%d" % (a, b, size + 1)
        body = data[a:b + 1]
        if mode == "long":
            body += b"x" * 100
        elif mode == "short":
            body = body[:-100]
        self.send_response(206)
        if mode != "nocr":
            self.send_header("Content-Range", cr)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if mode == "trickle":
                for i in range(0, len(body), 4096):
                    self.wfile.write(body[i:i + 4096])
                    self.wfile.flush()
                    time.sleep(delay)
            elif mode == "stall":
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                time.sleep(600)
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass
ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
)";

// Argument list of kOddHttpd written to `script`, serving `file` on `port`
// (trickle pieces every `delay` seconds).
inline std::vector<std::string> odd_httpd_args(const std::string& script, int port, const std::string& file,
                                               double delay = 0.25) {
    write_file(script, kOddHttpd);
    return {"/usr/bin/python3", script, std::to_string(port), file, std::to_string(delay)};
}

}  // namespace e2e
