// Fast pseudo-random fill for wipe patterns and the "random" device.
//
// A 64-bit xorshift generator with one process-wide state. Not meant to be
// cryptographically strong. Any thread may call; the state is updated under
// a lock, so concurrent fills never repeat each other's words.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills buf: every 8-byte word gets the next state in memory order; a tail
// shorter than 8 bytes gets the first bytes of one more state.
void memory_random_imp(void* buf, size_t len);

// Sets the state (the platform start-up seeds it with the time in seconds
// minus 1). A zero state would repeat zero forever, so 0 is replaced by 1.
void memory_random_seed(uint64_t seed);
