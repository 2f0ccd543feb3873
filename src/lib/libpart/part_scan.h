// The scan machinery behind libpart_get: a sector source, the working state
// of one scan and the scheme readers. Public to the library's tests and fuzz
// target, which feed the readers from memory.
//
// Every reader takes the scan state and answers LIBPART_READ_FAILED when the
// source failed a read (the scan ends with an error, the source's message in
// scan.err), and otherwise 0 or PART_NOT_FOUND; whether a scheme was found
// is decided by whether it added entries. Readers only read through part_read_bytes and
// part_read_sector, which never ask the source for bytes outside [0, size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libpal/comm/comm.h"
#include "libpart/libpart.h"

inline constexpr const char* kPartTag = "part";

// A reader's answer when there is no table of its scheme, or one too
// damaged to follow (entries added before the damage stay).
inline constexpr int PART_NOT_FOUND = -1;

// Working state of one scan.
struct part_scan {
    explicit part_scan(part_src& s);

    part_src& src;
    int32_t sector_size;
    std::vector<unsigned char> sector;  // one sector, reused by the readers
    std::vector<libpart_entry> entries;
    int32_t type = LIBPART_VOLUME;
    int64_t last_ext_start = -1;  // sector of the last extended record read
    int ext_visits = 0;
    vperror err;  // the source's failure, for LIBPART_READ_FAILED answers
};

// Outcome of a bounded read.
enum class part_rd {
    ok,
    beyond,  // the range is not inside the device: nothing was read
    failed,  // the source failed (scan.err holds why)
};

// Reads the device sector with this index into scan.sector.
[[nodiscard]] part_rd part_read_sector(part_scan& scan, int64_t index);
// Reads an arbitrary byte range through whole-sector reads.
[[nodiscard]] part_rd part_read_bytes(part_scan& scan, int64_t off, std::span<unsigned char> out);

// Adds an entry unless its byte range cannot be expressed in int64 (then a
// warning names the values; the entry is skipped). The name is cut to
// LIBPART_NAME_MAX bytes at a UTF-8 boundary.
void part_add(part_scan& scan, uint64_t start, uint64_t count, std::string_view name);

// The scheme readers.
[[nodiscard]] int dvh_get_parts(part_scan& scan);
[[nodiscard]] int amiga_get_parts(part_scan& scan);
[[nodiscard]] int apple_get_parts(part_scan& scan);
[[nodiscard]] int dos_get_parts(part_scan& scan);
[[nodiscard]] int get_extended_parts(part_scan& scan, uint64_t start, uint64_t relative);
[[nodiscard]] int gpt_get_parts(part_scan& scan);

// Name of an MBR type byte; "unknown type or empty" for bytes not in the table.
[[nodiscard]] const char* dos_type_name(uint8_t type);


// Field reads of the on-disk records, which hold their numbers as byte
// arrays so that the records have no padding and no alignment needs.
[[nodiscard]] inline uint16_t part_be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
[[nodiscard]] inline uint32_t part_be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
[[nodiscard]] inline uint32_t part_le32(const unsigned char* p) {
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
[[nodiscard]] inline uint64_t part_le64(const unsigned char* p) { return (uint64_t{part_le32(p + 4)} << 32) | part_le32(p); }

// Copies bytes of a buffer into an on-disk record; the caller guarantees
// off + sizeof(T) <= buf.size() (every record is read into a buffer of at
// least its size).
template <class T>
[[nodiscard]] T part_record(std::span<const unsigned char> buf, size_t off = 0) {
    static_assert(std::is_trivially_copyable_v<T>);
    T rec;
    std::memcpy(&rec, buf.data() + off, sizeof rec);
    return rec;
}
