// SGI disk volume header (big-endian, sector 0).
#include <array>
#include <cinttypes>

#include "liblog/log2.h"
#include "libpart/part_scan.h"

namespace {

constexpr uint32_t kDvhMagic = 0x0BE5A941;
// Entry 10 describes the whole volume, not a partition.
constexpr size_t kDvhVolumeEntry = 10;

struct dvh_entry_raw {
    unsigned char blocks[4];
    unsigned char first[4];
    unsigned char type[4];
};
static_assert(sizeof(dvh_entry_raw) == 12);

struct dvh_raw {
    unsigned char magic[4];
    unsigned char head[308];  // root and swap partition, boot file, device parameters, volume directory
    dvh_entry_raw part[16];
    unsigned char csum[4];
    unsigned char pad[4];
};
static_assert(sizeof(dvh_raw) == 512);
static_assert(offsetof(dvh_raw, part) == 312);

}  // namespace

int dvh_get_parts(part_scan& scan) {
    std::array<unsigned char, sizeof(dvh_raw)> buf{};
    switch (part_read_bytes(scan, 0, buf)) {
        case part_rd::failed: return LIBPART_READ_FAILED;
        case part_rd::beyond: return PART_NOT_FOUND;  // the scan guarantees one sector; 512 bytes may still not fit
        case part_rd::ok: break;
    }
    auto h = part_record<dvh_raw>(buf);
    uint32_t magic = part_be32(h.magic);
    if (magic != kDvhMagic) return PART_NOT_FOUND;
    uint32_t sum = 0;
    for (size_t i = 0; i < buf.size(); i += 4) sum += part_be32(buf.data() + i);
    if (sum != 0) {
        LOGD(kPartTag, "dvh checksum: words sum to 0x%08" PRIx32 ", wanted 0\n", sum);
        return PART_NOT_FOUND;
    }
    for (size_t i = 0; i < std::size(h.part); ++i) {
        uint32_t blocks = part_be32(h.part[i].blocks);
        if (i == kDvhVolumeEntry || blocks == 0) continue;
        part_add(scan, part_be32(h.part[i].first), blocks, "");
    }
    return 0;
}
