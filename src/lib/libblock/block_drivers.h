// The driver records of this library, for the registry and for tests.
//
// Each record is defined once, at the end of its driver's file. A driver of
// the type table that is built later adds its record here and to the
// built-in list in registry.cc; nothing else changes.
#pragma once

#include <cstdint>
#include <string>

#include "libblock/block.h"

// The control calls every image driver answers the same way: no compressed
// pass-through (BLOCK_GET_PACK), and the information record of an object of
// `info_type` whose size is fixed at open, described as "bd_type=NAME".
// Other codes fail with -37 "Not supported.", recorded in the device. For a
// driver's default branch.
[[nodiscard]] int bd_image_ioctl(dev* d, int code, void* arg, uint32_t info_type, const char* type_name);

// The probe of an image format known by its file extension: the name is a
// local path whose path part ends in `ext` (any letter case, ".vdi").
[[nodiscard]] bool bd_local_path_has_ext(std::string_view name, std::string_view ext);

// The name a driver hands to a library that reads its settings from the
// query: the opener's defaults (image size, sector size, software, proxy)
// added where the name does not already give them. "" when the result would
// not fit a name.
[[nodiscard]] std::string bd_name_with_opts(const char* name, const bd_open_opts& opts);

extern const drv bdrv_file;   // type 1, "file": plain paths and file:// names
extern const drv bdrv_mem;    // type 3, "mem": dev://umem_disk?size=...
extern const drv bdrv_kmem;   // type 2, "kmem": dev://kmem_disk?size=...
extern const drv bdrv_qzz;    // type 6, "qzz": compressed images, local paths ending in ".qzz"
extern const drv bdrv_vdi;    // type 8, "vdi": ".vdi" images, read-only
extern const drv bdrv_vmdk2;  // type 9, "vmdk2": ".vmdk" targets, stream-optimized images
extern const drv bdrv_qzi;    // type 7, "qzi": names with wcache=, ".qzi" projects (probed first)
extern const drv bdrv_qzsd;   // type 4, "qzsd": qzp:// and qzps:// names (a qzsd server)
[[nodiscard]] int bdrv_qzsd_global_init();  // the remote client's TLS set-up
extern const drv bdrv_fault;  // test device, see bdrv_fault.h
extern const drv bdrv_split;  // type 101, "split": local paths with split_size=N, pieces NAME.000, ...
std::string bdrv_split_piece_name(const std::string& base, int64_t k);  // NAME.000, NAME.001, ..., NAME.1000
extern const drv bdrv_curl;   // type 5, "curl": http(s)://, ftp(s)://, scp://, sftp:// (read-only)

extern const drv bdrv_smif;   // type 10, "smif": EWF, split raw, VMDK, VHD(X), QCOW images via libyal
extern const drv bdrv_aff4;   // type 11, "aff4": AFF4 containers via libaff4 (read-only)

// Process-wide set-up and release (bd_init, bd_exit): libcurl's global
// state; loading the image libraries.
[[nodiscard]] int bdrv_curl_global_init();
void bdrv_curl_global_exit();
[[nodiscard]] int bdrv_smif_global_init();
void bdrv_smif_global_exit();

// Shared by the drivers: the layer's tag and the strict reading of query
// values that must be numbers when present.
inline constexpr const char* BD_LOG_TAG = "block2";

// Reads an integer query value. Absent or empty: *out = def and 0. A value
// that is not a whole number in range: -1 with errp filled (-2, naming the
// key and the value).
[[nodiscard]] int bd_query_ll(const char* name, const char* key, int64_t def, int64_t* out, vperror* errp);

// Step 1 and 2 of every open: expands a saved-session name in place through
// the client-settings hook (none: unchanged) and ensures the three
// time-outs (settings-file values through the hook, then the defaults, in
// mode "set_not_exist" so a value in the name always wins). name holds
// URL_BUF_SIZE bytes. 0, or -1 with errp filled.
[[nodiscard]] int bd_expand_name(std::span<char> name, vperror* errp);
[[nodiscard]] int bd_add_timeouts(std::span<char> name, vperror* errp);

// The page store behind a "mem" device, or null for any other device (for
// tests and diagnostics: pages in use).
struct mem_disk;
[[nodiscard]] const mem_disk* bdrv_mem_disk(const dev* d);
