// The file driver ("file", type 1): plain paths and file:// URLs through
// the platform's virtual file layer. Its probe takes those names and no
// others, so a name of another scheme that no registered driver takes is
// refused by the layer instead of opening a local path. Pipes, FIFOs and
// terminals are read and written in order (see os_stream in the file
// layer). It keeps its own file position (drv_pos), adds sparse writing
// (0x20000) to every regular file it opens, and remembers the end of the
// highest write for BLOCK_TRUNCATE_WRITTEN.
#pragma once

#include <cstdint>

#include "libblock/block.h"

// The file position of an open file-driver handle (absolute), or -1. For
// drivers that wrap the file driver (the fault-injection device).
[[nodiscard]] int64_t bdrv_file_offset(bdrv_handle* h);
