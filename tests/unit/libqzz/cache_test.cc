// Offset caches: the side file while an image grows, the table a completed
// copy leaves, how far a random read walks, and images whose writer died.
#include <cstring>

#include "qzz_fixture.h"

namespace {

constexpr uint32_t kBlock = 1024;
constexpr uint32_t kSpacing = 4 * kBlock;  // an entry every four blocks

class Cache : public QzzTest {
protected:
    // The image as a writer killed after its last append would leave it:
    // the file and the side file as they are on disk before any close.
    void write_killed(const std::string& p, const bytes& data) {
        const std::string live = path("live.qzz");
        qzz_ptr img = open(live, OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_TRUNC);
        ASSERT_NE(img, nullptr);
        ASSERT_EQ(qzz_set_block_len(img.get(), kBlock), 0);
        img->header.off_blksize = kSpacing;
        append(img.get(), data, 0);
        std::filesystem::copy_file(live, p, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(live + "_off", p + "_off", std::filesystem::copy_options::overwrite_existing);
    }
    // The records of an image: everything after the header.
    static bytes records(const bytes& file) { return {file.begin() + QZZ_HEAD_SIZE, file.end()}; }
};

TEST_F(Cache, CompletedCopyMovesTheSideFileIntoTheImage) {
    const std::string p = path("t.qzz");
    const bytes data = test_data(20 * kBlock + 300);
    write_image(p, data, kBlock, kSpacing, false);
    ASSERT_TRUE(exists(p + "_off"));
    // Entries for the blocks at 4, 8, 12, 16 and 20 KiB.
    EXPECT_EQ(std::filesystem::file_size(p + "_off"), 16u + 5 * 8);
    {
        qzz_ptr img = open(p, OS_FILE_RDWR | OS_FILE_APPEND);
        ASSERT_NE(img, nullptr);
        const auto before = static_cast<int64_t>(std::filesystem::file_size(p));
        ASSERT_EQ(qzz_woff_cache_write_to_file(img.get()), 0) << vperror_text(&err);
        EXPECT_FALSE(exists(p + "_off"));
        EXPECT_EQ(img->header.off_cache, before);
    }
    const bytes f = file_bytes(p);
    EXPECT_EQ(f.size(), std::filesystem::file_size(p));
    const int64_t at = qzz_get_i64(f.data() + 40, 0);
    EXPECT_EQ(static_cast<int64_t>(f.size()) - at, 8 + 5 * 8);
    qzz_ptr img = open_ro(p);
    ASSERT_NE(img, nullptr) << vperror_text(&err);
    EXPECT_EQ(img->index.filled(), 6);
    EXPECT_EQ(read_all(img.get()), data);
}

TEST_F(Cache, ControlCodeWithoutEntriesLeavesTheImageAlone) {
    const std::string p = path("small.qzz");
    const bytes data = test_data(3 * kBlock);
    write_image(p, data, kBlock, kSpacing, false);  // shorter than one spacing
    ASSERT_EQ(std::filesystem::file_size(p + "_off"), 16u);
    const bytes before = file_bytes(p);
    qzz_ptr img = open(p, OS_FILE_RDWR | OS_FILE_APPEND);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(qzz_woff_cache_write_to_file(img.get()), 0);
    img.reset();
    EXPECT_FALSE(exists(p + "_off"));
    EXPECT_EQ(file_bytes(p), before);
    img = open_ro(p);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(read_all(img.get()), data);
}

TEST_F(Cache, RandomReadWalksAtMostOneSpacing) {
    const bytes data = test_data(64 * kBlock);
    struct Case {
        const char* what;
        bool table;
        bool side_file;
    } cases[] = {
        {"table", true, false},
        {"side file of a copy that never completed", false, true},
    };
    for (const auto& c : cases) {
        const std::string p = path("w.qzz");
        write_image(p, data, kBlock, kSpacing, c.table);
        ASSERT_EQ(exists(p + "_off"), c.side_file) << c.what;
        for (int64_t block : {37, 5, 63, 36, 4, 0, 51}) {
            qzz_ptr img = open_ro(p);
            ASSERT_NE(img, nullptr) << c.what;
            const int64_t walked_at_open = img->walked;
            uint8_t got[100];
            const int64_t at = block * kBlock + 500;
            ASSERT_EQ(qzz_pread(img.get(), at, got, sizeof got), 100) << c.what;
            EXPECT_EQ(std::memcmp(got, data.data() + at, sizeof got), 0) << c.what << " block " << block;
            EXPECT_LT(img->walked - walked_at_open, kSpacing / kBlock) << c.what << " block " << block;
        }
    }
    // Without either, walks start at the first record but fill the index:
    // the second read near the first walks less than one spacing.
    const std::string p = path("w.qzz");
    write_image(p, data, kBlock, kSpacing, true);
    bytes f = file_bytes(p);
    f.resize(static_cast<size_t>(qzz_get_i64(f.data() + 40, 0)));
    image_builder h;
    h.out = f;
    h.patch_i64(40, 0);
    put_file(p, h.out);
    qzz_ptr img = open_ro(p);
    ASSERT_NE(img, nullptr);
    uint8_t got[10];
    ASSERT_EQ(qzz_pread(img.get(), 50 * kBlock, got, sizeof got), 10);
    EXPECT_EQ(img->walked, 50);
    ASSERT_EQ(qzz_pread(img.get(), 45 * kBlock, got, sizeof got), 10);
    EXPECT_EQ(img->walked, 50 + 1);
    EXPECT_EQ(std::memcmp(got, data.data() + 45 * kBlock, sizeof got), 0);
}

TEST_F(Cache, SideFilesOfOtherImagesAreRejected) {
    const std::string p = path("s.qzz");
    const bytes data = test_data(10 * kBlock);
    struct Case {
        const char* what;
        bytes side;  // replaces the side file; empty: keep it
        bool append_ok;
    } cases[] = {
        {"own side file", {}, true},
        {"only the guid", {}, true},
        {"20 bytes", bytes(20, 0), false},
        {"another guid", bytes(16 + 8, 0x5A), false},
    };
    for (const auto& c : cases) {
        write_image(p, data, kBlock, kSpacing, false);
        if (std::string(c.what) == "only the guid") std::filesystem::resize_file(p + "_off", 16);
        if (!c.side.empty()) put_file(p + "_off", c.side);
        err = vperror{};
        qzz_ptr img = open(p, OS_FILE_RDWR | OS_FILE_APPEND);
        EXPECT_EQ(img != nullptr, c.append_ok) << c.what;
        if (!c.append_ok) {
            EXPECT_EQ(err.code, -147) << c.what;
        }
        img.reset();
        // Reading never depends on it.
        img = open_ro(p);
        ASSERT_NE(img, nullptr) << c.what;
        EXPECT_EQ(read_all(img.get()), data) << c.what;
        img.reset();
        // Without append the side file is rewritten for this image.
        img = open(p, OS_FILE_RDWR);
        ASSERT_NE(img, nullptr) << c.what;
        append(img.get(), test_data(kBlock, 4), 0);
        EXPECT_EQ(qzz_woff_cache_write_to_file(img.get()), 0) << c.what;
    }
}

TEST_F(Cache, DamagedTableFailsTheOpen) {
    const bytes data = test_data(9 * kBlock);
    image_builder b;
    b.header(kBlock, static_cast<int64_t>(data.size()), 0, kSpacing);
    std::vector<int64_t> entries;
    for (size_t at = 0; at < data.size(); at += kBlock) {
        const int64_t foff = b.lz4_record(data.data() + at, kBlock);
        if (at != 0 && at % kSpacing == 0) entries.push_back(foff);
    }
    const auto table_at = static_cast<int64_t>(b.out.size());
    struct Case {
        const char* what;
        std::vector<int64_t> entries;
        uint32_t tail_adjust;
        bool opens;
    } cases[] = {
        {"good", entries, 0, true},
        {"length words differ", entries, 8, false},
        {"entries that do not rise", {entries[1], entries[0]}, 0, false},
    };
    for (const auto& c : cases) {
        image_builder t = b;
        t.table(c.entries, c.tail_adjust);
        t.patch_i64(40, table_at);
        const std::string p = path("d.qzz");
        put_file(p, t.out);
        for (uint32_t flags : {uint32_t{OS_FILE_RDONLY}, uint32_t{OS_FILE_RDWR | OS_FILE_APPEND}}) {
            err = vperror{};
            qzz_ptr img = open(p, flags);
            EXPECT_EQ(img != nullptr, c.opens) << c.what;
            if (!c.opens) {
                EXPECT_EQ(err.code, -147) << c.what;
            }
        }
    }
    // An off_cache that cannot point at a table is ignored.
    for (int64_t bad : {int64_t{10}, int64_t{table_at + 3}, static_cast<int64_t>(b.out.size()) + 100}) {
        image_builder t = b;
        t.patch_i64(40, bad);
        put_file(path("d.qzz"), t.out);
        qzz_ptr img = open_ro(path("d.qzz"));
        ASSERT_NE(img, nullptr) << bad;
        EXPECT_EQ(read_all(img.get()), data) << bad;
    }
}

// A writer killed after its last append leaves file_len 0 in the header (it
// is written at close), perhaps a record cut short, and its side file. A
// reader finds the length in the records; a writable open continues the
// image, and the result is the image a copy in one go makes.
TEST_F(Cache, KilledWriterIsRecoveredAndContinued) {
    const bytes data = test_data(30 * kBlock + 123);
    const size_t done = 22 * kBlock;  // what the killed writer got through
    const std::string one_go = path("one.qzz");
    write_image(one_go, data, kBlock, kSpacing, true);

    struct Case {
        const char* what;
        bytes torn;  // appended after the last whole record
    } cases[] = {
        {"clean end", {}},
        {"torn length word", {0x10, 0x01}},
        {"torn data",
         [] {
             bytes b{0x00, 0x02, 0x00, 0x00};
             b.resize(300, 0x33);
             return b;
         }()},
        {"record without its closing word",
         [] {
             bytes b{0x08, 0x00, 0x00, 0x00};
             b.resize(12, 0x44);
             return b;
         }()},
    };
    for (const auto& c : cases) {
        const std::string p = path("k.qzz");
        write_killed(p, bytes(data.begin(), data.begin() + static_cast<long>(done)));
        bytes f = file_bytes(p);
        ASSERT_EQ(qzz_get_i64(f.data() + 24, 0), 0) << c.what;
        f.insert(f.end(), c.torn.begin(), c.torn.end());
        put_file(p, f);
        {
            qzz_ptr ro = open_ro(p);
            ASSERT_NE(ro, nullptr) << c.what;
            EXPECT_EQ(qzz_size(ro.get()), static_cast<int64_t>(done)) << c.what;
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(done), read_all(ro.get()).begin()))
                << c.what;
        }
        EXPECT_EQ(file_bytes(p), f) << c.what << ": reading changed the file";
        {
            qzz_ptr img = open(p, OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_APPEND);
            ASSERT_NE(img, nullptr) << c.what << ": " << vperror_text(&err);
            ASSERT_EQ(qzz_size(img.get()), static_cast<int64_t>(done));
            append(img.get(), data, done);
            ASSERT_EQ(qzz_woff_cache_write_to_file(img.get()), 0) << c.what;
        }
        EXPECT_FALSE(exists(p + "_off"));
        EXPECT_EQ(records(file_bytes(p)), records(file_bytes(one_go))) << c.what;
        qzz_ptr ro = open_ro(p);
        ASSERT_NE(ro, nullptr);
        EXPECT_EQ(read_all(ro.get()), data) << c.what;
    }
}

// Control code 11 on a handle that appended nothing (a copy of an empty
// source onto a killed image): the image is finished as it stands, with its
// true length, its table at the very end and no torn record before it.
TEST_F(Cache, FinishingWithoutAppendingMakesTheImageWhole) {
    const bytes data = test_data(13 * kBlock);
    const std::string p = path("f.qzz");
    write_killed(p, data);
    bytes f = file_bytes(p);
    f.insert(f.end(), {0x40, 0x00, 0x00, 0x00, 0x01});  // torn
    put_file(p, f);
    {
        qzz_ptr img = open(p, OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_APPEND);
        ASSERT_NE(img, nullptr);
        ASSERT_EQ(qzz_woff_cache_write_to_file(img.get()), 0) << vperror_text(&err);
    }
    EXPECT_FALSE(exists(p + "_off"));
    const bytes done = file_bytes(p);
    EXPECT_EQ(qzz_get_i64(done.data() + 24, 0), static_cast<int64_t>(data.size()));
    EXPECT_EQ(static_cast<int64_t>(done.size()) - qzz_get_i64(done.data() + 40, 0), 8 + 3 * 8);
    qzz_ptr img = open_ro(p);
    ASSERT_NE(img, nullptr) << vperror_text(&err);
    EXPECT_EQ(img->index.filled(), 4);
    EXPECT_EQ(read_all(img.get()), data);
}

// A completed image continued later: its table's entries go back into a
// side file and the table is cut before the first new record.
TEST_F(Cache, CompletedImageContinuedByAppend) {
    const bytes data = test_data(26 * kBlock);
    const std::string one_go = path("one.qzz");
    write_image(one_go, data, kBlock, kSpacing, true);
    const std::string p = path("c.qzz");
    write_image(p, bytes(data.begin(), data.begin() + 13 * kBlock), kBlock, kSpacing, true);
    const bytes finished = file_bytes(p);
    {
        // Opening alone changes nothing.
        qzz_ptr img = open(p, OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_APPEND);
        ASSERT_NE(img, nullptr);
    }
    EXPECT_EQ(file_bytes(p), finished);
    EXPECT_FALSE(exists(p + "_off"));
    {
        qzz_ptr img = open(p, OS_FILE_WRONLY | OS_FILE_CREAT | OS_FILE_APPEND);
        ASSERT_NE(img, nullptr);
        append(img.get(), data, 13 * kBlock);
        EXPECT_EQ(std::filesystem::file_size(p + "_off"), 16u + 6 * 8);
        ASSERT_EQ(qzz_woff_cache_write_to_file(img.get()), 0);
        // The table follows the records now: nothing more may be appended.
        EXPECT_EQ(qzz_pwrite(img.get(), -1, data.data(), kBlock), -1);
        EXPECT_EQ(err.code, -113);
    }
    EXPECT_EQ(records(file_bytes(p)), records(file_bytes(one_go)));
}

// A damaged record with data behind it is not a torn end: a writable open
// refuses to append after it (the data behind would be lost), a reader
// steps over it by its closing length word and gets every other block.
TEST_F(Cache, DamageInTheMiddleIsNotCutOff) {
    const std::string p = path("m.qzz");
    const bytes data = test_data(12 * kBlock);
    write_killed(p, data);
    bytes f = file_bytes(p);
    // Block 9 follows the side file's last entry (block 8): zero its
    // length word.
    size_t at = QZZ_HEAD_SIZE;
    for (int i = 0; i < 9; ++i) at += static_cast<size_t>(qzz_record_size(le32(f, at)));
    std::fill(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at) + 4, 0);
    put_file(p, f);
    qzz_ptr img = open(p, OS_FILE_RDWR | OS_FILE_APPEND);
    EXPECT_EQ(img, nullptr);
    EXPECT_EQ(err.code, -148);
    EXPECT_EQ(file_bytes(p), f);
    img = open_ro(p);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(qzz_size(img.get()), 12 * kBlock);
    bytes got(kBlock);
    for (int64_t block = 0; block < 12; ++block) {
        err = vperror{};
        const int64_t n = qzz_pread(img.get(), block * kBlock, got.data(), got.size());
        if (block == 9) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(err.code, -250);
            EXPECT_NE(std::string(err.message).find("block at offset 9216 is damaged"), std::string::npos)
                << err.message;
            continue;
        }
        ASSERT_EQ(n, kBlock) << block << ": " << vperror_text(&err);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + block * kBlock)) << block;
    }
    img.reset();
    // Zeros to the end are what a crash leaves of writes that never
    // reached the disk: they are cut, and the image goes on.
    f.resize(at);
    f.resize(at + 5000, 0);
    put_file(p, f);
    img = open(p, OS_FILE_RDWR | OS_FILE_APPEND);
    ASSERT_NE(img, nullptr) << vperror_text(&err);
    EXPECT_EQ(qzz_size(img.get()), 9 * kBlock);
    append(img.get(), data, 9 * kBlock);
    img.reset();
    img = open_ro(p);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(read_all(img.get()), data);
}

}  // namespace
