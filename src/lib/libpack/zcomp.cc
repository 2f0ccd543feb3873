// The compressor table: "none" (copy) and "lz4" (LZ4 block format).
#include "libpack/zcomp.h"

#include <lz4.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>

namespace {

// LZ4 counts in int: longer inputs are refused, larger capacities are cut
// to what it can address.
constexpr int64_t kLz4MaxInput = LZ4_MAX_INPUT_SIZE;
// Throughput over ratio: bulk copies and acquisitions stream through here.
constexpr int kLz4Acceleration = 17;

// LZ4 takes the capacity as an int, so a dst of 3 GiB is passed as INT_MAX; a bare cast would make
// it negative.
int capacity_of(std::span<uint8_t> dst) { return static_cast<int>(std::min<std::size_t>(dst.size(), INT_MAX)); }

class none_state final : public zcomp_state {
public:
    int64_t pack(std::span<const uint8_t> src, std::span<uint8_t> dst) override { return copy(src, dst); }
    int64_t unpack(std::span<const uint8_t> src, std::span<uint8_t> dst) override { return copy(src, dst); }

private:
    // Skips memcpy for an empty src because an empty span may hold a null pointer, which memcpy
    // must not get even for zero bytes.
    static int64_t copy(std::span<const uint8_t> src, std::span<uint8_t> dst) {
        if (src.size() > dst.size()) return ZCOMP_FAILED;
        if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size());
        return static_cast<int64_t>(src.size());
    }
};

class lz4_state final : public zcomp_state {
public:
    int64_t pack(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
        if (static_cast<int64_t>(src.size()) > kLz4MaxInput) return 0;
        // LZ4 sets stream_ up anew at each call, so no history from an earlier block enters this
        // one and it can be unpacked alone.
        return LZ4_compress_fast_extState(&stream_, reinterpret_cast<const char*>(src.data()),
                                          reinterpret_cast<char*>(dst.data()), static_cast<int>(src.size()),
                                          capacity_of(dst), kLz4Acceleration);
    }
    int64_t unpack(std::span<const uint8_t> src, std::span<uint8_t> dst) override {
        if (src.size() > static_cast<std::size_t>(INT_MAX)) return ZCOMP_FAILED;
        // Decoding needs no state, so stream_ is not passed; the capacity bounds the writes, and
        // LZ4's negative result goes to the caller unchanged.
        return LZ4_decompress_safe(reinterpret_cast<const char*>(src.data()), reinterpret_cast<char*>(dst.data()),
                                   static_cast<int>(src.size()), capacity_of(dst));
    }

private:
    LZ4_stream_t stream_{};  // LZ4's own state, zero-initialised, reused for every block
};

// A state that cannot be allocated (LZ4's is some kilobytes) makes the open
// fail; the interface keeps no error record, so none is filled.
template <class T>
std::unique_ptr<zcomp_state> open_as(const void*) {
    std::unique_ptr<zcomp_state> st;
    if (qz_alloc(nullptr, "the compressor state", [&] { st = std::make_unique<T>(); }).failed()) return nullptr;
    return st;
}

constexpr std::array<zcomp_entry, 2> kTable{{
    {"none", ZCOMP_NONE, open_as<none_state>},
    {"lz4", ZCOMP_LZ4, open_as<lz4_state>},
}};

// A non-empty name decides alone: an unknown one yields null even if ctx.id matches an entry. The
// name may fill all 16 bytes without a terminator, hence the bounded strnlen; for "lz4" it gives
// 3, which must equal the entry's own length.
const zcomp_entry* find(const zcomp& ctx) {
    const std::size_t name_len = strnlen(ctx.name, ZCOMP_NAME_SIZE);
    for (const zcomp_entry& e : kTable) {
        if (name_len != 0 ? std::strncmp(e.name, ctx.name, ZCOMP_NAME_SIZE) == 0 && std::strlen(e.name) == name_len
                          : e.id == ctx.id)
            return &e;
    }
    return nullptr;
}

}  // namespace

std::span<const zcomp_entry> zcomp_table() { return kTable; }

int zcomp_open_ex(zcomp* ctx) {
    // Closing first means that a failed open leaves the context closed, not on its previous
    // compressor.
    zcomp_close(ctx);
    const zcomp_entry* e = find(*ctx);
    if (e == nullptr) return QZ_ERR_NOT_FOUND;
    std::unique_ptr<zcomp_state> st = e->open(ctx->options);
    if (st == nullptr) return QZ_ERR_NOMEM;
    ctx->handle.entry = e;
    ctx->handle.state = std::move(st);
    ctx->id = e->id;
    return 0;
}

// Keeps name, id and options, so a later zcomp_open_ex picks the same compressor again.
void zcomp_close(zcomp* ctx) {
    ctx->handle.state.reset();
    ctx->handle.entry = nullptr;
}

int64_t zcomp_pack(zcomp* ctx, std::span<const uint8_t> src, std::span<uint8_t> dst) {
    if (ctx->handle.state == nullptr) return ZCOMP_FAILED;
    return ctx->handle.state->pack(src, dst);
}

int64_t zcomp_unpack(zcomp* ctx, std::span<const uint8_t> src, std::span<uint8_t> dst) {
    if (ctx->handle.state == nullptr) return ZCOMP_FAILED;
    return ctx->handle.state->unpack(src, dst);
}

// LZ4's worst case, for data that does not compress: 1000 bytes need 1000 + 3 + 16 = 1019.
int64_t zcomp_bound(int64_t len) {
    if (len < 0 || len > kLz4MaxInput) return 0;
    return len + len / 255 + 16;
}
