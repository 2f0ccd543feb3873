// One running digest over data fed in order.
//
// A digest is created empty, fed with update (any split of the data gives the
// same result), and finished with final, which writes the digest and leaves
// the object empty again, ready for new data. Its running state can be saved
// as a field text (comma-separated lower-case hexadecimal numbers without
// leading zeros; the field layout is fixed per algorithm, see each class) and
// loaded back, here or in another process, to continue where it stopped.
// set_ctx rejects a text with the wrong number of fields or a field out of
// range, logs "<function> [<text>] failed\n" at level err and leaves the
// state unchanged.
//
// Objects are not shared between threads without external locking; distinct
// objects are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

class hash_digest {
public:
    virtual ~hash_digest() = default;

    virtual uint32_t algo() const = 0;         // algorithm bit (hash_algo.h)
    virtual std::size_t size() const = 0;      // digest bytes
    virtual void reset() = 0;                  // back to the empty state
    virtual void update(std::span<const uint8_t> data) = 0;
    // Writes size() bytes and resets; false (state untouched) when out is
    // smaller than size().
    [[nodiscard]] virtual bool final(std::span<uint8_t> out) = 0;
    // Appends the state's fields to out.
    virtual void get_ctx(std::string& out) const = 0;
    [[nodiscard]] virtual bool set_ctx(std::string_view fields) = 0;

    std::string get_ctx() const {
        std::string s;
        get_ctx(s);
        return s;
    }
};

// A new empty digest of one plain algorithm (md5, sha1, sha256, sha512, sm3,
// xxh3); null for any other bit or for a set of several bits.
std::unique_ptr<hash_digest> hash_digest_open(uint32_t algo);

// Processor support for the SHA-1/SHA-256 instructions. The check runs once;
// both SHA-1 and SHA-256 choose their block function through it on every
// update. hash_force_portable(true) makes them, and SHA-512, use the portable
// code even on processors that have faster paths, so that tests can run both.
bool hash_cpu_has_sha_ni();
void hash_force_portable(bool on);
bool hash_portable_forced();
bool hash_use_sha_ni();
// Processor support for SHA-512's vector message schedule (AVX-512F and VL,
// BMI2); without it SHA-512 runs scalar.
bool hash_cpu_has_avx512vl();
