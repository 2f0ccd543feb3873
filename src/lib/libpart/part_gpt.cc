// GUID partition table (little-endian), found behind a protective MBR.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpart/part_scan.h"

namespace {

// The table's logical block may be 2^j device sectors for j below this
// (a 4096-byte table in a 512-byte-sector image has j = 3).
constexpr int kMaxUnitShift = 7;
// Real arrays hold 128 entries of 128 bytes; a header asking for more than
// this is damage, and walking it on a large device would take hours.
constexpr int64_t kMaxArrayBytes = int64_t{16} << 20;
// An entry holds the fields read here; it may not straddle a sector (the
// walk reads sector by sector), so its size divides the sector size.
constexpr int32_t kMinEntrySize = 128;

struct gpt_header_raw {
    char signature[8];  // "EFI PART"
    unsigned char revision[4];
    unsigned char header_size[4];
    unsigned char header_crc[4];
    unsigned char reserved[4];
    unsigned char my_lba[8];
    unsigned char alternate_lba[8];
    unsigned char first_usable[8];
    unsigned char last_usable[8];
    unsigned char disk_guid[16];
    unsigned char entries_lba[8];
    unsigned char entry_count[4];
    unsigned char entry_size[4];
    unsigned char entries_crc[4];
};
static_assert(sizeof(gpt_header_raw) == 92);
static_assert(offsetof(gpt_header_raw, entries_lba) == 72);
static_assert(offsetof(gpt_header_raw, entry_count) == 80);
static_assert(offsetof(gpt_header_raw, entry_size) == 84);

struct gpt_entry_raw {
    unsigned char type_guid[16];
    unsigned char unique_guid[16];
    unsigned char first_lba[8];
    unsigned char last_lba[8];
    unsigned char attributes[8];
    unsigned char name[72];  // UTF-16LE, 36 units, NUL-padded
};
static_assert(sizeof(gpt_entry_raw) == 128);
static_assert(offsetof(gpt_entry_raw, first_lba) == 32);
static_assert(offsetof(gpt_entry_raw, name) == 56);

void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE up to the first NUL; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(const unsigned char (&name)[72]) {
    std::string out;
    constexpr size_t kUnits = sizeof name / 2;
    auto unit = [&](size_t i) { return static_cast<uint32_t>(name[2 * i] | (name[2 * i + 1] << 8)); };
    for (size_t i = 0; i < kUnits; ++i) {
        uint32_t u = unit(i);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < kUnits && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put_utf8(out, 0xFFFD);
        } else {
            put_utf8(out, u);
        }
    }
    return out;
}

// One entry; lba values are in table blocks of `unit` device sectors.
void add_entry(part_scan& scan, const gpt_entry_raw& e, int64_t unit, int64_t index) {
    static constexpr unsigned char kZero[16] = {};
    if (std::memcmp(e.type_guid, kZero, sizeof kZero) == 0) return;
    scan.type = LIBPART_GPT;
    auto first = static_cast<int64_t>(part_le64(e.first_lba));
    auto last = static_cast<int64_t>(part_le64(e.last_lba));
    if (first < 0 || last < first) {
        LOGW(kPartTag, "gpt entry %" PRId64 ": first lba %" PRId64 " / last lba %" PRId64
             " do not make a range, skipped\n", index, first, last);
        return;
    }
    // Both products fit: last < 2^63 and unit <= 2^6 make at most 2^69,
    // so compute in 128 bits and let part_add judge the range.
    auto start = static_cast<unsigned __int128>(first) * static_cast<uint64_t>(unit);
    auto count = (static_cast<unsigned __int128>(last) - first + 1) * static_cast<uint64_t>(unit);
    if (start > UINT64_MAX || count > UINT64_MAX) {
        LOGW(kPartTag, "gpt entry %" PRId64 ": lba %" PRId64 "-%" PRId64 " x %" PRId64
             " exceeds 64-bit sector numbers, skipped\n", index, first, last, unit);
        return;
    }
    part_add(scan, static_cast<uint64_t>(start), static_cast<uint64_t>(count), utf16le_to_utf8(e.name));
}

}  // namespace

int gpt_get_parts(part_scan& scan) {
    const int64_t ss = scan.sector_size;
    int shift = 0;
    for (; shift < kMaxUnitShift; ++shift) {
        part_rd r = part_read_sector(scan, int64_t{1} << shift);
        if (r == part_rd::failed) return LIBPART_READ_FAILED;
        if (r == part_rd::beyond) return PART_NOT_FOUND;
        if (std::memcmp(scan.sector.data(), "EFI PART", 8) == 0) break;
    }
    if (shift == kMaxUnitShift) return PART_NOT_FOUND;
    const int64_t unit = int64_t{1} << shift;
    static_assert(sizeof(gpt_header_raw) <= 512);
    auto h = part_record<gpt_header_raw>(scan.sector);
    auto lba = static_cast<int64_t>(part_le64(h.entries_lba));
    auto n = static_cast<int32_t>(part_le32(h.entry_count));
    auto esize = static_cast<int32_t>(part_le32(h.entry_size));
    LOGD(kPartTag, "gpt unit=%" PRId64 " entries_lba=%" PRId64 " entries=%d entry_size=%d\n", unit, lba, n, esize);
    if (esize < kMinEntrySize || esize > ss || ss % esize != 0) {
        LOGW(kPartTag, "gpt entry size %d: must be at least %d and divide the sector size %" PRId64 "\n", esize,
             kMinEntrySize, ss);
        return PART_NOT_FOUND;
    }
    n = std::max(n, 0);
    if (int64_t bytes = int64_t{n} * esize; bytes > kMaxArrayBytes) {
        LOGW(kPartTag, "gpt entry array of %d x %d bytes exceeds the limit of %" PRId64 " bytes\n", n, esize,
             kMaxArrayBytes);
        return PART_NOT_FOUND;
    }
    const int64_t sectors = scan.src.size() / ss;
    if (lba < 0 || lba >= sectors / unit) {
        LOGW(kPartTag, "gpt entry array lba %" PRId64 " lies beyond the device (%" PRId64 " blocks of %" PRId64
             " sectors)\n", lba, sectors / unit, unit);
        return PART_NOT_FOUND;
    }
    int64_t sector = lba * unit;
    const int64_t per_sector = ss / esize;
    for (int64_t i = 0; i < n; ++i) {
        if (i % per_sector == 0) {
            part_rd r = part_read_sector(scan, sector);
            if (r == part_rd::failed) return LIBPART_READ_FAILED;
            if (r == part_rd::beyond) {
                LOGW(kPartTag, "gpt entry %" PRId64 " of %d at sector %" PRId64 " lies beyond the device (%" PRId64
                     " sectors), walk stopped\n", i, n, sector, sectors);
                break;
            }
            ++sector;
        }
        auto off = static_cast<size_t>((i % per_sector) * esize);
        add_entry(scan, part_record<gpt_entry_raw>(scan.sector, off), unit, i);
    }
    return 0;
}
