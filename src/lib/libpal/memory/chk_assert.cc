/*
 * Logs a failed check and then, where glibc offers backtrace, the calling stack with one log line
 * per frame, before it answers false.
 */
#include "libpal/memory/chk_assert.h"

#include <cstddef>  // defines __GLIBC__ for the check below

#if defined(__GLIBC__) && __has_include(<execinfo.h>)
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#define PAL_HAVE_BACKTRACE 1
#endif

#include "liblog/log2.h"

bool pal_chk_assert_failed(const char* expr, const char* file, int line, const char* func) {
    log2_printf(nullptr, LOG2_ERR, "pal", file, line, func, "expr[%s]: chk_assert failed\n", expr);
#ifdef PAL_HAVE_BACKTRACE
    void* frames[32];
    int n = backtrace(frames, 32);
    struct free_deleter {
        void operator()(char** p) const { std::free(p); }
    };
    // backtrace_symbols puts the pointer array and its strings in one malloc'd block, so freeing
    // the outer pointer frees all of it.
    std::unique_ptr<char*, free_deleter> names(backtrace_symbols(frames, n));
    if (names) {
        // Frame 0 is this function; the caller's frames follow.
        for (int i = 1; i < n; ++i) log2_printf(nullptr, LOG2_ERR, "pal", file, line, func, "  #%d %s\n", i - 1, names.get()[i]);
    }
#endif
    return false;
}
