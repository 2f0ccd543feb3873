// The side file, the offset-table record and the in-memory index.
#include "libqzz/qzz_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "liblog/log2.h"
#include "libqzz/qzz.h"
#include "libqzz/qzz_io.h"

namespace {

using qzz_io::get_u32;
using qzz_io::put_u32;
using qzz_io::read_exact;
using qzz_io::write_exact;

constexpr const char* kTag = "qzz";

// Side-file layout: the guid, then 8-byte entries.
constexpr int64_t kEntry = 8;

bool guid_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The status code of errno after a failed call (never success); errno
// stays as it is.
int errno_code() {
    const int saved = errno;
    const qz_code code = os_verr_get(saved);
    errno = saved;
    return code < 0 ? code : QZ_ERR_UNKNOWN_HOST_ERROR;
}

// The code of a failure of the image's own calls, which record it in the
// image's record (when it has one): a write of the image's metadata.
int recorded_code(const qzz_image* img) {
    return img->errp != nullptr && img->errp->code < 0 ? img->errp->code : QZ_ERR_WRITE;
}

// A side file of `size` bytes must hold the guid and whole entries, and the
// guid must be this image's. 0, or (logged) QZ_ERR_BAD_HEAD for a file that
// is not such a side file, the read's code when the guid cannot be read.
int check_side_file(os_file* f, int64_t size, std::span<const uint8_t> guid) {
    if (size < QZZ_GUID_SIZE || size % kEntry != 0) {
        LOGE(kTag, "cache_file len=%d error\n", static_cast<int>(size));
        return QZ_ERR_BAD_HEAD;
    }
    uint8_t have[QZZ_GUID_SIZE];
    if (const int rc = read_exact(f, have, sizeof have, 0); rc != 0) {
        LOGE(kTag, "os_file_pread error: %s\n", os_errno_str(errno));
        return rc;
    }
    if (!guid_equal(have, guid)) {
        LOGE(kTag, "guid unequal error\n");
        return QZ_ERR_BAD_HEAD;
    }
    return 0;
}

}  // namespace

int64_t qzz_interval(uint32_t off_blksize, uint32_t block_len) {
    const int64_t spacing = off_blksize != 0 ? off_blksize : QZZ_DEFAULT_OFF_BLKSIZE;
    if (block_len == 0) return spacing;
    const int64_t iv = spacing - spacing % block_len;
    return iv != 0 ? iv : int64_t{block_len};
}

int64_t qzz_get_i64(const uint8_t* p, int endian) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{p[endian == 0 ? i : 7 - i]} << (8 * i);
    return static_cast<int64_t>(v);
}

void qzz_put_i64(uint8_t* p, int endian, int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[endian == 0 ? i : 7 - i] = static_cast<uint8_t>(u >> (8 * i));
}

// ---- The side-file writer ----------------------------------------------------------

int write_cache_info_init(write_cache_info* w, const char* name, std::span<const uint8_t> guid, int endian,
                          uint32_t off_blksize, uint32_t block_len, int create) {
    write_cache_info_close(w);
    qzz_file_ptr f;
    if (create == 0) f.reset(os_file_open(name, OS_FILE_RDWR));
    if (f == nullptr) f.reset(os_file_open(name, OS_FILE_RDWR | OS_FILE_CREAT | OS_FILE_TRUNC));
    if (f == nullptr) {
        const int rc = errno_code();
        LOGE(kTag, "os_file_open [%s] error: %s\n", name, os_errno_str(errno));
        return rc;
    }
    int64_t size = os_file_size(f.get());
    if (size < 0) {
        const int rc = errno_code();
        LOGE(kTag, "os_file_size error: %s\n", os_errno_str(errno));
        return rc;
    }
    if (size == 0) {
        if (const int rc = write_exact(f.get(), guid.data(), guid.size(), 0); rc != 0) {
            LOGE(kTag, "os_file_pwrite error: %s\n", os_errno_str(errno));
            return rc;
        }
        size = QZZ_GUID_SIZE;
    }
    if (const int rc = check_side_file(f.get(), size, guid); rc != 0) return rc;
    w->file = std::move(f);
    w->interval = qzz_interval(off_blksize, block_len);
    w->endian = endian;
    w->count = size / kEntry - 2;
    LOGV(kTag, "ctx->last_idx=%d\n", static_cast<int>(w->count));
    return 0;
}

int write_cache_info_set(write_cache_info* w, int64_t boff, int64_t foff) {
    if (w->file == nullptr) return QZ_ERR_INVALID_STATE;
    if (boff != (w->count + 1) * w->interval) return 0;
    uint8_t e[kEntry];
    qzz_put_i64(e, w->endian, foff);
    // A lost entry only costs readers speed: the copy goes on.
    if (write_exact(w->file.get(), e, sizeof e, QZZ_GUID_SIZE + kEntry * w->count) != 0)
        LOGE(kTag, "error: %s\n", os_errno_str(errno));
    ++w->count;
    return 0;
}

int write_cache_info_reset(write_cache_info* w, std::span<const uint8_t> entries) {
    if (w->file == nullptr) return QZ_ERR_INVALID_STATE;
    os_file* f = w->file.get();
    if (os_file_ftruncate(f, QZZ_GUID_SIZE) != 0 ||
        (!entries.empty() && write_exact(f, entries.data(), entries.size(), QZZ_GUID_SIZE) != 0)) {
        const int rc = errno_code();
        LOGE(kTag, "side file rewrite error: %s\n", os_errno_str(errno));
        return rc;
    }
    w->count = static_cast<int64_t>(entries.size()) / kEntry;
    return 0;
}

void write_cache_info_close(write_cache_info* w) {
    w->file.reset();
    w->count = 0;
}

int write_cache_info_get(const char* name, std::span<const uint8_t> guid, std::vector<uint8_t>& entries) {
    entries.clear();
    qzz_file_ptr f(os_file_open(name, OS_FILE_RDONLY));
    if (f == nullptr) {
        const int rc = errno_code();
        LOGE(kTag, "name=%s error: %s\n", name, os_errno_str(errno));
        return rc;
    }
    const int64_t size = os_file_size(f.get());
    if (size < 0) {
        const int rc = errno_code();
        LOGE(kTag, "os_file_size error: %s\n", os_errno_str(errno));
        return rc;
    }
    if (const int rc = check_side_file(f.get(), size, guid); rc != 0) return rc;
    if (size == QZZ_GUID_SIZE) {
        LOGD(kTag, "no off_cache data\n");
        return 0;
    }
    // Sized by the side file; this reader fills no error record.
    if (qz_alloc(nullptr, "the side file's entries", [&] { entries.resize(static_cast<size_t>(size - QZZ_GUID_SIZE)); })
            .failed()) {
        LOGE(kTag, "side file of %lld bytes: memory allocation failed\n", static_cast<long long>(size));
        return QZ_ERR_NOMEM;
    }
    if (const int rc = read_exact(f.get(), entries.data(), entries.size(), QZZ_GUID_SIZE); rc != 0) {
        LOGE(kTag, "os_file_pread error: %s\n", os_errno_str(errno));
        entries.clear();
        return rc;
    }
    return 0;
}

// ---- The offset index ---------------------------------------------------------------

int off_cache_set_buf(qzz_off_index* ix, int endian, std::span<const uint8_t> entries) {
    const int64_t n = static_cast<int64_t>(entries.size()) / kEntry;
    if (n >= ix->capacity) {
        LOGD(kTag, "last_idx=%d max_idx=%d\n", static_cast<int>(n + 1), static_cast<int>(ix->capacity));
        return QZZ_TABLE_BAD;
    }
    // n is below the capacity, which the header's length bounds; a table
    // that cannot be held is not used, as a bad one is not.
    std::vector<int64_t> pts;
    if (qz_alloc(nullptr, "the offset index", [&] { pts.reserve(static_cast<size_t>(n + 1)); }).failed())
        return QZZ_TABLE_BAD;
    pts.push_back(QZZ_HEAD_SIZE);
    for (int64_t i = 0; i < n; ++i) {
        // Each interval holds at least one record of at least 12 bytes, so
        // positions rise strictly; anything else is not a table of this
        // image and would send walks into the wrong place.
        const int64_t foff = qzz_get_i64(entries.data() + kEntry * i, endian);
        if (foff <= pts.back()) {
            LOGD(kTag, "entry %lld=%lld does not follow %lld\n", static_cast<long long>(i),
                 static_cast<long long>(foff), static_cast<long long>(pts.back()));
            return QZZ_TABLE_BAD;
        }
        pts.push_back(foff);
    }
    if (qz_alloc(nullptr, "the offset index", [&] { ix->checked.assign(pts.size(), 0); }).failed())
        return QZZ_TABLE_BAD;
    ix->checked[0] = 1;
    ix->foff = std::move(pts);
    return 0;
}

int64_t off_cache_set_prefix(qzz_off_index* ix, int endian, std::span<const uint8_t> entries) {
    ix->reset();
    const int64_t n = std::min(static_cast<int64_t>(entries.size()) / kEntry, ix->capacity - 1);
    // As many points as the side file has entries: an index that cannot
    // be held is dropped, and walks find the records instead.
    if (qz_alloc(nullptr, "the offset index", [&] {
            for (int64_t i = 0; i < n; ++i) {
                const int64_t foff = qzz_get_i64(entries.data() + kEntry * i, endian);
                if (foff <= ix->foff.back()) {
                    LOGW(kTag, "side file entry %lld=%lld does not follow %lld: it and those after it are not used\n",
                         static_cast<long long>(i), static_cast<long long>(foff),
                         static_cast<long long>(ix->foff.back()));
                    break;
                }
                ix->foff.push_back(foff);
                ix->checked.push_back(0);
            }
        }).failed())
        ix->reset();
    return ix->filled() - 1;
}

int64_t qzz_off_index_lookup(const qzz_off_index& ix, int64_t x) {
    if (ix.foff.empty() || ix.interval <= 0 || x < ix.interval) return 0;
    int64_t j = std::min(x / ix.interval, ix.filled() - 1);
    while (j > 0 && ix.foff[static_cast<size_t>(j)] == 0) --j;
    return j;
}

void qzz_off_index_extend(qzz_off_index* ix, int64_t boff, int64_t foff) {
    if (ix->interval <= 0 || ix->foff.empty() || boff % ix->interval != 0) return;
    const int64_t j = boff / ix->interval;
    if (j < ix->filled()) {
        const auto at = static_cast<size_t>(j);
        if (ix->foff[at] != foff && ix->foff[at] != 0)
            LOGW(kTag, "offset table point %lld claimed the record at %lld, the walk found it at %lld\n",
                 static_cast<long long>(j), static_cast<long long>(ix->foff[at]), static_cast<long long>(foff));
        ix->foff[at] = foff;
        ix->checked[at] = 1;
        return;
    }
    if (j != ix->filled() || ix->filled() >= ix->capacity) return;
    // The index only saves walking; without the point reads still work.
    if (qz_alloc(nullptr, "the offset index", [&] {
            ix->foff.push_back(foff);
            ix->checked.push_back(1);
        }).failed())
        ix->truncate(static_cast<int64_t>(std::min(ix->foff.size(), ix->checked.size())));
}

// ---- Image-level operations ------------------------------------------------------------

int qzz_off_cache_file(qzz_image* img, std::vector<uint8_t>& entries) {
    entries.clear();
    os_file* f = img->file.get();
    const int64_t size = os_file_size(f);
    if (size < 0) {
        const int rc = errno_code();
        VPERROR_SET_ERRNO(img->errp);
        return rc;
    }
    const int64_t at = img->header.off_cache;
    if (at < QZZ_HEAD_SIZE || at + 8 >= size) return QZZ_TABLE_BAD;
    uint8_t w0[4], w1[4];
    if (read_exact(f, w0, 4, at) != 0 || read_exact(f, w1, 4, size - 4) != 0) {
        const int rc = errno_code();
        VPERROR_SET_ERRNO(img->errp);
        return rc;
    }
    const uint32_t tlen = get_u32(w0, img->endian);
    const uint32_t tlen1 = get_u32(w1, img->endian);
    if (tlen != tlen1) {
        LOGD(kTag, "off_cache tlen=%x != tlen1=%x\n", tlen, tlen1);
        return QZZ_TABLE_BAD;
    }
    if ((tlen & QZZ_TABLE_MARK) == 0) {
        LOGD(kTag, "off cache len data error\n");
        return QZZ_TABLE_BAD;
    }
    const uint32_t len = tlen & ~QZZ_TABLE_MARK;
    if (len < 8 || len > QZZ_MAX_TABLE_LEN || len % 8 != 0) {
        LOGD(kTag, "tlen=%u off cache len data error2\n", len);
        return QZZ_TABLE_BAD;
    }
    if (int64_t{len} != size - at - 8) {
        LOGD(kTag, "len=%u tlen=%u off cache len data error3\n", static_cast<unsigned>(size - at - 8), len);
        return QZZ_TABLE_BAD;
    }
    if (auto st = qz_alloc(img->errp, "the offset table", [&] { entries.resize(len); }); st.failed())
        return st.code();
    if (read_exact(f, entries.data(), len, at + 4) != 0) {
        const int rc = errno_code();
        VPERROR_SET_ERRNO(img->errp);
        entries.clear();
        return rc;
    }
    return 0;
}

int qzz_off_cache_enable(qzz_image* img) {
    if (img->index_on) return 0;
    qzz_off_index& ix = img->index;
    ix.interval = qzz_interval(img->header.off_blksize, img->header.block_len);
    ix.capacity = img->header.file_len / ix.interval + 1;
    ix.reset();
    img->index_on = true;
    std::vector<uint8_t> entries;
    if (img->header.off_cache != 0) {
        int rc = qzz_off_cache_file(img, entries);
        if (rc == 0) rc = off_cache_set_buf(&ix, img->endian, entries);
        if (rc != 0) {
            LOGD(kTag, "qzz_off_cache_init_form_file failed\n");
            return rc;
        }
        return 0;
    }
    LOGD(kTag, "load woff_name %s\n", img->off_name.c_str());
    if (os_file_exists(img->off_name.c_str()) != 1) return 0;
    if (write_cache_info_get(img->off_name.c_str(), img->header.guid, entries) != 0) return 0;
    img->unfinished = true;
    if (!entries.empty()) {
        // The header's file_len may be stale (the writer died before its
        // close), so the entries are not held to it; the open checks them
        // against the records.
        ix.capacity = INT64_MAX;
        const int64_t n = off_cache_set_prefix(&ix, img->endian, entries);
        LOGD(kTag, "off_cache_set_buf woff_wlen=%u ret=%lld\n", static_cast<unsigned>(entries.size()),
             static_cast<long long>(n));
    }
    return 0;
}

int qzz_woff_cache_write_to_file(qzz_image* img) {
    LOGV(kTag, "==>\n");
    // A new image that never wrote a block has no records to index; any
    // side file next to it belonged to what the file held before.
    if (img->head_pending || (img->oflag & (OS_FILE_WRONLY | OS_FILE_RDWR)) == 0) return 0;
    if (img->sealed) return 0;
    // Nothing appended through this handle yet: the header, the side file
    // and the end of the file are made to agree with the records first, so
    // that the table lands at the very end and matches the length.
    if (qzz_prepare_append(img) != 0) return recorded_code(img);
    write_cache_info_close(&img->woff);
    img->cache_open = false;
    std::vector<uint8_t> entries;
    int rc = write_cache_info_get(img->off_name.c_str(), img->header.guid, entries);
    if (rc == 0 && !entries.empty()) {
        os_file* f = img->file.get();
        // The table follows the last record; file_len reaches the header
        // first, so a reader that finds the table also finds the length.
        int64_t at = img->header.off_cache != 0 ? img->header.off_cache : img->write_pos;
        std::vector<uint8_t> rec;
        if (auto st = qz_alloc(img->errp, "the offset table", [&] { rec.resize(entries.size() + 8); }); st.failed())
            return st.code();
        const uint32_t mark = static_cast<uint32_t>(entries.size()) | QZZ_TABLE_MARK;
        put_u32(rec.data(), img->endian, mark);
        std::memcpy(rec.data() + 4, entries.data(), entries.size());
        put_u32(rec.data() + 4 + entries.size(), img->endian, mark);
        uint8_t off40[8];
        qzz_put_i64(off40, img->endian, at);
        if ((img->len_dirty && qzz_update_len(img, -1) != 0)) {
            rc = recorded_code(img);
        } else if (write_exact(f, rec.data(), rec.size(), at) != 0 || write_exact(f, off40, sizeof off40, 40) != 0) {
            rc = errno_code();
            VPERROR_SET_ERRNO(img->errp);
        } else {
            img->header.off_cache = at;
        }
    } else if (rc != 0) {
        VPERROR_SET(img->errp, QZ_ERR_BAD_HEAD, "side file [%s] cannot be read: the offset table is not written",
                    img->off_name.c_str());
        rc = QZ_ERR_BAD_HEAD;
    }
    // Whatever happened, the image is finished: a table may now follow the
    // records, so nothing more is appended.
    img->sealed = true;
    if (::unlink(img->off_name.c_str()) != 0 && errno != ENOENT)
        LOGE(kTag, "unlink [%s] error: %s\n", img->off_name.c_str(), os_errno_str(errno));
    return rc;
}
