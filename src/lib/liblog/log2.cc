// The log call, its dispatch to the outputs, and the context's life cycle.
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "liblog/log_impl.h"
#include "libpal/os/errno_text.h"
#include "libpal/os/thread.h"
#include "liblog/text_escape.h"

namespace qzlog {
namespace {

// A crit call is fatal unless 0x200 says otherwise; the errno and record
// bits do not change that (a crit call that also wants the errno text is
// still fatal).
bool is_fatal(uint32_t level_word) {
    return (level_word & 0xff) == LOG2_CRIT && !(level_word & (LOG2_NOEXIT | LOG2_BSV_ONLY));
}

// Set once by log2_close(nullptr); from then on every log call answers -1.
std::atomic<bool> g_closed{false};

// The default context is created on first use and deliberately never freed
// at exit: libraries log from static destructors and atexit handlers, a
// crit call's among them. Only log2_close frees it. The function-local static makes the first creation safe even when two
// threads race to it.
log2_ctx* default_ctx() {
    static log2_ctx* const ctx = std::make_unique<log2_ctx>().release();
    return ctx;
}

class errno_keeper {
public:
    errno_keeper() : saved_(errno) {}
    ~errno_keeper() { errno = saved_; }
    errno_keeper(const errno_keeper&) = delete;
    errno_keeper& operator=(const errno_keeper&) = delete;
    int value() const { return saved_; }

private:
    int saved_;
};

void append_thread_name(fixed_text<kLineSize>& out) {
    const char* name = os_thread_get_name();
    auto id = static_cast<unsigned long>(os_thread_id());
    if (name)
        out.appendf("[%s_%lu] ", name, id);
    else
        out.appendf("[%lu] ", id);
}

void add_recent(log2_ctx* ctx, std::string_view line) {
    if (line.size() > kRecentSize) line = line.substr(line.size() - kRecentSize);
    std::size_t len = ctx->recent_len;
    // Drop whole lines from the front until the new one fits.
    std::size_t drop = 0;
    while (len - drop + line.size() > kRecentSize) {
        const char* nl = static_cast<const char*>(std::memchr(ctx->recent.data() + drop, '\n', len - drop));
        drop = nl ? static_cast<std::size_t>(nl - ctx->recent.data()) + 1 : len;
    }
    std::memmove(ctx->recent.data(), ctx->recent.data() + drop, len - drop);
    len -= drop;
    line.copy(ctx->recent.data() + len, line.size());
    len += line.size();
    ctx->recent[len] = '\0';
    ctx->recent_len = len;
}

// NO_COLOR (any non-empty value) turns colours off whatever the flags say.
bool no_colour_env() {
    static const bool off = [] {
        const char* v = std::getenv("NO_COLOR");
        return v != nullptr && *v != '\0';
    }();
    return off;
}

void write_console(log2_ctx* ctx, int level, std::string_view line) {
    const level_info* info = level_of(level);
    bool colour = (ctx->flags & LOG2_F_COLOUR) && info && info->colour && !no_colour_env();
    if (colour) std::fputs(info->colour, stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (colour) std::fputs("\033[0m", stderr);
    std::fflush(stderr);
}

// Called with the lock held.
void dispatch(log2_ctx* ctx, uint32_t level_word, const char* tag, std::string_view line) {
    int level = static_cast<int>(level_word & 0xff);
    if (level > ctx->level) return;

    char tag_copy[256];
    std::snprintf(tag_copy, sizeof tag_copy, "%s", tag ? tag : "");

    // Each hook gets the levels it is for, whether or not the other one is
    // installed.
    log2_hook_fn hook = level < static_cast<int>(LOG2_NOTI) ? ctx->err_hook : ctx->out_hook;
    if (hook) hook(level, tag_copy, line.data(), static_cast<int>(line.size()));

    if (ctx->shell_on && level <= ctx->shell_level) write_console(ctx, level, line);
    if (ctx->file_on) {
        std::string_view text = ctx->message.empty() ? line : std::string_view(ctx->message);
        (void)ctx->file.write(level, tag_copy, text, ctx->diag);
    }
    if (ctx->net_on) ctx->net.write(level, ctx->flags, tag, line);
    add_recent(ctx, line);
}

// The arguments of a message carry outside text: device names, the command
// line, values from the environment and from settings files, error texts of
// other programs. Their control characters are shown as escapes, here for
// every output at once, so that no message can add a line of its own to the
// log file (a forged record) or drive the terminal. The one line end a
// message closes with is the log's own and stays.
void escape_controls(fixed_text<kLineSize>& msg) {
    std::string_view body = msg.view();
    const bool line_end = body.ends_with('\n');
    if (line_end) body.remove_suffix(1);
    if (!str_has_ctrl(body)) return;
    std::string text = str_escape_ctrl(body);
    if (line_end) text += '\n';
    msg.clear();
    msg.append(text);
}

// Steps 6-10 of the log call, with the lock held. Returns the message length.
int format_and_dispatch(log2_ctx* ctx, uint32_t level_word, const char* tag, const char* file, int line_no,
                        const char* func, int saved_errno, const char* format, va_list ap) {
    fixed_text<kLineSize> line;
    uint32_t flags = ctx->flags;
    if (flags & (LOG2_F_TIME | LOG2_F_TIME_MS)) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        tm t{};
        localtime_r(&tv.tv_sec, &t);
        if (flags & LOG2_F_TIME)
            line.appendf("%02d:%02d:%02d ", t.tm_hour, t.tm_min, t.tm_sec);
        else
            line.appendf("%02d:%02d:%02d.%03d ", t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    }
    if (flags & LOG2_F_TID) line.appendf("[%u] ", static_cast<unsigned>(os_thread_id()));
    if (flags & LOG2_F_TID_NAME) append_thread_name(line);
    if ((flags & LOG2_F_FILE) && file) {
        const char* shown = file;
        if (flags & LOG2_F_FILE_BASE) {
            for (const char* p = file; *p; ++p)
                if (*p == '/' || *p == '\\') shown = p + 1;
        }
        line.appendf("[%s:%d] ", shown, line_no);
    }
    if ((flags & LOG2_F_FUNC) && func) {
        std::size_t before = line.size();
        line.appendf("%s(): ", func);
        ctx->message.append(line.view().substr(before));
    }

    fixed_text<kLineSize> msg;
    if (msg.vappendf(format ? format : "", ap) < 0) {
        msg.clear();
        msg.append("!!! vasprintf faild not msg !!!");
    }
    escape_controls(msg);
    if (level_word & LOG2_ERRNO) {
        char text[kErrnoTextSize];
        os_errno_str_buf(saved_errno, text, sizeof text);
        msg.appendf("%s\n", text);
    }
    ctx->message.append(msg.view());
    line.append(msg.view());

    // Hook point of the structured record logger. It is not built into this
    // program, so records (bits 0x400 and 0x800) go nowhere; calls tagged
    // "bsv" or "net" would never be offered to it, to keep it from feeding
    // on its own transport's lines.

    if (!(level_word & LOG2_BSV_ONLY)) {
        line.end_line();
        if (ctx->message.empty() || ctx->message.back() != '\n') ctx->message.push_back('\n');
        dispatch(ctx, level_word, tag, line.view());
    }
    return static_cast<int>(msg.size());
}

}  // namespace

uint64_t self_id() {
    // The system's thread id is never 0, which marks "no owner".
    static thread_local const uint64_t id = os_thread_id();
    return id;
}

log2_ctx* resolve(log2_ctx* ctx) {
    if (ctx) return ctx;
    if (g_closed.load(std::memory_order_acquire)) return nullptr;
    return default_ctx();
}

ctx_lock::ctx_lock(log2_ctx* ctx) : ctx_(ctx) {
    if (ctx_->busy.load() != 0 && ctx_->owner.load() == self_id()) return;
    ctx_->lock.lock();
    ctx_->busy.fetch_add(1);
    ctx_->owner.store(self_id());
    locked_ = true;
}

ctx_lock::~ctx_lock() {
    if (!locked_) return;
    ctx_->owner.store(0);
    ctx_->busy.fetch_sub(1);
    ctx_->lock.unlock();
}

void diag_print(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

}  // namespace qzlog

using namespace qzlog;

int log2_vprintf(log2_ctx* ctx, uint32_t level, const char* tag, const char* file, int line, const char* func,
                 const char* format, va_list ap) {
    errno_keeper keep;
    ctx = resolve(ctx);
    if (!ctx) return -1;
    if (tag && *tag == '\0') tag = "tag";
    if (static_cast<int>(level & 0xff) > ctx->level) {
        // A fatal call stays fatal when the level filter (even level -1
        // from a bad level name) hides its line: the caller relies on it
        // not returning.
        if (is_fatal(level)) std::exit(1);
        return 0;
    }
    // Re-entry from an output of this very call on the same thread.
    if (ctx->busy.load() != 0 && ctx->owner.load() == self_id()) return 0;
    int n;
    {
        ctx_lock hold(ctx);
        ctx->message.clear();
        n = format_and_dispatch(ctx, level, tag, file, line, func, keep.value(), format, ap);
    }
    // A fatal line ends the process once the lock is free: exit joins the
    // signal thread, whose callback may be waiting for it to log a line.
    if (is_fatal(level)) std::exit(1);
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

log2_ctx* log2_create() { return std::make_unique<log2_ctx>().release(); }

const char* log2_recent_lines(log2_ctx* ctx) {
    ctx = resolve(ctx);
    return ctx ? ctx->recent.data() : "";
}

void log2_close(log2_ctx* ctx) {
    std::unique_ptr<log2_ctx> owned;
    if (!ctx || ctx == default_ctx()) {
        if (g_closed.exchange(true)) return;
        owned.reset(default_ctx());
    } else {
        owned.reset(ctx);
    }
    // Wait for a log call in progress on another thread to finish.
    std::lock_guard<std::mutex> wait(owned->lock);
    owned->net.close();
    owned->file.close();
}
