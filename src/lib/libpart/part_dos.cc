// PC master boot record with extended partitions.
#include <cinttypes>

#include "liblog/log2.h"
#include "libpart/part_scan.h"

namespace {

// Every extended record read counts; a chain longer than this is a loop
// (records that point at each other) or damage.
constexpr int kMaxExtVisits = 128;
constexpr uint8_t kGptProtective = 0xEE;

struct mbr_entry_raw {
    unsigned char boot;  // 0x80 active, 0 inactive; nothing else
    unsigned char chs_first[3];
    unsigned char type;
    unsigned char chs_last[3];
    unsigned char start[4];  // sectors, relative (see get_extended_parts)
    unsigned char count[4];
};
static_assert(sizeof(mbr_entry_raw) == 16);

struct mbr_raw {
    unsigned char code[446];
    mbr_entry_raw part[4];
    unsigned char sig[2];  // 0x55 0xAA
};
static_assert(sizeof(mbr_raw) == 512);
static_assert(offsetof(mbr_raw, part) == 446);

bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool has_signature(const mbr_raw& m) { return m.sig[0] == 0x55 && m.sig[1] == 0xAA; }

}  // namespace

int dos_get_parts(part_scan& scan) {
    LOGD(kPartTag, "==>\n");
    scan.last_ext_start = -1;
    scan.ext_visits = 0;
    switch (part_read_sector(scan, 0)) {
        case part_rd::failed: return LIBPART_READ_FAILED;
        case part_rd::beyond: return PART_NOT_FOUND;
        case part_rd::ok: break;
    }
    auto m = part_record<mbr_raw>(scan.sector);
    if (!has_signature(m)) {
        LOGD(kPartTag, "invalid magaic\n");
        return PART_NOT_FOUND;
    }
    bool all_zero = true;
    for (const mbr_entry_raw& e : m.part) {
        if (e.type == kGptProtective) return gpt_get_parts(scan);
    }
    for (const mbr_entry_raw& e : m.part) {
        // A boot sector of a file system also ends in 55 AA; its code bytes
        // here make boot indicators other than 0 and 0x80.
        if ((e.boot & 0x7F) != 0) return PART_NOT_FOUND;
        if (part_le32(e.start) != 0) all_zero = false;
    }
    if (all_zero) return PART_NOT_FOUND;
    return get_extended_parts(scan, 0, 0);
}

int get_extended_parts(part_scan& scan, uint64_t start, uint64_t relative) {
    LOGD(kPartTag, "start=%llu relative=%llu ==>\n", static_cast<unsigned long long>(start),
         static_cast<unsigned long long>(relative));
    if (scan.ext_visits >= kMaxExtVisits) {
        LOGW(kPartTag, "too much nesting exit\n");
        return 0;
    }
    ++scan.ext_visits;
    if (static_cast<int64_t>(start) == scan.last_ext_start) {
        LOGW(kPartTag, "enter circular read exit\n");
        return 0;
    }
    scan.last_ext_start = static_cast<int64_t>(start);

    // start is at most 2^33 (a 32-bit link added to a 32-bit base), so it
    // converts to int64 exactly; part_read_sector checks the device bound.
    switch (part_read_sector(scan, static_cast<int64_t>(start))) {
        case part_rd::failed: return LIBPART_READ_FAILED;
        case part_rd::beyond:
            LOGW(kPartTag, "extended record at sector %llu lies beyond the device (%" PRId64 " sectors)\n",
                 static_cast<unsigned long long>(start), scan.src.size() / scan.sector_size);
            return PART_NOT_FOUND;
        case part_rd::ok: break;
    }
    auto m = part_record<mbr_raw>(scan.sector);
    if (!has_signature(m)) {
        LOGD(kPartTag, "sector=%lld sec_size=%d size=%lld invalid magaic\n", static_cast<long long>(start),
             scan.sector_size, static_cast<long long>(scan.src.size()));
        return PART_NOT_FOUND;
    }
    for (const mbr_entry_raw& e : m.part) {
        LOGV(kPartTag, "sys_ind=%02x\n", e.type);
        if (e.type == 0x00 || is_extended(e.type)) continue;
        scan.type = LIBPART_MBR;
        uint64_t vol_start = start + part_le32(e.start);
        part_add(scan, vol_start, part_le32(e.count), dos_type_name(e.type));
        LOGV(kPartTag, "find vol_start=%llu\n", static_cast<unsigned long long>(vol_start));
    }
    for (const mbr_entry_raw& e : m.part) {
        if (!is_extended(e.type)) continue;
        LOGV(kPartTag, "extended sys_ind=%02x call\n", e.type);
        // Logical partitions sit relative to their own record; the links
        // to further records relative to the first extended partition.
        uint64_t next = relative + part_le32(e.start);
        if (int rc = get_extended_parts(scan, next, start == 0 ? next : relative); rc != 0) return rc;
    }
    LOGD(kPartTag, "<==\n");
    return 0;
}
