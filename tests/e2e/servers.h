// Network peers for end-to-end tests: real servers (nginx, tinyproxy, dante,
// sshd, an FTP server) started on free loopback ports with their configuration in
// a scratch directory, and stopped when the test ends.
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

#include "e2e/run.h"

namespace e2e {

// A port nobody listens on now (the kernel's choice for an ephemeral bind).
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

inline bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A server process in the foreground, its output in `log`.
class server {
public:
    server(const std::vector<std::string>& argv, int port, const std::string& log) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> args = argv;
        std::vector<char*> av;
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // Up when the port answers, within 10 s; a process that ended early
        // is down at once.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            if (port_open(port)) {
                up = true;
                break;
            }
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~server() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int st;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    bool up = false;

private:
    pid_t pid_ = -1;
};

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
