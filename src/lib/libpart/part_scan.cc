// The scan: reads bounded by the device, the entry list and the order in
// which schemes are tried.
#include "libpart/part_scan.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>

#include "liblog/log2.h"

namespace {

// An empty span means the caller wants no text. Anything longer than the buffer is cut, still
// NUL-terminated, and "%s" keeps percent signs in the text from acting as a format.
void copy_msg(std::span<char> msg, const char* text) {
    if (msg.empty()) return;
    std::snprintf(msg.data(), msg.size(), "%s", text);
}

// Cuts a UTF-8 text to at most max bytes without splitting a character.
std::string_view cut_utf8(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    // s[n] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut would
    // fall inside a character, so n steps back to the lead byte. With max 255 and a three-byte
    // character at bytes 254 to 256, n goes from 255 to 254 and the whole character is left out.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace

// ---- Sources -------------------------------------------------------------------

part_mem_src::part_mem_src(std::span<const unsigned char> bytes, int32_t sector_size)
    : bytes_(bytes), sector_size_(sector_size) {
    int64_t n = static_cast<int64_t>(bytes.size());
    // 1000 bytes with 512-byte sectors give (1000 + 511) / 512 * 512 = 1024; an empty image stays
    // at 0.
    size_ = (n + sector_size - 1) / sector_size * sector_size;
}

int64_t part_mem_src::read(std::span<unsigned char> buf, int64_t off, vperror*) {
    auto have = static_cast<int64_t>(bytes_.size());
    // The rounded-up size lets a read reach past the real bytes. For a 1000-byte image, reading
    // 512 bytes at 512 copies 488 and zeroes the other 24.
    size_t n = off < have ? static_cast<size_t>(std::min<int64_t>(have - off, static_cast<int64_t>(buf.size()))) : 0;
    if (n > 0) std::memcpy(buf.data(), bytes_.data() + off, n);
    std::fill(buf.begin() + static_cast<ptrdiff_t>(n), buf.end(), 0);
    return static_cast<int64_t>(buf.size());
}

part_scan::part_scan(part_src& s) : src(s), sector_size(s.sector_size()), sector(static_cast<size_t>(s.sector_size())) {}

// ---- Bounded reads -------------------------------------------------------------

part_rd part_read_sector(part_scan& scan, int64_t index) {
    int64_t ss = scan.sector_size;
    // index < size / ss keeps the whole sector inside the device and the
    // product below from overflowing.
    if (index < 0 || index >= scan.src.size() / ss) return part_rd::beyond;
    int64_t n = scan.src.read(scan.sector, index * ss, &scan.err);
    if (n < 0) return part_rd::failed;
    // A short read counts as a failure, since the rest of the buffer would still hold bytes of an
    // earlier sector. The source reported no error here, so the text is filled in for libpart_scan
    // to pass on.
    if (n != ss) {
        LOGE(kPartTag, "read len %d!=%d error\n", static_cast<int>(n), static_cast<int>(ss));
        VPERROR_SET(&scan.err, QZ_ERR_IO, "short read at sector %" PRId64 ": %" PRId64 " of %" PRId64 " bytes", index,
                    n, ss);
        return part_rd::failed;
    }
    return part_rd::ok;
}

part_rd part_read_bytes(part_scan& scan, int64_t off, std::span<unsigned char> out) {
    int64_t len = static_cast<int64_t>(out.size());
    // Subtracting from the size, rather than adding off and len, keeps the check itself from
    // overflowing.
    if (off < 0 || off > scan.src.size() || len > scan.src.size() - off) return part_rd::beyond;
    int64_t ss = scan.sector_size;
    int64_t index = off / ss;
    size_t skip = static_cast<size_t>(off % ss);
    size_t done = 0;
    while (done < out.size()) {
        // Each pass overwrites scan.sector, so a record a reader still needs must be copied out
        // first. If the device size is not a whole number of sectors, a range within it can still
        // answer beyond here.
        if (part_rd r = part_read_sector(scan, index++); r != part_rd::ok) return r;
        // Only the first sector can start part-way in. Reading 512 bytes at offset 512 with
        // 4096-byte sectors uses sector 0, skip 512, n = min(3584, 512) = 512.
        size_t n = std::min(static_cast<size_t>(ss) - skip, out.size() - done);
        std::memcpy(out.data() + done, scan.sector.data() + skip, n);
        done += n;
        skip = 0;
    }
    return part_rd::ok;
}

void part_add(part_scan& scan, uint64_t start, uint64_t count, std::string_view name) {
    // libpart_get_vol and the block layer work in int64 bytes: the end of
    // every entry must be expressible there.
    auto limit = static_cast<uint64_t>(INT64_MAX / scan.sector_size);
    // start is tested first so that limit - start cannot wrap. With 512-byte sectors the limit is
    // 2^54 - 1. The device's size plays no part: an entry reaching past its end is kept.
    if (start > limit || count > limit - start) {
        LOGW(kPartTag, "entry start=%" PRIu64 " count=%" PRIu64 " ends beyond %" PRIu64 " sectors, skipped\n", start,
             count, limit);
        return;
    }
    scan.entries.push_back({start, count, std::string(cut_utf8(name, LIBPART_NAME_MAX))});
}

// ---- The scan ------------------------------------------------------------------

const char* libpart_type_name(int32_t type) {
    static constexpr std::array<const char*, 6> kNames = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};
    if (type < 0 || type >= static_cast<int32_t>(kNames.size())) return "UNKOWN";
    return kNames[static_cast<size_t>(type)];
}

int libpart_scan(part_src& src, bool skip_schemes, libpart_list* list, std::span<char> msg) {
    part_scan scan(src);
    if (!skip_schemes) {
        struct scheme {
            int (*reader)(part_scan&);
            int32_t type;  // 0: the reader sets it
            const char* failed;
        };
        // The order decides which table wins when a disk carries several, because the loop stops
        // at the first reader that yields entries.
        static constexpr std::array<scheme, 4> kSchemes = {{
            {dvh_get_parts, LIBPART_DVH, "dvh_get_parts failed"},
            {amiga_get_parts, LIBPART_AMIGA, "amiga_get_parts failed"},
            {apple_get_parts, LIBPART_APPLE, "apple_get_parts failed"},
            {dos_get_parts, LIBPART_VOLUME, "dos_get_parts failed"},
        }};
        for (const scheme& s : kSchemes) {
            // Other return values are ignored on purpose: a reader may answer PART_NOT_FOUND after
            // adding entries, as a broken extended chain does, and those entries still count.
            if (s.reader(scan) == LIBPART_READ_FAILED) {
                LOGE(kPartTag, "%s\n", s.failed);
                copy_msg(msg, vperror_text(&scan.err));
                return LIBPART_READ_FAILED;
            }
            if (!scan.entries.empty()) {
                if (s.type != LIBPART_VOLUME) scan.type = s.type;
                break;
            }
        }
    }
    // The type is reset too, because the MBR and GPT readers set it before part_add may reject the
    // entry. Without this, a table whose entries were all skipped would label the whole volume as
    // MBR or GPT.
    if (scan.entries.empty()) {
        scan.type = LIBPART_VOLUME;
        scan.entries.push_back({0, static_cast<uint64_t>(src.size() / src.sector_size()), "disk or volume"});
    }
    // The entries are moved out, so the count has to come from the list. A failed scan returns
    // earlier and leaves the list untouched.
    list->entries = std::move(scan.entries);
    list->count = list->entries.size();
    list->size = src.size();
    list->sector_size = src.sector_size();
    list->type = scan.type;
    list->type_name = libpart_type_name(scan.type);
    return 0;
}

int libpart_vol_of(const libpart_list& list, int vol_idx, libpart_vol* vol, std::span<char> msg) {
    if (vol == nullptr) {
        copy_msg(msg, "Invalid parameter.");
        return LIBPART_FAILED;
    }
    // The bound is list.count while the lookup below indexes entries, so the two must agree, as
    // libpart_scan leaves them.
    if (vol_idx < 1 || static_cast<uint64_t>(vol_idx) > list.count) {
        if (!msg.empty())
            std::snprintf(msg.data(), msg.size(), "vol_idx=%d valid values: 1-%d", vol_idx,
                          static_cast<int>(std::min<uint64_t>(list.count, INT32_MAX)));
        return LIBPART_FAILED;
    }
    const libpart_entry& e = list.entries[static_cast<size_t>(vol_idx - 1)];
    // part_add keeps (start + count) x sector size inside int64.
    vol->start = static_cast<int64_t>(e.start) * list.sector_size;
    // An entry with start 63 and count 100 in 512-byte sectors becomes start 32256 and size 51200.
    vol->size = static_cast<int64_t>(e.count) * list.sector_size;
    return 0;
}
