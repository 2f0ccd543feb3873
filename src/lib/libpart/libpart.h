// Partition tables: find the volumes of a disk or disk image.
//
// libpart_get opens a name read-only through the block layer, recognises one
// of five schemes (SGI disk volume header, Amiga rigid disk block, Apple
// partition map, PC master boot record with extended partitions, GUID
// partition table; tried in that order) and lists the partitions as start
// sector and sector count in the device's own sectors. An object without a
// recognised table is one volume covering all of it. libpart_get_vol turns
// the N-th entry (1-based, discovery order) into a byte range: the block
// layer's volume window for a name's `vol_idx`.
//
// Tables are untrusted input. A table that does not check out (signature,
// checksum, sizes, offsets beyond the device) adds nothing or stops its own
// walk with a warning naming the value and the limit; entries found before
// stay. No read is issued outside the device, chains and lists are bounded,
// and every entry's byte range fits in int64. Only an open failure or a
// device read failure ends a scan with an error.
//
// Stateless apart from the device opened and closed within each call; calls
// may run on any thread (the block layer's registry must be built, bd_init).
#pragma once

#include <cstdint>
#include <span>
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

// Scans the object named `name` (a path or device URL, opened with flags
// 0x8001). 0, or -1 (open or device information failure) or -2 (device read
// failure) with the reason in msg (LIBPART_MSG_SIZE bytes advised; cut to
// fit). The list is filled only on success.
[[nodiscard]] int libpart_get(const char* name, libpart_list* list, std::span<char> msg);

// Scans the object and answers the byte range of entry vol_idx (1-based):
// start = entry start x sector size, size = entry count x sector size. 0, or
// -1 with the reason in msg: the scan's, or "vol_idx=%d valid values: 1-%d".
// The name should carry vol_idx=0 (or none) so that the whole object is
// scanned. The range may reach past the object's end when the table says
// so; the caller clips it to the object.
[[nodiscard]] int libpart_get_vol(const char* name, int vol_idx, libpart_vol* vol, std::span<char> msg);
