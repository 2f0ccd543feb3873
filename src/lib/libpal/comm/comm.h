// Status codes and the error record.
//
// Every library reports failures as a signed 32-bit status code from one
// fixed table (0 success, negative failure, one positive entry: 203) and
// fills an error record (`vperror`) that carries the code, the place where
// the failure was found and a message. The record owns no memory; it is
// plain data, copied by value, owned by one context at a time and not
// locked. All functions here are stateless and may be called from any
// thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/os/errno_text.h"

// Named status codes: the ones the code tests or sets by name. Every code
// and its fixed message is in status_table.inc; all are negative but the
// success 0.
enum qz_status : int32_t {
    QZ_OK = 0,
    QZ_ERR_FAIL = -1,              // General failure - DON'T USE THIS!!!.
    QZ_ERR_PARAM = -2,             // Invalid parameter.
    QZ_ERR_MAGIC = -3,             // Invalid magic or cookie.
    QZ_ERR_HANDLE = -4,            // Invalid handle.
    QZ_ERR_NOMEM = -8,             // Memory allocation failed.
    QZ_ERR_NOT_IMPLEMENTED = -12,  // The request function is not implemented.
    QZ_ERR_ABORTED = -14,          // The request was aborted.
    QZ_ERR_CALL_ORDER = -22,       // Incorrect call order.
    QZ_ERR_NOT_SUPPORTED = -37,    // Not supported.
    QZ_ERR_TIMEOUT = -40,          // Timeout.
    QZ_ERR_BUF_SMALL = -41,        // Buffer too small to save result.
    QZ_ERR_RETRY = -52,            // Retry the operation.
    QZ_ERR_PARSE = -53,            // Generic parse error.
    QZ_ERR_CANCELLED = -70,        // The operation was cancelled by the user (copy) or another thread (local ipc).
    QZ_ERR_FILE_NOT_FOUND = -102,  // File not found.
    QZ_ERR_PATH_NOT_FOUND = -103,  // Path not found.
    QZ_ERR_SEEK = -109,            // Trying to seek on device.
    QZ_ERR_EOF = -110,             // Reached the end of the file.
    QZ_ERR_WRITE = -112,           // Generic file write error.
    QZ_ERR_WRITE_PROTECT = -113,   // Write protect error.
    QZ_ERR_FILE_TOO_LARGE = -128,  // Tried to grow a file beyond the limit imposed by the process or the filesystem.
    QZ_ERR_BAD_HEAD = -147,        // Invalid file head data.
    QZ_ERR_BAD_DATA = -148,        // Invalid file baby data.
    QZ_ERR_DISK_FULL = -152,       // Disk is full.
    QZ_ERR_IO = -250,              // Device i/o error.
    QZ_ERR_CRC = -254,             // Device i/o: CRC error.
    QZ_ERR_NO_DEVICE = -258,       // Device i/o: No such device or address.
    QZ_ERR_CONN_DROPPED = -452,    // Network dropped connection on reset.
    QZ_ERR_CONN_REFUSED = -461,    // Connection refused.
};

inline constexpr std::size_t VPERROR_MSG_SIZE = 4096;

struct vperror {
    const char* file = nullptr;      // static text: source file of the failure
    const char* function = nullptr;  // static text: function that recorded it
    uint32_t line = 0;
    int32_t code = 0;
    char message[VPERROR_MSG_SIZE] = {};  // always NUL-terminated
};

// Table message of a status code; never null. An unknown code logs one dbg
// line and yields "Invalid error code".
const char* verr2str(int code);

// Fills the record (no-op when errp is null). A null format leaves an empty
// message; otherwise the formatted text, cut to 4095 characters.
void vperror_set(vperror* errp, const char* file, unsigned line, const char* function, int code,
                 const char* format, ...) __attribute__((format(printf, 6, 7)));
void vperror_vset(vperror* errp, const char* file, unsigned line, const char* function, int code,
                  const char* format, va_list ap) __attribute__((format(printf, 6, 0)));

// Copies every field; nothing happens when dst and src are the same record.
void vperror_copy(vperror* dst, const vperror* src);

// What callers print: the message, or the table message of the code when the
// message is empty.
const char* vperror_text(const vperror* errp);

// Operating-system error number -> status code, and back.
int os_verr_get(int os_errno);
int verr_2_posix(int code);
// errno := verr_2_posix(code)
void verr_set_errno(int code);


// Records a failure at the calling place.
#define VPERROR_SET(errp, code, ...) vperror_set((errp), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
// Records the current errno: its status code and the system's text.
#define VPERROR_SET_ERRNO(errp)                                                                  \
    do {                                                                                         \
        int vperror_saved_errno_ = errno;                                                        \
        vperror_set((errp), __FILE__, __LINE__, __func__, os_verr_get(vperror_saved_errno_), "%s", \
                    os_errno_str(vperror_saved_errno_));                                         \
    } while (0)
