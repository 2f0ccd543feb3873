// Plug-table adapter: turns a small table of image-format functions into a
// block driver.
//
// Some image formats (the cached-file image "qzi", the VMDK writer "vmdk2")
// are written against a plug table that knows nothing about devices,
// volumes or control codes: open, close, size, sector size, positional read
// and write, sync. Their driver record keeps the table as its user data and
// uses the comm_plugin_* operations below for everything but probing.
//
// Ownership: tables and their driver records are static; the adapter owns
// the plug handle from a successful open until close. The table's functions
// report failures into the error record they received at open (the
// device's), so the adapter records only allocation failures and
// unsupported codes. Calls on one device come from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libblock/block.h"

inline constexpr uint32_t BD_PLUG_KIND = 1;

struct bd_plug_table {
    uint32_t kind;       // BD_PLUG_KIND
    const drv* driver;   // the driver record built around this table (its name goes into drv_info)
    // (expanded name, open flags, the opener's defaults, the device's error
    // record, the name as given). Null after filling errp.
    std::unique_ptr<bdrv_handle> (*open)(const char* name, uint32_t flags, const bd_open_opts& opts, vperror* errp,
                                         const char* given_name);
    int (*close)(std::unique_ptr<bdrv_handle> h);
    int64_t (*size)(bdrv_handle* h);
    int32_t (*sector_size)(bdrv_handle* h);
    // drv_info type; null means 6 (a fixed-size block device without a file).
    int32_t (*info_type)(bdrv_handle* h);
    // Bytes or negative; len never exceeds BD_PLUG_MAX_IO and off is absolute.
    int32_t (*read)(bdrv_handle* h, void* buf, int32_t len, int64_t off);
    int32_t (*write)(bdrv_handle* h, const void* buf, int32_t len, int64_t off);
    // May be null.
    int32_t (*sync)(bdrv_handle* h);
};

// Largest piece handed to a table's read or write in one call (the table
// counts in 32 bits); longer transfers are split by the adapter.
inline constexpr int32_t BD_PLUG_MAX_IO = 1 << 30;

std::unique_ptr<bdrv_handle> comm_plugin_open(const char* name, bd_ctx& ctx);
[[nodiscard]] int comm_plugin_close(std::unique_ptr<bdrv_handle> h);
int64_t comm_plugin_read(dev* d, bdrv_handle* h, int64_t off, void* buf, size_t len);
[[nodiscard]] int64_t comm_plugin_write(dev* d, bdrv_handle* h, int64_t off, const void* buf, size_t len);
int64_t comm_plugin_size(dev* d, bdrv_handle* h);
[[nodiscard]] int comm_plugin_ioctl(dev* d, bdrv_handle* h, int code, void* arg, size_t len);

// A driver record for a plug table: every operation but probing is the
// adapter's. Usage: `constexpr drv bdrv_x = bd_plug_drv(9, &x_table, "x", x_probe);`
constexpr drv bd_plug_drv(uint32_t type, const bd_plug_table* table, const char* name,
                          int (*probe)(std::string_view, uint32_t, const bd_plug_table*)) {
    return drv{type,          table,   name,           probe,          comm_plugin_open, comm_plugin_close,
               comm_plugin_read, nullptr, comm_plugin_write, nullptr, comm_plugin_size, comm_plugin_ioctl};
}
