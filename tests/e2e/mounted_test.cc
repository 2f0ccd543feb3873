// Block devices the system is using: a loop device with a partition table,
// partition 1 a mounted ext2 filesystem, partition 2 unused. Writing to the
// disk, the mounted partition or the image file behind the loop device is
// refused unless conv=force; reading is not.
// Needs root and loop devices; skipped with the reason otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/run.h"

using e2e::contains;
using e2e::read_file;
using e2e::run;
using e2e::shell;
using e2e::write_file;

namespace {

bool ok(const std::string& cmd) { return contains(shell("(" + cmd + ") >/dev/null 2>&1 && echo ok"), "ok"); }

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// What is missing for a loop device test, or "" when nothing is.
std::string loop_missing() {
    if (geteuid() != 0) return "needs root (loop devices, mount)";
    if (!exists("/dev/loop-control")) return "no /dev/loop-control (loop driver not available)";
    for (const char* tool : {"losetup", "sfdisk", "partx", "blockdev", "mkfs.ext2", "mount", "umount"}) {
        if (!ok(std::string("command -v ") + tool)) return std::string(tool) + " missing";
    }
    return "";
}

// A 16 MiB image on a loop device, partitions of 8 and 7 MiB, partition 1
// ext2 mounted. Unmounted and detached by the destructor, whatever the
// test's end; `error` says what failed to set up.
class mounted_loop {
public:
    explicit mounted_loop(const e2e::scratch& dir) : mnt(dir.path("mnt")), image(dir.path("disk.img")) {
        write_file(image, std::string(16 << 20, '\0'));
        if (!ok("printf 'label: dos\\n2048,16384,83\\n18432,,83\\n' | sfdisk -q " + image)) {
            error = "sfdisk failed";
            return;
        }
        dev = shell("losetup -f --show -P " + image + " 2>/dev/null");
        while (!dev.empty() && dev.back() == '\n') dev.pop_back();
        if (dev.empty()) {
            error = "losetup failed (no free loop device, or not permitted here)";
            return;
        }
        part1 = dev + "p1";
        part2 = dev + "p2";
        // Without udev the kernel's scan may leave the nodes out; partx adds
        // them.
        if (!exists(part1) || !exists(part2)) (void)ok("partx -a " + dev);
        if (!exists(part1) || !exists(part2)) {
            error = "no partition nodes for " + dev;
            return;
        }
        if (!ok("mkfs.ext2 -q " + part1) || !ok("mkdir -p " + mnt) || !ok("mount " + part1 + " " + mnt)) {
            error = "mkfs.ext2 or mount of " + part1 + " failed";
            return;
        }
        mounted_ = true;
        write_file(mnt + "/kept.txt", "filesystem content\n");
        // Nothing the filesystem holds is still on its way to the device
        // when the tests compare its bytes, and it writes nothing more of
        // its own (times, its superblock): read-only from here, which is
        // still mounted.
        (void)ok("sync");
        if (!ok("mount -o remount,ro " + mnt)) error = "remount of " + mnt + " read-only failed";
    }
    mounted_loop(const mounted_loop&) = delete;
    mounted_loop& operator=(const mounted_loop&) = delete;
    ~mounted_loop() {
        unmount();
        if (!dev.empty()) (void)ok("losetup -d " + dev);
    }
    // The bytes of one of the nodes. A partition and its disk have page
    // caches of their own, and a write through one is not seen through the
    // other until it is written out and the other's cache dropped. The
    // mounted partition's cache is the filesystem's and is left alone:
    // flushing it makes the filesystem write.
    std::string read(const std::string& node) const {
        (void)ok("blockdev --flushbufs " + dev + " " + part2 + (mounted_ ? "" : " " + part1));
        return read_file(node);
    }
    bool unmount() {
        if (mounted_ && ok("umount " + mnt)) mounted_ = false;
        return !mounted_;
    }

    std::string error;
    std::string dev, part1, part2;
    const std::string mnt;
    const std::string image;  // the file behind dev

private:
    bool mounted_ = false;
};

class MountedDevice : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = loop_missing(); !why.empty()) GTEST_SKIP() << why;
        disk_ = std::make_unique<mounted_loop>(dir);
        if (!disk_->error.empty()) GTEST_SKIP() << disk_->error;
        write_file(src, data);
    }
    e2e::scratch dir;
    std::unique_ptr<mounted_loop> disk_;
    std::string src = dir.path("src.bin");
    std::string data = e2e::random_bytes(1 << 20, 83);
};

}  // namespace

TEST_F(MountedDevice, WritesToTheMountedFilesystemAreRefused) {
    const auto& d = *disk_;
    const std::string link = dir.path("by-id-link");
    ASSERT_EQ(symlink(d.part1.c_str(), link.c_str()), 0);
    const std::string before = d.read(d.dev);
    ASSERT_EQ(before.size(), 16u << 20);
    const std::vector<std::vector<std::string>> cases = {
        {"if=" + src, "of=" + d.dev},    // the disk holding the mounted partition
        {"if=" + src, "of=" + d.part1},  // the mounted partition itself
        {"if=" + src, "of=" + link},     // another name of it: matched by number
        {"if=" + src, "of=" + d.part1, "conv=notrunc"},
        {"if=" + src, "of=" + d.dev + "?vol_idx=1"},
        {"clear_mode=00", "of=" + d.part1},  // a wipe
        {"clear_mode=100", "of=" + d.dev},
        {"sync_mode=auto", "if=" + src, "of=" + d.part1},
        {"if=" + src, "of=" + d.image},  // the file behind the disk
        {"if=" + src, "of=" + d.image, "conv=notrunc", "seek=20"},
    };
    for (const auto& args : cases) {
        auto r = run(args);
        EXPECT_EQ(r.status, 1) << args[1] << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "mounted on " + d.mnt)) << args[1] << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "conv=force")) << r.err;
    }
    EXPECT_TRUE(d.read(d.dev) == before) << "a refused job changed the device";
    EXPECT_EQ(std::filesystem::file_size(d.image), 16u << 20);

    // Reading and comparing never write, so they are not refused.
    auto r = run({"if=" + d.part1, "of=" + dir.path("part1.img"), "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    // (The filesystem's view, which its own cache may hold ahead of the disk.)
    EXPECT_TRUE(read_file(dir.path("part1.img")) == read_file(d.part1));
    EXPECT_EQ(read_file(d.mnt + "/kept.txt"), "filesystem content\n");  // (sets its access time)
    r = run({"diff_mode=bin", "if=" + src, "of=" + d.part1});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({"hash_mode=md5", "if=" + d.dev});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(MountedDevice, UnusedPartitionAndForceAndUnmountedAreWritten) {
    auto& d = *disk_;
    const std::string before = d.read(d.dev);
    // A sibling of the mounted partition is not in use.
    auto r = run({"if=" + src, "of=" + d.part2, "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(d.read(d.part2).substr(0, data.size()) == data);
    r = run({"clear_mode=5a", "of=" + d.part2, "conv=force", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(d.read(d.part2), std::string(7 << 20, '\x5a'));
    // conv=force lets a write through a name that was refused: the window
    // of partition 2 on the whole disk.
    r = run({"if=" + src, "of=" + d.dev + "?vol_idx=2", "status=none"});
    EXPECT_EQ(r.status, 1) << r.err;
    r = run({"if=" + src, "of=" + d.dev + "?vol_idx=2", "conv=force", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(d.read(d.part2).substr(0, data.size()) == data);
    // Partition 1 and the table were not touched by any of it.
    const std::string after = d.read(d.dev);
    EXPECT_TRUE(after.substr(0, 18432 * 512) == before.substr(0, 18432 * 512));

    // Once unmounted, the partition is an ordinary target again, and so is
    // the image file behind the loop device that is still bound.
    ASSERT_TRUE(d.unmount());
    r = run({"if=" + src, "of=" + d.part1, "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(d.read(d.part1).substr(0, data.size()) == data);
    r = run({"if=" + src, "of=" + d.image, "conv=notrunc", "bs=1M", "seek=15", "status=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(d.image).substr(15 << 20) == data);
}
