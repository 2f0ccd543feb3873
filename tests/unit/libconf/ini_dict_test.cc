/*
 * Pins down where a dictionary of text entries puts its keys: which slot a new key takes, how the
 * table wraps and grows, and what an update or a rename leaves in place. Slots can be read from
 * outside, so the tests list keys in slot order to see the placement. The hash is checked on its
 * own against fixed values.
 */
#include "libconf/ini_dict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> keys_in_slot_order(const ini_dict& d) {
    std::vector<std::string> keys;
    for (const auto& slot : d.slots())
        if (slot) keys.push_back(slot->key);
    return keys;
}

}  // namespace

TEST(IniDict, HashTakesBytesAsSigned) {
    EXPECT_EQ(ini_hash(""), 0u);
    EXPECT_EQ(ini_hash("a"), 0xca2e9442u);
    EXPECT_EQ(ini_hash("log\tlevel"), 0x672e8f65u);
    // 0xE9 adds as -23; taken unsigned it would give 0x7d4b7a55.
    EXPECT_EQ(ini_hash("\xE9"), 0x409848ffu);
}

TEST(IniDict, FreeSlotSearchStartsAtCount) {
    ini_dict d;
    for (const char* k : {"s1", "s2", "s3"}) d.set(k, std::nullopt);
    // Frees slot 0. The search for s4 begins further on, so this gap stays open and s4 is listed
    // last.
    ASSERT_TRUE(d.erase("s1"));
    d.set("s4", "v");  // count is 2: slot 2 is taken, slot 3 is free
    EXPECT_EQ(keys_in_slot_order(d), (std::vector<std::string>{"s2", "s3", "s4"}));
    EXPECT_EQ(d.slots()[3]->key, "s4");
    EXPECT_FALSE(d.erase("s1"));
    EXPECT_EQ(d.count(), 3u);
}

TEST(IniDict, WrapsToTheFrontAndDoublesWhenFull) {
    ini_dict d;
    ASSERT_EQ(d.capacity(), 128u);
    // The search starts at the count, so key number i lands in slot i and "k5" sits in slot 5.
    for (int i = 0; i < 128; ++i) d.set("k" + std::to_string(i), "v");
    ASSERT_TRUE(d.erase("k5"));
    d.set("late", "v");  // slots 127.. are taken: wraps and fills slot 5
    EXPECT_EQ(d.slots()[5]->key, "late");
    EXPECT_EQ(d.capacity(), 128u);

    d.set("more", "v");  // every slot taken: doubles, goes to slot 128
    EXPECT_EQ(d.capacity(), 256u);
    EXPECT_EQ(d.slots()[128]->key, "more");
    EXPECT_EQ(d.count(), 129u);
    for (int i = 0; i < 128; ++i) {
        if (i != 5) {
            EXPECT_NE(d.get("k" + std::to_string(i)), nullptr) << i;
        }
    }
}

TEST(IniDict, UpdateKeepsPlaceAndCollectsComments) {
    ini_dict d(300);
    EXPECT_EQ(d.capacity(), 300u);
    d.set("a", "1", "# a\n");
    d.set("b", "2");
    d.set("a", "3", "# again\n");
    d.set("a", "4");
    const auto* a = d.get("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(*a->value, "4");
    EXPECT_EQ(a->comment, "# a\n# again\n");
    EXPECT_EQ(keys_in_slot_order(d), (std::vector<std::string>{"a", "b"}));
    // Only the name in slot 0 changes: value and order stay, and the old name is no longer found.
    d.rekey(d.find("a"), "z");
    EXPECT_EQ(d.get("a"), nullptr);
    EXPECT_EQ(*d.get("z")->value, "4");
    EXPECT_EQ(keys_in_slot_order(d), (std::vector<std::string>{"z", "b"}));
}
