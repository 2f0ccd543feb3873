#include "libpal/hash/xxh3.h"

#include <cstring>

// The library picks the widest vector unit of this processor (SSE2, AVX2,
// AVX-512) for the bulk of the data; the state is the same either way.
#include <xxh_x86dispatch.h>

#include "liblog/log2.h"

static_assert(sizeof(XXH3_state_t) == pl_xxh3::kStateBytes, "the saved layout is that of xxHash 0.8.1 on 64-bit");
static_assert(XXH_VERSION_NUMBER == 801, "the saved layout is that of xxHash 0.8.1");

namespace {

// A freshly reset state: the source of the default secret's address and of
// the per-configuration constants a loaded state must match.
const XXH3_state_t& reference_state() {
    static const XXH3_state_t ref = [] {
        XXH3_state_t s;
        std::memset(&s, 0, sizeof s);
        XXH3_128bits_reset(&s);
        return s;
    }();
    return ref;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void pl_xxh3::reset() {
    // Zeroed first: reset leaves the custom-secret area untouched, and the
    // saved text must not carry uninitialised bytes.
    std::memset(&state_, 0, sizeof state_);
    XXH3_128bits_reset(&state_);
}

void pl_xxh3::update(std::span<const uint8_t> data) {
    (void)XXH3_128bits_update_dispatch(&state_, data.data(), data.size());
}

bool pl_xxh3::final(std::span<uint8_t> out) {
    if (out.size() < kSize) return false;
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(&state_));
    std::memcpy(out.data(), c.digest, kSize);
    reset();
    return true;
}

std::array<uint8_t, pl_xxh3::kSize> pl_xxh3::final() {
    std::array<uint8_t, kSize> d;
    (void)final(std::span<uint8_t>(d));
    return d;
}

void pl_xxh3::get_ctx(std::string& out) const {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(&state_);
    std::size_t at = out.size();
    out.resize(at + 2 * kStateBytes);
    for (std::size_t i = 0; i < kStateBytes; ++i) {
        out[at + 2 * i] = kHex[p[i] >> 4];
        out[at + 2 * i + 1] = kHex[p[i] & 15];
    }
}

bool pl_xxh3::set_ctx(std::string_view fields) {
    XXH3_state_t s;
    bool ok = fields.size() == 2 * kStateBytes;
    auto* p = reinterpret_cast<unsigned char*>(&s);
    for (std::size_t i = 0; ok && i < kStateBytes; ++i) {
        int hi = hex_value(fields[2 * i]), lo = hex_value(fields[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        p[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    const XXH3_state_t& ref = reference_state();
    ok = ok && s.bufferedSize <= XXH3_INTERNALBUFFER_SIZE && s.useSeed == 0 && s.seed == 0 &&
         s.nbStripesPerBlock == ref.nbStripesPerBlock && s.secretLimit == ref.secretLimit &&
         s.nbStripesSoFar < s.nbStripesPerBlock;
    if (!ok) {
        LOGE("hash", "pl_xxh3_set_ctx [%.*s] failed\n", static_cast<int>(fields.size()), fields.data());
        return false;
    }
    s.extSecret = ref.extSecret;
    state_ = s;
    return true;
}
