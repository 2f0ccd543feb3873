// The "qzi" driver: cached-file images (libqzi). Wraps any name with a
// `wcache` item, and opens ".qzi" project files; the base is opened as a
// device of its own, read-only, and the cache takes every write.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <utility>

#include "libblock/block_drivers.h"
#include "libblock/plugin.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libqzi/qzi.h"

namespace {

// Puts a cache over a second device and presents the pair as one. qzi_open works out two names,
// the base's and the cache's, either from the wcache item or from a project file, opens the base
// through the block layer and hands it to the cache as a read callback. From then on reads, writes
// and syncs go to the cache alone, which fetches from the base through base_pread, while size and
// sector size are the base's. The cache holds a plain pointer to the base, so it has to be closed
// first.
constexpr const char* kTag = "qzi";

// Owns both halves. The destructor body runs before the members are destroyed, so the cache is
// closed while the base is still open; this covers every early return of qzi_open after the handle
// is made.
struct qzi_handle final : bdrv_handle {
    dev_ptr base;
    fcache* cache = nullptr;
    ~qzi_handle() override {
        if (cache != nullptr) (void)fcache_close(cache);
    }
};

qzi_handle* qh(bdrv_handle* h) { return static_cast<qzi_handle*>(h); }

// Nesting guard: a project whose raw_file names a project (or itself)
// must not open without end.
thread_local int open_depth = 0;
// Opens pass at depths 0 to 3, so the fifth one nested on the same thread is refused.
constexpr int kMaxDepth = 4;

// A wcache item claims the name whatever its scheme. That is why the item must be gone from the
// base's name before the base is opened.
int qzi_probe(std::string_view name, uint32_t, const bd_plug_table*) {
    if (url_has_query(name, "wcache")) return 0;
    return bd_local_path_has_ext(name, ".qzi") ? 0 : 1;
}

// Returns the name without the given query items. The string is padded to URL_BUF_SIZE to serve as
// the buffer the URL function edits, then cut back to its first NUL, or the padding would stay
// part of the name.
std::string without(std::string name, std::initializer_list<const char*> keys) {
    name.resize(URL_BUF_SIZE, '\0');
    for (const char* k : keys) (void)url_del_query(name, k);
    name.resize(std::strlen(name.c_str()));
    return name;
}

// ${NAME} references replaced by the environment's values (unset: empty).
std::string expand_env(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        // `end` is the closing brace, or npos when no reference starts here, and then the
        // character is copied as it is. In "a${X}b" the reference starts at 1 and ends at 4, the
        // variable is X and the scan goes on at 5. "$X" and an unclosed "${X" stay as written, and
        // inserted values are not expanded again.
        size_t end = s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{' ? s.find('}', i + 2) : std::string::npos;
        if (end == std::string::npos) {
            out += s[i++];
            continue;
        }
        const char* v = std::getenv(s.substr(i + 2, end - i - 2).c_str());
        if (v != nullptr) out += v;
        i = end + 1;
    }
    return out;
}

int64_t base_pread(void* ctx, void* buf, size_t len, int64_t off, vperror* errp) {
    dev* d = static_cast<dev*>(ctx);
    int64_t n = bd_pread(d, buf, len, off);
    // The failure is recorded in the base device, so it is copied to the record the cache passed
    // in.
    if (n < 0) vperror_copy(errp, &d->err);
    return n;
}

std::unique_ptr<bdrv_handle> qzi_open(const char* name, uint32_t flags, const bd_open_opts& opts, vperror* errp,
                                      const char* given) {
    if (open_depth >= kMaxDepth) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "cached images nested deeper than %d", kMaxDepth);
        return nullptr;
    }
    // Raised after the refusal above, which returns before the guard exists; from here the guard
    // lowers it again on every way out.
    ++open_depth;
    struct depth_guard {
        ~depth_guard() { --open_depth; }
    } guard;

    const std::string given_name = given != nullptr ? given : name;
    std::string base_name, cache_name, project_dir, crc_source;
    bool wrapped = url_has_query(name, "wcache");
    if (wrapped) {
        char v[URL_PART_SIZE];
        (void)url_get_query_str(name, "wcache", "", v);
        cache_name = v;
        base_name = without(name, {"wcache", "wcache_read", "wcache_max_size"});
        // More items are dropped here than from the base's name, so names that differ only in
        // these notes give the same text for the default cache name and find the same cache.
        crc_source = without(given_name, {"wcache", "wcache_read", "wcache_max_size", "fsize", "sector_size",
                                          "acquiry_soft_ver"});
    } else {
        char path[URL_PART_SIZE];
        if (url_get_path(name, path) != 0 || path[0] == '\0') {
            VPERROR_SET(errp, QZ_ERR_PARAM, "Invalid parameter.");
            return nullptr;
        }
        qzi_project proj;
        if (qzi_project_load(path, &proj, errp) != 0) return nullptr;
        project_dir = std::filesystem::path(path).parent_path().string();
        cache_name = proj.cache_file;
        crc_source = proj.raw_file;
        LOGV(kTag, "raw_file=[%s] param=[%s]\n", proj.raw_file.c_str(), std::strchr(name, '?') ? std::strchr(name, '?') + 1 : "");
        base_name = proj.raw_file;
        if (url_get_type(base_name) == URL_TYPE_FILE && !base_name.empty() && base_name[0] != '/' &&
            base_name.rfind("file://", 0) != 0)
            base_name = (std::filesystem::path(project_dir) / base_name).string();
        // Query items given on the project's own name are passed on to the base, after the path is
        // joined so that they end up at the end.
        if (const char* q = std::strchr(name, '?'); q != nullptr) {
            base_name.resize(URL_BUF_SIZE, '\0');
            (void)url_append_query(base_name, q + 1);
            base_name.resize(std::strlen(base_name.c_str()));
        }
    }
    // Done for both branches, because a project's raw_file or the items just appended may carry
    // wcache too, and qzi_probe would then claim the base again.
    base_name = without(base_name, {"flags", "sector_off", "vol_idx", "wcache", "wcache_read", "wcache_max_size"});
    LOGV(kTag, "url=[%s]\n", base_name.c_str());
    // The caller's low six flag bits are replaced by read-only and probe; the higher bits reach
    // the base unchanged.
    const uint32_t base_flags = (flags & ~0x3Fu) | BD_O_RDONLY | BD_O_PROBE;
    std::unique_ptr<qzi_handle> h(new (std::nothrow) qzi_handle);
    if (h == nullptr) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    // The base is read: only the stop word and the proxy apply to it.
    bd_open_opts base_opts;
    base_opts.stop = opts.stop;
    base_opts.proxy = opts.proxy;
    base_opts.proxy_url = opts.proxy_url;
    h->base.reset(bd_open_ex(base_name.c_str(), base_flags, base_opts, errp));
    if (h->base == nullptr) {
        LOGE(kTag, "bd_open2s url=%s oflag=0x%x error: %s\n", base_name.c_str(), base_flags, vperror_text(errp));
        return nullptr;
    }
    qzi_base base;
    base.size = bd_size(h->base.get());
    base.sector_size = h->base->sector_size;
    base.pread = base_pread;
    base.ctx = h->base.get();
    if (base.size < 0) {
        vperror_copy(errp, &h->base->err);
        return nullptr;
    }

    fcache_params p;
    p.read_caching = url_get_query_int(name, "wcache_read", 0) != 0;
    p.read_cache_limit = url_get_query_size(name, "wcache_max_size", 0);
    const bool wants_write = (flags & (BD_O_WRONLY | BD_O_RDWR)) != 0;
    // Read caching writes blocks of the base into the cache even when the
    // device itself is only read.
    p.writable = wants_write || p.read_caching;
    // The name "memory" skips this whole block: no cache path is set and no project file is
    // written.
    if (cache_name != "memory") {
        // An empty name asks the layer for a default one derived from crc_source; the call needs
        // no open device.
        if (cache_name.empty()) {
            char buf[64];
            bd_cache_name_args a{crc_source.c_str(), buf, sizeof buf};
            if (bd_ioctl(nullptr, BLOCK_CACHE_NAME, &a, sizeof a) != 0) {
                VPERROR_SET(errp, QZ_ERR_PARAM, "Invalid parameter.");
                return nullptr;
            }
            LOGV(kTag, "cache_file= use default\n");
            cache_name = buf;
        }
        // Expanded before the absolute test, since "${DIR}/a" becomes absolute only once DIR is
        // replaced by, say, /tmp.
        std::string cache_path = expand_env(cache_name);
        if (cache_path.rfind("file://", 0) == 0) cache_path.erase(0, 7);
        if (!std::filesystem::path(cache_path).is_absolute()) {
            std::string dir = project_dir;
            if (wrapped) {
                // Without QZ_CACHE a relative cache lies in the current directory.
                const char* env = std::getenv("QZ_CACHE");
                dir = env != nullptr ? env : "";
                LOGV(kTag, "t_path=[%s]\n", dir.c_str());
            }
            if (!dir.empty()) cache_path = (std::filesystem::path(dir) / cache_path).string();
        }
        p.cache_path = cache_path;
        // Leaves a project beside the cache, so that the pair can be opened again by the .qzi name
        // alone. A project opened directly already has one, and a read-only open writes none.
        if (wrapped && p.writable) {
            std::string proj_path = cache_path;
            size_t slash = proj_path.find_last_of('/');
            size_t dot = proj_path.find_last_of('.');
            // Only a dot after the last slash starts an extension: /c/a.cache gives /c/a.qzi,
            // while /c.d/disk gives /c.d/disk.qzi.
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) proj_path.resize(dot);
            proj_path += ".qzi";
            // The copy engine's notes for image writers (fsize, ...) describe
            // the job, not the base.
            qzi_project proj{without(given_name, {"flags", "wcache", "wcache_read", "wcache_max_size", "fsize",
                                                  "sector_size", "acquiry_soft_ver"}),
                             cache_path};
            // A relative raw_file is read relative to the project's
            // directory; the name was relative to the current one.
            if (url_get_type(proj.raw_file) == URL_TYPE_FILE && !proj.raw_file.empty() && proj.raw_file[0] != '/' &&
                proj.raw_file.find("://") == std::string::npos)
                proj.raw_file = std::filesystem::absolute(proj.raw_file).string();
            // Failures to create the directory or write the project are ignored; whether the open
            // succeeds is left to fcache_open.
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(cache_path).parent_path(), ec);
            vperror ignored;
            (void)qzi_project_write(proj_path, proj, &ignored);
        }
        LOGV(kTag, "cache_file_real=[%s]\n", cache_path.c_str());
    }
    h->cache = fcache_open(p, base, errp);
    if (h->cache == nullptr) return nullptr;
    return h;
}

int qzi_close(std::unique_ptr<bdrv_handle> h) {
    // Taking the pointer out of the handle keeps the destructor from closing the cache a second
    // time. The base is closed even when closing the cache failed, and either failure shows in the
    // result.
    int rc = fcache_close(std::exchange(qh(h.get())->cache, nullptr));
    if (bd_close(qh(h.get())->base.release()) != 0) rc = -1;
    return rc;
}

int64_t qzi_size(bdrv_handle* h) { return bd_size(qh(h)->base.get()); }
int32_t qzi_sector_size(bdrv_handle* h) { return qh(h)->base->sector_size; }
// len must not be negative, as the cast to size_t would turn it into a huge count.
int32_t qzi_read(bdrv_handle* h, void* buf, int32_t len, int64_t off) {
    return static_cast<int32_t>(fcache_pread(qh(h)->cache, buf, static_cast<size_t>(len), off));
}
int32_t qzi_write(bdrv_handle* h, const void* buf, int32_t len, int64_t off) {
    return static_cast<int32_t>(fcache_pwrite(qh(h)->cache, buf, static_cast<size_t>(len), off));
}
int32_t qzi_sync(bdrv_handle* h) { return fcache_sync(qh(h)->cache); }

// Declared ahead because the table and bdrv_qzi each hold the other's address.
extern const bd_plug_table qzi_table;

constexpr drv make_qzi() {
    drv d = bd_plug_drv(BD_TYPE_QZI, &qzi_table, "qzi", qzi_probe);
    d.caps.probe_first = true;
    d.caps.memory_cache = true;
    d.caps.probe_order = 6;
    return d;
}

}  // namespace

const drv bdrv_qzi = make_qzi();

namespace {
const bd_plug_table qzi_table = {BD_PLUG_KIND, &bdrv_qzi, qzi_open, qzi_close, qzi_size, qzi_sector_size,
                                 nullptr,      qzi_read,  qzi_write, qzi_sync};
}  // namespace
