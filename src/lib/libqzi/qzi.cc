// Cached-file image: the cache file, its block table, project files.

#include "libqzi/qzi.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <new>
#include <vector>

#include "libconf/ini.h"
#include "liblog/log2.h"
#include "libpal/vfile/vfile.h"

namespace {

constexpr const char* kTag = "qzi";

// Discards the close result, so fcache_close takes the file out of its pointer first when the
// result matters.
struct os_file_closer {
    void operator()(os_file* f) const { (void)os_file_close(f); }
};

// Folds n bytes, most significant first, into one number; n may be at most 8. The bytes 01 02 give
// 0x0102 when big is set and 0x0201 when it is not.
uint64_t get_n(const unsigned char* p, int n, bool big) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[big ? i : n - 1 - i];
    return v;
}
// Inverse of get_n: byte i of v, counted from the least significant, lands at the end or the start
// of the field. Bits of v above n bytes are dropped.
void put_n(unsigned char* p, int n, uint64_t v, bool big) {
    for (int i = 0; i < n; ++i) p[big ? n - 1 - i : i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

struct fcache {
    qzi_base base;
    vperror* err = nullptr;
    std::unique_ptr<os_file, os_file_closer> file;  // none in memory mode
    std::string path;
    bool memory = false;
    // Cleared by write_head once both are on disk. Memory mode leaves it set, which has no effect
    // there.
    bool fresh = false;   // header and table not yet written
    bool writable = false;
    bool big_endian = false;
    uint32_t block_size = QZI_BLOCK_SIZE;
    uint64_t blocks = 0;
    // Zero can mark a missing copy because offset 0 holds the header, so no copy can start there.
    std::vector<uint64_t> table;  // file offsets of the block copies, 0 not cached
    std::vector<std::unique_ptr<unsigned char[]>> mem;  // memory mode: the block copies
    // Staging area for one whole block in file mode; stays empty in memory mode.
    std::vector<unsigned char> block_buf;
    bool read_caching = false;
    uint64_t read_cache_limit = 0;
    // Bytes of whole blocks copied because of reads; copies made by writes are not counted, and
    // the number never goes down.
    uint64_t read_cached = 0;
    // Where the next block copy is appended. It moves only after a copy and its table entry are
    // both written.
    int64_t file_end = 0;
};

namespace {

// The caller passes the errno it saw. Its text goes to the log, while the error record gets
// QZ_ERR_DISK_FULL whatever the cause.
int disk_full(fcache* c, const char* what, int saved) {
    LOGE(kTag, "%s error: %s\n", what, os_errno_str(saved));
    VPERROR_SET(c->err, QZ_ERR_DISK_FULL, "Disk is full.");
    return -1;
}

// A short write counts as a failure. It leaves no errno of its own, so ENOSPC stands in for it.
int write_at(fcache* c, const void* buf, size_t len, int64_t off) {
    int64_t n = os_file_pwrit(c->file.get(), buf, len, off);
    if (n == static_cast<int64_t>(len)) return 0;
    return disk_full(c, "pwrit", n < 0 ? errno : ENOSPC);
}

bool cached(const fcache* c, uint64_t b) { return c->memory ? c->mem[b] != nullptr : c->table[b] != 0; }

// Writes the header and the empty table of a new cache file.
int write_head(fcache* c) {
    // Called before the first copy is made rather than at open, so a new cache that is only read
    // through gets no header.
    if (c->memory || !c->fresh) return 0;
    // With 3 blocks this is 24 + 3 * 8 = 48 bytes, so the first block copy starts at offset 48.
    std::vector<unsigned char> head(QZI_HEADER_SIZE + c->blocks * 8, 0);
    // This magic means little-endian, which matches the false passed to put_n below and the
    // default of big_endian that allocate uses for later entries.
    std::memcpy(head.data(), "QZI0", 4);
    put_n(head.data() + 4, 2, 1, false);
    put_n(head.data() + 8, 4, static_cast<uint32_t>(c->base.sector_size), false);
    put_n(head.data() + 12, 4, c->block_size, false);
    put_n(head.data() + 16, 8, static_cast<uint64_t>(c->base.size), false);
    if (write_at(c, head.data(), head.size(), 0) != 0) return -1;
    // Reached only after a complete write, so a failed attempt is repeated by the next call that
    // needs the header.
    c->fresh = false;
    c->file_end = static_cast<int64_t>(head.size());
    return 0;
}

// Gives block b its copy in the cache: the base's bytes of that block.
int allocate(fcache* c, uint64_t b) {
    const int64_t start = static_cast<int64_t>(b * c->block_size);
    // The last block may reach past the base. For a base of 2621440 bytes, block 2 starts at
    // 2097152 and only 524288 bytes are read; the rest of the copy stays zero.
    const size_t len = static_cast<size_t>(std::min<int64_t>(c->block_size, c->base.size - start));
    unsigned char* dst = nullptr;
    if (c->memory) {
        c->mem[b].reset(new (std::nothrow) unsigned char[c->block_size]());
        if (c->mem[b] == nullptr) {
            LOGE(kTag, "malloc %d failed\n", static_cast<int>(c->block_size));
            VPERROR_SET(c->err, QZ_ERR_DISK_FULL, "Disk is full.");
            return -1;
        }
        dst = c->mem[b].get();
    } else {
        // The buffer still holds the block copied before, whose bytes would otherwise end up
        // behind a short last block.
        std::fill(c->block_buf.begin(), c->block_buf.end(), 0);
        dst = c->block_buf.data();
    }
    int64_t n = c->base.pread(c->base.ctx, dst, len, start, c->err);
    if (n != static_cast<int64_t>(len)) {
        // A negative result means the base has already filled the error record; only a short read
        // needs a message here.
        if (n >= 0) VPERROR_SET(c->err, QZ_ERR_NO_DEVICE, "Device i/o: short read of the base at %lld", static_cast<long long>(start));
        // The pointer itself marks the block as cached, so leaving it would make later reads take
        // a block that was never filled.
        if (c->memory) c->mem[b].reset();
        return -1;
    }
    if (c->memory) return 0;
    // The order matters: the data goes to the end of the file, then the table entry on disk, then
    // the fields in memory. If growing the file or writing the data fails, the block still counts
    // as not cached and the next attempt reuses the same offset.
    const int64_t at = c->file_end;
    if (os_file_ftruncate(c->file.get(), at + c->block_size) != 0) return disk_full(c, "ftruncate", errno);
    if (write_at(c, c->block_buf.data(), c->block_size, at) != 0) return -1;
    unsigned char e[8];
    // Entries follow the byte order of the file's header, so a cache opened as big-endian stays
    // consistent.
    put_n(e, 8, static_cast<uint64_t>(at), c->big_endian);
    // Entry b sits right behind the header in slots of 8 bytes: block 2 is at 24 + 16 = 40.
    if (write_at(c, e, sizeof e, static_cast<int64_t>(QZI_HEADER_SIZE + b * 8)) != 0) return -1;
    c->file_end = at + c->block_size;
    c->table[b] = static_cast<uint64_t>(at);
    return 0;
}

// Requires a nonzero sector_size. A length that is not a whole number of sectors passes only when
// it ends exactly at the base's size: with 512-byte sectors and a base of 1000 bytes, 488 bytes at
// offset 512 are accepted.
int check_range(fcache* c, size_t len, int64_t off) {
    const auto ss = static_cast<int64_t>(c->base.sector_size);
    const bool ends_at_base = off + static_cast<int64_t>(len) == c->base.size;
    if (off < 0 || off % ss != 0 || (static_cast<int64_t>(len) % ss != 0 && !ends_at_base) ||
        static_cast<uint64_t>(off) + len > c->blocks * c->block_size) {
        VPERROR_SET(c->err, QZ_ERR_PARAM, "Invalid parameter.");
        return -1;
    }
    return 0;
}

}  // namespace

// Sets up the fields, opens the file if there is one, then checks an existing header and table
// against the base. Each early return lets the unique_ptr free the cache and close the file. The
// errp pointer is kept for later calls, so the record must outlive the cache.
fcache* fcache_open(const fcache_params& p, const qzi_base& base, vperror* errp) {
    LOGV(kTag, "==>\n");
    std::unique_ptr<fcache> c(new (std::nothrow) fcache);
    if (c == nullptr) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    c->base = base;
    c->err = errp;
    c->memory = p.cache_path.empty();
    c->path = p.cache_path;
    c->writable = p.writable;
    c->read_caching = p.read_caching;
    c->read_cache_limit = p.read_cache_limit;
    // Rounds up, so a base of 1048577 bytes has 2 blocks and an empty base has none.
    c->blocks = (static_cast<uint64_t>(base.size) + QZI_BLOCK_SIZE - 1) / QZI_BLOCK_SIZE;
    c->fresh = true;
    if (!c->memory) {
        const char* path = c->path.c_str();
        if (std::filesystem::is_directory(c->path)) {
            LOGE(kTag, "cache_file=[%s] is_dir\n", path);
            VPERROR_SET(errp, -21, "cache_file=[%s] is a directory", path);
            return nullptr;
        }
        const bool exists = os_file_exists(path) == 1;
        // A read-only open of a file that does not exist is no error: file stays null and reads go
        // straight to the base.
        if (c->writable || exists) {
            uint32_t flags = c->writable ? (OS_FILE_RDWR | OS_FILE_CREAT) : OS_FILE_RDONLY;
            c->file.reset(os_file_open(path, flags));
            if (c->file == nullptr) {
                // Saved at once, because the logging calls may change errno.
                int saved = errno;
                LOGE(kTag, "os_file_open url=%s oflag=0x%x error: %s\n", path, flags, os_errno_str(saved));
                VPERROR_SET(errp, os_verr_get(saved), "open %s failed [%s]", path, os_errno_str(saved));
                return nullptr;
            }
            int64_t size = os_file_size(c->file.get());
            // An empty file, such as one just created by the open, has no header to check and is
            // treated as new.
            c->fresh = size <= 0;
            c->file_end = std::max<int64_t>(size, 0);
        }
    }
    try {
        c->table.assign(c->blocks, 0);
        if (c->memory) c->mem.resize(c->blocks);
        else c->block_buf.assign(QZI_BLOCK_SIZE, 0);
    } catch (const std::bad_alloc&) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    if (!c->fresh && c->file != nullptr) {
        const char* path = c->path.c_str();
        unsigned char h[QZI_HEADER_SIZE];
        int64_t n = os_file_pread(c->file.get(), h, sizeof h, 0);
        if (n < 0) {
            int saved = errno;
            VPERROR_SET(errp, os_verr_get(saved), "read [%s] failed [%s]", path, os_errno_str(saved));
            return nullptr;
        }
        if (n < static_cast<int64_t>(sizeof h)) {
            VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "[%s] invalid head", path);
            return nullptr;
        }
        // The magic decides the byte order of every number read below and of the entries allocate
        // adds later.
        if (std::memcmp(h, "QZI0", 4) == 0) c->big_endian = false;
        else if (std::memcmp(h, "QZI1", 4) == 0) c->big_endian = true;
        else {
            VPERROR_SET(errp, QZ_ERR_MAGIC, "[%s] invalid magic", path);
            return nullptr;
        }
        LOGV(kTag, "endian=%d\n", c->big_endian ? 1 : 0);
        const bool be = c->big_endian;
        const uint64_t stored_size = get_n(h + 16, 8, be);
        const auto block_size = static_cast<uint32_t>(get_n(h + 12, 4, be));
        // The block count, and with it the table's length and the start of the data, is derived
        // from the base's size, so a different size would misread the file.
        if (stored_size != static_cast<uint64_t>(base.size)) {
            VPERROR_SET(errp, -11, "[%s] mismatch file_size", path);
            return nullptr;
        }
        // The block count and the staging buffer were already sized with the constant, so no other
        // block size can be served.
        if (block_size != QZI_BLOCK_SIZE) {
            VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "[%s] block size %u is not %u", path, block_size, QZI_BLOCK_SIZE);
            return nullptr;
        }
        std::vector<unsigned char> raw(c->blocks * 8);
        n = os_file_pread(c->file.get(), raw.data(), raw.size(), QZI_HEADER_SIZE);
        if (n < 0) {
            int saved = errno;
            VPERROR_SET(errp, os_verr_get(saved), "read [%s] failed [%s]", path, os_errno_str(saved));
            return nullptr;
        }
        if (n < static_cast<int64_t>(raw.size())) {
            VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "[%s] invalid head_2", path);
            return nullptr;
        }
        // An entry below this offset would point into the header or table, and a write to that
        // block would overwrite them. With 3 blocks the limit is 24 + 24 = 48, so an entry of 40
        // is refused.
        const uint64_t data_start = QZI_HEADER_SIZE + raw.size();
        for (uint64_t b = 0; b < c->blocks; ++b) {
            uint64_t off = get_n(raw.data() + b * 8, 8, be);
            if (off != 0 && (off < data_start || off + QZI_BLOCK_SIZE > static_cast<uint64_t>(c->file_end))) {
                VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "[%s] block %llu at offset %llu lies outside the cache data (%llu to %lld)",
                            path, static_cast<unsigned long long>(b), static_cast<unsigned long long>(off),
                            static_cast<unsigned long long>(data_start), static_cast<long long>(c->file_end));
                return nullptr;
            }
            c->table[b] = off;
        }
    }
    LOGV(kTag, "cache_read=%d block_size=%d\n", c->read_caching ? 1 : 0, static_cast<int>(c->block_size));
    return c.release();
}

// Works through the range in pieces that end at block boundaries, choosing cache or base for each.
// A failure in a later piece returns -1 even though earlier pieces are already in buf.
int64_t fcache_pread(fcache* c, void* buf, size_t len, int64_t off) {
    if (check_range(c, len, off) != 0) return -1;
    auto* out = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        const uint64_t at = static_cast<uint64_t>(off) + done;
        const uint64_t b = at / c->block_size, in = at % c->block_size;
        // A read of 1024 bytes at offset 1048064 becomes 512 bytes at the end of block 0 and 512
        // at the start of block 1.
        const size_t piece = std::min<size_t>(len - done, c->block_size - in);
        // A cache that is not writable cannot take new copies. The limit is compared before the
        // copy is made, so the total can pass it by less than one block: a limit of 1.5 MiB admits
        // two blocks.
        if (!cached(c, b) && c->read_caching && (c->memory || c->file != nullptr) && (c->memory || c->writable) &&
            (c->read_cache_limit == 0 || c->read_cached < c->read_cache_limit)) {
            // The header must come first, since it moves file_end past the table; a copy at offset
            // 0 would be recorded as not cached.
            if (write_head(c) != 0 || allocate(c, b) != 0) return -1;
            c->read_cached += c->block_size;
        }
        // Asked again because the step above may just have cached the block.
        if (!cached(c, b)) {
            int64_t n = c->base.pread(c->base.ctx, out + done, piece, static_cast<int64_t>(at), c->err);
            if (n != static_cast<int64_t>(piece)) {
                if (n >= 0) VPERROR_SET(c->err, QZ_ERR_NO_DEVICE, "Device i/o: No such device or address.");
                return -1;
            }
        } else if (c->memory) {
            std::memcpy(out + done, c->mem[b].get() + in, piece);
        } else {
            int64_t n = os_file_pread(c->file.get(), out + done, piece, static_cast<int64_t>(c->table[b] + in));
            if (n != static_cast<int64_t>(piece)) {
                LOGE(kTag, "pread offset=%lilen=%d rlen=%d  error: %s\n", static_cast<long>(c->table[b] + in),
                     static_cast<int>(piece), static_cast<int>(n), os_errno_str(errno));
                VPERROR_SET(c->err, QZ_ERR_NO_DEVICE, "Device i/o: No such device or address.");
                return -1;
            }
        }
        done += piece;
    }
    return static_cast<int64_t>(done);
}

// The base is only read, to fill blocks that have no copy yet; the new bytes go to the cache
// alone.
int64_t fcache_pwrite(fcache* c, const void* buf, size_t len, int64_t off) {
    if (check_range(c, len, off) != 0) return -1;
    if (!c->memory && (c->file == nullptr || !c->writable)) {
        VPERROR_SET(c->err, -13, "cache [%s] is read-only", c->path.c_str());
        return -1;
    }
    if (write_head(c) != 0) return -1;
    const auto* src = static_cast<const unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        const uint64_t at = static_cast<uint64_t>(off) + done;
        const uint64_t b = at / c->block_size, in = at % c->block_size;
        const size_t piece = std::min<size_t>(len - done, c->block_size - in);
        // The whole block is copied before the piece is laid over it, so a small write keeps the
        // block's other bytes. A block already cached is changed in place.
        if (!cached(c, b) && allocate(c, b) != 0) return -1;
        if (c->memory) std::memcpy(c->mem[b].get() + in, src + done, piece);
        else if (write_at(c, src + done, piece, static_cast<int64_t>(c->table[b] + in)) != 0) return -1;
        done += piece;
    }
    return static_cast<int64_t>(done);
}

int fcache_sync(fcache* c) {
    // A memory cache holds nothing that could reach stable storage.
    if (c->memory) return 0;
    if (c->file == nullptr) return -1;
    if (os_file_fsync(c->file.get()) != 0) {
        os_file_last_vperror(c->file.get(), c->err);
        return -1;
    }
    return 0;
}

// Needs a non-null cache, and frees it even when closing the file fails.
int fcache_close(fcache* c) {
    LOGV(kTag, "==>\n");
    std::unique_ptr<fcache> owned(c);
    // Releasing the pointer hands the file to this one close, whose result is reported, and keeps
    // the deleter from closing it again.
    if (owned->file != nullptr && !os_file_close(owned->file.release())) return -1;
    return 0;
}

namespace {

// Null becomes an empty string. One surrounding pair of quotes is removed; a lone quote character
// is shorter than a pair and stays.
std::string unquote(const char* v) {
    std::string s = v != nullptr ? v : "";
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// A value that already starts with a quote is passed through unchanged. Empty values and those
// with a space, # or ; are wrapped, so a b is written as "a b".
std::string quoted(const std::string& v) {
    if (!v.empty() && v.front() == '"') return v;
    if (v.empty() || v.find_first_of(" #;") != std::string::npos) return "\"" + v + "\"";
    return v;
}

}  // namespace

int qzi_project_load(const std::string& path, qzi_project* out, vperror* errp) {
    conf_ptr store(conf_load(path, errp));
    if (store == nullptr) {
        // The load may fail without setting errno; ENOENT then keeps the report from naming
        // success as the cause.
        int saved = errno != 0 ? errno : ENOENT;
        LOGE(kTag, "load project [%s] failed: %s\n", path.c_str(), os_errno_str(saved));
        VPERROR_SET(errp, os_verr_get(saved), "load project [%s] failed: %s", path.c_str(), os_errno_str(saved));
        return -1;
    }
    std::string type = unquote(conf_get_str(store.get(), "base", "type", ""));
    if (type != "cache_wfile") {
        VPERROR_SET(errp, QZ_ERR_PARAM, "Unsupported type=[%s]", type.c_str());
        return -1;
    }
    out->raw_file = unquote(conf_get_str(store.get(), "cache_wfile", "raw_file", ""));
    out->cache_file = unquote(conf_get_str(store.get(), "cache_wfile", "cache_file", ""));
    // Only raw_file is required. An empty cache_file is accepted, and an empty cache_path is what
    // selects memory mode in fcache_open.
    if (out->raw_file.empty()) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "project [%s] names no raw_file", path.c_str());
        return -1;
    }
    return 0;
}

int qzi_project_write(const std::string& path, const qzi_project& p, vperror* errp) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" << quoted(p.raw_file)
      << "\ncache_file=" << quoted(p.cache_file) << "\n";
    f.close();
    // One test after close covers the open, the writes and the final flush, because a stream keeps
    // its failure state.
    if (!f) {
        int saved = errno;
        LOGE(kTag, "qzi_create_wcache_proj error: %s\n", os_errno_str(saved));
        VPERROR_SET(errp, os_verr_get(saved), "%s", os_errno_str(saved));
        return -1;
    }
    return 0;
}
