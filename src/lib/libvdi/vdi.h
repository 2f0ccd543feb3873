// Reader of VDI disk images (version 1.1 header), dynamic and fixed.
//
// A context maps positions of the virtual disk to offsets in the image file
// through the image's block map. The map is loaded lazily in pages of 1024
// entries (4 KiB), each page once, so opening an image of any size costs one
// header read. Blocks the map marks as never allocated read as zeros.
//
// The image is untrusted input: the header's sizes and every map entry are
// checked against each other and against the file before they are used, so
// a damaged image fails with a message naming the value and its limit and
// nothing is ever read outside the file.
//
// Ownership: vdi_open hands the context to the caller (vdi_ptr closes it).
// A context is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libpal/comm/comm.h"

struct vdi_ctx;

inline constexpr uint32_t VDI_SIGNATURE = 0xBEDA107F;
inline constexpr uint32_t VDI_UNALLOCATED = 0xFFFFFFFF;
inline constexpr size_t VDI_HEADER_SIZE = 512;

// Header fields the reader uses, decoded from the first 512 bytes.
struct vdi_header {
    uint32_t signature = 0;    // at 64
    uint32_t map_offset = 0;   // at 340
    uint32_t data_offset = 0;  // at 344
    uint64_t disk_size = 0;    // at 368
    uint32_t block_size = 0;   // at 376
    uint32_t block_count = 0;  // at 384
    uint32_t allocated = 0;    // at 388
};

// What vdi_seek answers for a position outside the disk, and vdi_read for a
// failed read (the record says why). The block driver hands a read's result
// on as its own, and drivers fail with -1, so the reader answers that
// number rather than the recorded code.
inline constexpr int64_t VDI_SEEK_OUTSIDE = -1;
inline constexpr int64_t VDI_READ_FAILED = -1;

// Decodes and checks a header against the size of its file. 0, or
// QZ_ERR_BAD_HEAD with errp naming the offending value and its limit.
[[nodiscard]] int vdi_parse_header(const unsigned char* buf, size_t len, int64_t file_size, vdi_header* out,
                                   vperror* errp);

// Opens the image (flags as os_file_open takes them). Null with errp filled.
[[nodiscard]] vdi_ctx* vdi_open(const char* path, uint32_t flags, vperror* errp);
// New position, or VDI_SEEK_OUTSIDE (position unchanged) when it would fall
// below 0 or at or past the disk size. whence: 0 start, 1 current, 2 end.
[[nodiscard]] int64_t vdi_seek(vdi_ctx* c, int64_t offset, int whence);
// Reads from the current position and advances it. Bytes, or
// VDI_READ_FAILED with the error in the record given to
// vdi_set_error_record (or the context's own).
[[nodiscard]] int64_t vdi_read(vdi_ctx* c, void* buf, size_t len);
int64_t vdi_size(const vdi_ctx* c);
// Where read failures go (the device's error record); null: the context's own.
void vdi_set_error_record(vdi_ctx* c, vperror* errp);
const vperror* vdi_last_error(const vdi_ctx* c);
void vdi_close(vdi_ctx* c);

struct vdi_closer {
    void operator()(vdi_ctx* c) const { vdi_close(c); }
};
using vdi_ptr = std::unique_ptr<vdi_ctx, vdi_closer>;
