// A stop request that descriptor waits can see.
//
// os_stop_event owns an eventfd that becomes readable, and stays so, once
// request() has been called. A wait on a descriptor (a pipe, a FIFO, a
// terminal) polls it beside that descriptor (os_wait_fd), so a transfer
// that would block for as long as its peer is idle ends as soon as a stop
// is requested, without waking up in between.
//
// Thread rules: request() may be called from any thread, also from a signal
// handler (it is one write(2)); fd() and requested() from any thread. The
// descriptor closes with the object, so no wait may use fd() after that.
#pragma once

#include <atomic>

class os_stop_event {
public:
    // fd() is -1 when the system gives no eventfd; requested() still works,
    // but waits then cannot see the request.
    os_stop_event();
    ~os_stop_event();
    os_stop_event(const os_stop_event&) = delete;
    os_stop_event& operator=(const os_stop_event&) = delete;

    void request();
    [[nodiscard]] bool requested() const { return requested_.load(std::memory_order_acquire); }
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> requested_{false};  // written by request(), read by anyone
};

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT; a hang-up or an
// error counts as ready, so that the transfer reports it) or `stop_fd` is
// readable, at most timeout_ms milliseconds (-1: no limit). A negative fd
// waits for the stop or the time-out only; a negative stop_fd is not
// watched. Answers 1 (ready), 0 (time-out) or -1 with errno ECANCELED (stop
// requested) or the poll's error.
[[nodiscard]] int os_wait_fd(int fd, short events, int stop_fd, int timeout_ms);
