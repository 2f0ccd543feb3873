// The job options record: everything a job does is decided here.
//
// The front end fills one record from the operands before the job starts;
// the copy engine only reads it afterwards. The strings are owned by the
// record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Job kinds (`mode`).
enum dd_mode : int32_t {
    DD_MODE_COPY = 0,
    DD_MODE_CLEAR = 1,
    DD_MODE_HASH = 2,
    DD_MODE_DIFF_AUTO = 3,
    DD_MODE_DIFF_HASH = 4,
    DD_MODE_DIFF_BIN = 5,
    DD_MODE_SYNC = 6,
    DD_MODE_BCOUNT = 7,
};

// Bits of the flag word. The n-th name of the conv list is bit n, of iflag
// bit 16+n, of oflag bit 20+n, of status bit 24+n.
enum dd_flag : uint32_t {
    DD_F_NOTRUNC = 1u << 0,
    DD_F_SYNC = 1u << 1,
    DD_F_NOERROR = 1u << 2,
    DD_F_FSYNC = 1u << 3,
    DD_F_SWAB = 1u << 4,
    DD_F_RESUME = 1u << 5,
    DD_F_BAD_READ = 1u << 6,
    DD_F_OFF_BLOCKS = 1u << 7,
    DD_F_CAL_ONE_TASK = 1u << 8,
    DD_F_CAL_FORCE_LOCAL = 1u << 9,
    DD_F_FORCE = 1u << 10,  // write to a block device the system uses (mounted, swap, held)
    DD_F_VERIFY = 1u << 11,  // read the written range back and compare
    DD_F_SKIP_BYTES = 1u << 16,
    DD_F_IDIRECT = 1u << 17,
    DD_F_IIMAGE = 1u << 18,
    DD_F_IVSS = 1u << 19,
    DD_F_SEEK_BYTES = 1u << 20,
    DD_F_ODIRECT = 1u << 21,
    DD_F_OIMAGE = 1u << 22,
    DD_F_STATUS_NONE = 1u << 24,
    DD_F_STATUS_NOXFER = 1u << 25,
    DD_F_STATUS_MD5 = 1u << 26,
    DD_F_STATUS_SHA1 = 1u << 27,
    DD_F_OBUF = 1u << 28,
    DD_F_COUNT = 1u << 29,
    DD_F_STOP = 1u << 30,
};

inline constexpr int32_t DD_DEFAULT_BS = 2097152;
inline constexpr uint32_t DD_DEFAULT_FLAGS = DD_F_IIMAGE | DD_F_OIMAGE;  // 0x440000

struct dd_opt {
    int32_t mode = DD_MODE_COPY;
    uint32_t flags = DD_DEFAULT_FLAGS;
    std::optional<std::string> in;         // `if`; none: the engine reads /dev/stdin
    std::optional<std::string> out;        // `of`; none: the engine writes /dev/stdout
    // `of` given again: more targets of a copy, each receiving the same
    // bytes from one read of the source.
    std::vector<std::string> more_out;
    std::optional<std::string> proxy;      // proxy name in qz_proxy.ini
    std::optional<std::string> proxy_url;  // proxy given as a URL
    int64_t count = 0;  // honoured only with DD_F_COUNT
    int64_t seek = 0;
    int64_t skip = 0;
    int32_t ibs = DD_DEFAULT_BS;
    int32_t obs = DD_DEFAULT_BS;
    int32_t mbs = 0;
    int32_t bs_count = 0;
    int32_t bad_retry_count = 0;
    int32_t bad_skip_sectors = 0;
    char bad_fill_str[33] = {};
    int32_t retry_mode = 1;  // 1: until a time limit; 2: a fixed number of times
    int32_t retry_delay_seconds = 5;
    int32_t retry_timeout_minutes = 1;
    int32_t retry_open = 0;
    uint8_t disable_os_hibernate = 1;
    uint8_t disable_pack_transport = 0;
    int64_t cool_down_work_ms = 0;
    int64_t cool_down_rest_ms = 0;
    int32_t clear_fill = 0;  // 0x00..0xFF fill byte, 0x100 random
    int32_t hash_algos = 0;
    int32_t bcount_kind = 0;
    int32_t diff_unit = 0;
    int32_t diff_max_count = 0;
    int64_t thread_stack_size = 0;
    // status=json: progress and summary as JSON lines on standard error
    // (the status bits are all taken, so it has a field of its own).
    bool status_json = false;
    // hash_log=FILE: the run's digests also go to FILE in the format of
    // md5sum and its kin.
    std::optional<std::string> hash_log;
    // map=FILE: a copy keeps a rescue map (GNU ddrescue's mapfile) in FILE,
    // reads in ddrescue's passes and continues from the map when it exists.
    std::optional<std::string> map;
    int32_t map_interval = 30;  // seconds between saves of the map
    int32_t retry_passes = 0;   // passes over the bad sectors after scraping
    // hash_window=SIZE: also one digest per SIZE bytes of input (0: none).
    int64_t hash_window = 0;
    // split=SIZE: the target is written as pieces NAME.000, NAME.001, ...
    // of SIZE bytes (0: one file).
    int64_t split = 0;
    // log=FILE: the plain-text acquisition record, appended to FILE.
    std::optional<std::string> log;
    // The operands as given (secrets masked), for the acquisition record.
    std::string command_line;
};
