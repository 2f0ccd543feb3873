// Block driver conformance: the same cases, through the public block API,
// against every driver. A driver joins with one row in kDrivers: a factory
// for a fresh device and what the driver can do. Each case keeps a model of
// what the device should hold and compares whole contents, so a transfer
// that lands one byte off or touches its neighbours shows.
//
// Rows of read-only drivers start from pattern bytes, not zeros, so a read
// from the wrong place shows too. The network drivers' servers (nginx for
// "curl", qzsd for "qzsd") start once, at their row's first case, and stay
// up for the rest of the program.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "block_fixture.h"
#include "common/log_capture.h"
#include "common/server.h"
#include "libblock/bdrv_fault.h"

namespace {

using bytes = std::vector<unsigned char>;

// Odd on purpose: not a multiple of a sector or of a memory-disk page.
constexpr int64_t kSize = (1 << 20) + 1000;
constexpr int64_t kSector = 512;
constexpr int64_t k64K = 64 * 1024;
constexpr int kNoSpace = -152;  // what the copy engine takes for "target full"

// Whole sectors, for the formats that hold nothing else (EWF, VDI).
constexpr int64_t kSectors = kSize / kSector * kSector;

struct driver_row {
    const char* name;  // the driver record's name (bd_dev_drv_name)
    const char* variant = "";  // tells two rows of one driver apart in test names
    // A name for an existing device of exactly `size` bytes; may create
    // files under dir and register the driver. All zeros when the row is
    // writable or blank, pattern bytes (pattern_byte) when not. Null for a driver
    // that only creates new objects (then make_target).
    std::function<std::string(const std::string& dir, int64_t size)> make;
    // A name of this driver that cannot be opened.
    std::function<std::string(const std::string& dir)> unopenable;
    bool writable;     // writes go anywhere
    bool resizable;    // bd_set_size changes the size
    bool fixed_size;   // writes cannot extend it
    bool any_range;    // every byte range can be read (false: only what identifies it)
    bool readable = true;
    // > 0: transfers are whole units of this many bytes (the last may end
    // at the object's end); others are refused with -2 and change nothing.
    // The cases then move the same places outwards to whole units.
    int64_t align = 0;
    bool blank = false;  // reads as zeros although not writable (no backing store)
    int64_t size = kSize;
    uint32_t flags = 0;  // added to every open (BD_O_PROBE for the image formats)
    // Sequential writers: a name for a new object of `size` bytes that is
    // written from its start to its end, in pieces of write_unit bytes (0:
    // any length), the last one possibly shorter.
    std::function<std::string(const std::string& dir, int64_t size)> make_target = nullptr;
    int64_t write_unit = 0;
    // What such an object holds once closed, when the driver cannot read
    // it back itself (null: reopened through the driver).
    std::function<bytes(const std::string& name)> written = nullptr;
};

std::string zero_file(const std::string& dir, int64_t size) {
    std::string p = dir + "/dev.img";
    std::filesystem::remove(p);
    std::ofstream(p, std::ios::binary).close();
    std::filesystem::resize_file(p, static_cast<uintmax_t>(size));
    return p;
}

void write_pattern_file(const std::string& p, int64_t size) {
    bytes b = pattern(0, static_cast<size_t>(size));
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(size));
}

std::string pattern_file(const std::string& dir, int64_t size) {
    std::string p = dir + "/raw.bin";
    write_pattern_file(p, size);
    return p;
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bytes file_contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A writer of fixed-size pieces (a compressed image) takes its piece length
// before the first write, as the copy engine sets it.
void set_piece_length(dev* d, int64_t unit) {
    pack_info pi;
    if (unit != 0 && bd_ioctl(d, BLOCK_GET_PACK_INFO, &pi, sizeof pi) == 0 && pi.settable != 0) {
        pi.block_len = unit;
        EXPECT_EQ(bd_ioctl(d, BLOCK_SET_PACK_INFO, &pi, sizeof pi), 0) << bd_last_error(d);
    }
}

// Writes data through the layer from offset 0 in pieces of unit bytes (0:
// 4097, odd on purpose), calls `then` and closes; false (with a test
// failure) when a piece or the close fails.
bool write_through(const std::string& name, uint32_t flags, const bytes& data, int64_t unit,
                   const std::function<void(dev*)>& then = nullptr) {
    vperror err;
    dev* d = bd_open2s(name.c_str(), flags, nullptr, &err);
    EXPECT_NE(d, nullptr) << name << ": " << vperror_text(&err);
    if (d == nullptr) return false;
    set_piece_length(d, unit);
    const auto n = static_cast<int64_t>(data.size());
    const int64_t step = unit != 0 ? unit : 4097;
    bool ok = true;
    for (int64_t at = 0; ok && at < n; at += step) {
        bytes piece(data.begin() + at, data.begin() + std::min(n, at + step));
        int64_t got = bd_pwrite(d, piece.data(), piece.size(), at);
        EXPECT_EQ(got, static_cast<int64_t>(piece.size())) << "at " << at << ": " << bd_last_error(d);
        ok = got == static_cast<int64_t>(piece.size());
    }
    if (then) then(d);
    // Sequential writers finish their image here (the copy engine's last call).
    (void)bd_ioctl(d, BLOCK_TRUNCATE_WRITTEN, nullptr, 0);
    int rc = bd_close(d);
    EXPECT_EQ(rc, 0) << name;
    return ok && rc == 0;
}

constexpr uint32_t kNew = BD_O_WRONLY | BD_O_CREAT | BD_O_TRUNC;

// One nginx serving pattern files ("pattern-SIZE.bin") over HTTP on loopback.
struct web_server {
    std::string dir;
    int port = qztest::free_port();
    std::unique_ptr<qztest::server> nginx;

    web_server() {
        char tmpl[] = "/tmp/qz_conform_web_XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/www");
        // nginx's workers run as another user: the tree must be readable.
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
        std::ofstream(dir + "/nginx.conf")
            << qztest::nginx_conf(dir, "    listen 127.0.0.1:" + std::to_string(port) + ";\n");
        nginx = std::make_unique<qztest::server>(qztest::nginx_argv(dir + "/nginx.conf", dir), port,
                                                 dir + "/nginx.out");
    }
    ~web_server() {
        nginx.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string url(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + file; }
    std::string serve_pattern(int64_t size) {
        std::string leaf = "pattern-" + std::to_string(size) + ".bin";
        if (!std::filesystem::exists(dir + "/www/" + leaf)) write_pattern_file(dir + "/www/" + leaf, size);
        return url(leaf);
    }
};

web_server& web() {
    static web_server w;
    if (!w.nginx || !w.nginx->up) {
        bytes out = file_contents(w.dir + "/nginx.out");
        ADD_FAILURE() << "nginx did not start: " << std::string(out.begin(), out.end());
    }
    return w;
}

// One qzsd serving a scratch root on loopback, on the port it chose itself
// and names in its "qzsd listening on HOST:PORT" line.
struct qzsd_server {
    std::string dir;
    int port = 0;
    int objects = 0;  // names of fresh objects below the root
    std::unique_ptr<qztest::server> proc;

    qzsd_server() {
        char tmpl[] = "/tmp/qz_conform_qzsd_XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/root");
        const std::string log = dir + "/qzsd.out";
        proc = std::make_unique<qztest::server>(
            std::vector<std::string>{QZSD_BIN, "--root", dir + "/root", "--listen", "127.0.0.1:0", "--log-file",
                                     dir + "/qzsd.log"},
            log, [this, log] {
                bytes out = file_contents(log);
                std::string e(out.begin(), out.end());
                auto at = e.find("qzsd listening on ");
                auto eol = at == std::string::npos ? std::string::npos : e.find('\n', at);
                if (eol == std::string::npos) return false;
                port = std::atoi(e.c_str() + e.rfind(':', eol) + 1);
                return port > 0;
            });
    }
    ~qzsd_server() {
        proc.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string url(const std::string& leaf) const {
        return "qzp://127.0.0.1:" + std::to_string(port) + "/" + leaf;
    }
    // A new zero-filled object of size bytes below the root.
    std::string fresh(int64_t size) {
        std::string leaf = "dev" + std::to_string(++objects) + ".img";
        std::ofstream(dir + "/root/" + leaf, std::ios::binary).close();
        std::filesystem::resize_file(dir + "/root/" + leaf, static_cast<uintmax_t>(size));
        return url(leaf);
    }
};

qzsd_server& qzsd() {
    static qzsd_server s;
    EXPECT_TRUE(s.proc && s.proc->up) << "qzsd did not start";
    return s;
}

const driver_row kDrivers[] = {
    {.name = "file",
     .make = zero_file,
     .unopenable = [](const std::string& dir) { return dir + "/no/such/dir/x.img"; },
     .writable = true,
     .resizable = true,
     .fixed_size = false,
     .any_range = true},
    {.name = "mem",
     .make = [](const std::string&, int64_t size) { return "dev://umem_disk?size=" + std::to_string(size); },
     .unopenable = [](const std::string&) { return std::string("dev://umem_disk?size=bogus"); },
     .writable = true,
     .resizable = false,
     .fixed_size = true,
     .any_range = true},
    // No backing store on this platform: it answers the read of its first
    // sector that identifies it, and nothing else.
    {.name = "kmem",
     .make = [](const std::string&, int64_t size) { return "dev://kmem_disk?size=" + std::to_string(size); },
     .unopenable = [](const std::string&) { return std::string("dev://kmem_disk"); },
     .writable = false,
     .resizable = false,
     .fixed_size = true,
     .any_range = false,
     .blank = true},
    // The fault-injection device with no faults configured is a file.
    {.name = "fault",
     .make =
         [](const std::string& dir, int64_t size) {
             EXPECT_EQ(bd_register_drv(&bdrv_fault), 0);
             return "fault://" + zero_file(dir, size);
         },
     .unopenable =
         [](const std::string& dir) {
             EXPECT_EQ(bd_register_drv(&bdrv_fault), 0);
             return "fault://" + dir + "/no/such/dir/x.img";
         },
     .writable = true,
     .resizable = true,
     .fixed_size = false,
     .any_range = true},
    // Compressed images: read anywhere, written only by appending blocks.
    {.name = "qzz",
     .make =
         [](const std::string& dir, int64_t size) {
             std::string p = dir + "/dev.qzz";
             (void)write_through(p, kNew | BD_O_PROBE, pattern(0, static_cast<size_t>(size)), k64K);
             return p;
         },
     .unopenable = [](const std::string& dir) { return dir + "/no/such/dir/x.qzz"; },
     .writable = false,
     .resizable = false,
     .fixed_size = false,  // appending extends it
     .any_range = true,
     .flags = BD_O_PROBE,
     .make_target = [](const std::string& dir, int64_t) { return dir + "/new.qzz"; },
     .write_unit = k64K},
    {.name = "vdi",
     .make =
         [](const std::string& dir, int64_t size) {
             std::string p = dir + "/dev.vdi";
             EXPECT_TRUE(sh("qemu-img convert -f raw -O vdi '" + pattern_file(dir, size) + "' '" + p + "'"));
             return p;
         },
     .unopenable = [](const std::string& dir) { return dir + "/no/such/dir/x.vdi"; },
     .writable = false,
     .resizable = false,
     .fixed_size = true,
     .any_range = true,
     .size = kSectors,
     .flags = BD_O_PROBE},
    // Stream-optimized VMDK writer: write-only, from start to end; qemu-img
    // reads the image back.
    {.name = "vmdk2",
     .make = nullptr,
     // Outputs create their missing directories: under a plain file instead.
     .unopenable =
         [](const std::string& dir) {
             std::ofstream(dir + "/plain").close();
             return dir + "/plain/x.vmdk?fsize=1000";
         },
     .writable = false,
     .resizable = false,
     .fixed_size = true,
     .any_range = false,
     .readable = false,
     .flags = BD_O_PROBE,
     .make_target = [](const std::string& dir,
                       int64_t size) { return dir + "/new.vmdk?fsize=" + std::to_string(size); },
     .written =
         [](const std::string& name) {
             std::string p = name.substr(0, name.find('?'));
             EXPECT_TRUE(sh("qemu-img convert -f vmdk -O raw '" + p + "' '" + p + ".raw'"));
             return file_contents(p + ".raw");
         }},
    // A raw file with a write cache beside it: writes land in the cache,
    // reads see them over the file.
    {.name = "qzi",
     .make = [](const std::string& dir,
                int64_t size) { return zero_file(dir, size) + "?wcache=" + dir + "/dev.cache"; },
     .unopenable = [](const std::string& dir) { return dir + "/no/such/dir/x.img?wcache=" + dir + "/x.cache"; },
     .writable = true,
     .resizable = false,
     .fixed_size = true,
     .any_range = true,
     .align = kSector,  // the cache moves whole sectors only
     .flags = BD_O_PROBE},
    {.name = "curl",
     .make = [](const std::string&, int64_t size) { return web().serve_pattern(size); },
     .unopenable = [](const std::string&) { return web().url("no-such-file.bin"); },
     .writable = false,
     .resizable = false,
     .fixed_size = true,
     .any_range = true},
    // EWF made by ewfacquire (whole sectors only), in two segments ...
    {.name = "smif",
     .variant = "E01",
     .make =
         [](const std::string& dir, int64_t size) {
             EXPECT_TRUE(sh("cd '" + dir + "' && ewfacquire -u -q -t dev -c deflate:fast -S 1MiB '" +
                            pattern_file(dir, size) + "'"));
             return dir + "/dev.E01";
         },
     .unopenable = [](const std::string& dir) { return dir + "/no/such/dir/x.E01"; },
     .writable = false,
     .resizable = false,
     .fixed_size = true,
     .any_range = true,
     .size = kSectors,
     .flags = BD_O_PROBE},
    // ... and split raw segments, cut at an odd length.
    {.name = "smif",
     .variant = "split",
     .make =
         [](const std::string& dir, int64_t size) {
             EXPECT_TRUE(sh("cd '" + dir + "' && split -b 300001 -d -a 3 '" + pattern_file(dir, size) + "' dev."));
             return dir + "/dev.000";
         },
     .unopenable = [](const std::string& dir) { return dir + "/no/such/dir/x.000"; },
     .writable = false,
     .resizable = false,
     .fixed_size = true,
     .any_range = true,
     .flags = BD_O_PROBE},
    // Through the stand-in libaff4 of the tests: the object is the file's bytes.
    {.name = "aff4",
     .make =
         [](const std::string& dir, int64_t size) {
             ::setenv("QZ_LIB_AFF4", QZ_TEST_AFF4_LIB, 1);
             std::string p = dir + "/dev.aff4";
             write_pattern_file(p, size);
             return p;
         },
     .unopenable =
         [](const std::string& dir) {
             ::setenv("QZ_LIB_AFF4", QZ_TEST_AFF4_LIB, 1);
             return dir + "/missing.aff4";
         },
     .writable = false,
     .resizable = false,
     .fixed_size = true,
     .any_range = true,
     .flags = BD_O_PROBE},
    {.name = "qzsd",
     .make = [](const std::string&, int64_t size) { return qzsd().fresh(size); },
     .unopenable = [](const std::string&) { return qzsd().url("no/such/dir/x.img"); },
     .writable = true,
     .resizable = true,
     .fixed_size = false,
     .any_range = true},
};

// Failure messages name the row, not its bytes.
void PrintTo(const driver_row& r, std::ostream* os) { *os << r.name << (*r.variant != '\0' ? "_" : "") << r.variant; }

bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(g());
    return b;
}

class Conformance : public BlockTest, public ::testing::WithParamInterface<driver_row> {
protected:
    void SetUp() override {
        BlockTest::SetUp();
        size_ = drv().size;
        // Every open traces at dbg; failures would drown in it.
        quiet_.emplace(LOG2_WARN);
    }
    void TearDown() override {
        quiet_.reset();
        BlockTest::TearDown();
    }
    const driver_row& drv() const { return GetParam(); }
    // The smallest transfer the row takes (1: any).
    int64_t unit() const { return drv().align != 0 ? drv().align : 1; }
    // Where the last whole unit starts (1: 100 bytes before the end).
    int64_t tail() const { return unit() == 1 ? size_ - 100 : (size_ - 1) / unit() * unit(); }

    // A fresh device of size_ bytes; the model starts as its contents.
    dev* fresh(uint32_t flags) {
        const auto n = static_cast<size_t>(size_);
        model_ = drv().writable || drv().blank ? bytes(n, 0) : pattern(0, n);
        return open(drv().make(dir_, size_), flags | drv().flags);
    }
    // Open flags of a fresh device: for reading and writing where the
    // driver writes anywhere, else for reading.
    uint32_t fresh_flags() const { return drv().writable ? BD_O_RDWR : BD_O_RDONLY; }
    // Writes data at off (not -1) and, when the device takes it, into the
    // model too.
    int64_t write(dev* d, int64_t off, const bytes& data) {
        bytes copy = data;
        int64_t n = bd_pwrite(d, copy.data(), copy.size(), off);
        if (n > 0) {
            if (static_cast<size_t>(off + n) > model_.size()) model_.resize(static_cast<size_t>(off + n), 0);
            std::copy_n(data.begin(), n, model_.begin() + off);
        }
        return n;
    }
    bytes model(int64_t off, int64_t len) const {
        off = std::min<int64_t>(off, static_cast<int64_t>(model_.size()));
        len = std::min<int64_t>(len, static_cast<int64_t>(model_.size()) - off);
        return {model_.begin() + off, model_.begin() + off + len};
    }
    // The whole device against the model, read in pieces of an odd length
    // up to where the reads end.
    void expect_contents(dev* d) {
        bytes all;
        const int64_t step = unit() == 1 ? 4097 : 8 * unit();
        for (int64_t off = 0;; off += step) {
            bytes piece = read(d, static_cast<size_t>(step), off);
            if (piece.empty()) break;
            all.insert(all.end(), piece.begin(), piece.end());
            ASSERT_LE(all.size(), model_.size() + static_cast<size_t>(step));
        }
        ASSERT_EQ(all.size(), model_.size()) << bd_last_error(d);
        EXPECT_TRUE(all == model_) << "first difference at "
                                   << std::mismatch(all.begin(), all.end(), model_.begin()).first - all.begin();
    }
    // bd_size after the device grew or shrank: it follows the object (only
    // a volume window keeps the size it had at the open).
    void expect_size_after_change(dev* d, int64_t want) { EXPECT_EQ(bd_size(d), want); }

    int64_t size_ = 0;  // of the row's objects
    bytes model_;
    std::optional<qztest::log_capture> quiet_;  // at warn for the test, the level put back after
};

TEST_P(Conformance, OpensReportsItsSizeAndCloses) {
    struct mode {
        uint32_t flags;
        std::function<std::string(const std::string&, int64_t)> make;
    };
    std::vector<mode> modes;
    if (drv().readable) modes.push_back({BD_O_RDONLY, drv().make});
    if (drv().writable) modes.push_back({BD_O_RDWR, drv().make});
    if (drv().make_target) modes.push_back({kNew, drv().make_target});
    for (const mode& m : modes) {
        SCOPED_TRACE(m.flags);
        vperror err;
        const std::string name = m.make(dir_, size_);
        dev* d = bd_open2s(name.c_str(), m.flags | drv().flags, nullptr, &err);
        ASSERT_NE(d, nullptr) << vperror_text(&err);
        EXPECT_STREQ(bd_dev_drv_name(d), drv().name);
        // A new object holds nothing yet (an image writer that knows its
        // final size reports what it has written).
        EXPECT_EQ(bd_size(d), m.flags == kNew ? 0 : size_);
        EXPECT_EQ(bd_close(d), 0);
    }
    vperror err;
    std::string bad = drv().unopenable(dir_);
    dev* d = bd_open2s(bad.c_str(), (drv().readable ? BD_O_RDONLY : kNew) | drv().flags, nullptr, &err);
    EXPECT_EQ(d, nullptr) << bad << " opened by " << (d != nullptr ? bd_dev_drv_name(d) : "");
    (void)bd_close(d);
    EXPECT_LT(err.code, 0) << bad;
    EXPECT_STRNE(vperror_text(&err), "") << bad;
}

// Drivers that write only from start to end: a whole object written in
// pieces reads back, and a write behind what is written already is refused.
TEST_P(Conformance, WritesInOrder) {
    if (!drv().make_target) GTEST_SKIP() << "not a sequential writer";
    const std::string name = drv().make_target(dir_, size_);
    const bytes data = random_bytes(static_cast<size_t>(size_), 11);
    ASSERT_TRUE(write_through(name, kNew | drv().flags, data, drv().write_unit));
    bytes got;
    if (drv().written) {
        got = drv().written(name);
    } else {
        dev* d = open(name, BD_O_RDONLY | drv().flags);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(bd_size(d), size_);
        model_ = data;
        expect_contents(d);
        got = data;
    }
    // Formats that count whole sectors end the last one with zeros.
    ASSERT_EQ(got.size(), drv().written ? static_cast<size_t>((size_ + kSector - 1) / kSector * kSector) : data.size());
    EXPECT_TRUE(std::all_of(got.begin() + size_, got.end(), [](unsigned char c) { return c == 0; }));
    got.resize(data.size());
    EXPECT_TRUE(got == data) << "first difference at "
                             << std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin();

    // Going back, and past the end of an object of fixed size, are errors,
    // never a silent success.
    if (drv().fixed_size) {
        std::filesystem::create_directories(dir_ + "/full");
        EXPECT_TRUE(write_through(drv().make_target(dir_ + "/full", size_), kNew | drv().flags, data,
                                  drv().write_unit, [&](dev* d) {
                                      bytes more(100, 0x5A);
                                      for (int64_t off : {size_, size_ + 1}) {
                                          EXPECT_EQ(bd_pwrite(d, more.data(), more.size(), off), -1) << off;
                                          EXPECT_EQ(bd_last_errno(d), kNoSpace) << off << ": " << bd_last_error(d);
                                      }
                                  }));
    }
    std::filesystem::create_directories(dir_ + "/again");
    dev* d = open(drv().make_target(dir_ + "/again", size_), kNew | drv().flags);
    ASSERT_NE(d, nullptr);
    set_piece_length(d, drv().write_unit);
    const int64_t unit = drv().write_unit != 0 ? drv().write_unit : 4097;
    bytes piece = random_bytes(static_cast<size_t>(unit), 12);
    ASSERT_EQ(bd_pwrite(d, piece.data(), piece.size(), 0), unit) << bd_last_error(d);
    ASSERT_EQ(bd_pwrite(d, piece.data(), piece.size(), unit), unit) << bd_last_error(d);
    EXPECT_EQ(bd_pwrite(d, piece.data(), piece.size(), 0), -1);
    EXPECT_NE(bd_last_errno(d), 0);
    EXPECT_STRNE(bd_last_error(d), "");
}

// Transfers at the places where offset arithmetic goes wrong: single bytes,
// a sector either side, 64 KiB boundaries, unaligned starts, the last byte.
TEST_P(Conformance, ReadsBackWritesAtOddOffsetsAndLengths) {
    if (!drv().writable) GTEST_SKIP() << "not writable";
    dev* d = fresh(BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    struct span {
        int64_t off, len;
    } spans[] = {
        {0, 1},
        {1, 1},
        {kSector - 1, 1},
        {kSector - 1, 2},
        {kSector + 1, kSector - 1},
        {kSector, kSector + 1},
        {4095, 4098},
        {k64K - 1, 1},
        {k64K - 1, 2},
        {k64K - 100, 200},
        {3 * k64K - 1, k64K + 2},
        {123457, 100001},
        {size_ - kSector - 1, kSector + 1},
        {size_ - 1, 1},
    };
    const int64_t u = unit();
    if (u != 1) {
        // Whole units around the same places; an odd range is refused.
        for (span& s : spans) {
            const int64_t end = std::min((s.off + s.len + u - 1) / u * u, size_);
            s.off = s.off / u * u;
            s.len = end - s.off;
        }
        bytes one{0x5A};
        EXPECT_EQ(write(d, 1, one), -1);
        EXPECT_EQ(bd_last_errno(d), -2);
        EXPECT_EQ(read(d, 1, u + 1).size(), 0u);
        EXPECT_EQ(bd_last_errno(d), -2);
    }
    uint32_t seed = 1;
    for (const span& s : spans) {
        SCOPED_TRACE(testing::Message() << "at " << s.off << " len " << s.len);
        ASSERT_EQ(write(d, s.off, random_bytes(static_cast<size_t>(s.len), seed++)), s.len) << bd_last_error(d);
        // The range and one byte (unit) either side.
        int64_t from = std::max<int64_t>(s.off - u, 0);
        int64_t len = std::min<int64_t>(s.off + s.len + u, size_) - from;
        EXPECT_EQ(read(d, static_cast<size_t>(len), from), model(from, len));
    }
    for (const span& s : spans) EXPECT_EQ(read(d, static_cast<size_t>(s.len), s.off), model(s.off, s.len)) << s.off;
    expect_contents(d);

    // At the current position (offset -1), after a seek: a read, then a
    // write that continues where it ended.
    const int64_t at = k64K - 3 * u;
    ASSERT_EQ(bd_set_offset(d, at), 0);
    EXPECT_EQ(read(d, static_cast<size_t>(5 * u), -1), model(at, 5 * u));
    bytes three = random_bytes(static_cast<size_t>(3 * u), 99);
    EXPECT_EQ(bd_pwrite(d, three.data(), three.size(), -1), 3 * u);
    std::copy(three.begin(), three.end(), model_.begin() + at + 5 * u);
    EXPECT_EQ(read(d, static_cast<size_t>(10 * u), at), model(at, 10 * u));
}

TEST_P(Conformance, ReadsStopAtTheEnd) {
    if (!drv().readable) GTEST_SKIP() << "write-only";
    dev* d = fresh(fresh_flags());
    ASSERT_NE(d, nullptr);
    const int64_t t = tail();
    if (drv().writable) {
        ASSERT_EQ(write(d, t, random_bytes(static_cast<size_t>(size_ - t), 7)), size_ - t);
    }
    if (drv().any_range) {
        // A read that crosses the end answers what is there.
        EXPECT_EQ(read(d, 4096, t), model(t, size_ - t));
        const int64_t last = unit() == 1 ? size_ - 10 : t;
        if (unit() == 1) {
            EXPECT_EQ(read(d, 2, size_ - 1), model(size_ - 1, 1));
        }
        ASSERT_EQ(bd_set_offset(d, last), 0);
        EXPECT_EQ(read(d, 4096, -1), model(last, size_ - last));
    }
    bytes buf(4096, 0xEE);
    if (drv().any_range) {
        EXPECT_EQ(bd_pread(d, buf.data(), 1, -1), 0) << "at the end after reading up to it";
    }
    for (int64_t off : {size_, size_ + 1, size_ + 4096, int64_t{1} << 40}) {
        EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), off), 0) << off << ": " << bd_last_error(d);
    }
    EXPECT_EQ(bd_pread(d, buf.data(), 0, 0), 0) << bd_last_error(d);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](unsigned char c) { return c == 0xEE; }))
        << "a read of nothing wrote into the buffer";
    if (drv().writable) expect_contents(d);
}

TEST_P(Conformance, WritesPastTheEnd) {
    if (!drv().writable) GTEST_SKIP() << "not writable";
    dev* d = fresh(BD_O_RDWR);
    ASSERT_NE(d, nullptr);
    const int64_t near_end = (size_ - 4096) / unit() * unit();
    ASSERT_EQ(write(d, near_end, random_bytes(static_cast<size_t>(size_ - near_end), 3)), size_ - near_end);
    if (drv().fixed_size) {
        // Nothing is written and the error says why; the copy engine stops
        // at once on this code instead of retrying.
        for (int64_t off : {size_, size_ + 1, size_ + 4096}) {
            EXPECT_EQ(write(d, off, random_bytes(100, 4)), -1) << off;
            EXPECT_EQ(bd_last_errno(d), kNoSpace) << off << ": " << bd_last_error(d);
            EXPECT_STRNE(bd_last_error(d), "") << off;
        }
        // A write across the end stores what fits, as a full disk does.
        const int64_t across = unit() == 1 ? size_ - 10 : tail();
        EXPECT_EQ(write(d, across, random_bytes(100 + static_cast<size_t>(size_ - across), 5)), size_ - across);
        EXPECT_EQ(bd_size(d), size_);
    } else {
        // Extensible: the gap reads as zeros.
        EXPECT_EQ(write(d, size_ + 1000, random_bytes(100, 6)), 100) << bd_last_error(d);
        EXPECT_EQ(read(d, 1100, size_), model(size_, 1100));
        expect_contents(d);
        expect_size_after_change(d, size_ + 1100);
        return;
    }
    expect_contents(d);
}

TEST_P(Conformance, Resizes) {
    if (!drv().readable) GTEST_SKIP() << "write-only";
    dev* d = fresh(fresh_flags());
    ASSERT_NE(d, nullptr);
    if (drv().writable) {
        ASSERT_EQ(write(d, 0, random_bytes(static_cast<size_t>(size_), 9)), size_);
    }
    if (!drv().resizable) {
        EXPECT_EQ(bd_set_size(d, size_ / 2), -1);
        EXPECT_NE(bd_last_errno(d), 0);
        EXPECT_EQ(bd_size(d), size_);
        if (drv().any_range) expect_contents(d);
        return;
    }
    ASSERT_EQ(bd_set_size(d, size_ / 2), 0) << bd_last_error(d);
    model_.resize(size_ / 2);
    expect_contents(d);
    expect_size_after_change(d, size_ / 2);
    ASSERT_EQ(bd_set_size(d, size_ + 7), 0) << bd_last_error(d);
    model_.resize(size_ + 7, 0);
    expect_contents(d);
    expect_size_after_change(d, size_ + 7);
}

TEST_P(Conformance, RefusesBadArguments) {
    if (!drv().readable) GTEST_SKIP() << "write-only";
    dev* d = fresh(fresh_flags());
    ASSERT_NE(d, nullptr);
    bytes buf(kSector, 0xEE);
    for (int64_t off : {int64_t{-2}, int64_t{-512}, INT64_MIN}) {
        EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), off), -1) << off;
        EXPECT_EQ(bd_last_errno(d), -2) << off;
        if (drv().writable) {
            EXPECT_EQ(bd_pwrite(d, buf.data(), buf.size(), off), -1) << off;
            EXPECT_EQ(bd_last_errno(d), -2) << off;
        }
    }
    EXPECT_EQ(bd_pread(d, nullptr, kSector, 0), -1);
    EXPECT_EQ(bd_last_errno(d), -2);
    if (drv().writable) {
        EXPECT_EQ(bd_pwrite(d, nullptr, kSector, 0), -1);
        EXPECT_EQ(bd_last_errno(d), -2);
    } else {
        EXPECT_EQ(bd_pwrite(d, buf.data(), buf.size(), 0), -1);
        EXPECT_NE(bd_last_errno(d), 0);
    }
    // Still usable, and nothing changed.
    EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), 0), kSector) << bd_last_error(d);
    EXPECT_EQ(buf, model(0, kSector));
    if (drv().any_range) expect_contents(d);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Conformance, ::testing::ValuesIn(kDrivers),
                         [](const testing::TestParamInfo<driver_row>& i) {
                             return std::string(i.param.name) + (*i.param.variant != '\0' ? "_" : "") +
                                    i.param.variant;
                         });

}  // namespace
