// The log facility: the one channel through which every library reports.
//
// A log call carries a level word, a module tag, the source place and a
// printf-style message. The facility filters by level, formats one line and
// hands it to the console (standard error, coloured), a log file, a syslog
// server, two hooks of the embedding program and the structured record hook.
//
// Thread rules: log calls may come from any thread; each context serialises
// formatting and output with its own mutex. A log call made by a thread that
// is already inside the facility (from an output hook, say) is dropped
// instead of deadlocking. A log call never changes errno. A null context
// means the process-wide default context, created with the defaults (level
// dbg, console on at dbg, flags "time|tid|func" with colour, file and syslog
// off) by the first call that needs it and freed by log2_close(nullptr);
// after that every log call answers -1.
//
// Settings come from an INI section ("log" or "log_<suffix>"), from the
// environment (QZ_LOG_DBG turns on the facility's own diagnostics on the
// standard error stream; QZ_LOG_LEVEL is applied by the start-up code with
// log2_set_level) and from log2_ioctl. Control calls may come from any
// thread, including from inside an output hook.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct log2_ctx;

// Levels (low byte of the level word) and modifier bits.
enum : uint32_t {
    LOG2_CRIT = 2,
    LOG2_ERR = 3,
    LOG2_WARN = 4,
    LOG2_NOTI = 5,
    LOG2_INFO = 6,
    LOG2_DBG = 7,
    LOG2_VERB = 8,
    LOG2_ERRNO = 0x100,     // append the system text of errno at the call
    LOG2_NOEXIT = 0x200,    // a crit call does not end the process
    LOG2_BSV_NET = 0x400,   // also send the structured record to the record sink
    LOG2_BSV_ONLY = 0x800,  // structured record only: skip the text outputs
};

// Format flags.
enum : uint32_t {
    LOG2_F_TID = 0x01,
    LOG2_F_TIME = 0x02,
    LOG2_F_FUNC = 0x04,
    LOG2_F_FILE = 0x08,
    LOG2_F_FILE_BASE = 0x10,
    LOG2_F_COLOUR = 0x20,
    LOG2_F_TIME_MS = 0x40,
    LOG2_F_TID_NAME = 0x80,
};

// Control codes of log2_ioctl.
enum : int {
    LOG2_SET_LEVEL = 1,
    LOG2_SET_FLAGS = 2,
    LOG2_SET_LEVEL_NAME = 3,
    LOG2_SET_SHELL_LEVEL_NAME = 4,
    LOG2_SET_FLAGS_STR = 5,
    LOG2_SET_OUT_HOOK = 6,
    LOG2_SET_ERR_HOOK = 7,
    LOG2_GET_LEVEL = 8,
    LOG2_FILE_OPEN = 20,
    LOG2_FILE_DIR = 21,
    LOG2_FILE_MAX_SIZE = 22,
    LOG2_FILE_MAX_NUM = 23,
    LOG2_FILE_KEY = 24,
    LOG2_BSV_UDP_OPEN = 30,
    LOG2_SYSLOG_OPEN = 31,
    LOG2_SHELL_ENABLE = 40,
    LOG2_FILE_ENABLE = 42,
    LOG2_SYSLOG_ENABLE = 43,
};

// Output hook of the embedding program: (level, tag, line, length).
using log2_hook_fn = void (*)(int level, const char* tag, const char* line, int len);

// The log call. Returns the message length, 0 when filtered out, -1 once the
// facility is closed. A crit call (level word & 0x2FF == 2) ends the process
// with status 1 after its line has reached every output.
int log2_printf(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line, const char* func,
                const char* format, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line, const char* func,
                 const char* format, va_list ap) __attribute__((format(printf, 7, 0)));

#define LOG2_AT(level, tag, ...) log2_printf(nullptr, (level), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LOGC(tag, ...) LOG2_AT(LOG2_CRIT, tag, __VA_ARGS__)
#define LOGE(tag, ...) LOG2_AT(LOG2_ERR, tag, __VA_ARGS__)
#define LOGW(tag, ...) LOG2_AT(LOG2_WARN, tag, __VA_ARGS__)
#define LOGN(tag, ...) LOG2_AT(LOG2_NOTI, tag, __VA_ARGS__)
#define LOGI(tag, ...) LOG2_AT(LOG2_INFO, tag, __VA_ARGS__)
#define LOGD(tag, ...) LOG2_AT(LOG2_DBG, tag, __VA_ARGS__)
#define LOGV(tag, ...) LOG2_AT(LOG2_VERB, tag, __VA_ARGS__)

// ---- Settings and life cycle ----

// A new context with the defaults above, independent of the default one;
// freed by log2_close. For embedding programs that want a second log.
log2_ctx* log2_create();

// The control call: code is one of LOG2_SET_LEVEL... above. Numbers travel
// as the value itself cast to a pointer (level, flags, sizes, 0/1 switches),
// texts as a NUL-terminated string, hooks as the function pointer cast to
// void*; LOG2_GET_LEVEL writes an int into value (size >= 4). 0 or -1.
[[nodiscard]] int log2_ioctl(log2_ctx* ctx, int code, const void* value, size_t size);

// Sets level and shell_level from a level name ("verb", "dbg", "info",
// "noti", "warn", "err", "crit"); -1 and no change for any other name.
[[nodiscard]] int log2_set_level(log2_ctx* ctx, const char* name);

// Applies QZ_LOG_LEVEL with log2_set_level, for the start-up code: 0 when
// applied, 1 when the variable is unset or empty, -1 when it is not a level
// name (reported on the standard error stream, levels unchanged).
[[nodiscard]] int log2_set_level_from_env(log2_ctx* ctx);

// The most recent lines (at most 1024 bytes, whole lines), for a crash
// handler. The text stays valid until the context is closed.
const char* log2_recent_lines(log2_ctx* ctx);

// Closes the file and syslog sinks and frees the context. For the default
// context it also marks the facility closed; closing it again does nothing.
void log2_close(log2_ctx* ctx);

// Parses a format-flag list such as "time|tid|func" (0x27). Starts from
// colour on; unknown tokens are reported on the standard error stream and
// skipped.
uint32_t log_flags_2_int(const char* text);

// Level number of a level name, or -1 when the name is not one.
int log2_level_from_name(const char* name);

// All level names as one text, most verbose first.
inline constexpr const char* LOG2_LEVEL_NAMES = "verb|dbg|info|noti|warn|err|crit";

// log2_ioctl for the codes that take a number.
inline int log2_ioctl_num(log2_ctx* ctx, int code, intptr_t value) {
    return log2_ioctl(ctx, code, reinterpret_cast<const void*>(value), sizeof value);
}
