// Driver information record: what a file or device says about itself.
//
// Filled by the file layer's information control call and by the block
// drivers. Plain data, copied by value, owned by the caller that asked.
#pragma once

#include <cstdint>

// Values of drv_info::info_type.
enum : uint32_t {
    DRV_INFO_DIR = 1,       // directory
    DRV_INFO_REG = 2,       // regular file
    DRV_INFO_DEVICE = 3,    // character device or pseudo device
    DRV_INFO_FILE = 4,      // file of another kind
    DRV_INFO_DISK = 5,      // disk (block) device
    DRV_INFO_NOFILE = 6,    // block device without a file behind it (memory disks, images)
};

inline constexpr int DRV_INFO_DESC_SIZE = 128;

struct drv_info {
    uint32_t info_type = 0;
    int64_t size = 0;         // bytes
    int64_t pos = 0;          // absolute position
    int32_t sector_size = 0;  // bytes
    char desc[DRV_INFO_DESC_SIZE] = {};  // "bd_type=<name>" or free text, NUL-terminated
};
