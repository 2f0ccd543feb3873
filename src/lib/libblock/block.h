// The block device layer: one interface over every source and target.
//
// A device (`dev`) is opened from a name (a plain path or a device URL, see
// libpal/string/url.h) with bd_open2s, read and written at byte offsets
// relative to its volume window, sized, controlled by code with bd_ioctl
// and released with bd_close. The layer keeps a registry of drivers (`drv`,
// one static record of operations per driver), chooses the driver for a name
// by probing, and translates window-relative offsets into the absolute
// offsets drivers see.
//
// Ownership: the caller owns a device from a successful bd_open2s until
// bd_close (dev_ptr does that for C++ callers). Drivers own their per-open
// state (`bdrv_handle`), which the device holds and hands back to the
// driver's close. Nothing is freed by a callee that did not allocate it.
//
// Threads: the registry is built once (bd_init, from the main thread, before
// any job runs) and read-only afterwards; bd_open2s, bd_get_drv_name and
// bd_get_drv_type may then run on any thread. A device has no lock: it is
// used by one thread at a time.
//
// Failures: every call returns 0 or a positive count on success and -1 (null
// for opens) on failure. A failing device operation fills the device's own
// error record (bd_last_errno, bd_last_error, BLOCK_GET_ERROR); bd_open2s
// fills the caller's record. A failed transfer leaves the device usable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "libpal/comm/comm.h"
#include "libpal/vfile/drv_info.h"

struct dev;
struct drv;
struct bd_plug_table;

// ---- Open flags -------------------------------------------------------------

enum : uint32_t {
    BD_O_RDONLY = 0x1,
    BD_O_WRONLY = 0x2,
    BD_O_RDWR = 0x4,
    BD_O_CREAT = 0x8,
    BD_O_APPEND = 0x10,  // outputs opened without truncation
    BD_O_TRUNC = 0x20,
    BD_O_DIRECT = 0x40,
    BD_O_SOURCE = 0x80,  // set on every source open; passed through to drivers
    BD_O_SYNC = 0x800,
    BD_O_PROBE = 0x8000,    // probe the driver for plain paths too
    BD_O_VSS = 0x10000,     // no effect on this platform
    BD_O_SPARSE = 0x20000,  // added by the file driver itself
};

// ---- Driver types -----------------------------------------------------------

// Type numbers of the driver table. Every type has a slot in the registry;
// a driver that is not built yet leaves its slot empty.
enum : uint32_t {
    BD_TYPE_FILE = 1,
    BD_TYPE_KMEM = 2,
    BD_TYPE_MEM = 3,
    BD_TYPE_QZSD = 4,
    BD_TYPE_CURL = 5,
    BD_TYPE_QZZ = 6,
    BD_TYPE_QZI = 7,
    BD_TYPE_VDI = 8,
    BD_TYPE_VMDK2 = 9,
    BD_TYPE_SMIF = 10,
    BD_TYPE_AFF4 = 11,
    // Test devices live outside the table (see bdrv_fault.h).
    BD_TYPE_FAULT = 100,
    // Split targets (pieces NAME.000, NAME.001, ...) also live outside it.
    BD_TYPE_SPLIT = 101,
};

// ---- Control codes of bd_ioctl ----------------------------------------------
// "layer" codes are answered by the layer without calling the driver;
// "driver" codes go to bdrv_ioctl unchanged (the layer has checked the
// argument's size first). The remote driver (type 4) receives 16 to 27
// itself.

enum : int {
    BLOCK_FLUSH = 5,               // driver; no argument
    BLOCK_SET_OFFSET = 6,          // layer (bd_set_offset); int64_t relative position
                                   // (drivers with drv_pos receive it with an absolute one)
    BLOCK_GET_OFFSET = 7,          // layer; int64_t out, relative
    BLOCK_SET_SIZE = 8,            // driver; int64_t absolute size
    BLOCK_GET_SECTOR_SIZE = 9,     // layer; int32_t out
    BLOCK_GET_SIZE_TYPE = 10,      // layer; int32_t out (BLOCK_SIZE_*)
    BLOCK_TRUNCATE_WRITTEN = 11,   // driver; no argument
    BLOCK_GET_PACK = 12,           // driver; int32_t out, 0 = no pass-through
    BLOCK_GET_PACK_INFO = 13,      // driver; pack_info out
    BLOCK_SET_PACK_INFO = 14,      // driver; pack_info in
    BLOCK_GET_VOL = 15,            // layer; int64_t[2] out {vol_start, vol_size}
    BLOCK_IS_FILE = 16,            // layer; int32_t out
    BLOCK_CHAIN_READ = 17,         // driver; bd_chain_args
    BLOCK_CHAIN_WRITE = 18,        // driver; bd_chain_args
    BLOCK_PWRITEX = 19,            // layer; bd_pwritex_args (pattern writer)
    BLOCK_HASH_INIT = 20,          // remote driver only
    BLOCK_HASH_CAL = 21,
    BLOCK_HASH_GET = 22,
    BLOCK_HASH_BS_GET = 23,
    BLOCK_COUNT_INIT = 24,
    BLOCK_COUNT_CAL = 25,
    BLOCK_PWRITEX_INIT = 26,       // layer; bd_pwritex_init_args
    BLOCK_GET_HASH_ALGO = 27,      // layer; uint64_t out (0xFFF)
    BLOCK_GET_DRV_INFO = 28,       // driver, then the layer fixes sector size, position, size
    GET_DEV_INFO = 29,             // layer; dev_info out
    BLOCK_GET_ERROR = 30,          // layer; vperror out
    BLOCK_GET_NAME = 31,           // layer; const char* out (name as given)
    BLOCK_CACHE_NAME = 32,         // layer, no device needed; bd_cache_name_args
};

// Size types of dev_info.
enum : uint32_t {
    BLOCK_SIZE_FIXED = 1,       // info types 5 and 6
    BLOCK_SIZE_EXTENSIBLE = 2,  // info type 2 (regular file)
    BLOCK_SIZE_UNLIMITED = 3,   // everything else
};

// Every algorithm of the hash engine; the answer of BLOCK_GET_HASH_ALGO.
inline constexpr uint64_t BD_HASH_ALGO_ALL = 0xFFF;

// ---- Argument records ---------------------------------------------------------

// GET_DEV_INFO: what the layer says about a device. 240 bytes, the size the
// copy engine passes.
struct dev_info {
    uint32_t info_type = 0;    // from drv_info
    uint32_t size_type = 0;    // BLOCK_SIZE_*
    uint32_t sector_size = 0;  // 512, 1024, 2048 or 4096
    int64_t vol_start = 0;
    int64_t size = 0;          // vol_size when not 0, else fsize
    int64_t pos = 0;           // current position relative to vol_start
    const char* size_type_name = nullptr;  // static text
    char type_name[64] = {};   // "bd_type=" name of the driver, or dev/file/disk/bdev
    char desc[128] = {};
};
static_assert(sizeof(dev_info) == 240, "dev_info is exchanged by size with the copy engine");

// BLOCK_GET_PACK_INFO / BLOCK_SET_PACK_INFO.
struct pack_info {
    int32_t settable = 0;     // non-zero while the compression parameters may change
    int32_t pack_type = 0;    // compressor identifier, 0 none
    int32_t sector_size = 0;
    int64_t block_len = 0;    // bytes
};

// BLOCK_CHAIN_READ / BLOCK_CHAIN_WRITE: a chained request and its result area.
struct bd_chain_args {
    const void* req = nullptr;
    uint64_t req_len = 0;
    void* res = nullptr;
    uint64_t res_size = 0;
};

// BLOCK_PWRITEX and BLOCK_PWRITEX_INIT.
struct bd_pwritex_args {
    int32_t tag = 0;
    int64_t off = 0;  // relative, -1 rejected
    int64_t len = 0;
};
struct bd_pwritex_init_args {
    int32_t fill = 0;  // 0..255 a byte value, 256 random bytes
    int64_t buf_len = 0;
};

// BLOCK_CACHE_NAME: default cache-file name of a name ("%x.cache", the
// CRC-32 of the name in lower-case hex).
struct bd_cache_name_args {
    const char* name = nullptr;
    char* buf = nullptr;
    size_t size = 0;
};

// ---- Driver side ---------------------------------------------------------------

// A driver's per-open state. Each driver derives its own record; the layer
// only holds it and gives it back to the same driver's operations.
struct bdrv_handle {
    bdrv_handle() = default;
    bdrv_handle(const bdrv_handle&) = delete;
    bdrv_handle& operator=(const bdrv_handle&) = delete;
    virtual ~bdrv_handle() = default;
};

// What an opener knows beside the name. The fields are defaults: the same
// key in the name's query is the user's own choice and wins, so a caller
// never has to rewrite the user's name to pass them.
struct bd_open_opts {
    // Set non-zero (by another thread) to make a blocking connect or
    // transfer of the device give up: the copy engine's stop word.
    std::atomic<int32_t>* stop = nullptr;
    // Readable once the stop word is set (os_stop_event::fd(); -1: none):
    // the file driver's waits on a pipe, FIFO or terminal watch it, since
    // they cannot poll a word. Must stay open while the device is.
    int stop_fd = -1;
    // What an image writer records about its source (query "fsize",
    // "sector_size", "acquiry_soft_ver"): the source's size in bytes, its
    // sector size (also the unit of the name's sector_off), the software.
    int64_t image_size = 0;
    int32_t sector_size = 0;
    std::string_view software;
    // The proxy of a network driver (query "proxy": a name or URL of
    // qz_proxy.ini; "proxy_url": a URL that may hold a password).
    std::string_view proxy;
    std::string_view proxy_url;
};

// Open context, built by bd_open2s for bdrv_open.
struct bd_ctx {
    bd_open_opts opts;        // the caller's defaults (stop word, image settings, proxy)
    uint32_t flags = 0;       // effective open flags; a driver may add bits (file: 0x20000)
    int32_t vol_idx = 0;      // requested partition, 0 for the whole object
    dev* d = nullptr;         // the device being opened
    const bd_plug_table* user_data = nullptr;  // the driver record's user data
    const char* name = nullptr;  // the name as the caller gave it
};

// One static record per driver, shared by all its devices.
//
// What the layer guarantees before calling an operation, so drivers do not
// re-check it: `d` and `h` are the device and the handle this driver's open
// returned; offsets are absolute (the volume window already added) and are
// either >= 0 or -1, and -1 is only passed to drivers that set drv_pos
// (meaning "at the driver's own position"); a buffer is non-null whenever
// its length is not 0; a control argument is non-null and at least as large
// as the code's record. Drivers report failures by filling d->err and
// returning -1 (null from bdrv_open).
struct drv {
    uint32_t type;
    // Plug table of the drivers built on the plug-table adapter (plugin.h);
    // null for the others. Handed to bdrv_probe and placed in bd_ctx.
    const bd_plug_table* user_data;
    const char* name;
    // 0 when the driver takes the name (the expanded name, the caller's
    // flags), anything else when not. Must not fail otherwise or log.
    int (*bdrv_probe)(std::string_view name, uint32_t flags, const bd_plug_table* user_data);
    // Opens the expanded name. Sets ctx.d->fsize; may set ctx.d->sector_size
    // (0 means "take yours") and ctx.d->drv_pos. Null on failure with
    // ctx.d->err filled.
    std::unique_ptr<bdrv_handle> (*bdrv_open)(const char* name, bd_ctx& ctx);
    // Takes the handle back and releases it; the close's result.
    int (*bdrv_close)(std::unique_ptr<bdrv_handle> h);
    // Bytes read; fewer than asked only at the end of the object; 0 at or
    // past the end.
    int64_t (*bdrv_read)(dev* d, bdrv_handle* h, int64_t off, void* buf, size_t len);
    // Compressed read: the buffer receives a compressed block, *zlen its
    // compressed length; answers the plain length. May be null.
    int64_t (*bdrv_readz)(dev* d, bdrv_handle* h, int64_t off, void* buf, size_t len, int32_t* zlen);
    // Bytes written. Null: the device cannot be written (the layer answers
    // -12 itself).
    int64_t (*bdrv_write)(dev* d, bdrv_handle* h, int64_t off, const void* buf, size_t len);
    // Compressed write of a block of plain length len, *zlen compressed
    // bytes in buf. May be null.
    int64_t (*bdrv_writez)(dev* d, bdrv_handle* h, int64_t off, const void* buf, size_t len,
                           const int32_t* zlen);
    // Current size of the object in bytes.
    int64_t (*bdrv_size)(dev* d, bdrv_handle* h);
    // Control call; codes it does not know fail with -37 "Not supported.".
    int (*bdrv_ioctl)(dev* d, bdrv_handle* h, int code, void* arg, size_t len);

    // What the driver is, for the layer's services; the layer asks these
    // instead of the type number. A record that leaves them out gets the
    // defaults: an ordinary device with nothing special.
    struct capabilities {
        bool local_file = false;        // a local file or device: errors there are final, not transient
        bool remote_jobs = false;       // hashes, counts and fills on its server: the layer passes those
                                        // control codes (BLOCK_IS_FILE..BLOCK_GET_HASH_ALGO) through
        bool compressed = false;        // holds compressed blocks it can pass through (readz/writez)
        bool own_hash_algos = false;    // answers BLOCK_GET_HASH_ALGO itself
        const char* no_cipher = nullptr;  // set: no sector cipher on top, refused with this text
        bool partition_scan = true;     // may hold a partition table worth reading
        bool probe_first = false;       // wraps names of other drivers: probed before all others
        bool append_only = false;       // written from its start, block after block, and never in
                                        // place: jobs that write elsewhere are refused before the open
        bool network = false;           // reads cross a network: each costs at least a round trip
        bool in_memory = false;         // the data lives in this process and goes with the close
        bool memory_cache = false;      // with ?wcache=memory in the name, the writes are held in this
                                        // process until the close
        // Among drivers that take the same name, the lower is asked first
        // (an image writer before the image reader, the plain file last).
        // 0 for a driver whose names no other takes: asked before all the
        // ordered ones.
        int probe_order = 0;
    } caps = {};
};

// Owning pointer of a service object that the layer releases at close
// (cipher, hash and count jobs, pattern-writer state). The service that
// creates the object sets its release function with it.
template <class T>
using bd_service_ptr = std::unique_ptr<T, void (*)(T*)>;

struct cipher_bs_ctx;  // sector cipher
struct bd_hash_job;    // local hash job
struct bd_bcount_job;  // local byte-count job
struct bd_pwx_state;   // pattern writer

// The device handle. Fields are the contract between the layer, its drivers
// and its services; callers use the functions below.
//
// Invariants after a successful open: sector_size is 512, 1024, 2048 or
// 4096; vol_start + vol_size <= fsize; cur_off and every offset a caller
// passes are relative to vol_start.
struct dev {
    std::unique_ptr<bdrv_handle> handle;  // the driver's per-open state
    int64_t fsize = 0;        // object size in bytes, set by bdrv_open
    int32_t sector_size = 512;
    std::string name;         // as the caller gave it, before expansion
    bool drv_pos = false;     // the driver keeps its own position (file driver)
    int64_t cur_off = 0;      // relative position, kept by the layer when !drv_pos
    int64_t vol_start = 0;    // absolute start of the volume window
    int64_t vol_size = 0;     // window size; 0 = not limited
    bool vol_clip = false;    // a partition: transfers stop at the end of the window
    bd_service_ptr<cipher_bs_ctx> cipher{nullptr, nullptr};
    bd_service_ptr<bd_hash_job> hash_job{nullptr, nullptr};
    bool hash_local = false;
    bd_service_ptr<bd_bcount_job> bcount_job{nullptr, nullptr};
    bool bcount_local = false;
    bd_service_ptr<bd_pwx_state> pwx{nullptr, nullptr};
    const ::drv* drv = nullptr;  // the chosen driver
    bool readz_on = false;
    bool writez_on = false;
    vperror err;              // the device's last error

    dev() = default;
    dev(const dev&) = delete;
    dev& operator=(const dev&) = delete;
};

// ---- Set-up and registry ----------------------------------------------------------

// Registers the built-in drivers once (a second call does nothing until
// bd_exit): the layer's own (file, mem, kmem) and those bd_add_builtin
// added. With QZ_BLOCK_FAULT=1 in the environment it also registers the
// fault-injection test driver (bdrv_fault.h). 0 or -1.
[[nodiscard]] int bd_init();
// Runs the drivers' global release and empties the registry.
void bd_exit();
// Makes a driver built-in: registered (after its global set-up, which may
// refuse it) by every bd_init, and released by bd_exit. Drivers that need
// libraries the layer does not link are added this way by their own target
// (bd_install_drivers of libblock/drivers.h). Adding the same record again
// does nothing.
void bd_add_builtin(const drv* d, int (*global_init)() = nullptr, void (*global_exit)() = nullptr);

// Adds a driver to the registry. A driver of the type table goes into its
// slot (its place in the probe order is fixed by its type, whenever it is
// registered); any other type is probed before the table, the most recently
// registered first. Registering a type twice replaces the record. 0, or -1
// for a null record.
[[nodiscard]] int bd_register_drv(const drv* d);
// The registered driver of a type, or null.
const drv* bd_find_drv(uint32_t type);
// The driver that bd_open2s would choose for an expanded name by probing.
// Null when no registered driver takes the name: the file driver takes
// plain paths and file:// names only, so a name of a scheme whose driver is
// not built or not registered is refused rather than read as a local path.
const drv* bd_probe_drv(std::string_view name, uint32_t flags);

// Expands the name (saved sessions) and probes it with flags 1: the winning
// driver's type or name; 0 and "unkown" when the expansion fails or no
// driver takes the name.
[[nodiscard]] uint32_t bd_get_drv_type(const char* name);
[[nodiscard]] const char* bd_get_drv_name(const char* name);
// Whether the name is opened by a driver other than the plain file driver
// (an image, a device of another kind, a name no driver takes).
[[nodiscard]] bool bd_name_is_image(const char* name);

// ---- Name hooks of the client settings ----------------------------------------------
// The client settings (libqzcli) expand saved-session names ("///lab/...")
// and supply time-outs from qz_client.ini. The layer does not depend on
// that library; the program wires it in here once, before bd_init. Without
// hooks names stay unexpanded and the time-outs take their defaults.

struct bd_name_hooks {
    // Replaces a saved-session name in place by its URL (name holds at most
    // URL_BUF_SIZE bytes). 0, or -1 with errp filled.
    int (*expand)(std::span<char> name, vperror* errp) = nullptr;
    // Adds connect_timeout, read_timeout and write_timeout from the settings
    // file to the name (mode "set_not_exist"). 0 or -1.
    int (*add_timeouts)(std::span<char> name) = nullptr;
    // Locates the client settings files; called by bd_init.
    void (*locate)() = nullptr;
};
void bd_set_name_hooks(const bd_name_hooks& hooks);

// Default time-outs in seconds, added to every expanded name that lacks them.
inline constexpr int BD_CONNECT_TIMEOUT = 6;
inline constexpr int BD_READ_TIMEOUT = 15;
inline constexpr int BD_WRITE_TIMEOUT = 8;

// ---- Opening and closing ---------------------------------------------------------------

// Opens a device. Null on failure with the status code and message in errp.
// Runs bd_init first if nobody has.
[[nodiscard]] dev* bd_open2s(const char* name, uint32_t flags, std::atomic<int32_t>* stop, vperror* errp);
// As bd_open2s with all the opener's defaults.
[[nodiscard]] dev* bd_open_ex(const char* name, uint32_t flags, const bd_open_opts& opts, vperror* errp);
// As bd_open2s; on failure the message is copied into msg (4096 bytes).
[[nodiscard]] dev* bd_open(const char* name, uint32_t flags, std::atomic<int32_t>* stop, std::span<char> msg);
// Releases the services, closes the driver and frees the device; the
// driver's close result. A null device answers 0.
[[nodiscard]] int bd_close(dev* d);

struct bd_closer {
    void operator()(dev* d) const { (void)bd_close(d); }
};
// For C++ callers that do not need the close result.
using dev_ptr = std::unique_ptr<dev, bd_closer>;

// ---- Transfers ------------------------------------------------------------------------------
// Offsets are relative to the volume window; -1 means the current position.
// Reads answer fewer bytes than asked only at the end of the device.

[[nodiscard]] int64_t bd_pread(dev* d, void* buf, size_t len, int64_t off);
// With a cipher the buffer is encrypted in place before it is written, so
// the buffer is not const.
[[nodiscard]] int64_t bd_pwrite(dev* d, void* buf, size_t len, int64_t off);
// At the current position.
[[nodiscard]] inline int64_t bd_read(dev* d, void* buf, size_t len) { return bd_pread(d, buf, len, -1); }
[[nodiscard]] inline int64_t bd_write(dev* d, void* buf, size_t len) { return bd_pwrite(d, buf, len, -1); }
// Compressed transfers while pass-through is on for the device, plain
// bd_pread/bd_pwrite otherwise.
[[nodiscard]] int64_t bd_preadz(dev* d, void* buf, size_t len, int32_t* zlen, int64_t off);
[[nodiscard]] int64_t bd_pwritez(dev* d, void* buf, size_t len, const int32_t* zlen, int64_t off);
// Chained requests (BLOCK_CHAIN_READ / BLOCK_CHAIN_WRITE).
[[nodiscard]] int64_t bd_chain_read(dev* d, const void* req, uint64_t req_len, void* res, uint64_t res_size);
[[nodiscard]] int64_t bd_chain_write(dev* d, const void* req, uint64_t req_len, void* res, uint64_t res_size);

// ---- Positions, sizes, information ----------------------------------------------------------

// Moves the current position to a relative offset (-1 is refused). 0 or -1.
[[nodiscard]] int bd_set_offset(dev* d, int64_t off);
// Absolute -> relative (-1 gives 0; below vol_start is a programming error,
// logged, and gives 0).
[[nodiscard]] int64_t bd_offset_2_rel(const dev* d, int64_t abs_off);
// vol_size when not 0, else the driver's current size; -1 on failure.
[[nodiscard]] int64_t bd_size(dev* d);
[[nodiscard]] int bd_set_size(dev* d, int64_t size);
[[nodiscard]] int bd_flush(dev* d);
[[nodiscard]] bool bd_is_file(dev* d);
[[nodiscard]] int bd_info(dev* d, dev_info* info);
// Compressed-block targets (caps.compressed): the image's block length and
// compressor, read and set. 0 or -1.
[[nodiscard]] int bd_get_pack_info(dev* d, pack_info* info);
[[nodiscard]] int bd_set_pack_info(dev* d, const pack_info& info);
// Cuts the object where the job's highest write ended. 0 or -1.
[[nodiscard]] int bd_truncate_written(dev* d);
// The hash algorithms a device's hash jobs offer (hash_algo.h bits). 0 or -1.
[[nodiscard]] int bd_hash_algos(dev* d, uint64_t* algos);
// Whether what was written to the device goes with its close (a memory
// disk, a write cache held in memory): read it back before closing.
[[nodiscard]] bool bd_data_goes_with_close(const dev* d);
// The numbered control call: the codes above, for the layer's typed calls
// and the drivers' own codes.
[[nodiscard]] int bd_ioctl(dev* d, int code, void* arg, size_t len);

[[nodiscard]] int bd_last_errno(const dev* d);
[[nodiscard]] const char* bd_last_error(const dev* d);

// Name of the device's driver (the driver record's name).
[[nodiscard]] const char* bd_dev_drv_name(const dev* d);

// ---- Device services ----------------------------------------------------------------------------

// Reads an arbitrary byte range (offset relative, -1 refused with -2) through
// whole-sector reads. The length, or -1; a sector that reads short ends the
// range there (the bytes copied so far are answered).
[[nodiscard]] int64_t bd_pread_buf(dev* d, void* buf, size_t len, int64_t off);

// Result of the pass-through negotiation; the caller fills sector_size and
// block_len (its block size) before the call.
struct bd_pack_mode {
    int32_t enabled = 0;
    int32_t sector_size = 0;
    int64_t block_len = 0;
};
// Decides whether compressed blocks can pass from src to dst unchanged and
// sets src's readz_on and dst's writez_on accordingly. 0, or -1 when a
// device's pass-through parameters cannot be read or written.
[[nodiscard]] int bd_set_best_pack_mode(dev* src, dev* dst, bd_pack_mode* mode);
// Switches pass-through off on both devices.
void bd_clear_pack_mode(dev* src, dev* dst);

// ---- Hash, byte-count and pattern-write routing ---------------------------------------------------
// Local devices get local engines (libpal/tframe/file_hash.h, file_bcount.h)
// that read through bd_pread of the device; a remote device may do the work
// itself. Offsets are relative; -1 is refused with -2 "Invalid parameter.".

// The request part of a hash job record.
struct bd_hash_req {
    uint32_t algos = 0;       // algorithm set (hash_algo.h bits)
    int64_t block_len = 0;    // hash block length
    int32_t bs_count = 0;     // blocks per calculation call (0: from the first call)
    uint8_t use_pool = 1;     // "p" variants may run on a pool
    uint8_t force_local = 0;  // hash locally even where the device could hash itself
    const char* saved_state = nullptr;  // state text to continue from, or null/empty
};
[[nodiscard]] int bd_hash_init(dev* d, const bd_hash_req& req);
// Hashes [off, off+len) and writes the state text (all selected algorithms)
// into `text`. The bytes hashed, fewer than len only where the data ends
// inside the range (a pipe, a standard stream, a file's end), or -1; a range
// that starts at the end fails with -110.
[[nodiscard]] int64_t bd_hash_cal(dev* d, int64_t off, int64_t len, std::span<char> text);
// The finished digest of one algorithm: its size, or -1.
[[nodiscard]] int bd_hash_get(dev* d, uint32_t bit, std::span<uint8_t> out);
// The per-block digests of the last call of the "p" algorithms; 0 at once
// for an empty span.
[[nodiscard]] int bd_hash_bs_get(dev* d, std::span<char> out);

// The request part of a byte-count job record.
struct bd_count_req {
    int64_t block_len = 0;
    uint8_t use_pool = 1;
    uint8_t force_local = 0;
    const char* saved_totals = nullptr;  // totals text to continue from, or null/empty
};
[[nodiscard]] int bd_count_init(dev* d, const bd_count_req& req);
// Counts [off, off+len) and writes the totals text into `text`. The bytes
// counted (as bd_hash_cal), or -1.
[[nodiscard]] int64_t bd_count_cal(dev* d, int64_t off, int64_t len, std::span<char> text);

// Pattern writer: fill 0..255 a byte value, 256 random bytes; buf_len the
// piece size. 0 or -1 (-8 when the buffer cannot be allocated).
[[nodiscard]] int bd_pwritex_init(dev* d, int32_t fill, int64_t buf_len);
// Writes the pattern over [off, off+len) in pieces (fresh random bytes for
// every piece with fill 256). The bytes written, or -1.
[[nodiscard]] int64_t bd_pwritex(dev* d, int32_t tag, int64_t len, int64_t off);
