// Fast pseudo-random fill for wipe patterns and the "random" device.
//
// A 64-bit xorshift generator: fast, and not cryptographically strong (eight
// bytes of output give its state away), so nothing made from it is secret.
// Every stream is seeded from the system's random source (getrandom(2)), so
// no two streams, in one process or in two started in the same second, give
// the same bytes.
//
// memory_random_gen is one stream of its own: one open of the random
// device, one wipe. It has no lock; its owner uses it from one thread at a
// time. memory_random_imp fills from one process-wide stream that any
// thread may use: its state is updated under a lock, so concurrent fills
// never repeat each other's words.
#pragma once

#include <cstddef>
#include <cstdint>

// A seed from the system's random source; never 0. Should the source fail,
// the clock, the process and a count mixed together stand in, which still
// differ from call to call.
uint64_t memory_random_os_seed();

class memory_random_gen {
public:
    // Seeded from the system's random source.
    memory_random_gen() : memory_random_gen(memory_random_os_seed()) {}
    // A given sequence (tests); 0, a fixed point of xorshift, becomes 1.
    explicit memory_random_gen(uint64_t seed) : state_(seed ? seed : 1) {}

    // Every 8-byte word gets the next state in memory order; a tail shorter
    // than 8 bytes gets the first bytes of one more state.
    void fill(void* buf, size_t len);

private:
    uint64_t state_;  // never 0
};

// Fills buf from the process-wide stream (as memory_random_gen::fill).
void memory_random_imp(void* buf, size_t len);

// Sets the process-wide state (tests; without a call the first fill seeds
// it from the system's random source). 0 is replaced by 1.
void memory_random_seed(uint64_t seed);
