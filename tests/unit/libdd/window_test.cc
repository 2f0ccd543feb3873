// Window digests: lines, notes and feeding in pieces of any size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libdd/dd_window.h"
#include "libpal/hash/digest.h"
#include "libpal/hash/hash_algo.h"

namespace {

std::string md5_of(std::span<const uint8_t> data) {
    auto d = hash_digest_open(HASH_MD5);
    d->update(data);
    std::vector<uint8_t> out(d->size());
    EXPECT_TRUE(d->final(out));
    std::string s;
    char b[3];
    for (uint8_t v : out) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

}  // namespace

// A job that starts inside a window, crosses filled input and stops before
// the input's end: the same lines however the bytes arrive.
TEST(Window, LinesDoNotDependOnHowTheBytesArrive) {
    std::vector<uint8_t> data(2500);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    const dd_window::ranges filled = {{900, 300}};  // input offsets 900-1200: windows 0 and 1
    // Input offsets 300..2800 with windows of 1000.
    const std::span<const uint8_t> all(data);
    const std::string expect =
        "300-1000 MD5 " + md5_of(all.subspan(0, 700)) +
        " (part of window 0-1000; unreadable input filled: 100 bytes)\n"
        "1000-2000 MD5 " + md5_of(all.subspan(700, 1000)) + " (unreadable input filled: 200 bytes)\n"
        "2000-2800 MD5 " + md5_of(all.subspan(1700, 800)) + " (part of window 2000-3000)\n";
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{4096}}) {
        SCOPED_TRACE(piece);
        auto w = dd_window::open(HASH_MD5, 1000, 300, &filled);
        ASSERT_TRUE(w);
        for (std::size_t at = 0; at < data.size(); at += piece)
            w->update(all.subspan(at, std::min(piece, data.size() - at)));
        w->finish(false);
        w->finish(true);  // later calls change nothing
        std::string got;
        for (const auto& l : w->lines()) got += l;
        EXPECT_EQ(got, expect);
        EXPECT_EQ(w->offset(), 2800);
    }
    // At the input's end the short last window is whole.
    auto w = dd_window::open(HASH_MD5, 1000, 2000, nullptr);
    w->update(all.subspan(0, 800));
    w->finish(true);
    ASSERT_EQ(w->lines().size(), 1u);
    EXPECT_EQ(w->lines()[0], "2000-2800 MD5 " + md5_of(all.subspan(0, 800)) + "\n");
}

TEST(Window, RefusesWhatHasNoWindows) {
    EXPECT_FALSE(dd_window::open(0, 1000, 0, nullptr));
    EXPECT_FALSE(dd_window::open(HASH_PMD5, 1000, 0, nullptr));
    EXPECT_FALSE(dd_window::open(HASH_MD5, 0, 0, nullptr));
    EXPECT_FALSE(dd_window::open(HASH_MD5, 1000, -1, nullptr));
}
