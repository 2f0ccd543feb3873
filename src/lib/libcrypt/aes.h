// AES-256 (FIPS-197) key schedules and single-block transforms, and the
// run-time choice between the processor's AES instructions and the
// table-driven code.
//
// A key schedule is plain data computed once per key; it owns no memory and
// is read-only after aes256_expand, so any number of threads may use one
// schedule at the same time. Whoever holds a schedule wipes it
// (aes256_wipe) before the memory is released.
//
// Both code paths read the same schedule and give identical results; the
// instruction path is used only after cpuid has reported AES and SSE4.1.
// aes_force_portable(true) makes every transform take the table path, so
// that tests can run both on a processor that has the instructions.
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

// Processor support for the AES instructions; the check runs once.
bool aes_cpu_has_ni();
// Test switch: true makes aes_use_ni() answer false.
void aes_force_portable(bool on);
// True when transforms should take the instruction path now.
bool aes_use_ni();
