// Placeholder: console-only logging until the full facility lands.
#include "liblog/log2.h"

#include <cerrno>
#include <cstdio>

int log2_vprintf(log2_ctx*, uint32_t level, const char* tag, const char*, int, const char* func,
                 const char* format, va_list ap) {
    int saved = errno;
    if ((level & 0xff) > LOG2_DBG) return 0;
    std::fprintf(stderr, "[%s] %s(): ", tag ? tag : "", func ? func : "");
    int n = std::vfprintf(stderr, format, ap);
    errno = saved;
    return n;
}

int log2_printf(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line, const char* func,
                const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = log2_vprintf(ctx, level, tag, file, line, func, format, ap);
    va_end(ap);
    return n;
}
