// Offset caches of compressed images: the side file written next to an
// image while it grows, and the in-memory index a reader builds.
//
// Block records have variable length, so the file offset of a logical
// block is only known by walking the records. Every record that starts at a
// multiple of the image's interval (off_blksize rounded down to a multiple
// of block_len) is remembered: entry i is the file offset of the record at
// logical (i + 1) x interval. Entries are signed 64-bit values in the
// image's byte order.
//
// Side file ("<image>_off"): the image's 16-byte guid, then the entries.
// It exists from an image's first append until a completed copy moves it
// into the image's offset-table record (qzz_woff_cache_write_to_file).
//
// Both types belong to one image handle and are used by one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "libpal/comm/comm.h"
#include "libpal/vfile/vfile.h"

struct qzz_image;

inline constexpr int64_t QZZ_GUID_SIZE = 16;
inline constexpr uint32_t QZZ_DEFAULT_OFF_BLKSIZE = 0x8000000;  // 128 MiB

struct qzz_file_closer {
    void operator()(os_file* f) const { (void)os_file_close(f); }
};
using qzz_file_ptr = std::unique_ptr<os_file, qzz_file_closer>;

// The spacing of remembered records: off_blksize (0 meaning 128 MiB)
// rounded down to a multiple of block_len, and never below one block (a
// block longer than the spacing would otherwise give 0).
[[nodiscard]] int64_t qzz_interval(uint32_t off_blksize, uint32_t block_len);

// Reads and writes one entry in a byte order (0 little-endian, 1 big).
[[nodiscard]] int64_t qzz_get_i64(const uint8_t* p, int endian);
void qzz_put_i64(uint8_t* p, int endian, int64_t v);

// ---- The side-file writer -------------------------------------------------------

struct write_cache_info {
    qzz_file_ptr file;  // null while closed
    int64_t count = 0;  // entries written
    int endian = 0;
    int64_t interval = 0;
};

// Opens the side file for writing: with create 0 an existing one is reused
// (it must be valid and carry this guid), otherwise it is created empty
// with the guid. 0, or (logged, the writer closed) the system's code, or
// QZ_ERR_BAD_HEAD for a file that is not this image's side file.
[[nodiscard]] int write_cache_info_init(write_cache_info* w, const char* name, std::span<const uint8_t> guid,
                                        int endian, uint32_t off_blksize, uint32_t block_len, int create);
// Records the record of the block at logical `boff` when it is the next
// interval's first block; other offsets are ignored. A failed write is
// logged and the entry counted all the same. 0, or QZ_ERR_INVALID_STATE
// when closed.
[[nodiscard]] int write_cache_info_set(write_cache_info* w, int64_t boff, int64_t foff);
// Replaces every entry with `entries` (in the image's byte order): used
// when a writable open knows the positions better than the file does. 0, or
// QZ_ERR_INVALID_STATE when closed, the system's code when the file cannot
// be rewritten (logged).
[[nodiscard]] int write_cache_info_reset(write_cache_info* w, std::span<const uint8_t> entries);
void write_cache_info_close(write_cache_info* w);

// Reads a side file: its entries (raw, in the image's byte order) into
// `entries`. 0, or (logged) the system's code when it cannot be read,
// QZ_ERR_BAD_HEAD when it is malformed or of another image, QZ_ERR_NOMEM
// when its entries cannot be held.
[[nodiscard]] int write_cache_info_get(const char* name, std::span<const uint8_t> guid, std::vector<uint8_t>& entries);

// ---- The offset index ------------------------------------------------------------

// Point j stands for logical j x interval; foff[j] is the file offset of
// its record (point 0: the first record, at 64). Points are filled in
// order, so foff.size() is the number filled. A point taken from a table
// or a side file is only a claim until it has been checked against the
// records (checked[j]); one that failed its check holds 0 (position not
// known) until a walk passes it.
struct qzz_off_index {
    std::vector<int64_t> foff;
    std::vector<uint8_t> checked;  // same size as foff: 1 once the point is known to be right
    int64_t capacity = 0;  // points the image can have: file_len / interval + 1
    int64_t interval = 0;

    [[nodiscard]] int64_t filled() const { return static_cast<int64_t>(foff.size()); }
    // Point 0 only: the first record, right after the 64-byte header.
    void reset() {
        foff.assign(1, 64);
        checked.assign(1, 1);
    }
    // Keeps points 0..n-1.
    void truncate(int64_t n) {
        foff.resize(static_cast<size_t>(n));
        checked.resize(static_cast<size_t>(n));
    }
};

// What the offset-table readers answer for a table that is there but cannot
// be used (logged, not recorded: the caller says what it means for the
// image).
inline constexpr int QZZ_TABLE_BAD = QZ_ERR_BAD_HEAD;

// Fills points 1..n from n entries, unchecked. QZZ_TABLE_BAD (logged) when n does not
// fit the capacity or an entry is not a plausible record position (they
// must rise and lie past the header).
[[nodiscard]] int off_cache_set_buf(qzz_off_index* ix, int endian, std::span<const uint8_t> entries);
// Fills points 1..n from the side file's entries, as far as they rise: the
// entries after one that does not are not believed either. Never fails;
// answers the number of points loaded.
int64_t off_cache_set_prefix(qzz_off_index* ix, int endian, std::span<const uint8_t> entries);
// The nearest point at or below logical `x` whose position is known (0 when
// none is).
[[nodiscard]] int64_t qzz_off_index_lookup(const qzz_off_index& ix, int64_t x);
// A record start reached by a walk from a known point: stored (and marked
// checked) when it is the first unfilled point, and it corrects a point
// that claimed another position or was not known.
void qzz_off_index_extend(qzz_off_index* ix, int64_t boff, int64_t foff);

// ---- Image-level operations (the image handle of qzz.h) -------------------------

// Control code 11: closes the side file, writes its entries as the
// offset-table record at the end of the image, points header offset 40 at
// it and deletes the side file. An image that never wrote a block is left
// alone. 0, or the code of the failure (recorded).
[[nodiscard]] int qzz_woff_cache_write_to_file(qzz_image* img);
// Builds the index of an image opened read-only from its table, or else
// from its side file. 0, QZZ_TABLE_BAD when the table is present but bad,
// another failure's code (recorded) when it cannot be read.
[[nodiscard]] int qzz_off_cache_enable(qzz_image* img);
// Reads and checks the image's offset-table record into `entries`. 0, the
// failure's code on a read failure (recorded), QZZ_TABLE_BAD when the
// record is malformed (logged).
[[nodiscard]] int qzz_off_cache_file(qzz_image* img, std::vector<uint8_t>& entries);
