// AES-256 (FIPS-197) key schedules and single-block transforms, and the
// run-time choice between the processor's AES instructions and the
// table-driven code.
//
// A key schedule is plain data computed once per key; it owns no memory and
// is read-only after aes256_expand, so any number of threads may use one
// schedule at the same time. Whoever holds a schedule wipes it
// (aes256_wipe) before the memory is released.
//
// All code paths read the same schedule and give identical results; an
// instruction path is used only after cpuid has reported its instructions.
// aes_force_impl limits the choice, so that tests can run every path on a
// processor that has the instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t AES_BLOCK = 16;
inline constexpr std::size_t AES256_KEY_LEN = 32;
inline constexpr int AES256_ROUNDS = 14;

struct aes256_key {
    // Round keys 0..14 in the byte order of FIPS-197 (column words, first
    // byte most significant), the layout the AES instructions load directly.
    alignas(16) uint8_t enc[AES256_ROUNDS + 1][AES_BLOCK];
    // Equivalent inverse cipher (FIPS-197 5.3.5): the encryption keys in
    // reverse order, with InvMixColumns applied to rounds 1..13.
    alignas(16) uint8_t dec[AES256_ROUNDS + 1][AES_BLOCK];
};

// Computes both schedules of a 32-byte key.
void aes256_expand(aes256_key& k, std::span<const uint8_t, AES256_KEY_LEN> key);

// Overwrites the schedule so that no key material stays in memory.
void aes256_wipe(aes256_key& k);

// One block, in may equal out. Table-driven code, always available.
void aes256_encrypt_block_portable(const aes256_key& k, const uint8_t in[AES_BLOCK], uint8_t out[AES_BLOCK]);
void aes256_decrypt_block_portable(const aes256_key& k, const uint8_t in[AES_BLOCK], uint8_t out[AES_BLOCK]);

// Implementations, slowest first. ni: the AES instructions on 16-byte
// registers; vaes: the vector AES instructions on 64-byte registers
// (AVX-512 with VAES and VPCLMULQDQ, and the operating system saving their
// state).
enum class aes_impl : int { portable = 0, ni = 1, vaes = 2 };

// The best implementation this processor supports; the check runs once.
aes_impl aes_cpu_best();
inline bool aes_cpu_has_ni() { return aes_cpu_best() >= aes_impl::ni; }
// Test switch: the highest implementation transforms may use from now on
// (aes_impl::vaes lifts the limit).
void aes_force_impl(aes_impl highest);
// The implementation transforms take now.
aes_impl aes_impl_now();
