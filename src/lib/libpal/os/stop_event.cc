#include "libpal/os/stop_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

os_stop_event::os_stop_event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

os_stop_event::~os_stop_event() {
    if (fd_ >= 0) ::close(fd_);
}

void os_stop_event::request() {
    requested_.store(true, std::memory_order_release);
    if (fd_ < 0) return;
    // The counter only grows, and nobody reads it: the descriptor stays
    // readable for every later wait. EAGAIN (the counter at its maximum)
    // leaves it readable as well.
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

int os_wait_fd(int fd, short events, int stop_fd, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        const int n = ::poll(p, 2, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A stop wins over readiness: the caller is to give up, not to
        // start one more transfer.
        if (stop_fd >= 0 && p[1].revents != 0) {
            errno = ECANCELED;
            return -1;
        }
        if (fd >= 0 && p[0].revents != 0) return 1;
        if (n == 0) return 0;
    }
}
