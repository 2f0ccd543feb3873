#include "libpal/memory/memory_random.h"

#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_random_mutex;
// Guarded by g_random_mutex. 0 means "not seeded yet": a fill before the
// start-up seeds it with the time, as the start-up would.
uint64_t g_random_state = 0;

uint64_t next(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

}  // namespace

void memory_random_seed(uint64_t seed) {
    std::lock_guard lock(g_random_mutex);
    g_random_state = seed ? seed : 1;
}

void memory_random_imp(void* buf, size_t len) {
    if (!buf || len == 0) return;
    auto* p = static_cast<unsigned char*>(buf);
    std::lock_guard lock(g_random_mutex);
    if (g_random_state == 0) {
        uint64_t t = static_cast<uint64_t>(std::time(nullptr)) - 1;
        g_random_state = t ? t : 1;
    }
    uint64_t s = g_random_state;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w = next(s);
        std::memcpy(p + i, &w, 8);
    }
    if (i < len) {
        uint64_t w = next(s);
        std::memcpy(p + i, &w, len - i);
    }
    g_random_state = s;
}
