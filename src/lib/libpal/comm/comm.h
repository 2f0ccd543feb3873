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
