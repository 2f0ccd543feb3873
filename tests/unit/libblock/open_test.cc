// The open procedure: name hooks, time-outs, query parameters, the window.

#include <array>
#include <cstring>
#include <string>

#include "block_fixture.h"
#include "libblock/block_drivers.h"
#include "libpal/string/url.h"

namespace {

// Opens files and memory disks through names with query parameters and checks what the open makes
// of each part: time-outs, saved-session names, sector size, opener defaults and the sector_off
// window. The images come from make_file, whose bytes follow pattern(offset, length), so a read
// through a window shows which file offset it came from. Refusals go through open_error, which
// gives the code and the message. Name hooks are set without a device to hold them, so they would
// outlast a test and are cleared after each one.
class Open : public BlockTest {
protected:
    void TearDown() override {
        bd_set_name_hooks({});
        BlockTest::TearDown();
    }
};

// The name is edited in place, so it is first copied into a buffer of URL_BUF_SIZE with room to
// grow. The buffer starts zeroed and at most size - 1 characters are copied, which keeps the
// terminator; a longer name would be cut.
std::string with_timeouts(const std::string& name) {
    std::array<char, URL_BUF_SIZE> buf{};
    std::strncpy(buf.data(), name.c_str(), buf.size() - 1);
    vperror err;
    EXPECT_EQ(bd_add_timeouts(buf, &err), 0) << vperror_text(&err);
    return buf.data();
}

}  // namespace

TEST_F(Open, TimeoutsAreAddedWhenAbsentAndNeverReplaced) {
    EXPECT_EQ(with_timeouts("x.img"), "x.img?connect_timeout=6&read_timeout=15&write_timeout=8");
    EXPECT_EQ(with_timeouts("qzp://h/x?read_timeout=3"), "qzp://h/x?read_timeout=3&connect_timeout=6&write_timeout=8");
    // The settings-file hook comes first, so its values beat the defaults.
    bd_set_name_hooks({.add_timeouts = [](std::span<char> n) {
        // With SET_NOT_EXIST the hook yields to the name as well. For x.img?write_timeout=1 it
        // changes nothing; for x.img it adds 30, and the default of 8 then finds the parameter
        // present and is skipped.
        return url_set_query_int(n, "write_timeout", 30, URL_QUERY_SET_NOT_EXIST);
    }});
    EXPECT_EQ(with_timeouts("x.img?write_timeout=1"), "x.img?write_timeout=1&connect_timeout=6&read_timeout=15");
    EXPECT_EQ(with_timeouts("x.img"), "x.img?write_timeout=30&connect_timeout=6&read_timeout=15");
}

TEST_F(Open, SavedSessionNamesNeedTheExpansionHook) {
    std::string img = make_file("disk.img", 2048);
    // Without client settings a session name must not reach the file driver as a path.
    auto [code, msg] = open_error("///lab" + img);
    EXPECT_EQ(code, -2);
    EXPECT_NE(msg.find("saved session"), std::string::npos) << msg;

    static std::string target;
    // Assigned apart from the declaration, because a static's initializer runs once and a repeated
    // run would keep the old path. It is static so that the hook can read it without a capture.
    target = img;
    bd_set_name_hooks({.expand = [](std::span<char> n, vperror* errp) {
        // The seventh character compared is the slash after "lab", so a session called "labs"
        // would not match. Other names starting with "///" fail with -78, and the rest return 0
        // with the name unchanged.
        if (std::strncmp(n.data(), "///lab/", 7) == 0) {
            std::strncpy(n.data(), target.c_str(), n.size() - 1);
            return 0;
        }
        if (std::strncmp(n.data(), "///", 3) == 0) {
            VPERROR_SET(errp, -78, "session not found");
            return -1;
        }
        return 0;
    }});
    dev* d = open("///lab/anything");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bd_size(d), 2048);
    const char* given = nullptr;
    // The call fills in a pointer, hence sizeof given rather than the size of a text buffer. The
    // device was opened through the path the hook wrote, yet it has to report the session name.
    ASSERT_EQ(bd_ioctl(d, BLOCK_GET_NAME, &given, sizeof given), 0);
    EXPECT_STREQ(given, "///lab/anything");  // as the caller gave it

    std::tie(code, msg) = open_error("///nope/x");
    EXPECT_EQ(code, -78);
    EXPECT_EQ(msg, "session not found");
    // A failed expansion is no error for these two lookups: they answer with a fixed text and type
    // 0.
    EXPECT_STREQ(bd_get_drv_name("///nope/x"), "unkown");
    EXPECT_EQ(bd_get_drv_type("///nope/x"), 0u);
}

TEST_F(Open, SectorSizeParameter) {
    std::string img = make_file("disk.img", 16384);
    struct Case {
        const char* query;
        int32_t want;
    } cases[] = {
        {"", 512},  // the file's probe
        {"?sector_size=4096", 4096},
        {"?sector_size=1024", 1024},
        {"?sector_size=520", 512},
        {"?sector_size=-4096", 512},
        {"?sector_size=99999999999", 512},
        {"?sector_size=", 512},
    };
    // A number that cannot serve as a sector size does not stop the open; 512 is used instead.
    // That covers 520, a negative value and 99999999999, which does not fit 32 bits. Text such as
    // 4k is refused, as the test of bad names shows.
    for (const Case& c : cases) {
        dev* d = open(img + c.query);
        ASSERT_NE(d, nullptr);
        int32_t ss = 0;
        ASSERT_EQ(bd_ioctl(d, BLOCK_GET_SECTOR_SIZE, &ss, sizeof ss), 0);
        EXPECT_EQ(ss, c.want) << c.query;
        EXPECT_EQ(d->sector_size, c.want) << c.query;
    }
}

TEST_F(Open, OpenerDefaultsYieldToTheNamesOwnValues) {
    // The opener's sector size is the window's unit unless the name says.
    std::string img = make_file("disk.img", 16384);
    bd_open_opts opts;
    opts.sector_size = 4096;
    for (auto [query, want] : {std::pair{"", 4096}, std::pair{"?sector_size=1024", 1024}}) {
        vperror err;
        // bd_open_ex is called directly to pass opts, so the device is held by a local dev_ptr for
        // one pass of the loop.
        dev_ptr d(bd_open_ex((img + query).c_str(), BD_O_RDONLY, opts, &err));
        ASSERT_NE(d, nullptr) << vperror_text(&err);
        EXPECT_EQ(d->sector_size, want) << query;
    }

    // What a driver hands its library: the defaults where the name is
    // silent, never over what the name gives.
    opts.image_size = 1000;
    // opts still carries sector_size 4096 from above, which is why it turns up in the expected
    // names that give no sector size of their own. The space in the software name is stored as
    // %20.
    opts.software = "qzdd 1";
    opts.proxy = "office";
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        {"a.vmdk", "a.vmdk?fsize=1000&sector_size=4096&acquiry_soft_ver=qzdd%201&proxy=office"},
        {"a.vmdk?fsize=7&sector_size=512", "a.vmdk?fsize=7&sector_size=512&acquiry_soft_ver=qzdd%201&proxy=office"},
        {"qzp://h/x?proxy=home", "qzp://h/x?proxy=home&fsize=1000&sector_size=4096&acquiry_soft_ver=qzdd%201"},
    };
    // The comparison is of the whole text, so the order counts: the name's own parameters stay
    // where they are, and the absent ones follow as fsize, sector_size, acquiry_soft_ver, proxy.
    for (const Case& c : cases) EXPECT_EQ(bd_name_with_opts(c.name, opts), c.want) << c.name;

    bd_open_opts url_only;
    url_only.proxy_url = "socks5://u:p@127.0.0.1:1080";
    std::string named = bd_name_with_opts("qzp://h/x", url_only);
    std::array<char, URL_PART_SIZE> back{};
    // The proxy URL is stored encoded, so it is checked by decoding it back instead of comparing
    // the text of the name.
    ASSERT_EQ(url_get_query_b64(named.c_str(), "proxy_url", "", back), 0) << named;
    EXPECT_STREQ(back.data(), "socks5://u:p@127.0.0.1:1080");
    EXPECT_EQ(bd_name_with_opts("qzp://h/x?proxy_url=abc", url_only), "qzp://h/x?proxy_url=abc");
    // The name leaves 8 bytes of the buffer free, while "?fsize=1000" alone takes 11 characters,
    // so the defaults cannot be added.
    EXPECT_EQ(bd_name_with_opts(std::string(URL_BUF_SIZE - 8, 'a').c_str(), opts), "");
}

TEST_F(Open, BadNamesAndQueryValuesAreRefusedClearly) {
    std::string img = make_file("disk.img", 4096);
    // Offsets count sectors of 512 bytes here. sector_off=8 gives 8 * 512 = 4096, exactly the size
    // of the file, and a window that starts at the end is refused. 99999999999999999 * 512 is more
    // than a signed 64-bit offset can hold.
    struct Case {
        std::string name;
        int code;
        const char* text;  // part of the message
    } cases[] = {
        {"", -2, "empty device name"},
        {std::string(URL_BUF_SIZE, 'a'), -2, "too long"},
        {img + "?sector_size=4k", -2, "sector_size=[4k] is not a whole number"},
        {img + "?sector_off=abc", -2, "sector_off=[abc] is not a whole number"},
        {img + "?sector_off=-1", -2, "sector_off=-1 is negative"},
        {img + "?sector_off=99999999999999999", -2, "beyond any object"},
        {img + "?vol_idx=x", -2, "vol_idx=[x]"},
        {img + "?vol_idx=-1", -2, "vol_idx=-1 out of range"},
        {img + "?vol_idx=2", -2, "vol_idx=2 valid values: 1-1"},
        {img + "?alg=aes-xts&key=00", -2, "Unsupported encryption algorithm: aes-xts"},
        {img + "?alg=aes", -2, "invalid encryption key: "},
        {img + "?sector_off=8", -2, "dev_offset=4096 >= 4096"},
        {path("missing.img"), os_verr_get(ENOENT), ""},
        {"dev://umem_disk", -1, "failed to get mem disk size"},
        {"dev://umem_disk?size=lots", -1, "failed to get mem disk size"},
        {"dev://umem_disk?size=99999P", -1, "failed to get mem disk size"},
    };
    for (const Case& c : cases) {
        auto [code, msg] = open_error(c.name);
        // Cut to 80 characters because one of the names fills URL_BUF_SIZE and would flood the
        // output.
        EXPECT_EQ(code, c.code) << c.name.substr(0, 80);
        EXPECT_NE(msg.find(c.text), std::string::npos) << c.name.substr(0, 80) << " -> " << msg;
    }
    // The message form of the open.
    std::array<char, 4096> msg{};
    EXPECT_EQ(bd_open((img + "?sector_off=8").c_str(), BD_O_RDONLY, nullptr, msg), nullptr);
    EXPECT_STREQ(msg.data(), "dev_offset=4096 >= 4096");
}

TEST_F(Open, SectorOffsetWindowOnAFile) {
    std::string img = make_file("disk.img", 16384);
    dev* d = open(img + "?sector_off=8");
    ASSERT_NE(d, nullptr);
    // Offset 0 of the device is byte 8 * 512 = 4096 of the file.
    EXPECT_EQ(read(d, 512, 0), pattern(4096, 512));
    EXPECT_EQ(bd_size(d), 16384 - 4096);
    int64_t vol[2] = {};
    ASSERT_EQ(bd_ioctl(d, BLOCK_GET_VOL, vol, sizeof vol), 0);
    // The window is reported as its start and length in bytes: 16384 - 4096 = 12288.
    EXPECT_EQ(vol[0], 4096);
    EXPECT_EQ(vol[1], 12288);

    // Current-position transfers start at the window and move on.
    EXPECT_EQ(read(d, 100, -1), pattern(4096, 100));
    EXPECT_EQ(read(d, 100, -1), pattern(4196, 100));
    int64_t pos = 0;
    ASSERT_EQ(bd_ioctl(d, BLOCK_GET_OFFSET, &pos, sizeof pos), 0);
    // The position counts from the start of the window: 200 after two reads of 100, not 4296.
    EXPECT_EQ(pos, 200);
    ASSERT_EQ(bd_set_offset(d, 1000), 0);
    EXPECT_EQ(read(d, 10, -1), pattern(5096, 10));
    EXPECT_EQ(bd_set_offset(d, -1), -1);
    EXPECT_EQ(bd_last_errno(d), -2);
    // A positional read does not move the position.
    EXPECT_EQ(read(d, 10, 0), pattern(4096, 10));
    // The last sequential read took 10 bytes at 1000, so this one starts at 1010, which is 4096 +
    // 1010 = 5106 in the file.
    EXPECT_EQ(read(d, 10, -1), pattern(5106, 10));
    // Offsets below -1 are not positions.
    std::vector<unsigned char> buf(10);
    // -1 stands for the current position, which makes -2 the first offset that has no meaning.
    EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), -2), -1);
    EXPECT_EQ(bd_last_errno(d), -2);

    // The window in sectors of the device's own size.
    dev* d4 = open(img + "?sector_size=4096&sector_off=2");
    ASSERT_NE(d4, nullptr);
    // The same parameter now counts in units of 4096, so 2 sectors are 8192 bytes.
    EXPECT_EQ(read(d4, 16, 0), pattern(8192, 16));
    // Writes land inside the window too.
    dev* w = open(img + "?sector_off=1", BD_O_RDWR);
    ASSERT_NE(w, nullptr);
    unsigned char data[4] = {'q', 'z', 'd', 'd'};
    ASSERT_EQ(bd_pwrite(w, data, sizeof data, 10), 4);
    auto bytes = file_bytes(img);
    // The window starts at 1 * 512 and the write went to offset 10, so the bytes lie at 522 of the
    // file. They are read while w is still open.
    EXPECT_EQ(std::string(bytes.begin() + 522, bytes.begin() + 526), "qzdd");
}

TEST_F(Open, EmptyObjectOpensWithAnUnlimitedWindow) {
    std::string img = make_file("empty.img", 0);
    // A window that starts at the end of a file with data is refused, but offset 0 of an empty
    // object has to open, or a new file could not be filled through such a name.
    dev* d = open(img + "?sector_off=0", BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->vol_size, 0);
    // vol_size 0 means "not limited": the size follows the object.
    std::vector<unsigned char> data = pattern(0, 3000);
    ASSERT_EQ(bd_pwrite(d, data.data(), data.size(), 0), 3000);
    EXPECT_EQ(bd_size(d), 3000);
}

TEST_F(Open, WindowOnAMemoryDiskUsesTheLayersPosition) {
    dev* d = open("dev://umem_disk?size=64k&sector_off=8", BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    // The driver keeps no position of its own here, so the layer has to advance cur_off after each
    // transfer at -1.
    EXPECT_FALSE(d->drv_pos);
    EXPECT_EQ(bd_size(d), 65536 - 4096);
    std::vector<unsigned char> data = pattern(0, 300);
    ASSERT_EQ(bd_pwrite(d, data.data(), 100, -1), 100);
    ASSERT_EQ(bd_pwrite(d, data.data() + 100, 200, -1), 200);
    // 100 + 200, counted from the start of the window and not of the disk, where it would be 4396.
    EXPECT_EQ(d->cur_off, 300);
    EXPECT_EQ(read(d, 300, 0), data);
    // The last bytes of the window are the last bytes of the disk.
    EXPECT_EQ(read(d, 1000, 65536 - 4096 - 10).size(), 10u);
    // A read that starts exactly at the end of the window gives no bytes.
    EXPECT_EQ(read(d, 10, 65536 - 4096).size(), 0u);
}
