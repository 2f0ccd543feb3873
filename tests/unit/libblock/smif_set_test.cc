// Segment-set names of EWF and split raw images: numbering as the libraries
// glob it, the faults a directory listing shows, and case-value checks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libblock/smif_set.h"

namespace {

TEST(SmifSegmentNames, NumbersFollowTheLibrariesNaming) {
    struct row {
        const char* first;
        const char* ext;
        int64_t number;  // -1: not a name of that set
    };
    const row rows[] = {
        {"E01", "E01", 1},      {"E01", "E02", 2},     {"E01", "E99", 99},    {"E01", "EAA", 100},
        {"E01", "EAZ", 125},    {"E01", "EBA", 126},   {"E01", "EZZ", 775},   {"E01", "FAA", 776},
        {"E01", "ZZZ", 14971},  {"e01", "e02", 2},     {"e01", "eaa", 100},   {"s01", "saa", 100},
        {"L01", "L07", 7},      {"Ex01", "Ex02", 2},   {"Lx01", "Lx99", 99},  {"000", "000", 0},
        {"000", "017", 17},     {"001", "000", 0},     {"0000", "0123", 123},
        // Another case, width or letter is another set.
        {"E01", "e02", -1},     {"e01", "E02", -1},    {"E01", "DAA", -1},    {"E01", "Eaa", -1},
        {"E01", "E00", -1},     {"E01", "E1", -1},     {"E01", "E001", -1},   {"E01", "S02", -1},
        {"Ex01", "Ex00", -1},   {"Ex01", "EX02", -1},  {"000", "01", -1},     {"000", "0001", -1},
        {"000", "00a", -1},     {"raw", "raw", -1},    {"E02", "E03", -1},    {"", "", -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.first) + " " + r.ext);
        EXPECT_EQ(smif_segment_number(r.first, r.ext), r.number);
        if (r.number >= 0) {
            EXPECT_EQ(smif_segment_ext(r.first, r.number), r.ext);
        }
    }
    // Past the end of a naming there is no name.
    EXPECT_EQ(smif_segment_ext("E01", 14972), "");
    EXPECT_EQ(smif_segment_ext("Ex01", 100), "");
    EXPECT_EQ(smif_segment_ext("000", 1000), "");
    EXPECT_EQ(smif_segment_ext("E01", 0), "");
}

TEST(SmifSegmentSets, DirectoryListingShowsGapsAndEarlierSegments) {
    struct row {
        const char* leaf;
        std::vector<std::string> dir;
        smif_set_fault::kind what;
        const char* missing;
        const char* next;
    };
    const row rows[] = {
        {"acq.E01", {"acq.E01", "acq.E02", "acq.E03"}, smif_set_fault::none, "", ""},
        {"acq.E01", {"acq.E01", "acq.E03"}, smif_set_fault::gap, "acq.E02", "acq.E03"},
        {"acq.E01", {"acq.E03", "acq.E01", "acq.E02", "acq.E05"}, smif_set_fault::gap, "acq.E04", "acq.E05"},
        // The listing need not hold the named segment: it was opened.
        {"acq.E01", {"acq.E02"}, smif_set_fault::none, "", ""},
        {"acq.E01", {"acq.E01", "acq.EAA"}, smif_set_fault::gap, "acq.E02", "acq.EAA"},
        // Other images, other cases and other names next to it are no part of the set.
        {"acq.E01", {"acq.E01", "acq.e03", "other.E03", "acq.E03.txt", "acq.E03x", "xacq.E03"},
         smif_set_fault::none, "", ""},
        {"img.000", {"img.000", "img.001", "img.003"}, smif_set_fault::gap, "img.002", "img.003"},
        {"img.000", {"img.000", "img.001", "img.0003", "img.01"}, smif_set_fault::none, "", ""},
        {"img.001", {"img.000", "img.001", "img.002"}, smif_set_fault::before_first, "img.000", "img.001"},
        {"img.001", {"img.001", "img.002"}, smif_set_fault::none, "", ""},
        {"no_extension", {"no_extension", "no_extension.001"}, smif_set_fault::none, "", ""},
        {"a.b.E01", {"a.b.E01", "a.b.E03", "a.E02"}, smif_set_fault::gap, "a.b.E02", "a.b.E03"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.leaf + std::string(" in ") + ::testing::PrintToString(r.dir));
        const smif_set_fault f = smif_check_set(r.leaf, r.dir);
        EXPECT_EQ(f.what, r.what);
        EXPECT_EQ(f.missing, r.missing);
        EXPECT_EQ(f.next, r.next);
    }
}

TEST(SmifCaseValues, ControlCharactersAreFoundAnywhere) {
    EXPECT_EQ(smif_control_at("J Doe, Ünit 7 ~"), std::string::npos);
    EXPECT_EQ(smif_control_at(""), std::string::npos);
    EXPECT_EQ(smif_control_at("a\tb"), 1u);
    EXPECT_EQ(smif_control_at("line\n"), 4u);
    EXPECT_EQ(smif_control_at("\r"), 0u);
    EXPECT_EQ(smif_control_at("del\x7f"), 3u);
    EXPECT_EQ(smif_control_at(std::string("nul\0x", 5)), 3u);
}

}  // namespace
