// Inside the virtual file layer: the handle and the driver record.
//
// Only the layer's own files include this. The layer checks the handle and
// the buffer once (vfile.cc) before it calls a driver operation, so the
// operations never see a null handle or a null buffer.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "libpal/memory/memory_random.h"
#include "libpal/vfile/vfile.h"

// One record of operations per kind of file, defined once in the driver's
// file. A null operation makes the corresponding call fail with -1 and
// errno ENOTSUP (a null close makes close a no-op).
struct os_file_drv {
    const char* name;
    // Opens path (already normalised) with the layer's flags; 0 or -1.
    int (*open)(os_file* f, const char* path, uint32_t flags);
    // 0 or -1; the layer releases the handle afterwards in either case.
    int (*close)(os_file* f);
    ssize_t (*read)(os_file* f, void* buf, size_t len);
    ssize_t (*write)(os_file* f, const void* buf, size_t len);
    ssize_t (*pread)(os_file* f, void* buf, size_t len, int64_t off);
    ssize_t (*pwrite)(os_file* f, const void* buf, size_t len, int64_t off);
    // Null vector operations fall back to one scalar call per segment.
    ssize_t (*readv)(os_file* f, const struct iovec* iov, int cnt);
    ssize_t (*writev)(os_file* f, const struct iovec* iov, int cnt);
    ssize_t (*preadv)(os_file* f, const struct iovec* iov, int cnt, int64_t off);
    ssize_t (*pwritev)(os_file* f, const struct iovec* iov, int cnt, int64_t off);
    int (*sync)(os_file* f);
    int (*truncate)(os_file* f, int64_t len);
    int64_t (*seek)(os_file* f, int64_t off, int whence);
    int64_t (*offset)(os_file* f);
    int64_t (*size)(os_file* f);
    int (*ioctl)(os_file* f, int code, void* arg, size_t len);
};

// A stream: a descriptor that cannot seek (pipe, FIFO, socket, terminal,
// tape). The layer turns positional transfers on it into sequential ones:
// a read at a later offset reads and drops the bytes before it, a read
// behind the stream's position or a write anywhere but at it fails with
// ESPIPE (the bytes are gone, or cannot be placed), and a read fills its
// buffer unless the stream ends, so that a short read means the end, as on
// a file.
//
// There is one record per stream and direction for the whole process, never
// freed: a handle opened again on the same stream (the copy engine reopens
// both sides after a failure; /dev/fd/0 is standard input once more) carries
// on at the stream's real position instead of at 0.
struct os_stream {
    std::mutex mu;    // held for a whole transfer
    int64_t pos = 0;  // guarded by mu: bytes read from (or written to) the stream so far
    bool output = false;  // the writing direction; fixed at creation
};

// The record of the stream behind fd (output: the writing direction), or
// null when fd can seek.
os_stream* os_stream_of(int fd, bool output);

// Transfers on a handle with a stream, through the driver's read and write
// (which must exist; the layer checks). Same answers as the handle calls.
ssize_t os_stream_read(os_file* f, void* buf, size_t len);
ssize_t os_stream_write(os_file* f, const void* buf, size_t len);
ssize_t os_stream_pread(os_file* f, void* buf, size_t len, int64_t off);
ssize_t os_stream_pwrite(os_file* f, const void* buf, size_t len, int64_t off);
[[nodiscard]] int64_t os_stream_offset(os_file* f);

struct os_file {
    const os_file_drv* drv = nullptr;
    int fd = -1;  // the driver's own handle: a descriptor, or -1 for pseudo devices
    std::string path;  // as opened, after normalisation
    // Sparse mode: the end of the highest byte range written (skipped zero
    // pieces included) and the size the file had right after open.
    int64_t written_end = 0;
    int64_t open_size = 0;
    bool sparse = false;
    bool not_truncated = false;
    bool delete_on_close = false;
    // Set by the driver's open when the descriptor cannot seek; the layer
    // then does every transfer through the driver's read and write.
    os_stream* stream = nullptr;
    // Readable once a stop is requested (os_file_open_stop; -1: none). Set
    // before the driver's open, which may wait for a peer itself. With it a
    // stream's descriptor is non-blocking where the driver could make it
    // so, and the layer waits for it and the stop together.
    int stop_fd = -1;
    // Standard-output drivers: fd is a descriptor of their own (a second
    // opening of the stream, non-blocking), closed with the handle.
    bool std_own_fd = false;
    // Standard-stream drivers: replaceable transfer procedures, and where
    // the data of a seekable descriptor starts (offsets count from there).
    os_std_read_proc std_read = nullptr;
    os_std_write_proc std_write = nullptr;
    int64_t std_base = 0;
    int last_errno = 0;  // errno of the last failing operation (control code 1)
    // The random device's stream, seeded from the system at its open; two
    // opens never give the same bytes.
    memory_random_gen random{1};
};

extern const os_file_drv os_file_drv_local;
extern const os_file_drv os_file_drv_stdin;
extern const os_file_drv os_file_drv_stdout;
extern const os_file_drv os_file_drv_stderr;
extern const os_file_drv os_file_drv_null;
extern const os_file_drv os_file_drv_zero;
extern const os_file_drv os_file_drv_random;

// Standard-stream drivers: points the handle at fd, with its stream record
// or, for a seekable descriptor, the offset its data starts at.
void os_std_attach(os_file* f, int fd);

// Opens path with the given driver (path normalised unless flags ask not to)
// and the stop descriptor (-1: none).
os_file* os_file_open_drv(const os_file_drv* drv, const char* path, uint32_t flags, int stop_fd = -1);

// Stream transfers and seeks (vfile_stream.cc).
[[nodiscard]] int64_t os_stream_seek(os_file* f, int64_t off, int whence);
// Waits until the handle's descriptor is ready for `events`, or fails with
// ECANCELED once its stop descriptor is readable. True at once without a
// stop descriptor (the transfer then blocks by itself).
[[nodiscard]] bool os_stream_wait(os_file* f, short events);

// Creates every missing directory of path (like mkdir -p); 0 or -1.
[[nodiscard]] int os_mkdirs(const std::string& path);
// The directory part of path ("." when there is none).
std::string os_path_dir(const std::string& path);
