// Whether a block device is in use by the running system: mounted, swap, or
// held by another block device (device-mapper, md); and whether a regular
// file is, as a swap file or behind a loop device in use. Writing to such a
// device or file under the system's feet corrupts the filesystem or the
// array on it.
//
// Devices are matched by device number (st_rdev), never by name: /dev/sdb,
// a /dev/disk/by-id link and a /dev/mapper name of one device all match. A
// whole disk counts as in use when one of its partitions is; a partition
// when its disk itself is (mounted whole, swap, held), never because of a
// sibling partition.
//
// Reads /proc and /sys only; logs nothing. Any thread may call these.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One line of /proc/self/mountinfo: the device number of the mounted
// filesystem (an anonymous 0:N for btrfs and the like), where it is mounted
// and its source (a device node name, or a word such as "proc").
struct os_mount_entry {
    dev_t dev = 0;
    std::string mount_point;
    std::string source;
};

// Parses mountinfo text; lines that do not have the format are skipped.
// Octal escapes (\040 for a space) in the mount point and source are decoded.
std::vector<os_mount_entry> os_parse_mountinfo(std::string_view text);
// Parses /proc/swaps text: the file name of each swap area (decoded as above).
std::vector<std::string> os_parse_swaps(std::string_view text);

// One use of a device.
struct os_dev_use {
    std::string device;  // kernel name of the device in use: the one asked about, a partition of it, or its disk
    std::string user;    // "mounted on /mnt/a", "swap", "held by dm-0 (vg-root)"
};

// A regular file's identity.
struct os_file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const os_file_id&) const = default;
};

// Where the system's tables are; tests point them at fixture copies.
struct os_dev_tables {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string swaps = "/proc/swaps";
    std::string sys_dev_block = "/sys/dev/block";  // MAJ:MIN links to each device's sysfs folder
    std::string sys_block = "/sys/block";          // a folder per device; a loop device's names its file
    // The device number of a named node (a swap file name, a mount source),
    // or none when it is not a block device; the default uses stat.
    std::function<std::optional<dev_t>(const std::string&)> dev_of;
    // The identity of a named regular file, or none when it is not one; the
    // default uses stat.
    std::function<std::optional<os_file_id>(const std::string&)> file_id;
};

// Lists every use of the block device numbered `rdev` (and, as said above,
// of its partitions or its disk) into *uses. 0 when it is not in use, 1
// when it is, or -errno when the mount table cannot be read, which leaves
// the question open. A missing swap table or sysfs counts as empty (a
// kernel without swap, a container without /sys).
[[nodiscard]] int os_block_dev_in_use(dev_t rdev, std::vector<os_dev_use>* uses, const os_dev_tables& tables = {});

// Lists every use of the regular file `id` into *uses: a swap file, or the
// file behind a loop device that is in use (that device's uses, "through
// loopN"). A loop device that is bound to the file but unused leaves it
// free. The kernel names a loop device's file by its current path, so a
// renamed file is still found; a deleted one cannot be named for a write.
// Return values as os_block_dev_in_use.
[[nodiscard]] int os_file_in_use(os_file_id id, std::vector<os_dev_use>* uses, const os_dev_tables& tables = {});
