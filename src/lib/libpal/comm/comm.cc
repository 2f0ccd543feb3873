/*
 * Translates between the library's status codes, their message texts and the platform's errno
 * values, and fills, copies and reads error records. Three constant tables drive the translations,
 * each searched from the top, and a value without a row gets a fixed fallback and a log line
 * instead of a failure. Error records are written through one formatting routine; when a record
 * has no message of its own, readers fall back to the table text of its code. The code here
 * changes no shared state of its own, only the caller's record or errno.
 */
#include "libpal/comm/comm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "liblog/log2.h"

namespace {

constexpr const char* kTag = "pal";

// Rows come from expanding QZ_STATUS over status_table.inc; the value argument is dropped here
// because the name already stands for the code.
struct StatusEntry {
    qz_code code;
    const char* message;
};

// The lookup walks this table in order; codes are unique.
constexpr StatusEntry kStatusTable[] = {
#define QZ_STATUS(name, value, message) {name, message},
#include "libpal/comm/status_table.inc"
#undef QZ_STATUS
};
// Adding or removing a row in status_table.inc stops the build here until this count is changed
// with it.
static_assert(std::size(kStatusTable) == 259);

// Row type of both errno tables. The column order is the same in both, but kErrnoToStatus is
// searched by os_errno and kStatusToErrno by code.
struct ErrnoMap {
    int os_errno;
    qz_code code;
};

// Error numbers the platform lacks have no row.
constexpr ErrnoMap kErrnoToStatus[] = {
    {0, QZ_OK},
    {EPERM, QZ_ERR_ACCESS_DENIED}, {EACCES, QZ_ERR_ACCESS_DENIED},
    {ENOENT, QZ_ERR_FILE_NOT_FOUND}, {ENODEV, QZ_ERR_FILE_NOT_FOUND},
    {ESRCH, QZ_ERR_PROCESS_NOT_FOUND}, {ECHILD, QZ_ERR_PROCESS_NOT_FOUND},
    {EINTR, QZ_ERR_INTERRUPTED},
    {EIO, QZ_ERR_IO},
    {ENXIO, QZ_ERR_NO_DEVICE},
    {E2BIG, QZ_ERR_OVERFLOW}, {EOVERFLOW, QZ_ERR_OVERFLOW},
    {ENOEXEC, QZ_ERR_BAD_EXE},
    {EBADF, QZ_ERR_HANDLE},
    {EDEADLK, QZ_ERR_DEADLOCK},
    {ENOMEM, QZ_ERR_NOMEM},
    {EFAULT, QZ_ERR_POINTER},
    {EBUSY, QZ_ERR_BUSY},
    {EEXIST, QZ_ERR_EXISTS},
    {EXDEV, QZ_ERR_CROSS_DEVICE},
    {ENOTDIR, QZ_ERR_PATH_NOT_FOUND},
    {EISDIR, QZ_ERR_IS_A_DIRECTORY},
    {EINVAL, QZ_ERR_PARAM}, {EDOM, QZ_ERR_PARAM}, {ERANGE, QZ_ERR_PARAM},
    {ENFILE, QZ_ERR_TOO_MANY_OPEN_FILES}, {EMFILE, QZ_ERR_TOO_MANY_OPEN_FILES},
    {ENOTTY, QZ_ERR_FUNCTION},
    {ETXTBSY, QZ_ERR_SHARING},
    {EFBIG, QZ_ERR_FILE_TOO_LARGE},
    {ENOSPC, QZ_ERR_DISK_FULL}, {EDQUOT, QZ_ERR_DISK_FULL},
    {ESPIPE, QZ_ERR_SEEK},
    {EROFS, QZ_ERR_WRITE_PROTECT},
    {EPIPE, QZ_ERR_BROKEN_PIPE},
    {EAGAIN, QZ_ERR_RETRY},
    {EINPROGRESS, QZ_ERR_IN_PROGRESS},
    {EALREADY, QZ_ERR_ALREADY_IN_PROGRESS},
    {ENOTSOCK, QZ_ERR_NOT_SOCKET},
    {EDESTADDRREQ, QZ_ERR_DEST_ADDR_REQUIRED},
    {EMSGSIZE, QZ_ERR_MSG_SIZE},
    {EPROTOTYPE, QZ_ERR_PROTO_TYPE},
    {ENOPROTOOPT, QZ_ERR_NO_PROTO_OPT},
    {EPROTONOSUPPORT, QZ_ERR_PROTO_NOT_SUPPORTED},
    {ESOCKTNOSUPPORT, QZ_ERR_SOCKET_TYPE},
    {EOPNOTSUPP, QZ_ERR_NOT_SUPPORTED},
    {EPFNOSUPPORT, QZ_ERR_PF_NOT_SUPPORTED},
    {EAFNOSUPPORT, QZ_ERR_AF_NOT_SUPPORTED},
    {EADDRINUSE, QZ_ERR_ADDR_IN_USE},
    {EADDRNOTAVAIL, QZ_ERR_ADDR_NOT_AVAILABLE},
    {ENETDOWN, QZ_ERR_NET_DOWN},
    {ENETUNREACH, QZ_ERR_NET_UNREACHABLE},
    {ENETRESET, QZ_ERR_CONN_DROPPED},
    {ECONNABORTED, QZ_ERR_CONN_ABORTED},
    {ECONNRESET, QZ_ERR_CONN_RESET},
    {ENOBUFS, QZ_ERR_NO_BUFFERS},
    {EISCONN, QZ_ERR_CONNECTED},
    {ENOTCONN, QZ_ERR_NOT_CONNECTED},
    {ESHUTDOWN, QZ_ERR_SHUTDOWN},
    {ETOOMANYREFS, QZ_ERR_TOO_MANY_REFS},
    {ETIMEDOUT, QZ_ERR_TIMEOUT},
    {ECONNREFUSED, QZ_ERR_CONN_REFUSED},
    {ELOOP, QZ_ERR_TOO_MANY_SYMLINKS},
    {ENAMETOOLONG, QZ_ERR_NAME_TOO_LONG},
    {EHOSTDOWN, QZ_ERR_HOST_DOWN},
    {EHOSTUNREACH, QZ_ERR_NO_ROUTE},
    {ENOTEMPTY, QZ_ERR_DIR_NOT_EMPTY},
#ifdef EPROCLIM
    {EPROCLIM, QZ_ERR_MAX_PROCESSES},
#endif
    {ENOLCK, QZ_ERR_LOCK},
    {ENOSYS, QZ_ERR_NOT_IMPLEMENTED},
    {ECANCELED, QZ_ERR_ABORTED},
    {EILSEQ, QZ_ERR_TRANSLATION},
#ifdef ENOATTR
    {ENOATTR, QZ_ERR_NO_DATA},
#endif
#ifdef EDOOFUS
    {EDOOFUS, QZ_ERR_INTERNAL},
#endif
    {EPROTO, QZ_ERR_PROTOCOL},
};

// Not the mirror image of kErrnoToStatus: that table folds several errno values into one code, and
// this one gives a single errno back. EACCES, for example, becomes QZ_ERR_ACCESS_DENIED and
// returns as EPERM; ENFILE becomes QZ_ERR_TOO_MANY_OPEN_FILES and returns as EMFILE. Several codes
// may share an errno, but each code needs just one row, since the first match wins.
constexpr ErrnoMap kStatusToErrno[] = {
    {0, QZ_OK},
    {EPERM, QZ_ERR_FAIL}, {EPERM, QZ_ERR_ACCESS_DENIED},
    {EINVAL, QZ_ERR_PARAM},
    {EBADF, QZ_ERR_HANDLE},
    {EFAULT, QZ_ERR_POINTER},
    {ENOMEM, QZ_ERR_NOMEM},
    {ENOSYS, QZ_ERR_NOT_IMPLEMENTED},
    {ECANCELED, QZ_ERR_ABORTED}, {ECANCELED, QZ_ERR_CANCELLED},
    {ENOTTY, QZ_ERR_FUNCTION},
    {EOPNOTSUPP, QZ_ERR_NOT_SUPPORTED}, {EOPNOTSUPP, QZ_ERR_OP_NOT_SUPPORTED},
    {EINTR, QZ_ERR_INTERRUPTED},
    {ETIMEDOUT, QZ_ERR_TIMEOUT},
    {E2BIG, QZ_ERR_OVERFLOW},
#ifdef EPROCLIM
    {EPROCLIM, QZ_ERR_MAX_PROCESSES},
#endif
    {ESRCH, QZ_ERR_PROCESS_NOT_FOUND},
    {EAGAIN, QZ_ERR_RETRY},
    {EILSEQ, QZ_ERR_TRANSLATION},
    {ENOENT, QZ_ERR_FILE_NOT_FOUND},
    {ENOTDIR, QZ_ERR_PATH_NOT_FOUND},
    {EEXIST, QZ_ERR_EXISTS},
    {EMFILE, QZ_ERR_TOO_MANY_OPEN_FILES},
    {ESPIPE, QZ_ERR_SEEK},
    {EROFS, QZ_ERR_WRITE_PROTECT},
    {ETXTBSY, QZ_ERR_SHARING},
    {ENOLCK, QZ_ERR_LOCK},
    {EXDEV, QZ_ERR_CROSS_DEVICE},
    {ENAMETOOLONG, QZ_ERR_NAME_TOO_LONG},
    {ENOTEMPTY, QZ_ERR_DIR_NOT_EMPTY},
    {EISDIR, QZ_ERR_IS_A_DIRECTORY},
    {EFBIG, QZ_ERR_FILE_TOO_LARGE},
    {EBUSY, QZ_ERR_BUSY},
    {ENOSPC, QZ_ERR_DISK_FULL},
    {ELOOP, QZ_ERR_TOO_MANY_SYMLINKS},
#ifdef EDOOFUS
    {EDOOFUS, QZ_ERR_INTERNAL},
#endif
    {EIO, QZ_ERR_IO},
    {ENXIO, QZ_ERR_NOT_READY}, {ENXIO, QZ_ERR_NO_DEVICE},
    {EPIPE, QZ_ERR_BROKEN_PIPE},
    {EDEADLK, QZ_ERR_DEADLOCK},
    {EINPROGRESS, QZ_ERR_IN_PROGRESS}, {EALREADY, QZ_ERR_ALREADY_IN_PROGRESS}, {ENOTSOCK, QZ_ERR_NOT_SOCKET}, {EDESTADDRREQ, QZ_ERR_DEST_ADDR_REQUIRED},
    {EMSGSIZE, QZ_ERR_MSG_SIZE}, {EPROTOTYPE, QZ_ERR_PROTO_TYPE}, {ENOPROTOOPT, QZ_ERR_NO_PROTO_OPT}, {EPROTONOSUPPORT, QZ_ERR_PROTO_NOT_SUPPORTED},
    {ESOCKTNOSUPPORT, QZ_ERR_SOCKET_TYPE},
    {EPFNOSUPPORT, QZ_ERR_PF_NOT_SUPPORTED}, {EAFNOSUPPORT, QZ_ERR_AF_NOT_SUPPORTED}, {EADDRINUSE, QZ_ERR_ADDR_IN_USE}, {EADDRNOTAVAIL, QZ_ERR_ADDR_NOT_AVAILABLE},
    {ENETDOWN, QZ_ERR_NET_DOWN}, {ENETUNREACH, QZ_ERR_NET_UNREACHABLE}, {ENETRESET, QZ_ERR_CONN_DROPPED}, {ECONNABORTED, QZ_ERR_CONN_ABORTED},
    {ECONNRESET, QZ_ERR_CONN_RESET}, {ENOBUFS, QZ_ERR_NO_BUFFERS}, {EISCONN, QZ_ERR_CONNECTED}, {ENOTCONN, QZ_ERR_NOT_CONNECTED},
    {ESHUTDOWN, QZ_ERR_SHUTDOWN}, {ETOOMANYREFS, QZ_ERR_TOO_MANY_REFS},
    {ECONNREFUSED, QZ_ERR_CONN_REFUSED},
    {EHOSTDOWN, QZ_ERR_HOST_DOWN},
    {EHOSTUNREACH, QZ_ERR_NO_ROUTE},
    {EPROTO, QZ_ERR_PROTOCOL},
    {ENOEXEC, QZ_ERR_BAD_EXE},
};

}  // namespace

// An unknown code still yields a printable text, so callers can pass the result straight to a
// format; the number itself appears only in the debug log.
const char* verr2str(int code) {
    for (const auto& e : kStatusTable) {
        if (e.code == code) return e.message;
    }
    log2_printf(nullptr, LOG2_DBG, kTag, __FILE__, __LINE__, __func__, "Invalid errno=%d (0x%x)\n", code,
                static_cast<unsigned>(code));
    return "Invalid error code";
}

// Does the work for vperror_set and for callers that already hold a va_list. A null errp means the
// caller wants no details, and nothing is formatted. A null format leaves the message empty, which
// makes vperror_text show the standard text of the code; a formatting failure ends the same way.
// The va_list is used up by the formatting, so the caller must not read arguments from it
// afterwards.
void vperror_vset(vperror* errp, const char* file, unsigned line, const char* function, int code,
                  const char* format, va_list ap) {
    if (!errp) return;
    errp->file = file;
    errp->function = function;
    errp->line = line;
    errp->code = code;
    if (!format) {
        errp->message[0] = '\0';
        return;
    }
    // vsnprintf cuts at size-1 and always terminates.
    if (std::vsnprintf(errp->message, sizeof errp->message, format, ap) < 0) errp->message[0] = '\0';
}

void vperror_set(vperror* errp, const char* file, unsigned line, const char* function, int code,
                 const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vperror_vset(errp, file, line, function, code, format, ap);
    va_end(ap);
}

// Does nothing when either side is null. The test for dst == src also keeps memcpy from getting
// overlapping ranges, which it does not allow.
void vperror_copy(vperror* dst, const vperror* src) {
    if (!dst || !src || dst == src) return;
    dst->file = src->file;
    dst->function = src->function;
    dst->line = src->line;
    dst->code = src->code;
    // The limit of one less than the buffer leaves room for the terminator written below, even if
    // the source message has none. Bytes of dst beyond that terminator keep their old content.
    std::size_t n = strnlen(src->message, sizeof dst->message - 1);
    std::memcpy(dst->message, src->message, n);
    dst->message[n] = '\0';
}

// The fallback uses the status's own code_, not the code stored in the details record.
const char* qz_status::text() const noexcept {
    return details_ != nullptr && details_->message[0] != '\0' ? details_->message : verr2str(code_);
}

// A null record reads as QZ_ERR_PARAM. A non-empty message is returned as a pointer into the
// record, so it is good only while the record lives and is not filled again.
const char* vperror_text(const vperror* errp) {
    if (!errp) return verr2str(QZ_ERR_PARAM);
    if (errp->message[0] != '\0') return errp->message;
    return verr2str(errp->code);
}

// Expects the positive errno value: 0 gives QZ_OK, while a negated one such as -ENOENT matches no
// row and ends as QZ_ERR_UNKNOWN_HOST_ERROR with a warning.
qz_code os_verr_get(int os_errno) {
    for (const auto& e : kErrnoToStatus) {
        if (e.os_errno == os_errno) return e.code;
    }
    log2_printf(nullptr, LOG2_WARN, kTag, __FILE__, __LINE__, __func__, "unkown eno=%d\n", os_errno);
    return QZ_ERR_UNKNOWN_HOST_ERROR;
}

// EPERM is the answer for a code without a row as well as for QZ_ERR_FAIL and
// QZ_ERR_ACCESS_DENIED, so it does not prove that access was denied. QZ_ERR_UNKNOWN_HOST_ERROR,
// for one, has no row and takes this path.
int verr_2_posix(int code) {
    for (const auto& e : kStatusToErrno) {
        if (e.code == code) return e.os_errno;
    }
    log2_printf(nullptr, LOG2_WARN, kTag, __FILE__, __LINE__, __func__, "unkown verrno = %d\n", code);
    return EPERM;
}

// The lookup may log, and logging can change errno; the assignment comes after it has returned, so
// the mapped value is the one that stays.
void verr_set_errno(int code) { errno = verr_2_posix(code); }
