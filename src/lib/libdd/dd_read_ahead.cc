#include "libdd/dd_read_ahead.h"

#include <system_error>
#include <utility>

dd_read_ahead::~dd_read_ahead() {
    {
        std::unique_lock lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
}

bool dd_read_ahead::start(dev* in, int64_t off, int64_t len, std::size_t buf_size) {
    cancel();
    if (len <= 0 || static_cast<std::size_t>(len) > buf_size) return false;
    if (buf_.size() != buf_size) {
        buf_ = aligned_buf(buf_size);
        if (buf_.empty()) return false;
    }
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    {
        std::lock_guard lock(mutex_);
        in_ = in;
        off_ = off;
        len_ = len;
        got_ = 0;
        asked_ = running_ = true;
    }
    wake_.notify_one();
    return true;
}

bool dd_read_ahead::take(int64_t off, int64_t len, aligned_buf& buf, bool* failed) {
    std::unique_lock lock(mutex_);
    *failed = false;
    if (!asked_) return false;
    done_.wait(lock, [this] { return !running_; });
    asked_ = false;
    *failed = got_ < 0;
    if (off != off_ || len != len_ || got_ != len_ || buf.size() != buf_.size()) return false;
    std::swap(buf, buf_);
    return true;
}

void dd_read_ahead::cancel() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !running_; });
    asked_ = false;
}

void dd_read_ahead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return running_ || ending_; });
        if (ending_ && !running_) return;
        dev* in = in_;
        const int64_t off = off_, len = len_;
        uint8_t* dst = buf_.data();
        lock.unlock();
        // Whole or nothing: a short count is read again by the copy itself.
        int64_t got = 0;
        while (got < len) {
            const int64_t n = bd_pread(in, dst + got, static_cast<std::size_t>(len - got), off + got);
            if (n <= 0) {
                if (n < 0) got = -1;
                break;
            }
            got += n;
        }
        lock.lock();
        got_ = got;
        running_ = false;
        done_.notify_one();
    }
}
