/*
 * Reads byte ranges through a caller's function or pread, gathering small reads in a cache.
 * read_full repeats raw_read until the request is filled or the data ends; large requests go
 * straight to the destination, small ones are copied from the cache. begin comes before the reads
 * of a range, as it sets the refill limit and drops older cached bytes.
 */
#include "libpal/tframe/range_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

bool range_reader::init_cache() {
    // When allocation fails, read_full still works: an empty cache sends uncached reads direct.
    if (cache_.empty()) cache_ = aligned_buf(kCacheSize);
    return !cache_.empty();
}

void range_reader::begin(int64_t range_end) {
    range_end_ = range_end;
    cache_len_ = 0;
}

int64_t range_reader::raw_read(uint8_t* dst, std::size_t len, int64_t off, vperror* errp) {
    if (read_) {
        int64_t n = read_(user_, dst, len, off);
        if (n < 0) {
            if (on_error_) {
                on_error_(user_, errp);
            } else {
                // Results from -999 to -2 are kept as the error code; others become -1.
                VPERROR_SET(errp, n < -1 && n > -1000 ? static_cast<int>(n) : -1, "read offset=%lld len=%zu failed",
                            static_cast<long long>(off), len);
            }
            return -1;
        }
        return std::min<int64_t>(n, static_cast<int64_t>(len));
    }
    while (true) {
        ssize_t n = pread(fd_, dst, len, off);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        VPERROR_SET_ERRNO(errp);
        return -1;
    }
}

int64_t range_reader::read_full(uint8_t* dst, std::size_t len, int64_t off, vperror* errp) {
    std::size_t done = 0;
    while (done < len) {
        int64_t pos = off + static_cast<int64_t>(done);
        std::size_t want = len - done;
        // Bytes the cache holds are served from it also for large reads: a
        // stream has already passed them and cannot read them again.
        const bool cached = cache_len_ != 0 && pos >= cache_off_ && pos < cache_off_ + static_cast<int64_t>(cache_len_);
        if (!cached && (cache_.empty() || want >= kDirectBytes)) {
            int64_t n = raw_read(dst + done, want, pos, errp);
            if (n < 0) return -1;
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (pos < cache_off_ || pos >= cache_off_ + static_cast<int64_t>(cache_len_)) {
            // Refill from the requested offset, never past the range end.
            int64_t room = std::max<int64_t>(range_end_ - pos, static_cast<int64_t>(want));
            std::size_t fill = static_cast<std::size_t>(std::min<int64_t>(room, kCacheSize));
            // The read overwrites the buffer, so after a failure or end of data no old bytes may
            // count as cached.
            cache_len_ = 0;
            int64_t n = raw_read(cache_.data(), fill, pos, errp);
            if (n < 0) return -1;
            if (n == 0) break;
            cache_off_ = pos;
            cache_len_ = static_cast<std::size_t>(n);
        }
        std::size_t at = static_cast<std::size_t>(pos - cache_off_);
        std::size_t take = std::min(want, cache_len_ - at);
        std::memcpy(dst + done, cache_.data() + at, take);
        done += take;
    }
    // Less than len means the data ended early; 0 means nothing was there.
    return static_cast<int64_t>(done);
}
