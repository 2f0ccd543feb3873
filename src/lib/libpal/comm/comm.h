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
#include <new>
#include <utility>

#include "libpal/os/errno_text.h"

// Every status code of the table, by name (status_table.inc: name, number,
// fixed message). The numbers are part of the interface: files, logs and
// peers see them, so a code keeps its number for ever. All are negative but
// the success 0 and one warning (203).
enum qz_code : int32_t {
#define QZ_STATUS(name, value, message) name = value,
#include "libpal/comm/status_table.inc"
#undef QZ_STATUS
};

inline constexpr std::size_t VPERROR_MSG_SIZE = 4096;

struct vperror {
    const char* file = nullptr;      // static text: source file of the failure
    const char* function = nullptr;  // static text: function that recorded it
    uint32_t line = 0;
    int32_t code = 0;
    char message[VPERROR_MSG_SIZE] = {};  // always NUL-terminated
};

// The result of an operation that succeeds or fails with a status code, and
// where the details of a failure are: the error record the callee filled
// (its message says more than the table's text), or nowhere but the code.
// A value type: copy it freely; the record it points to belongs to the
// caller that passed it and must outlive the status. Results may not be
// dropped; a caller that means to ignore one says so with (void).
class [[nodiscard]] qz_status {
public:
    constexpr qz_status() noexcept = default;  // success
    constexpr qz_status(qz_code code) noexcept : code_(code) {}
    constexpr qz_status(qz_code code, const vperror* details) noexcept : code_(code), details_(details) {}

    // The failure recorded in `e` (its code; QZ_ERR_FAIL when it holds none).
    static qz_status recorded(const vperror& e) noexcept {
        return {e.code < 0 ? static_cast<qz_code>(e.code) : QZ_ERR_FAIL, &e};
    }
    // A status number that came from outside (a peer's answer, a stored
    // record, a library that answers numbers), kept as it is, named or not.
    static constexpr qz_status from_number(int32_t number) noexcept { return {static_cast<qz_code>(number)}; }

    constexpr bool ok() const noexcept { return code_ == QZ_OK; }
    constexpr bool failed() const noexcept { return code_ < 0; }
    constexpr qz_code code() const noexcept { return code_; }
    // The number that files, logs and peers see.
    constexpr int32_t number() const noexcept { return code_; }
    // The record holding the message, or null.
    constexpr const vperror* details() const noexcept { return details_; }
    // What to show: the record's message, or the code's table message.
    const char* text() const noexcept;

    friend constexpr bool operator==(qz_status a, qz_code b) noexcept { return a.code_ == b; }

private:
    qz_code code_ = QZ_OK;
    const vperror* details_ = nullptr;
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

// Operating-system error number -> status code (QZ_ERR_UNKNOWN_HOST_ERROR
// for a number without a row), and back.
qz_code os_verr_get(int os_errno);
int verr_2_posix(int code);
// errno := verr_2_posix(code)
void verr_set_errno(int code);


// Records a failure at the calling place.
#define VPERROR_SET(errp, code, ...) vperror_set((errp), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
// Records a failure at the calling place and answers it as a status that
// points to the record: `return QZ_FAIL(errp, QZ_ERR_PARAM, "bad [%s]", s);`.
#define QZ_FAIL(errp, code, ...) \
    (vperror_set((errp), __FILE__, __LINE__, __func__, (code), __VA_ARGS__), qz_status((code), (errp)))
// Records the current errno: its status code and the system's text.
#define VPERROR_SET_ERRNO(errp)                                                                  \
    do {                                                                                         \
        int vperror_saved_errno_ = errno;                                                        \
        vperror_set((errp), __FILE__, __LINE__, __func__, os_verr_get(vperror_saved_errno_), "%s", \
                    os_errno_str(vperror_saved_errno_));                                         \
    } while (0)

// Allocation failure is handled in one way: an allocation whose size may
// fail (one that comes from an operand, a peer or a file, or a large
// buffer) runs inside qz_alloc, which turns std::bad_alloc into
// QZ_ERR_NOMEM recorded in errp, naming what could not be allocated.
// Anywhere else an allocation failure ends the process.
//   if (auto st = qz_alloc(errp, "the block buffer", [&] { buf.resize(n); }); st.failed()) return st;
template <class F>
qz_status qz_alloc(vperror* errp, const char* what, F&& allocate) noexcept {
    try {
        std::forward<F>(allocate)();
        return {};
    } catch (const std::bad_alloc&) {
        return QZ_FAIL(errp, QZ_ERR_NOMEM, "cannot allocate %s", what);
    }
}
