#include "libpal/tframe/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "liblog/log2.h"
#include "libpal/os/thread.h"
#include "libpal/string/url.h"

namespace {

constexpr const char* kTag = "pal";

constexpr std::array<int, 4> kWaitedSignals = {SIGUSR1, SIGINT, SIGQUIT, SIGTERM};
constexpr std::array<int, 5> kCrashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The registered application. Written on the main thread before app_init
// (identity) and by app_init itself; read-only while the signal thread runs.
struct app_state {
    std::string name, version, build_date, desc, notice, cmdline;
    uint32_t version_num = 0;
    std::atomic<app_signal_cb> signal_cb{nullptr};
    int64_t start_time = 0;
    int pid = 0;
    bool initialised = false;

    os_thread signal_thread;
    std::atomic<bool> stopping{false};  // written by stop_signal_thread, read by the signal thread
    sigset_t saved_mask{};
    std::array<struct sigaction, kCrashSignals.size()> saved_crash{};

    // Tells the signal thread to stop (a SIGUSR1 aimed at it alone ends its
    // wait) and joins it. Not on the signal thread itself (a process that
    // exits from the callback): a thread cannot wait for its own end, and
    // the process ends with it.
    void stop_signal_thread() {
        if (signal_thread.is_current() || !signal_thread.joinable()) return;
        stopping = true;
        pthread_kill(signal_thread.native_handle(), SIGUSR1);
        signal_thread.join();
    }

    // A process that exits without app_release (a crit log line ends it
    // with exit(1)) stops the thread here, at exit.
    ~app_state() { stop_signal_thread(); }
};

app_state g_app;

// The crash note is prepared at init: the handler may only use write().
char g_crash_prefix[64] = "fatal signal ";
size_t g_crash_prefix_len = std::strlen("fatal signal ");

sigset_t waited_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kWaitedSignals) sigaddset(&set, s);
    return set;
}

void crash_handler(int sig) {
    // Async-signal-safe: digits by hand, one write, then the default action
    // (SA_RESETHAND restored it) ends the process with the same signal.
    char line[96];
    size_t n = g_crash_prefix_len;
    std::memcpy(line, g_crash_prefix, n);
    char digits[8];
    int d = 0;
    unsigned v = static_cast<unsigned>(sig);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && d < 8);
    while (d) line[n++] = digits[--d];
    line[n++] = '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line, n);
    (void)ignored;
    ::raise(sig);
}

// The signal's usual effect, for signals the callback did not handle.
void default_action(int sig) {
    if (sig == SIGUSR1) {
        LOGD(kTag, "signal %d not handled, ignored\n", sig);
        return;
    }
    LOGN(kTag, "signal %d not handled, exiting\n", sig);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
}

void signal_loop() {
    const sigset_t set = waited_set();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        // stop_signal_thread wakes this thread with a SIGUSR1 aimed at it
        // alone; any signal seen after the word is set ends the loop.
        if (g_app.stopping.load()) break;
        app_signal_cb cb = g_app.signal_cb.load();
        int r = cb ? cb(sig) : -1;
        if (r != 0) default_action(sig);
    }
}

void install_crash_handlers() {
    std::snprintf(g_crash_prefix, sizeof(g_crash_prefix), "%s: fatal signal ",
                  g_app.name.empty() ? "app" : g_app.name.c_str());
    g_crash_prefix_len = std::strlen(g_crash_prefix);
    for (size_t i = 0; i < kCrashSignals.size(); i++) {
        struct sigaction sa {};
        sa.sa_handler = crash_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(kCrashSignals[i], &sa, &g_app.saved_crash[i]);
    }
}

std::string start_time_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv {};
    localtime_r(&tt, &tmv);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y%m%d_%H%M%S", &tmv);
    return buf;
}

const char* text_or_empty(const char* s) { return s ? s : ""; }

}  // namespace

int app_register(const app_info& info) {
    if (g_app.initialised) {
        LOGE(kTag, "app_register after app_init refused\n");
        return -1;
    }
    g_app.name = text_or_empty(info.name);
    g_app.version = text_or_empty(info.version);
    g_app.version_num = info.version_num;
    g_app.build_date = text_or_empty(info.build_date);
    g_app.desc = text_or_empty(info.desc);
    g_app.notice = text_or_empty(info.notice);
    g_app.signal_cb = info.signal_cb;
    return 0;
}

int app_init(int argc, char** argv) {
    if (g_app.initialised) {
        LOGE(kTag, "app_init called twice\n");
        return -1;
    }
    // Kept as anyone may see it: the secrets of names given as NAME=VALUE
    // (passwords, keys, proxy credentials) are starred, as in the process's
    // own argument memory once the program has scrubbed it.
    g_app.cmdline.clear();
    for (int i = 0; i < argc && argv && argv[i]; i++) {
        if (i) g_app.cmdline += ' ';
        std::string arg = argv[i];
        if (const size_t eq = arg.find('='); eq != std::string::npos)
            (void)url_scrub_secrets(std::span<char>(arg.data() + eq + 1, arg.size() - eq), '*');
        g_app.cmdline += arg;
    }
    g_app.start_time = static_cast<int64_t>(std::time(nullptr));
    g_app.pid = static_cast<int>(::getpid());
    // The log file name may refer to these as ${proc_start_time} and ${pid}.
    ::setenv("proc_start_time", start_time_text(g_app.start_time).c_str(), 1);
    ::setenv("pid", std::to_string(g_app.pid).c_str(), 1);
    os_thread_set_name("main");

    static std::once_flag level_once;
    std::call_once(level_once, [] { (void)log2_set_level_from_env(nullptr); });

    const sigset_t set = waited_set();
    if (int e = pthread_sigmask(SIG_BLOCK, &set, &g_app.saved_mask); e != 0) {
        errno = e;
        return -1;
    }
    g_app.stopping = false;
    if (int e = g_app.signal_thread.start("signal", 0, signal_loop); e != 0) {
        LOGE(kTag, "signal thread start error: %s\n", std::strerror(e));
        pthread_sigmask(SIG_SETMASK, &g_app.saved_mask, nullptr);
        return -1;
    }
    install_crash_handlers();
    g_app.initialised = true;
    return 0;
}

void app_release() {
    if (g_app.initialised) {
        g_app.stop_signal_thread();
        for (size_t i = 0; i < kCrashSignals.size(); i++) sigaction(kCrashSignals[i], &g_app.saved_crash[i], nullptr);
        pthread_sigmask(SIG_SETMASK, &g_app.saved_mask, nullptr);
        g_app.initialised = false;
    }
    g_app.name.clear();
    g_app.version.clear();
    g_app.build_date.clear();
    g_app.desc.clear();
    g_app.notice.clear();
    g_app.cmdline.clear();
    g_app.version_num = 0;
    g_app.signal_cb = nullptr;
}

const char* app_name() { return g_app.name.c_str(); }
const char* app_version() { return g_app.version.c_str(); }
uint32_t app_version_num() { return g_app.version_num; }
const char* app_build_date() { return g_app.build_date.c_str(); }
const char* app_desc() { return g_app.desc.c_str(); }
const char* app_notice() { return g_app.notice.c_str(); }
const char* app_cmdline() { return g_app.cmdline.c_str(); }
int64_t app_start_time() { return g_app.start_time; }
int app_pid() { return g_app.pid; }
