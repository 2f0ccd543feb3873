/*
 * Keeps one locked count of open requests and logs only when it leaves or returns to zero, so
 * overlapping requests share one pair of log lines.
 */
#include "libpal/tframe/keep_awake.h"

#include <mutex>

#include "liblog/log2.h"

namespace {

std::mutex g_awake_mutex;
int g_awake_requests = 0;  // guarded by g_awake_mutex

}  // namespace

int os_disable_hibernate_request(const char* who) {
    std::lock_guard lock(g_awake_mutex);
    if (g_awake_requests++ == 0)
        LOGD("pal", "keep awake requested by [%s]: no sleep inhibitor on this platform\n", who ? who : "");
    return 0;
}

void os_disable_hibernate_release() {
    std::lock_guard lock(g_awake_mutex);
    // Going below zero would make the next request miss its 0 test.
    if (g_awake_requests == 0) return;
    if (--g_awake_requests == 0) LOGD("pal", "keep awake released\n");
}
