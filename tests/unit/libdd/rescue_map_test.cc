/*
 * Tests a rescue map: a run of areas, each with a position, a size and a status character, that is
 * parsed from ddrescue's mapfile text, changed by marking ranges, searched by status and kept on
 * disk. The parsing tests feed in text and compare the areas or the error message that come back.
 * The marking and searching tests start from a map built from a size alone, which is a single '?'
 * area. The last test works on real files, and its saves and loads build on each other in order.
 */
#include "libdd/dd_rescue_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Writes each area as position, plus sign, size, status and a blank, so one string comparison
// covers order, borders and merging. In "0+8+ 8+8- " the second plus is a status, not a separator.
// A map without areas gives an empty string.
std::string layout(const rescue_map& m) {
    std::string s;
    for (const rescue_area& a : m.areas())
        s += std::to_string(a.pos) + "+" + std::to_string(a.size) + a.status + " ";
    return s;
}

// The blocks leave no gap, as the parser demands: 0x117000 + 0x200 = 0x117200, + 0x1000 =
// 0x118200, + 0x7E00 = 0x120000.
constexpr const char* kDdrescueMap =
    "# Mapfile. Created by GNU ddrescue version 1.27\n"
    "# Command line: ddrescue -d -c18 /dev/fd0 fdimage mapfile\n"
    "# current_pos  current_status  current_pass\n"
    "0x00120000     ?               1\n"
    "#      pos        size  status\n"
    "0x00000000  0x00117000  +\n"
    "0x00117000  0x00000200  -\n"
    "0x00117200  0x00001000  /\n"
    "0x00118200  0x00007E00  *\n"
    "0x00120000  0x00048000  ?\n";

}  // namespace

TEST(RescueMap, ParsesAndWritesBackTheSameAreas) {
    rescue_map m;
    std::string why;
    ASSERT_TRUE(rescue_map::parse(kDdrescueMap, &m, &why)) << why;
    // The size is the end of the last block, 0x120000 + 0x48000.
    EXPECT_EQ(m.size(), 0x168000);
    EXPECT_EQ(m.current_pos, 0x120000);
    EXPECT_EQ(m.current_status, '?');
    EXPECT_EQ(m.current_pass, 1);
    EXPECT_EQ(m.total('+'), 0x117000);
    EXPECT_EQ(m.total('-'), 0x200);
    EXPECT_EQ(m.count('/'), 1);
    rescue_map again;
    ASSERT_TRUE(rescue_map::parse(m.text("# heading\n"), &again, &why)) << why;
    EXPECT_EQ(again.areas(), m.areas());
    EXPECT_EQ(again.current_pos, m.current_pos);
    // ddrescue's own layout: status line and areas in 0x%08X columns.
    EXPECT_NE(m.text().find("0x00120000     ?               1\n"), std::string::npos) << m.text();
    EXPECT_NE(m.text().find("0x00117000  0x00000200  -\n"), std::string::npos) << m.text();
}

// In the first case 010 is octal, so the first block ends at 8, just where the next one starts.
TEST(RescueMap, ReadsNumbersAndCommentsAsDdrescueDoes) {
    struct Case {
        const char* text;
        const char* areas;
    } cases[] = {
        // decimal, octal, hex; a comment after a blank; the pass left out
        {"10 + \n0 010 + # eight\n8 0x8 -\n", "0+8+ 8+8- "},
        // adjacent areas of one status become one
        {"0 ? 1\n0 4 ?\n4 4 ?\n8 2 +\n", "0+8? 8+2+ "},
        // blank lines and CRLF line ends
        {"\r\n0 ? 1\r\n\r\n0 0x10 *\r\n", "0+16* "},
        // a status line alone: an empty source
        {"0 + 1\n", ""},
    };
    for (const auto& c : cases) {
        rescue_map m;
        std::string why;
        ASSERT_TRUE(rescue_map::parse(c.text, &m, &why)) << c.text << why;
        EXPECT_EQ(layout(m), c.areas) << c.text;
    }
}

// Each expected text is only a part of the message. The block "12 4 -" fails because the one
// before ends at 10, "1O" holds a letter, 09 is no octal number, and one byte at
// 0x7FFFFFFFFFFFFFFF would end at 2^63, more than int64_t holds.
TEST(RescueMap, RefusesDamagedMapsNamingLineAndValue) {
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "no status line"},
        {"# only comments\n", "no status line"},
        {"0x0 ? 1\n0 10 +\n12 4 -\n", "line 3: block at 0x0000000C does not start where the one before ends (0x0000000A)"},
        {"0 ? 1\n0 10 x\n", "line 2: status [x] is not one of"},
        {"0 ? 1\n0 1O +\n", "line 2: size [1O] is not a number"},
        {"0 ? 1\n-1 10 +\n", "line 2: pos [-1] is not a number"},
        {"0 ? 1\n0 09 +\n", "line 2: size [09] is not a number"},
        {"0 ? 0\n", "line 1: current_pass [0] is not a positive"},
        {"0 Q 1\n", "line 1: current_status [Q] is not one of"},
        {"0 ? 1\n0 10\n", "line 2: block line [0 10] is not 'pos size status'"},
        {"0 ? 1\n0 0x7FFFFFFFFFFFFFFF +\n0x7FFFFFFFFFFFFFFF 1 +\n", "ends past 2^63"},
        {"0 ? 1\n0 0x10000000000000000 +\n", "size [0x10000000000000000] is not a number"},
        {"0 ? 1\n0 1\0 +\n", "NUL"},
        {"1 2 3 4\n", "line 1: status line"},
    };
    for (const auto& c : cases) {
        rescue_map m;
        std::string why;
        // A view made from a C string stops at the first NUL. For the case expecting "NUL" the
        // four bytes from there on (NUL, blank, plus, line end) are added back, so the parser gets
        // to see it.
        const std::string_view text(c.text, std::string_view(c.text).size() +
                                                (std::string_view(c.why) == "NUL" ? 4 : 0));
        EXPECT_FALSE(rescue_map::parse(text, &m, &why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << " -> " << why;
    }
}

TEST(RescueMap, MarkSplitsAndMergesAreas) {
    rescue_map m(100);
    m.mark(10, 10, '*');
    m.mark(30, 10, '*');
    EXPECT_EQ(layout(m), "0+10? 10+10* 20+10? 30+10* 40+60? ");
    // Covers 15 to 35, which overlaps both '*' areas and the '?' between them, so 10 to 40 becomes
    // one area.
    m.mark(15, 20, '*');  // bridges both
    EXPECT_EQ(layout(m), "0+10? 10+30* 40+60? ");
    m.mark(0, 10, '*');
    EXPECT_EQ(layout(m), "0+40* 40+60? ");
    m.mark(90, 50, '-');  // clipped at the end
    m.mark(-5, 10, '+');  // and at the start
    EXPECT_EQ(layout(m), "0+5+ 5+35* 40+50? 90+10- ");
    m.mark(0, 100, '+');
    EXPECT_EQ(layout(m), "0+100+ ");
    EXPECT_EQ(m.total('+'), 100);
    m.mark(50, 0, '-');  // empty: nothing
    m.mark(INT64_MAX - 1, 10, '-');  // would overflow: nothing
    EXPECT_EQ(layout(m), "0+100+ ");
}

TEST(RescueMap, FindsAreasForwardAndBackward) {
    rescue_map m(100);
    m.mark(0, 100, '+');
    m.mark(20, 10, '?');
    m.mark(60, 10, '?');
    struct Case {
        int64_t from;
        int64_t pos, size;  // size 0: none
    } forward[] = {{0, 20, 10}, {25, 25, 5}, {30, 60, 10}, {69, 69, 1}, {70, 0, 0}};
    // A search that starts inside an area returns only the rest of it: from 25 in the area 20 to
    // 30 come 5 bytes at 25.
    for (const auto& c : forward) {
        auto a = m.next('?', c.from);
        ASSERT_EQ(a.has_value(), c.size != 0) << c.from;
        if (a) {
            EXPECT_EQ((rescue_area{c.pos, c.size, '?'}), *a) << c.from;
        }
    }
    // Backwards, the start is an exclusive end: from 65 the area at 60 is cut to 5 bytes, and from
    // 60 it no longer counts, so the one at 20 is found.
    Case backward[] = {{100, 60, 10}, {65, 60, 5}, {60, 20, 10}, {20, 0, 0}};
    for (const auto& c : backward) {
        auto a = m.prev('?', c.from);
        ASSERT_EQ(a.has_value(), c.size != 0) << c.from;
        if (a) {
            EXPECT_EQ((rescue_area{c.pos, c.size, '?'}), *a) << c.from;
        }
    }
}

TEST(RescueMap, SavesAtomicallyAndLoads) {
    const auto dir = std::filesystem::temp_directory_path() / ("rescue_map_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "m.map").string();
    rescue_map m(4096), back;
    std::string why;
    // The load result has three values: 0 for no file, 1 for a map that was read, and -1 for a
    // damaged one.
    EXPECT_EQ(rescue_map::load(path, &back, &why), 0) << "a missing map is a new rescue";
    m.mark(512, 512, '-');
    m.current_status = '/';
    m.current_pass = 3;
    ASSERT_TRUE(m.save(path, "# test\n", &why)) << why;
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    ASSERT_EQ(rescue_map::load(path, &back, &why), 1) << why;
    EXPECT_EQ(back.areas(), m.areas());
    EXPECT_EQ(back.current_pass, 3);
    // A failed save leaves the old map as it was.
    std::filesystem::create_directory(path + ".new");
    // The directory now occupies the name that save writes to first, so this change stays in
    // memory and the file keeps its 512 '-' bytes.
    m.mark(0, 4096, '+');
    EXPECT_FALSE(m.save(path, "", &why));
    EXPECT_NE(why.find(".new"), std::string::npos) << why;
    ASSERT_EQ(rescue_map::load(path, &back, &why), 1) << why;
    EXPECT_EQ(back.total('-'), 512);
    std::ofstream(dir / "bad.map") << "0 ? 1\n0 zz +\n";
    EXPECT_EQ(rescue_map::load((dir / "bad.map").string(), &back, &why), -1);
    EXPECT_NE(why.find("line 2"), std::string::npos) << why;
    std::filesystem::remove_all(dir);
}
