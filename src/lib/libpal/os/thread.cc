#include "libpal/os/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {
thread_local std::string t_name;
thread_local bool t_named = false;
// The os_thread this thread runs under; null on threads it did not start.
thread_local const os_thread* t_current = nullptr;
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

size_t os_thread_stack_size(size_t requested, size_t fallback) {
    if (requested != 0) return requested;
    if (const char* env = std::getenv("QZ_THREAD_STACK_SIZE")) {
        unsigned long long v = std::strtoull(env, nullptr, 0);
        if (v != 0) return static_cast<size_t>(v);
    }
    return fallback;
}

namespace {

struct thread_start {
    std::string name;
    std::function<void()> fn;
    const os_thread* owner;
};

void* thread_main(void* arg) {
    std::unique_ptr<thread_start> start(static_cast<thread_start*>(arg));
    t_current = start->owner;
    os_thread_set_name(start->name.c_str());
    start->fn();
    return nullptr;
}

}  // namespace

int os_thread::start(const char* name, size_t stack_size, std::function<void()> fn) {
    if (started_) return EBUSY;
    std::unique_ptr<thread_start> start;
    try {
        start = std::make_unique<thread_start>(thread_start{name ? name : "", std::move(fn), this});
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
    const size_t stack = os_thread_stack_size(stack_size, 0);
    // A size the system refuses leaves its default: the thread still runs.
    if (stack != 0) (void)pthread_attr_setstacksize(&attr, stack);
    int rc = pthread_create(&thread_, &attr, thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return rc;
    start.release();  // the thread owns it now
    started_ = true;
    return 0;
}

bool os_thread::is_current() const { return t_current == this; }

void os_thread::join() {
    // Decided before anything of the object is read: the owner's state is
    // not this thread's to look at.
    if (is_current()) return;
    if (!started_) return;
    pthread_join(thread_, nullptr);
    started_ = false;
}
