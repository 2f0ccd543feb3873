// The log settings read from an INI section (file or text): a thin part
// above the settings store, so that the log facility itself needs neither
// the store nor the parsers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libconf/ini.h"
#include "liblog/log_impl.h"
#include "liblog/log_ini.h"
#include "libpal/string/strparse.h"

using namespace qzlog;

namespace {

// Smallest file size the INI key accepts; code 22 itself clamps to 1024.
constexpr int64_t kIniMinFileSize = 2048;

}  // namespace

namespace {

// Hands most keys to log2_ioctl, which takes the lock itself, and uses its result only to decide
// whether a sink is enabled, so one bad value does not stop the keys after it. Order matters:
// max_num_file prunes by the pattern that opening the file stores, so it has to come after file.
void apply_section(log2_ctx* ctx, const conf_store* store, const std::string& section) {
    // Reads one key; empty values count as absent. The key setting is a
    // secret and is never echoed.
    auto get = [&](const char* key) -> std::string {
        const char* v = conf_get_str(store, section, key, nullptr);
        if (!v || !*v) return {};
        if (ctx->diag) diag_print("log.%s=%s\n", key, std::strcmp(key, "key") == 0 ? "_" : v);
        return v;
    };
    // log2_ioctl takes numbers inside its pointer argument; as_num turns them back on the other
    // side.
    auto num = [](intptr_t v) { return reinterpret_cast<const void*>(v); };

    // Read first so that the keys below are echoed. Only the exact text "1" counts, and no value
    // switches diagnostics off again.
    if (std::string v = get("debug"); v == "1") ctx->diag = true;
    // A name missing from the level table still changes the context: log2_ioctl then stores -1 as
    // its level.
    if (std::string v = get("level"); !v.empty()) (void)log2_ioctl(ctx, LOG2_SET_LEVEL_NAME, v.c_str(), 0);
    if (std::string v = get("flags"); !v.empty()) (void)log2_ioctl(ctx, LOG2_SET_FLAGS_STR, v.c_str(), 0);
    // The enable depends on a successful open; after a failure net_on and the previous address
    // stay as they were.
    if (std::string v = get("syslog"); !v.empty() && log2_ioctl(ctx, LOG2_SYSLOG_OPEN, v.c_str(), 0) == 0)
        (void)log2_ioctl(ctx, LOG2_SYSLOG_ENABLE, num(1), 0);
    if (std::string v = get("bsvlog"); !v.empty()) (void)log2_ioctl(ctx, LOG2_BSV_UDP_OPEN, v.c_str(), 0);
    if (std::string v = get("file_dir"); !v.empty()) (void)log2_ioctl(ctx, LOG2_FILE_DIR, v.c_str(), 0);
    if (std::string v = get("file_mode"); !v.empty()) {
        if (v == "w" || v == "a") {
            // The mode has no control code, so the field is written here directly and needs the
            // lock. Other text leaves the old mode in force.
            ctx_lock hold(ctx);
            ctx->file.mode = v[0];
        } else {
            std::fprintf(stderr, "mode %s err\n", v.c_str());
        }
    }
    if (std::string v = get("file"); !v.empty() && log2_ioctl(ctx, LOG2_FILE_OPEN, v.c_str(), 0) == 0)
        (void)log2_ioctl(ctx, LOG2_FILE_ENABLE, num(1), 0);
    if (std::string v = get("max_num_file"); !v.empty())
        (void)log2_ioctl(ctx, LOG2_FILE_MAX_NUM, num(std::atoi(v.c_str())), 0);
    if (std::string v = get("key"); !v.empty()) (void)log2_ioctl(ctx, LOG2_FILE_KEY, v.c_str(), 0);
    if (std::string v = get("file_size"); !v.empty()) {
        uint64_t size = str_to_size(v.c_str());
        if (size < static_cast<uint64_t>(kIniMinFileSize)) {
            // The size is below 2048 here, so the casts to int lose nothing, and max_size keeps
            // its previous value.
            log2_printf(ctx, LOG2_WARN, "tag", __FILE__, __LINE__, __func__,
                        "log2_ioctl log.file_size=%d (must>=%d error)\n", static_cast<int>(size),
                        static_cast<int>(kIniMinFileSize));
        } else {
            // A size above INT64_MAX would turn negative in the cast and then be raised to just
            // 1024 by log2_ioctl, hence the cap in the call below.
            if (ctx->diag) diag_print("log2_ioctl log.file_size=%lld\n", static_cast<long long>(size));
            (void)log2_ioctl(ctx, LOG2_FILE_MAX_SIZE, num(static_cast<intptr_t>(std::min<uint64_t>(size, INT64_MAX))), 0);
        }
    }
}

}  // namespace

log2_ctx* log2_init_ctx(log2_ctx* ctx, const char* type, const char* conf, const char* suffix) {
    ctx = resolve(ctx);
    if (!ctx) return nullptr;
    // Can only switch diagnostics on: "0" or text that is not a number leaves the flag alone. It
    // runs before the load so that a failed load can be reported.
    if (const char* dbg = std::getenv("QZ_LOG_DBG"); dbg && std::atoi(dbg) != 0) ctx->diag = true;
    // Settings text may hold the file key, so only a path is echoed.
    bool is_file = type && std::strcmp(type, "ini_file") == 0;
    if (ctx->diag) {
        if (is_file || !conf)
            diag_print("conf=[%s]\n", conf ? conf : "(null)");
        else
            diag_print("conf=[%zu bytes of settings text]\n", std::strlen(conf));
    }
    // A suffix "net" selects "log_net"; an empty but non-null suffix selects "log_", not "log".
    std::string section = suffix ? std::string("log_") + suffix : std::string("log");
    conf_ptr store;
    if (is_file) {
        // A null conf leaves the store empty and so ends in the same failure path as a file that
        // does not load.
        if (conf) store.reset(conf_load(conf));
        if (!store) {
            if (ctx->diag) diag_print("conf_load [%s] failed\n", conf ? conf : "(null)");
            return ctx;
        }
    } else if (type && std::strcmp(type, "ini_str") == 0) {
        if (conf) store.reset(conf_load_str(conf));
        if (!store) {
            if (ctx->diag) diag_print("conf_load_str [%zu bytes] failed\n", conf ? std::strlen(conf) : 0);
            return ctx;
        }
    } else {
        if (ctx->diag) diag_print("type [%s] error\n", type ? type : "(null)");
        return ctx;
    }
    apply_section(ctx, store.get(), section);
    return ctx;
}

log2_ctx* log2_init_imp(const char* type, const char* conf, const char* suffix) {
    return log2_init_ctx(nullptr, type, conf, suffix);
}
