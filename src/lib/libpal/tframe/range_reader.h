// Reader of the calculators (hash engine, byte counter): reads a byte range
// through a caller's positional read function, with a read cache so that
// small blocks do not turn into small device reads.
//
// Requests of at least kDirectBytes go straight to the read function;
// smaller ones are served from the cache when they continue its range and
// refill it from the requested offset otherwise. A refill never reaches past
// the end of the range given to begin(): a calculation call reads exactly
// the bytes of its range, so a damaged sector or the end of a device just
// beyond it cannot fail the call. The cache is dropped at every begin(), so
// every call sees the device's current data.
//
// Not thread-safe: one reading thread (the caller of the calculation).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/comm.h"
#include "libpal/memory/aligned_buf.h"

// Bytes read (0 at the end of the data), or negative on failure.
using pal_read_fn = int64_t (*)(void* user, void* buf, size_t len, int64_t off);
// Copies the handle's last error into the error record.
using pal_read_err_fn = void (*)(void* user, vperror* errp);

class range_reader {
public:
    static constexpr std::size_t kCacheSize = 2 * 1024 * 1024;
    // Reads this large cost few calls per byte; copying them through the
    // cache would cost a pass over memory.
    static constexpr std::size_t kDirectBytes = 128 * 1024;

    // read null: pread on fd, failures recorded from errno.
    range_reader(pal_read_fn read, void* user, pal_read_err_fn on_error, int fd)
        : read_(read), user_(user), on_error_(on_error), fd_(fd) {}
    range_reader(const range_reader&) = delete;
    range_reader& operator=(const range_reader&) = delete;

    // Allocates the cache; false when it cannot be allocated.
    [[nodiscard]] bool init_cache();
    // Starts a range that ends at range_end (absolute).
    void begin(int64_t range_end);
    // Reads len bytes at off into dst, repeating after short reads until
    // len bytes are in or a read returns 0. The bytes read (less than len
    // only at the end of the data), or -1 with errp filled.
    [[nodiscard]] int64_t read_full(uint8_t* dst, std::size_t len, int64_t off, vperror* errp);

private:
    int64_t raw_read(uint8_t* dst, std::size_t len, int64_t off, vperror* errp);

    pal_read_fn read_;
    void* user_;
    pal_read_err_fn on_error_;
    int fd_;
    aligned_buf cache_;
    int64_t cache_off_ = 0;
    std::size_t cache_len_ = 0;  // valid bytes at cache_off_
    int64_t range_end_ = 0;
};
