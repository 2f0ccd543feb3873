#include "libpal/os/mount_check.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

// Copies of the kernel's tables as a machine with these disks shows them:
//   sda 8:0   (sda1 8:1 root, sda2 8:2 /home)
//   sdb 8:16  (sdb1 8:17 mounted on "/mnt/my disk", sdb2 8:18 unused)
//   sdc 8:32  btrfs, mountinfo shows its anonymous 0:45 and the source
//   sdd 8:48  (sdd1 8:49, sdd2 8:50 swap)
//   sde 8:64  a member of md0
//   sdf 8:80  (sdf1 8:81 under dm-0 "vg-root")
//   sdg 8:96  a filesystem on the whole disk, with a stale sdg1 8:97
//   253:5     mounted, unknown to sysfs
//   loop0 7:0 on /images/disk.img (loop0p1 7:1 mounted on /mnt/image)
//   loop1 7:16 on /images/spare.img, unused
//   loop2 7:32 on a deleted file, mounted whole
constexpr const char* kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
    "24 22 8:2 / /home rw,relatime shared:2 master:7 - ext4 /dev/sda2 rw\n"
    "25 22 8:17 / /mnt/my\\040disk rw,relatime - vfat /dev/sdb1 rw,fmask=0022\n"
    "26 22 0:45 / /data rw,relatime shared:3 - btrfs /dev/sdc rw,space_cache=v2\n"
    "27 22 8:96 / /mnt/whole rw - ext2 /dev/sdg rw\n"
    "28 22 253:5 / /srv rw - xfs /dev/mapper/srv rw\n"
    "30 22 7:1 / /mnt/image rw - ext2 /dev/loop0p1 rw\n"
    "31 22 7:32 / /mnt/gone rw - ext2 /dev/loop2 rw\n"
    "garbage line without fields\n"
    "29 22 x:y / /bad rw - ext4 /dev/bad rw\n";

constexpr const char* kSwaps =
    "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
    "/dev/sdd2                               partition\t8388604\t\t0\t\t-2\n"
    "/swap\\040file                          file\t\t1048572\t\t0\t\t-3\n";

class MountCheck : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qz-mount-XXXXXX";
        root_ = mkdtemp(tmpl);
        write("mountinfo", kMountinfo);
        write("swaps", kSwaps);
        disk("sda", 8, 0, {{"sda1", 1}, {"sda2", 2}});
        disk("sdb", 8, 16, {{"sdb1", 17}, {"sdb2", 18}});
        disk("sdc", 8, 32, {});
        disk("sdd", 8, 48, {{"sdd1", 49}, {"sdd2", 50}});
        disk("sde", 8, 64, {});
        disk("md0", 9, 0, {});
        holder("sde", "md0");
        disk("sdf", 8, 80, {{"sdf1", 81}});
        disk("dm-0", 253, 0, {});
        write("devices/dm-0/dm/name", "vg-root\n");
        holder("sdf/sdf1", "dm-0");
        disk("sdg", 8, 96, {{"sdg1", 97}});
        loop("loop0", 0, {{"loop0p1", 1}}, "/images/disk.img\n");
        loop("loop1", 16, {}, "/images/spare.img\n");
        loop("loop2", 32, {}, "/images/gone.img (deleted)\n");
        files_ = {{"/images/disk.img", {1, 100}}, {"/images/spare.img", {1, 101}}, {"/images/gone.img", {1, 102}},
                  {"/swap file", {1, 200}}};
        tables_.mountinfo = (root_ / "mountinfo").string();
        tables_.swaps = (root_ / "swaps").string();
        tables_.sys_dev_block = (root_ / "dev/block").string();
        tables_.sys_block = (root_ / "block").string();
        tables_.file_id = [this](const std::string& name) -> std::optional<os_file_id> {
            auto it = files_.find(name);
            if (it == files_.end()) return std::nullopt;
            return it->second;
        };
        tables_.dev_of = [this](const std::string& name) -> std::optional<dev_t> {
            auto it = nodes_.find(name);
            if (it == nodes_.end()) return std::nullopt;
            return it->second;
        };
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << text;
    }
    // A disk folder with its partitions, each with a "dev" file, and the
    // MAJ:MIN links of /sys/dev/block.
    void disk(const std::string& name, unsigned maj, unsigned min,
              std::initializer_list<std::pair<const char*, unsigned>> parts) {
        node(name, maj, min, "devices/" + name);
        fs::create_directories(root_ / "devices" / name / "holders");
        for (const auto& [part, pmin] : parts) {
            const std::string rel = "devices/" + name + "/" + part;
            node(part, maj, pmin, rel);
            write(rel + "/partition", "1\n");
            fs::create_directories(root_ / rel / "holders");
        }
    }
    void node(const std::string& name, unsigned maj, unsigned min, const std::string& rel) {
        const std::string num = std::to_string(maj) + ":" + std::to_string(min);
        write(rel + "/dev", num + "\n");
        fs::create_directories(root_ / "dev/block");
        fs::create_directory_symlink("../../" + rel, root_ / "dev/block" / num);
        nodes_["/dev/" + name] = makedev(maj, min);
    }
    // A loop device bound to `file` (as its loop/backing_file reads).
    void loop(const std::string& name, unsigned min, std::initializer_list<std::pair<const char*, unsigned>> parts,
              const std::string& file) {
        disk(name, 7, min, parts);
        write("devices/" + name + "/loop/backing_file", file);
        fs::create_directories(root_ / "block");
        fs::create_directory_symlink("../devices/" + name, root_ / "block" / name);
    }
    void holder(const std::string& rel, const std::string& name) {
        fs::create_directory_symlink("../../" + std::string(rel.find('/') == std::string::npos ? "" : "../") + name,
                                     root_ / "devices" / rel / "holders" / name);
    }

    // The uses as "device user" lines, in the order found.
    static std::string text_of(const std::vector<os_dev_use>& uses) {
        std::string text;
        for (const auto& u : uses) text += u.device + " " + u.user + "\n";
        return text;
    }
    std::string uses_of(unsigned maj, unsigned min, int* rc) {
        std::vector<os_dev_use> uses;
        *rc = os_block_dev_in_use(makedev(maj, min), &uses, tables_);
        return text_of(uses);
    }
    std::string file_uses(os_file_id id, int* rc) {
        std::vector<os_dev_use> uses;
        *rc = os_file_in_use(id, &uses, tables_);
        return text_of(uses);
    }

    fs::path root_;
    os_dev_tables tables_;
    std::map<std::string, dev_t> nodes_;
    std::map<std::string, os_file_id> files_;
};

}  // namespace

TEST(MountTables, ParseMountinfoAndSwaps) {
    const auto m = os_parse_mountinfo(kMountinfo);
    ASSERT_EQ(m.size(), 9u);  // the two malformed lines are skipped
    EXPECT_EQ(m[0].dev, makedev(8, 1));
    EXPECT_EQ(m[0].mount_point, "/");
    EXPECT_EQ(m[0].source, "/dev/sda1");
    // Optional fields before the separator do not shift the source.
    EXPECT_EQ(m[2].mount_point, "/home");
    EXPECT_EQ(m[2].source, "/dev/sda2");
    EXPECT_EQ(m[3].mount_point, "/mnt/my disk");
    EXPECT_EQ(m[4].dev, makedev(0, 45));
    EXPECT_EQ(m[4].source, "/dev/sdc");

    EXPECT_EQ(os_parse_swaps(kSwaps), (std::vector<std::string>{"/dev/sdd2", "/swap file"}));
    EXPECT_TRUE(os_parse_swaps("Filename Type Size Used Priority\n").empty());
    EXPECT_TRUE(os_parse_mountinfo("").empty());
}

TEST_F(MountCheck, UsesOfEachDevice) {
    struct Case {
        unsigned maj, min;
        const char* want;  // "" when not in use
    } cases[] = {
        {8, 1, "sda1 mounted on /\n"},
        {8, 0, "sda1 mounted on /\nsda2 mounted on /home\n"},  // a disk, through its partitions
        {8, 17, "sdb1 mounted on /mnt/my disk\n"},
        {8, 16, "sdb1 mounted on /mnt/my disk\n"},
        {8, 18, ""},                        // a mounted sibling does not make a partition busy
        {8, 32, "sdc mounted on /data\n"},  // matched by the source's number
        {8, 50, "sdd2 swap\n"},
        {8, 48, "sdd2 swap\n"},
        {8, 49, ""},
        {8, 64, "sde held by md0\n"},
        {8, 81, "sdf1 held by dm-0 (vg-root)\n"},
        {8, 80, "sdf1 held by dm-0 (vg-root)\n"},
        {8, 97, "sdg mounted on /mnt/whole\n"},  // a partition of a disk in use as a whole
        {253, 5, "253:5 mounted on /srv\n"},     // no sysfs entry: the tables alone
        {9, 0, ""},                              // md0 itself is not mounted here
        {7, 3, ""},
    };
    for (const auto& c : cases) {
        int rc = -1;
        EXPECT_EQ(uses_of(c.maj, c.min, &rc), c.want) << c.maj << ":" << c.min;
        EXPECT_EQ(rc, *c.want ? 1 : 0) << c.maj << ":" << c.min;
    }
}

TEST_F(MountCheck, MissingTables) {
    int rc = 0;
    // Without swap and sysfs only the mount table speaks.
    tables_.swaps = (root_ / "none").string();
    tables_.sys_dev_block = (root_ / "none").string();
    EXPECT_EQ(uses_of(8, 50, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(uses_of(8, 17, &rc), "8:17 mounted on /mnt/my disk\n");
    EXPECT_EQ(rc, 1);
    // Without the mount table nothing can be said.
    tables_.mountinfo = (root_ / "none").string();
    EXPECT_EQ(uses_of(8, 18, &rc), "");
    EXPECT_EQ(rc, -ENOENT);
}

TEST_F(MountCheck, FilesBehindLoopDevicesAndSwapFiles) {
    struct Case {
        const char* what;
        os_file_id id;
        const char* want;  // "" when not in use
    } cases[] = {
        {"behind a loop device with a mounted partition", {1, 100}, "loop0p1 mounted on /mnt/image through loop0\n"},
        {"bound to an unused loop device", {1, 101}, ""},
        {"named by a deleted file's binding", {1, 102}, ""},
        {"a swap file", {1, 200}, "/swap file swap\n"},
        {"an ordinary file", {1, 300}, ""},
    };
    for (const auto& c : cases) {
        int rc = -1;
        EXPECT_EQ(file_uses(c.id, &rc), c.want) << c.what;
        EXPECT_EQ(rc, *c.want ? 1 : 0) << c.what;
    }
    // Behind a loop device and without a mount table, nothing can be said;
    // a file no loop device uses needs none.
    tables_.mountinfo = (root_ / "none").string();
    int rc = 0;
    EXPECT_EQ(file_uses({1, 101}, &rc), "");
    EXPECT_EQ(rc, -ENOENT);
    EXPECT_EQ(file_uses({1, 300}, &rc), "");
    EXPECT_EQ(rc, 0);
}
