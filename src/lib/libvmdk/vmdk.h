// Writer of single-file "streamOptimized" VMDK images.
//
// The image is a sparse extent whose grains (64 KiB) are deflate-compressed
// and each preceded by a grain marker, with the descriptor text embedded at
// sector 1 and the grain directory and tables right after it. Data is only
// accepted at or after the end of what the image already holds (tail
// writes), which is what a sequential copy produces.
//
// Grains are independent: full grains are queued and compressed in parallel
// on a thread pool, then written in grain order, so the file layout is the
// same as if they were compressed one by one.
//
// An image closed before all `fsize` bytes arrived stays "kdmv" (unfinished)
// and records how far it got (whole grains); reopening it for writing with
// the same `fsize` continues there. The close after the last byte writes the
// end-of-stream marker and the "KDMV" header.
//
// Crash safety: a new image is a valid unfinished one from its open on (the
// header, descriptor, directory and empty tables are written first), and
// every 64 grains the table entries and then the header are brought up to
// date. A writer that dies in between leaves grains the header does not
// count yet; reopening finds them by walking the grain markers from the
// header's next free sector (each grain is kept only when its marker is
// whole, follows the grain before it and its data inflates to a full
// grain), so a killed or failed copy resumes after its last whole grain.
// The very last grain of the disk is never counted as stored before the
// close that finishes the image: a resume writes it again and finishes.
//
// A new image that took no data is removed at close (or emptied again,
// when the empty file was there before): a refused job leaves nothing.
//
// Ownership: vmdk_open hands the context to the caller, vmdk_close takes it
// back. A context is used by one thread at a time; its pool is internal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/comm.h"

struct vmdk_ctx;

inline constexpr uint32_t VMDK_MAGIC_DONE = 0x564D444B;      // "KDMV"
inline constexpr uint32_t VMDK_MAGIC_UNFINISHED = 0x766D646B;  // "kdmv"
inline constexpr size_t VMDK_SECTOR = 512;

// The sparse extent header with the resume fields this writer keeps in the
// unused tail (offsets 79, 87 and 91).
struct vmdk_header {
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t flags = 0;
    uint64_t capacity = 0;     // sectors
    uint64_t grain_size = 0;   // sectors
    uint64_t desc_offset = 0;  // sector
    uint64_t desc_size = 0;    // sectors
    uint32_t gtes_per_gt = 0;
    uint64_t rgd_offset = 0;
    uint64_t gd_offset = 0;    // sector
    uint64_t overhead = 0;     // sectors
    uint16_t compression = 0;
    uint64_t stored_bytes = 0;  // unfinished: bytes of the disk stored, whole grains
    uint32_t next_sector = 0;   // unfinished: next free sector
    uint8_t level = 0;          // unfinished: compression level in use
};

// Decodes a header and checks what a reopen relies on: magic, version,
// flags, new-line characters, grain size and table size, offsets that
// fit the file (file_size bytes). 0, or QZ_ERR_BAD_HEAD with errp naming
// the value and its limit.
[[nodiscard]] int vmdk_parse_header(const unsigned char* buf, size_t len, int64_t file_size, vmdk_header* out,
                                    vperror* errp);

// What a failed write or close answers; the record given to vmdk_open says
// why. The block driver hands both results on as its own, and drivers fail
// with -1, so the writer answers that number rather than the recorded code.
inline constexpr int VMDK_FAILED = -1;

// Opens or creates the image named by a device name (path plus `fsize`,
// `sector_size` and `pack_level` query items); flags as os_file_open takes
// them. Null with errp filled. errp also receives later failures.
[[nodiscard]] vmdk_ctx* vmdk_open(const char* name, uint32_t flags, vperror* errp);
// Writes at pos, which must not lie before the stored end. Bytes taken, 0
// at or past fsize, VMDK_FAILED on failure.
[[nodiscard]] int64_t vmdk_pwrite(vmdk_ctx* c, const void* buf, size_t len, int64_t pos);
// fsize for a finished image, the stored end for an unfinished one.
[[nodiscard]] int64_t vmdk_size(const vmdk_ctx* c);
// The disk's size in bytes (`fsize`).
[[nodiscard]] int64_t vmdk_capacity(const vmdk_ctx* c);
bool vmdk_finished(const vmdk_ctx* c);
// Whether this open made the image (the file was empty or missing): one
// that takes no data is removed again at close.
bool vmdk_created(const vmdk_ctx* c);
// Finishes or suspends the image and frees the context. 0 or VMDK_FAILED.
[[nodiscard]] int vmdk_close(vmdk_ctx* c);
