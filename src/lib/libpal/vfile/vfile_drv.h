// Inside the virtual file layer: the handle and the driver record.
//
// Only the layer's own files include this. The layer checks the handle and
// the buffer once (vfile.cc) before it calls a driver operation, so the
// operations never see a null handle or a null buffer.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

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
    // Standard-stream drivers: replaceable transfer procedures.
    os_std_read_proc std_read = nullptr;
    os_std_write_proc std_write = nullptr;
    int last_errno = 0;  // errno of the last failing operation (control code 1)
};

extern const os_file_drv os_file_drv_local;
extern const os_file_drv os_file_drv_stdin;
extern const os_file_drv os_file_drv_stdout;
extern const os_file_drv os_file_drv_stderr;
extern const os_file_drv os_file_drv_null;
extern const os_file_drv os_file_drv_zero;
extern const os_file_drv os_file_drv_random;

// Opens path with the given driver (path normalised unless flags ask not to).
os_file* os_file_open_drv(const os_file_drv* drv, const char* path, uint32_t flags);

// Creates every missing directory of path (like mkdir -p); 0 or -1.
int os_mkdirs(const std::string& path);
// The directory part of path ("." when there is none).
std::string os_path_dir(const std::string& path);
