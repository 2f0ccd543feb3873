// Forensic and virtual-machine images through the libyal libraries (the
// "smif" driver): images made by the formats' own tools read back byte for
// byte, EWF images written by qzdd checked by ewfverify and ewfinfo, and the
// refusals. Damaged EWF images and incomplete segment sets read as errors
// where ewfverify finds them, never as data.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "e2e/run.h"

namespace {

using namespace e2e;

// Random bytes, then zeros (compressible, and sparse in the VM formats):
// whole sectors (ewfacquire drops a partial last one), but not a multiple of
// any chunk or cluster.
std::string source_data() { return random_bytes(5859 * 512, 11) + std::string(4883 * 512, '\0'); }

class Images : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new scratch;
        data_ = new std::string(source_data());
        write_file(dir_->path("raw.bin"), *data_);
        std::string d = dir_->path("");
        // Several segments each: compressed and not.
        shell("cd '" + d + "' && ewfacquire -u -q -t zip -c deflate:best -S 1MiB raw.bin >/dev/null 2>&1");
        shell("cd '" + d + "' && ewfacquire -u -q -t plain -c none -S 1MiB raw.bin >/dev/null 2>&1");
        shell("cd '" + d + "' && split -b 2000000 -d -a 3 raw.bin split. && "
              "qemu-img convert -O qcow2 raw.bin d.qcow2 && qemu-img convert -O vpc -o force_size=on raw.bin d.vhd && "
              "qemu-img convert -O vhdx raw.bin d.vhdx && qemu-img convert -O vmdk raw.bin d.vmdk");
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete data_;
    }
    static std::string img(const std::string& name) { return dir_->path(name); }
    static scratch* dir_;
    static std::string* data_;
    scratch tmp;
};
scratch* Images::dir_ = nullptr;
std::string* Images::data_ = nullptr;

TEST_F(Images, ReadBackByteIdenticalToTheRawSource) {
    const std::array<std::string, 7> names{"zip.E01", "plain.E01", "split.000", "d.qcow2", "d.vhd", "d.vhdx", "d.vmdk"};
    ASSERT_TRUE(std::filesystem::exists(img("zip.E02"))) << "ewfacquire made one segment only";
    ASSERT_TRUE(std::filesystem::exists(img("plain.E03"))) << "ewfacquire made too few segments";
    ASSERT_TRUE(std::filesystem::exists(img("split.002"))) << "split made too few pieces";
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(std::filesystem::exists(img(n)));
        auto r = run({"if=" + img(n), "of=" + tmp.path("out"), "bs=1M"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(tmp.path("out")) == *data_);
    }
}

// Ranges anywhere in the image, across segment and chunk borders.
TEST_F(Images, RangesReadTheBytesAtTheirOffset) {
    for (const std::string n : {"zip.E01", "split.000", "d.qcow2", "d.vmdk"}) {
        SCOPED_TRACE(n);
        auto r = run({"if=" + img(n), "of=" + tmp.path("out"), "bs=4099", "skip=487", "count=600"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(tmp.path("out")) == data_->substr(487 * 4099, 600 * 4099));
    }
}

// An EWF image written by qzdd: ewfverify accepts it, ewfinfo shows the case
// values and the MD5 of the bytes written. EWF holds whole sectors, so a
// copy that ends inside one is completed with zeros rather than cut (the
// digest is that of the image's content, what ewfverify checks).
TEST_F(Images, WrittenEwfCarriesCaseValuesAndTheDigestOfTheData) {
    for (const std::string level : {"0", "2"}) {
        SCOPED_TRACE("pack_level=" + level);
        std::string target = tmp.path("case" + level + ".E01");
        auto r = run({"if=" + img("raw.bin"),
                      "of=" + target + "?case_number=C-42&examiner=J%20Doe&evidence_number=7&pack_level=" + level,
                      "bs=1000", "count=4321"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string want = data_->substr(0, 4321 * 1000) + std::string(4321 * 1000 % 512 ? 512 - 4321 * 1000 % 512 : 0, '\0');
        write_file(tmp.path("want"), want);
        std::string md5 = shell("md5sum < '" + tmp.path("want") + "' | cut -c1-32");
        md5.pop_back();
        std::string verify = shell("ewfverify -q '" + target + "' 2>&1");
        EXPECT_TRUE(contains(verify, "ewfverify: SUCCESS")) << verify;
        EXPECT_TRUE(contains(verify, md5)) << verify;
        std::string info = shell("ewfinfo '" + target + "' 2>&1");
        EXPECT_TRUE(contains(info, "C-42")) << info;
        EXPECT_TRUE(contains(info, "J Doe")) << info;
        EXPECT_TRUE(contains(info, "MD5:\t\t\t" + md5)) << info;
        EXPECT_TRUE(contains(info, "(" + std::to_string(want.size()) + " bytes)")) << info;
        // And it reads back through qzdd itself.
        r = run({"if=" + target, "of=" + tmp.path("back"), "bs=1M"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(tmp.path("back")) == want);
    }
}

TEST_F(Images, RefusedWritesLeaveNothingBehind) {
    struct refusal {
        std::string target, extra, text;
    };
    const std::array<refusal, 9> cases{{
        {"p.E01?pack_level=3", "", "url param pack_level=3 invalid"},
        {"r.E01", "conv=resume", "This format does not support resume"},
        {"v.vhdx", "", "Only read-only operations are supported"},
        {"q.qcow2", "", "Only read-only operations are supported"},
        {"s.001", "", "Only read-only operations are supported"},
        // A tab or a line end in a case value would shift the header's
        // other values (ewfinfo would show the examiner as notes).
        {"t.E01?case_number=1&description=a%09b", "", "url param description=a%09b invalid: control character 0x09"},
        {"n.E01?examiner=J%0ADoe", "", "url param examiner=J%0ADoe invalid: control character 0x0A at byte 2"},
        {"c.E01?ewf_notes=x%0D", "", "url param ewf_notes=x%0D invalid"},
        {"d.E01?evidence_number=7%7F", "", "url param evidence_number=7%7F invalid"},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::vector<std::string> args{"if=" + img("raw.bin"), "of=" + tmp.path(c.target)};
        if (!c.extra.empty()) args.push_back(c.extra);
        auto r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(r.err, c.text)) << r.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.dir));
}

// Segments of an older image next to the target would be read as part of
// the new one: the write is refused and they stay as they were.
TEST_F(Images, OldSegmentsNextToANewEwfTargetRefuseTheWrite) {
    std::filesystem::copy_file(img("plain.E01"), tmp.path("old.E01"));
    std::filesystem::copy_file(img("plain.E02"), tmp.path("old.E02"));
    auto r = run({"if=" + img("raw.bin"), "of=" + tmp.path("old.E01"), "count=1"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "old.E02 is a segment of an older image")) << r.err;
    EXPECT_TRUE(read_file(tmp.path("old.E01")) == read_file(img("plain.E01")));
}

// The byte ranges ewfverify reports as failing their checks
// ("at sector(s): A - B", 512-byte sectors), in its order.
std::vector<std::pair<int64_t, int64_t>> ewfverify_bad_ranges(const std::string& report) {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    const std::regex at(R"(at sector\(s\): (\d+) - (\d+))");
    for (std::sregex_iterator it(report.begin(), report.end(), at), end; it != end; ++it)
        ranges.emplace_back(std::stoll((*it)[1]) * 512, (std::stoll((*it)[2]) + 1) * 512);
    return ranges;
}

std::string first_match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// Copies the fixture files whose names start with each prefix into dir.
void copy_fixtures(const std::string& from, const std::string& dir, std::initializer_list<std::string> prefixes) {
    for (const auto& e : std::filesystem::directory_iterator(from)) {
        const std::string leaf = e.path().filename().string();
        for (const auto& p : prefixes)
            if (leaf.rfind(p, 0) == 0) std::filesystem::copy_file(e.path(), std::filesystem::path(dir) / leaf);
    }
}

void invert_bytes(const std::string& path, size_t off, size_t len) {
    std::string bytes = read_file(path);
    ASSERT_LE(off + len, bytes.size());
    for (size_t i = off; i < off + len; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    write_file(path, bytes);
}

// What ewfverify finds damaged or missing is a read error at that offset:
// the blocks over it are filled (status 6), everything else is the
// source's. A hash job stops there (status 3) instead of printing a digest
// of data that is not the image's.
TEST_F(Images, DamagedEwfDataReadsAsErrorsWhereEwfverifyFindsThem) {
    struct damage {
        std::string what;
        std::function<void(const std::filesystem::path& last)> apply;  // given the set's last segment
        bool set_cut;  // the set no longer ends with the image's last section
    };
    const std::vector<damage> cases{
        {"400 bytes inside a chunk of the second segment",
         [](const std::filesystem::path& last) { invert_bytes((last.parent_path() / "plain.E02").string(), 500000, 400); },
         false},
        {"the last segment cut to half",
         [](const std::filesystem::path& last) {
             std::filesystem::resize_file(last, std::filesystem::file_size(last) / 2);
         },
         true},
        {"the last segment missing", [](const std::filesystem::path& last) { std::filesystem::remove(last); }, true},
    };
    constexpr int64_t bs = 65536;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch set;
        copy_fixtures(dir_->path(""), set.path(""), {"plain."});
        std::filesystem::path last;
        for (const auto& e : std::filesystem::directory_iterator(set.dir))
            if (last.empty() || e.path().filename() > last.filename()) last = e.path();
        c.apply(last);
        const std::string verify = shell("ewfverify -q '" + set.path("plain.E01") + "' 2>&1");
        ASSERT_TRUE(contains(verify, "ewfverify: FAILURE")) << verify;
        const auto bad = ewfverify_bad_ranges(verify);
        ASSERT_FALSE(bad.empty()) << verify;

        auto r = run({"if=" + set.path("plain.E01"), "of=" + set.path("out"), "bs=64k"});
        EXPECT_EQ(r.status, 6) << r.err;
        std::string want = *data_;
        for (const auto& [from, to] : bad)
            for (int64_t b = from / bs * bs; b < to && b < static_cast<int64_t>(want.size()); b += bs)
                std::fill_n(want.begin() + b, std::min<int64_t>(bs, static_cast<int64_t>(want.size()) - b), '\0');
        EXPECT_TRUE(read_file(set.path("out")) == want);
        const int64_t first_block = bad.front().first / bs * bs;
        EXPECT_TRUE(contains(r.err, "first_bad_offset: " + std::to_string(first_block) + ",")) << r.err;
        EXPECT_TRUE(contains(r.err, "offset=" + std::to_string(first_block) + " bs=65536 errno=-148 error: image data at offset " +
                                        std::to_string(bad.front().first) + " "))
            << r.err;
        EXPECT_EQ(contains(r.err, "does not end the image"), c.set_cut) << r.err;

        // A hash cannot fill: a read error, at once (steps of 512 KiB, so
        // the damage is past the first step, where a failure would be
        // retried after the delay if damaged data could read differently).
        e2e::options once;
        once.deadline = std::chrono::seconds(20);
        r = run({"if=" + set.path("plain.E01"), "hash_mode=md5", "bs=16k", "retry_delay_seconds=30"}, once);
        EXPECT_FALSE(r.timed_out) << "damaged data was read again";
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(contains(r.err, "is damaged or missing")) << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "MD5:")) << r.out;
    }
}

// A missing segment in the middle would make the set read as a shorter
// image: the open fails naming it, before the target is made.
TEST_F(Images, SegmentSetsWithAGapAreRefusedBeforeTheTargetExists) {
    struct gap {
        std::string named, removed;
        int status;
        std::string text;  // {dir} stands for the set's directory
    };
    const std::vector<gap> cases{
        {"plain.E01", "plain.E02", 1, "segment {dir}/plain.E02 of the image is missing (the set goes on with plain.E03)"},
        {"split.000", "split.001", 1, "segment {dir}/split.001 of the image is missing (the set goes on with split.002)"},
        {"split.001", "", 2, "{dir}/split.001 is not the first segment of the image: the set starts with {dir}/split.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named + " without " + c.removed);
        scratch set;
        copy_fixtures(dir_->path(""), set.path(""), {"plain.", "split."});
        if (!c.removed.empty()) std::filesystem::remove(set.path(c.removed));
        auto r = run({"if=" + set.path(c.named), "of=" + set.path("out")});
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string text = std::regex_replace(c.text, std::regex("\\{dir\\}"), set.dir.string());
        EXPECT_TRUE(contains(r.err, text)) << r.err;
        EXPECT_FALSE(std::filesystem::exists(set.path("out")));
    }
}

// ewfacquire keeps whole sectors but stores the MD5 of the whole source:
// from a source that ends inside a sector it makes an image whose data is
// not what its digest says, which ewfverify reports. qzdd copies every
// byte the image holds and ends with status 3 once it has read it all;
// reading part of it compares nothing.
TEST_F(Images, AnImageReadWholeIsComparedWithItsStoredDigest) {
    const std::string odd = data_->substr(0, 3000100);
    write_file(tmp.path("odd.raw"), odd);
    shell("cd '" + tmp.path("") + "' && ewfacquire -u -q -t odd -c fast -f encase6 odd.raw >/dev/null 2>&1");
    const std::string verify = shell("ewfverify -q '" + tmp.path("odd.E01") + "' 2>&1");
    ASSERT_TRUE(contains(verify, "ewfverify: FAILURE")) << verify;
    const std::string stored = first_match(verify, R"(MD5 hash stored in file:\s+([0-9a-f]{32}))");
    const std::string read = first_match(verify, R"(MD5 hash calculated over data:\s+([0-9a-f]{32}))");
    ASSERT_FALSE(stored.empty() || read.empty() || stored == read) << verify;

    auto r = run({"if=" + tmp.path("odd.E01"), "of=" + tmp.path("out"), "bs=1M"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "the MD5 of the data read, " + read + ", is not the MD5 stored in the image, " + stored))
        << r.err;
    EXPECT_TRUE(read_file(tmp.path("out")) == odd.substr(0, odd.size() / 512 * 512));

    r = run({"if=" + tmp.path("odd.E01"), "hash_mode=md5"});
    EXPECT_EQ(r.status, 3) << r.err;
    r = run({"if=" + tmp.path("odd.E01"), "of=" + tmp.path("part"), "bs=64k", "count=10"});
    EXPECT_EQ(r.status, 0) << r.err;
    // An image whose digest holds: the same job succeeds.
    r = run({"if=" + img("zip.E01"), "hash_mode=md5"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A library that does not load leaves its formats unavailable and nothing
// else: QZ_LIB_EWF names the file the loader tries for libewf.
TEST_F(Images, AMissingLibraryOnlyDisablesItsFormats) {
    options o;
    o.env = {"QZ_LIB_EWF=libqzdd-test-missing.so"};
    auto r = run({"if=" + img("zip.E01"), "of=" + tmp.path("out")}, o);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "libyal drv init failed")) << r.err;
    r = run({"if=" + img("d.qcow2"), "of=" + tmp.path("out"), "bs=1M"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"if=" + img("raw.bin"), "of=" + tmp.path("out2"), "bs=1M"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(tmp.path("out2")) == *data_);
}

}  // namespace
