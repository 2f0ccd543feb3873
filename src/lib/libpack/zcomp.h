// Block compressors behind one small interface.
//
// A compressor is picked by name ("none", "lz4") or by numeric id (0, 1);
// the id is what compressed images store in their header, so ids never
// change meaning. Every call compresses or decompresses one self-contained
// block: nothing carries over from one block to the next.
//
// A context (`zcomp`) is embedded in its user, starts closed, is opened by
// zcomp_open_ex and owns the compressor's state until zcomp_close or the
// next open. One context is used by one thread at a time; the compressors
// share no state, so separate contexts may run in parallel.
//
// This library neither logs nor fills error records: results say it all
// (a status code from an open, a compressed length of 0 or less, a negative
// decompressed length). A failed pack or unpack answers a result of its
// own, not a status code: a negative decompressed length may be the
// compressor's own number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "libpal/comm/comm.h"

// Compressor ids. They are stored in image headers: never reuse a number.
enum : int32_t {
    ZCOMP_NONE = 0,
    ZCOMP_LZ4 = 1,
};

// What a pack or an unpack answers when it fails for a reason of its own (a
// closed context, a block that does not fit): callers test for failure (0
// or less, negative), never for this value.
inline constexpr int ZCOMP_FAILED = -1;

// The state a compressor keeps between calls of one context (LZ4's
// compression state, say). Released by the context's close.
class zcomp_state {
public:
    zcomp_state() = default;
    zcomp_state(const zcomp_state&) = delete;
    zcomp_state& operator=(const zcomp_state&) = delete;
    virtual ~zcomp_state() = default;
    // Compresses src as one block into dst: the compressed length, 0 when
    // dst is too small.
    virtual int64_t pack(std::span<const uint8_t> src, std::span<uint8_t> dst) = 0;
    // Decompresses one block into dst: the plain length, negative when the
    // data is corrupt or does not fit dst.
    virtual int64_t unpack(std::span<const uint8_t> src, std::span<uint8_t> dst) = 0;
};

// One entry of the compressor table. open takes the context's options
// (no compressor reads them) and answers null when it cannot set up.
struct zcomp_entry {
    const char* name;
    int32_t id;
    std::unique_ptr<zcomp_state> (*open)(const void* options);
};

// The table, in lookup order (the first match wins).
[[nodiscard]] std::span<const zcomp_entry> zcomp_table();

inline constexpr std::size_t ZCOMP_NAME_SIZE = 16;

struct zcomp {
    // The chosen entry and its state; entry is null while closed.
    struct {
        const zcomp_entry* entry = nullptr;
        std::unique_ptr<zcomp_state> state;
    } handle;
    char name[ZCOMP_NAME_SIZE] = {};  // when not empty, chooses by name
    int32_t id = 0;                   // chooses when name is empty; the entry's id after opening
    const void* options = nullptr;    // handed to the entry's open
};

// Closes an open handle, then opens the compressor named by ctx->name (or,
// when the name is empty, by ctx->id) and sets ctx->id to its id. 0,
// QZ_ERR_NOT_FOUND when no entry matches, QZ_ERR_NOMEM when the compressor
// cannot set up.
[[nodiscard]] int zcomp_open_ex(zcomp* ctx);
// Releases the state; the context may be opened again.
void zcomp_close(zcomp* ctx);

// The compressed length (0 or less: failure, for example dst too small), or
// ZCOMP_FAILED when the context is not open.
[[nodiscard]] int64_t zcomp_pack(zcomp* ctx, std::span<const uint8_t> src, std::span<uint8_t> dst);
// The decompressed length; negative for corrupt data, a block larger than
// dst, or a closed context.
[[nodiscard]] int64_t zcomp_unpack(zcomp* ctx, std::span<const uint8_t> src, std::span<uint8_t> dst);

// A destination capacity that always suffices for an "lz4" block of `len`
// bytes: 0 when len is beyond what LZ4 takes (0x7E000000) or negative.
[[nodiscard]] int64_t zcomp_bound(int64_t len);
