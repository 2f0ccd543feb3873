/*
 * Reads one guessed block on a side thread: start sets the shared fields and launches the read,
 * and take or cancel waits for it before the job thread touches them again.
 */
#include "libdd/dd_read_ahead.h"

#include <utility>

bool dd_read_ahead::start(dev* in, int64_t off, int64_t len, std::size_t buf_size) {
    cancel();
    if (len <= 0 || static_cast<std::size_t>(len) > buf_size) return false;
    if (buf_.size() != buf_size) {
        buf_ = aligned_buf(buf_size);
        if (buf_.empty()) return false;
    }
    in_ = in;
    off_ = off;
    len_ = len;
    got_ = 0;
    asked_ = true;
    reader_.run([this] {
        // Whole or nothing: a short count is read again by the copy itself.
        int64_t got = 0;
        while (got < len_) {
            const int64_t n = bd_pread(in_, buf_.data() + got, static_cast<std::size_t>(len_ - got), off_ + got);
            if (n <= 0) {
                // Bytes already read do not count after an error: -1 makes take set *failed, while
                // end of input only leaves a short count.
                if (n < 0) got = -1;
                break;
            }
            got += n;
        }
        got_ = got;
    });
    return true;
}

bool dd_read_ahead::take(int64_t off, int64_t len, aligned_buf& buf, bool* failed) {
    *failed = false;
    if (!asked_) return false;
    reader_.wait();
    asked_ = false;
    *failed = got_ < 0;
    if (off != off_ || len != len_ || got_ != len_ || buf.size() != buf_.size()) return false;
    // The caller's old buffer is what the next start fills, without allocating while the size
    // stays the same.
    std::swap(buf, buf_);
    return true;
}

void dd_read_ahead::cancel() {
    reader_.wait();
    asked_ = false;
}
