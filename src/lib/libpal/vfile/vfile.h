// The virtual file layer: one handle type for files and file-like objects.
//
// os_file: a handle opened by path and flags. The path chooses a driver:
// local files and devices ("file"), the standard streams ("stdin",
// "stdout", "stderr" for /dev/stdin, /dev/stdout, /dev/stderr) and three
// built-in pseudo devices ("null", "zero", "random" for /dev/null,
// /dev/zero, /dev/random; the system's devices of those names are never
// opened). Every call answers -1 (or null, or false) on failure and leaves
// errno set; callers convert it with os_verr_get or os_file_last_vperror.
// The caller owns the handle and releases it with os_file_close. A handle
// is used by one thread at a time.
//
// qzfile: a buffered stream on top of an os_file, with fopen-like modes.
// Every stream operation takes the stream's own lock, so one stream (a log
// file, say) may be shared by several threads. The caller owns the stream
// and releases it with qzfile_close.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libpal/comm/comm.h"
#include "libpal/vfile/drv_info.h"

struct os_file;
struct os_file_drv;

// Open flags of os_file_open.
enum : uint32_t {
    OS_FILE_RDONLY = 0x1,
    OS_FILE_WRONLY = 0x2,
    OS_FILE_RDWR = 0x4,
    OS_FILE_CREAT = 0x8,  // create when missing (mode 0644, missing parents too)
    OS_FILE_APPEND = 0x10,
    OS_FILE_TRUNC = 0x20,
    OS_FILE_DIRECT = 0x40,
    OS_FILE_SYNC = 0x800,
    OS_FILE_VSS = 0x10000,       // no effect on this platform
    OS_FILE_SPARSE = 0x20000,    // all-zero 64 KiB pieces become holes (see os_file_pwrit)
    OS_FILE_XATTR = 0x80000,     // not supported here: open fails with ENOTSUP
    OS_FILE_RAW_PATH = 0x200000,  // use the path unchanged, without normalisation
};

// Control codes of os_file_ioctl (local driver).
enum : int {
    OS_FILE_GET_INFO = 0,            // arg: drv_info*
    OS_FILE_GET_LAST_ERR = 1,        // arg: int*  (0 none, 1 I/O error, 2 no such device, 3 other)
    OS_FILE_GET_STAT = 2,            // arg: struct stat*
    OS_FILE_GET_SPARSE_RANGES = 3,   // not implemented, fails
    OS_FILE_SET_SPARSE = 4,          // arg: none
    OS_FILE_PWRITE = 5,              // arg: os_file_pwrite_rec*; answers the byte count
    OS_FILE_SET_TIMES = 6,           // arg: struct timespec[2] {access, modification}
    OS_FILE_LOCK = 7,                // arg: os_file_lock_rec*
    OS_FILE_SET_READ_TIMEOUT = 8,    // arg: int* milliseconds
    OS_FILE_SET_WRITE_TIMEOUT = 9,   // arg: int* milliseconds
    OS_FILE_IOCTL_10 = 10,           // not supported on this platform (EPERM)
    OS_FILE_IOCTL_11 = 11,           // not supported on this platform (EPERM)
    OS_FILE_CHMOD = 12,              // arg: uint32_t* mode
    OS_FILE_CHOWN = 13,              // arg: os_file_owner_rec*
};

struct os_file_pwrite_rec {
    const void* buf = nullptr;
    size_t len = 0;
    int64_t off = 0;
};

// Advisory byte-range lock; len 0 means "to the end of the file".
struct os_file_lock_rec {
    int type = 0;       // F_RDLCK, F_WRLCK or F_UNLCK
    bool wait = false;  // block until the lock is granted
    int64_t start = 0;
    int64_t len = 0;
};

struct os_file_owner_rec {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Replacement transfer procedures of the standard-stream drivers.
using os_std_read_proc = ssize_t (*)(int fd, void* buf, size_t len);
using os_std_write_proc = ssize_t (*)(int fd, const void* buf, size_t len);

[[nodiscard]] os_file* os_file_open(const char* path, uint32_t flags);
// As os_file_open, with a stop descriptor (os_stop_event::fd(), kept open
// by the caller for as long as the handle exists; -1 for none). Every wait
// of the handle for a peer ends with ECANCELED once it is readable: the
// open of a FIFO waiting for its other end, and each transfer on a stream
// (pipe, FIFO, terminal) waiting for data or for room. Without one those
// waits block for as long as the peer keeps still.
[[nodiscard]] os_file* os_file_open_stop(const char* path, uint32_t flags, int stop_fd);
// Releases the handle in every case; false when the system's close (or the
// final sparse cut and flush) failed.
bool os_file_close(os_file* f);

[[nodiscard]] int64_t os_file_read(os_file* f, void* buf, size_t len);
[[nodiscard]] int64_t os_file_write(os_file* f, const void* buf, size_t len);
[[nodiscard]] int64_t os_file_pread(os_file* f, void* buf, size_t len, int64_t off);
[[nodiscard]] int64_t os_file_pwrit(os_file* f, const void* buf, size_t len, int64_t off);
[[nodiscard]] int64_t os_file_readv(os_file* f, const struct iovec* iov, int cnt);
[[nodiscard]] int64_t os_file_writv(os_file* f, const struct iovec* iov, int cnt);
[[nodiscard]] int64_t os_file_preadv(os_file* f, const struct iovec* iov, int cnt, int64_t off);
[[nodiscard]] int64_t os_file_pwritv(os_file* f, const struct iovec* iov, int cnt, int64_t off);

[[nodiscard]] int os_file_fsync(os_file* f);
int os_file_ftruncate(os_file* f, int64_t len);
// whence: SEEK_SET, SEEK_CUR, SEEK_END; answers the new position. On a
// stream only SEEK_SET at or after its position works: the bytes before the
// offset are read and dropped, and the answer is the position reached,
// short of the offset when the stream ended first; an offset behind the
// position fails with ESPIPE (those bytes are gone).
[[nodiscard]] int64_t os_file_seek(os_file* f, int64_t off, int whence);
int64_t os_file_offset(os_file* f);
[[nodiscard]] int64_t os_file_size(os_file* f);
int os_file_ioctl(os_file* f, int code, void* arg, size_t len);

// Fills the record from errno (status code and the system's text).
void os_file_last_vperror(os_file* f, vperror* errp);

// Time-outs in milliseconds, clamped to 1000..600000 with a warn line.
[[nodiscard]] int os_file_read_timeout(os_file* f, int ms);
int os_file_write_timeout(os_file* f, int ms);
// code: OS_FILE_SET_READ_TIMEOUT or OS_FILE_SET_WRITE_TIMEOUT.
[[nodiscard]] int os_file_read_write_timeout(os_file* f, int ms, int code);

// Only for handles of the standard-stream drivers: replaces the descriptor
// and, when not null, the transfer procedures. 0 or -1.
[[nodiscard]] int os_file_set_std_fd_proc(os_file* f, int fd, os_std_read_proc rd, os_std_write_proc wr);

// Creates the missing folders above path (normalised as os_file_open does,
// unless flags has OS_FILE_RAW_PATH) and appends each one created to
// `created`, outermost first. 0, or -1 when one could not be created
// (errno set; those before it stay).
[[nodiscard]] int os_file_make_parents(const char* path, uint32_t flags, std::vector<std::string>& created);

// 1 for an existing non-directory, 0 for a directory, -1 when missing.
[[nodiscard]] int os_file_exists(const char* path);

// "rw" -> 0x4, "readonly" -> 0x1 (the later wins), "direct", "sync", "vss";
// words separated by ',', '.' or '-'; unknown words are logged and ignored.
uint32_t os_sflag2pf(const char* text);

// A built-in driver by name ("file", "stdin", "stdout", "stderr", "null",
// "zero", "random"), for qzfile_open; null when there is none.
const os_file_drv* os_file_drv_find(const char* name);
// The driver's name ("file", "null", ...) and the path as opened.
const char* os_file_drv_name(const os_file* f);
const char* os_file_path(const os_file* f);

// The process's standard streams, opened once through their drivers; owned
// by the platform layer (never close them).
os_file* os_file_stdin();
os_file* os_file_stdout();
os_file* os_file_stderr();

// Whole-file helpers.
// Reads the whole file into out (replacing its contents); with nul_term a
// NUL byte follows the data (not counted). Answers the data length or -1.
[[nodiscard]] int64_t os_file_read_all(const char* path, std::vector<char>& out, bool nul_term);
// Writes data to path, replacing it and creating missing parent directories.
// text selects mode "w" rather than "wb" (the same on this platform). 0 or -1.
[[nodiscard]] int os_file_write_all(const char* path, std::span<const char> data, bool text);
// Copies src to dst; when dst is a directory, to dst/<base name of src>. 0 or -1.
[[nodiscard]] int os_file_copy(const char* src, const char* dst);

// ---- Buffered streams ----

struct qzfile;

// Share values of qzfile_open (no effect on this platform).
enum : int {
    QZ_SH_DENYRW = 16,
    QZ_SH_DENYWR = 32,
    QZ_SH_DENYRD = 48,
    QZ_SH_DENYNO = 64,
    QZ_SH_SECURE = 128,
};

inline constexpr uint32_t VFILE_MAGIC = 0x4C494656u;  // "VFIL" read as a little-endian u32

// mode: "r" (read), "w" (write, truncate, create), "a" (append, create),
// "+" read-write, "b"/"t" binary/text. drv null: chosen by the path.
// Null on failure with errno set (EINVAL for a bad mode or share value).
[[nodiscard]] qzfile* qzfile_open(const char* path, const char* mode, int share = QZ_SH_DENYNO,
                                  const os_file_drv* drv = nullptr);
// Flushes, closes and frees. 0, or -1 when the flush or the close failed.
[[nodiscard]] int qzfile_close(qzfile* f);
// Byte count, 0 at the end, -1 on failure.
[[nodiscard]] int64_t qzfile_read(qzfile* f, void* buf, size_t len);
int64_t qzfile_write(qzfile* f, const void* buf, size_t len);
// One line including its '\n', NUL-terminated in buf (at most size-1
// bytes); null at the end or on failure.
char* qzfile_gets(qzfile* f, char* buf, int size);
[[nodiscard]] int qzfile_flush(qzfile* f);
int qzfile_seek(qzfile* f, int64_t off, int whence);
[[nodiscard]] int64_t qzfile_tell(qzfile* f);
// Size of the file including buffered, unwritten data; -1 on failure.
[[nodiscard]] int64_t qzfile_size(qzfile* f);
int qzfile_error(qzfile* f);
[[nodiscard]] int qzfile_eof(qzfile* f);
// The underlying handle; owned by the stream.
os_file* qzfile_os_file(qzfile* f);

// The process-wide buffer size of streams opened from now on.
void qzfile_set_rw_bsize(int bs);
[[nodiscard]] int qzfile_get_rw_bsize();

// The standard streams as streams ("r" for input, "w" for output and error);
// owned by the platform layer.
qzfile* qzfile_stdin();
qzfile* qzfile_stdout();
qzfile* qzfile_stderr();
