// A qzdd copy whose input the test feeds through a FIFO, so that the test
// decides how much data the copy has seen when it is killed (the resume
// tests of writers that keep state as they write).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// Runs qzdd with `args`, its input a FIFO the test writes.
class fed_copy {
public:
    fed_copy(const std::string& fifo, const std::vector<std::string>& args) {
        signal(SIGPIPE, SIG_IGN);
        if (mkfifo(fifo.c_str(), 0600) != 0) std::abort();
        std::vector<std::string> argv_s{QZDD_BIN};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        if (posix_spawn(&pid_, QZDD_BIN, &fa, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&fa);
        // The writer's end opens once qzdd has opened the reading one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               std::chrono::steady_clock::now() < deadline)
            usleep(10000);
        if (fd_ >= 0) fcntl(fd_, F_SETFL, 0);
    }
    ~fed_copy() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return fd_ >= 0; }
    // Writes the bytes and waits until qzdd has read them all.
    bool feed(std::string_view bytes) {
        for (size_t at = 0; at < bytes.size();) {
            ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int left = 1; std::chrono::steady_clock::now() < deadline; usleep(10000))
            if (ioctl(fd_, FIONREAD, &left) == 0 && left == 0) return true;
        return false;
    }
    // SIGKILL; the exit status.
    int kill_now() {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return st;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

}  // namespace e2e
