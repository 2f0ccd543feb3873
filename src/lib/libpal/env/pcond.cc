#include "libpal/env/pcond.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "liblog/log2.h"

// The pthread primitives are used directly (rather than std::condition_variable)
// so that the wait runs on the monotonic clock and a failing wait can report
// its error number instead of throwing.
struct pcond {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    int32_t signalled = 0;  // guarded by mutex
};

namespace {

// Absolute CLOCK_MONOTONIC time timeout_ms from now.
timespec deadline_after(int timeout_ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

class mutex_guard {
public:
    explicit mutex_guard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~mutex_guard() { pthread_mutex_unlock(m_); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

private:
    pthread_mutex_t* m_;
};

}  // namespace

pcond* pcond_create() {
    std::unique_ptr<pcond> ev;
    try {
        ev = std::make_unique<pcond>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return nullptr;
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&ev->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) return nullptr;
    if (pthread_mutex_init(&ev->mutex, nullptr) != 0) {
        pthread_cond_destroy(&ev->cond);
        return nullptr;
    }
    return ev.release();
}

void pcond_free(pcond* ev) {
    if (!ev) return;
    pthread_cond_destroy(&ev->cond);
    pthread_mutex_destroy(&ev->mutex);
    std::unique_ptr<pcond> owned(ev);
}

void pcond_signal(pcond* ev) {
    mutex_guard lock(&ev->mutex);
    ev->signalled = 1;
    pthread_cond_signal(&ev->cond);
}

void pcond_reset(pcond* ev) {
    mutex_guard lock(&ev->mutex);
    ev->signalled = 0;
}

int pcond_wait(pcond* ev, int timeout_ms) {
    const timespec deadline = deadline_after(timeout_ms < 0 ? 0 : timeout_ms);
    mutex_guard lock(&ev->mutex);
    for (;;) {
        if (ev->signalled) {
            ev->signalled = 0;
            return 0;
        }
        // Spurious and stolen wake-ups simply go round again.
        int rc = pthread_cond_timedwait(&ev->cond, &ev->mutex, &deadline);
        if (rc == ETIMEDOUT) {
            // A signal may have landed just as the time ran out; take it.
            if (ev->signalled) {
                ev->signalled = 0;
                return 0;
            }
            return -2;
        }
        if (rc != 0) {
            LOGE("pal", "pthread_cond_timedwait error ret=%d", rc);
            return -1;
        }
    }
}
