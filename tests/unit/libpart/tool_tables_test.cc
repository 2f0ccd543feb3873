// Tables written by the real partitioning tools are read exactly: every
// volume's start and size equal what the tool itself reports.
#include "part_fixture.h"

namespace {

enum class oracle { sfdisk, sgdisk, parted };

struct tool_case {
    const char* label;
    const char* make;        // shell commands writing $IMG (a 64 MiB sparse file)
    oracle report;
    const char* report_env;  // prefix of the report command
    const char* open_query;  // appended to the path for the reader
    int64_t table_sector;    // sector size the table was written with (sfdisk's unit)
    int32_t type;
    bool names;              // the tool's names are the reader's names
};

const tool_case kCases[] = {
    {"parted_msdos",
     "parted -s $IMG mklabel msdos mkpart primary ext4 1MiB 5MiB mkpart primary 5MiB 9MiB "
     "mkpart extended 9MiB 60MiB mkpart logical 10MiB 20MiB mkpart logical 21MiB 30MiB "
     "mkpart logical 31MiB 32MiB",
     oracle::sfdisk, "", "", 512, LIBPART_MBR, false},
    {"sfdisk_msdos",
     "printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=7\\n"
     "start=20480, size=100000, type=5\\nstart=22528, size=10000, type=82\\nstart=34816, size=20000, type=8e\\n' "
     "| sfdisk $IMG",
     oracle::sfdisk, "", "", 512, LIBPART_MBR, false},
    {"parted_msdos_4k",
     "PARTED_SECTOR_SIZE=4096 parted -s $IMG mklabel msdos mkpart primary 1MiB 5MiB "
     "mkpart extended 5MiB 40MiB mkpart logical 6MiB 10MiB mkpart logical 12MiB 20MiB",
     oracle::parted, "PARTED_SECTOR_SIZE=4096 ", "?sector_size=4096", 4096, LIBPART_MBR, false},
    {"sgdisk_gpt",
     "sgdisk -n 1:2048:+4M -c 1:alpha -t 1:8300 -n 2:0:+8M -c '2:beta two' -n 3:40960:+1M -c 3:gamma "
     "-n 4:60000:+2M -c 4:$(printf 'caf\\303\\251') $IMG",
     oracle::sgdisk, "", "", 512, LIBPART_GPT, true},
    {"parted_gpt",
     "parted -s $IMG mklabel gpt mkpart alpha 1MiB 5MiB mkpart beta 5MiB 20MiB mkpart gamma 30MiB 31MiB",
     oracle::parted, "", "", 512, LIBPART_GPT, true},
    // A table written for 4096-byte blocks, read in 512-byte sectors: the
    // header is found at byte 4096, a unit of 8 sectors.
    {"parted_gpt_4k_in_512",
     "PARTED_SECTOR_SIZE=4096 parted -s $IMG mklabel gpt mkpart a 1MiB 10MiB mkpart b 10MiB 30MiB "
     "mkpart c 40MiB 41MiB",
     oracle::parted, "PARTED_SECTOR_SIZE=4096 ", "", 4096, LIBPART_GPT, true},
    {"parted_gpt_4k",
     "PARTED_SECTOR_SIZE=4096 parted -s $IMG mklabel gpt mkpart a 1MiB 10MiB mkpart b 10MiB 30MiB",
     oracle::parted, "PARTED_SECTOR_SIZE=4096 ", "?sector_size=4096", 4096, LIBPART_GPT, true},
    {"parted_mac", "parted -s $IMG mklabel mac mkpart p1 1MiB 10MiB mkpart p2 10MiB 30MiB mkpart p3 40MiB 41MiB",
     oracle::parted, "", "", 512, LIBPART_APPLE, true},
    {"parted_amiga", "parted -s $IMG mklabel amiga mkpart p1 1MiB 10MiB mkpart p2 10MiB 30MiB mkpart p3 40MiB 48MiB",
     oracle::parted, "", "", 512, LIBPART_AMIGA, false},
    {"parted_dvh",
     "parted -s $IMG mklabel dvh mkpart primary 4MiB 10MiB mkpart primary 10MiB 30MiB mkpart primary 40MiB 41MiB",
     oracle::parted, "", "", 512, LIBPART_DVH, false},
};

void PrintTo(const tool_case& c, std::ostream* os) { *os << c.label; }

class ToolTables : public PartTest, public ::testing::WithParamInterface<tool_case> {};

TEST_P(ToolTables, VolumesMatchTheToolsReport) {
    const tool_case& c = GetParam();
    std::string img = image("disk.img", 64 << 20);
    sh(img, c.make);
    std::vector<part_span> want;
    switch (c.report) {
        case oracle::sfdisk:
            for (part_span s : parse_sfdisk(sh(img, "sfdisk -J $IMG"), c.table_sector))
                if (s.kind != "5" && s.kind != "f" && s.kind != "85") want.push_back(s);  // containers
            break;
        case oracle::sgdisk: want = parse_sgdisk(sh(img, "sgdisk -p $IMG")); break;
        case oracle::parted:
            want = parse_parted(sh(img, std::string(c.report_env) + "parted -s -m $IMG unit B print free"));
            break;
    }
    std::vector<part_span> tool;
    std::vector<part_span> free_space;
    for (const part_span& s : want) {
        // parted's machine output does not mark an extended partition: it is
        // the primary that holds the logical ones (numbered from 5).
        bool container = c.report == oracle::parted && c.type == LIBPART_MBR && s.num <= 4 &&
                         std::any_of(want.begin(), want.end(), [&](const part_span& l) {
                             return l.num >= 5 && l.start >= s.start && l.start < s.start + s.size;
                         });
        if (!container) (s.kind == "free" ? free_space : tool).push_back(s);
    }
    // The reader lists in table order, which the tools number; parted prints
    // in disk order.
    std::stable_sort(tool.begin(), tool.end(), [](const part_span& a, const part_span& b) { return a.num < b.num; });
    ASSERT_GE(tool.size(), 2u) << "the tool reported too little: " << ::testing::PrintToString(want);

    libpart_list list = scan(img + c.open_query);
    EXPECT_EQ(list.type, c.type);
    EXPECT_STREQ(list.type_name, libpart_type_name(c.type));
    EXPECT_EQ(list.size, 64 << 20);
    std::vector<part_span> got = spans(list);

    if (c.type == LIBPART_APPLE) {
        // Every map entry is a volume; the tool numbers partitions by their
        // map entry and shows its free-space entries as free space.
        ASSERT_GE(got.size(), tool.size());
        for (const part_span& t : tool) {
            ASSERT_LE(t.num, static_cast<int>(got.size()));
            EXPECT_EQ(got[static_cast<size_t>(t.num - 1)], t) << "partition " << t.num;
            EXPECT_EQ(got[static_cast<size_t>(t.num - 1)].name, t.name) << "partition " << t.num;
        }
        for (size_t i = 0; i < got.size(); ++i) {
            bool numbered = std::any_of(tool.begin(), tool.end(), [&](const part_span& t) { return t.num == int(i) + 1; });
            if (!numbered) {
                EXPECT_NE(std::find(free_space.begin(), free_space.end(), got[i]), free_space.end())
                    << "entry " << i + 1 << " " << got[i] << " is neither a partition nor free space";
            }
        }
        return;
    }
    EXPECT_EQ(got, tool);
    if (c.names) {
        for (size_t i = 0; i < std::min(got.size(), tool.size()); ++i) EXPECT_EQ(got[i].name, tool[i].name);
    }
    // The byte range of every volume is what libpart_get_vol answers.
    for (size_t i = 0; i < tool.size(); ++i) {
        vol_answer a = vol(img + c.open_query, static_cast<int>(i) + 1);
        EXPECT_EQ(a.rc, 0) << a.msg;
        EXPECT_EQ(a.start, tool[i].start);
        EXPECT_EQ(a.size, tool[i].size);
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolTables, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<tool_case>& i) { return std::string(i.param.label); });

// Primaries come first, then logicals in chain order, so vol_idx 3 is the
// first logical partition at its absolute offset; MBR entries carry the
// name of their type byte.
TEST_F(PartTest, MbrLogicalsFollowPrimaries) {
    std::string img = image("disk.img", 64 << 20);
    sh(img,
       "printf 'label: dos\\nstart=2048, size=2048, type=83\\nstart=4096, size=2048, type=7\\n"
       "start=8192, size=40000, type=5\\nstart=10240, size=4096, type=82\\nstart=16384, size=4096, type=c\\n' "
       "| sfdisk $IMG");
    libpart_list l = scan(img);
    ASSERT_EQ(l.count, 4u);
    EXPECT_EQ(l.entries[0].name, "Linux (EXT2fs/xiafs)");
    EXPECT_EQ(l.entries[1].name, "HPFS, NTFS");
    EXPECT_EQ(l.entries[2].name, "Linux Swap partition");
    EXPECT_EQ(l.entries[3].name, "32-bit FAT, EXT INT 13");
    vol_answer a = vol(img, 3);
    EXPECT_EQ(a.rc, 0) << a.msg;
    EXPECT_EQ(a.start, 10240 * 512);
    EXPECT_EQ(a.size, 4096 * 512);
}

}  // namespace
