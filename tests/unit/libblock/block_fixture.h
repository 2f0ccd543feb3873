// Shared helpers of the block layer tests: a scratch directory with files of
// a known byte pattern, and one-line open/read/write helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libblock/block.h"

// Byte i of every pattern file.
inline unsigned char pattern_byte(int64_t i) { return static_cast<unsigned char>((i * 7 + i / 251) & 0xFF); }

class BlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)bd_init();
        char tmpl[] = "/tmp/qz_block_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Tests that register extra drivers put the registry back as bd_init builds it.
        bd_exit();
        (void)bd_init();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }

    // A file of n pattern bytes; returns its path.
    std::string make_file(const std::string& leaf, int64_t n) {
        std::string p = path(leaf);
        std::ofstream out(p, std::ios::binary);
        for (int64_t i = 0; i < n; ++i) out.put(static_cast<char>(pattern_byte(i)));
        return p;
    }

    std::vector<unsigned char> file_bytes(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Opens or fails the test; the device is closed with the test.
    dev* open(const std::string& name, uint32_t flags = BD_O_RDONLY) {
        vperror err;
        dev* d = bd_open2s(name.c_str(), flags, nullptr, &err);
        EXPECT_NE(d, nullptr) << name << ": " << vperror_text(&err);
        if (d != nullptr) devs_.emplace_back(d);
        return d;
    }

    // The failure of an open that must fail: {code, message}.
    std::pair<int, std::string> open_error(const std::string& name, uint32_t flags = BD_O_RDONLY) {
        vperror err;
        dev* d = bd_open2s(name.c_str(), flags, nullptr, &err);
        EXPECT_EQ(d, nullptr) << name;
        if (d != nullptr) {
            (void)bd_close(d);
            return {0, ""};
        }
        return {err.code, vperror_text(&err)};
    }

    std::vector<unsigned char> read(dev* d, size_t len, int64_t off) {
        std::vector<unsigned char> buf(len);
        int64_t n = bd_pread(d, buf.data(), len, off);
        buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buf;
    }

    std::string dir_;
    std::vector<dev_ptr> devs_;
};

inline std::vector<unsigned char> pattern(int64_t from, size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = pattern_byte(from + static_cast<int64_t>(i));
    return v;
}
