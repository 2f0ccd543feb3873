// The read ahead hands over a block only when it is exactly the range asked
// for next and came back whole; anything else is dropped for the copy to
// read as usual.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "libdd/dd_read_ahead.h"

namespace {

class ReadAhead : public ::testing::Test {
protected:
    void SetUp() override {
        (void)bd_init();
        char tmpl[] = "/tmp/qz_read_ahead_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        data_.resize(kSize);
        for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 7 + i / 251);
        std::ofstream(dir_ + "/in", std::ios::binary).write(data_.data(), static_cast<std::streamsize>(data_.size()));
        vperror err;
        in_ = bd_open2s((dir_ + "/in").c_str(), BD_O_RDONLY, nullptr, &err);
        ASSERT_NE(in_, nullptr) << vperror_text(&err);
    }
    void TearDown() override {
        if (in_ != nullptr) (void)bd_close(in_);
        std::filesystem::remove_all(dir_);
    }

    static constexpr size_t kSize = 3 * 65536 + 100;
    std::string dir_, data_;
    dev* in_ = nullptr;
};

TEST_F(ReadAhead, HandsOverOnlyTheRangeAskedForReadWhole) {
    struct Case {
        const char* what;
        int64_t off, len;      // read ahead
        int64_t ask, ask_len;  // then asked for
        bool taken, failed;
    } cases[] = {
        {"the next block", 65536, 65536, 65536, 65536, true, false},
        {"the short last block", 3 * 65536, 100, 3 * 65536, 100, true, false},
        {"another offset", 65536, 65536, 0, 65536, false, false},
        {"another length", 65536, 65536, 65536, 4096, false, false},
        {"past the end: short", 3 * 65536, 65536, 3 * 65536, 65536, false, false},
    };
    for (const auto& c : cases) {
        dd_read_ahead ra;
        aligned_buf buf(65536);
        ASSERT_TRUE(ra.start(in_, c.off, c.len, buf.size())) << c.what;
        bool failed = true;
        EXPECT_EQ(ra.take(c.ask, c.ask_len, buf, &failed), c.taken) << c.what;
        EXPECT_EQ(failed, c.failed) << c.what;
        if (c.taken) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(c.len)),
                      data_.substr(static_cast<size_t>(c.off), static_cast<size_t>(c.len)))
                << c.what;
        }
        // Nothing is handed over twice.
        EXPECT_FALSE(ra.take(c.ask, c.ask_len, buf, &failed)) << c.what;
    }
}

// Blocks one after another through the same two buffers, and a cancel in
// between: each block handed over is the file's.
TEST_F(ReadAhead, ConsecutiveBlocksAndCancel) {
    dd_read_ahead ra;
    aligned_buf buf(65536);
    for (int64_t off = 0; off < static_cast<int64_t>(kSize); off += 65536) {
        const int64_t len = std::min<int64_t>(65536, static_cast<int64_t>(kSize) - off);
        ASSERT_TRUE(ra.start(in_, off, len, buf.size()));
        if (off == 65536) {
            ra.cancel();
            bool failed = false;
            EXPECT_FALSE(ra.take(off, len, buf, &failed));
            continue;
        }
        bool failed = false;
        ASSERT_TRUE(ra.take(off, len, buf, &failed)) << off;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(len)),
                  data_.substr(static_cast<size_t>(off), static_cast<size_t>(len)))
            << off;
    }
    // Left running: the destructor waits for it.
    ASSERT_TRUE(ra.start(in_, 0, 65536, buf.size()));
}

}  // namespace
