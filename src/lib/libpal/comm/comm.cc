#include "libpal/comm/comm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "liblog/log2.h"

namespace {

constexpr const char* kTag = "pal";

struct StatusEntry {
    int code;
    const char* message;
};

// The lookup walks this table in order; codes are unique.
constexpr StatusEntry kStatusTable[] = {
#include "libpal/comm/status_table.inc"
};
static_assert(std::size(kStatusTable) == 259);

struct ErrnoMap {
    int os_errno;
    int code;
};

// Error numbers the platform lacks have no row.
constexpr ErrnoMap kErrnoToStatus[] = {
    {0, 0},
    {EPERM, -38}, {EACCES, -38},
    {ENOENT, -102}, {ENODEV, -102},
    {ESRCH, -50}, {ECHILD, -50},
    {EINTR, -39},
    {EIO, -250},
    {ENXIO, -258},
    {E2BIG, -42}, {EOVERFLOW, -42},
    {ENOEXEC, -608},
    {EBADF, -4},
    {EDEADLK, -365},
    {ENOMEM, -8},
    {EFAULT, -6},
    {EBUSY, -138},
    {EEXIST, -105},
    {EXDEV, -119},
    {ENOTDIR, -103},
    {EISDIR, -127},
    {EINVAL, -2}, {EDOM, -2}, {ERANGE, -2},
    {ENFILE, -106}, {EMFILE, -106},
    {ENOTTY, -36},
    {ETXTBSY, -114},
    {EFBIG, -128},
    {ENOSPC, -152}, {EDQUOT, -152},
    {ESPIPE, -109},
    {EROFS, -113},
    {EPIPE, -301},
    {EAGAIN, -52},
    {EINPROGRESS, -436},
    {EALREADY, -437},
    {ENOTSOCK, -438},
    {EDESTADDRREQ, -439},
    {EMSGSIZE, -440},
    {EPROTOTYPE, -441},
    {ENOPROTOOPT, -442},
    {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444},
    {EOPNOTSUPP, -37},
    {EPFNOSUPPORT, -446},
    {EAFNOSUPPORT, -447},
    {EADDRINUSE, -448},
    {EADDRNOTAVAIL, -449},
    {ENETDOWN, -450},
    {ENETUNREACH, -451},
    {ENETRESET, -452},
    {ECONNABORTED, -453},
    {ECONNRESET, -454},
    {ENOBUFS, -455},
    {EISCONN, -456},
    {ENOTCONN, -457},
    {ESHUTDOWN, -458},
    {ETOOMANYREFS, -459},
    {ETIMEDOUT, -40},
    {ECONNREFUSED, -461},
    {ELOOP, -156},
    {ENAMETOOLONG, -120},
    {EHOSTDOWN, -464},
    {EHOSTUNREACH, -465},
    {ENOTEMPTY, -125},
#ifdef EPROCLIM
    {EPROCLIM, -44},
#endif
    {ENOLCK, -115},
    {ENOSYS, -12},
    {ECANCELED, -14},
    {EILSEQ, -58},
#ifdef ENOATTR
    {ENOATTR, -304},
#endif
#ifdef EDOOFUS
    {EDOOFUS, -225},
#endif
    {EPROTO, -466},
};

constexpr ErrnoMap kStatusToErrno[] = {
    {0, 0},
    {EPERM, -1}, {EPERM, -38},
    {EINVAL, -2},
    {EBADF, -4},
    {EFAULT, -6},
    {ENOMEM, -8},
    {ENOSYS, -12},
    {ECANCELED, -14}, {ECANCELED, -70},
    {ENOTTY, -36},
    {EOPNOTSUPP, -37}, {EOPNOTSUPP, -445},
    {EINTR, -39},
    {ETIMEDOUT, -40},
    {E2BIG, -42},
#ifdef EPROCLIM
    {EPROCLIM, -44},
#endif
    {ESRCH, -50},
    {EAGAIN, -52},
    {EILSEQ, -58},
    {ENOENT, -102},
    {ENOTDIR, -103},
    {EEXIST, -105},
    {EMFILE, -106},
    {ESPIPE, -109},
    {EROFS, -113},
    {ETXTBSY, -114},
    {ENOLCK, -115},
    {EXDEV, -119},
    {ENAMETOOLONG, -120},
    {ENOTEMPTY, -125},
    {EISDIR, -127},
    {EFBIG, -128},
    {EBUSY, -138},
    {ENOSPC, -152},
    {ELOOP, -156},
#ifdef EDOOFUS
    {EDOOFUS, -225},
#endif
    {EIO, -250},
    {ENXIO, -252}, {ENXIO, -258},
    {EPIPE, -301},
    {EDEADLK, -365},
    {EINPROGRESS, -436}, {EALREADY, -437}, {ENOTSOCK, -438}, {EDESTADDRREQ, -439},
    {EMSGSIZE, -440}, {EPROTOTYPE, -441}, {ENOPROTOOPT, -442}, {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444},
    {EPFNOSUPPORT, -446}, {EAFNOSUPPORT, -447}, {EADDRINUSE, -448}, {EADDRNOTAVAIL, -449},
    {ENETDOWN, -450}, {ENETUNREACH, -451}, {ENETRESET, -452}, {ECONNABORTED, -453},
    {ECONNRESET, -454}, {ENOBUFS, -455}, {EISCONN, -456}, {ENOTCONN, -457},
    {ESHUTDOWN, -458}, {ETOOMANYREFS, -459},
    {ECONNREFUSED, -461},
    {EHOSTDOWN, -464},
    {EHOSTUNREACH, -465},
    {EPROTO, -466},
    {ENOEXEC, -608},
};

}  // namespace

const char* verr2str(int code) {
    for (const auto& e : kStatusTable) {
        if (e.code == code) return e.message;
    }
    log2_printf(nullptr, LOG2_DBG, kTag, __FILE__, __LINE__, __func__, "Invalid errno=%d (0x%x)\n", code,
                static_cast<unsigned>(code));
    return "Invalid error code";
}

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

void vperror_copy(vperror* dst, const vperror* src) {
    if (!dst || !src || dst == src) return;
    dst->file = src->file;
    dst->function = src->function;
    dst->line = src->line;
    dst->code = src->code;
    std::size_t n = strnlen(src->message, sizeof dst->message - 1);
    std::memcpy(dst->message, src->message, n);
    dst->message[n] = '\0';
}

const char* vperror_text(const vperror* errp) {
    if (!errp) return verr2str(-2);
    if (errp->message[0] != '\0') return errp->message;
    return verr2str(errp->code);
}

int os_verr_get(int os_errno) {
    for (const auto& e : kErrnoToStatus) {
        if (e.os_errno == os_errno) return e.code;
    }
    log2_printf(nullptr, LOG2_WARN, kTag, __FILE__, __LINE__, __func__, "unkown eno=%d\n", os_errno);
    return -1;
}

int verr_2_posix(int code) {
    for (const auto& e : kStatusToErrno) {
        if (e.code == code) return e.os_errno;
    }
    log2_printf(nullptr, LOG2_WARN, kTag, __FILE__, __LINE__, __func__, "unkown verrno = %d\n", code);
    return EPERM;
}

void verr_set_errno(int code) { errno = verr_2_posix(code); }
