// Internal to libqzz: byte-order helpers and whole transfers.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "libpal/comm/comm.h"
#include "libpal/vfile/vfile.h"

struct qzz_image;

// Makes an image opened for writing ready for appends (side file, header,
// the end of the file cut after the last whole record); once per handle,
// 0 or -1. Also what control code 11 needs when nothing was appended.
[[nodiscard]] int qzz_prepare_append(qzz_image* img);

namespace qzz_io {

inline uint32_t get_u32(const uint8_t* p, int endian) {
    return endian == 0 ? uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24
                       : uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
}

inline void put_u32(uint8_t* p, int endian, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[endian == 0 ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t get_u16(const uint8_t* p, int endian) {
    return static_cast<uint16_t>(endian == 0 ? p[0] | p[1] << 8 : p[1] | p[0] << 8);
}

inline void put_u16(uint8_t* p, int endian, uint16_t v) {
    p[endian == 0 ? 0 : 1] = static_cast<uint8_t>(v);
    p[endian == 0 ? 1 : 0] = static_cast<uint8_t>(v >> 8);
}

// Exactly len bytes at off: 0, or the status code of errno, which stays set
// (EIO for a file that ends first).
inline int read_exact(os_file* f, void* buf, size_t len, int64_t off) {
    int64_t n = os_file_pread(f, buf, len, off);
    if (n == static_cast<int64_t>(len)) return 0;
    if (n >= 0) errno = EIO;
    const int saved = errno;
    const qz_code code = os_verr_get(saved);
    errno = saved;
    return code < 0 ? code : QZ_ERR_READ;
}

// Exactly len bytes at off: 0, or the status code of errno, which stays set
// (ENOSPC for a short write, which only a full file system gives).
inline int write_exact(os_file* f, const void* buf, size_t len, int64_t off) {
    int64_t n = os_file_pwrit(f, buf, len, off);
    if (n == static_cast<int64_t>(len)) return 0;
    if (n >= 0) errno = ENOSPC;
    const int saved = errno;
    const qz_code code = os_verr_get(saved);
    errno = saved;
    return code < 0 ? code : QZ_ERR_WRITE;
}

}  // namespace qzz_io
