// Partition tables: find the volumes of a disk or disk image.
//
// libpart_scan reads a source (a device the caller opened), recognises one
// of five schemes (SGI disk volume header, Amiga rigid disk block, Apple
// partition map, PC master boot record with extended partitions, GUID
// partition table; tried in that order) and lists the partitions as start
// sector and sector count in the source's own sectors. An object without a
// recognised table is one volume covering all of it. libpart_vol_of turns
// the N-th entry (1-based, discovery order) into a byte range: the block
// layer's volume window for a name's `vol_idx`. (The block layer offers
// the same by name: libblock/block_part.h.)
//
// Tables are untrusted input. A table that does not check out (signature,
// checksum, sizes, offsets beyond the device) adds nothing or stops its own
// walk with a warning naming the value and the limit; entries found before
// stay. No read is issued outside the device, chains and lists are bounded,
// and every entry's byte range fits in int64. Only a source read failure
// ends a scan with an error.
//
// Stateless; calls may run on any thread, each with its own source.
#pragma once

#include <cstdint>
#include <span>

#include "libpal/comm/comm.h"
#include <string>
#include <vector>

// Table types.
enum : int32_t {
    LIBPART_VOLUME = 0,  // no table: one volume
    LIBPART_MBR = 1,
    LIBPART_GPT = 2,
    LIBPART_APPLE = 3,
    LIBPART_AMIGA = 4,
    LIBPART_DVH = 5,
};

// Size of the message buffers of libpart_get and libpart_get_vol.
inline constexpr size_t LIBPART_MSG_SIZE = 4096;
// Longest entry name kept, in bytes (UTF-8, cut at a character boundary).
inline constexpr size_t LIBPART_NAME_MAX = 255;

struct libpart_entry {
    uint64_t start = 0;  // device sectors
    uint64_t count = 0;  // device sectors
    // Informative only: the type name for MBR entries, the partition name
    // for GPT and Apple entries, empty otherwise.
    std::string name;
};

struct libpart_list {
    std::vector<libpart_entry> entries;  // discovery order; vol_idx 1 is the first
    uint64_t count = 0;                  // entries.size()
    int64_t size = 0;                    // bytes, the device's size
    int32_t sector_size = 0;
    int32_t type = LIBPART_VOLUME;
    const char* type_name = "volume";    // static text, libpart_type_name(type)
    char desc[128] = {};                 // the device's description (GET_DEV_INFO)
};

// A byte range of the object.
struct libpart_vol {
    int64_t start = 0;
    int64_t size = 0;
};

// "volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH" for 0 to 5, "UNKOWN" else.
[[nodiscard]] const char* libpart_type_name(int32_t type);

// What a failed call answers; the message says why. Callers hand these
// numbers on as their own answers, so they stay as they are: a call that
// failed, and a scan that ended because a read of the source failed.
inline constexpr int LIBPART_FAILED = -1;
inline constexpr int LIBPART_READ_FAILED = -2;

// Where a scan reads from: a device the caller opened (the block layer
// gives its own devices), or memory.
class part_src {
public:
    part_src() = default;
    part_src(const part_src&) = delete;
    part_src& operator=(const part_src&) = delete;
    virtual ~part_src() = default;

    // 512, 1024, 2048 or 4096.
    [[nodiscard]] virtual int32_t sector_size() const = 0;
    // Bytes; at least one sector.
    [[nodiscard]] virtual int64_t size() const = 0;
    // Reads buf.size() bytes at off; the caller guarantees off >= 0,
    // off + buf.size() <= size() and sector alignment of both. Bytes read,
    // or -1 with errp filled.
    [[nodiscard]] virtual int64_t read(std::span<unsigned char> buf, int64_t off, vperror* errp) = 0;
};

// An image held in memory (tests, fuzzing). The bytes must outlive it; a
// tail shorter than a sector reads as zeros.
class part_mem_src final : public part_src {
public:
    part_mem_src(std::span<const unsigned char> bytes, int32_t sector_size);
    [[nodiscard]] int32_t sector_size() const override { return sector_size_; }
    [[nodiscard]] int64_t size() const override { return size_; }
    [[nodiscard]] int64_t read(std::span<unsigned char> buf, int64_t off, vperror* errp) override;

private:
    std::span<const unsigned char> bytes_;
    int32_t sector_size_;
    int64_t size_;  // bytes rounded up to whole sectors
};

// Scans an opened source: tries the schemes (unless skip_schemes), falls
// back to one whole volume and fills the list (size, sector size, type; the
// caller fills desc). 0, or LIBPART_READ_FAILED with msg filled.
[[nodiscard]] int libpart_scan(part_src& src, bool skip_schemes, libpart_list* list, std::span<char> msg);

// The byte range of entry vol_idx (1-based) of a scanned list: start = entry
// start x sector size, size = entry count x sector size. 0, or
// LIBPART_FAILED with "vol_idx=%d valid values: 1-%d" in msg. The range may reach past the
// object's end when the table says so; the caller clips it to the object.
[[nodiscard]] int libpart_vol_of(const libpart_list& list, int vol_idx, libpart_vol* vol, std::span<char> msg);
