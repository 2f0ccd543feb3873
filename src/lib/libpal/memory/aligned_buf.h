// A heap buffer aligned to the page size, for direct I/O. Owns its memory;
// movable, not copyable. Not thread-safe (one owner at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include <unistd.h>

class aligned_buf {
public:
    aligned_buf() = default;
    // Allocates `size` bytes aligned to the page size; empty() tells whether
    // the allocation failed.
    explicit aligned_buf(std::size_t size) {
        if (size == 0) return;
        void* p = nullptr;
        auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        if (posix_memalign(&p, page, size) == 0) {
            mem_.reset(static_cast<uint8_t*>(p));
            size_ = size;
        }
    }

    uint8_t* data() const { return mem_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return !mem_; }
    std::span<uint8_t> span() const { return {mem_.get(), size_}; }

private:
    struct free_deleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, free_deleter> mem_;
    std::size_t size_ = 0;
};
