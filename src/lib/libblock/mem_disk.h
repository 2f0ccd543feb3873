// Memory disk: a sparse array of pages held in the process.
//
// Pages are allocated, zeroed, on their first write and freed with the
// disk; unwritten ranges read as zeros. The page size grows with the disk
// (64 KiB below 1 GiB, 256 KiB below 1 TiB, 1 MiB below 1 PiB, 16 MiB
// beyond) and doubles further until the page table holds at most 2^30
// entries. The disk is owned by its creator (the "mem" driver's handle);
// it has no lock and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct mem_disk {
    std::vector<std::unique_ptr<unsigned char[]>> pages;  // null: never written
    int64_t page_count = 0;  // ceil(size / page_size)
    int64_t size = 0;        // bytes
    int32_t page_size = 0;
    int64_t pages_used = 0;  // pages allocated so far
};

// Null when size <= 0, when the page size would not fit 32 bits, or when
// the page table cannot be allocated.
[[nodiscard]] std::unique_ptr<mem_disk> mem_disk_alloc(int64_t size);
// len bytes, or -1 when off is not below the size (or negative). Only the
// part of the range inside the disk is copied; bytes of buf beyond it are
// not touched.
[[nodiscard]] int64_t mem_disk_read(const mem_disk& disk, void* buf, size_t len, int64_t off);
// len, or -1 when off is not below the size or a page cannot be allocated.
// Only the part of the range inside the disk is stored.
[[nodiscard]] int64_t mem_disk_write(mem_disk& disk, const void* buf, size_t len, int64_t off);

// Physical memory of the machine in bytes, 0 when unknown.
[[nodiscard]] int64_t os_phys_mem_size();
