// Runs the real qzdd binary for end-to-end tests: arguments in, exit status,
// standard output and standard error out, optional standard input. A child
// that outlives its deadline is killed and fails the test (result::timed_out)
// instead of hanging it until ctest gives up on the whole program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace e2e {

struct result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
    bool timed_out = false;  // the deadline passed and the child was killed
};

// SIGKILL follows SIGTERM after this long when the child is still there.
inline constexpr std::chrono::milliseconds kKillGrace{2000};

// The statuses scripts/test.sh gives a sanitizer report (ASAN_OPTIONS,
// UBSAN_OPTIONS, TSAN_OPTIONS exitcode=); qzdd itself never exits with them.
inline const char* sanitizer_of_status(int status) {
    switch (status) {
    case 86:
        return "AddressSanitizer or LeakSanitizer";
    case 87:
        return "UndefinedBehaviorSanitizer";
    case 88:
        return "ThreadSanitizer";
    default:
        return nullptr;
    }
}

struct options {
    std::string input;                      // written to standard input
    std::vector<std::string> env;           // extra NAME=value entries
    // Signals sent in order: each once stderr holds its text (counted from
    // where the previous one was found).
    std::vector<std::pair<int, std::string>> signals;
    std::string binary = {};  // the program to run (a copy of qzdd); QZDD_BIN when empty
    // From the start: then SIGTERM, SIGKILL kKillGrace later, and the test
    // fails naming the command. Quiet stretches of any length are fine.
    std::chrono::milliseconds deadline{std::chrono::seconds(120)};
};

namespace detail {

// Owns a descriptor; -1 when none.
class fd_owner {
public:
    fd_owner() = default;
    explicit fd_owner(int fd) : fd_(fd) {}
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    ~fd_owner() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

inline std::string command_line(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

}  // namespace detail

// Runs program with args (argv[0] is the program) and collects what it
// writes. Every wait is bounded by opt.deadline, also one for a child that
// has closed its outputs but not ended; the child is always reaped.
inline result run_program(const std::string& program, const std::vector<std::string>& args,
                          const options& opt = {}) {
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    // Close-on-exec, and the child keeps only 0, 1 and 2: a child spawned
    // by another thread at the same moment (or this one) must not inherit
    // another run's pipe ends or a test's FIFO writer, which would keep an
    // output or an input from ever seeing its end.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), opt.env.begin(), opt.env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // A child that stops reading early must not kill the test with SIGPIPE;
    // the child itself gets the default disposition back.
    signal(SIGPIPE, SIG_IGN);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    close(err[1]);

    result r;
    detail::fd_owner to_child(in[1]);
    detail::fd_owner from_child[2]{detail::fd_owner(out[0]), detail::fd_owner(err[0])};
    // Readable when the child has ended. Without it (an old kernel) the
    // loop looks at the child every few milliseconds instead.
    // (The system call directly: glibc 2.36 declares pidfd_open without C
    // linkage for C++.)
    detail::fd_owner child_end(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    constexpr int kNoPidfdSliceMs = 20;

    // Feed standard input and drain both outputs together so no pipe fills.
    std::size_t fed = 0;
    if (opt.input.empty())
        to_child.reset();
    else
        fcntl(to_child.get(), F_SETFL, O_NONBLOCK);
    std::size_t next_signal = 0, searched_from = 0;
    bool reaped = false, killed = false;
    int st = 0;
    const auto deadline = started + opt.deadline;
    auto kill_at = clock::time_point::max();
    auto reap = [&](int flags) {
        if (!reaped && waitpid(pid, &st, flags) == pid) reaped = true;
    };
    for (;;) {
        reap(WNOHANG);
        if (reaped && from_child[0].get() < 0 && from_child[1].get() < 0) break;
        const auto now = clock::now();
        if (!r.timed_out && now >= deadline) {
            r.timed_out = true;
            if (!reaped) kill(pid, SIGTERM);
            kill_at = now + kKillGrace;
        }
        if (r.timed_out && now >= kill_at) {
            // SIGKILL cannot be refused; what still holds the pipes (a
            // process the child started) is not waited for.
            if (!reaped) {
                kill(pid, SIGKILL);
                killed = true;
            }
            reap(0);
            break;
        }
        const auto wake = r.timed_out ? kill_at : deadline;
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        if (child_end.get() < 0 && !reaped) wait_ms = std::min<long long>(wait_ms, kNoPidfdSliceMs);

        pollfd p[4] = {{from_child[0].get(), POLLIN, 0},
                       {from_child[1].get(), POLLIN, 0},
                       {to_child.get(), POLLOUT, 0},
                       {reaped ? -1 : child_end.get(), POLLIN, 0}};
        int n = poll(p, 4, static_cast<int>(std::min<long long>(wait_ms, INT32_MAX)));
        if (n < 0 && errno != EINTR) std::abort();
        if (n <= 0) continue;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            if (from_child[i].get() < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(from_child[i].get(), buf, sizeof buf);
            if (got <= 0) {
                from_child[i].reset();
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
            }
        }
        if (to_child.get() >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(to_child.get(), opt.input.data() + fed, opt.input.size() - fed);
            if (w > 0) fed += static_cast<std::size_t>(w);
            if (w < 0 || fed == opt.input.size()) to_child.reset();
        }
        while (!reaped && next_signal < opt.signals.size()) {
            auto at = r.err.find(opt.signals[next_signal].second, searched_from);
            if (at == std::string::npos) break;
            kill(pid, opt.signals[next_signal].first);
            searched_from = at + 1;
            ++next_signal;
        }
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    // A report must fail the test even where the test expects a failure.
    if (const char* sanitizer = sanitizer_of_status(r.status)) {
        ADD_FAILURE() << sanitizer << " report (status " << r.status << "): " << detail::command_line(argv_s)
                      << "\n--- stderr ---\n"
                      << r.err.substr(r.err.size() > 8000 ? r.err.size() - 8000 : 0);
    }
    if (r.timed_out) {
        const auto secs = std::chrono::duration<double>(opt.deadline).count();
        ADD_FAILURE() << "timed out after " << secs << " s, " << (killed ? "killed (SIGKILL)" : "SIGTERM")
                      << ", status " << r.status << ": " << detail::command_line(argv_s)
                      << "\n--- stderr so far ---\n"
                      << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    }
    return r;
}

// Runs the qzdd under test.
inline result run(const std::vector<std::string>& args, const options& opt = {}) {
    return run_program(opt.binary.empty() ? std::string(QZDD_BIN) : opt.binary, args, opt);
}

// A scratch directory removed at the end of the test.
struct scratch {
    std::filesystem::path dir;
    scratch() {
        char tmpl[] = "/tmp/qzdd-e2e-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~scratch() { std::filesystem::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

inline std::string random_bytes(std::size_t n, uint32_t seed = 1) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

inline std::size_t count_of(const std::string& s, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
}

// Output of a shell command (for oracles such as md5sum).
inline std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace e2e
