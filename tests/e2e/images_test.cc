// Forensic and virtual-machine images through the libyal libraries (the
// "smif" driver): images made by the formats' own tools read back byte for
// byte, EWF images written by qzdd checked by ewfverify and ewfinfo, and the
// refusals.

#include <gtest/gtest.h>

#include <array>
#include <string>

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
    const std::array<refusal, 5> cases{{
        {"p.E01?pack_level=3", "", "url param pack_level=3 invalid"},
        {"r.E01", "conv=resume", "This format does not support resume"},
        {"v.vhdx", "", "Only read-only operations are supported"},
        {"q.qcow2", "", "Only read-only operations are supported"},
        {"s.001", "", "Only read-only operations are supported"},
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
