// The application frame: who the program is and how the process starts.
//
// The program registers its identity once (app_register), then app_init
// records the command line, start time and process id, names the calling
// thread "main", seeds the pseudo-random fill and takes over signals:
// SIGUSR1, SIGINT, SIGQUIT and SIGTERM are blocked in the process and
// waited for by one dedicated thread ("signal"), which calls the registered
// callback in ordinary thread context, so the callback may lock, log and
// allocate. Crash signals get a handler that writes one short line and
// lets the signal end the process.
//
// Thread rules: app_register, app_init and app_release run on the main
// thread; app_init before any other thread starts (threads started later
// inherit the blocked signals, which is what makes the signal thread the
// only receiver). The accessors may be called from any thread between
// app_init and app_release.
#pragma once

#include <cstdint>

// Called on the signal thread with the signal number; 0 means "handled".
// Otherwise the platform applies the signal's usual effect (SIGINT, SIGQUIT
// and SIGTERM end the process; SIGUSR1 is ignored).
using app_signal_cb = int (*)(int sig);

struct app_info {
    const char* name = nullptr;
    const char* version = nullptr;     // "1.7.7.0"
    uint32_t version_num = 0;          // 0x1070700
    const char* build_date = nullptr;  // "2025-11-27"
    const char* desc = nullptr;
    const char* notice = nullptr;
    app_signal_cb signal_cb = nullptr;
};

// Copies the identity (null texts become empty). 0, or -1 after app_init.
[[nodiscard]] int app_register(const app_info& info);
// 0, or -1 when already initialised or the signal thread cannot start.
[[nodiscard]] int app_init(int argc, char** argv);
// Stops the signal thread, restores the signal mask and handlers of the
// calling thread and forgets the identity. Safe to call when not initialised.
void app_release();

const char* app_name();
const char* app_version();
uint32_t app_version_num();
const char* app_build_date();
const char* app_desc();
const char* app_notice();
// The arguments joined with single blanks.
const char* app_cmdline();
// Process start time in seconds since the epoch, and the process id.
int64_t app_start_time();
int app_pid();
