// Settings of a log context: the control call and level names.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "liblog/log_impl.h"

using namespace qzlog;

namespace {

// Inverse of packing a number into the pointer argument of log2_ioctl; such a value must not be
// dereferenced.
intptr_t as_num(const void* value) { return reinterpret_cast<intptr_t>(value); }
const char* as_text(const void* value) { return static_cast<const char*>(value); }

// Shared by the context level and the console level. The result is stored before it is checked, so
// a failing call still changes the target, unlike log2_set_level.
int set_level_name(log2_ctx* ctx, std::atomic<int>* target, const char* name) {
    int level = log2_level_from_name(name);
    ctx_lock hold(ctx);
    *target = level;  // -1 for a bad name: nothing passes
    if (level < 0) {
        std::fprintf(stderr, "error: invalid level [%s]\n", name ? name : "(null)");
        return -1;
    }
    return 0;
}

// Expands the name twice, once for the file to open and once for the pattern that finds its
// siblings: "app_${ID}.log" gives the pattern "app_?*.log". A null name aborts the process.
int open_file(log2_ctx* ctx, const char* name) {
    if (!name) {
        std::fprintf(stderr, "assertion failed: name!=NULL\n");
        std::abort();
    }
    // Expansion logs, so it runs before the lock is taken.
    std::string missing;
    std::string expanded = expand_vars(name, false, &missing);
    // An unset variable is reported but does not stop the open; its ${NAME} stays literally in the
    // file name.
    if (!missing.empty())
        log2_printf(ctx, LOG2_ERR, kTag, __FILE__, __LINE__, __func__, "log file name [%s]: no value for ${%s}\n",
                    name, missing.c_str());
    std::string pattern = expand_vars(name, true, nullptr);
    ctx_lock hold(ctx);
    // Stored even when the open below fails. LOG2_FILE_MAX_NUM later picks the files to delete by
    // this pattern, so both are set under one hold of the lock.
    ctx->file.pattern = pattern;
    int r = ctx->file.open(expanded, ctx->diag);
    if (ctx->diag) diag_print("log_file_path=[%s] buf=[%s]\n", ctx->file.path.c_str(), expanded.c_str());
    return r;
}

int set_file_dir(log2_ctx* ctx, const char* dir) {
    if (!dir) return -1;
    std::string d(dir);
    // Empty text is a valid request that clears the directory, while null is an error.
    if (d.empty()) {
        ctx_lock hold(ctx);
        ctx->file.dir.clear();
        return 0;
    }
    // A relative directory belongs next to the executable, not to whatever
    // the current directory happens to be.
    if (d[0] != '/' && d[0] != '~') d = exe_dir() + "/" + d;
    d = absolute_path(d);
    // Rejected before anything is created or stored, so the previous directory stays in force.
    if (d.size() >= kPathSize) return -1;
    std::error_code ec;
    // Creating the directory can be slow, so it runs before the lock is taken. A failure is only
    // reported under diagnostics: the path is stored and 0 returned all the same.
    std::filesystem::create_directories(d, ec);
    if (ec && ctx->diag) diag_print("os_mkdirs %s failed\n", d.c_str());
    ctx_lock hold(ctx);
    ctx->file.dir = d;
    return 0;
}

}  // namespace

// Moves the context and console levels together. An unknown name returns before the lock, so both
// keep their old values.
int log2_set_level(log2_ctx* ctx, const char* name) {
    ctx = resolve(ctx);
    int level = log2_level_from_name(name);
    if (!ctx || level < 0) return -1;
    ctx_lock hold(ctx);
    ctx->level = level;
    ctx->shell_level = level;
    return 0;
}

// Returns 1 when the variable is unset or empty, which lets a caller tell "nothing asked for" from
// a level applied (0) or refused (-1).
int log2_set_level_from_env(log2_ctx* ctx) {
    const char* name = std::getenv("QZ_LOG_LEVEL");
    if (!name || !*name) return 1;
    if (log2_set_level(ctx, name) == 0) return 0;
    std::fprintf(stderr, "QZ_LOG_LEVEL=%s: not one of %s\n", name, LOG2_LEVEL_NAMES);
    return -1;
}

// The code decides whether value is a number, a text or a pointer to write through; size matters
// to LOG2_GET_LEVEL alone. Each case takes the lock itself, as late as it can, because parsing and
// expansion may log.
int log2_ioctl(log2_ctx* ctx, int code, const void* value, size_t size) {
    ctx = resolve(ctx);
    if (!ctx) return -1;
    switch (code) {
    case LOG2_SET_LEVEL: {
        ctx_lock hold(ctx);
        // Stored unchecked, and the console level is left as it is.
        ctx->level = static_cast<int>(as_num(value));
        return 0;
    }
    case LOG2_SET_FLAGS: {
        ctx_lock hold(ctx);
        ctx->flags = static_cast<uint32_t>(as_num(value));
        return 0;
    }
    case LOG2_SET_LEVEL_NAME:
        return set_level_name(ctx, &ctx->level, as_text(value));
    case LOG2_SET_SHELL_LEVEL_NAME:
        return set_level_name(ctx, &ctx->shell_level, as_text(value));
    case LOG2_SET_FLAGS_STR: {
        if (!value) return -1;
        // Parsed before locking. The result replaces the whole flag word, so "time|tid" also drops
        // func if it was set.
        uint32_t flags = log_flags_2_int(as_text(value));
        if (ctx->diag) diag_print("log_flags_2_int=%s 0x%x\n", as_text(value), flags);
        ctx_lock hold(ctx);
        ctx->flags = flags;
        return 0;
    }
    case LOG2_SET_OUT_HOOK:
    case LOG2_SET_ERR_HOOK: {
        auto hook = reinterpret_cast<log2_hook_fn>(const_cast<void*>(value));
        ctx_lock hold(ctx);
        (code == LOG2_SET_OUT_HOOK ? ctx->out_hook : ctx->err_hook) = hook;
        return 0;
    }
    case LOG2_GET_LEVEL: {
        if (!value || size < sizeof(int)) return -1;
        // The level is atomic, so it is read without the lock; memcpy puts no alignment demand on
        // the caller's buffer.
        int level = ctx->level;
        std::memcpy(const_cast<void*>(value), &level, sizeof level);
        return 0;
    }
    case LOG2_FILE_OPEN:
        return open_file(ctx, as_text(value));
    case LOG2_FILE_DIR:
        return set_file_dir(ctx, as_text(value));
    case LOG2_FILE_MAX_SIZE: {
        ctx_lock hold(ctx);
        // Zero and negative sizes end up as 1024 as well.
        ctx->file.max_size = std::max<int64_t>(as_num(value), kFileMinSize);
        return 0;
    }
    case LOG2_FILE_MAX_NUM: {
        ctx_lock hold(ctx);
        ctx->file.keep_newest(static_cast<int>(as_num(value)), ctx->diag);
        return 0;
    }
    case LOG2_FILE_KEY: {
        if (!value) return -1;
        ctx_lock hold(ctx);
        // Keeps at most 127 bytes; strnlen also stops reading there, so a longer key is cut
        // without an error.
        ctx->file.key.assign(as_text(value), strnlen(as_text(value), kKeySize - 1));
        return 0;
    }
    case LOG2_BSV_UDP_OPEN: {
        url_parts parts;
        // Parsing only chooses which message is logged; a valid address returns -1 too.
        if (!value || !parse_url(as_text(value), parts)) {
            log2_printf(ctx, LOG2_DBG, "bsv", __FILE__, __LINE__, __func__, "url_parser%s failed\n",
                        value ? as_text(value) : "(null)");
            return -1;
        }
        log2_printf(ctx, LOG2_DBG, "bsv", __FILE__, __LINE__, __func__,
                    "structured record sink not built in, bsvlog ignored\n");
        return -1;
    }
    case LOG2_SYSLOG_OPEN: {
        // Parsing may log its failure; it does not need the lock.
        net_sink fresh;
        // Works on a separate sink, so a bad URL leaves the current connection untouched.
        if (fresh.open(as_text(value), ctx) != 0) return -1;
        if (ctx->diag) diag_print("log_net_open [%s]\n", fresh.url.c_str());
        if (ctx->diag) diag_print("syslog_open [%s:%s]==>\n", fresh.host.c_str(), fresh.port.c_str());
        ctx_lock hold(ctx);
        // The old socket has to go along with the old address. State 1 then makes the next written
        // line connect to the new host.
        ctx->net.close();
        ctx->net.url = std::move(fresh.url);
        ctx->net.host = std::move(fresh.host);
        ctx->net.port = std::move(fresh.port);
        ctx->net.tcp = fresh.tcp;
        ctx->net.state = 1;
        return 0;
    }
    case LOG2_SHELL_ENABLE:
    case LOG2_FILE_ENABLE:
    case LOG2_SYSLOG_ENABLE: {
        bool on = as_num(value) != 0;
        ctx_lock hold(ctx);
        (code == LOG2_SHELL_ENABLE ? ctx->shell_on : code == LOG2_FILE_ENABLE ? ctx->file_on : ctx->net_on) = on;
        return 0;
    }
    default:
        std::fprintf(stderr, "Invalid command code=%d\n", code);
        return -1;
    }
}

