// A server process for tests (nginx, qzsd, proxies): started in the
// foreground with its output in a log file, waited for until it is ready,
// and stopped when the object goes. Shared by the end-to-end and the unit
// tests; it needs nothing from either.
//
// Every wait is bounded: a server that does not come up leaves `up` false
// (the test then fails or skips) and never hangs the run.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qztest {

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
    // Up when the port answers.
    server(const std::vector<std::string>& argv, int port, const std::string& log)
        : server(argv, log, [port] { return port_open(port); }) {}
    // Up when `ready` says so (for a server that picks its own port and
    // names it in its log).
    server(const std::vector<std::string>& argv, const std::string& log, const std::function<bool()>& ready) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // Nothing else of the test's: a server left behind must not hold
        // its pipes open.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        std::vector<std::string> args = argv;
        std::vector<char*> av;
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // Within 10 s; a process that ended early is down at once.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            if (ready()) {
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

// An nginx configuration that keeps everything under the directory d (pid,
// logs, temporary files) and serves d/www with the given server-block lines
// (listen, ssl_*). nginx's workers run as another user: d and d/www must be
// readable by others.
inline std::string nginx_conf(const std::string& d, const std::string& server_lines) {
    return "worker_processes 1;\nerror_log " + d + "/error.log;\npid " + d + "/nginx.pid;\n"
           "events { worker_connections 64; }\nhttp {\n  access_log " + d + "/access.log;\n"
           "  client_body_temp_path " + d + "/cb; proxy_temp_path " + d + "/pt;\n"
           "  fastcgi_temp_path " + d + "/ft; uwsgi_temp_path " + d + "/ut; scgi_temp_path " + d + "/st;\n"
           "  server {\n" + server_lines + "    root " + d + "/www;\n  }\n}\n";
}

// The command line of an nginx in the foreground with that configuration.
inline std::vector<std::string> nginx_argv(const std::string& conf, const std::string& d) {
    return {"nginx", "-c", conf, "-p", d, "-g", "daemon off;"};
}

}  // namespace qztest
