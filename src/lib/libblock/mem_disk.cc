// Memory disk pages and the physical memory size.

#include "libblock/mem_disk.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "liblog/log2.h"

namespace {

constexpr const char* kTag = "pal";
constexpr int64_t kKiB = 1024;
constexpr int64_t kGiB = kKiB * kKiB * kKiB;
constexpr int64_t kTiB = kGiB * kKiB;
constexpr int64_t kPiB = kTiB * kKiB;
// A table of at most 8 GiB of page pointers.
constexpr int64_t kMaxPages = int64_t{1} << 30;

// Tests the remainder instead of adding page - 1, which would overflow for a size near INT64_MAX;
// 65537 bytes in 64 KiB pages give 2.
int64_t pages_for(int64_t size, int64_t page) { return size / page + (size % page != 0 ? 1 : 0); }

}  // namespace

std::unique_ptr<mem_disk> mem_disk_alloc(int64_t size) {
    if (size <= 0) return nullptr;
    // Just below 1 PiB, 1 MiB pages fill exactly 2^30 table entries, so the doubling that follows
    // starts to act only above 16 PiB, on the 16 MiB step.
    int64_t page = size < kGiB ? 64 * kKiB : size < kTiB ? 256 * kKiB : size < kPiB ? kKiB * kKiB : 16 * kKiB * kKiB;
    while (pages_for(size, page) > kMaxPages) page *= 2;
    // 1 GiB pages reach 2^60 bytes; one byte more doubles the page to 2^31, which the 32-bit
    // page_size cannot hold.
    if (page > INT32_MAX) {
        LOGD(kTag, "size=%lld page_size overflow\n", static_cast<long long>(size));
        return nullptr;
    }
    std::unique_ptr<mem_disk> disk;
    try {
        disk = std::make_unique<mem_disk>();
        disk->page_count = pages_for(size, page);
        disk->pages.resize(static_cast<size_t>(disk->page_count));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    disk->size = size;
    disk->page_size = static_cast<int32_t>(page);
    LOGD(kTag, "size=%lld disk->page_size=%d\n", static_cast<long long>(size), disk->page_size);
    return disk;
}

int64_t mem_disk_read(const mem_disk& disk, void* buf, size_t len, int64_t off) {
    if (off < 0 || off >= disk.size) return -1;
    auto* out = static_cast<unsigned char*>(buf);
    // off is below the size here, so the difference is positive. The minimum is taken unsigned, so
    // a huge len is cut to the end of the disk instead of turning negative.
    int64_t end = off + static_cast<int64_t>(std::min<uint64_t>(len, static_cast<uint64_t>(disk.size - off)));
    for (int64_t at = off; at < end;) {
        int64_t idx = at / disk.page_size;
        int64_t in_page = at % disk.page_size;
        // A pass never crosses a page: with 64 KiB pages, 1000 bytes at offset 65000 are copied as
        // 536 from page 0 and 464 from page 1.
        int64_t n = std::min<int64_t>(disk.page_size - in_page, end - at);
        const auto& page = disk.pages[static_cast<size_t>(idx)];
        // A hole is filled with zeros in the caller's buffer; reading it does not allocate the
        // page.
        if (page)
            std::memcpy(out + (at - off), page.get() + in_page, static_cast<size_t>(n));
        else
            std::memset(out + (at - off), 0, static_cast<size_t>(n));
        at += n;
    }
    return static_cast<int64_t>(len);
}

int64_t mem_disk_write(mem_disk& disk, const void* buf, size_t len, int64_t off) {
    if (off < 0 || off >= disk.size) return -1;
    const auto* in = static_cast<const unsigned char*>(buf);
    int64_t end = off + static_cast<int64_t>(std::min<uint64_t>(len, static_cast<uint64_t>(disk.size - off)));
    for (int64_t at = off; at < end;) {
        int64_t idx = at / disk.page_size;
        int64_t in_page = at % disk.page_size;
        int64_t n = std::min<int64_t>(disk.page_size - in_page, end - at);
        auto& page = disk.pages[static_cast<size_t>(idx)];
        if (!page) {
            try {
                page = std::make_unique<unsigned char[]>(static_cast<size_t>(disk.page_size));  // zeroed
            } catch (const std::bad_alloc&) {
                // Pages filled by earlier passes keep the new data, so a failed write may have
                // changed the start of the range.
                return -1;
            }
            ++disk.pages_used;
        }
        std::memcpy(page.get() + in_page, in + (at - off), static_cast<size_t>(n));
        at += n;
    }
    return static_cast<int64_t>(len);
}

int64_t os_phys_mem_size() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot tell.
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<int64_t>(pages) * page;
}
