// Opening, transfers, offsets and the control calls the layer answers.

#include "libblock/block.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "libblock/block_drivers.h"
#include "libblock/block_jobs.h"
#include "libcrypt/cipher.h"
#include "libblock/block_part.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libpal/vfile/vfile.h"

namespace {

constexpr const char* kTag = BD_LOG_TAG;

// Devices end up with one of the sector sizes the rest of the system
// handles; anything else a driver or a parameter says becomes 512.
int32_t norm_sector_size(int32_t s) {
    return (s == 512 || s == 1024 || s == 2048 || s == 4096) ? s : 512;
}

// Step 1 of URL parsing, enough to tell whether the name is a URL: strips
// white space and surrounding quotes, turns "\" into "/".
bool looks_like_url(std::string_view name) {
    bool changed = true;
    while (changed && !name.empty()) {
        changed = false;
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.front() == '\r' ||
                                 name.front() == '\n')) {
            name.remove_prefix(1);
            changed = true;
        }
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r' ||
                                 name.back() == '\n')) {
            name.remove_suffix(1);
            changed = true;
        }
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
            name = name.substr(1, name.size() - 2);
            changed = true;
        }
    }
    std::string s(name);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s.find("://") != std::string::npos;
}

// A partition or a sector offset: the device is a part of a larger object.
bool is_window(const dev* d) { return d->vol_clip || d->vol_start != 0; }

// Relative offset -> absolute, once, for every path to a driver.
// -1 stays -1 for drivers with their own position.
int translate(dev* d, int64_t off, int64_t* abs) {
    if (off == -1) {
        *abs = d->drv_pos ? -1 : d->cur_off + d->vol_start;
        return 0;
    }
    if (off < -1) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "offset=%lld is not a position (>= 0, or -1 for the current one)",
                    static_cast<long long>(off));
        return -1;
    }
    if (off > INT64_MAX - d->vol_start) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "offset=%lld beyond the largest position", static_cast<long long>(off));
        return -1;
    }
    *abs = off + d->vol_start;
    return 0;
}

int check_buf(dev* d, const void* buf, size_t len) {
    if (len > static_cast<size_t>(INT64_MAX)) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "len=%zu too large", len);
        return -1;
    }
    if (buf == nullptr && len != 0) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
        return -1;
    }
    return 0;
}

// Smallest argument size of each code; the layer checks it once so that
// drivers can trust their argument.
size_t min_arg_size(int code) {
    switch (code) {
    case BLOCK_SET_OFFSET:
    case BLOCK_GET_OFFSET:
    case BLOCK_SET_SIZE:
    case BLOCK_GET_HASH_ALGO:
        return sizeof(int64_t);
    case BLOCK_GET_SECTOR_SIZE:
    case BLOCK_GET_SIZE_TYPE:
    case BLOCK_GET_PACK:
    case BLOCK_IS_FILE:
        return sizeof(int32_t);
    case BLOCK_GET_PACK_INFO:
    case BLOCK_SET_PACK_INFO:
        return sizeof(pack_info);
    case BLOCK_GET_VOL:
        return 2 * sizeof(int64_t);
    case BLOCK_CHAIN_READ:
    case BLOCK_CHAIN_WRITE:
        return sizeof(bd_chain_args);
    case BLOCK_PWRITEX:
        return sizeof(bd_pwritex_args);
    case BLOCK_PWRITEX_INIT:
        return sizeof(bd_pwritex_init_args);
    case BLOCK_GET_DRV_INFO:
        return sizeof(drv_info);
    case GET_DEV_INFO:
        return sizeof(dev_info);
    case BLOCK_GET_ERROR:
        return sizeof(vperror);
    case BLOCK_GET_NAME:
        return sizeof(const char*);
    case BLOCK_CACHE_NAME:
        return sizeof(bd_cache_name_args);
    default:
        return 0;  // no argument, or one only the driver knows
    }
}

// BLOCK_GET_DRV_INFO: the driver's record with what the layer knows better.
int drv_info_get(dev* d, drv_info* di) {
    *di = drv_info{};
    if (d->drv->bdrv_ioctl(d, d->handle.get(), BLOCK_GET_DRV_INFO, di, sizeof *di) < 0) return -1;
    di->desc[sizeof di->desc - 1] = '\0';
    di->sector_size = d->sector_size;
    di->pos = d->drv_pos ? bd_offset_2_rel(d, di->pos) : d->cur_off;
    di->size = d->vol_size != 0 ? d->vol_size : d->fsize;
    return 0;
}

void copy_text(char* dst, size_t size, std::string_view src) {
    size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

int dev_info_get(dev* d, dev_info* out) {
    drv_info di;
    if (drv_info_get(d, &di) != 0) return -1;
    *out = dev_info{};
    out->info_type = di.info_type;
    switch (di.info_type) {
    case DRV_INFO_DISK:
    case DRV_INFO_NOFILE:
        out->size_type = BLOCK_SIZE_FIXED;
        break;
    case DRV_INFO_REG:
        // A window into a file is a part of it: its size is the window's.
        out->size_type = is_window(d) ? BLOCK_SIZE_FIXED : BLOCK_SIZE_EXTENSIBLE;
        break;
    default:
        out->size_type = BLOCK_SIZE_UNLIMITED;
        break;
    }
    switch (out->size_type) {
    case BLOCK_SIZE_FIXED: out->size_type_name = "fixed size type"; break;
    case BLOCK_SIZE_EXTENSIBLE: out->size_type_name = "extensible size type"; break;
    case BLOCK_SIZE_UNLIMITED: out->size_type_name = "unlimited size type"; break;
    default: out->size_type_name = "error size type"; break;
    }
    out->sector_size = static_cast<uint32_t>(norm_sector_size(d->sector_size));
    out->vol_start = d->vol_start;
    out->size = di.size;
    out->pos = di.pos;
    constexpr std::string_view kSelf = "bd_type=";
    std::string_view desc(di.desc);
    bool named = desc.starts_with(kSelf);
    if (named) {
        copy_text(out->type_name, sizeof out->type_name, desc.substr(kSelf.size()));
    } else {
        const char* t = "file";
        switch (di.info_type) {
        case DRV_INFO_DEVICE: t = "dev"; break;
        case DRV_INFO_DISK: t = "disk"; break;
        case DRV_INFO_NOFILE: t = "bdev"; break;
        default: break;
        }
        copy_text(out->type_name, sizeof out->type_name, t);
    }
    if (!named && di.info_type != DRV_INFO_NOFILE) copy_text(out->desc, sizeof out->desc, desc);
    return 0;
}

uint32_t crc32_ieee(std::string_view s) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace

namespace {

// The device's sector cipher from the name's "alg" and "key" values. The key
// text never appears in a message (the cipher shows it as asterisks) and is
// wiped from the stack once the cipher has its schedules.
int open_cipher(dev& d, const char* alg, const char* name, vperror* errp) {
    if (d.drv->caps.no_cipher != nullptr) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "%s", d.drv->caps.no_cipher);
        return -1;
    }
    std::array<char, URL_PART_SIZE> key{};
    (void)url_get_query_str(name, "key", "", key);
    cipher_bs_ctx* c = cipher_bs_open_hex(alg, key.data(), errp);
    explicit_bzero(key.data(), key.size());
    if (c == nullptr) return -1;
    d.cipher = bd_service_ptr<cipher_bs_ctx>(c, cipher_bs_close);
    return 0;
}

// A partition window ends where the partition ends: reads stop there and
// writes may not run into the next partition. Shortens len; false when
// nothing of the transfer lies inside the window.
bool clip_to_window(dev* d, int64_t abs, size_t& len) {
    if (!d->vol_clip || abs < 0) return true;
    int64_t end = d->vol_start + d->vol_size;
    if (abs >= end) return false;
    len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), end - abs));
    return true;
}

// Encrypted transfers must cover whole sectors at sector-aligned absolute
// offsets; checked before any data is touched.
int cipher_check(dev* d, size_t len, int64_t abs) {
    if (!d->cipher) return 0;
    return cipher_bs_check(len, abs, &d->err) == 0 ? 0 : -1;
}

}  // namespace

// ---- Query values ------------------------------------------------------------

int bd_query_ll(const char* name, const char* key, int64_t def, int64_t* out, vperror* errp) {
    std::array<char, URL_PART_SIZE> v{};
    *out = def;
    if (url_get_query_str(name, key, "", v) != 0 || v[0] == '\0') return 0;
    std::string_view s(v.data());
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "%s=[%s] is not a whole number in range", key, v.data());
        return -1;
    }
    *out = n;
    return 0;
}

// ---- Opening and closing --------------------------------------------------------

dev* bd_open2s(const char* name, uint32_t flags, std::atomic<int32_t>* stop, vperror* errp) {
    bd_open_opts opts;
    opts.stop = stop;
    return bd_open_ex(name, flags, opts, errp);
}

namespace {

// What the layer itself takes from a name's query.
struct layer_query {
    uint32_t flags = 0;        // the caller's, with the name's flags=
    int32_t sector_size = 512;
    int32_t vol_idx = 0;       // 0 the whole object, else the 1-based partition
    int64_t sector_off = 0;    // the window's start, in sectors
    std::array<char, URL_PART_SIZE> alg{};  // the sector cipher, empty for none
};

// Steps 3, 4: flags=, sector_size=, vol_idx=, sector_off= and alg= of the
// expanded name; a failure is recorded in errp.
qz_status read_layer_query(const char* exp, uint32_t flags, const bd_open_opts& opts, layer_query* q, vperror* errp) {
    (void)url_get_query_str(exp, "alg", "", q->alg);
    std::array<char, URL_PART_SIZE> v{};
    if (url_get_query_str(exp, "flags", "", v) == 0 && v[0] != '\0') {
        const uint32_t query = os_sflag2pf(v.data());
        // A name marked read-only protects its object: a caller that wants
        // to write is refused here, before a truncating open could empty it.
        if ((query & BD_O_RDONLY) != 0 && (flags & (BD_O_WRONLY | BD_O_RDWR)) != 0) {
            return QZ_FAIL(errp, QZ_ERR_PARAM, "the name says flags=%s: it cannot be opened for writing", v.data());
        }
        flags |= query;
    }
    int64_t n = 0;
    if (bd_query_ll(exp, "sector_size", opts.sector_size, &n, errp) != 0) return qz_status::recorded(*errp);
    // Out-of-range sizes become 512 like any other odd size (step 7).
    q->sector_size = (n < 0 || n > INT32_MAX) ? 512 : static_cast<int32_t>(n);
    if (bd_query_ll(exp, "vol_idx", 0, &n, errp) != 0) return qz_status::recorded(*errp);
    if (n < 0 || n > INT32_MAX)
        return QZ_FAIL(errp, QZ_ERR_PARAM, "vol_idx=%lld out of range (0 for the whole object, else 1-based)",
                       static_cast<long long>(n));
    q->vol_idx = static_cast<int32_t>(n);
    if (bd_query_ll(exp, "sector_off", 0, &q->sector_off, errp) != 0) return qz_status::recorded(*errp);
    if (q->sector_off < 0)
        return QZ_FAIL(errp, QZ_ERR_PARAM, "sector_off=%lld is negative", static_cast<long long>(q->sector_off));
    // A window is a part of a larger object: truncating at open would
    // destroy everything around it (the other partitions of a disk).
    if (q->vol_idx != 0 || q->sector_off != 0) flags &= ~BD_O_TRUNC;
    q->flags = flags;
    return {};
}

// Step 5: the driver. The caller's flags decide probing, not the query's.
const drv* choose_driver(const char* exp, uint32_t flags, uint32_t caller_flags, vperror* errp) {
    const drv* chosen = (flags & BD_O_PROBE) != 0 || looks_like_url(exp) ? bd_probe_drv(exp, caller_flags)
                                                                          : bd_find_drv(BD_TYPE_FILE);
    if (chosen == nullptr) {
        // A scheme whose driver is not built (or did not register) names
        // nothing here; its path part must not be taken for a local file.
        std::array<char, URL_PART_SIZE> scheme{};
        (void)url_get_protocol(exp, scheme);
        VPERROR_SET(errp, QZ_ERR_NOT_SUPPORTED, "no driver for scheme %s", scheme.data());
    }
    return chosen;
}

// Steps 7 to 11 on a device the driver has opened: the sector size every
// caller may rely on, the partition and the window, and the position at
// the window's first byte (relative 0). A failure is recorded in raw->err.
qz_status place_window(dev* raw, const layer_query& q) {
    raw->sector_size = norm_sector_size(raw->sector_size);
    LOGD(kTag, "fsize=%lld sector_size=%d\n", static_cast<long long>(raw->fsize), raw->sector_size);

    // The partition: its table is read from the whole object through this
    // very device, before any window (sector_off counts from the partition's
    // start).
    libpart_vol part{};
    if (q.vol_idx != 0) {
        std::array<char, LIBPART_MSG_SIZE> m{};
        libpart_list list;
        if (bd_part_scan(raw, &list, m) != 0 || libpart_vol_of(list, q.vol_idx, &part, m) != 0) {
            LOGE(kTag, "libpart_get_vol vol_idx=%d error: %s\n", q.vol_idx, m.data());
            return QZ_FAIL(&raw->err, QZ_ERR_PARAM, "%s", m.data());
        }
    }

    // The window given in sectors.
    LOGD(kTag, "sector_offset=%lld\n", static_cast<long long>(q.sector_off));
    if (q.sector_off > INT64_MAX / raw->sector_size) {
        return QZ_FAIL(&raw->err, QZ_ERR_PARAM, "sector_off=%lld is beyond any object",
                       static_cast<long long>(q.sector_off));
    }
    const int64_t win = q.sector_off * raw->sector_size;
    if (win != 0 && win >= raw->fsize) {
        return QZ_FAIL(&raw->err, QZ_ERR_PARAM, "dev_offset=%llu >= %llu", static_cast<unsigned long long>(win),
                       static_cast<unsigned long long>(raw->fsize));
    }

    // A fresh open already stands at 0; pipes and terminals cannot seek.
    if (win != 0 && bd_set_offset(raw, win) != 0) return qz_status::recorded(raw->err);
    raw->vol_start = win;
    // Without a window the size is the object's own, which writes and
    // BLOCK_SET_SIZE change after the open: 0 ("not limited") lets bd_size
    // ask the driver. A window keeps the size it had at the open.
    raw->vol_size = win != 0 ? raw->fsize - win : 0;
    if (q.vol_idx != 0) {
        // A partition: the window starts at the partition and never reaches
        // past it or past the object. sector_off moves the start inside the
        // partition; the end stays the partition's end.
        raw->vol_start = part.start + win;
        raw->vol_size = raw->vol_start >= raw->fsize || win >= part.size
                            ? 0
                            : std::min(raw->fsize - raw->vol_start, part.size - win);
        if (raw->vol_size == 0) {
            return QZ_FAIL(&raw->err, QZ_ERR_OUT_OF_RANGE, "volume size error [start=%llu size=%llu]",
                           static_cast<unsigned long long>(raw->vol_start), 0ULL);
        }
        raw->vol_clip = true;
        LOGD(kTag, "1_vol_start=%lld vol_size=%lld\n", static_cast<long long>(raw->vol_start),
             static_cast<long long>(raw->vol_size));
        if (bd_set_offset(raw, 0) != 0) return qz_status::recorded(raw->err);
    }
    raw->cur_off = 0;
    return {};
}

}  // namespace

dev* bd_open_ex(const char* name, uint32_t flags, const bd_open_opts& opts, vperror* errp) {
    vperror scratch;
    if (errp == nullptr) errp = &scratch;
    if (name == nullptr || name[0] == '\0') {
        VPERROR_SET(errp, QZ_ERR_PARAM, "empty device name");
        return nullptr;
    }
    size_t name_len = std::strlen(name);
    if (name_len >= URL_BUF_SIZE) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "device name of %zu bytes is too long (at most %zu)", name_len,
                    URL_BUF_SIZE - 1);
        return nullptr;
    }
    (void)bd_init();

    std::vector<char> exp;
    std::unique_ptr<dev> d;
    try {
        exp.assign(URL_BUF_SIZE, '\0');
        d = std::make_unique<dev>();
        d->name = name;
    } catch (const std::bad_alloc&) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    std::memcpy(exp.data(), name, name_len);

    // 1, 2: saved sessions and time-outs.
    if (bd_expand_name(exp, errp) != 0) return nullptr;
    std::array<char, URL_BUF_SIZE> shown{};
    if (url_get_type(exp.data()) == URL_TYPE_NAME) {
        // Without the client settings a "///session/path" name would reach
        // the file driver as a local path: refuse it instead.
        VPERROR_SET(errp, QZ_ERR_PARAM, "saved session name [%s] cannot be expanded (no client settings)",
                    url_mask_secrets(exp.data(), shown));
        return nullptr;
    }
    if (bd_add_timeouts(exp, errp) != 0) return nullptr;

    // 3, 4, 5: the layer's own query parameters, the driver and the cipher.
    // The probe sees what the caller asked for: a ".vmdk" opened for writing
    // must reach the writer even when the name's flags= or a window change
    // the flags the driver opens with.
    layer_query q;
    if (read_layer_query(exp.data(), flags, opts, &q, errp).failed()) return nullptr;
    d->sector_size = q.sector_size;
    const drv* chosen = choose_driver(exp.data(), q.flags, flags, errp);
    if (chosen == nullptr) return nullptr;
    d->drv = chosen;
    if (q.alg[0] != '\0' && open_cipher(*d, q.alg.data(), exp.data(), errp) != 0) return nullptr;

    // 6: the driver's open.
    bd_ctx ctx;
    ctx.opts = opts;
    ctx.flags = q.flags;
    ctx.vol_idx = q.vol_idx;
    ctx.d = d.get();
    ctx.user_data = chosen->user_data;
    ctx.name = name;
    d->handle = chosen->bdrv_open(exp.data(), ctx);
    if (d->handle == nullptr) {
        if (d->err.code == 0) VPERROR_SET(&d->err, QZ_ERR_FAIL, "driver [%s] failed to open the name", chosen->name);
        vperror_copy(errp, &d->err);
        return nullptr;
    }

    // From here on the driver holds resources: failures go through bd_close.
    dev* raw = d.release();
    if (place_window(raw, q).failed()) {
        vperror_copy(errp, &raw->err);
        (void)bd_close(raw);
        return nullptr;
    }
    LOGD(kTag, "open [%s] flag=0x%x vol_idx=%d vol_start=%lld vol_size=%lld drv_type=[%s]\n",
         url_mask_secrets(exp.data(), shown), q.flags, q.vol_idx, static_cast<long long>(raw->vol_start),
         static_cast<long long>(raw->vol_size), chosen->name);
    return raw;
}

dev* bd_open(const char* name, uint32_t flags, std::atomic<int32_t>* stop, std::span<char> msg) {
    vperror err;
    dev* d = bd_open2s(name, flags, stop, &err);
    if (d == nullptr && !msg.empty()) copy_text(msg.data(), msg.size(), vperror_text(&err));
    return d;
}

int bd_close(dev* d) {
    if (d == nullptr) return 0;
    std::unique_ptr<dev> owned(d);
    // Services first, in this order: they may still use the driver.
    owned->hash_job.reset();
    owned->bcount_job.reset();
    owned->cipher.reset();
    owned->pwx.reset();
    int rc = 0;
    if (owned->handle != nullptr) rc = owned->drv->bdrv_close(std::move(owned->handle));
    return rc;
}

// ---- Transfers ---------------------------------------------------------------

int64_t bd_pread(dev* d, void* buf, size_t len, int64_t off) {
    if (d == nullptr) return -1;
    int64_t abs = 0;
    if (check_buf(d, buf, len) != 0 || translate(d, off, &abs) != 0 || cipher_check(d, len, abs) != 0) return -1;
    if (!clip_to_window(d, abs, len)) return 0;
    int64_t n = d->drv->bdrv_read(d, d->handle.get(), abs, buf, len);
    if (n > 0 && d->cipher && cipher_bs_decrypt(d->cipher.get(), abs, buf, static_cast<size_t>(n)) != 0) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "decrypt offset=%lld failed", static_cast<long long>(abs));
        return -1;
    }
    if (n > 0 && off == -1 && !d->drv_pos) d->cur_off += n;
    return n;
}

int64_t bd_pwrite(dev* d, void* buf, size_t len, int64_t off) {
    if (d == nullptr) return -1;
    if (d->drv->bdrv_write == nullptr) {
        VPERROR_SET(&d->err, QZ_ERR_NOT_IMPLEMENTED, "The request function is not implemented.");
        return -1;
    }
    int64_t abs = 0;
    if (check_buf(d, buf, len) != 0 || translate(d, off, &abs) != 0 || cipher_check(d, len, abs) != 0) return -1;
    if (!clip_to_window(d, abs, len)) {
        VPERROR_SET(&d->err, QZ_ERR_DISK_FULL, "offset=%lld is past the end of the volume (%lld bytes)",
                    static_cast<long long>(abs - d->vol_start), static_cast<long long>(d->vol_size));
        return -1;
    }
    // The caller's buffer holds ciphertext afterwards.
    if (d->cipher && len > 0 && cipher_bs_encrypt(d->cipher.get(), abs, buf, len) != 0) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "encrypt offset=%lld failed", static_cast<long long>(abs));
        return -1;
    }
    int64_t n = d->drv->bdrv_write(d, d->handle.get(), abs, buf, len);
    if (n > 0 && off == -1 && !d->drv_pos) d->cur_off += n;
    return n;
}

int64_t bd_preadz(dev* d, void* buf, size_t len, int32_t* zlen, int64_t off) {
    if (d == nullptr) return -1;
    if (!d->readz_on) return bd_pread(d, buf, len, off);
    if (d->drv->bdrv_readz == nullptr) {
        LOGE(kTag, "expr[%s]: assert failed\n", "dev->drv->bdrv_readz!=NULL");
        VPERROR_SET(&d->err, QZ_ERR_NOT_IMPLEMENTED, "The request function is not implemented.");
        return -1;
    }
    int64_t abs = 0;
    if (check_buf(d, buf, len) != 0 || translate(d, off, &abs) != 0) return -1;
    int64_t n = d->drv->bdrv_readz(d, d->handle.get(), abs, buf, len, zlen);
    if (n > 0 && off == -1 && !d->drv_pos) d->cur_off += n;
    return n;
}

int64_t bd_pwritez(dev* d, void* buf, size_t len, const int32_t* zlen, int64_t off) {
    if (d == nullptr) return -1;
    if (d->drv->bdrv_write == nullptr) {
        VPERROR_SET(&d->err, QZ_ERR_NOT_IMPLEMENTED, "The request function is not implemented.");
        return -1;
    }
    if (!d->writez_on) return bd_pwrite(d, buf, len, off);
    if (d->drv->bdrv_writez == nullptr) {
        LOGE(kTag, "expr[%s]: assert failed\n", "dev->drv->bdrv_writez!=NULL");
        VPERROR_SET(&d->err, QZ_ERR_NOT_IMPLEMENTED, "The request function is not implemented.");
        return -1;
    }
    int64_t abs = 0;
    if (check_buf(d, buf, len) != 0 || translate(d, off, &abs) != 0) return -1;
    int64_t n = d->drv->bdrv_writez(d, d->handle.get(), abs, buf, len, zlen);
    if (n > 0 && off == -1 && !d->drv_pos) d->cur_off += n;
    return n;
}

int64_t bd_chain_read(dev* d, const void* req, uint64_t req_len, void* res, uint64_t res_size) {
    bd_chain_args a{req, req_len, res, res_size};
    return bd_ioctl(d, BLOCK_CHAIN_READ, &a, sizeof a);
}

int64_t bd_chain_write(dev* d, const void* req, uint64_t req_len, void* res, uint64_t res_size) {
    bd_chain_args a{req, req_len, res, res_size};
    return bd_ioctl(d, BLOCK_CHAIN_WRITE, &a, sizeof a);
}

// ---- Positions, sizes, information ----------------------------------------------

int bd_set_offset(dev* d, int64_t off) {
    if (d == nullptr) return -1;
    if (off < 0) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
        return -1;
    }
    int64_t abs = 0;
    if (translate(d, off, &abs) != 0) return -1;
    if (d->drv_pos && d->drv->bdrv_ioctl(d, d->handle.get(), BLOCK_SET_OFFSET, &abs, sizeof abs) < 0) return -1;
    d->cur_off = off;
    return 0;
}

int64_t bd_offset_2_rel(const dev* d, int64_t abs_off) {
    if (abs_off == -1) return 0;
    if (abs_off < d->vol_start) {
        LOGE(kTag, "expr[%s]: assert failed\n", "offset>=dev->vol_start");
        return 0;
    }
    return abs_off - d->vol_start;
}

int64_t bd_size(dev* d) {
    if (d == nullptr) return -1;
    if (d->vol_size != 0) return d->vol_size;
    return d->drv->bdrv_size(d, d->handle.get());
}

int bd_set_size(dev* d, int64_t size) { return bd_ioctl(d, BLOCK_SET_SIZE, &size, sizeof size); }

int bd_flush(dev* d) { return bd_ioctl(d, BLOCK_FLUSH, nullptr, 0); }

bool bd_is_file(dev* d) {
    int32_t v = 0;
    return bd_ioctl(d, BLOCK_IS_FILE, &v, sizeof v) == 0 && v != 0;
}

int bd_info(dev* d, dev_info* info) { return bd_ioctl(d, GET_DEV_INFO, info, sizeof *info); }

int bd_get_pack_info(dev* d, pack_info* info) { return bd_ioctl(d, BLOCK_GET_PACK_INFO, info, sizeof *info); }

int bd_set_pack_info(dev* d, const pack_info& info) {
    pack_info copy = info;
    return bd_ioctl(d, BLOCK_SET_PACK_INFO, &copy, sizeof copy);
}

int bd_truncate_written(dev* d) { return bd_ioctl(d, BLOCK_TRUNCATE_WRITTEN, nullptr, 0); }

int bd_hash_algos(dev* d, uint64_t* algos) { return bd_ioctl(d, BLOCK_GET_HASH_ALGO, algos, sizeof *algos); }

bool bd_data_goes_with_close(const dev* d) {
    if (d == nullptr || d->drv == nullptr) return false;
    if (d->drv->caps.in_memory) return true;
    if (!d->drv->caps.memory_cache || !url_has_query(d->name, "wcache")) return false;
    char cache[URL_PART_SIZE];
    return url_get_query_str(d->name, "wcache", "", cache) == 0 && std::string_view(cache) == "memory";
}

int bd_last_errno(const dev* d) { return d != nullptr ? d->err.code : -4; }

const char* bd_last_error(const dev* d) { return d != nullptr ? vperror_text(&d->err) : verr2str(-4); }

const char* bd_dev_drv_name(const dev* d) { return d != nullptr && d->drv != nullptr ? d->drv->name : "unkown"; }

int bd_ioctl(dev* d, int code, void* arg, size_t len) {
    size_t need = min_arg_size(code);
    if (need != 0 && (arg == nullptr || len < need)) {
        if (d != nullptr)
            VPERROR_SET(&d->err, QZ_ERR_PARAM, "control code %d needs an argument of %zu bytes (got %zu)", code, need,
                        arg == nullptr ? size_t{0} : len);
        return -1;
    }
    if (code == BLOCK_CACHE_NAME) {  // needs no device
        auto* a = static_cast<bd_cache_name_args*>(arg);
        if (a->name == nullptr || a->buf == nullptr || a->size == 0) {
            if (d != nullptr) VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
            return -1;
        }
        int n = std::snprintf(a->buf, a->size, "%x.cache", crc32_ieee(a->name));
        return (n < 0 || static_cast<size_t>(n) >= a->size) ? -1 : 0;
    }
    if (d == nullptr) return -1;

    // The remote driver does these on the server.
    if (d->drv->caps.remote_jobs && code >= BLOCK_IS_FILE && code <= BLOCK_GET_HASH_ALGO) {
        if (code == BLOCK_PWRITEX) {
            auto a = *static_cast<bd_pwritex_args*>(arg);
            if (a.off == -1) {
                VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
                return -1;
            }
            if (translate(d, a.off, &a.off) != 0) return -1;
            return d->drv->bdrv_ioctl(d, d->handle.get(), code, &a, sizeof a);
        }
        return d->drv->bdrv_ioctl(d, d->handle.get(), code, arg, len);
    }

    // A window never changes the size of the object around it: cutting or
    // extending would destroy or shift what lies outside the window (the
    // other partitions of a disk). Its own size is fixed.
    if (is_window(d) && code == BLOCK_TRUNCATE_WRITTEN) return 0;
    if (is_window(d) && code == BLOCK_SET_SIZE) {
        const int64_t want = *static_cast<int64_t*>(arg);
        if (want == d->vol_size) return 0;
        VPERROR_SET(
            &d->err, QZ_ERR_NOT_SUPPORTED, "a volume window keeps its size (%lld bytes at %lld); cannot set it to %lld",
            static_cast<long long>(d->vol_size), static_cast<long long>(d->vol_start), static_cast<long long>(want));
        return -1;
    }

    switch (code) {
    case BLOCK_SET_OFFSET:
        return bd_set_offset(d, *static_cast<int64_t*>(arg));
    case BLOCK_GET_OFFSET:
    case BLOCK_GET_SIZE_TYPE: {
        dev_info di;
        if (dev_info_get(d, &di) != 0) return -1;
        if (code == BLOCK_GET_OFFSET)
            *static_cast<int64_t*>(arg) = di.pos;
        else
            *static_cast<int32_t*>(arg) = static_cast<int32_t>(di.size_type);
        return 0;
    }
    case BLOCK_GET_SECTOR_SIZE:
        *static_cast<int32_t*>(arg) = norm_sector_size(d->sector_size);
        return 0;
    case BLOCK_GET_VOL:
        static_cast<int64_t*>(arg)[0] = d->vol_start;
        static_cast<int64_t*>(arg)[1] = d->vol_size;
        return 0;
    case BLOCK_IS_FILE:
        *static_cast<int32_t*>(arg) = d->drv->caps.local_file ? 1 : 0;
        return 0;
    case BLOCK_PWRITEX:
        return bd_pwx_exec_local(d, *static_cast<bd_pwritex_args*>(arg));
    case BLOCK_PWRITEX_INIT:
        return bd_pwx_init_local(d, *static_cast<bd_pwritex_init_args*>(arg));
    case BLOCK_GET_HASH_ALGO:
        // Local engines hash every algorithm; the test device may say
        // otherwise.
        if (d->drv->caps.own_hash_algos) return d->drv->bdrv_ioctl(d, d->handle.get(), code, arg, len);
        *static_cast<uint64_t*>(arg) = BD_HASH_ALGO_ALL;
        return 0;
    case BLOCK_GET_DRV_INFO:
        return drv_info_get(d, static_cast<drv_info*>(arg));
    case GET_DEV_INFO:
        return dev_info_get(d, static_cast<dev_info*>(arg));
    case BLOCK_GET_ERROR:
        vperror_copy(static_cast<vperror*>(arg), &d->err);
        return 0;
    case BLOCK_GET_NAME:
        *static_cast<const char**>(arg) = d->name.c_str();
        return 0;
    default:
        return d->drv->bdrv_ioctl(d, d->handle.get(), code, arg, len);
    }
}
