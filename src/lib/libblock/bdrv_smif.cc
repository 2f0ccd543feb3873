// The "smif" driver: forensic and virtual-machine images through the libyal
// libraries loaded at run time (libewf, libsmraw, libvmdk, libvhdi, libqcow).
// All formats are read-only except EWF, which is also written (new images
// only, in order, with the case values from the name and the MD5 and SHA-1
// of everything written).
//
// Loading: bdrv_smif_global_init (bd_init, main thread) loads each library
// by its usual file name, falling back to the versioned names distributions
// ship when the development link is absent; QZ_LIB_<NAME> (QZ_LIB_EWF,
// QZ_LIB_SMRAW, QZ_LIB_VMDK, QZ_LIB_VHDI, QZ_LIB_QCOW) replaces the name
// tried. A library that does not load leaves its formats unavailable: the
// driver still takes their names and fails the opens with "libyal drv init
// failed". The module table is filled once and read-only afterwards.
//
// Library versions differ in their entry points (libewf 20140813 has
// read_random/write_random where later ones have *_buffer_at_offset);
// `resolve` takes the first name of a role the library exports, so the rest
// of the driver sees one set of roles.
//
// Reading a segmented image (EWF, split raw) checks the set first: the
// libraries' globs stop at the first missing segment, so a set with a gap
// would read as a shorter image (smif_set.h). EWF reads are checked against
// the library's list of chunks whose checksum failed (missing segment data
// is listed there too): a read over one is a read error at its offset, not
// the library's guess at the data. A read of the whole image in order is
// compared with the digests stored in it; a mismatch fails the close with
// QZ_ERR_BAD_DATA, which the copy engine reports as a read failure.
//
// A library handle is used by one thread at a time (the layer's rule for a
// device).

#include <dlfcn.h>
#include <fnmatch.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "libblock/block_drivers.h"
#include "libblock/smif_set.h"
#include "liblog/log2.h"
#include "libpal/hash/digest.h"
#include "libpal/hash/hash_algo.h"
#include "libpal/string/url.h"

namespace {

constexpr const char* kTag = BD_LOG_TAG;

// libyal conventions: opaque handles and error objects; 1 is success for
// most calls, close answers 0; the error object is filled on failure and
// freed by the library's error_free.
using yal_err = void*;
using fn_version = const char* (*)();
using fn_err_sprint = int (*)(yal_err err, char* text, size_t size);
using fn_err_free = void (*)(yal_err* err);
using fn_handle_new = int (*)(void** handle, yal_err* err);
using fn_handle_call = int (*)(void* handle, yal_err* err);
using fn_handle_free = int (*)(void** handle, yal_err* err);
using fn_open = int (*)(void* handle, const char* path, int access, yal_err* err);
using fn_glob_ewf = int (*)(const char* name, size_t len, uint8_t format, char*** files, int* count, yal_err* err);
using fn_glob_smraw = int (*)(const char* name, size_t len, char*** files, int* count, yal_err* err);
using fn_glob_free = int (*)(char** files, int count, yal_err* err);
using fn_open_list = int (*)(void* handle, char* const* files, int count, int access, yal_err* err);
using fn_get_u32 = int (*)(void* handle, uint32_t* value, yal_err* err);
using fn_get_u64 = int (*)(void* handle, uint64_t* value, yal_err* err);
using fn_set_u32 = int (*)(void* handle, uint32_t value, yal_err* err);
using fn_set_u64 = int (*)(void* handle, uint64_t value, yal_err* err);
using fn_read = ssize_t (*)(void* handle, void* buf, size_t size, off_t offset, yal_err* err);
using fn_write = ssize_t (*)(void* handle, const void* buf, size_t size, off_t offset, yal_err* err);
using fn_write_next = ssize_t (*)(void* handle, const void* buf, size_t size, yal_err* err);
using fn_finalize = ssize_t (*)(void* handle, yal_err* err);
using fn_set_value = int (*)(void* handle, const uint8_t* id, size_t id_len, const uint8_t* value, size_t value_len,
                             yal_err* err);
using fn_set_compression_values = int (*)(void* handle, int8_t level, uint8_t flags, yal_err* err);
using fn_set_compression_method = int (*)(void* handle, uint16_t method, yal_err* err);
using fn_get_value = int (*)(void* handle, const uint8_t* id, size_t id_len, uint8_t* value, size_t size,
                             yal_err* err);
using fn_get_range = int (*)(void* handle, uint32_t index, uint64_t* start, uint64_t* count, yal_err* err);

constexpr int kYalRead = 1;
constexpr int kYalWrite = 2;
constexpr uint16_t kEwfDeflate = 1;

enum kind { VMDK = 1, VHDI = 2, EWF = 3, SMRAW = 4, QCOW = 5 };

struct lib_def {
    kind k;
    const char* name;
    const char* object;    // "handle" or "file": the libraries name their main object so
    const char* patterns;  // ';'-separated, case-insensitive
    int version;           // the soname version Debian ships
};
constexpr std::array<lib_def, 5> kLibs{{
    {VMDK, "vmdk", "handle", "*.vmdk", 1},
    {VHDI, "vhdi", "file", "*.vhd;*.vhdx", 1},
    {EWF, "ewf", "handle", "*.s01;*.e01;*.ex01;*.l01;*.lx01", 2},
    {SMRAW, "smraw", "handle", "*.000;*.001", 1},
    {QCOW, "qcow", "file", "*.qcow;*.qcow2;*.qcow3", 1},
}};
constexpr const char* kAllPatterns =
    "*.000;*.001;*.vmdk;*.vhd;*.vhdx;*.s01;*.e01;*.ex01;*.l01;*.lx01;*.qcow;*.qcow2;*.qcow3";

// One loaded library: its roles, each possibly missing.
struct module {
    const lib_def* def = nullptr;
    fn_version version = nullptr;
    fn_err_sprint err_sprint = nullptr;
    fn_err_sprint err_backtrace = nullptr;
    fn_err_free err_free = nullptr;
    fn_handle_new handle_new = nullptr;
    fn_handle_free handle_free = nullptr;
    fn_open open = nullptr;
    void* glob = nullptr;  // fn_glob_ewf or fn_glob_smraw
    fn_glob_free glob_free = nullptr;
    fn_open_list open_list = nullptr;
    fn_handle_call open_extents = nullptr;
    fn_handle_call close = nullptr;
    fn_get_u32 bytes_per_sector = nullptr;
    fn_get_u64 media_size = nullptr;
    fn_read read = nullptr;
    // EWF reading: the chunks whose checksum failed (first sector and
    // number of sectors, sorted and merged by the library), whether the
    // set ends without its closing section, and the stored digests.
    fn_get_u32 checksum_error_count = nullptr;
    fn_get_range checksum_error = nullptr;
    fn_handle_call segments_corrupted = nullptr;
    fn_get_value get_hash = nullptr;
    // EWF writing: in order (write_next) where the library has it, else at
    // an offset. libewf 20140813 cannot seek while a chunk is partly
    // filled, so its positional write fails for pieces that are not whole
    // chunks; the in-order call has no such limit.
    fn_write_next write_next = nullptr;
    fn_write write = nullptr;
    fn_finalize write_finalize = nullptr;
    fn_set_value set_header = nullptr;
    fn_set_value set_hash = nullptr;
    fn_set_u64 set_segment_size = nullptr;
    fn_set_u32 set_bytes_per_sector = nullptr;
    fn_set_compression_values set_compression_values = nullptr;
    fn_set_compression_method set_compression_method = nullptr;
};

// Written by bdrv_smif_global_init only (bd_init, before any job runs).
struct smif_state {
    bool usable = false;
    std::vector<module> modules;
};
smif_state& state() {
    static smif_state s;
    return s;
}

// The first of the names the library exports, or null.
template <class F>
F resolve(void* lib, std::initializer_list<std::string> names) {
    for (const std::string& n : names)
        if (void* p = dlsym(lib, n.c_str()); p != nullptr) return reinterpret_cast<F>(p);
    return nullptr;
}

void fill(module& m, void* lib) {
    std::string p = std::string("lib") + m.def->name + "_";
    std::string o = p + m.def->object + "_";
    m.version = resolve<fn_version>(lib, {p + "get_version"});
    m.err_sprint = resolve<fn_err_sprint>(lib, {p + "error_sprint"});
    m.err_backtrace = resolve<fn_err_sprint>(lib, {p + "error_backtrace_sprint"});
    m.err_free = resolve<fn_err_free>(lib, {p + "error_free"});
    m.handle_new = resolve<fn_handle_new>(lib, {o + "initialize"});
    m.handle_free = resolve<fn_handle_free>(lib, {o + "free"});
    if (m.def->k == EWF || m.def->k == SMRAW) {  // these open a list of segment files
        m.open_list = resolve<fn_open_list>(lib, {o + "open"});
        m.glob = dlsym(lib, (p + "glob").c_str());
        m.glob_free = resolve<fn_glob_free>(lib, {p + "glob_free"});
    } else {
        m.open = resolve<fn_open>(lib, {o + "open"});
    }
    m.open_extents = resolve<fn_handle_call>(lib, {o + "open_extent_data_files"});
    m.close = resolve<fn_handle_call>(lib, {o + "close"});
    m.bytes_per_sector = resolve<fn_get_u32>(lib, {o + "get_bytes_per_sector"});
    m.media_size = resolve<fn_get_u64>(lib, {o + "get_media_size"});
    m.read = resolve<fn_read>(lib, {o + "read_buffer_at_offset", o + "read_random"});
    if (m.def->k != EWF) return;
    m.checksum_error_count = resolve<fn_get_u32>(lib, {o + "get_number_of_checksum_errors"});
    m.checksum_error = resolve<fn_get_range>(lib, {o + "get_checksum_error"});
    m.segments_corrupted = resolve<fn_handle_call>(lib, {o + "segment_files_corrupted"});
    m.get_hash = resolve<fn_get_value>(lib, {o + "get_utf8_hash_value"});
    m.write_next = resolve<fn_write_next>(lib, {o + "write_buffer"});
    m.write = resolve<fn_write>(lib, {o + "write_buffer_at_offset", o + "write_random"});
    m.write_finalize = resolve<fn_finalize>(lib, {o + "write_finalize"});
    m.set_header = resolve<fn_set_value>(lib, {o + "set_utf8_header_value"});
    m.set_hash = resolve<fn_set_value>(lib, {o + "set_utf8_hash_value"});
    m.set_segment_size = resolve<fn_set_u64>(lib, {o + "set_maximum_segment_size"});
    m.set_bytes_per_sector = resolve<fn_set_u32>(lib, {o + "set_bytes_per_sector"});
    m.set_compression_values = resolve<fn_set_compression_values>(lib, {o + "set_compression_values"});
    m.set_compression_method = resolve<fn_set_compression_method>(lib, {o + "set_compression_method"});
}

// The file names tried for a library: $QZ_LIB_<NAME> alone when set, else
// "lib<name>.so" and then the versioned names.
std::vector<std::string> lib_names(const lib_def& def) {
    std::string key = "QZ_LIB_";
    for (const char* c = def.name; *c != '\0'; ++c) key += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    if (const char* v = std::getenv(key.c_str()); v != nullptr && *v != '\0') return {v};
    std::string base = std::string("lib") + def.name + ".so";
    std::vector<std::string> names{base, base + "." + std::to_string(def.version)};
    for (int v = 1; v <= 3; ++v)
        if (v != def.version) names.push_back(base + "." + std::to_string(v));
    return names;
}

bool matches(std::string_view patterns, const char* path) {
    while (!patterns.empty()) {
        size_t semi = patterns.find(';');
        std::string one(patterns.substr(0, semi));
        patterns = semi == std::string_view::npos ? std::string_view{} : patterns.substr(semi + 1);
        if (fnmatch(one.c_str(), path, FNM_CASEFOLD) == 0) return true;
    }
    return false;
}

// The module for a path, searched from the last one loaded.
const module* module_for(const char* path) {
    const auto& mods = state().modules;
    for (auto it = mods.rbegin(); it != mods.rend(); ++it)
        if (matches(it->def->patterns, path)) return &*it;
    return nullptr;
}

// The library's text of an error, without its leading context (the part
// before the first ":"), and the error object freed.
struct yal_error {
    const module& m;
    yal_err err = nullptr;
    explicit yal_error(const module& mod) : m(mod) {}
    ~yal_error() { reset(); }
    yal_error(const yal_error&) = delete;
    yal_error& operator=(const yal_error&) = delete;
    void reset() {
        if (err != nullptr && m.err_free != nullptr) m.err_free(&err);
        err = nullptr;
    }
    std::string text() const {
        if (err == nullptr || m.err_sprint == nullptr) return "unknown library error";
        std::string t(4096, '\0');
        if (m.err_sprint(err, t.data(), t.size()) < 0) return "unknown library error";
        t.resize(std::strlen(t.c_str()));
        size_t colon = t.find(':');
        if (colon != std::string::npos) t = t.substr(colon + 1);
        size_t lead = t.find_first_not_of(' ');
        return lead == std::string::npos ? t : t.substr(lead);
    }
    void log_backtrace() const {
        if (err == nullptr || m.err_backtrace == nullptr) return;
        std::string t(8192, '\0');
        if (m.err_backtrace(err, t.data(), t.size()) < 0) return;
        LOGE(kTag, "--------------------------------------------\n%s\n--------------------------------------------\n",
             t.c_str());
    }
};

// A digest stored in an EWF image, and the same digest of the data read.
struct stored_digest {
    const char* id;     // "MD5", "SHA1"
    std::string value;  // as stored: hexadecimal
    std::unique_ptr<hash_digest> read;
};

struct smif_handle final : bdrv_handle {
    const module* m = nullptr;
    void* lib = nullptr;  // the library's handle or file object
    bool opened = false;
    std::string path;
    std::string last_segment;  // reading a segment set: the last file the glob found
    uint32_t bytes_per_sector = 512;  // the library's, for its sector numbers
    // Reading: the stored digests, fed with the data read in order.
    // Invariant: the digests hold exactly [0, digested_to) of the image
    // while digests_on; a read that leaves a hole (a skip, a failed read)
    // turns them off for the rest of the open.
    std::vector<stored_digest> digests;
    int64_t digested_to = 0;
    bool digests_on = false;
    bool mismatch = false;  // the whole image was read and differs from a stored digest
    uint32_t flags = 0;
    int debug = 0;
    int read_timeout = BD_READ_TIMEOUT;
    std::string username, password;  // kept, not passed to the libraries
    // EWF writing: digests of everything written, in order.
    std::unique_ptr<hash_digest> md5, sha1;
    int64_t written_end = 0;
    int32_t sector_size = 512;

    // Releases what an open left behind when the close did not run.
    ~smif_handle() override {
        if (lib == nullptr) return;
        yal_error e(*m);
        if (opened && m->close != nullptr) (void)m->close(lib, &e.err);
        e.reset();
        if (m->handle_free != nullptr) (void)m->handle_free(&lib, &e.err);
    }
};

smif_handle* sh(bdrv_handle* h) { return static_cast<smif_handle*>(h); }

std::string hex(std::span<const uint8_t> bytes) {
    std::string s;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        s += two;
    }
    return s;
}

bool writing(const smif_handle& h) { return h.md5 != nullptr; }

int smif_probe(std::string_view name, uint32_t, const bd_plug_table*) {
    if (url_get_type(name) != URL_TYPE_FILE) return 1;
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0 || path[0] == '\0') return 1;
    return matches(kAllPatterns, path) ? 0 : 1;
}

std::string query_text(const char* name, const char* key) {
    char v[URL_PART_SIZE];
    if (url_get_query_str(name, key, "", v) != 0) return {};
    return v;
}

// Whether the segment set of `path` is whole as far as the directory shows:
// no segment missing before the last one present, none before the named
// one. A directory that cannot be listed is not checked (the library then
// reads what its glob finds).
bool segment_set_whole(const char* path, dev* d) {
    namespace fs = std::filesystem;
    const fs::path p(path);
    const fs::path dir = p.parent_path();
    std::vector<std::string> leaves;
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec))
        leaves.push_back(it->path().filename().string());
    if (ec) {
        LOGD(kTag, "segment set of %s not checked: %s\n", path, ec.message().c_str());
        return true;
    }
    const smif_set_fault f = smif_check_set(p.filename().string(), leaves);
    switch (f.what) {
    case smif_set_fault::none: return true;
    case smif_set_fault::gap:
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_FILE_NOT_FOUND,
                    "segment %s of the image is missing (the set goes on with %s)", (dir / f.missing).c_str(),
                    f.next.c_str());
        return false;
    case smif_set_fault::before_first:
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_PARAM,
                    "%s is not the first segment of the image: the set starts with %s", path,
                    (dir / f.missing).c_str());
        return false;
    }
    return true;
}

// Segment files of an EWF or split raw image, opened read-only.
bool open_segments(smif_handle& h, const char* path, yal_error& e, const char** step) {
    const module& m = *h.m;
    char** files = nullptr;
    int count = 0;
    int rc;
    if (m.def->k == EWF) {
        *step = "ewf_glob failed\n";
        rc = m.glob == nullptr ? -1
                               : reinterpret_cast<fn_glob_ewf>(m.glob)(path, std::strlen(path), 0, &files, &count, &e.err);
    } else {
        *step = "smraw_glob failed\n";
        rc = m.glob == nullptr ? -1
                               : reinterpret_cast<fn_glob_smraw>(m.glob)(path, std::strlen(path), &files, &count, &e.err);
    }
    if (rc != 1) return false;
    *step = "handle_glob_open failed\n";
    bool ok = m.open_list != nullptr && m.open_list(h.lib, files, count, kYalRead, &e.err) == 1;
    if (count > 0 && files != nullptr && files[count - 1] != nullptr) h.last_segment = files[count - 1];
    yal_error ignored(m);
    if (m.glob_free != nullptr) (void)m.glob_free(files, count, &ignored.err);
    return ok;
}

// After an EWF image opened for reading: a set that ends without its
// closing section is reported (its missing data reads as damaged), and the
// stored digests are taken for the comparison with the data read.
void ewf_read_setup(smif_handle& h) {
    const module& m = *h.m;
    if (m.segments_corrupted != nullptr) {
        yal_error e(m);
        if (m.segments_corrupted(h.lib, &e.err) == 1)
            LOGE(kTag,
                 "image %s: its last segment %s does not end the image (it is cut short, or segments after it are "
                 "missing): the data past it reads as damaged\n",
                 h.path.c_str(), h.last_segment.c_str());
    }
    if (m.get_hash == nullptr) return;
    for (auto [id, algo] : {std::pair{"MD5", HASH_MD5}, std::pair{"SHA1", HASH_SHA1}}) {
        std::array<uint8_t, 256> text{};
        yal_error e(m);
        if (m.get_hash(h.lib, reinterpret_cast<const uint8_t*>(id), std::strlen(id), text.data(), text.size() - 1,
                       &e.err) != 1)
            continue;
        std::string value(reinterpret_cast<const char*>(text.data()));
        for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::unique_ptr<hash_digest> digest = hash_digest_open(algo);
        if (value.empty() || digest == nullptr) continue;
        h.digests.push_back({id, std::move(value), std::move(digest)});
    }
    h.digests_on = !h.digests.empty();
}

// The case values of a new EWF image: query key and header value name.
constexpr std::array<std::pair<const char*, const char*>, 7> kCaseValues{{
    {"case_number", "case_number"},
    {"evidence_number", "evidence_number"},
    {"description", "description"},
    {"examiner", "examiner_name"},
    {"ewf_notes", "notes"},
    {"acquiry_os_ver", "acquiry_operating_system"},
    {"acquiry_soft_ver", "acquiry_software_version"},
}};

// Case values are single lines of text: a control character is refused,
// named with the value as it would be written in a name (%XX).
bool case_values_valid(dev* d, const char* name) {
    for (const auto& [key, id] : kCaseValues) {
        const std::string v = query_text(name, key);
        const size_t at = smif_control_at(v);
        if (at == std::string::npos) continue;
        std::string shown;
        for (char c : v) {
            const auto u = static_cast<unsigned char>(c);
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", u);
            shown += u < 0x20 || u == 0x7F || c == '%' ? std::string(esc) : std::string(1, c);
        }
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_PARAM,
                    "url param %s=%s invalid: control character 0x%02X at byte %zu (case values are one line of "
                    "text)",
                    key, shown.c_str(), static_cast<unsigned>(static_cast<unsigned char>(v[at])), at + 1);
        return false;
    }
    return true;
}

// The header values of a new EWF image, from the name's parameters.
void set_case_values(smif_handle& h, const char* name) {
    if (h.m->set_header == nullptr) return;
    for (const auto& [key, id] : kCaseValues) {
        std::string v = query_text(name, key);
        if (v.empty()) continue;
        yal_error e(*h.m);
        if (h.m->set_header(h.lib, reinterpret_cast<const uint8_t*>(id), std::strlen(id),
                            reinterpret_cast<const uint8_t*>(v.data()), v.size(), &e.err) != 1)
            LOGW(kTag, "ewf header value %s not set: %s\n", id, e.text().c_str());
    }
}

// A new EWF image: libewf makes its segment files from the base name.
bool open_ewf_for_writing(smif_handle& h, dev* d, const char* name, const char* path, yal_error& e,
                          const char** step) {
    const module& m = *h.m;
    // Parameters are checked before anything on disk changes.
    int64_t level = 0;
    *step = nullptr;
    if (bd_query_ll(name, "pack_level", 0, &level, &d->err) != 0) return false;
    if (level < 0 || level > 2) {
        std::string text = query_text(name, "pack_level");
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_FAIL, "url param %s=%s invalid", "pack_level",
                    text.c_str());
        return false;
    }
    if (!case_values_valid(d, name)) return false;
    std::error_code ec;
    std::filesystem::path p(path);
    // A second segment next to the target belongs to an older image: libewf
    // would take it for part of the new one when that is read. It is not
    // ours to delete, so the write is refused.
    std::string ext = p.extension().string();  // ".E01", ".ex01", ...
    if (ext.size() >= 3 && ext.compare(ext.size() - 2, 2, "01") == 0) {
        std::string second = ext.substr(0, ext.size() - 2) + "02";
        for (bool upper : {false, true}) {
            std::string e = second;
            for (char& c : e) c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                                          : std::tolower(static_cast<unsigned char>(c)));
            std::filesystem::path next = p;
            next.replace_extension(e);
            if (std::filesystem::exists(next, ec)) {
                vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_FAIL,
                            "%s is a segment of an older image: remove the old image's segments first",
                            next.c_str());
                return false;
            }
        }
    }
    std::filesystem::remove(p, ec);  // a file, or an empty directory; never a tree
    std::string base = p.string();
    std::string leaf = p.filename().string();
    if (size_t dot = leaf.rfind('.'); dot != std::string::npos) base.resize(base.size() - (leaf.size() - dot));
    char* names[] = {base.data()};
    *step = "handle_open failed\n";
    if (m.open_list == nullptr || (m.write_next == nullptr && m.write == nullptr) || m.open_list(h.lib, names, 1, kYalWrite, &e.err) != 1)
        return false;
    h.opened = true;
    h.sector_size = d->sector_size;
    h.md5 = hash_digest_open(HASH_MD5);
    h.sha1 = hash_digest_open(HASH_SHA1);
    *step = "set_bytes_per_sector failed\n";
    if (m.set_bytes_per_sector == nullptr ||
        m.set_bytes_per_sector(h.lib, static_cast<uint32_t>(d->sector_size), &e.err) != 1)
        return false;
    *step = "ewf_set_maximum_segment_size failed\n";
    if (m.set_compression_method != nullptr && m.set_compression_method(h.lib, kEwfDeflate, &e.err) != 1) return false;
    if (m.set_compression_values == nullptr ||
        m.set_compression_values(h.lib, static_cast<int8_t>(level), 1, &e.err) != 1)
        return false;
    set_case_values(h, name);
    d->fsize = 0;
    LOGD(kTag, "fsize=%lld ###\n", static_cast<long long>(d->fsize));
    return true;
}

std::unique_ptr<bdrv_handle> smif_open(const char* given, bd_ctx& ctx) {
    dev* d = ctx.d;
    // A new image's header records the acquiring software from the name.
    const std::string full = bd_name_with_opts(given, ctx.opts);
    if (full.empty()) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_PARAM, "device name too long");
        return nullptr;
    }
    const char* name = full.c_str();
    if (!state().usable) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_FAIL, "libyal init failed\n");
        return nullptr;
    }
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0 || path[0] == '\0') {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
        return nullptr;
    }
    const module* m = module_for(path);
    if (m == nullptr) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_FAIL, "libyal drv init failed\n");
        return nullptr;
    }
    uint32_t access = ctx.flags & 7;
    bool write = false;
    if (m->def->k == EWF) {
        if ((ctx.flags & BD_O_APPEND) != 0) {
            vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_FAIL, "This format does not support resume");
            return nullptr;
        }
        write = (ctx.flags & (BD_O_WRONLY | BD_O_RDWR)) != 0;
        if (write && (ctx.flags & BD_O_CREAT) == 0) {
            vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_FAIL, "Only supports creating and writing files");
            return nullptr;
        }
    } else if (access != BD_O_RDONLY) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_FAIL, "Only read-only operations are supported");
        return nullptr;
    }
    std::unique_ptr<smif_handle> h;
    try {
        h = std::make_unique<smif_handle>();
    } catch (const std::bad_alloc&) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    if (!write && (m->def->k == EWF || m->def->k == SMRAW) && !segment_set_whole(path, d)) return nullptr;
    h->m = m;
    h->path = path;
    h->flags = ctx.flags;
    h->read_timeout = url_get_query_int(name, "read-timeout", BD_READ_TIMEOUT);
    h->username = query_text(name, "username");
    h->password = query_text(name, "password");
    h->debug = url_get_query_int(name, "debug", 0);

    yal_error e(*m);
    const char* step = "handle_init failed\n";
    bool ok = m->handle_new != nullptr && m->handle_new(&h->lib, &e.err) == 1;
    if (ok && write) {
        ok = open_ewf_for_writing(*h, d, name, path, e, &step);
        if (!ok && step == nullptr) return nullptr;  // a refused parameter, recorded with its value
    } else if (ok) {
        if (m->def->k == EWF || m->def->k == SMRAW) {
            ok = open_segments(*h, path, e, &step);
        } else {
            step = "handle_open failed\n";
            ok = m->open != nullptr && m->open(h->lib, path, kYalRead, &e.err) == 1;
        }
        h->opened = ok;
        uint64_t size = 0;
        if (ok) {
            step = "get_msize failed\n";
            ok = m->media_size != nullptr && m->media_size(h->lib, &size, &e.err) == 1 && size <= INT64_MAX;
            d->fsize = static_cast<int64_t>(size);
        }
        if (ok && m->open_extents != nullptr) {
            step = "handle_openex failed\n";
            ok = m->open_extents(h->lib, &e.err) == 1;
        } else if (ok && m->bytes_per_sector != nullptr) {
            step = "get_sector_size failed\n";
            uint32_t bps = 0;
            ok = m->bytes_per_sector(h->lib, &bps, &e.err) == 1;
            if (ok && (bps == 512 || bps == 1024 || bps == 2048 || bps == 4096)) d->sector_size = static_cast<int32_t>(bps);
            if (ok && bps != 0) h->bytes_per_sector = bps;
        }
        if (ok && m->def->k == EWF) ewf_read_setup(*h);
    }
    if (!ok) {
        LOGD(kTag, "%s", step);
        e.log_backtrace();
        std::string text = e.err != nullptr ? e.text() : std::string(step, std::strcspn(step, "\n"));
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_open", QZ_ERR_FAIL, "%s", text.c_str());
        return nullptr;
    }
    return h;
}

// The first range of damaged or missing EWF data that overlaps
// [off, off + len), in bytes, from the library's list (sorted by sector,
// ranges merged): {offset, length}, or length 0 when none does.
std::pair<int64_t, int64_t> damaged_in(const smif_handle& h, int64_t off, int64_t len) {
    const module& m = *h.m;
    if (m.checksum_error_count == nullptr || m.checksum_error == nullptr) return {0, 0};
    yal_error e(m);
    uint32_t count = 0;
    if (m.checksum_error_count(h.lib, &count, &e.err) != 1 || count == 0) return {0, 0};
    const auto bps = static_cast<int64_t>(h.bytes_per_sector);
    auto range = [&](uint32_t i) -> std::pair<int64_t, int64_t> {
        uint64_t start = 0, n = 0;
        yal_error ei(m);
        if (m.checksum_error(h.lib, i, &start, &n, &ei.err) != 1 || start > static_cast<uint64_t>(INT64_MAX / bps) ||
            n > static_cast<uint64_t>(INT64_MAX / bps - static_cast<int64_t>(start)))
            return {INT64_MAX, 0};
        return {static_cast<int64_t>(start) * bps, static_cast<int64_t>(n) * bps};
    };
    // The first range that ends after off; it overlaps when it starts before
    // the read's end.
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const auto [start, n] = range(mid);
        if (start != INT64_MAX && start + n <= off)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == count) return {0, 0};
    const auto [start, n] = range(lo);
    if (start == INT64_MAX || n == 0 || start >= off + len) return {0, 0};
    return {start, n};
}

// Feeds the bytes [off, off + n) just read into the stored digests' running
// ones, and compares them once the image's end has gone in.
void digest_read(smif_handle& h, dev* d, int64_t off, const void* buf, int64_t n) {
    if (!h.digests_on || off + n <= h.digested_to) return;
    if (off > h.digested_to) {
        LOGD(kTag, "%s: read at %lld after %lld: the stored digests are not compared\n", h.path.c_str(),
             static_cast<long long>(off), static_cast<long long>(h.digested_to));
        h.digests_on = false;
        return;
    }
    std::span<const uint8_t> fresh(static_cast<const uint8_t*>(buf) + (h.digested_to - off),
                                   static_cast<size_t>(off + n - h.digested_to));
    for (stored_digest& s : h.digests) s.read->update(fresh);
    h.digested_to = off + n;
    if (h.digested_to < d->fsize) return;
    h.digests_on = false;
    for (stored_digest& s : h.digests) {
        std::array<uint8_t, 64> out{};
        if (!s.read->final(std::span(out).first(s.read->size()))) continue;
        const std::string got = hex(std::span(out).first(s.read->size()));
        if (got == s.value) {
            LOGD(kTag, "%s: %s of the data read matches the image's: %s\n", h.path.c_str(), s.id, got.c_str());
            continue;
        }
        LOGE(kTag, "image %s: the %s of the data read, %s, is not the %s stored in the image, %s\n", h.path.c_str(),
             s.id, got.c_str(), s.id, s.value.c_str());
        h.mismatch = true;
    }
}

int64_t smif_read(dev* d, bdrv_handle* hb, int64_t off, void* buf, size_t len) {
    smif_handle& h = *sh(hb);
    if (off >= d->fsize || len == 0) return 0;
    if (h.m->read == nullptr) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_read", QZ_ERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
    // One call moves less than 2 GiB: the count must fit what callers add up.
    size_t n = std::min<size_t>({len, static_cast<size_t>(d->fsize - off), 0x7FFFF000});
    yal_error e(*h.m);
    ssize_t got = h.m->read(h.lib, buf, n, static_cast<off_t>(off), &e.err);
    if (got < 0) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_read", QZ_ERR_FAIL, "%s", e.text().c_str());
        return -1;
    }
    // The library fills a damaged chunk with its best guess (or zeros) and
    // lists it: the data is not the image's, so the read fails like a bad
    // sector, and stays failed when it is read again.
    if (const auto [bad, bad_len] = damaged_in(h, off, got); bad_len > 0) {
        // The library merges neighbouring ranges: the part of this read.
        const int64_t from = std::max(bad, off), to = std::min(bad + bad_len, off + static_cast<int64_t>(got));
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_read", QZ_ERR_BAD_DATA,
                    "image data at offset %lld (%lld bytes) is damaged or missing",
                    static_cast<long long>(from), static_cast<long long>(to - from));
        return -1;
    }
    digest_read(h, d, off, buf, got);
    return got;
}

int64_t smif_write(dev* d, bdrv_handle* hb, int64_t off, const void* buf, size_t len) {
    smif_handle& h = *sh(hb);
    if (!writing(h)) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_write", QZ_ERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
    // The stored digests are those of the data in order: a write anywhere
    // but at the end would make them lie about the image.
    if (off != h.written_end) {
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_write", QZ_ERR_PARAM,
                    "EWF images are written in order: offset %lld, written up to %lld", static_cast<long long>(off),
                    static_cast<long long>(h.written_end));
        return -1;
    }
    yal_error e(*h.m);
    ssize_t put = h.m->write_next != nullptr ? h.m->write_next(h.lib, buf, len, &e.err)
                                             : h.m->write(h.lib, buf, len, static_cast<off_t>(off), &e.err);
    if (put < 0 || static_cast<size_t>(put) != len) {
        e.log_backtrace();
        vperror_set(&d->err, __FILE__, __LINE__, "bdrv_smif_write", QZ_ERR_FAIL, "%s",
                    put < 0 ? e.text().c_str() : "short write");
        return -1;
    }
    std::span<const uint8_t> data(static_cast<const uint8_t*>(buf), len);
    h.md5->update(data);
    h.sha1->update(data);
    h.written_end += put;
    d->fsize = std::max(d->fsize, h.written_end);
    return put;
}

int64_t smif_size(dev* d, bdrv_handle*) { return d->fsize; }

int smif_ioctl(dev* d, bdrv_handle* hb, int code, void* arg, size_t) {
    smif_handle& h = *sh(hb);
    if (code == BLOCK_TRUNCATE_WRITTEN) return 0;
    return bd_image_ioctl(d, code, arg, writing(h) ? DRV_INFO_REG : DRV_INFO_NOFILE, h.m->def->name);
}

// Stores the digests of a written image, then closes. A failure is logged
// and answered: the image may lack its hashes or its last data. An image
// read whole whose data differs from a digest stored in it answers
// QZ_ERR_BAD_DATA (the difference has been logged).
int smif_close(std::unique_ptr<bdrv_handle> hb) {
    auto* h = sh(hb.get());
    int rc = 0;
    // EWF holds whole sectors: a partial last one would be dropped by the
    // library, losing the copy's last bytes. It is completed with zeros,
    // which then are part of the stored digests, so that the image, its
    // digests and ewfverify agree.
    if (writing(*h) && h->written_end % h->sector_size != 0) {
        std::string zeros(static_cast<size_t>(h->sector_size - h->written_end % h->sector_size), '\0');
        LOGW(kTag, "EWF images hold whole sectors: %zu zero bytes added after the %lld bytes written\n", zeros.size(),
             static_cast<long long>(h->written_end));
        yal_error e(*h->m);
        ssize_t put = h->m->write_next != nullptr
                          ? h->m->write_next(h->lib, zeros.data(), zeros.size(), &e.err)
                          : h->m->write(h->lib, zeros.data(), zeros.size(), h->written_end, &e.err);
        if (put != static_cast<ssize_t>(zeros.size())) {
            LOGE(kTag, "ewf last sector not completed: %s\n", e.text().c_str());
            rc = -1;
        } else {
            std::span<const uint8_t> z(reinterpret_cast<const uint8_t*>(zeros.data()), zeros.size());
            h->md5->update(z);
            h->sha1->update(z);
        }
    }
    if (writing(*h) && h->m->set_hash != nullptr) {
        for (auto& [digest, id] : {std::pair{h->md5.get(), "MD5"}, std::pair{h->sha1.get(), "SHA1"}}) {
            std::array<uint8_t, 64> out{};
            if (!digest->final(std::span(out).first(digest->size()))) continue;
            std::string text = hex(std::span(out).first(digest->size()));
            yal_error e(*h->m);
            if (h->m->set_hash(h->lib, reinterpret_cast<const uint8_t*>(id), std::strlen(id),
                               reinterpret_cast<const uint8_t*>(text.data()), text.size(), &e.err) != 1) {
                LOGE(kTag, "ewf hash value %s not stored: %s\n", id, e.text().c_str());
                e.log_backtrace();
                rc = -1;
            }
        }
    }
    if (h->opened && h->m->close != nullptr) {
        yal_error e(*h->m);
        if (h->m->close(h->lib, &e.err) != 0) {
            LOGE(kTag, "%s image close failed: %s\n", h->m->def->name, e.text().c_str());
            e.log_backtrace();
            rc = -1;
        }
        h->opened = false;
    }
    if (rc == 0 && h->mismatch) rc = QZ_ERR_BAD_DATA;
    return rc;  // the handle's destructor frees the library object
}

}  // namespace

int bdrv_smif_global_init() {
    smif_state& s = state();
    s.modules.clear();
    s.usable = true;
    for (const lib_def& def : kLibs) {
        void* lib = nullptr;
        std::string tried;
        for (const std::string& n : lib_names(def)) {
            lib = dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (lib != nullptr) break;
            const char* why = dlerror();
            tried = why != nullptr ? why : n;
        }
        if (lib == nullptr) {
            LOGD(kTag, "os_dlopen2 lib%s error: %s\n", def.name, tried.c_str());
            continue;
        }
        module m;
        m.def = &def;
        fill(m, lib);
        if (m.version == nullptr) {
            LOGE(kTag, "lib%s error: Is not a valid module\n ", def.name);
            s.usable = false;
            return 0;  // the driver stays registered and refuses every open
        }
        LOGD(kTag, "lib%s ver=%s\n", def.name, m.version());
        s.modules.push_back(m);
    }
    return 0;
}

void bdrv_smif_global_exit() {
    // The libraries stay loaded: objects they made may still be referenced
    // by code that runs at process exit.
    state().modules.clear();
    state().usable = false;
}

const drv bdrv_smif = {
    BD_TYPE_SMIF, nullptr, "smif",     smif_probe, smif_open, smif_close,
    smif_read,    nullptr, smif_write, nullptr,    smif_size, smif_ioctl,
    {.local_file = true, .probe_order = 3},
};
