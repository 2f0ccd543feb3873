// Collects the lines that the process-wide log context hands to its output
// hooks while an instance is alive, for unit tests that check what the code
// under test logged.
//
// Locking: the log facility calls a hook with its context's lock held, so
// the hook here takes the capture's own lock second (log, then capture).
// Nothing takes them the other way round: the constructor and destructor
// touch the log only while holding no capture lock, and the readers take
// the capture lock alone. Lines may come from any thread.
//
// Captures nest: the newest one receives the lines, and each one hands the
// hooks it found (whatever they were) and the level back when it ends.
// The capture does not change the console; the facility's own tests, which
// check the hooks themselves, use contexts of their own instead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log_impl.h"

namespace qztest {

class log_capture {
public:
    // level: the log level while capturing (LOG2_DBG, LOG2_VERB...), 0 to
    // keep the current one.
    explicit log_capture(int level = 0) : ctx_(qzlog::resolve(nullptr)) {
        if (ctx_ == nullptr) return;  // facility closed: nothing will arrive
        if (level != 0) {
            restore_level_ = log2_ioctl(ctx_, LOG2_GET_LEVEL, &prev_level_, sizeof prev_level_) == 0;
            (void)log2_ioctl_num(ctx_, LOG2_SET_LEVEL, level);
        }
        qzlog::ctx_lock hold(ctx_);
        prev_out_ = ctx_->out_hook;
        prev_err_ = ctx_->err_hook;
        prev_active_ = active();
        active() = this;
        ctx_->out_hook = &hook;
        ctx_->err_hook = &hook;
    }
    ~log_capture() {
        if (ctx_ == nullptr) return;
        {
            // Once the hooks are swapped under the log's lock no hook call
            // can still be writing into this capture.
            qzlog::ctx_lock hold(ctx_);
            ctx_->out_hook = prev_out_;
            ctx_->err_hook = prev_err_;
            active() = prev_active_;
        }
        if (restore_level_) (void)log2_ioctl_num(ctx_, LOG2_SET_LEVEL, prev_level_);
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // A copy of the lines so far, in arrival order, each with its newline.
    std::vector<std::string> lines() const {
        std::lock_guard g(mu_);
        return lines_;
    }
    // All lines as one text (for failure messages).
    std::string all() const {
        std::lock_guard g(mu_);
        std::string s;
        for (const std::string& l : lines_) s += l;
        return s;
    }
    bool contains(std::string_view text) const { return count(text) != 0; }
    // Lines that contain text.
    std::size_t count(std::string_view text) const {
        std::lock_guard g(mu_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    void clear() {
        std::lock_guard g(mu_);
        lines_.clear();
    }

private:
    // The capture that receives lines; guarded by the default context's lock
    // (written under it above, read by the hook, which runs under it).
    static log_capture*& active() {
        static log_capture* current = nullptr;
        return current;
    }
    static void hook(int, const char*, const char* line, int len) {
        log_capture* c = active();
        if (c == nullptr || len < 0) return;
        std::lock_guard g(c->mu_);
        c->lines_.emplace_back(line, static_cast<std::size_t>(len));
    }

    log2_ctx* ctx_;
    log2_hook_fn prev_out_ = nullptr;
    log2_hook_fn prev_err_ = nullptr;
    log_capture* prev_active_ = nullptr;
    int prev_level_ = 0;
    bool restore_level_ = false;
    mutable std::mutex mu_;
    std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace qztest
