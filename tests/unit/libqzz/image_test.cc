// The image format: writing, reading at any offset, the header's checks,
// damaged records and big-endian images.
#include <cstring>

#include "qzz_fixture.h"

namespace {

using Image = QzzTest;

// Each case is written by write_image, reopened read-only and compared with the source bytes,
// first as a whole and then in 50 random pieces. The sizes pair whole and partial last blocks with
// large and tiny block lengths, so a change to the block arithmetic has to hold at both ends of
// the range.
TEST_F(Image, RoundTripsAtAnyOffset) {
    struct Case {
        size_t size;
        uint32_t block_len;
    } cases[] = {
        {4 * 4096, 4096},      // whole blocks: stays appendable
        {4 * 4096 + 1, 4096},  // a one-byte last block
        {10000, 4096},
        {100, 4096},  // shorter than one block
        {65536 * 3 + 777, 65536},
        {5, 1},  // one byte per block
    };
    for (const auto& c : cases) {
        const std::string p = path("rt.qzz");
        const bytes data = test_data(c.size);
        write_image(p, data, c.block_len);
        qzz_ptr img = open_ro(p);
        ASSERT_NE(img, nullptr) << vperror_text(&err);
        ASSERT_EQ(qzz_size(img.get()), static_cast<int64_t>(c.size));
        // A partial last block closes the image to further appends. 10000 % 4096 leaves 1808, so
        // that image is read-only, while 4 * 4096 leaves 0 and stays open for more blocks even
        // though this handle was opened for reading.
        EXPECT_EQ(img->read_only, c.size % c.block_len != 0) << c.size;
        EXPECT_EQ(read_all(img.get()), data) << c.size;
        // Pieces inside one block, across blocks, ending past the end.
        std::mt19937 g(c.size);
        // The generator is seeded with the case's size, so a failing offset and length come up
        // again on the next run.
        for (int i = 0; i < 50; ++i) {
            const size_t off = g() % c.size;
            // Lengths run from 1 to three blocks. A piece of 3 * 4096 bytes that starts inside a
            // block touches four of them.
            const size_t len = 1 + g() % (3 * c.block_len);
            // The 0xEE filler makes bytes the read did not fill stand out; a zeroed buffer could
            // match zero bytes in the data by accident.
            bytes got(len, 0xEE);
            // A read that crosses the end is cut, not refused: with size 100, off 90 and len 50
            // the expected count is 10.
            const size_t want = std::min(len, c.size - off);
            ASSERT_EQ(qzz_pread(img.get(), static_cast<int64_t>(off), got.data(), len), static_cast<int64_t>(want))
                << c.size << " off=" << off << " len=" << len << ": " << vperror_text(&err);
            ASSERT_TRUE(
                std::equal(got.begin(), got.begin() + static_cast<long>(want), data.begin() + static_cast<long>(off)))
                << c.size << " off=" << off << " len=" << len;
        }
        uint8_t b;
        // At the end and beyond it a read returns 0, not -1, so a caller can loop until it gets 0.
        EXPECT_EQ(qzz_pread(img.get(), static_cast<int64_t>(c.size), &b, 1), 0);
        EXPECT_EQ(qzz_pread(img.get(), static_cast<int64_t>(c.size) + 4096, &b, 1), 0);
    }
}

// A compressed read has two results: the return value is the block's plain length and zlen the
// number of packed bytes put in the buffer. Unpacking those bytes must give back exactly the plain
// length and the source data.
TEST_F(Image, CompressedReadGivesPlainLengthAndZlen) {
    const std::string p = path("z.qzz");
    const bytes data = test_data(3 * 4096 + 100);
    write_image(p, data, 4096);
    qzz_ptr img = open_ro(p);
    ASSERT_NE(img, nullptr);
    zcomp z;
    z.id = ZCOMP_LZ4;
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    bytes zbuf(2 * 4096), plain(4096);
    int64_t at = 0;
    // The image holds 3 * 4096 + 100 bytes, so the fourth record unpacks to 100 bytes and the
    // fifth read, after the loop, finds the end.
    for (int64_t want : {4096, 4096, 4096, 100}) {
        int32_t zlen = 0;
        // -1 continues where the last read ended.
        ASSERT_EQ(qzz_preadz_imp(img.get(), -1, zbuf.data(), zbuf.size(), &zlen, true), want) << vperror_text(&err);
        // zlen has to be positive before it is cast to size_t for the unpacker; a negative value
        // would become a huge length.
        ASSERT_GT(zlen, 0);
        ASSERT_EQ(zcomp_unpack(&z, {zbuf.data(), static_cast<size_t>(zlen)}, plain), want);
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + want, data.begin() + at));
        at += want;
    }
    int32_t zlen = 0;
    EXPECT_EQ(qzz_preadz_imp(img.get(), -1, zbuf.data(), zbuf.size(), &zlen, true), 0);
    // A block offset off the grid, and a buffer too small for the data.
    EXPECT_EQ(qzz_preadz_imp(img.get(), 100, zbuf.data(), zbuf.size(), &zlen, true), -1);
    EXPECT_EQ(err.code, -2);
    // Offset 0 is on the block grid, so the 2-byte buffer is the only reason left for this
    // refusal. It shares the code -2 with the misaligned offset above.
    EXPECT_EQ(qzz_preadz_imp(img.get(), 0, zbuf.data(), 2, &zlen, true), -1);
    EXPECT_EQ(err.code, -2);
}

// Walks one image through its life: new and configurable, then appendable with fixed settings,
// then ended by a partial block. The steps depend on each other, because each refusal is checked
// against the length the earlier writes left behind.
TEST_F(Image, NewImageSettingsAndAppendRules) {
    const std::string p = path("new.qzz");
    qzz_ptr img = open(p, OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC);
    ASSERT_NE(img, nullptr);
    EXPECT_TRUE(qzz_is_new(img.get()));
    EXPECT_EQ(qzz_pack_type(img.get()), static_cast<uint32_t>(ZCOMP_LZ4));
    EXPECT_EQ(qzz_sector_size(img.get()), 512u);
    // The 3000 bytes go out as 1024 + 1024 + 952, so the third write is the partial one.
    const bytes data = test_data(3000);
    // Every length exceeds block_len 0.
    EXPECT_EQ(qzz_pwrite(img.get(), -1, data.data(), 10), -1);
    EXPECT_EQ(err.code, -2);
    // A length of 0x8000000 (128 MiB) is already too large for the setter, as are zero and
    // negative values. The image stays new after these refusals, so the valid call further down
    // still works.
    for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{0x8000000}}) EXPECT_EQ(qzz_set_block_len(img.get(), bad), -1);
    EXPECT_EQ(qzz_set_pack_type(img.get(), 2), -1);
    ASSERT_EQ(qzz_set_block_len(img.get(), 1024), 0);
    // An explicit offset is accepted when it equals the current length, which is 0 here.
    ASSERT_EQ(qzz_pwrite(img.get(), 0, data.data(), 1024), 1024);
    // Settings are fixed once a block is on disk.
    EXPECT_FALSE(qzz_is_new(img.get()));
    EXPECT_EQ(qzz_set_block_len(img.get(), 2048), -1);
    EXPECT_EQ(qzz_set_pack_type(img.get(), ZCOMP_NONE), -1);
    // Only at the end, and never more than a block.
    EXPECT_EQ(qzz_pwrite(img.get(), 0, data.data(), 1024), -1);
    EXPECT_EQ(err.code, -2);
    EXPECT_STREQ(err.message, "Only supports tail write data");
    // The offset is right this time, since 1024 is the current end; the write is refused for being
    // one byte longer than a block.
    EXPECT_EQ(qzz_pwrite(img.get(), 1024, data.data(), 1025), -1);
    EXPECT_EQ(qzz_set_offset(img.get(), 2048), -1);
    EXPECT_STREQ(err.message, "Offset cannot be greater than file length");
    // -1 means the current end. The block lands at 1024, so the refused writes and the refused
    // set_offset before it have not moved the append position.
    EXPECT_EQ(qzz_pwrite(img.get(), -1, data.data() + 1024, 1024), 1024);
    EXPECT_FALSE(img->read_only);
    // A partial block ends the image: its length is on disk at once.
    EXPECT_EQ(qzz_pwrite(img.get(), 2048, data.data() + 2048, 952), 952);
    EXPECT_TRUE(img->read_only);
    EXPECT_EQ(qzz_pwrite(img.get(), -1, data.data(), 10), -1);
    EXPECT_EQ(err.code, -113);
    image_builder hb;
    hb.out = file_bytes(p);
    // The file is read while the writer is still open, so the length must have been written with
    // the partial block and not on closing. Byte 24 is where the header keeps file_len: magic,
    // version and four 32-bit words come before it.
    EXPECT_EQ(qzz_get_i64(hb.out.data() + 24, 0), 3000);
    // Releases the writer first. Assigning straight away would run the new open before the old
    // handle is dropped.
    img.reset();
    img = open_ro(p);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(read_all(img.get()), data);
}

// A zero-length file is a valid empty image, unlike the 1-byte file in HeaderChecks. The second
// half shows that truncation knows just two accepted lengths here, the present one and 0, and that
// 0 turns the image back into a new one.
TEST_F(Image, EmptyFilesAndTruncation) {
    const std::string p = path("t.qzz");
    put_file(p, {});
    qzz_ptr ro = open_ro(p);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(qzz_size(ro.get()), 0);
    uint8_t b;
    EXPECT_EQ(qzz_pread(ro.get(), 0, &b, 1), 0);
    ro.reset();

    // 5000 is 4 * 1024 + 904, so this image ends in a partial block. It can still be opened for
    // appending and truncated to 0. The false leaves out the final qzz_woff_cache_write_to_file
    // step.
    write_image(p, test_data(5000), 1024, 0, false);
    qzz_ptr img = open(p, OS_FILE_RDWR | OS_FILE_APPEND);
    ASSERT_NE(img, nullptr) << vperror_text(&err);
    EXPECT_EQ(qzz_truncate(img.get(), 100), -1);
    EXPECT_EQ(err.code, -12);
    EXPECT_EQ(qzz_truncate(img.get(), 5000), 0);  // its own length: nothing to do
    ASSERT_EQ(qzz_truncate(img.get(), 0), 0);
    EXPECT_TRUE(qzz_is_new(img.get()));
    EXPECT_EQ(qzz_size(img.get()), 0);
    // Even the header is gone from disk, which is why the block length can be chosen again on the
    // next line; on an image with data that call is refused.
    EXPECT_EQ(std::filesystem::file_size(p), 0u);
    ASSERT_EQ(qzz_set_block_len(img.get(), 512), 0);
    // Seed 9 gives other bytes than the default seed, so remains of the old image could not pass
    // for the new data. 700 bytes in blocks of 512 make one whole and one partial block.
    const bytes fresh = test_data(700, 9);
    append(img.get(), fresh, 0);
    img.reset();
    img = open_ro(p);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(read_all(img.get()), fresh);
}

// Every file in the table must be refused with its own code: -3 for a wrong magic, -147 for a
// header that is too short or has a field out of range. Fields are checked through image_builder
// because the library's writer would not produce them.
TEST_F(Image, HeaderChecks) {
    image_builder good;
    good.header(4096, 0);
    struct Case {
        const char* what;
        bytes file;
        int code;
    } cases[] = {
        {"1 byte", {'Q'}, -147},
        {"63 bytes", bytes(good.out.begin(), good.out.begin() + 63), -147},
        {"bad magic",
         [&] {
             bytes b = good.out;
             b[2] = 'X';
             return b;
         }(),
         -3},
        {"magic QZZ2",
         [&] {
             bytes b = good.out;
             b[3] = '2';
             return b;
         }(),
         -3},
        {"block_len 0",
         [&] {
             image_builder h;
             h.header(0, 0);
             return h.out;
         }(),
         -147},
        {"block_len above 1 GiB",
         [&] {
             image_builder h;
             // 0x40000000 is 1 GiB, so this is the smallest value above it.
             h.header(0x40000001, 0);
             return h.out;
         }(),
         -147},
        {"negative file_len",
         [&] {
             image_builder h;
             h.header(4096, -5);
             return h.out;
         }(),
         -147},
    };
    for (const auto& c : cases) {
        const std::string p = path("h.qzz");
        put_file(p, c.file);
        // Opening for appending must refuse the same files as opening for reading, or a writer
        // could add records behind a header it cannot interpret.
        for (uint32_t flags : {uint32_t{OS_FILE_RDONLY}, uint32_t{OS_FILE_RDWR | OS_FILE_APPEND}}) {
            // Cleared for each attempt, so that the code and message of the previous one cannot
            // satisfy the checks.
            err = vperror{};
            EXPECT_EQ(open(p, flags), nullptr) << c.what;
            EXPECT_EQ(err.code, c.code) << c.what;
            EXPECT_STREQ(err.message, verr2str(c.code)) << c.what;
        }
    }
    // Versions are not checked; a header of an empty image opens.
    image_builder v;
    v.header(4096, 0);
    // Bytes 4 to 7 follow the magic and hold the version, written by header() as 1, 0, 0, 0. Both
    // halves are changed here.
    v.out[4] = 9;
    v.out[6] = 7;
    put_file(path("v.qzz"), v.out);
    EXPECT_NE(open_ro(path("v.qzz")), nullptr);
}

// A file whose header says 0 bytes reads as empty although records follow
// (no side file: nothing says its writer died).
TEST_F(Image, HeaderLengthIsTrustedWithoutSideFile) {
    const bytes data = test_data(2048);
    image_builder b;
    b.header(1024, 0);
    b.lz4_record(data.data(), 1024);
    b.lz4_record(data.data() + 1024, 1024);
    put_file(path("zero.qzz"), b.out);
    qzz_ptr img = open_ro(path("zero.qzz"));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(qzz_size(img.get()), 0);
}

// The same image is built in both byte orders, with 5420 bytes in six records, the last one of 300
// bytes. It covers the offset table as well as the length words, since both change with the byte
// order.
TEST_F(Image, BigEndianImagesRead) {
    const bytes data = test_data(5 * 1024 + 300);
    for (int endian : {0, 1}) {
        image_builder b;
        b.endian = endian;
        // off_blksize 2048: one entry every two blocks.
        b.header(1024, static_cast<int64_t>(data.size()), 0, 2048);
        std::vector<int64_t> entries;
        for (size_t at = 0; at < data.size(); at += 1024) {
            const int64_t foff = b.lz4_record(data.data() + at, std::min<size_t>(1024, data.size() - at));
            // Entries fall at 2048 and 4096. Offset 0 gets none because the index has that point
            // by itself, which makes the three filled points expected below.
            if (at != 0 && at % 2048 == 0) entries.push_back(foff);
        }
        // The table's position is known only after the last record, so the header is written first
        // with off_cache 0 and patched at byte 40 afterwards. The size must be taken before
        // table() appends to the buffer.
        const auto table_at = static_cast<int64_t>(b.out.size());
        b.table(entries);
        b.patch_i64(40, table_at);
        const std::string p = path("be.qzz");
        put_file(p, b.out);
        qzz_ptr img = open_ro(p);
        ASSERT_NE(img, nullptr) << endian << ": " << vperror_text(&err);
        EXPECT_EQ(img->endian, endian);
        EXPECT_EQ(img->index.filled(), 3) << endian;  // point 0 and two table entries
        // Backwards, so each read jumps through the table.
        for (int64_t at = static_cast<int64_t>(data.size()) - 1; at >= 0; at -= 700) {
            uint8_t got = 0;
            ASSERT_EQ(qzz_pread(img.get(), at, &got, 1), 1) << endian << " at " << at << ": " << vperror_text(&err);
            ASSERT_EQ(got, data[static_cast<size_t>(at)]) << endian << " at " << at;
        }
        EXPECT_EQ(read_all(img.get()), data) << endian;
    }
}

// One damaged record sits between two good ones. The block before it must read, its own must fail
// with the code for that kind of damage, and the one behind it is reachable only if the damaged
// record's length can be believed.
TEST_F(Image, DamagedRecordsFailTheirReads) {
    const bytes data = test_data(3 * 1024);
    struct Case {
        const char* what;
        bytes second;  // the second record's data
        int code;
    } cases[] = {
        {"zlen 0", {}, -250},
        {"zlen above twice the block", bytes(2 * 1024 + 1, 0x11), -148},
        {"data that is not LZ4", bytes(40, 0xFF), -250},
        {"data of another length", {0x50, 'h', 'e', 'l', 'l', 'o'}, -250},
    };
    for (const auto& c : cases) {
        image_builder b;
        b.header(1024, static_cast<int64_t>(data.size()));
        b.lz4_record(data.data(), 1024);
        // record() writes the same length before and after the data, so the two bad lengths have
        // no good copy to fall back on. DamagedLengthWordIsSteppedOver covers the case where one
        // of the words is intact.
        b.record(c.second);
        b.lz4_record(data.data() + 2048, 1024);
        const std::string p = path("bad.qzz");
        put_file(p, b.out);
        qzz_ptr img = open_ro(p);
        ASSERT_NE(img, nullptr) << c.what;
        bytes got(1024);
        EXPECT_EQ(qzz_pread(img.get(), 0, got.data(), 1024), 1024) << c.what;
        err = vperror{};
        EXPECT_EQ(qzz_pread(img.get(), 1024, got.data(), 1024), -1) << c.what;
        EXPECT_EQ(err.code, c.code) << c.what;
        // Behind the damaged record only what its length word allows: a
        // walk refuses to step over nonsense.
        err = vperror{};
        const int64_t third = qzz_pread(img.get(), 2048, got.data(), 1024);
        // Lengths 0 and 2049 (above 2 * 1024) stop the walk. The 40-byte and 6-byte records have
        // believable lengths and only fail to unpack to 1024 bytes, so they are stepped over.
        if (c.code == -148 || c.second.empty()) {
            EXPECT_EQ(third, -1) << c.what;
        } else {
            EXPECT_EQ(third, 1024) << c.what;
        }
    }
}

// A record whose first length word is damaged is stepped over by its
// closing word, in either byte order and every way of reading (in order,
// at random, compressed): its own block fails and the others read. When
// only the closing word is damaged, the record still reads.
TEST_F(Image, DamagedLengthWordIsSteppedOver) {
    const bytes data = test_data(5 * 1024);
    for (int endian : {0, 1}) {
        for (bool closing : {false, true}) {
            const std::string what = std::string(endian == 0 ? "QZZ0" : "QZZ1") + (closing ? " closing" : " first");
            image_builder b;
            b.endian = endian;
            b.header(1024, static_cast<int64_t>(data.size()));
            std::vector<size_t> at;
            for (size_t o = 0; o < data.size(); o += 1024)
                at.push_back(static_cast<size_t>(b.lz4_record(data.data() + o, 1024)));
            // The word's most significant byte: a length far above 2 x 1024.
            const size_t word = closing ? at[3] - 4 : at[2];
            // The most significant byte is the last of the word in little-endian files and the
            // first in big-endian ones. The real length is far below 2^24, so that byte was 0 and
            // the word grows by 0x40000000.
            b.out[word + (endian == 0 ? 3 : 0)] ^= 0x40;
            const std::string p = path("d.qzz");
            put_file(p, b.out);
            // Judges one block's result for both ways of reading. Only block 2 with a damaged
            // first word may fail. A failed ASSERT leaves just this lambda, so the remaining
            // blocks are still checked.
            const auto expect_block = [&](int64_t block, int64_t n, const uint8_t* got) {
                if (block == 2 && !closing) {
                    EXPECT_EQ(n, -1) << what;
                    EXPECT_EQ(err.code, -148) << what;
                    return;
                }
                ASSERT_EQ(n, 1024) << what << " block " << block << ": " << vperror_text(&err);
                EXPECT_EQ(std::memcmp(got, data.data() + block * 1024, 1024), 0) << what << " block " << block;
            };
            bytes got(2048);
            for (const auto& order : {std::vector<int64_t>{0, 1, 2, 3, 4}, std::vector<int64_t>{4, 3, 2, 1, 0}}) {
                // Each order gets a freshly opened image, so positions learnt in the first pass
                // cannot help the second. The header names no offset table, so starting at block 4
                // means getting past the damaged record at once.
                qzz_ptr img = open_ro(p);
                ASSERT_NE(img, nullptr) << what;
                for (int64_t block : order) expect_block(block, qzz_pread(img.get(), block * 1024, got.data(), 1024),
                                                         got.data());
            }
            qzz_ptr img = open_ro(p);
            ASSERT_NE(img, nullptr) << what;
            bytes plain(1024);
            zcomp z;
            z.id = ZCOMP_LZ4;
            ASSERT_EQ(zcomp_open_ex(&z), 0);
            for (int64_t block = 0; block < 5; ++block) {
                int32_t zlen = 0;
                // Reading on with -1 after the failure at block 2 must deliver block 3, so a
                // failed read has to move the position past its record. The 2048-byte buffer
                // leaves room for packed data of up to twice the block.
                const int64_t n = qzz_preadz_imp(img.get(), -1, got.data(), got.size(), &zlen, true);
                // After a failed read plain still holds block 1; expect_block returns for that
                // case before it looks at the bytes.
                if (n == 1024) {
                    ASSERT_EQ(zcomp_unpack(&z, {got.data(), static_cast<size_t>(zlen)}, plain), 1024) << what;
                }
                expect_block(block, n, plain.data());
            }
            zcomp_close(&z);
        }
    }
}

// Records end before file_len says (a cut file): reads stop short, never
// past the end of the file.
TEST_F(Image, CutFileReadsShort) {
    const std::string p = path("cut.qzz");
    const bytes data = test_data(4 * 1024);
    write_image(p, data, 1024);
    int64_t two_records = 0;
    {
        qzz_ptr img = open_ro(p);
        bytes tmp(2048);
        ASSERT_EQ(qzz_pread(img.get(), 0, tmp.data(), tmp.size()), 2048);
        // After reading exactly two blocks, seq_foff is the file offset behind the second record,
        // which is where the file gets cut. The handle is closed at the end of this scope, before
        // the file is rewritten.
        two_records = img->seq_foff;
    }
    image_builder b;
    b.out = file_bytes(p);
    b.out.resize(static_cast<size_t>(two_records));
    // A table would lie behind the records and so beyond the cut, hence its offset in the header
    // is cleared. file_len is left at 4096 and now promises twice what the file holds.
    b.patch_i64(40, 0);
    put_file(p, b.out);
    qzz_ptr img = open_ro(p);
    ASSERT_NE(img, nullptr);
    bytes got(4096);
    // The two remaining blocks come back as a short count, not as an error.
    EXPECT_EQ(qzz_pread(img.get(), 0, got.data(), got.size()), 2048);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2048, data.begin()));
}

}  // namespace
