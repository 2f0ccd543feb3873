// Apple partition map (big-endian): a driver descriptor at byte 0 and one
// map entry per block from block 1 on.
#include <array>
#include <cinttypes>
#include <cstring>
#include <string_view>

#include "liblog/log2.h"
#include "libpart/part_scan.h"

namespace {

constexpr uint16_t kDdMagic = 0x4552;  // "ER"
constexpr uint16_t kPmMagic = 0x504D;  // "PM"
// Map entries are 512 bytes and start every block: smaller blocks would
// overlap them. Real maps use 512 (disks) or 2048 (optical media).
constexpr uint32_t kMinBlock = 512;
// Real maps hold tens of entries; a count beyond this is damage, and
// reading it all from a large device would take hours.
constexpr uint32_t kMaxEntries = 65536;

struct apple_dd_raw {
    unsigned char magic[2];
    unsigned char block_size[2];
};
static_assert(sizeof(apple_dd_raw) == 4);

struct apple_part_raw {
    unsigned char magic[2];
    unsigned char reserved[2];
    unsigned char map_entries[4];
    unsigned char start_block[4];
    unsigned char block_count[4];
    char name[32];
    char type[32];
    unsigned char rest[432];
};
static_assert(sizeof(apple_part_raw) == 512);
static_assert(offsetof(apple_part_raw, name) == 16);

}  // namespace

int apple_get_parts(part_scan& scan) {
    std::array<unsigned char, sizeof(apple_dd_raw)> ddb{};
    switch (part_read_bytes(scan, 0, ddb)) {
        case part_rd::failed: return LIBPART_READ_FAILED;
        case part_rd::beyond: return PART_NOT_FOUND;
        case part_rd::ok: break;
    }
    auto dd = part_record<apple_dd_raw>(ddb);
    uint16_t magic = part_be16(dd.magic);
    if (magic != kDdMagic) {
        LOGD(kPartTag, "bad magic (found 0x%x; wanted 0x%x)\n", magic, kDdMagic);
        return PART_NOT_FOUND;
    }
    uint32_t bs = part_be16(dd.block_size);
    if (bs < kMinBlock || (bs & (bs - 1)) != 0) {
        LOGW(kPartTag, "apple block size %" PRIu32 " is not a power of two of at least %" PRIu32 "\n", bs, kMinBlock);
        return PART_NOT_FOUND;
    }
    LOGD(kPartTag, "size(grub_apple_part)=%d\n", static_cast<int>(sizeof(apple_part_raw)));
    std::array<unsigned char, sizeof(apple_part_raw)> b{};
    uint32_t total = 1;  // until the first entry says how many there are
    for (uint32_t k = 1; k <= total; ++k) {
        part_rd r = part_read_bytes(scan, int64_t{bs} * k, b);
        if (r == part_rd::failed) return LIBPART_READ_FAILED;
        if (r == part_rd::beyond) {
            LOGW(kPartTag, "apple map entry %" PRIu32 " of %" PRIu32 " lies beyond the device (%" PRId64 " bytes)\n",
                 k, total, scan.src.size());
            break;
        }
        auto p = part_record<apple_part_raw>(b);
        if (uint16_t pm = part_be16(p.magic); pm != kPmMagic) {
            LOGD(kPartTag, "partition %d: bad magic (found 0x%x; wanted 0x%x)\n", static_cast<int>(k - 1), pm,
                 kPmMagic);
            break;
        }
        if (k == 1) {
            total = part_be32(p.map_entries);
            if (total > kMaxEntries) {
                LOGW(kPartTag, "apple map entry count %" PRIu32 " exceeds the limit %" PRIu32 "\n", total,
                     kMaxEntries);
                return PART_NOT_FOUND;
            }
            if (total == 0) break;
        }
        uint64_t start = uint64_t{part_be32(p.start_block)} * bs / static_cast<uint64_t>(scan.sector_size);
        uint64_t count = uint64_t{part_be32(p.block_count)} * bs / static_cast<uint64_t>(scan.sector_size);
        part_add(scan, start, count, std::string_view(p.name, strnlen(p.name, sizeof p.name)));
    }
    return 0;
}
