#include "libpal/os/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {
thread_local std::string t_name;
thread_local bool t_named = false;
}  // namespace

void os_thread_set_name(const char* name) {
    if (!name) {
        t_name.clear();
        t_named = false;
        return;
    }
    t_name = name;
    t_named = true;
    char sys[16];
    std::snprintf(sys, sizeof sys, "%s", name);
    pthread_setname_np(pthread_self(), sys);
}

const char* os_thread_get_name() { return t_named ? t_name.c_str() : nullptr; }

uint64_t os_thread_id() { return static_cast<uint64_t>(syscall(SYS_gettid)); }
