// Shared helpers of the image tests: a scratch directory, images written
// through the library, and hand-built files for what the writer never
// produces (big-endian images, damaged records).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "libqzz/qzz.h"

using bytes = std::vector<uint8_t>;

// Compressible and incompressible runs, so records differ in length.
inline bytes test_data(size_t n, uint32_t seed = 3) {
    std::mt19937 g(seed);
    bytes v(n);
    // Runs of 1000 bytes: 0 to 999 are random, 1000 to 2999 repeat each value seven times and pack
    // well, 3000 to 3999 are random again. A fixed seed gives the same bytes on every run.
    for (size_t i = 0; i < n; ++i) v[i] = (i / 1000) % 3 == 0 ? static_cast<uint8_t>(g()) : static_cast<uint8_t>(i / 7);
    return v;
}

// Gives each test its own directory and one vperror. The images opened here report later read and
// write failures into that same err, so a test that checks a code clears err first if an earlier
// failure may have left one.
class QzzTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/qz_qzz_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // With an error_code, a failed removal does not throw out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }

    qzz_ptr open(const std::string& p, uint32_t flags) { return qzz_ptr(qzz_open(p.c_str(), flags, &err)); }
    qzz_ptr open_ro(const std::string& p) { return open(p, OS_FILE_RDONLY); }

    // Writes data as a new image of block_len blocks, one qzz_pwrite per
    // block. off_blksize (when not 0) spaces the offset entries closer than
    // the 128 MiB of real images, so small tests get several.
    void write_image(const std::string& p, const bytes& data, uint32_t block_len, uint32_t off_blksize = 0,
                     bool finish = true) {
        qzz_ptr img = open(p, OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC);
        ASSERT_NE(img, nullptr) << vperror_text(&err);
        // Has to come before the first append, because a new image has block length 0 and refuses
        // any data. A failed ASSERT here ends only this helper, and the calling test goes on.
        ASSERT_EQ(qzz_set_block_len(img.get(), block_len), 0);
        if (off_blksize != 0) img->header.off_blksize = off_blksize;
        append(img.get(), data, 0);
        if (finish) {
            ASSERT_EQ(qzz_woff_cache_write_to_file(img.get()), 0) << vperror_text(&err);
        }
    }

    // Takes data from the given index but writes at the image's end. With 700 bytes and blocks of
    // 512 it writes 512 and then 188. The block length must be set, since it is also the loop's
    // step.
    void append(qzz_image* img, const bytes& data, size_t from) {
        const size_t bl = qzz_block_len(img);
        for (size_t at = from; at < data.size(); at += bl) {
            const size_t n = std::min(bl, data.size() - at);
            ASSERT_EQ(qzz_pwrite(img, -1, data.data() + at, n), static_cast<int64_t>(n))
                << "at " << at << ": " << vperror_text(&err);
        }
    }

    bytes read_all(qzz_image* img) {
        bytes out(static_cast<size_t>(qzz_size(img)));
        // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
        EXPECT_EQ(qzz_pread(img, 0, out.data(), out.size()), static_cast<int64_t>(out.size())) << vperror_text(&err);
        return out;
    }

    static bytes file_bytes(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void put_file(const std::string& p, const bytes& b) {
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    static bool exists(const std::string& p) { return std::filesystem::exists(p); }
    // A little-endian length word of a file.
    static uint32_t le32(const bytes& f, size_t at) {
        // Needs four bytes from at onwards. Widening to uint32_t before the shift keeps the top
        // byte from overflowing a signed int.
        return uint32_t{f[at]} | uint32_t{f[at + 1]} << 8 | uint32_t{f[at + 2]} << 16 | uint32_t{f[at + 3]} << 24;
    }

    vperror err;
    std::string dir_;
};

// Builds image files byte by byte in either byte order.
struct image_builder {
    int endian = 0;
    bytes out;

    void u32(uint32_t v) {
        // 0x01020304 becomes 04 03 02 01 with endian 0 and 01 02 03 04 otherwise.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (endian == 0 ? i : 3 - i))));
    }
    void i64(int64_t v) {
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (endian == 0 ? i : 7 - i))));
    }
    // Replaces whatever out held, so it comes first. The fields land at fixed offsets that tests
    // rely on for patching: file_len at 24, off_blksize at 32 and off_cache at 40.
    void header(uint32_t block_len, int64_t file_len, int64_t off_cache = 0, uint32_t off_blksize = 0,
                uint32_t pack_type = ZCOMP_LZ4) {
        out.assign({'Q', 'Z', 'Z', static_cast<uint8_t>('0' + endian)});
        // Two 16-bit numbers, 1 and 0: the bytes are 1 0 0 0 in little-endian and 0 1 0 0 in
        // big-endian files.
        for (int i = 0; i < 4; ++i) out.push_back(endian == 0 ? (i == 0 ? 1 : 0) : (i == 1 ? 1 : 0));  // 1.0
        u32(pack_type);
        u32(block_len);
        u32(512);
        u32(0);
        i64(file_len);
        u32(off_blksize);
        u32(0);
        i64(off_cache);
        for (int i = 0; i < QZZ_GUID_SIZE; ++i) out.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    // One record holding zdata; returns its file offset.
    int64_t record(const bytes& zdata) {
        const auto at = static_cast<int64_t>(out.size());
        u32(static_cast<uint32_t>(zdata.size()));
        out.insert(out.end(), zdata.begin(), zdata.end());
        while (out.size() % 4 != 0) out.push_back(0);
        // The closing word repeats the unpadded length and sits on a multiple of four. Six data
        // bytes after a 4-byte length word get two bytes of padding, 16 bytes for the whole
        // record.
        u32(static_cast<uint32_t>(zdata.size()));
        return at;
    }
    // A record of the block compressed with the LZ4 compressor.
    int64_t lz4_record(const uint8_t* p, size_t n) {
        zcomp z;
        z.id = ZCOMP_LZ4;
        EXPECT_EQ(zcomp_open_ex(&z), 0);
        // Data that does not compress grows a little, and for very short blocks the 16 extra bytes
        // matter.
        bytes packed(2 * n + 16);
        const int64_t zl = zcomp_pack(&z, {p, n}, packed);
        EXPECT_GT(zl, 0);
        packed.resize(static_cast<size_t>(zl));
        return record(packed);
    }
    void table(const std::vector<int64_t>& entries, uint32_t tail_len_adjust = 0) {
        // The length counts eight bytes per entry without the two marked words, so two entries
        // give 16. A nonzero tail_len_adjust makes the closing word disagree with the first.
        const auto tlen = static_cast<uint32_t>(8 * entries.size());
        u32(tlen | QZZ_TABLE_MARK);
        for (int64_t e : entries) i64(e);
        u32((tlen + tail_len_adjust) | QZZ_TABLE_MARK);
    }
    // Overwrites eight bytes in place, so the header must already be in out.
    void patch_i64(size_t at, int64_t v) {
        for (int i = 0; i < 8; ++i)
            out[at + static_cast<size_t>(i)] =
                static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (endian == 0 ? i : 7 - i)));
    }
};
