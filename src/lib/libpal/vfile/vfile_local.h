// Local-driver internals exposed for tests of the size fallback.
#pragma once

#include <cstdint>

struct os_file;

// Finds the readable size of f by reading 4096-byte pieces (doubling, then
// bisecting); the size is the end of the last piece that reads completely.
[[nodiscard]] int64_t os_local_file_probe_size(os_file* f);
// Sector size by reading 512, 1024, 2048 and 4096 bytes at offset 0: the
// first that reads completely, else 512.
[[nodiscard]] int32_t os_local_file_probe_sector(os_file* f);
