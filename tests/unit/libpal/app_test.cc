#include "libpal/tframe/app.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "libpal/os/thread.h"
#include "libpal/tframe/keep_awake.h"

namespace {

// What the signal callback saw; shared with the thread that raised.
struct callback_record {
    std::mutex mu;
    std::condition_variable cv;
    int sig = 0;
    std::string thread_name;
    uint64_t thread_id = 0;
    int calls = 0;
};
callback_record g_rec;
std::atomic<int> g_answer{0};

int record_callback(int sig) {
    // Locking and allocating here is only sound outside a signal handler.
    std::lock_guard g(g_rec.mu);
    g_rec.sig = sig;
    const char* name = os_thread_get_name();
    g_rec.thread_name = name ? name : "";
    g_rec.thread_id = os_thread_id();
    g_rec.calls++;
    g_rec.cv.notify_all();
    return g_answer.load();
}

// Waits until the callback has run `calls` times. The bound only keeps a
// broken build from hanging; it is not what the test measures.
bool wait_calls(int calls) {
    std::unique_lock lk(g_rec.mu);
    return g_rec.cv.wait_for(lk, std::chrono::seconds(60), [&] { return g_rec.calls >= calls; });
}

app_info qzdd_identity(app_signal_cb cb) {
    app_info info;
    info.name = "qzdd";
    info.version = "1.7.7.0";
    info.version_num = 0x1070700;
    info.build_date = "2025-11-27";
    info.desc = "convert and copy a file [staic]";
    info.notice = "test build";
    info.signal_cb = cb;
    return info;
}

TEST(App, InitRecordsIdentityAndProcess) {
    ASSERT_EQ(app_register(qzdd_identity(nullptr)), 0);
    // The kept command line never shows a password.
    char a0[] = "qzdd", a1[] = "if=/dev/zero", a2[] = "of=qzp://u:pw@h/out.img?key=k1";
    char* argv[] = {a0, a1, a2, nullptr};
    int64_t before = std::time(nullptr);
    ASSERT_EQ(app_init(3, argv), 0);
    EXPECT_STREQ(app_cmdline(), "qzdd if=/dev/zero of=qzp://u:**@h/out.img?key=**");
    EXPECT_STREQ(a2, "of=qzp://u:pw@h/out.img?key=k1");
    EXPECT_STREQ(app_name(), "qzdd");
    EXPECT_STREQ(app_version(), "1.7.7.0");
    EXPECT_EQ(app_version_num(), 0x1070700u);
    EXPECT_STREQ(app_build_date(), "2025-11-27");
    EXPECT_STREQ(app_desc(), "convert and copy a file [staic]");
    EXPECT_STREQ(app_notice(), "test build");
    EXPECT_EQ(app_pid(), ::getpid());
    EXPECT_GE(app_start_time(), before);
    EXPECT_STREQ(os_thread_get_name(), "main");
    ASSERT_NE(std::getenv("pid"), nullptr);
    EXPECT_EQ(std::string(std::getenv("pid")), std::to_string(::getpid()));
    ASSERT_NE(std::getenv("proc_start_time"), nullptr);
    EXPECT_EQ(std::strlen(std::getenv("proc_start_time")), 15u);  // YYYYmmdd_HHMMSS

    EXPECT_EQ(app_init(3, argv), -1);
    EXPECT_EQ(app_register(qzdd_identity(nullptr)), -1);

    // The signals are blocked while the platform owns them and handed back after.
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
    app_release();
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGUSR1), 0);
    EXPECT_STREQ(app_name(), "");
    app_release();  // a second release is harmless

    ASSERT_EQ(app_init(1, argv), 0);
    EXPECT_STREQ(app_cmdline(), "qzdd");
    app_release();
}

// Bodies of the forked children below; each ends the child itself.
[[noreturn]] void child_callback_on_signal_thread() {
    g_answer = 0;
    if (app_register(qzdd_identity(record_callback)) != 0) std::_Exit(2);
    char a0[] = "qzdd";
    char* argv[] = {a0, nullptr};
    if (app_init(1, argv) != 0) std::_Exit(3);
    uint64_t main_id = os_thread_id();
    ::kill(::getpid(), SIGUSR1);
    if (!wait_calls(1)) std::_Exit(4);
    ::kill(::getpid(), SIGINT);  // handled by the callback: the process lives on
    if (!wait_calls(2)) std::_Exit(5);
    {
        std::lock_guard g(g_rec.mu);
        if (g_rec.sig != SIGINT) std::_Exit(6);
        if (g_rec.thread_name != "signal") std::_Exit(7);
        if (g_rec.thread_id == main_id) std::_Exit(8);
    }
    app_release();  // ends the signal thread; must not call the callback
    if (g_rec.calls != 2) std::_Exit(9);
    std::_Exit(0);
}

[[noreturn]] void child_unhandled_termination() {
    g_answer = -1;
    (void)app_register(qzdd_identity(record_callback));
    char a0[] = "qzdd";
    char* argv[] = {a0, nullptr};
    if (app_init(1, argv) != 0) std::_Exit(3);
    ::kill(::getpid(), SIGUSR1);  // not handled either, but only ignored
    if (!wait_calls(1)) std::_Exit(4);
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
}

[[noreturn]] void child_crash() {
    (void)app_register(qzdd_identity(nullptr));
    char a0[] = "qzdd";
    char* argv[] = {a0, nullptr};
    if (app_init(1, argv) != 0) std::_Exit(3);
    ::raise(SIGFPE);
    std::_Exit(0);
}

// Process-directed signals go to whichever thread has them unblocked, so
// these run in a forked child where the test thread is the only other one.
TEST(AppSignalDeathTest, CallbackRunsOnTheSignalThread) {
    EXPECT_EXIT(child_callback_on_signal_thread(), ::testing::ExitedWithCode(0), "");
}

TEST(AppSignalDeathTest, UnhandledTerminationEndsTheProcess) {
    EXPECT_EXIT(child_unhandled_termination(), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(AppSignalDeathTest, CrashSignalWritesANoteAndKeepsItsSignal) {
    EXPECT_EXIT(child_crash(), ::testing::KilledBySignal(SIGFPE), "qzdd: fatal signal 8");
}

namespace {

// A process may end without app_release: exit() runs the static
// destructors, which stop and join the signal thread. These must neither
// abort (a joinable thread destroyed), nor hang (a thread waiting for
// itself, or for a lock the exiting thread holds).
void init_with(app_signal_cb cb) {
    if (app_register(qzdd_identity(cb)) != 0) std::_Exit(2);
    char a0[] = "qzdd";
    char* argv[] = {a0, nullptr};
    if (app_init(1, argv) != 0) std::_Exit(3);
}

[[noreturn]] void child_exit_without_release() {
    init_with(nullptr);
    std::exit(0);
}

[[noreturn]] void child_exit_from_the_callback() {
    init_with([](int) -> int { std::exit(0); });
    ::kill(::getpid(), SIGUSR1);
    for (;;) ::pause();
}

// A crit line ends the process while the signal callback waits to log: the
// err hook holds the crit call inside the log until the callback has begun.
std::atomic<bool> g_callback_began{false};

[[noreturn]] void child_crit_while_the_callback_logs() {
    init_with([](int) {
        g_callback_began = true;
        LOGE("test", "the callback logs\n");
        return 0;
    });
    (void)log2_ioctl(nullptr, LOG2_SET_ERR_HOOK,
                     reinterpret_cast<const void*>(+[](int level, const char*, const char*, int) {
                         if (level != LOG2_CRIT) return;
                         ::kill(::getpid(), SIGUSR1);
                         while (!g_callback_began) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         // Time for the callback to reach the log's lock.
                         std::this_thread::sleep_for(std::chrono::milliseconds(200));
                     }),
                     0);
    LOGC("test", "fatal\n");
    std::_Exit(4);  // a crit line does not return
}

}  // namespace

TEST(AppSignalDeathTest, ExitWithoutReleaseJoinsTheSignalThread) {
    const struct {
        const char* what;
        void (*child)();
        int status;
    } cases[] = {
        {"exit from the main thread", child_exit_without_release, 0},
        {"exit on the signal thread itself", child_exit_from_the_callback, 0},
        {"crit line while the callback waits for the log", child_crit_while_the_callback_logs, 1},
    };
    for (const auto& c : cases) EXPECT_EXIT(c.child(), ::testing::ExitedWithCode(c.status), "") << c.what;
}

TEST(KeepAwake, RequestsPairUp) {
    EXPECT_EQ(os_disable_hibernate_request("job"), 0);
    EXPECT_EQ(os_disable_hibernate_request("job"), 0);
    os_disable_hibernate_release();
    os_disable_hibernate_release();
    os_disable_hibernate_release();  // one too many: ignored
    EXPECT_EQ(os_disable_hibernate_request("job"), 0);
    os_disable_hibernate_release();
}

}  // namespace
