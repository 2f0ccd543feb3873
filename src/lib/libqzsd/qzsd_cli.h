// Client of the remote file service: one context (`qzsd_cli_ctx`) is one
// logged-in connection to a qzsd server, named by a "qzp://" (TCP) or
// "qzps://" (TLS) URL; files opened through it are `qzsd_file` handles.
//
// Every exchange is one request frame and one response frame
// (qzsd_proto.h). Positioned reads and writes of one call keep a few
// requests in flight; their replies come in order and are all read before
// the call returns, so between calls no reply is outstanding. Every public operation
// writes the outcome of its last exchange into the caller's error record
// given at connect (status code and message) and answers -1 (null for opens)
// on failure.
//
// Ownership: the caller owns the context (destroying it closes the
// connection without telling the server; qzsd_cli_exit says goodbye first).
// The context owns its file handles; qzsd_cli_close releases one, and the
// context releases those still open.
//
// Threads: a context and its files are used by one thread at a time; two
// contexts share nothing. The abort ops given at connect may be set from
// any thread (net.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libnet/net.h"
#include "libpack/zcomp.h"
#include "libpal/comm/comm.h"
#include "libpal/vfile/drv_info.h"
#include "libqzsd/qzsd_proto.h"

// Transport results of one exchange.
enum : int {
    CLI_OK = 0,
    CLI_NET_ERROR = 1,
    CLI_NET_DATA_ERROR = 2,
    CLI_TIMEOUT_ERROR = 3,
    CLI_SRV_ERROR = 4,
    CLI_MEMORY_ERROR = 5,
    CLI_USER_STOP_ERROR = 6,
    CLI_UNPACK_DATA_ERROR = 7,
    CLI_DATA_LEN_ERROR = 8,
    CLI_NOT_SUPPORTED = 10,
};
const char* qzsd_cli_result_text(int result);

// Status code and message of a refusal for an old server.
inline constexpr int QZSD_ERR_OLD_SERVER = -12;
inline constexpr const char* QZSD_MSG_OLD_SERVER = "not supported, please upgrade qzsd to the latest version";

struct qzsd_cli_ctx;

struct qzsd_file {
    uint32_t kind = 1;
    qzsd_cli_ctx* ctx = nullptr;
    std::string path;
    int32_t flags = 0;
    int64_t fd = 0;    // the server's handle
    int64_t pos = 0;   // the handle's idea of the server position
    bool rto_pending = false;  // Windows servers: per-file time-outs not yet set
    bool wto_pending = false;
};

// What the server can do. Each feature came with a server version; the
// client learns the set once, from the version the server presents
// (qzsd_features), and asks for a feature by its bit.
enum qzsd_feature : uint32_t {
    QZSD_FEAT_FILL = 1u << 0,            // 1.5.2: fill writes (QZSD_CMD_PWRITEX)
    QZSD_FEAT_LONG_STAT = 1u << 1,       // 1.5.3: long stat replies, the newer listing commands
    QZSD_FEAT_HASH = 1u << 2,            // 1.5.9: hash jobs on the server
    QZSD_FEAT_JOB_CALLS = 1u << 3,       // 1.6.2: fills through control calls, byte counts on the server
    QZSD_FEAT_HASH_ALGOS = 1u << 4,      // 1.6.3: the server's algorithm set, algorithms from 0x400 on
    QZSD_FEAT_POSITIONED = 1u << 5,      // 1.6.4: reads and writes that carry their offset
    QZSD_FEAT_SHADOW_OPEN = 1u << 6,     // 1.6.7: open flag 0x10000 (shadow copy)
    QZSD_FEAT_HASH_BLOCKS = 1u << 7,     // 1.6.8: the hash job's per-block result
    QZSD_FEAT_OPEN_0X100000 = 1u << 8,   // 1.8.2: open flag 0x100000; told to the block layer as "a file"
    QZSD_FEAT_LISTING_FLAGS = 1u << 9,   // 1.8.5: directory listings with a flag
    QZSD_FEAT_WINDOWS = 1u << 10,        // the platform is "windows": per-file time-outs before the first transfer
};

// The features of a server presenting version `version` (qzsd_version_num)
// on the platform named `platform`.
uint32_t qzsd_features(uint64_t version, std::string_view platform);

struct qzsd_cli_ctx {
    uint32_t kind = 0;
    net_conn net;
    uint8_t srv_proto = 0;  // frame byte 2 of the first response
    std::string url;        // rebuilt connect URL
    std::string host;
    int port = 0;
    int read_timeout_ms = 0;
    int write_timeout_ms = 0;
    vperror* errp = nullptr;
    std::string user;
    std::string passwd;  // secret: never logged
    int32_t os_type = 0;
    int32_t last_srv_err = 0;
    std::string last_srv_msg;
    msgbuf req;
    std::vector<uint8_t> resp;  // root attribute of the last response
    int32_t block_size = 0;  // transfer block size; 0 until the first transfer measures it
    net_rtt_probe rtt;       // the round trip behind block_size
    zcomp pack;  // the agreed transfer compressor; its name is the pack name
    std::string server_version;
    std::string log_file;
    uint64_t version = 0;   // qzsd_version_num(server_version)
    uint32_t features = 0;  // qzsd_feature bits
    std::vector<std::unique_ptr<qzsd_file>> files;

    qzsd_cli_ctx() = default;
    qzsd_cli_ctx(const qzsd_cli_ctx&) = delete;
    qzsd_cli_ctx& operator=(const qzsd_cli_ctx&) = delete;
    ~qzsd_cli_ctx();

    [[nodiscard]] bool has(qzsd_feature f) const { return (features & f) != 0; }
};
using qzsd_cli_ptr = std::unique_ptr<qzsd_cli_ctx>;

// Library set-up (TLS), once per process; later calls do nothing.
[[nodiscard]] int qzsd_cli_init();
void qzsd_cli_cleanup();

// Connects, logs in (when `login`), agrees on the transfer compressor, reads
// the server information. The round trip that fixes the transfer block size
// is measured by pings between the reads and writes, the first before the
// first of them. errp must not be null.
[[nodiscard]] qzsd_cli_ptr qzsd_cli_connect(std::string_view url, const net_abort_ops* abort_ops, bool login,
                                            vperror* errp);
// Closes the files (telling the server when `send`), sends the exit request
// and destroys the context. The exit request's transport result.
[[nodiscard]] int qzsd_cli_exit(qzsd_cli_ptr ctx, bool send = true);

// Fills the context's error record from a transport result.
void qzsd_cli_set_last_error(qzsd_cli_ctx* ctx, int result);

// ---- One exchange (for the operations and tests) ---------------------------

// Sends ctx->req as command cmd. Write errors surface on the next receive.
[[nodiscard]] int qzsd_send_request(qzsd_cli_ctx* ctx, uint8_t cmd);
// Reads one response into ctx->resp.
[[nodiscard]] int client_recv_response(qzsd_cli_ctx* ctx);
// Receives one response and parses it against the reply policy (whose first
// two entries are "errno" and "errno_str"), applying the reply rule: a
// non-zero errno is CLI_SRV_ERROR with the server's text kept.
[[nodiscard]] int qzsd_reply(qzsd_cli_ctx* ctx, uint8_t cmd, const attr_policy* policy, int n, const uint8_t** slots);
// Send, then qzsd_reply.
[[nodiscard]] int qzsd_exchange(qzsd_cli_ctx* ctx, uint8_t cmd, const attr_policy* policy, int n, const uint8_t** slots);

// ---- Files ------------------------------------------------------------------

[[nodiscard]] qzsd_file* qzsd_cli_open(qzsd_cli_ctx* ctx, std::string_view path, int32_t flags);
int qzsd_cli_close(qzsd_file* f);
// Offset -1: at the handle's position.
[[nodiscard]] int64_t qzsd_cli_pread(qzsd_file* f, void* buf, size_t len, int64_t off);
[[nodiscard]] int64_t qzsd_cli_pwrite(qzsd_file* f, const void* buf, size_t len, int64_t off);
// Compressed pass-through: one block of the agreed compressor crosses the
// wire as it is, in one request (no split into the context's block size).
// preadz reads `len` plain bytes' worth: buf must hold 2 * len bytes and
// receives the compressed block, *zlen its length; the answer is the plain
// length. pwritez sends the compressed block buf[0, zlen) whose plain length
// is len; the answer is the plain bytes written. An explicit offset becomes
// the handle's position; the transfer does not advance it. Blocks above QZSD_MAX_PASS_BLOCK are refused (-2).
inline constexpr size_t QZSD_MAX_PASS_BLOCK = 4 << 20;  // plain bytes of one pass-through block: its
                                                      // compressed form stays far below the frame limit
[[nodiscard]] int64_t qzsd_cli_preadz(qzsd_file* f, void* buf, size_t len, int32_t* zlen, int64_t off);
[[nodiscard]] int64_t qzsd_cli_pwritez(qzsd_file* f, const void* buf, size_t len, int32_t zlen, int64_t off);
// Server-side fill write of `len` bytes at `off` with the pattern set up by
// QZSD_IOCTL2_PWRITEX_INIT (servers from 1.6.2), or, for servers from 1.5.2
// to 1.6.1, by QZSD_CMD_PWRITEX with `tag` as the fill value (0..255 a byte,
// 256 random bytes). The bytes written, or -1; an older server is refused
// with QZSD_ERR_OLD_SERVER.
[[nodiscard]] int64_t qzsd_cli_pwritex(qzsd_file* f, int32_t tag, uint32_t len, int64_t off);
[[nodiscard]] int64_t qzsd_cli_lseek(qzsd_file* f, int64_t off, int whence);
[[nodiscard]] int qzsd_cli_get_info(qzsd_file* f, drv_info* info);
[[nodiscard]] int64_t qzsd_cli_size(qzsd_file* f);
[[nodiscard]] int64_t qzsd_cli_tell(qzsd_file* f);
[[nodiscard]] int qzsd_cli_fsync(qzsd_file* f);
[[nodiscard]] int qzsd_cli_set_size(qzsd_file* f, int64_t size);
// ---- File status, times and ranges ---------------------------------------------

// An open file's status (QZSD_CMD_FSTAT, or QZSD_CMD_FSTAT_V1 for servers
// before 1.5.3, whose short reply leaves the nanoseconds and the fields
// after them 0). Times are seconds since the epoch; "create" is what the
// server's platform keeps as such (a POSIX server: the status change).
struct qzsd_stat {
    int32_t type = 0;         // the information reply's kinds (DRV_INFO_*)
    int32_t attrib_mode = 0;  // permission bits
    int32_t uid = 0, gid = 0;
    int64_t len = 0;
    int64_t time_access = 0, time_write = 0, time_create = 0;
    int32_t time_access_ns = 0, time_write_ns = 0, time_create_ns = 0;
    int64_t nlink = 0, dev = 0, rdev = 0, ino = 0, blksize = 0, blocks = 0;
};
[[nodiscard]] qz_status qzsd_cli_fstat(qzsd_file* f, qzsd_stat* st);

// Sets an open file's times (QZSD_CMD_SET_TIMES with the nanoseconds, or
// QZSD_CMD_SET_TIMES_V1 in whole seconds for servers before 1.5.3).
struct qzsd_times {
    int64_t access = 0;
    int32_t access_ns = 0;
    int64_t write = 0;
    int32_t write_ns = 0;
    int64_t create = 0;
    int32_t create_ns = 0;
};
[[nodiscard]] qz_status qzsd_cli_set_times(qzsd_file* f, const qzsd_times& t);

// A range operation of the server's platform on an open file
// (QZSD_CMD_FD_RANGE); what `type` asks for is the server's to say.
[[nodiscard]] qz_status qzsd_cli_fd_range(qzsd_file* f, uint32_t type, int64_t off, int64_t len);

// ---- The last failure ----------------------------------------------------------

// The class of the last error the server answered: 0 none, 1 a media error
// (a POSIX server's EIO; a Windows server's data error or I/O device error),
// 2 a file or device that has gone (ENXIO; file not found, device does not
// exist), 3 anything else. Sends nothing.
[[nodiscard]] int qzsd_cli_error_class(const qzsd_cli_ctx* ctx);
// The message and the status code of the context's error record; for a
// null context "invalid handle" and QZSD_BAD_HANDLE.
inline constexpr int QZSD_BAD_HANDLE = -1;
[[nodiscard]] const char* qzsd_cli_strerror(const qzsd_cli_ctx* ctx);
[[nodiscard]] int qzsd_cli_errno(const qzsd_cli_ctx* ctx);

// QZSD_CMD_IOCTL on the file (null: the context, server handle 0) with a
// text argument.
[[nodiscard]] int qzsd_cli_ioctl_text(qzsd_cli_ctx* ctx, int64_t fd, int32_t code, std::string_view arg);
// QZSD_CMD_IOCTL2: the result is copied into res (at most its size); the
// count copied, or -1.
[[nodiscard]] int64_t qzsd_cli_ioctl2(qzsd_file* f, int32_t code, std::span<const uint8_t> arg,
                                      std::span<uint8_t> res);
