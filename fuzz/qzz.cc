// Feeds arbitrary bytes to the compressed-image reader as an image file
// (and, when the first byte says so, a side file next to it) and reads it
// every way a copy can: whole in pieces, block by block still compressed,
// at scattered offsets (walks from checked and unchecked offset-table
// points, past damaged records), and reopened for appending one block.
// What must hold for any file: no read answers more than it was asked,
// lengths are never negative, the length an open reports is one the file
// can hold, and nothing reads outside the file (AddressSanitizer watches
// the buffers).
//
// Byte 0: bit 0 a side file follows the image (byte 1 says how many
// 8-byte entries it has after its 16-byte guid), bits 1-3 the piece size
// of the plain reads. The image is the rest. Headers asking for blocks
// over 1 MiB are skipped: a block's buffer is sized by the header, and
// libFuzzer's allocation limit is not what is being tested.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libqzz/qzz.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string g_dir;

bool put(const std::string& path, const uint8_t* p, size_t n) {
    return os_file_write_all(path.c_str(), {reinterpret_cast<const char*>(p), n}, false) == 0;
}

uint32_t header_block_len(const uint8_t* img, size_t n) {
    if (n < 16) return 0;
    const bool big = img[3] == '1';
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{img[12 + (big ? 3 - i : i)]} << (8 * i);
    return v;
}

void read_everything(qzz_image* img, size_t piece, size_t file_len) {
    const int64_t size = qzz_size(img);
    check(size >= 0);
    // Every block takes a record of at least 12 bytes after the header.
    const uint32_t block = qzz_block_len(img);
    check(block == 0 || size <= (static_cast<int64_t>(file_len) / 12 + 1) * block);
    std::vector<uint8_t> buf(piece);
    // Plain reads in pieces, at most 4 MiB of them.
    for (int64_t at = 0; at < size && at < (4 << 20); at += static_cast<int64_t>(piece)) {
        const int64_t n = qzz_pread(img, at, buf.data(), buf.size());
        check(n >= -1 && n <= static_cast<int64_t>(piece));
        if (n <= 0) break;
    }
    // Compressed blocks, following on from each other.
    const uint32_t bl = qzz_block_len(img);
    std::vector<uint8_t> z(2 * static_cast<size_t>(bl));
    for (int i = 0; i < 4096; ++i) {
        int32_t zlen = -1;
        const int64_t n = qzz_preadz_imp(img, -1, z.data(), z.size(), &zlen, true);
        check(n >= -1 && n <= bl);
        if (n <= 0) break;
        check(zlen > 0 && static_cast<size_t>(zlen) <= z.size());
    }
    // Scattered blocks, each walked to from the nearest index point.
    uint64_t x = static_cast<uint64_t>(size) * 2654435761u + piece;
    for (int i = 0; i < 16 && size > 0; ++i) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        uint8_t b[3];
        check(qzz_pread(img, static_cast<int64_t>((x >> 11) % static_cast<uint64_t>(size)), b, sizeof b) <= 3);
    }
    // And backwards from the end, through the index.
    for (int64_t at = size - 1; at >= 0 && at > size - (256 << 10); at -= 4093) {
        uint8_t b = 0;
        check(qzz_pread(img, at, &b, 1) <= 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader's complaints about damaged images would flood the run.
    (void)log2_set_level(nullptr, "crit");
    char tmpl[] = "/tmp/fuzz_qzz_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    g_dir = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    size_t side_len = (flags & 1) ? QZZ_GUID_SIZE + 8 * static_cast<size_t>(data[1] % 32) : 0;
    const uint8_t* image = data + 2;
    size_t image_len = size - 2;
    side_len = std::min(side_len, image_len);
    image_len -= side_len;
    if (header_block_len(image, image_len) > (1u << 20)) return 0;

    const std::string path = g_dir + "/in.qzz";
    const std::string side = path + "_off";
    if (!put(path, image, image_len)) std::abort();
    if (side_len != 0) {
        if (!put(side, image + image_len, side_len)) std::abort();
    } else {
        (void)::unlink(side.c_str());
    }

    vperror err;
    const size_t piece = 1 + 997 * size_t{(flags >> 1) & 7u};
    if (qzz_ptr img{qzz_open(path.c_str(), OS_FILE_RDONLY, &err)}) read_everything(img.get(), piece, image_len);

    // Appending: an image that opens for it must take one more block and
    // still read.
    if (qzz_ptr img{qzz_open(path.c_str(), OS_FILE_RDWR | OS_FILE_APPEND, &err)}) {
        const uint32_t bl = qzz_block_len(img.get());
        if (bl != 0 && !img->read_only) {
            std::vector<uint8_t> block(bl, 0x5A);
            const int64_t before = qzz_size(img.get());
            const int64_t n = qzz_pwrite(img.get(), -1, block.data(), block.size());
            check(n == -1 || (n == bl && qzz_size(img.get()) == before + bl));
        }
        img.reset();
        if (qzz_ptr again{qzz_open(path.c_str(), OS_FILE_RDONLY, &err)})
            read_everything(again.get(), piece, static_cast<size_t>(std::filesystem::file_size(path)));
    }
    return 0;
}
