// Amiga rigid disk block (big-endian): an RDSK block in the first sectors
// and a linked list of PART blocks.
#include <array>
#include <cinttypes>
#include <cstring>

#include "liblog/log2.h"
#include "libpart/part_scan.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;
// The RDSK block lives in one of the first 16 blocks; sector 0 is left to a
// PC boot record, so it is looked for in the first 15.
constexpr int64_t kRdskSearch = 15;
// A partition list longer than this is a loop (real disks carry a handful);
// the walk stops there and keeps what it found.
constexpr int kMaxPartBlocks = 128;

struct rdsk_raw {
    unsigned char id[4];          // "RDSK"
    unsigned char summed_longs[4];
    unsigned char chksum[4];
    unsigned char host_id[4];
    unsigned char block_bytes[4];
    unsigned char flags[4];
    unsigned char bad_block_list[4];
    unsigned char partition_list[4];  // kNone: no partitions
    unsigned char rest[480];
};
static_assert(sizeof(rdsk_raw) == 512);
static_assert(offsetof(rdsk_raw, partition_list) == 28);

struct apart_raw {
    unsigned char id[4];  // "PART"
    unsigned char summed_longs[4];
    unsigned char chksum[4];
    unsigned char host_id[4];
    unsigned char next[4];  // kNone ends the list
    unsigned char flags[4];
    unsigned char reserved[8];
    unsigned char dev_flags[4];
    unsigned char drive_name[32];
    unsigned char reserved2[60];
    // Environment vector (DosEnvec), from byte 128.
    unsigned char table_size[4];
    unsigned char size_block[4];
    unsigned char sec_org[4];
    unsigned char surfaces[4];
    unsigned char sectors_per_block[4];
    unsigned char blocks_per_track[4];
    unsigned char reserved_blocks[4];
    unsigned char prealloc[4];
    unsigned char interleave[4];
    unsigned char low_cyl[4];
    unsigned char high_cyl[4];
    unsigned char rest[340];
};
static_assert(sizeof(apart_raw) == 512);
static_assert(offsetof(apart_raw, surfaces) == 140);
static_assert(offsetof(apart_raw, blocks_per_track) == 148);
static_assert(offsetof(apart_raw, low_cyl) == 164);
static_assert(offsetof(apart_raw, high_cyl) == 168);

using block512 = std::array<unsigned char, 512>;

// The first N big-endian words sum to 0, N being the summed-longs count
// when it is at most 127 and 128 otherwise.
bool amiga_sum_ok(const block512& b) {
    uint32_t n = part_be32(b.data() + 4);
    if (n > 127) n = 128;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += part_be32(b.data() + 4 * i);
    return sum == 0;
}

bool has_id(const block512& b, const char (&id)[5]) { return std::memcmp(b.data(), id, 4) == 0; }

}  // namespace

int amiga_get_parts(part_scan& scan) {
    LOGD(kPartTag, "sizeof(rdsk)=%d, sizeof(apart)=%d\n", static_cast<int>(sizeof(rdsk_raw)),
         static_cast<int>(sizeof(apart_raw)));
    block512 b{};
    bool found = false;
    for (int64_t s = 0; s < kRdskSearch && !found; ++s) {
        part_rd r = part_read_bytes(scan, s * scan.sector_size, b);
        if (r == part_rd::failed) return LIBPART_READ_FAILED;
        if (r == part_rd::beyond) break;
        found = has_id(b, "RDSK") && amiga_sum_ok(b);
    }
    if (!found) return PART_NOT_FOUND;
    uint32_t next = part_be32(part_record<rdsk_raw>(b).partition_list);
    for (int visits = 0; next != kNone; ++visits) {
        if (visits == kMaxPartBlocks) {
            LOGW(kPartTag, "amiga partition list longer than %d blocks (next block %" PRIu32 "), stopped\n",
                 kMaxPartBlocks, next);
            break;
        }
        part_rd r = part_read_bytes(scan, int64_t{next} * scan.sector_size, b);
        if (r == part_rd::failed) return LIBPART_READ_FAILED;
        if (r == part_rd::beyond) {
            LOGW(kPartTag, "amiga partition block %" PRIu32 " lies beyond the device (%" PRId64 " sectors)\n", next,
                 scan.src.size() / scan.sector_size);
            break;
        }
        if (!has_id(b, "PART") || !amiga_sum_ok(b)) {
            LOGD(kPartTag, "amiga block %" PRIu32 " is not a valid PART block, list ends\n", next);
            break;
        }
        auto p = part_record<apart_raw>(b);
        // Up to three 32-bit factors: do the arithmetic where it cannot wrap.
        unsigned __int128 per_cyl = static_cast<unsigned __int128>(part_be32(p.blocks_per_track)) *
                                    part_be32(p.surfaces);
        uint32_t low = part_be32(p.low_cyl);
        uint32_t high = part_be32(p.high_cyl);
        unsigned __int128 start = per_cyl * low;
        if (high < low) {
            LOGW(kPartTag, "amiga partition block %" PRIu32 ": high cylinder %" PRIu32 " below low cylinder %" PRIu32
                 ", skipped\n", next, high, low);
        } else {
            unsigned __int128 count = per_cyl * (uint64_t{high} - low + 1);
            if (start > UINT64_MAX || count > UINT64_MAX)
                LOGW(kPartTag, "amiga partition block %" PRIu32 ": cylinders %" PRIu32 "-%" PRIu32
                     " exceed 64-bit sector numbers, skipped\n", next, low, high);
            else
                part_add(scan, static_cast<uint64_t>(start), static_cast<uint64_t>(count), "");
        }
        next = part_be32(p.next);
    }
    return 0;
}
