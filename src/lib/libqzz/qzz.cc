// The compressed image: header, record walk, reads, appends and recovery.
#include "libqzz/qzz.h"

#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "liblog/log2.h"
#include "libqzz/qzz_io.h"

namespace {

using qzz_io::get_u16;
using qzz_io::get_u32;
using qzz_io::put_u16;
using qzz_io::put_u32;
using qzz_io::read_exact;
using qzz_io::write_exact;

constexpr const char* kTag = "qzz";

// Records one of the status table's failures with its own text.
int fail(qzz_image* img, int code) {
    vperror_set(img->errp, __FILE__, __LINE__, "qzz", code, "%s", verr2str(code));
    return QZZ_FAILED;
}

int fail_errno(qzz_image* img) {
    VPERROR_SET_ERRNO(img->errp);
    return QZZ_FAILED;
}

// What the record readers below answer for a read of the file that failed
// (errno set), beside their own answers.
constexpr int kReadFailed = -1;
// What find_next answers when it finds no end it can trust.
constexpr int64_t kNoEnd = -1;

bool writable(const qzz_image* img) { return (img->oflag & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0; }

int64_t max_zlen(const qzz_image* img) { return 2 * int64_t{img->header.block_len}; }

// Grows a buffer to at least n bytes (its contents are not kept).
bool ensure(aligned_buf& b, int64_t n) {
    if (static_cast<int64_t>(b.size()) >= n) return true;
    b = aligned_buf(static_cast<size_t>(n));
    return !b.empty();
}

// Fills out with a fresh guid; false (errno set) when the system has no
// random bytes to give.
bool new_guid(uint8_t* out) {
    size_t got = 0;
    while (got < QZZ_GUID_SIZE) {
        ssize_t n = getrandom(out + got, QZZ_GUID_SIZE - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

int write_header(qzz_image* img) {
    uint8_t raw[QZZ_HEAD_SIZE];
    qzz_header_encode(img->header, img->endian, raw);
    return write_exact(img->file.get(), raw, sizeof raw, 0) == 0 ? 0 : fail_errno(img);
}

// The compressor of pack_type, opened at first use.
int pack_init(qzz_image* img) {
    if (img->pack.handle.entry != nullptr) return 0;
    img->pack.name[0] = '\0';
    img->pack.id = static_cast<int32_t>(img->header.pack_type);
    if (zcomp_open_ex(&img->pack) != 0) {
        LOGE(kTag, "zcomp_open_ex pack_type=%d failed\n", static_cast<int>(img->header.pack_type));
        return fail(img, QZ_ERR_PARAM);
    }
    return 0;
}

// ---- Checking records -------------------------------------------------------------
//
// Every record carries its length word before and after its data, so a
// record is sound when both agree, lie inside the file and allow at most
// 2 x block_len bytes. The second word also lets a reader step over a record
// whose first word is damaged: the record ends where a word equal to its own
// length closes it, and a sound record (or the end) follows.

// The shortest compressed data a whole block can have: what the compressor
// cannot go below (an LZ4 sequence encodes at most 255 plain bytes per
// byte), so that a length or a position is never believed when the file is
// too small to hold it.
int64_t min_zlen(const qzz_image* img) {
    const int64_t bl = img->header.block_len;
    if (img->header.pack_type == ZCOMP_NONE) return bl;
    if (img->header.pack_type == ZCOMP_LZ4) return std::max<int64_t>(1, bl / 256);
    return 1;
}

// The 4-byte word at off: 1, 0 when the file ends before it, kReadFailed
// (errno set).
int read_word(qzz_image* img, int64_t off, uint32_t* w) {
    uint8_t b[4];
    const int64_t n = os_file_pread(img->file.get(), b, sizeof b, off);
    if (n < 0) return kReadFailed;
    if (n < 4) return 0;
    *w = get_u32(b, img->endian);
    return 1;
}

// Whether the marked word w at foff opens the offset-table record: the one
// the header points to, or one that ends the file with the same word.
int is_table(qzz_image* img, int64_t foff, uint32_t w) {
    if (img->header.off_cache != 0) return foff == img->header.off_cache ? 1 : 0;
    if (foff + int64_t{w & ~QZZ_TABLE_MARK} + 8 != img->file_size) return 0;
    uint32_t last = 0;
    const int r = read_word(img, img->file_size - 4, &last);
    if (r == kReadFailed) return kReadFailed;
    return r == 1 && last == w ? 1 : 0;
}

// What starts at foff: 1 a sound record (*zlen its length), 2 the end of
// the records (the end of the file or the table), 0 anything else, or
// kReadFailed.
int sound_start(qzz_image* img, int64_t foff, uint32_t* zlen) {
    if (foff == img->file_size) return 2;
    uint32_t w = 0, w2 = 0;
    int r = read_word(img, foff, &w);
    if (r <= 0) return r;
    if ((w & QZZ_TABLE_MARK) != 0) {
        r = is_table(img, foff, w);
        return r == kReadFailed ? kReadFailed : r == 1 ? 2 : 0;
    }
    if (w == 0 || w > max_zlen(img) || foff + qzz_record_size(w) > img->file_size) return 0;
    r = read_word(img, foff + qzz_record_size(w) - 4, &w2);
    if (r <= 0) return r;
    *zlen = w;
    return w2 == w ? 1 : 0;
}

// Where the record at foff ends when its first length word cannot be
// trusted: the one position p where the word before p equals the length of
// a record from foff to p and a sound record (or the end) starts at p.
// kNoEnd when there is none, or more than one (a guess could shift every block
// after it).
int64_t find_next(qzz_image* img, int64_t foff) {
    const int64_t last = std::min(img->file_size, foff + qzz_record_size(static_cast<uint32_t>(max_zlen(img))));
    int64_t found = kNoEnd;
    std::vector<uint8_t> buf;
    constexpr int64_t kChunk = 1 << 20;
    // Candidate ends p are foff + 12, + 16, ...; the word before each is
    // read from the file in chunks.
    for (int64_t from = foff + 8; from < last; from += kChunk) {
        const int64_t n = std::min(kChunk, last - from);
        buf.resize(static_cast<size_t>(n));
        // A read that fails leaves the end unknown, as a damaged one does.
        if (read_exact(img->file.get(), buf.data(), buf.size(), from) != 0) return kNoEnd;
        for (int64_t at = 0; at + 4 <= n; at += 4) {
            const int64_t p = from + at + 4;
            const uint32_t w = get_u32(buf.data() + at, img->endian);
            if (w == 0 || w > max_zlen(img) || qzz_record_size(w) != p - foff) continue;
            uint32_t z = 0;
            const int s = sound_start(img, p, &z);
            if (s == kReadFailed) return kNoEnd;
            if (s == 0) continue;
            if (found != kNoEnd) {
                LOGW(kTag, "record at %lld: it may end at %lld or at %lld; neither is taken\n",
                     static_cast<long long>(foff), static_cast<long long>(found), static_cast<long long>(p));
                return kNoEnd;
            }
            found = p;
        }
    }
    return found;
}

enum class at_kind {
    record,   // a sound record
    end,      // the records end here: the end of the file, or the table
    damaged,  // a record that cannot be read
};

struct record_check {
    at_kind kind = at_kind::damaged;
    bool table = false;  // end: the offset-table record
    uint32_t zlen = 0;   // record: its length
    // record: where the next record starts. damaged: the same when the
    // damaged record can be stepped over, else kNoEnd.
    int64_t next = kNoEnd;
    bool torn = false;  // damaged: the record runs past the end of the file
    int code = QZ_ERR_BAD_DATA;
    char why[128] = {};  // damaged: what is wrong
};

// Looks at the record that should start at foff. 0, or QZZ_FAILED on a read
// failure (recorded).
int check_record(qzz_image* img, int64_t foff, record_check* rc) {
    *rc = record_check{};
    if (foff >= img->file_size) {
        rc->kind = at_kind::end;
        return 0;
    }
    auto damaged = [&](int code, bool step_over) {
        rc->kind = at_kind::damaged;
        rc->code = code;
        rc->next = step_over ? find_next(img, foff) : kNoEnd;
        return 0;
    };
    uint32_t w = 0, w2 = 0;
    int r = read_word(img, foff, &w);
    if (r < 0) return fail_errno(img);
    if (r == 0) {
        rc->torn = true;
        std::snprintf(rc->why, sizeof rc->why, "the file ends inside its length word");
        return damaged(QZ_ERR_BAD_DATA, false);
    }
    if ((w & QZZ_TABLE_MARK) != 0) {
        r = is_table(img, foff, w);
        if (r < 0) return fail_errno(img);
        if (r == 1) {
            rc->kind = at_kind::end;
            rc->table = true;
            return 0;
        }
        rc->torn = foff + int64_t{w & ~QZZ_TABLE_MARK} + 8 > img->file_size;
        std::snprintf(rc->why, sizeof rc->why, "length word 0x%x is neither a record nor the table", w);
        return damaged(QZ_ERR_BAD_DATA, true);
    }
    if (w == 0) {
        std::snprintf(rc->why, sizeof rc->why, "zlen==0 bad block");
        return damaged(QZ_ERR_IO, true);
    }
    if (w > max_zlen(img)) {
        std::snprintf(rc->why, sizeof rc->why, "zlen=0x%x is more than twice the block length %u", w,
                      img->header.block_len);
        return damaged(QZ_ERR_BAD_DATA, true);
    }
    const int64_t rs = qzz_record_size(w);
    if (foff + rs > img->file_size) {
        rc->torn = true;
        std::snprintf(rc->why, sizeof rc->why, "zlen=%u runs past the end of the file (%lld bytes)", w,
                      static_cast<long long>(img->file_size));
        return damaged(QZ_ERR_IO, true);
    }
    r = read_word(img, foff + rs - 4, &w2);
    if (r < 0) return fail_errno(img);
    if (w2 != w) {
        // One of the two words is wrong. A sound record right after the
        // first word's length says that one is right: the data is read and
        // checked as any other.
        uint32_t z = 0;
        const int s = sound_start(img, foff + rs, &z);
        if (s < 0) return fail_errno(img);
        if (s == 0) {
            std::snprintf(rc->why, sizeof rc->why, "its length words differ (%u and %u)", w, w2);
            return damaged(QZ_ERR_BAD_DATA, true);
        }
        LOGW(kTag, "record at %lld: its closing length word is %u instead of %u\n", static_cast<long long>(foff), w2, w);
    }
    rc->kind = at_kind::record;
    rc->zlen = w;
    rc->next = foff + rs;
    return 0;
}

// Fails a block whose record is damaged, naming the block. QZZ_FAILED.
int fail_block(qzz_image* img, int64_t boff, int64_t foff, const record_check& rc) {
    LOGE(kTag, "offset=%llu foffset=%llu: %s\n", static_cast<unsigned long long>(boff),
         static_cast<unsigned long long>(foff), rc.why);
    VPERROR_SET(img->errp, rc.code, "%s The block at offset %lld is damaged (its record at file offset %lld: %s)",
                verr2str(rc.code), static_cast<long long>(boff), static_cast<long long>(foff), rc.why);
    return QZZ_FAILED;
}

// Fails a block that lies behind a damaged record which cannot be stepped
// over (dead_boff): nothing says where its record starts until the next
// known point. QZZ_FAILED.
int fail_unreachable(qzz_image* img, int64_t boff) {
    VPERROR_SET(img->errp, QZ_ERR_BAD_DATA,
                "%s The block at offset %lld cannot be reached: the record of the block at %lld (file offset %lld) "
                "before it is damaged, and the next offset-table mark lies past it",
                verr2str(QZ_ERR_BAD_DATA), static_cast<long long>(boff), static_cast<long long>(img->dead_boff),
                static_cast<long long>(img->dead_foff));
    return QZZ_FAILED;
}

// Whether index point j (from a table or a side file) is right: a sound
// record starts there, a sound record ends right before it, and the
// distance from the known point below can hold the whole blocks between
// them. 1, 0, or kReadFailed.
int point_ok(qzz_image* img, int64_t j) {
    const qzz_off_index& ix = img->index;
    const int64_t f = ix.foff[static_cast<size_t>(j)];
    if (j == 0) return 1;
    if (f < QZZ_HEAD_SIZE + 12 || f >= img->file_size) return 0;
    uint32_t z = 0, zp = 0;
    int r = sound_start(img, f, &z);
    if (r != 1) return r == kReadFailed ? kReadFailed : 0;
    r = read_word(img, f - 4, &zp);
    if (r <= 0) return r;
    if (zp == 0 || zp > max_zlen(img) || f - qzz_record_size(zp) < QZZ_HEAD_SIZE) return 0;
    uint32_t again = 0;
    r = sound_start(img, f - qzz_record_size(zp), &again);
    if (r != 1) return r == kReadFailed ? kReadFailed : 0;
    int64_t i = j - 1;
    while (i > 0 && ix.foff[static_cast<size_t>(i)] == 0) --i;
    const int64_t blocks = (j - i) * ix.interval / img->header.block_len;
    const int64_t d = f - ix.foff[static_cast<size_t>(i)];
    const auto most = static_cast<uint32_t>(max_zlen(img));
    const auto least = static_cast<uint32_t>(min_zlen(img));
    return d >= blocks * qzz_record_size(least) && d <= blocks * qzz_record_size(most) ? 1 : 0;
}

// Checks the points of an index loaded from a side file or a table, in
// order, and keeps those before the first wrong one: the records are walked
// from there instead. 0, or QZZ_FAILED on a read failure.
int check_points(qzz_image* img, const char* from) {
    qzz_off_index& ix = img->index;
    for (int64_t j = 1; j < ix.filled(); ++j) {
        if (ix.checked[static_cast<size_t>(j)] != 0) continue;
        const int r = point_ok(img, j);
        if (r < 0) return fail_errno(img);
        if (r == 0) {
            LOGW(kTag, "%s entry %lld (file offset %lld) is not the record of the block at %lld: "
                 "the records are walked from %lld instead\n",
                 from, static_cast<long long>(j - 1), static_cast<long long>(ix.foff[static_cast<size_t>(j)]),
                 static_cast<long long>(j * ix.interval), static_cast<long long>((j - 1) * ix.interval));
            ix.truncate(j);
            return 0;
        }
        ix.checked[static_cast<size_t>(j)] = 1;
    }
    return 0;
}

// ---- Finding records -------------------------------------------------------------

// File offset of the record of the block at logical `boff` (a multiple of
// block_len below file_len); 0 when the records end before it; QZZ_FAILED when it
// cannot be reached (a damaged record on the way that cannot be stepped
// over: the blocks up to the next known point are lost) or on a read
// failure. Walks from the nearest known point, checking each record it
// passes, and remembers the result, so a sequential reader never walks.
int64_t qzz_get_block_offset(qzz_image* img, int64_t boff) {
    if (boff == 0) return QZZ_HEAD_SIZE;
    if (boff == img->seq_boff && img->seq_foff > 0) return img->seq_foff;
    qzz_off_index& ix = img->index;
    int64_t j = qzz_off_index_lookup(ix, boff);
    // A point from the table or the side file is checked at its first use;
    // a wrong one is forgotten until a walk passes its block.
    while (j > 0 && ix.checked[static_cast<size_t>(j)] == 0) {
        const int r = point_ok(img, j);
        if (r < 0) return fail_errno(img);
        if (r == 1) {
            ix.checked[static_cast<size_t>(j)] = 1;
            break;
        }
        LOGW(kTag, "offset table entry %lld (file offset %lld) is not the record of the block at %lld\n",
             static_cast<long long>(j - 1), static_cast<long long>(ix.foff[static_cast<size_t>(j)]),
             static_cast<long long>(j * ix.interval));
        ix.foff[static_cast<size_t>(j)] = 0;
        j = qzz_off_index_lookup(ix, boff);
    }
    int64_t b = j * ix.interval, f = ix.foff.empty() ? QZZ_HEAD_SIZE : ix.foff[static_cast<size_t>(j)];
    if (ix.interval <= 0) b = 0;
    const int64_t from = b;
    const int64_t bl = img->header.block_len;
    int64_t steps = 0;
    if (img->dead_boff >= b && img->dead_boff < boff) return fail_unreachable(img, boff);
    while (b < boff) {
        record_check rc;
        if (check_record(img, f, &rc) != 0) return QZZ_FAILED;
        if (rc.kind == at_kind::end) {
            LOGW(kTag, "block at %lld: the records end at file offset %lld with the block at %lld\n",
                 static_cast<long long>(boff), static_cast<long long>(f), static_cast<long long>(b));
            return 0;
        }
        if (rc.kind == at_kind::damaged) {
            if (rc.next == kNoEnd) {
                LOGE(kTag, "record of the block at %lld (file offset %lld) is damaged: %s\n",
                     static_cast<long long>(b), static_cast<long long>(f), rc.why);
                img->dead_boff = b;
                img->dead_foff = f;
                return fail_unreachable(img, boff);
            }
            LOGW(kTag, "record of the block at %lld (file offset %lld) is damaged (%s): stepped over to %lld\n",
                 static_cast<long long>(b), static_cast<long long>(f), rc.why, static_cast<long long>(rc.next));
        }
        f = rc.next;
        b += bl;
        ++steps;
        qzz_off_index_extend(&ix, b, f);
    }
    img->walked += steps;
    if (steps != 0)
        LOGD(kTag, "walk boff=%lld from %lld: %lld records\n", static_cast<long long>(boff),
             static_cast<long long>(from), static_cast<long long>(steps));
    img->seq_boff = boff;
    img->seq_foff = f;
    return f;
}

struct block_head {
    int64_t foff = 0;  // the record's file offset
    uint32_t zlen = 0;
    int64_t blen = 0;  // plain length of the block
};

// Locates the block at `boff` and checks its record: 1, 0 at the end of the
// records, or QZZ_FAILED (a damaged record fails its block, naming it).
int read_head(qzz_image* img, int64_t boff, block_head* h) {
    const int64_t bl = img->header.block_len;
    if (boff >= img->header.file_len) {
        LOGD(kTag, "offset=%llu>=f_len return 0\n", static_cast<unsigned long long>(boff));
        return 0;
    }
    if (boff < 0 || bl == 0 || boff % bl != 0) return fail(img, QZ_ERR_PARAM);
    h->foff = qzz_get_block_offset(img, boff);
    if (h->foff <= 0) return h->foff < 0 ? QZZ_FAILED : 0;
    h->blen = std::min(bl, img->header.file_len - boff);
    record_check rc;
    if (check_record(img, h->foff, &rc) != 0) return QZZ_FAILED;
    if (rc.kind == at_kind::end) {
        img->at_trailer = rc.table;
        LOGD(kTag, "offset=%llu foffset=%llu %s ret=0\n", static_cast<unsigned long long>(boff),
             static_cast<unsigned long long>(h->foff), rc.table ? "last_file_off" : "pread");
        return 0;
    }
    if (rc.kind == at_kind::damaged) {
        // The next block is found past the damaged record when it can be
        // stepped over; otherwise walks stop at it.
        if (rc.next != kNoEnd) {
            img->seq_boff = boff + h->blen;
            img->seq_foff = rc.next;
            qzz_off_index_extend(&img->index, img->seq_boff, img->seq_foff);
        } else {
            img->dead_boff = boff;
            img->dead_foff = h->foff;
        }
        return fail_block(img, boff, h->foff, rc);
    }
    h->zlen = rc.zlen;
    return 1;
}

// Reads the compressed data of a located block into dst (cap bytes).
int read_zdata(qzz_image* img, int64_t boff, const block_head& h, void* dst, size_t cap) {
    if (h.zlen > cap) {
        VPERROR_SET(img->errp, QZ_ERR_PARAM, "compressed block of %u bytes does not fit a buffer of %zu", h.zlen, cap);
        return QZZ_FAILED;
    }
    int64_t n = os_file_pread(img->file.get(), dst, h.zlen, h.foff + 4);
    if (n < 0) return fail_errno(img);
    if (n < h.zlen) {
        record_check rc;
        rc.code = QZ_ERR_IO;
        std::snprintf(rc.why, sizeof rc.why, "the file ends after %lld of its %u bytes", static_cast<long long>(n),
                      h.zlen);
        return fail_block(img, boff, h.foff, rc);
    }
    return 0;
}

// A block read in full: the next record follows it.
void advance(qzz_image* img, int64_t boff, const block_head& h) {
    img->seq_boff = boff + h.blen;
    img->seq_foff = h.foff + qzz_record_size(h.zlen);
    qzz_off_index_extend(&img->index, img->seq_boff, img->seq_foff);
}

// ---- Recovery of an image whose writer did not finish --------------------------------

enum class tail_kind {
    clean,    // the records end exactly at the end of the file
    torn,     // the writer died inside its last write: a record that runs past the
              // end of the file, or nothing but zeros (blocks never written back)
    table,    // an offset-table record follows the last record
    corrupt,  // a damaged record, and data that is not zeros behind it
};

// Whether [from, size) holds only zero bytes. QZZ_FAILED on a read failure.
int zeros_to_end(qzz_image* img, int64_t from, int64_t size) {
    uint8_t buf[65536];
    for (int64_t at = from; at < size;) {
        const auto n = static_cast<size_t>(std::min<int64_t>(sizeof buf, size - at));
        if (read_exact(img->file.get(), buf, n, at) != 0) return QZZ_FAILED;
        for (size_t i = 0; i < n; ++i)
            if (buf[i] != 0) return 0;
        at += static_cast<int64_t>(n);
    }
    return 1;
}

struct scan_result {
    int64_t end = 0;  // file offset just after the last whole record
    int64_t len = 0;  // logical length of the whole records
    tail_kind tail = tail_kind::clean;
    int64_t bad = 0;      // where a torn or damaged record starts
    int64_t stepped = 0;  // damaged records stepped over (readers only)
};

// Plain length of the record at foff (its last block may be partial).
int64_t record_plain_len(qzz_image* img, int64_t foff, uint32_t zlen) {
    const int64_t bl = img->header.block_len;
    if (pack_init(img) != 0 || !ensure(img->z_buf, zlen) || !ensure(img->blk_buf, bl)) return QZZ_FAILED;
    if (read_exact(img->file.get(), img->z_buf.data(), zlen, foff + 4) != 0) return QZZ_FAILED;
    img->blk_buf_off = -1;
    return zcomp_unpack(&img->pack, {img->z_buf.data(), zlen}, {img->blk_buf.data(), static_cast<size_t>(bl)});
}

// Checks every record from (boff, foff) to the end of the file (both
// length words, and that the record lies inside the file); `seen(boff,
// foff)` gets each record start. A reader (step_over) counts a damaged
// record that can be stepped over as its block and goes on; a writer stops
// there. 0, or QZZ_FAILED on a read failure.
template <class Seen>
int scan_records(qzz_image* img, int64_t boff, int64_t foff, bool step_over, Seen seen, scan_result* out) {
    const int64_t bl = img->header.block_len;
    int64_t last = -1;
    uint32_t last_zlen = 0;
    int64_t b = boff, f = foff;
    out->tail = tail_kind::clean;
    for (;;) {
        record_check rc;
        if (check_record(img, f, &rc) != 0) return QZZ_FAILED;
        if (rc.kind == at_kind::end) {
            out->tail = rc.table ? tail_kind::table : tail_kind::clean;
            break;
        }
        if (rc.kind == at_kind::damaged) {
            if (rc.next == kNoEnd) {
                // A record (or table) that claims more than the file holds
                // was being written when its writer died; so were bytes that
                // are all zero. Anything else is damage with data behind it,
                // which no writer may bury under new records.
                const int z = zeros_to_end(img, f, img->file_size);
                if (z < 0) return fail_errno(img);
                out->tail = rc.torn || z == 1 ? tail_kind::torn : tail_kind::corrupt;
                break;
            }
            if (!step_over) {
                out->tail = tail_kind::corrupt;
                break;
            }
            LOGW(kTag, "record of the block at %lld (file offset %lld) is damaged (%s): stepped over\n",
                 static_cast<long long>(b), static_cast<long long>(f), rc.why);
            ++out->stepped;
            last = -1;
        } else {
            last = f;
            last_zlen = rc.zlen;
        }
        seen(b, f);
        f = rc.next;
        b += bl;
    }
    out->end = f;
    out->bad = f;
    out->len = b;
    if (last >= 0 && last + qzz_record_size(last_zlen) == f) {
        // Only the final block may be partial; its data says how long it is.
        // Data that does not decompress is a read error for later, not a
        // reason to guess a length: the block counts whole.
        const int64_t plain = record_plain_len(img, last, last_zlen);
        if (plain > 0 && plain < bl) out->len = b - bl + plain;
    }
    return 0;
}

// The most plain bytes a file of `size` bytes can hold in whole blocks of
// this image (each record at least the compressor's shortest), one more
// block allowed for a partial last one.
int64_t max_plain_len(const qzz_image* img, int64_t size) {
    const int64_t area = std::max<int64_t>(0, size - QZZ_HEAD_SIZE);
    const int64_t records = area / qzz_record_size(static_cast<uint32_t>(min_zlen(img))) + 1;
    int64_t most = 0;
    if (__builtin_mul_overflow(records, int64_t{img->header.block_len}, &most)) return INT64_MAX;
    return most;
}

// Completes an index loaded from a side file or a table with the records
// after its last point, to find where the records end. The entries are checked against the
// records first (a wrong one would make a walk start inside data), and the
// walk starts one point before the last, so that the last is confirmed by
// the records too. 0, or QZZ_FAILED on a read failure.
int scan_unfinished(qzz_image* img, const char* from, bool step_over, scan_result* r) {
    qzz_off_index& ix = img->index;
    if (check_points(img, from) != 0) return QZZ_FAILED;
    int64_t j = std::max<int64_t>(0, ix.filled() - 2);
    for (;;) {
        // A walk that reaches a point's block somewhere else than the point
        // says proves one of the two wrong: then only a walk from the first
        // record can tell which.
        bool conflict = false;
        const auto seen = [&](int64_t bo, int64_t fo) {
            const int64_t k = ix.interval > 0 && bo % ix.interval == 0 ? bo / ix.interval : -1;
            if (j > 0 && k > 0 && k < ix.filled() && ix.foff[static_cast<size_t>(k)] != fo) conflict = true;
            if (!conflict) qzz_off_index_extend(&ix, bo, fo);
        };
        if (scan_records(img, j * ix.interval, ix.foff[static_cast<size_t>(j)], step_over, seen, r) != 0) return QZZ_FAILED;
        if (!conflict || j == 0) return 0;
        LOGW(kTag, "%s entries disagree with the records: they are walked from the first one\n", from);
        ix.truncate(1);
        j = 0;
    }
}

// A read-only open of an image that has a side file but no table: its
// writer did not complete, so the header's file_len may be stale (it is
// written at close). The records say how long the image is.
int recover_for_reading(qzz_image* img) {
    qzz_off_index& ix = img->index;
    ix.capacity = INT64_MAX;  // set from the true length below
    scan_result r;
    if (scan_unfinished(img, "side file", true, &r) != 0) return QZZ_FAILED;
    if (r.tail == tail_kind::corrupt) {
        // The records before the damage are certain; the header may know
        // of more behind it (whose reads then fail on the damage), as far
        // as the file can hold them.
        const int64_t header = std::min(img->header.file_len, max_plain_len(img, img->file_size));
        LOGW(kTag, "record at %lld is damaged: %lld bytes before it, file_len=%lld in the header\n",
             static_cast<long long>(r.bad), static_cast<long long>(r.len),
             static_cast<long long>(img->header.file_len));
        r.len = std::max(r.len, header);
    } else if (r.len != img->header.file_len) {
        LOGW(kTag, "file_len=%lld in the header, %lld in the records: the image's writer did not finish\n",
             static_cast<long long>(img->header.file_len), static_cast<long long>(r.len));
    }
    img->header.file_len = r.len;
    img->read_only = r.len % img->header.block_len != 0;
    ix.capacity = std::max(ix.filled(), r.len / ix.interval + 1);
    return 0;
}

// Opening an existing image for writing. Nothing is changed on disk here:
// the length and the append position come from the records themselves (the
// header's file_len may be stale after a crash), and the first append
// (qzz_prepare_append) removes a table or a torn record.
int open_for_writing(qzz_image* img) {
    qzz_off_index& ix = img->index;
    ix.interval = qzz_interval(img->header.off_blksize, img->header.block_len);
    ix.capacity = INT64_MAX;
    ix.reset();
    std::vector<uint8_t> entries;
    const bool append = (img->oflag & OS_FILE_APPEND) != 0;
    const char* from = "side file";
    if (img->header.off_cache != 0) {
        from = "offset table";
        int rc = qzz_off_cache_file(img, entries);
        if (rc == 0) rc = off_cache_set_buf(&ix, img->endian, entries);
        if (rc == QZZ_TABLE_BAD) {
            LOGE(kTag, "off_cache=%lld: the offset table is damaged\n", static_cast<long long>(img->header.off_cache));
            return fail(img, QZ_ERR_BAD_HEAD);
        }
        if (rc != 0) return QZZ_FAILED;  // recorded
    } else if (os_file_exists(img->off_name.c_str()) == 1) {
        // Continuing an image means continuing its side file; one that
        // belongs to something else is left alone rather than overwritten.
        if (write_cache_info_get(img->off_name.c_str(), img->header.guid, entries) != 0) {
            ix.reset();
            if (append) {
                LOGE(kTag, "side file [%s] does not belong to this image\n", img->off_name.c_str());
                VPERROR_SET(img->errp, QZ_ERR_BAD_HEAD,
                            "%s The side file [%s] does not belong to this image: move it away to continue the image "
                            "(its records are walked instead)",
                            verr2str(QZ_ERR_BAD_HEAD), img->off_name.c_str());
                return QZZ_FAILED;
            }
        } else {
            off_cache_set_prefix(&ix, img->endian, entries);
        }
    }
    scan_result r;
    if (scan_unfinished(img, from, false, &r) != 0) return QZZ_FAILED;
    if (r.tail == tail_kind::corrupt) {
        // Appending after a damaged record would bury the data behind it.
        LOGE(kTag, "record at %lld is damaged and data follows it: the image cannot be continued\n",
             static_cast<long long>(r.bad));
        VPERROR_SET(img->errp, QZ_ERR_BAD_DATA,
                    "%s The record of the block at %lld (file offset %lld) is damaged and data follows it: the image "
                    "cannot be continued; copy it into a new image instead (damaged blocks are filled)",
                    verr2str(QZ_ERR_BAD_DATA), static_cast<long long>(r.len), static_cast<long long>(r.bad));
        return QZZ_FAILED;
    }
    if (r.tail == tail_kind::torn)
        LOGW(kTag, "a record cut short at %lld (%lld bytes) is removed at the first append\n",
             static_cast<long long>(r.bad), static_cast<long long>(img->file_size - r.bad));
    if (r.len != img->header.file_len)
        LOGW(kTag, "file_len=%lld in the header, %lld in the records: the image's writer did not finish\n",
             static_cast<long long>(img->header.file_len), static_cast<long long>(r.len));
    img->header.file_len = r.len;
    img->read_only = r.len % img->header.block_len != 0;
    img->write_pos = r.end;
    return 0;
}

}  // namespace

// Before the first append of this handle: the side file gets the known
// positions, the header loses its table and gets the true length, and the
// file is cut after the last whole record. In that order, so that a crash
// in between leaves either the old table or the side file to find.
int qzz_prepare_append(qzz_image* img) {
    if (img->cache_open) return 0;
    const auto create = [&] {
        return write_cache_info_init(&img->woff, img->off_name.c_str(), img->header.guid, img->endian,
                                     img->header.off_blksize, img->header.block_len, 1);
    };
    if (create() != 0) return fail(img, QZ_ERR_WRITE_PROTECT);
    if (!img->head_pending) {
        std::vector<uint8_t> entries(static_cast<size_t>(8 * (img->index.filled() - 1)));
        for (int64_t i = 1; i < img->index.filled(); ++i)
            qzz_put_i64(entries.data() + 8 * (i - 1), img->endian, img->index.foff[static_cast<size_t>(i)]);
        if (write_cache_info_reset(&img->woff, entries) != 0) {
            write_cache_info_close(&img->woff);
            return fail(img, QZ_ERR_WRITE_PROTECT);
        }
        img->header.off_cache = 0;
        if (write_header(img) != 0) return QZZ_FAILED;
        img->len_dirty = false;
        int64_t size = os_file_size(img->file.get());
        if (size < 0) return fail_errno(img);
        if (size > img->write_pos && os_file_ftruncate(img->file.get(), img->write_pos) != 0) return fail_errno(img);
        img->file_size = img->write_pos;
    }
    img->cache_open = true;
    return 0;
}

namespace {

void reset_as_new(qzz_image* img) {
    img->file_size = 0;
    img->header.file_len = 0;
    img->header.off_cache = 0;
    img->endian = 0;
    std::memcpy(img->header.magic, "QZZ0", 4);
    img->is_new = img->head_pending = true;
    img->read_only = img->sealed = img->len_dirty = false;
    img->write_pos = 0;
    img->pos = 0;
    img->seq_boff = 0;
    img->seq_foff = QZZ_HEAD_SIZE;
    img->blk_buf_off = -1;
    img->index = qzz_off_index{};
    img->dead_boff = -1;
}

}  // namespace

// ---- Header ------------------------------------------------------------------------

void qzz_header_encode(const qzz_header& h, int endian, std::span<uint8_t, QZZ_HEAD_SIZE> out) {
    uint8_t* p = out.data();
    std::memcpy(p, h.magic, 4);
    put_u16(p + 4, endian, h.major_ver);
    put_u16(p + 6, endian, h.minor_ver);
    put_u32(p + 8, endian, h.pack_type);
    put_u32(p + 12, endian, h.block_len);
    put_u32(p + 16, endian, h.sector_size);
    put_u32(p + 20, endian, h.reserved1);
    qzz_put_i64(p + 24, endian, h.file_len);
    put_u32(p + 32, endian, h.off_blksize);
    put_u32(p + 36, endian, h.reserved2);
    qzz_put_i64(p + 40, endian, h.off_cache);
    std::memcpy(p + 48, h.guid, QZZ_GUID_SIZE);
}

qzz_header qzz_header_decode(std::span<const uint8_t, QZZ_HEAD_SIZE> in, int endian) {
    const uint8_t* p = in.data();
    qzz_header h;
    std::memcpy(h.magic, p, 4);
    h.major_ver = get_u16(p + 4, endian);
    h.minor_ver = get_u16(p + 6, endian);
    h.pack_type = get_u32(p + 8, endian);
    h.block_len = get_u32(p + 12, endian);
    h.sector_size = get_u32(p + 16, endian);
    h.reserved1 = get_u32(p + 20, endian);
    h.file_len = qzz_get_i64(p + 24, endian);
    h.off_blksize = get_u32(p + 32, endian);
    h.reserved2 = get_u32(p + 36, endian);
    h.off_cache = qzz_get_i64(p + 40, endian);
    std::memcpy(h.guid, p + 48, QZZ_GUID_SIZE);
    return h;
}

// ---- Opening and closing ---------------------------------------------------------------

qzz_image* qzz_open(const char* path, uint32_t oflag, vperror* errp) {
    const bool wr = (oflag & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0;
    // Appends are positional (write_pos), and records are not sector sized.
    const uint32_t fl = wr ? OS_FILE_RDWR | (oflag & (OS_FILE_CREAT | OS_FILE_TRUNC | OS_FILE_SYNC)) : OS_FILE_RDONLY;
    qzz_file_ptr f(os_file_open(path, fl));
    if (f == nullptr) {
        VPERROR_SET_ERRNO(errp);
        return nullptr;
    }
    auto img = std::make_unique<qzz_image>();
    img->off_name = std::string(path) + "_off";
    img->file = std::move(f);
    img->oflag = oflag;
    img->errp = errp;
    img->seq_boff = 0;
    img->seq_foff = QZZ_HEAD_SIZE;
    qzz_image* h = img.get();

    const int64_t size = os_file_size(h->file.get());
    if (size < 0) {
        fail_errno(h);
        return nullptr;
    }
    if (size == 0) {
        h->header = qzz_header{};
        if (!new_guid(h->header.guid)) {
            fail_errno(h);
            return nullptr;
        }
        reset_as_new(h);
        // A side file next to an empty image belongs to whatever the file
        // held before it was emptied.
        if (wr) (void)::unlink(h->off_name.c_str());
        LOGD(kTag, "new image [%s]\n", path);
        return img.release();
    }
    if (size < QZZ_HEAD_SIZE) {
        LOGE(kTag, "file of %lld bytes is shorter than the %lld-byte header\n", static_cast<long long>(size),
             static_cast<long long>(QZZ_HEAD_SIZE));
        fail(h, QZ_ERR_BAD_HEAD);
        return nullptr;
    }
    uint8_t raw[QZZ_HEAD_SIZE];
    const int64_t n = os_file_pread(h->file.get(), raw, sizeof raw, 0);
    if (n < 0) {
        fail_errno(h);
        return nullptr;
    }
    if (n < QZZ_HEAD_SIZE) {
        fail(h, QZ_ERR_BAD_HEAD);
        return nullptr;
    }
    if (std::memcmp(raw, "QZZ", 3) != 0 || (raw[3] != '0' && raw[3] != '1')) {
        fail(h, QZ_ERR_MAGIC);
        return nullptr;
    }
    h->endian = raw[3] - '0';
    h->header = qzz_header_decode(raw, h->endian);
    qzz_header& hd = h->header;
    if (hd.block_len < 1 || hd.block_len > QZZ_MAX_BLOCK_LEN) {
        LOGE(kTag, "block_len=%u error\n", hd.block_len);
        fail(h, QZ_ERR_BAD_HEAD);
        return nullptr;
    }
    if (hd.file_len < 0) {
        // No length to trust and nothing sensible to append to.
        LOGE(kTag, "file_len=%lld < 0 error\n", static_cast<long long>(hd.file_len));
        fail(h, QZ_ERR_BAD_HEAD);
        return nullptr;
    }
    if (hd.off_cache < 0) {
        LOGE(kTag, "off_cache=%lld < 0 error\n", static_cast<long long>(hd.off_cache));
        hd.off_cache = 0;
    } else if (hd.off_cache != 0 && (hd.off_cache < QZZ_HEAD_SIZE || hd.off_cache + 8 >= size)) {
        LOGE(kTag, "off_cache=%llu error\n", static_cast<unsigned long long>(hd.off_cache));
        hd.off_cache = 0;
    } else if (hd.off_cache != 0 && (size - hd.off_cache) % 8 != 0) {
        LOGE(kTag, "off_cache=%llu error2\n", static_cast<unsigned long long>(hd.off_cache));
        hd.off_cache = 0;
    }
    h->read_only = hd.file_len % hd.block_len != 0;
    h->write_pos = size;
    h->file_size = size;

    if (!wr) {
        int rc = qzz_off_cache_enable(h);
        if (rc == QZZ_TABLE_BAD) {
            LOGE(kTag, "off_cache=%lld: the offset table is damaged\n", static_cast<long long>(hd.off_cache));
            fail(h, QZ_ERR_BAD_HEAD);
            return nullptr;
        }
        if (rc != 0) return nullptr;  // recorded
        if (h->unfinished) {
            if (recover_for_reading(h) != 0) return nullptr;
        } else if (const int64_t most = max_plain_len(h, hd.off_cache != 0 ? hd.off_cache : size);
                   hd.file_len > most) {
            // Trusted as it stands, such a length would have a copy fill
            // the target with blocks that are not there for as long as it
            // says.
            LOGE(kTag, "file_len=%lld error: at most %lld\n", static_cast<long long>(hd.file_len),
                 static_cast<long long>(most));
            VPERROR_SET(errp, QZ_ERR_BAD_HEAD,
                        "%s The header's length %lld is more than the file can hold: %lld bytes of records hold at "
                        "most %lld bytes in blocks of %u (the header is damaged)",
                        verr2str(QZ_ERR_BAD_HEAD), static_cast<long long>(hd.file_len),
                        static_cast<long long>(std::max<int64_t>(0, (hd.off_cache != 0 ? hd.off_cache : size) - QZZ_HEAD_SIZE)),
                        static_cast<long long>(most), hd.block_len);
            return nullptr;
        }
    } else if (open_for_writing(h) != 0) {
        return nullptr;
    }
    LOGD(kTag, "endian=%d major_ver=%u minor_ver=%u\n", h->endian, hd.major_ver, hd.minor_ver);
    LOGD(kTag, "pack_type=%u block_len=%u  read_only=%u\n", hd.pack_type, hd.block_len, h->read_only ? 1u : 0u);
    LOGD(kTag, "file_len=%llu sector_size=%u\n", static_cast<unsigned long long>(hd.file_len), hd.sector_size);
    LOGD(kTag, "off_cache=%llu off_cache_size=%u off_blksize=%u\n", static_cast<unsigned long long>(hd.off_cache),
         static_cast<unsigned>(h->index.filled() > 0 ? h->index.filled() - 1 : 0), hd.off_blksize);
    return img.release();
}

int qzz_close(qzz_image* img) {
    if (img == nullptr) return 0;
    std::unique_ptr<qzz_image> owned(img);
    LOGD(kTag, "h=0x%p oflag=%x\n", static_cast<void*>(img), img->oflag);
    int rc = 0;
    if (writable(img)) {
        if (img->len_dirty && !img->head_pending && qzz_update_len(img, -1) != 0) rc = -1;
        write_cache_info_close(&img->woff);
        img->cache_open = false;
    }
    zcomp_close(&img->pack);
    if (!os_file_close(img->file.release()) && rc == 0) rc = fail_errno(img);
    return rc;
}

// ---- Reading --------------------------------------------------------------------------

namespace {

// Decompresses the record of the block at boff into dst: exactly the
// block's length or a damaged block. Data that decompresses to anything else
// is damaged, and a short block in the middle would shift every byte after
// it.
int64_t unpack_block(qzz_image* img, int64_t boff, const block_head& h, const uint8_t* z, uint8_t* dst) {
    const int64_t r = zcomp_unpack(&img->pack, {z, h.zlen}, {dst, static_cast<size_t>(h.blen)});
    if (r != h.blen) {
        LOGE(kTag, "block at %lld (record at %lld, zlen=%u): decompressed to %lld bytes, expected %lld\n",
             static_cast<long long>(boff), static_cast<long long>(h.foff), h.zlen, static_cast<long long>(r),
             static_cast<long long>(h.blen));
        VPERROR_SET(img->errp, QZ_ERR_IO,
                    "%s The block at offset %lld is damaged (its record at file offset %lld does not decompress to "
                    "%lld bytes)",
                    verr2str(QZ_ERR_IO), static_cast<long long>(boff), static_cast<long long>(h.foff),
                    static_cast<long long>(h.blen));
        return QZZ_FAILED;
    }
    return r;
}

}  // namespace

int64_t qzz_preadz_imp(qzz_image* img, int64_t boff, void* dst, size_t cap, int32_t* zlen, bool read_data) {
    if (cap == 0) return 0;
    if (boff == -1) boff = img->seq_boff;
    block_head h;
    int rc = read_head(img, boff, &h);
    if (rc <= 0) return rc;
    if (read_data) {
        if (read_zdata(img, boff, h, dst, cap) != 0) return QZZ_FAILED;
        // A block passed on compressed is checked as a plain read checks it:
        // a damaged one is a read error at its offset here, where the copy
        // engine's handling of bad sectors applies, instead of travelling on
        // to fail a remote server's write or to copy the damage silently.
        // The block is decompressed anyway, and kept for a plain read of it.
        if (pack_init(img) != 0) return QZZ_FAILED;
        if (!ensure(img->blk_buf, h.blen)) return fail(img, QZ_ERR_NOMEM);
        img->blk_buf_off = -1;
        const int64_t r = unpack_block(img, boff, h, static_cast<const uint8_t*>(dst), img->blk_buf.data());
        if (r < 0) return QZZ_FAILED;
        img->blk_buf_off = boff;
        img->blk_buf_len = r;
    }
    *zlen = static_cast<int32_t>(h.zlen);
    advance(img, boff, h);
    if (h.blen == 0)
        LOGD(kTag, "offset=%llu foffset=%llu blen=0!!\n", static_cast<unsigned long long>(boff),
             static_cast<unsigned long long>(h.foff));
    return h.blen;
}

int64_t qzz_pread_block(qzz_image* img, int64_t boff, void* dst, size_t cap) {
    if (pack_init(img) != 0) return QZZ_FAILED;
    const bool cached = dst == img->blk_buf.data() && dst != nullptr;
    if (cached && img->blk_buf_off == boff) return img->blk_buf_len;
    block_head h;
    int rc = read_head(img, boff, &h);
    if (rc <= 0) return rc;
    if (static_cast<int64_t>(cap) < h.blen) {
        VPERROR_SET(img->errp, QZ_ERR_PARAM, "block of %lld bytes does not fit a buffer of %zu",
                    static_cast<long long>(h.blen), cap);
        return QZZ_FAILED;
    }
    if (!ensure(img->z_buf, h.zlen)) return fail(img, QZ_ERR_NOMEM);
    if (read_zdata(img, boff, h, img->z_buf.data(), img->z_buf.size()) != 0) return QZZ_FAILED;
    if (cached) img->blk_buf_off = -1;
    const int64_t r = unpack_block(img, boff, h, img->z_buf.data(), static_cast<uint8_t*>(dst));
    if (r < 0) return QZZ_FAILED;
    advance(img, boff, h);
    if (cached) {
        img->blk_buf_off = boff;
        img->blk_buf_len = r;
    }
    return r;
}

int64_t qzz_pread(qzz_image* img, int64_t off, void* buf, size_t len) {
    if (off == -1) off = img->pos;
    if (off < 0) return fail(img, QZ_ERR_PARAM);
    const int64_t file_len = img->header.file_len;
    if (off >= file_len || len == 0) return 0;
    if (pack_init(img) != 0) return QZZ_FAILED;
    const int64_t want_all = std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(len, INT64_MAX)), file_len - off);
    const int64_t bl = img->header.block_len;
    auto* out = static_cast<uint8_t*>(buf);
    int64_t done = 0;
    while (done < want_all) {
        const int64_t cur = off + done;
        const int64_t b = cur - cur % bl;
        const int64_t in = cur - b;
        const int64_t blen = std::min(bl, file_len - b);
        const int64_t want = std::min(want_all - done, blen - in);
        int64_t r;
        if (in == 0 && want == blen) {
            // Whole blocks go straight into the caller's buffer.
            r = qzz_pread_block(img, b, out + done, static_cast<size_t>(want));
        } else {
            if (!ensure(img->blk_buf, bl)) return fail(img, QZ_ERR_NOMEM);
            r = qzz_pread_block(img, b, img->blk_buf.data(), img->blk_buf.size());
            if (r > 0) std::memcpy(out + done, img->blk_buf.data() + in, static_cast<size_t>(want));
        }
        if (r < 0) return QZZ_FAILED;
        if (r == 0) break;  // the records end before file_len says
        done += want;
    }
    img->pos = off + done;
    return done;
}

// ---- Writing ------------------------------------------------------------------------------

namespace {

// Refuses an append to an image that takes no more blocks, saying why. QZZ_FAILED.
int refuse_append(qzz_image* img) {
    const char* why = !writable(img) ? "it is open for reading only"
                      : img->read_only
                          ? "it is complete: its last block is shorter than the block length, so no block can follow "
                            "it (copy the data into a new image instead)"
                          : "it is complete: its offset table follows the last block";
    VPERROR_SET(img->errp, QZ_ERR_WRITE_PROTECT, "%s Nothing can be appended to the image at %lld bytes: %s",
                verr2str(QZ_ERR_WRITE_PROTECT), static_cast<long long>(img->header.file_len), why);
    return QZZ_FAILED;
}

}  // namespace

int64_t qzz_pwritez(qzz_image* img, int64_t off, const void* data, size_t len, int32_t zlen) {
    if (img->read_only || img->sealed || !writable(img)) return refuse_append(img);
    if (zlen == 0) return qzz_pwrite(img, off, data, len);
    const int64_t bl = img->header.block_len;
    if (off != -1 && off != img->header.file_len) {
        // The copy engine refuses the jobs that would get here (seek=,
        // conv=notrunc over data, sync, wipe) before it opens the image,
        // saying why; this text is the library's own.
        VPERROR_SET(img->errp, QZ_ERR_PARAM, "Only supports tail write data");
        return QZZ_FAILED;
    }
    if (len == 0) return 0;
    if (static_cast<int64_t>(std::min<size_t>(len, INT64_MAX)) > bl || zlen < 0 || zlen > max_zlen(img)) {
        VPERROR_SET(img->errp, QZ_ERR_PARAM, "len=%zu zlen=%d: a block holds at most block_len=%lld bytes", len,
                    static_cast<int>(zlen), static_cast<long long>(bl));
        return QZZ_FAILED;
    }
    if (qzz_prepare_append(img) != 0) return QZZ_FAILED;
    if (img->head_pending) {
        if (write_header(img) != 0) return QZZ_FAILED;
        img->write_pos = QZZ_HEAD_SIZE;
        img->head_pending = false;
        img->is_new = false;
    }
    // One record, one write: the leading length word, the data, zero
    // padding to a multiple of 4 and the length word again.
    const auto z = static_cast<uint32_t>(zlen);
    uint8_t lead[4], tail[8] = {};
    put_u32(lead, img->endian, z);
    const size_t pad = static_cast<size_t>(qzz_record_size(z) - 8 - z);
    put_u32(tail + pad, img->endian, z);
    iovec iov[3] = {{lead, 4}, {const_cast<void*>(data), z}, {tail, pad + 4}};
    const int64_t rs = qzz_record_size(z);
    const int64_t n = os_file_pwritv(img->file.get(), iov, 3, img->write_pos);
    if (n != rs) {
        if (n >= 0) errno = ENOSPC;
        const int saved = errno;
        // No partial record may stay behind: the image ends after the last
        // whole one and remains readable.
        (void)os_file_ftruncate(img->file.get(), img->write_pos);
        errno = saved;
        return fail_errno(img);
    }
    const int64_t old_len = img->header.file_len;
    img->header.file_len += static_cast<int64_t>(len);
    img->len_dirty = true;
    if (static_cast<int64_t>(len) < bl) {
        // A partial block ends the image: its length goes to the header now.
        img->read_only = true;
        if (qzz_update_len(img, -1) != 0) return QZZ_FAILED;
    }
    (void)write_cache_info_set(&img->woff, old_len, img->write_pos);
    img->write_pos += rs;
    img->file_size = img->write_pos;
    img->pos = img->header.file_len;
    return static_cast<int64_t>(len);
}

int64_t qzz_pwrite(qzz_image* img, int64_t off, const void* data, size_t len) {
    if (img->read_only || img->sealed || !writable(img)) return refuse_append(img);
    if (len == 0) return 0;
    const int64_t bl = img->header.block_len;
    if (static_cast<int64_t>(std::min<size_t>(len, INT64_MAX)) > bl) {
        VPERROR_SET(img->errp, QZ_ERR_PARAM, "len=%zu is more than block_len=%lld", len, static_cast<long long>(bl));
        return QZZ_FAILED;
    }
    if (pack_init(img) != 0) return QZZ_FAILED;
    const int64_t cap = 2 * static_cast<int64_t>(len);
    if (!ensure(img->z_buf, cap)) return fail(img, QZ_ERR_NOMEM);
    const int64_t z =
        zcomp_pack(&img->pack, {static_cast<const uint8_t*>(data), len}, {img->z_buf.data(), static_cast<size_t>(cap)});
    if (z <= 0) {
        // The buffer holds twice the block: a failure is the compressor's own.
        VPERROR_SET(img->errp, QZ_ERR_INTERNAL, "compressing a block of %zu bytes failed", len);
        return QZZ_FAILED;
    }
    return qzz_pwritez(img, off, img->z_buf.data(), len, static_cast<int32_t>(z));
}

// ---- Length, position, settings ------------------------------------------------------------

int64_t qzz_size(qzz_image* img) {
    LOGD(kTag, "file_len=%lld\n", static_cast<long long>(img->header.file_len));
    return img->header.file_len;
}

int qzz_set_offset(qzz_image* img, int64_t off) {
    if (off < 0) return fail(img, QZ_ERR_PARAM);
    if (writable(img) && off > img->header.file_len) {
        VPERROR_SET(img->errp, QZ_ERR_PARAM, "Offset cannot be greater than file length");
        return QZZ_FAILED;
    }
    img->pos = off;
    return 0;
}

int qzz_truncate(qzz_image* img, int64_t size) {
    if (size == img->header.file_len) return 0;
    if (size != 0) {
        VPERROR_SET(img->errp, QZ_ERR_NOT_IMPLEMENTED,
                    "%s A compressed image cannot be cut or extended to %lld bytes (it holds %lld): it can only be "
                    "emptied or appended to",
                    verr2str(QZ_ERR_NOT_IMPLEMENTED), static_cast<long long>(size),
                    static_cast<long long>(img->header.file_len));
        return QZZ_FAILED;
    }
    if (!writable(img)) return fail(img, QZ_ERR_WRITE_PROTECT);
    if (os_file_ftruncate(img->file.get(), 0) != 0) return fail_errno(img);
    write_cache_info_close(&img->woff);
    img->cache_open = false;
    (void)::unlink(img->off_name.c_str());
    // A new image: its own guid, so no side file of the old one can pass
    // for its own.
    if (!new_guid(img->header.guid)) return fail_errno(img);
    reset_as_new(img);
    return 0;
}

int qzz_sync(qzz_image* img) {
    // A finished image (partial last block) is flushed like any other: its
    // last record and length must reach the disk too.
    if (os_file_fsync(img->file.get()) != 0) return fail_errno(img);
    return 0;
}

int qzz_update_len(qzz_image* img, int64_t len) {
    if (len != -1) img->header.file_len = len;
    uint8_t raw[8];
    qzz_put_i64(raw, img->endian, img->header.file_len);
    if (write_exact(img->file.get(), raw, sizeof raw, 24) != 0) {
        LOGD(kTag, "os_file_pwrit 8 error\n");
        return fail_errno(img);
    }
    img->len_dirty = false;
    return 0;
}

int qzz_set_block_len(qzz_image* img, int64_t len) {
    if (!img->is_new) {
        VPERROR_SET(img->errp, QZ_ERR_PARAM, "block_len=%u is fixed once blocks are written", img->header.block_len);
        return QZZ_FAILED;
    }
    if (len <= 0 || len >= QZZ_SET_BLOCK_LEN_END) {
        LOGE(kTag, "len=%u error: max=%u\n", static_cast<unsigned>(len), QZZ_SET_BLOCK_LEN_END);
        VPERROR_SET(img->errp, QZ_ERR_PARAM, "block length %lld is out of range (1 to %u)", static_cast<long long>(len),
                    QZZ_SET_BLOCK_LEN_END - 1);
        return QZZ_FAILED;
    }
    img->header.block_len = static_cast<uint32_t>(len);
    return 0;
}

int qzz_set_pack_type(qzz_image* img, int32_t pack_type) {
    const auto table = zcomp_table();
    const bool known = std::any_of(table.begin(), table.end(), [&](const zcomp_entry& e) { return e.id == pack_type; });
    if (!img->is_new || !known) {
        VPERROR_SET(img->errp, QZ_ERR_PARAM, "pack_type=%d: %s", static_cast<int>(pack_type),
                    known ? "fixed once blocks are written" : "no such compressor");
        return QZZ_FAILED;
    }
    if (img->header.pack_type != static_cast<uint32_t>(pack_type)) zcomp_close(&img->pack);
    img->header.pack_type = static_cast<uint32_t>(pack_type);
    return 0;
}

int qzz_set_sector_size(qzz_image* img, int32_t sector_size) {
    if (!img->is_new || sector_size <= 0) {
        VPERROR_SET(img->errp, QZ_ERR_PARAM, "sector_size=%d cannot be set", static_cast<int>(sector_size));
        return QZZ_FAILED;
    }
    img->header.sector_size = static_cast<uint32_t>(sector_size);
    return 0;
}
