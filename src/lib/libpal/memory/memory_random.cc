/*
 * Fills buffers with pseudo-random bytes from a 64-bit xorshift state, and obtains seeds from the
 * operating system. The process-wide generator is created on first use or by an explicit seed, and
 * a mutex is held for the whole of each fill.
 */
#include "libpal/memory/memory_random.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

namespace {

std::mutex g_random_mutex;
// Guarded by g_random_mutex; empty until the first fill or seed.
std::optional<memory_random_gen> g_random;

// Zero would map to zero for ever, so the state must not be 0; a non-zero state never becomes 0.
uint64_t next(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// splitmix64's finaliser: spreads every input bit over the whole word.
uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

uint64_t memory_random_os_seed() {
    uint64_t seed = 0;
    ssize_t n;
    do {
        n = ::getrandom(&seed, sizeof seed, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof seed)) {
        // The counter makes seeds differ even when two calls in one process read the same clock
        // value.
        static std::atomic<uint64_t> calls{0};
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        seed = mix(static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec)) ^
               mix(static_cast<uint64_t>(::getpid()) << 32 | calls.fetch_add(1, std::memory_order_relaxed));
    }
    return seed ? seed : 1;
}

void memory_random_gen::fill(void* buf, size_t len) {
    if (!buf || len == 0) return;
    auto* p = static_cast<unsigned char*>(buf);
    uint64_t s = state_;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w = next(s);
        std::memcpy(p + i, &w, 8);
    }
    // A tail uses up a whole word: 13 bytes take one word and 5 bytes of the next, whose other 3
    // are dropped. Filling 13 and then 3 bytes thus differs from filling 16 at once.
    if (i < len) {
        uint64_t w = next(s);
        std::memcpy(p + i, &w, len - i);
    }
    state_ = s;
}

void memory_random_seed(uint64_t seed) {
    std::lock_guard lock(g_random_mutex);
    g_random.emplace(seed);
}

void memory_random_imp(void* buf, size_t len) {
    if (!buf || len == 0) return;
    std::lock_guard lock(g_random_mutex);
    if (!g_random) g_random.emplace();
    g_random->fill(buf, len);
}
