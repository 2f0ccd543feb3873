// Partition tables of block-layer devices: the partition reader
// (libpart/libpart.h) scanning a device of this layer.
//
// libpart_get and libpart_get_vol open a name read-only (flags 0x8001) and
// scan it; bd_part_scan scans a device that is already open, as the layer
// itself does for a name's `vol_idx` (one open, one login for a remote
// object). Calls may run on any thread (the registry must be built,
// bd_init).
#pragma once

#include <span>

#include "libblock/block.h"
#include "libpart/libpart.h"

// Scans the whole of `d` (it must have no window yet). 0, or -1 (device
// information failure) or -2 (device read failure) with the reason in msg.
// The list's desc is the device's description.
[[nodiscard]] int bd_part_scan(dev* d, libpart_list* list, std::span<char> msg);

// Scans the object named `name` (a path or device URL). 0, or -1 (open or
// device information failure) or -2 (device read failure) with the reason
// in msg (LIBPART_MSG_SIZE bytes advised; cut to fit). The list is filled
// only on success.
[[nodiscard]] int libpart_get(const char* name, libpart_list* list, std::span<char> msg);

// Scans the object and answers the byte range of entry vol_idx (1-based), as
// libpart_vol_of does. The name should carry vol_idx=0 (or none) so that the
// whole object is scanned.
[[nodiscard]] int libpart_get_vol(const char* name, int vol_idx, libpart_vol* vol, std::span<char> msg);
