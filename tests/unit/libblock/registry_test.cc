// Registry: which driver a name reaches, in the table's probe order.

#include <strings.h>

#include <string>

#include "block_fixture.h"
#include "libblock/bdrv_fault.h"
#include "libblock/block_drivers.h"
#include "libpal/string/url.h"

namespace {

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           ::strncasecmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ::strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}
std::string path_of(std::string_view name) {
    char p[URL_PART_SIZE];
    return url_get_path(name, p) == 0 ? p : "";
}
bool file_ext(std::string_view name, std::string_view ext) {
    return url_get_type(name) == URL_TYPE_FILE && ends_with_ci(path_of(name), ext);
}

// Stand-ins for the drivers that are built later, each taking the names
// its row of the driver table says. Their open fails with their own name,
// so an open shows which driver it reached.
std::unique_ptr<bdrv_handle> stub_open(const char*, bd_ctx& ctx) {
    VPERROR_SET(&ctx.d->err, -37, "stub %s", ctx.d->drv->name);
    return nullptr;
}

// Each takes the real driver's capabilities, its probe order among them.
#define STUB(var, type, name, rule, real)                                                               \
    int var##_probe(std::string_view n, uint32_t flags, const bd_plug_table*) { return (rule) ? 0 : 1; } \
    const drv var = {type,    nullptr, name,    var##_probe, stub_open, nullptr,                       \
                     nullptr, nullptr, nullptr, nullptr,     nullptr,   nullptr, real.caps};

STUB(stub_qzsd, BD_TYPE_QZSD, "qzsd", starts_with_ci(n, "qzp://") || starts_with_ci(n, "qzps://"), bdrv_qzsd)
STUB(stub_qzz, BD_TYPE_QZZ, "qzz", file_ext(n, ".qzz"), bdrv_qzz)
STUB(stub_qzi, BD_TYPE_QZI, "qzi", url_has_query(n, "wcache") || file_ext(n, ".qzi"), bdrv_qzi)
STUB(stub_curl, BD_TYPE_CURL, "curl",
     starts_with_ci(n, "http://") || starts_with_ci(n, "https://") || starts_with_ci(n, "ftp://") ||
         starts_with_ci(n, "ftps://") || starts_with_ci(n, "scp://") || starts_with_ci(n, "sftp://"), bdrv_curl)
STUB(stub_vdi, BD_TYPE_VDI, "vdi", file_ext(n, ".vdi"), bdrv_vdi)
STUB(stub_smif, BD_TYPE_SMIF, "smif", file_ext(n, ".vmdk") || file_ext(n, ".e01") || file_ext(n, ".qcow2"),
     bdrv_smif)
STUB(stub_vmdk2, BD_TYPE_VMDK2, "vmdk2", (flags & BD_O_RDONLY) == 0 && file_ext(n, ".vmdk"), bdrv_vmdk2)
STUB(stub_aff4, BD_TYPE_AFF4, "aff4", file_ext(n, ".aff4"), bdrv_aff4)

class Registry : public BlockTest {
protected:
    // Registered in an order unlike the probe order: the records' orders
    // must restore it.
    void register_all() {
        for (const drv* d : {&stub_aff4, &stub_qzi, &stub_smif, &stub_vmdk2, &stub_curl, &stub_vdi, &stub_qzz,
                             &stub_qzsd})
            ASSERT_EQ(bd_register_drv(d), 0);
    }
};

}  // namespace

TEST_F(Registry, ProbeOrderOfTheDriverTable) {
    register_all();
    struct Case {
        const char* name;
        uint32_t flags;
        const char* want;  // null: no driver takes the name
    } cases[] = {
        {"/tmp/a.raw", BD_O_RDONLY, "file"},
        {"file:///tmp/a.raw", BD_O_RDONLY, "file"},
        {"dev://umem_disk?size=1M", BD_O_RDONLY, "mem"},
        {"DEV://UMEM_DISK?size=1M", BD_O_RDONLY, "mem"},
        {"dev://kmem_disk?size=1M", BD_O_RDONLY, "kmem"},
        // A scheme only names a local file when it is "file".
        {"dev://other_disk", BD_O_RDONLY, nullptr},
        {"net://host/x", BD_O_RDONLY, nullptr},
        {"qzps://u:p@host/dev/ada0", BD_O_RDONLY, "qzsd"},
        {"QZP://host/x.qzz", BD_O_RDONLY, "qzsd"},
        {"/img/a.QZZ", BD_O_RDONLY, "qzz"},
        {"/img/a.qzi", BD_O_RDONLY, "qzi"},
        // wcache wraps any name, whatever its scheme or extension.
        {"qzps://host/x.qzz?wcache=", BD_O_RDONLY, "qzi"},
        {"dev://umem_disk?size=1M&wcache=memory", BD_O_RDONLY, "qzi"},
        {"/x?wcache", BD_O_RDONLY, "file"},  // no "=": not an item
        {"https://h/a.vdi", BD_O_RDONLY, "curl"},
        {"/img/a.vdi", BD_O_RDONLY, "vdi"},
        // .vmdk: the writer for writing, the image library for reading.
        {"/img/a.vmdk", BD_O_RDONLY, "smif"},
        {"/img/a.vmdk", BD_O_RDWR, "vmdk2"},
        {"/img/a.E01", BD_O_RDONLY, "smif"},
        {"/img/a.aff4", BD_O_RDONLY, "aff4"},
    };
    for (const Case& c : cases) {
        const drv* d = bd_probe_drv(c.name, c.flags);
        if (c.want == nullptr) {
            EXPECT_EQ(d, nullptr) << c.name << " went to " << d->name;
            continue;
        }
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_STREQ(d->name, c.want) << c.name << " flags=" << c.flags;
    }
    EXPECT_STREQ(bd_get_drv_name("/img/a.vmdk"), "smif");  // probed read-only
    EXPECT_EQ(bd_get_drv_type("dev://kmem_disk?size=1"), BD_TYPE_KMEM);
}

TEST_F(Registry, OnlyBuiltDriversAreRegistered) {
    EXPECT_EQ(bd_find_drv(BD_TYPE_FILE), &bdrv_file);
    EXPECT_NE(bd_find_drv(BD_TYPE_MEM), nullptr);
    EXPECT_NE(bd_find_drv(BD_TYPE_KMEM), nullptr);
    EXPECT_EQ(bd_find_drv(BD_TYPE_QZZ), &bdrv_qzz);
    EXPECT_STREQ(bd_get_drv_name("/img/a.qzz"), "qzz");
    EXPECT_EQ(bd_find_drv(BD_TYPE_QZI), &bdrv_qzi);
    EXPECT_EQ(bd_find_drv(BD_TYPE_VDI), &bdrv_vdi);
    EXPECT_EQ(bd_find_drv(BD_TYPE_VMDK2), &bdrv_vmdk2);
    EXPECT_EQ(bd_find_drv(BD_TYPE_CURL), &bdrv_curl);
    EXPECT_EQ(bd_find_drv(BD_TYPE_SMIF), &bdrv_smif);
    EXPECT_EQ(bd_find_drv(BD_TYPE_AFF4), &bdrv_aff4);
    EXPECT_EQ(bd_find_drv(BD_TYPE_QZSD), &bdrv_qzsd);
    EXPECT_STREQ(bd_get_drv_name("qzp://host/x"), "qzsd");
    EXPECT_STREQ(bd_get_drv_name("QZPS://host/x"), "qzsd");
    for (uint32_t t : {BD_TYPE_FAULT})
        EXPECT_EQ(bd_find_drv(t), nullptr) << t;
    EXPECT_STREQ(bd_get_drv_name("/img/a.vdi"), "vdi");
    EXPECT_STREQ(bd_get_drv_name("/img/a.img?wcache=memory"), "qzi");
    // Read-only opens of a ".vmdk" are not the writer's: the image library's.
    EXPECT_STREQ(bd_get_drv_name("/img/a.vmdk"), "smif");
    // A scheme without a driver names nothing: its path part must never be
    // opened as a local file.
    for (const char* name : {"fault:///x", "qzpx://host/x"}) {
        EXPECT_STREQ(bd_get_drv_name(name), "unkown") << name;
        EXPECT_EQ(bd_get_drv_type(name), 0u) << name;
    }
    EXPECT_STREQ(bd_get_drv_name("https://host/x"), "curl");
}

TEST_F(Registry, SchemesWithoutADriverAreRefusedAndTouchNothing) {
    // The path part of each name is a file this test owns.
    std::string target = path("out.img");
    struct Case {
        std::string name;
        const char* msg;
    } cases[] = {
        {"qzpx://host" + target, "no driver for scheme qzpx"},
        {"fault://" + target, "no driver for scheme fault"},
    };
    for (const Case& c : cases) {
        for (uint32_t flags : {uint32_t{BD_O_RDONLY}, uint32_t{BD_O_WRONLY | BD_O_CREAT | BD_O_TRUNC}}) {
            auto [code, msg] = open_error(c.name, flags);
            EXPECT_EQ(code, -37) << c.name;
            EXPECT_EQ(msg, c.msg) << c.name;
        }
        EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
    }
    // URL schemes reach the (read-only) URL driver: a write open is refused
    // there, before any transfer, and no local file is touched.
    for (std::string name : {"http://host" + target, "HTTPS://host" + target, "ftp://host" + target}) {
        auto [code, msg] = open_error(name, BD_O_WRONLY | BD_O_CREAT | BD_O_TRUNC);
        EXPECT_EQ(msg, "Only read-only operations are supported") << name;
        EXPECT_FALSE(std::filesystem::exists(target)) << name;
    }
    // qzp and qzps have their driver: with no server there the open fails
    // in the driver, and the path is still not touched locally.
    for (const std::string& name : {"qzp://host.invalid" + target, "qzps://u:pw@host.invalid:7000" + target}) {
        auto [code, msg] = open_error(name, BD_O_WRONLY | BD_O_CREAT | BD_O_TRUNC);
        EXPECT_NE(code, 0) << name;
        EXPECT_EQ(msg.find("pw"), std::string::npos) << msg;
        EXPECT_FALSE(std::filesystem::exists(target)) << name;
    }
    // Once a driver registers for the scheme, the same name reaches it.
    ASSERT_EQ(bd_register_drv(&stub_qzsd), 0);
    auto [code, msg] = open_error("qzp://host" + target);
    EXPECT_EQ(msg, "stub qzsd");
}

TEST_F(Registry, PlainPathsProbeOnlyWhenAsked) {
    register_all();
    std::string img = make_file("a.vdi", 1024);
    // Without 0x8000 a plain path is a raw file...
    dev* d = open(img);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(bd_dev_drv_name(d), "file");
    // ...with it, the image driver takes it.
    auto [code, msg] = open_error(img, BD_O_RDONLY | BD_O_PROBE);
    EXPECT_EQ(msg, "stub vdi");
    // A URL always probes.
    std::tie(code, msg) = open_error("http://host/a.raw");
    EXPECT_EQ(msg, "stub curl");
}

TEST_F(Registry, TestDriversProbeBeforeTheTableAndExitEmptiesIt) {
    ASSERT_EQ(bd_register_drv(&bdrv_fault), 0);
    EXPECT_STREQ(bd_get_drv_name("fault:///x.raw"), "fault");
    EXPECT_STREQ(bd_get_drv_name("/x.raw"), "file");
    bd_exit();
    EXPECT_EQ(bd_find_drv(BD_TYPE_FILE), nullptr);
    ASSERT_EQ(bd_init(), 0);
    EXPECT_EQ(bd_find_drv(BD_TYPE_FAULT), nullptr);
    EXPECT_NE(bd_find_drv(BD_TYPE_FILE), nullptr);
}

TEST_F(Registry, EnvironmentSwitchRegistersTheFaultDevice) {
    bd_exit();
    ASSERT_EQ(::setenv("QZ_BLOCK_FAULT", "1", 1), 0);
    ASSERT_EQ(bd_init(), 0);
    ::unsetenv("QZ_BLOCK_FAULT");
    EXPECT_EQ(bd_find_drv(BD_TYPE_FAULT), &bdrv_fault);
    std::string img = make_file("disk.img", 4096);
    dev* d = open("fault://" + img + "?bad=2");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(read(d, 512, 512), pattern(512, 512));
    EXPECT_EQ(read(d, 512, 1024).size(), 0u);
    EXPECT_EQ(bd_last_errno(d), -250);
}

uint32_t g_probed_flags = 0;
int recording_probe(std::string_view n, uint32_t flags, const bd_plug_table*) {
    if (!file_ext(n, ".rec")) return 1;
    g_probed_flags = flags;
    return 0;
}
const drv recording_drv = {BD_TYPE_VMDK2, nullptr, "rec", recording_probe, stub_open, nullptr,
                           nullptr,       nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(Registry, OpenProbesWithTheCallersFlags) {
    // A window (which drops truncation) or a flags= item change the flags
    // the driver opens with, not what the probe sees: a writer must be
    // chosen for a name opened for writing.
    ASSERT_EQ(bd_register_drv(&recording_drv), 0);
    const std::string img = path("a.rec");
    std::fclose(std::fopen(img.c_str(), "w"));
    const uint32_t asked = BD_O_WRONLY | BD_O_CREAT | BD_O_TRUNC | BD_O_PROBE;
    for (const std::string& name : {img, img + "?sector_off=1", img + "?flags=direct,sync"}) {
        g_probed_flags = 0;
        vperror e;
        EXPECT_EQ(bd_open2s(name.c_str(), asked, nullptr, &e), nullptr);
        EXPECT_STREQ(vperror_text(&e), "stub rec") << name;
        EXPECT_EQ(g_probed_flags, asked) << name;
    }
}
