// Shared pieces of the log facility tests: a fresh context per test, a hook
// that records what it is given, and a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "liblog/log_impl.h"

namespace logtest {

struct hooked {
    int level;
    std::string tag;
    std::string line;
};

// Hooks are plain function pointers, so what they see goes to a global.
inline std::vector<hooked>& seen() {
    static std::vector<hooked> v;
    return v;
}
inline void record_hook(int level, const char* tag, const char* line, int len) {
    seen().push_back({level, tag ? tag : "(null)", std::string(line, static_cast<size_t>(len))});
}

inline const void* num(intptr_t v) { return reinterpret_cast<const void*>(v); }
inline const void* fn(log2_hook_fn f) { return reinterpret_cast<const void*>(f); }

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// A context of its own (console off, lines as "fn(): text", both hooks
// recording) and a scratch
// directory, both gone after the test.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        seen().clear();
        ctx = log2_create();
        (void)log2_ioctl(ctx, LOG2_SHELL_ENABLE, num(0), 0);
        (void)log2_ioctl(ctx, LOG2_SET_FLAGS, num(LOG2_F_FUNC), 0);  // lines without time and thread
        (void)log2_ioctl(ctx, LOG2_SET_OUT_HOOK, fn(record_hook), 0);
        (void)log2_ioctl(ctx, LOG2_SET_ERR_HOOK, fn(record_hook), 0);
        std::string tmpl = (std::filesystem::temp_directory_path() / "qzlogXXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        log2_close(ctx);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    int log(uint32_t level, const char* tag, const char* text) {
        return log2_printf(ctx, level, tag, "src/lib/x/file.cc", 12, "fn", "%s", text);
    }

    log2_ctx* ctx = nullptr;
    std::filesystem::path dir;
};

}  // namespace logtest
