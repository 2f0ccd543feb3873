// Cached-file image: copy-on-write over a base object that must not change.
//
// Every write goes to a cache, block by block (1 MiB): a block is copied
// from the base on its first write, then changed in the cache. Reads take
// cached blocks from the cache and all others from the base. The cache is
// a file (header, block table, block copies) or, in memory mode, only
// memory. Optionally blocks read from the base are cached too, up to a
// limit, so a slow base is read once.
//
// A ".qzi" project file (INI) names a base and its cache so the pair can be
// reopened later; the stored base size is the check that the base still
// fits the cache.
//
// The base is reached through `qzi_base`, a small interface the caller
// fills (the block layer hands in a device), so this library does not
// depend on the block layer. The base is only ever read.
//
// Ownership: fcache_open hands the cache to the caller; fcache_close frees
// it (the base stays the caller's). One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "libpal/comm/comm.h"

inline constexpr uint32_t QZI_BLOCK_SIZE = 1048576;
inline constexpr size_t QZI_HEADER_SIZE = 24;

// What the cache needs of its base.
struct qzi_base {
    int64_t size = 0;
    int32_t sector_size = 512;
    // Bytes read at off (short only at the end), or -1 with errp filled.
    int64_t (*pread)(void* ctx, void* buf, size_t len, int64_t off, vperror* errp) = nullptr;
    void* ctx = nullptr;
};

struct fcache_params {
    std::string cache_path;  // empty: memory mode
    bool writable = false;   // may create and write the cache file
    bool read_caching = false;
    uint64_t read_cache_limit = 0;  // bytes, 0 no limit
};

struct fcache;

// Opens or creates the cache for the base. Null with errp filled: -3 for a
// foreign magic, -11 for a base whose size changed, -147 for a damaged
// header or table.
[[nodiscard]] fcache* fcache_open(const fcache_params& p, const qzi_base& base, vperror* errp);
// Offsets and lengths are whole sectors (the last piece of the base may end
// at its size). Bytes, or -1 with errp (the open's record) filled.
[[nodiscard]] int64_t fcache_pread(fcache* c, void* buf, size_t len, int64_t off);
int64_t fcache_pwrite(fcache* c, const void* buf, size_t len, int64_t off);
[[nodiscard]] int fcache_sync(fcache* c);
int fcache_close(fcache* c);

// Project files.
struct qzi_project {
    std::string raw_file;    // as written (relative to the project's directory when relative)
    std::string cache_file;
};
[[nodiscard]] int qzi_project_load(const std::string& path, qzi_project* out, vperror* errp);
[[nodiscard]] int qzi_project_write(const std::string& path, const qzi_project& p, vperror* errp);
