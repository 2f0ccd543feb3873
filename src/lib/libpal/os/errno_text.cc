/*
 * Turns an error number into text with strerror_r, then strips trailing white space. The
 * thread-local form wraps the buffer form.
 */
#include "libpal/os/errno_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// strerror_r comes in two flavours; this picks the text out of either.
[[maybe_unused]] const char* pick_errno_text(int rc, const char* buf) { return rc == 0 ? buf : ""; }
// The GNU flavour may return a constant string and leave the buffer untouched, so the returned
// pointer is the one to read.
[[maybe_unused]] const char* pick_errno_text(const char* text, const char*) { return text ? text : ""; }

}  // namespace

char* os_errno_str_buf(int os_errno, char* buf, std::size_t size) {
    if (!buf || size == 0) return buf;
    if (os_errno == 0) {
        std::snprintf(buf, size, "ok");
        return buf;
    }
    char tmp[1024];
    tmp[0] = '\0';
    const char* text = pick_errno_text(strerror_r(os_errno, tmp, sizeof tmp), tmp);
    std::snprintf(buf, size, "%s", text);
    std::size_t n = std::strlen(buf);
    while (n > 0 && (buf[n - 1] == ' ' || buf[n - 1] == '\t' || buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
    if (n == 0) {
        std::snprintf(buf, size, "unkown os_errno=%u (0x%x)", static_cast<unsigned>(os_errno),
                      static_cast<unsigned>(os_errno));
    }
    return buf;
}

const char* os_errno_str(int os_errno) {
    thread_local char buf[1024];
    // Formatting may change errno, so it is saved here and put back before returning; a caller can
    // fetch the text and still test errno.
    int saved = errno;
    os_errno_str_buf(os_errno, buf, sizeof buf);
    errno = saved;
    return buf;
}

const char* os_last_errno_str() { return os_errno_str(errno); }
