// VMDK stream-optimized writer: header, geometry, grain queue, close.

#include "libvmdk/vmdk.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libpal/tframe/threadpool.h"
#include "libpal/vfile/vfile.h"

namespace {

constexpr const char* kTag = "vmdk";
constexpr uint32_t kFlags = 0x00030001;  // new-line test, compressed grains, markers
constexpr uint64_t kGrainSectors = 128;
constexpr uint32_t kGtes = 512;
constexpr uint64_t kDescOffset = 1;
constexpr uint64_t kDescSectors = 20;
constexpr uint32_t kMaxGtes = 4096;
constexpr size_t kMarkerSize = 12;  // u64 sector, u32 length
constexpr size_t kQueueGrains = 64;  // grains in flight at most (4 MiB)
// Grains written between two updates of the tables and the header on disk:
// what a reopen after a crash walks at most (plus the grains in flight).
constexpr uint64_t kCheckpointGrains = 64;

void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t get64(const unsigned char* p) { return get32(p) | uint64_t{get32(p + 4)} << 32; }

bool pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

struct os_file_closer {
    void operator()(os_file* f) const { (void)os_file_close(f); }
};

// Where the compressing threads report finished grains to the writer.
struct grain_done {
    std::mutex mu;
    std::condition_variable cv;
};

// One queued grain and its own deflate stream (deflate streams are not
// shared between threads).
struct grain_job {
    int64_t grain = -1;
    std::vector<unsigned char> in;   // grain bytes, zero-padded to the grain size
    std::vector<unsigned char> out;  // marker + compressed data, padded to sectors
    size_t out_len = 0;              // bytes to write (a sector multiple), 0 for an all-zero grain
    size_t in_len = 0;               // bytes compressed
    int level = 0;
    bool z_ready = false;
    bool failed = false;
    bool done = false;  // compressed; guarded by sink->mu while in flight
    grain_done* sink = nullptr;
    z_stream z{};

    grain_job() = default;
    grain_job(const grain_job&) = delete;
    grain_job& operator=(const grain_job&) = delete;
    ~grain_job() {
        if (z_ready) deflateEnd(&z);
    }
};

void compress(grain_job* j);

// A pool task: compresses the grain and tells the writer.
void compress_task(void* arg) {
    auto* j = static_cast<grain_job*>(arg);
    compress(j);
    std::lock_guard lk(j->sink->mu);
    j->done = true;
    j->sink->cv.notify_all();
}

void compress(grain_job* j) {
    j->failed = false;
    j->out_len = 0;
    const unsigned char* p = j->in.data();
    if (p[0] == 0 && std::memcmp(p, p + 1, j->in_len - 1) == 0) return;  // all zero: no grain stored
    if (deflateReset(&j->z) != Z_OK) {
        LOGE(kTag, "DeflateReset failed\n");
        j->failed = true;
        return;
    }
    j->z.next_in = j->in.data();
    j->z.avail_in = static_cast<uInt>(j->in_len);
    j->z.next_out = j->out.data() + kMarkerSize;
    j->z.avail_out = static_cast<uInt>(j->out.size() - kMarkerSize);
    if (deflate(&j->z, Z_FINISH) != Z_STREAM_END) {
        LOGE(kTag, "Deflate failed\n");
        j->failed = true;
        return;
    }
    size_t zlen = j->out.size() - kMarkerSize - j->z.avail_out;
    put64(j->out.data(), static_cast<uint64_t>(j->grain) * kGrainSectors);
    put32(j->out.data() + 8, static_cast<uint32_t>(zlen));
    size_t total = round_up(kMarkerSize + zlen, VMDK_SECTOR);
    std::memset(j->out.data() + kMarkerSize + zlen, 0, total - kMarkerSize - zlen);
    j->out_len = total;
}

}  // namespace

struct vmdk_ctx {
    std::unique_ptr<os_file, os_file_closer> file;
    std::string path;
    vmdk_header h;
    // Geometry.
    uint64_t grain_bytes = 0;
    uint64_t grains = 0;
    uint64_t last_grain = 0;
    uint64_t last_grain_bytes = 0;
    uint64_t tables = 0;
    uint64_t dir_sectors = 0;
    uint64_t table_sectors = 0;
    std::vector<unsigned char> meta;  // directory, then every table
    uint64_t next_sector = 0;
    int64_t fsize = 0;
    int64_t w_offset = 0;
    int level = 0;
    // A ring of grain buffers: `queued` grains from jobs[head] on are being
    // compressed (or wait to be written, in grain order); the next one is the
    // current grain, filled by writes between its low and high marks.
    int64_t cur_grain = -1;
    uint64_t low = 0, high = 0;
    std::vector<std::unique_ptr<grain_job>> jobs;
    size_t head = 0;
    size_t queued = 0;
    grain_done done;
    thread_pool_ptr pool;
    // End of the grains that are on disk (all grains before it written or
    // known zero); what a suspended header may claim after a failure.
    int64_t durable_end = 0;
    // Grains retired since the tables and header on disk were brought up
    // to date, and the lowest grain whose table entry changed since.
    uint64_t since_checkpoint = 0;
    int64_t dirty_lo = -1;
    bool failed = false;
    bool created = false;    // the file was empty: this open made the image
    bool made_file = false;  // ... and the file did not exist before it
    bool accepted = false;   // a write of this open took data
    bool finished = false;   // reopened a finished image
    vperror* err = nullptr;

    grain_job& cur() { return *jobs[(head + queued) % jobs.size()]; }
    unsigned char* entry_ptr(uint64_t g) {
        uint64_t t = g / h.gtes_per_gt, i = g % h.gtes_per_gt;
        return meta.data() + (dir_sectors + t * table_sectors) * VMDK_SECTOR + i * 4;
    }
    // Where entry g lies in `meta`: the tables follow each other, so the
    // entries of all grains are one array.
    uint64_t entry_off(uint64_t g) const { return dir_sectors * VMDK_SECTOR + g * 4; }
    uint64_t full_size(uint64_t g) const {
        if (g < last_grain) return grain_bytes;
        if (g == last_grain) return last_grain_bytes != 0 ? last_grain_bytes : grain_bytes;
        return 0;
    }
};

int vmdk_parse_header(const unsigned char* b, size_t len, int64_t file_size, vmdk_header* out, vperror* errp) {
    if (len < VMDK_SECTOR) {
        VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "Invalid file head data.");
        return QZ_ERR_BAD_HEAD;
    }
    vmdk_header h;
    h.magic = get32(b);
    h.version = get32(b + 4);
    h.flags = get32(b + 8);
    h.capacity = get64(b + 12);
    h.grain_size = get64(b + 20);
    h.desc_offset = get64(b + 28);
    h.desc_size = get64(b + 36);
    h.gtes_per_gt = get32(b + 44);
    h.rgd_offset = get64(b + 48);
    h.gd_offset = get64(b + 56);
    h.overhead = get64(b + 64);
    h.compression = get16(b + 77);
    h.stored_bytes = get64(b + 79);
    h.next_sector = get32(b + 87);
    h.level = b[91];
    auto bad = [&](const char* what, unsigned long long v, const char* limit) {
        VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "VMDK %s %llu is not %s", what, v, limit);
        return QZ_ERR_BAD_HEAD;
    };
    if (h.magic != VMDK_MAGIC_DONE && h.magic != VMDK_MAGIC_UNFINISHED)
        return bad("magic", h.magic, "\"KDMV\" or \"kdmv\"");
    if (h.version > 3) return bad("version", h.version, "at most 3");
    if (h.flags > 0x3FFFF) return bad("flags value", h.flags, "at most 0x3ffff");
    if ((h.flags & 1) != 0 && std::memcmp(b + 73, "\n \r\n", 4) != 0)
        return bad("new-line test of flags", h.flags, "matched by its characters");
    if ((h.flags & 0x20000) != 0 && (h.flags & 0x10000) == 0)
        return bad("flags value", h.flags, "a valid combination (markers need compression)");
    if (!pow2(h.grain_size) || h.grain_size > kGrainSectors)
        return bad("grain size", h.grain_size, "a power of two from 1 to 128 sectors");
    if (!pow2(h.gtes_per_gt) || h.gtes_per_gt < 128 || h.gtes_per_gt > kMaxGtes)
        return bad("grain table size", h.gtes_per_gt, "a power of two from 128 to 4096");
    const uint64_t file_sectors = static_cast<uint64_t>(file_size) / VMDK_SECTOR;
    if (h.capacity == 0 || h.capacity > (uint64_t{1} << 40))
        return bad("capacity", h.capacity, "from 1 to 2^40 sectors");
    if (h.gd_offset == 0 || h.gd_offset >= file_sectors)
        return bad("grain directory sector", h.gd_offset, "inside the file");
    *out = h;
    return 0;
}

namespace {

// Derives the geometry and sizes the metadata buffer (zeroed).
qz_status geometry(vmdk_ctx* c) {
    const vmdk_header& h = c->h;
    c->grain_bytes = h.grain_size * VMDK_SECTOR;
    c->last_grain = h.capacity / h.grain_size;
    c->last_grain_bytes = (h.capacity % h.grain_size) * VMDK_SECTOR;
    c->grains = c->last_grain + 1 - (c->last_grain_bytes == 0 ? 1 : 0);
    if (c->last_grain_bytes == 0) c->last_grain = c->grains - 1;
    c->tables = (c->grains + h.gtes_per_gt - 1) / h.gtes_per_gt;
    c->dir_sectors = (c->tables * 4 + VMDK_SECTOR - 1) / VMDK_SECTOR;
    c->table_sectors = (uint64_t{h.gtes_per_gt} * 4 + VMDK_SECTOR - 1) / VMDK_SECTOR;
    // Sized by the header's capacity: up to 2^40 sectors of a damaged or
    // hostile image.
    return qz_alloc(c->err, "the VMDK grain directory and tables",
                    [&] { c->meta.assign((c->tables * c->table_sectors + c->dir_sectors) * VMDK_SECTOR, 0); });
}

qz_status init_zlib(vmdk_ctx* c) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    const size_t out_size = round_up(deflateBound(nullptr, c->grain_bytes) + kMarkerSize, VMDK_SECTOR);
    // Two grain buffers for each of up to 64 jobs: megabytes.
    if (auto st = qz_alloc(c->err, "the VMDK grain buffers", [&] {
            c->jobs.resize(std::max<size_t>(kQueueGrains, threads * 4));
            for (auto& j : c->jobs) {
                j = std::make_unique<grain_job>();
                j->in.assign(c->grain_bytes, 0);
                j->out.assign(out_size, 0);
            }
        });
        st.failed())
        return st;
    for (auto& j : c->jobs) {
        j->level = c->level;
        j->sink = &c->done;
        // deflateInit fails for want of memory (the level is checked at open).
        if (deflateInit(&j->z, c->level) != Z_OK) {
            vperror_set(c->err, __FILE__, __LINE__, "vmdk_init_zlib", QZ_ERR_NOMEM, "Memory allocation failed.");
            return {QZ_ERR_NOMEM, c->err};
        }
        j->z_ready = true;
    }
    thread_pool_param p;
    p.thread_count = static_cast<int32_t>(threads);
    p.name = "vmdk_zip";
    c->pool.reset(thread_pool_init(p));
    if (c->pool == nullptr) {
        vperror_set(c->err, __FILE__, __LINE__, "vmdk_init_zlib", QZ_ERR_NOMEM, "Memory allocation failed.");
        return {QZ_ERR_NOMEM, c->err};
    }
    return {};
}

void encode_header(const vmdk_header& h, unsigned char* b) {
    std::memset(b, 0, VMDK_SECTOR);
    put32(b, h.magic);
    put32(b + 4, h.version);
    put32(b + 8, h.flags);
    put64(b + 12, h.capacity);
    put64(b + 20, h.grain_size);
    put64(b + 28, h.desc_offset);
    put64(b + 36, h.desc_size);
    put32(b + 44, h.gtes_per_gt);
    put64(b + 48, h.rgd_offset);
    put64(b + 56, h.gd_offset);
    put64(b + 64, h.overhead);
    std::memcpy(b + 73, "\n \r\n", 4);
    put16(b + 77, h.compression);
    put64(b + 79, h.stored_bytes);
    put32(b + 87, h.next_sector);
    b[91] = h.level;
}

// Writes all of buf at off. A short write is followed by another for the
// rest, whose failure tells the real reason (a full disk, a file size
// limit); one that takes nothing counts as a full disk.
qz_status safe_write(vmdk_ctx* c, const void* buf, size_t len, int64_t off) {
    const auto* p = static_cast<const unsigned char*>(buf);
    for (size_t done = 0; done < len;) {
        const int64_t n = os_file_pwrit(c->file.get(), p + done, len - done, off + static_cast<int64_t>(done));
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const int saved = n < 0 ? errno : ENOSPC;
        if (done != 0 || n == 0) LOGE(kTag, "Short write. Disk full?\n");
        const qz_code code = os_verr_get(saved);
        vperror_set(c->err, __FILE__, __LINE__, "safeWrite", code, "%s", os_errno_str(saved));
        return {code, c->err};
    }
    return {};
}

// What an unfinished header records: the stored end (the grains written
// to the file, which end at the next free sector) and the next free
// sector. The last grain of the disk never counts as stored (a stored end
// at the disk's size would leave a resume nothing to do and the image
// unfinished for good): the header then ends before it, and the resume
// writes it again at its sector.
void unfinished_state(const vmdk_ctx* c, uint64_t* stored, uint64_t* next) {
    const auto gb = static_cast<int64_t>(c->grain_bytes);
    int64_t end = c->durable_end;
    *next = c->next_sector;
    const int64_t cap = (c->fsize - 1) / gb * gb;
    if (end > cap) {
        end = cap;
        const uint64_t last = static_cast<uint64_t>(cap / gb);
        const uint32_t at = get32(c->meta.data() + c->entry_off(last));
        if (at != 0) *next = at;
    }
    *stored = static_cast<uint64_t>(end);
}

// Brings the image's record of its progress up to date on disk: the table
// sectors changed since the last time (all of them with all_tables), then
// the unfinished header that counts the grains behind them. In that order,
// so that a crash in between leaves entries the header does not count yet
// (a reopen clears them and finds their grains again by their markers),
// never a header that counts grains the tables lack.
qz_status write_progress(vmdk_ctx* c, bool all_tables) {
    uint64_t from = c->dir_sectors * VMDK_SECTOR, to = c->meta.size();
    if (!all_tables) {
        if (c->dirty_lo < 0) {
            from = to;
        } else {
            from = c->entry_off(static_cast<uint64_t>(c->dirty_lo)) / VMDK_SECTOR * VMDK_SECTOR;
            const uint64_t last = static_cast<uint64_t>(std::max<int64_t>(c->durable_end - 1, 0)) / c->grain_bytes;
            to = std::min<uint64_t>(round_up(c->entry_off(last) + 4, VMDK_SECTOR), c->meta.size());
        }
    }
    if (from < to) {
        if (auto st = safe_write(c, c->meta.data() + from, to - from,
                                 static_cast<int64_t>(c->h.gd_offset * VMDK_SECTOR + from));
            st.failed())
            return st;
    }
    c->dirty_lo = -1;
    c->since_checkpoint = 0;
    vmdk_header h = c->h;
    h.magic = VMDK_MAGIC_UNFINISHED;
    uint64_t stored = 0, next = 0;
    unfinished_state(c, &stored, &next);
    h.stored_bytes = stored;
    h.next_sector = static_cast<uint32_t>(next);
    h.level = static_cast<uint8_t>(c->level);
    unsigned char b[VMDK_SECTOR];
    encode_header(h, b);
    return safe_write(c, b, sizeof b, 0);
}

// Hands the current grain to the compressing threads (or compresses it
// here when the pool takes no task).
void submit(vmdk_ctx* c) {
    grain_job& j = c->cur();
    j.done = false;
    ++c->queued;
    if (thead_ctx_create(c->pool.get(), compress_task, &j) != 0) compress_task(&j);
}

// Waits for the oldest grain in flight and writes it: grains land in the
// file in grain order while the newer ones are still being compressed.
qz_status retire_oldest(vmdk_ctx* c) {
    grain_job& j = *c->jobs[c->head];
    {
        std::unique_lock lk(c->done.mu);
        c->done.cv.wait(lk, [&j] { return j.done; });
    }
    c->head = (c->head + 1) % c->jobs.size();
    --c->queued;
    qz_status st;
    if (j.failed) {
        // The output buffer holds deflate's bound for a grain: this is a
        // fault of the stream, not of the data.
        st = QZ_FAIL(c->err, QZ_ERR_INTERNAL, "deflate of grain %lld failed", static_cast<long long>(j.grain));
    } else if (j.out_len != 0) {
        if (c->next_sector > UINT32_MAX) {
            st = QZ_FAIL(c->err, QZ_ERR_DISK_FULL, "VMDK image beyond %llu sectors",
                         static_cast<unsigned long long>(UINT32_MAX));
        } else {
            st = safe_write(c, j.out.data(), j.out_len, static_cast<int64_t>(c->next_sector * VMDK_SECTOR));
            if (st.ok()) {
                put32(c->entry_ptr(static_cast<uint64_t>(j.grain)), static_cast<uint32_t>(c->next_sector));
                c->next_sector += j.out_len / VMDK_SECTOR;
                if (c->dirty_lo < 0) c->dirty_lo = j.grain;
            }
        }
    }
    if (st.failed()) {
        c->failed = true;
        return st;
    }
    c->durable_end = (j.grain + 1) * static_cast<int64_t>(c->grain_bytes);
    if (++c->since_checkpoint >= kCheckpointGrains) {
        st = write_progress(c, false);
        if (st.failed()) c->failed = true;
    }
    return st;
}

// Writes every grain in flight, in grain order.
qz_status drain(vmdk_ctx* c) {
    while (c->queued != 0)
        if (auto st = retire_oldest(c); st.failed()) return st;
    return {};
}

// Zero-fills the current grain around its marks up to its full size.
qz_status fill_grain(vmdk_ctx* c) {
    uint64_t full = c->full_size(static_cast<uint64_t>(c->cur_grain));
    grain_job& j = c->cur();
    if (c->low > 0) {
        if (get32(c->entry_ptr(static_cast<uint64_t>(c->cur_grain))) != 0) {
            LOGE(kTag, "Unimplemented read-modify-write.\n");
            return QZ_FAIL(c->err, QZ_ERR_PARAM, "grain %lld is already stored", static_cast<long long>(c->cur_grain));
        }
        std::memset(j.in.data(), 0, c->low);
        c->low = 0;
    }
    if (c->high < full) {
        std::memset(j.in.data() + c->high, 0, full - c->high);
        c->high = full;
    }
    return {};
}

// Queues the current grain; drains the queue when it is full.
qz_status flush_grain(vmdk_ctx* c) {
    if (c->cur_grain < 0 || c->high == 0) return {};
    if (auto st = fill_grain(c); st.failed()) return st;
    if (get32(c->entry_ptr(static_cast<uint64_t>(c->cur_grain))) != 0) {
        LOGE(kTag, "Cannot update already written grain\n");
        return QZ_FAIL(c->err, QZ_ERR_PARAM, "Cannot update already written grain %lld",
                       static_cast<long long>(c->cur_grain));
    }
    grain_job& j = c->cur();
    // The last grain is stored whole, zero-padded: readers decompress every
    // grain to the full grain size.
    if (c->high < c->grain_bytes) std::memset(j.in.data() + c->high, 0, c->grain_bytes - c->high);
    j.grain = c->cur_grain;
    j.in_len = c->grain_bytes;
    submit(c);
    c->cur_grain = -1;
    c->low = c->high = 0;
    // The ring keeps a free buffer for the next current grain.
    if (c->queued == c->jobs.size()) return retire_oldest(c);
    return {};
}

std::string descriptor(const vmdk_ctx* c) {
    std::random_device rd;
    uint32_t cid;
    do {
        cid = rd();
    } while (cid == 0xFFFFFFFE || cid == 0xFFFFFFFF);
    uint32_t r1 = rd(), r2 = rd(), r3 = rd();
    uint64_t cyl = (c->h.capacity + 16064) / 16065;
    if (c->h.capacity > uint64_t{65535} * 16065) cyl = 65535;
    std::string leaf = c->path.substr(c->path.find_last_of('/') == std::string::npos ? 0 : c->path.find_last_of('/') + 1);
    char text[2048];
    int n = std::snprintf(text, sizeof text,
                          "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%08x\nparentCID=ffffffff\n"
                          "createType=\"streamOptimized\"\n\n# Extent description\nRW %llu SPARSE \"%s\"\n\n"
                          "# The Disk Data Base\n#DDB\n\nddb.longContentID = \"%08x%08x%08x%08x\"\n"
                          "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"%u\"\n"
                          "ddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"
                          "ddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\n"
                          "ddb.toolsVersion = \"%s\"",
                          cid, static_cast<unsigned long long>(c->h.capacity), leaf.c_str(), r1, r2, r3, cid,
                          static_cast<unsigned>(cyl), "2147483647");
    return std::string(text, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}


// The whole head of a new image in one write: the unfinished header, the
// descriptor, the directory and the empty tables. From here on the file is
// an image a reopen can continue.
qz_status write_new_head(vmdk_ctx* c) {
    std::vector<unsigned char> head(c->h.overhead * VMDK_SECTOR, 0);
    vmdk_header h = c->h;
    h.stored_bytes = 0;
    h.next_sector = static_cast<uint32_t>(c->next_sector);
    h.level = static_cast<uint8_t>(c->level);
    encode_header(h, head.data());
    const std::string d = descriptor(c);
    std::memcpy(head.data() + c->h.desc_offset * VMDK_SECTOR, d.data(),
                std::min<size_t>(d.size(), c->h.desc_size * VMDK_SECTOR));
    std::memcpy(head.data() + c->h.gd_offset * VMDK_SECTOR, c->meta.data(), c->meta.size());
    return safe_write(c, head.data(), head.size(), 0);
}

// A new image that took no data goes again: the file is removed when this
// open made it (and it is still the same file), emptied when it was there
// before. A refused job leaves no half-made image behind.
void discard_new(vmdk_ctx* c) {
    struct stat mine {}, named {};
    if (c->made_file && os_file_ioctl(c->file.get(), OS_FILE_GET_STAT, &mine, sizeof mine) == 0 &&
        ::stat(c->path.c_str(), &named) == 0 && mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
        if (::unlink(c->path.c_str()) != 0)
            LOGE(kTag, "unlink [%s] error: %s\n", c->path.c_str(), os_errno_str(errno));
        return;
    }
    if (os_file_ftruncate(c->file.get(), 0) != 0)
        LOGE(kTag, "truncate [%s] error: %s\n", c->path.c_str(), os_errno_str(errno));
}

// Checks the table entries an unfinished header counts and forgets the
// others: those lie past the header's record (entries written by a
// checkpoint whose header never followed), and the walk below finds their
// grains again.
qz_status check_stored_entries(vmdk_ctx* c, uint64_t tables_end) {
    const uint64_t stored_grains = c->h.stored_bytes / c->grain_bytes;
    for (uint64_t g = 0; g < c->grains; ++g) {
        unsigned char* p = c->entry_ptr(g);
        const uint32_t e = get32(p);
        if (g >= stored_grains) {
            put32(p, 0);
        } else if (e != 0 && (e < tables_end || e >= c->next_sector)) {
            return QZ_FAIL(c->err, QZ_ERR_BAD_HEAD,
                           "VMDK grain %llu at sector %u is not a stored grain (below %llu, sectors %llu to %llu)",
                           static_cast<unsigned long long>(g), e, static_cast<unsigned long long>(stored_grains),
                           static_cast<unsigned long long>(tables_end),
                           static_cast<unsigned long long>(c->next_sector));
        }
    }
    return {};
}

// Finds the grains an unfinished image holds past its header's record (a
// writer killed or failed between two checkpoints wrote them, each behind
// its marker, in grain order): from the recorded next free sector, a grain
// is taken while its marker is whole, names a later grain of this disk,
// its record fits the file and its data inflates to exactly one grain. The
// first that does not ends the walk: a torn write, the end-of-stream
// marker, or whatever else follows. Sets the table entries, the stored
// end and the next free sector; the last grain of the disk is left out
// (see unfinished_state).
qz_status walk_grains(vmdk_ctx* c, int64_t file_size) {
    const size_t cap = round_up(deflateBound(nullptr, c->grain_bytes) + kMarkerSize, VMDK_SECTOR);
    std::vector<unsigned char> rec, plain;
    if (auto st = qz_alloc(c->err, "the VMDK grain buffers", [&] {
            rec.resize(cap);
            plain.resize(c->grain_bytes);
        });
        st.failed())
        return st;
    const auto fs = static_cast<uint64_t>(file_size);
    uint64_t sector = c->next_sector;
    uint64_t want = c->h.stored_bytes / c->grain_bytes;  // the first grain a marker may name
    int64_t last = -1;
    uint64_t last_sector = 0, found = 0;
    for (;;) {
        const uint64_t at = sector * VMDK_SECTOR;
        if (at + kMarkerSize > fs) break;
        int64_t n = os_file_pread(c->file.get(), rec.data(), kMarkerSize, static_cast<int64_t>(at));
        if (n < 0) {
            const int saved = errno;
            const qz_code code = os_verr_get(saved);
            vperror_set(c->err, __FILE__, __LINE__, "vmdk_walk_grains", code, "%s", os_errno_str(saved));
            return {code, c->err};
        }
        if (n != static_cast<int64_t>(kMarkerSize)) break;
        const uint64_t lba = get64(rec.data());
        const uint32_t zlen = get32(rec.data() + 8);
        if (lba % c->h.grain_size != 0 || lba / c->h.grain_size < want || lba / c->h.grain_size >= c->grains ||
            zlen == 0 || zlen > cap - kMarkerSize)
            break;
        const uint64_t size = round_up(kMarkerSize + zlen, VMDK_SECTOR);
        if (at + size > fs || sector + size / VMDK_SECTOR > UINT32_MAX) break;
        n = os_file_pread(c->file.get(), rec.data() + kMarkerSize, zlen, static_cast<int64_t>(at + kMarkerSize));
        if (n != static_cast<int64_t>(zlen)) break;
        uLongf out = static_cast<uLongf>(plain.size());
        uLong in = zlen;
        if (uncompress2(plain.data(), &out, rec.data() + kMarkerSize, &in) != Z_OK || out != c->grain_bytes) break;
        const uint64_t g = lba / c->h.grain_size;
        put32(c->entry_ptr(g), static_cast<uint32_t>(sector));
        last = static_cast<int64_t>(g);
        last_sector = sector;
        sector += size / VMDK_SECTOR;
        want = g + 1;
        ++found;
    }
    if (last < 0) return {};
    if (static_cast<uint64_t>(last) + 1 == c->grains) {
        put32(c->entry_ptr(static_cast<uint64_t>(last)), 0);
        sector = last_sector;
        --found;
        want = static_cast<uint64_t>(last);
    }
    const int64_t end = std::max(static_cast<int64_t>(want * c->grain_bytes), c->w_offset);
    LOGI(kTag, "[%s]: %llu grains past the header's record (%lld bytes) found by their markers; continuing at %lld\n",
         c->path.c_str(), static_cast<unsigned long long>(found), static_cast<long long>(c->w_offset),
         static_cast<long long>(end));
    c->w_offset = c->durable_end = end;
    c->next_sector = sector;
    return {};
}

}  // namespace

vmdk_ctx* vmdk_open(const char* name, uint32_t flags, vperror* errp) {
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0 || path[0] == '\0') {
        VPERROR_SET(errp, QZ_ERR_PARAM, "Invalid parameter.");
        return nullptr;
    }
    int64_t fsize = url_get_query_ll(name, "fsize", 0);
    if (fsize <= 0) {
        VPERROR_SET(errp, QZ_ERR_PARAM,
                    "a VMDK image records the size of its disk before any data, and the source's size is not "
                    "known (a pipe, or nothing left after skip=): give it as ?fsize=BYTES on the target name, or "
                    "copy to a raw file and convert that with qemu-img");
        return nullptr;
    }
    int32_t sector_size = url_get_query_int(name, "sector_size", 512);
    if (sector_size != 512) LOGW(kTag, "sector_size=%d vmdk Only supports 512\n", sector_size);
    int32_t level = url_get_query_int(name, "pack_level", 0);
    if (level < 0 || level > 9) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "pack_level=%d is not a compression level from 0 to 9", level);
        return nullptr;
    }
    std::unique_ptr<vmdk_ctx> c(new (std::nothrow) vmdk_ctx);
    if (c == nullptr) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    c->err = errp;
    c->path = path;
    c->fsize = fsize;
    c->level = level;
    uint32_t oflags = flags;
    if ((flags & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0)
        oflags = (flags & ~(OS_FILE_WRONLY | OS_FILE_RDONLY | OS_FILE_APPEND)) | OS_FILE_RDWR;
    const bool existed = os_file_exists(path) != -1;
    c->file.reset(os_file_open(path, oflags));
    if (c->file == nullptr) {
        int saved = errno;
        vperror_set(errp, __FILE__, __LINE__, "vmdk_open", os_verr_get(saved), "%s", os_errno_str(saved));
        return nullptr;
    }
    int64_t file_size = os_file_size(c->file.get());
    if (file_size < 0) {
        int saved = errno;
        vperror_set(errp, __FILE__, __LINE__, "vmdk_open", os_verr_get(saved), "%s", os_errno_str(saved));
        return nullptr;
    }
    vmdk_header& h = c->h;
    if (file_size == 0) {
        h.magic = VMDK_MAGIC_UNFINISHED;
        h.version = 3;
        h.flags = kFlags;
        h.capacity = (static_cast<uint64_t>(fsize) + VMDK_SECTOR - 1) / VMDK_SECTOR;
        h.grain_size = kGrainSectors;
        h.desc_offset = kDescOffset;
        h.desc_size = kDescSectors;
        h.gtes_per_gt = kGtes;
        h.gd_offset = kDescOffset + kDescSectors;
        h.compression = 1;
        if (geometry(c.get()).failed()) return nullptr;
        for (uint64_t t = 0; t < c->tables; ++t)
            put32(c->meta.data() + t * 4, static_cast<uint32_t>(h.gd_offset + c->dir_sectors + t * c->table_sectors));
        h.overhead = h.gd_offset + c->meta.size() / VMDK_SECTOR;
        c->next_sector = h.overhead;
        c->created = true;
        c->made_file = !existed;
        if (write_new_head(c.get()).failed()) {
            discard_new(c.get());
            return nullptr;
        }
    } else if (file_size < static_cast<int64_t>(VMDK_SECTOR)) {
        VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "Invalid file head data.");
        return nullptr;
    } else {
        unsigned char raw[VMDK_SECTOR];
        int64_t n = os_file_pread(c->file.get(), raw, sizeof raw, 0);
        if (n != static_cast<int64_t>(sizeof raw)) {
            int saved = n < 0 ? errno : EIO;
            vperror_set(errp, __FILE__, __LINE__, "vmdk_init_old_head", os_verr_get(saved), "%s",
                        os_errno_str(saved));
            return nullptr;
        }
        if (vmdk_parse_header(raw, sizeof raw, file_size, &h, errp) != 0) return nullptr;
        c->finished = h.magic == VMDK_MAGIC_DONE;
        if (static_cast<uint64_t>(fsize) != h.capacity * VMDK_SECTOR &&
            (static_cast<uint64_t>(fsize) + VMDK_SECTOR - 1) / VMDK_SECTOR != h.capacity) {
            LOGE(kTag, "n_fize=%ld != o_fize=%ld\n", static_cast<long>(fsize),
                 static_cast<long>(h.capacity * VMDK_SECTOR));
            VPERROR_SET(errp, QZ_ERR_PARAM,
                        "n_fize=%ld != o_fize=%ld: the source has %ld bytes, the image holds a disk of %ld; an image "
                        "is continued only from the source it was made of (leave out conv=resume to make it afresh)",
                        static_cast<long>(fsize), static_cast<long>(h.capacity * VMDK_SECTOR),
                        static_cast<long>(fsize), static_cast<long>(h.capacity * VMDK_SECTOR));
            return nullptr;
        }
        if (geometry(c.get()).failed()) return nullptr;
        // Only the layout this writer makes can be continued: the tables
        // directly after the directory, grains after the tables.
        const uint64_t tables_end = h.gd_offset + c->meta.size() / VMDK_SECTOR;
        if (c->finished) {
            c->w_offset = fsize;
        } else {
            if (h.stored_bytes >= static_cast<uint64_t>(fsize) || h.stored_bytes % c->grain_bytes != 0) {
                LOGE(kTag, "w_offset=%ld > o_fize=%ld\n", static_cast<long>(h.stored_bytes), static_cast<long>(fsize));
                VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "VMDK stored bytes %llu are not whole grains below the size %lld",
                            static_cast<unsigned long long>(h.stored_bytes), static_cast<long long>(fsize));
                return nullptr;
            }
            if (h.next_sector < tables_end || h.next_sector > (static_cast<uint64_t>(file_size) + 511) / 512) {
                VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "VMDK next free sector %u is not from %llu to the end of the file (%lld bytes)",
                            h.next_sector, static_cast<unsigned long long>(tables_end),
                            static_cast<long long>(file_size));
                return nullptr;
            }
            c->w_offset = static_cast<int64_t>(h.stored_bytes);
            c->durable_end = c->w_offset;
            c->next_sector = h.next_sector;
            if (level != h.level) {
                LOGW(kTag, "zflag=%d !=old_zflag=%d\n", level, h.level);
                c->level = std::min<int>(h.level, 9);
            }
        }
        if (tables_end * VMDK_SECTOR > static_cast<uint64_t>(file_size)) {
            VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "VMDK grain tables end at sector %llu, past the file (%lld bytes)",
                        static_cast<unsigned long long>(tables_end), static_cast<long long>(file_size));
            return nullptr;
        }
        n = os_file_pread(c->file.get(), c->meta.data(), c->meta.size(), static_cast<int64_t>(h.gd_offset * VMDK_SECTOR));
        if (n != static_cast<int64_t>(c->meta.size())) {
            int saved = n < 0 ? errno : EIO;
            if (n >= 0) LOGE(kTag, "Short read, %zu instead of %zu\n", static_cast<size_t>(n), c->meta.size());
            vperror_set(errp, __FILE__, __LINE__, "vmdk_init_old_head", os_verr_get(saved), "%s", os_errno_str(saved));
            return nullptr;
        }
        for (uint64_t t = 0; t < c->tables; ++t) {
            uint32_t want = static_cast<uint32_t>(h.gd_offset + c->dir_sectors + t * c->table_sectors);
            if (get32(c->meta.data() + t * 4) != want) {
                VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "VMDK grain directory entry %llu is %u, not %u (not a layout this writer continues)",
                            static_cast<unsigned long long>(t), get32(c->meta.data() + t * 4), want);
                return nullptr;
            }
        }
    }
    if (!c->created && !c->finished) {
        // The grains the header counts lie between the tables and the next
        // free sector; the ones written after its last update are found by
        // their markers.
        if (check_stored_entries(c.get(), h.gd_offset + c->meta.size() / VMDK_SECTOR).failed() ||
            walk_grains(c.get(), file_size).failed())
            return nullptr;
    }
    if (!c->finished && init_zlib(c.get()).failed()) return nullptr;
    return c.release();
}

int64_t vmdk_pwrite(vmdk_ctx* c, const void* buf, size_t len, int64_t pos) {
    if (c->failed) {
        VPERROR_SET(c->err, QZ_ERR_INVALID_STATE, "an earlier write to this image failed");
        return VMDK_FAILED;
    }
    if (pos < c->w_offset) {
        LOGE(kTag, "pos=%ld < w_offset=%ld\n", static_cast<long>(pos), static_cast<long>(c->w_offset));
        VPERROR_SET(c->err, QZ_ERR_PARAM, "Only supports tail write data");
        return VMDK_FAILED;
    }
    // The capacity is fixed in the header: a write that starts at or past
    // it fails as on a full disk (0 would read as success to a caller that
    // wrote nothing); one across it stores what fits.
    if (len > 0 && pos >= c->fsize) {
        VPERROR_SET(c->err, QZ_ERR_DISK_FULL, "offset %lld is past the end of the image (%lld bytes)",
                    static_cast<long long>(pos), static_cast<long long>(c->fsize));
        return VMDK_FAILED;
    }
    auto n = static_cast<uint64_t>(std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(len, INT64_MAX)), c->fsize - pos));
    if (n == 0) return 0;
    const auto* src = static_cast<const unsigned char*>(buf);
    uint64_t done = 0;
    while (done < n) {
        uint64_t at = static_cast<uint64_t>(pos) + done;
        auto g = static_cast<int64_t>(at / c->grain_bytes);
        uint64_t in = at % c->grain_bytes;
        uint64_t piece = std::min(n - done, c->grain_bytes - in);
        if (g != c->cur_grain) {
            if (flush_grain(c).failed()) return VMDK_FAILED;
            c->cur_grain = g;
            c->low = c->high = 0;
        }
        if (c->high != 0 && (in > c->high || in + piece < c->low) && fill_grain(c).failed()) return VMDK_FAILED;
        std::memcpy(c->cur().in.data() + in, src + done, piece);
        if (c->high == 0) {
            c->low = in;
            c->high = in + piece;
        } else {
            c->low = std::min(c->low, in);
            c->high = std::max(c->high, in + piece);
        }
        done += piece;
    }
    c->w_offset = pos + static_cast<int64_t>(n);
    c->accepted = true;
    return static_cast<int64_t>(n);
}

int64_t vmdk_size(const vmdk_ctx* c) { return c->finished ? c->fsize : c->w_offset; }

int64_t vmdk_capacity(const vmdk_ctx* c) { return c->fsize; }

bool vmdk_finished(const vmdk_ctx* c) { return c->finished; }

bool vmdk_created(const vmdk_ctx* c) { return c->created; }

int vmdk_close(vmdk_ctx* raw) {
    std::unique_ptr<vmdk_ctx> c(raw);
    if (c->finished) return 0;
    if (c->created && !c->accepted) {
        c->pool.reset();
        discard_new(c.get());
        return os_file_close(c->file.release()) ? 0 : VMDK_FAILED;
    }
    // Each step records its own failure; the close goes on to leave the
    // best image it can and answers whether all went well.
    bool ok = true;
    bool done = !c->failed && c->w_offset == c->fsize;
    if (!c->failed && (c->w_offset % static_cast<int64_t>(c->grain_bytes) == 0 || done) &&
        flush_grain(c.get()).failed())
        ok = false;
    if (!c->failed && drain(c.get()).failed()) ok = false;
    done = done && ok;
    if (done) {
        unsigned char eos[VMDK_SECTOR] = {};
        if (safe_write(c.get(), eos, sizeof eos, static_cast<int64_t>(c->next_sector * VMDK_SECTOR)).failed()) {
            ok = false;
            done = false;
        } else {
            c->next_sector += 1;
        }
    }
    if (done) {
        // Tables, then the header that makes them the image's.
        if (safe_write(c.get(), c->meta.data(), c->meta.size(), static_cast<int64_t>(c->h.gd_offset * VMDK_SECTOR))
                .failed()) {
            ok = false;
        } else {
            vmdk_header h = c->h;
            h.magic = VMDK_MAGIC_DONE;
            h.stored_bytes = 0;
            h.next_sector = 0;
            h.level = 0;
            unsigned char b[VMDK_SECTOR];
            encode_header(h, b);
            if (safe_write(c.get(), b, sizeof b, 0).failed()) ok = false;
        }
    } else if (write_progress(c.get(), true).failed()) {
        ok = false;
    }
    // What lies past the last record (a torn grain of an earlier run, the
    // rest of a longer one written again) is no part of the image.
    if (ok && !c->failed) {
        const int64_t end = static_cast<int64_t>(c->next_sector * VMDK_SECTOR);
        const int64_t size = os_file_size(c->file.get());
        if (size > end && os_file_ftruncate(c->file.get(), end) != 0)
            LOGW(kTag, "truncate [%s] to %lld bytes error: %s\n", c->path.c_str(), static_cast<long long>(end),
                 os_errno_str(errno));
    }
    c->pool.reset();  // before the jobs its tasks point at
    if (!os_file_close(c->file.release())) ok = false;
    return ok ? 0 : VMDK_FAILED;
}
