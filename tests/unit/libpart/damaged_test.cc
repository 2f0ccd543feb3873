// Damaged and hostile tables: every walk stops (loops, deep chains, lists
// that run off the device), keeps what it found, and says why with the
// value and the limit; nothing is read outside the device.
#include "part_fixture.h"

namespace {

// A primary at 2048, an extended partition at 8192 with logicals at 10240
// and 16384. The first extended record sits at 8192; the link in its second
// slot locates the next record relative to 8192.
const char* kChain =
    "printf 'label: dos\\nstart=2048, size=2048, type=83\\nstart=8192, size=40000, type=5\\n"
    "start=10240, size=4096, type=83\\nstart=16384, size=4096, type=82\\n' | sfdisk $IMG";
constexpr int64_t kExtStart = 8192;
constexpr int64_t kLink = 446 + 16;  // second slot of an extended record

class Damaged : public PartTest {
protected:
    // The chain image; ebr2_ is the second extended record's sector.
    std::string chain() {
        std::string img = image("chain.img", 64 << 20);
        sh(img, kChain);
        std::vector<unsigned char> link = read_at(img, kExtStart * 512 + kLink, 16);
        ebr2_ = kExtStart + (link[8] | link[9] << 8 | link[10] << 16 | int64_t{link[11]} << 24);
        return img;
    }
    // Points the second record's link (relative to the extended start).
    void link_ebr2_to(const std::string& img, uint32_t rel) {
        patch(img, ebr2_ * 512 + kLink, {0, 0, 0, 0, 0x05, 0, 0, 0});
        patch(img, ebr2_ * 512 + kLink + 8, le32(rel));
        patch(img, ebr2_ * 512 + kLink + 12, le32(2048));
    }
    int64_t ebr2_ = 0;
};

const std::vector<part_span> kChainVolumes = {
    {0, 2048 * 512, 2048 * 512, "", ""}, {0, 10240 * 512, 4096 * 512, "", ""}, {0, 16384 * 512, 4096 * 512, "", ""}};

TEST_F(Damaged, ChainThatLinksToItselfStopsAndKeepsItsVolumes) {
    std::string img = chain();
    link_ebr2_to(img, static_cast<uint32_t>(ebr2_ - kExtStart));
    log_capture log;
    EXPECT_EQ(spans(scan(img)), kChainVolumes);
    EXPECT_EQ(log.count("enter circular read exit"), 1u);
}

// Two records pointing at each other: each visit adds its logical again
// until the 128th record read (the MBR is the first).
TEST_F(Damaged, LoopOfTwoRecordsStopsAfter128Visits) {
    std::string img = chain();
    link_ebr2_to(img, 0);
    log_capture log;
    std::vector<part_span> got = spans(scan(img));
    ASSERT_EQ(got.size(), 1u + 127u);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], kChainVolumes[2 - i % 2]) << i;
    EXPECT_EQ(log.count("too much nesting exit"), 1u);
}

// A genuine chain deeper than the limit (no tool writes one: sfdisk stops
// at 60 partitions), built record by record.
TEST_F(Damaged, ChainDeeperThan128StopsThere) {
    std::string img = image("deep.img", 64 << 20);
    auto entry = [](uint8_t type, uint32_t start, uint32_t count) {
        std::vector<unsigned char> e(16, 0);
        e[4] = type;
        for (int i = 0; i < 4; ++i) {
            e[8 + i] = static_cast<unsigned char>(start >> (8 * i));
            e[12 + i] = static_cast<unsigned char>(count >> (8 * i));
        }
        return e;
    };
    const std::vector<unsigned char> sig = {0x55, 0xAA};
    constexpr uint32_t kExt = 2048;
    patch(img, 446, entry(0x0F, kExt, 100000));
    patch(img, 510, sig);
    constexpr int kRecords = 200;
    for (int i = 0; i < kRecords; ++i) {
        int64_t ebr = kExt + 8 * i;
        patch(img, ebr * 512 + 446, entry(0x83, 1, 7));  // the logical right behind its record
        if (i + 1 < kRecords) patch(img, ebr * 512 + kLink, entry(0x05, static_cast<uint32_t>(8 * (i + 1)), 8));
        patch(img, ebr * 512 + 510, sig);
    }
    log_capture log;
    libpart_list l = scan(img);
    ASSERT_EQ(l.count, 127u);
    for (size_t i = 0; i < l.count; ++i) EXPECT_EQ(l.entries[i].start, kExt + 8 * i + 1) << i;
    EXPECT_EQ(log.count("too much nesting exit"), 1u);
}

TEST_F(Damaged, ChainLinkBeyondTheDeviceStopsThere) {
    std::string img = chain();
    link_ebr2_to(img, 1000000000);
    log_capture log;
    EXPECT_EQ(spans(scan(img)), kChainVolumes);
    EXPECT_EQ(log.count("extended record at sector 1000008192 lies beyond the device (131072 sectors)"), 1u);
}

// ---- GPT headers and arrays ------------------------------------------------------

struct gpt_patch {
    const char* label;
    int64_t off;  // in the image; the header is at 512, the array at 1024
    std::vector<unsigned char> bytes;
    size_t volumes;    // entries found; 0: no table, one volume
    const char* warn;  // part of the warning, or null
};

std::vector<unsigned char> le64(int64_t v) {
    std::vector<unsigned char> b(8);
    for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i));
    return b;
}
std::vector<unsigned char> le32v(int32_t v) {
    std::vector<unsigned char> b = le64(v);
    b.resize(4);
    return b;
}

TEST_F(Damaged, GptHeadersAndEntriesThatDoNotCheckOut) {
    const gpt_patch cases[] = {
        {"entry size 0", 512 + 84, le32v(0), 0, "gpt entry size 0: must be at least 128 and divide the sector size 512"},
        {"entry size 100", 512 + 84, le32v(100), 0, "gpt entry size 100: must be at least 128"},
        {"entry size 192", 512 + 84, le32v(192), 0, "gpt entry size 192: must be at least 128"},
        {"entry size 1024", 512 + 84, le32v(1024), 0, "gpt entry size 1024: must be at least 128"},
        {"entry size negative", 512 + 84, le32v(-128), 0, "gpt entry size -128"},
        {"entry count huge", 512 + 80, le32v(0x7FFFFFFF), 0,
         "gpt entry array of 2147483647 x 128 bytes exceeds the limit of 16777216 bytes"},
        {"entry count negative", 512 + 80, le32v(-5), 0, nullptr},
        {"array lba beyond", 512 + 72, le64(int64_t{1} << 40), 0,
         "gpt entry array lba 1099511627776 lies beyond the device (131072 blocks of 1 sectors)"},
        {"array lba negative", 512 + 72, le64(-1), 0, "gpt entry array lba -1 lies beyond"},
        {"last before first", 1024 + 40, le64(100), 3, "gpt entry 0: first lba 2048 / last lba 100 do not make a range"},
        {"first lba negative", 1024 + 32, le64(-2048), 3, "first lba -2048"},
        {"end past int64", 1024 + 40, le64(INT64_MAX - 1), 3, "ends beyond"},
    };
    // One table for all cases: its primary header and array are rewritten
    // into a fresh image for each.
    std::string img = image("gpt.img", 64 << 20);
    sh(img, "sgdisk -n 1:2048:+1M -n 2:0:+1M -n 3:0:+1M -n 4:0:+1M $IMG");
    const std::vector<unsigned char> head = read_at(img, 0, 34 * 512);
    for (const gpt_patch& c : cases) {
        SCOPED_TRACE(c.label);
        img = image("gpt.img", 64 << 20);
        patch(img, 0, head);
        patch(img, c.off, c.bytes);
        log_capture log;
        libpart_list l = scan(img);
        if (c.volumes == 0) {
            EXPECT_EQ(l.type, LIBPART_VOLUME);
            EXPECT_EQ(l.count, 1u);
        } else {
            EXPECT_EQ(l.type, LIBPART_GPT);
            EXPECT_EQ(l.count, c.volumes);
        }
        if (c.warn != nullptr) {
            EXPECT_EQ(log.count(c.warn), 1u);
        }
    }
}

// An image cut short (the first sectors of a disk, say) keeps the entries
// that made it into the copy.
TEST_F(Damaged, TruncatedGptKeepsTheEntriesItHolds) {
    std::string img = image("gpt.img", 64 << 20);
    sh(img, "sgdisk -n 1:2048:+1M -c 1:one -n 2:0:+1M -c 2:two $IMG");
    std::filesystem::resize_file(img, 3 * 512);
    log_capture log;
    libpart_list l = scan(img);
    ASSERT_EQ(l.count, 2u);
    EXPECT_EQ(l.entries[1].name, "two");
    EXPECT_EQ(log.count("gpt entry 4 of 128 at sector 3 lies beyond the device (3 sectors), walk stopped"), 1u);
}

// ---- Amiga, Apple, SGI ---------------------------------------------------------

class AmigaDamaged : public Damaged {
protected:
    // A parted amiga label with two partitions; part_ is the first PART
    // block's byte offset.
    std::string make() {
        std::string img = image("amiga.img", 64 << 20);
        sh(img, "parted -s $IMG mklabel amiga mkpart p1 1MiB 10MiB mkpart p2 10MiB 30MiB");
        for (int64_t s = 0; s < 16; ++s) {
            std::vector<unsigned char> b = read_at(img, s * 512, 32);
            if (std::string(b.begin(), b.begin() + 4) == "RDSK") {
                part_ = int64_t{b[28]} << 24 | b[29] << 16 | b[30] << 8 | b[31];
                part_ *= 512;
                break;
            }
        }
        EXPECT_GT(part_, 0);
        return img;
    }
    // Recomputes the first PART block's checksum (word 2) over its summed
    // longs, so that a patched block is still taken as valid.
    void fix_sum(const std::string& img) {
        std::vector<unsigned char> b = read_at(img, part_, 512);
        auto word = [&](size_t i) {
            return uint32_t{b[4 * i]} << 24 | uint32_t{b[4 * i + 1]} << 16 | uint32_t{b[4 * i + 2]} << 8 | b[4 * i + 3];
        };
        uint32_t n = std::min<uint32_t>(word(1), 128);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (i != 2) sum += word(i);
        }
        patch(img, part_ + 8, be32(0u - sum));
    }
    int64_t part_ = 0;
};

TEST_F(AmigaDamaged, PartitionListLoopStopsAt128Blocks) {
    std::string img = make();
    patch(img, part_ + 16, be32(static_cast<uint32_t>(part_ / 512)));  // next = itself
    fix_sum(img);
    log_capture log;
    libpart_list l = scan(img);
    EXPECT_EQ(l.type, LIBPART_AMIGA);
    EXPECT_EQ(l.count, 128u);
    EXPECT_EQ(log.count("amiga partition list longer than 128 blocks"), 1u);
}

TEST_F(AmigaDamaged, BadBlocksEndTheListAndKeepWhatCame) {
    struct {
        const char* label;
        int64_t rel;  // offset in the first PART block
        std::vector<unsigned char> bytes;
        bool fix;     // recompute the checksum afterwards
        size_t volumes;
        const char* warn;
    } cases[] = {
        {"next beyond the device", 16, be32(0x7FFFFFF0), true, 1,
         "amiga partition block 2147483632 lies beyond the device (131072 sectors)"},
        {"bad checksum", 200, {0xFF}, false, 0, nullptr},
        {"high below low cylinder", 168, be32(0), true, 1, "high cylinder 0 below low cylinder"},
        // surfaces and blocks per track of 2^32-1: the start needs over 64 bits.
        {"cylinders too large", 140, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}, true, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string img = make();
        patch(img, part_ + c.rel, c.bytes);
        if (c.fix) fix_sum(img);
        log_capture log;
        libpart_list l = scan(img);
        EXPECT_EQ(l.count, c.volumes == 0 ? 1u : c.volumes);
        EXPECT_EQ(l.type, c.volumes == 0 ? LIBPART_VOLUME : LIBPART_AMIGA);
        if (c.warn != nullptr) {
            EXPECT_EQ(log.count(c.warn), 1u);
        }
    }
}

TEST_F(Damaged, AppleMapsThatDoNotCheckOut) {
    struct {
        const char* label;
        int64_t off;
        std::vector<unsigned char> bytes;
        const char* warn;
    } cases[] = {
        {"block size 0", 2, {0, 0}, "apple block size 0 is not a power of two of at least 512"},
        {"block size 100", 2, {0, 100}, "apple block size 100"},
        {"entry count huge", 512 + 4, be32(0xFFFFFFFF), "apple map entry count 4294967295 exceeds the limit 65536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string img = image("mac.img", 64 << 20);
        sh(img, "parted -s $IMG mklabel mac mkpart p1 1MiB 10MiB");
        patch(img, c.off, c.bytes);
        log_capture log;
        libpart_list l = scan(img);
        EXPECT_EQ(l.type, LIBPART_VOLUME);
        EXPECT_EQ(l.count, 1u);
        EXPECT_EQ(log.count(c.warn), 1u);
    }
    // A count larger than the map: the walk ends at the first block that
    // is not a map entry.
    std::string img = image("mac.img", 64 << 20);
    sh(img, "parted -s $IMG mklabel mac mkpart p1 1MiB 10MiB");
    size_t real = scan(img).count;
    patch(img, 512 + 4, be32(1000));
    EXPECT_EQ(scan(img).count, real);
}

TEST_F(Damaged, SgiHeaderWithBadChecksumIsNoTable) {
    std::string img = image("dvh.img", 64 << 20);
    sh(img, "parted -s $IMG mklabel dvh mkpart primary 4MiB 10MiB");
    EXPECT_EQ(scan(img).type, LIBPART_DVH);
    patch(img, 312 + 12, be32(12345));  // second table entry, outside any sum fix-up
    libpart_list l = scan(img);
    EXPECT_EQ(l.type, LIBPART_VOLUME);
    EXPECT_EQ(l.count, 1u);
}

}  // namespace
