// Compressed images (".qzz"): a disk or file image stored as independently
// compressed blocks of one fixed length, appended one after the other and
// read at random.
//
// File layout (all numbers in the byte order named by the magic: "QZZ0"
// little-endian, "QZZ1" big-endian; new images are always "QZZ0"):
//   header      64 bytes (qzz_header)
//   records     one per logical block, from offset 64, back to back:
//               zlen (4, high bit clear, 1..2 x block_len), zlen bytes of
//               compressed data, zero padding to a multiple of 4, zlen again
//   table       optional, last: tlen | 0x80000000, tlen bytes of 8-byte
//               entries (qzz_cache.h), the marked length again; header
//               offset 40 points to it
// Every block holds block_len plain bytes except the last of an image whose
// length is not a multiple of block_len; that partial block ends the image
// for good.
//
// A handle (`qzz_image`) is opened by qzz_open and released by qzz_close;
// it belongs to one thread at a time. Every failure is recorded in the
// caller's error record given at open, which must outlive the handle, and
// answered with QZZ_FAILED (null from qzz_open). The block driver hands the
// answers on as its own, and drivers fail with -1, so that is its number
// rather than the recorded code.
//
// Crash safety: records are only ever appended, and file_len reaches the
// header at close. An image whose writer died keeps its side file; opening
// it finds the real length by walking the records from the side file's last
// entry (qzz_open), and a writable open cuts off a torn record at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "libpack/zcomp.h"
#include "libpal/comm/comm.h"
#include "libpal/memory/aligned_buf.h"
#include "libqzz/qzz_cache.h"

// What a failed call answers; the caller's record says why.
inline constexpr int QZZ_FAILED = -1;

inline constexpr int64_t QZZ_HEAD_SIZE = 64;
inline constexpr uint32_t QZZ_MAX_BLOCK_LEN = 0x40000000;     // largest block_len a reader takes
inline constexpr uint32_t QZZ_SET_BLOCK_LEN_END = 0x8000000;  // qzz_set_block_len takes less than this
inline constexpr uint32_t QZZ_TABLE_MARK = 0x80000000;        // marks the table's length words
inline constexpr uint32_t QZZ_MAX_TABLE_LEN = 104857600;

// The header in memory, host order.
struct qzz_header {
    char magic[4] = {'Q', 'Z', 'Z', '0'};
    uint16_t major_ver = 1;
    uint16_t minor_ver = 0;
    uint32_t pack_type = ZCOMP_LZ4;
    uint32_t block_len = 0;
    uint32_t sector_size = 512;
    uint32_t reserved1 = 0;
    int64_t file_len = 0;
    uint32_t off_blksize = QZZ_DEFAULT_OFF_BLKSIZE;
    uint32_t reserved2 = 0;
    int64_t off_cache = 0;
    uint8_t guid[QZZ_GUID_SIZE] = {};
};
static_assert(sizeof(qzz_header) == QZZ_HEAD_SIZE, "the header is exchanged with the file field by field");

// The header's 64 bytes in a byte order, and back. Decoding never fails:
// the caller checks the values.
void qzz_header_encode(const qzz_header& h, int endian, std::span<uint8_t, QZZ_HEAD_SIZE> out);
[[nodiscard]] qzz_header qzz_header_decode(std::span<const uint8_t, QZZ_HEAD_SIZE> in, int endian);
// Bytes a record of zlen compressed bytes occupies.
[[nodiscard]] constexpr int64_t qzz_record_size(uint32_t zlen) { return ((int64_t{zlen} + 3) & ~int64_t{3}) + 8; }

struct qzz_image {
    qzz_file_ptr file;
    uint32_t oflag = 0;
    int endian = 0;             // 0 little-endian, 1 big-endian
    vperror* errp = nullptr;    // the caller's record
    std::string off_name;       // "<path>_off"
    bool read_only = false;     // the last block is partial: nothing more may be appended
    bool is_new = false;        // nothing written yet: pack_type, block_len, sector_size may change
    bool head_pending = false;  // the header of a new image is not on disk yet
    bool index_on = false;      // the offset index is in use (read-only opens)
    bool at_trailer = false;    // a read met the offset-table record
    bool len_dirty = false;     // file_len changed since the header got it
    bool cache_open = false;    // the side file is open for writing
    bool sealed = false;        // the table was moved in: no more appends
    bool unfinished = false;    // a side file of this image exists: its writer did not complete
    int64_t write_pos = 0;      // where the next record goes
    int64_t file_size = 0;      // the file's size as this handle found or left it: a record
                                // must lie inside it before its data is read
    int64_t seq_foff = 0;       // the record after the last one read ...
    int64_t seq_boff = -1;      // ... and its logical offset (-1: none)
    int64_t pos = 0;            // position of reads and writes without an offset
    int64_t dead_boff = -1;     // a block whose damaged record cannot be stepped over (-1: none):
    int64_t dead_foff = 0;      // walks stop at its record, at this file offset
    qzz_header header;
    zcomp pack;
    aligned_buf blk_buf;  // block_len bytes: the last block decompressed into it
    aligned_buf z_buf;    // 2 x block_len bytes of compressed data
    int64_t blk_buf_off = -1;
    int64_t blk_buf_len = 0;
    qzz_off_index index;
    write_cache_info woff;
    int64_t walked = 0;  // records stepped over by walks so far (for tests and logs)

    qzz_image() = default;
    qzz_image(const qzz_image&) = delete;
    qzz_image& operator=(const qzz_image&) = delete;
};

// Opens an image; oflag takes the file layer's flags (OS_FILE_RDONLY,
// WRONLY, RDWR, CREAT, APPEND, TRUNC). An empty file is a new image. Null
// on failure with *errp filled.
[[nodiscard]] qzz_image* qzz_open(const char* path, uint32_t oflag, vperror* errp);
// Writes the pending length, closes the side file and the image and frees
// the handle. 0, or QZZ_FAILED when the length or the close failed (the data may
// not all have landed).
[[nodiscard]] int qzz_close(qzz_image* img);

struct qzz_closer {
    void operator()(qzz_image* img) const { (void)qzz_close(img); }
};
using qzz_ptr = std::unique_ptr<qzz_image, qzz_closer>;

// Plain bytes at a logical offset (-1: the current position): the count, 0
// at or past the end.
[[nodiscard]] int64_t qzz_pread(qzz_image* img, int64_t off, void* buf, size_t len);
// The whole block at `boff` decompressed into dst: its plain length.
[[nodiscard]] int64_t qzz_pread_block(qzz_image* img, int64_t boff, void* dst, size_t cap);
// The compressed data of the block at `boff` (-1: where the last read
// ended) without decompressing: *zlen gets its length; with read_data the
// data goes to dst (at most cap bytes, else -2). Answers the block's plain
// length, 0 at the end.
[[nodiscard]] int64_t qzz_preadz_imp(qzz_image* img, int64_t boff, void* dst, size_t cap, int32_t* zlen,
                                     bool read_data);
// Compresses one block and appends it at off (-1 or file_len): len, or QZZ_FAILED.
[[nodiscard]] int64_t qzz_pwrite(qzz_image* img, int64_t off, const void* data, size_t len);
// Appends one block already compressed with the image's compressor (zlen
// bytes, plain length len); zlen 0 compresses like qzz_pwrite.
[[nodiscard]] int64_t qzz_pwritez(qzz_image* img, int64_t off, const void* data, size_t len, int32_t zlen);

[[nodiscard]] int64_t qzz_size(qzz_image* img);
[[nodiscard]] int qzz_set_offset(qzz_image* img, int64_t off);
// Only 0 (empty the image: it becomes a new one) and the current length
// (nothing to do) are supported; anything else fails with -12.
[[nodiscard]] int qzz_truncate(qzz_image* img, int64_t size);
[[nodiscard]] int qzz_sync(qzz_image* img);
// Writes file_len (after setting it to len unless len is -1) into the header.
[[nodiscard]] int qzz_update_len(qzz_image* img, int64_t len);
// Only while the image is new; len in 1..0x7FFFFFF.
[[nodiscard]] int qzz_set_block_len(qzz_image* img, int64_t len);
[[nodiscard]] int qzz_set_pack_type(qzz_image* img, int32_t pack_type);
[[nodiscard]] int qzz_set_sector_size(qzz_image* img, int32_t sector_size);

[[nodiscard]] inline uint32_t qzz_pack_type(const qzz_image* img) { return img->header.pack_type; }
[[nodiscard]] inline uint32_t qzz_sector_size(const qzz_image* img) { return img->header.sector_size; }
[[nodiscard]] inline bool qzz_is_new(const qzz_image* img) { return img->is_new; }
[[nodiscard]] inline uint32_t qzz_block_len(const qzz_image* img) { return img->header.block_len; }
