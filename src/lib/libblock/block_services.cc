// Services the layer offers on top of every driver: byte-range reads through
// whole sectors, the compressed pass-through decision, and the control calls
// image drivers share.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "libblock/block.h"
#include "libblock/block_drivers.h"
#include "libpal/string/url.h"

namespace {

// BLOCK_GET_PACK: the compressor a device can pass blocks through, 0 for
// none, -1 when the device cannot say.
int32_t pack_of(dev* d) {
    int32_t p = 0;
    return bd_ioctl(d, BLOCK_GET_PACK, &p, sizeof p) == 0 ? p : -1;
}

bool compressed(const dev* d) { return d->drv->caps.compressed; }

// A window may start at offset 0, so the start alone does not tell; vol_clip catches that case.
bool is_window(const dev* d) { return d->vol_clip || d->vol_start != 0; }

int get_info(dev* d, pack_info* pi) { return bd_ioctl(d, BLOCK_GET_PACK_INFO, pi, sizeof *pi); }
int set_info(dev* d, pack_info* pi) { return bd_ioctl(d, BLOCK_SET_PACK_INFO, pi, sizeof *pi); }

}  // namespace

bool bd_local_path_has_ext(std::string_view name, std::string_view ext) {
    if (url_get_type(name) != URL_TYPE_FILE) return false;
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0) return false;
    const std::string_view p(path);
    // The length test comes first so that the start of the compared tail lies inside the path: for
    // ".vdi" the path "a.VDI" matches on its last four characters, while "vdi" is too short.
    return p.size() >= ext.size() &&
           std::equal(ext.begin(), ext.end(), p.end() - static_cast<ptrdiff_t>(ext.size()), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string bd_name_with_opts(const char* name, const bd_open_opts& o) {
    std::string out(name);
    if (out.size() >= URL_BUF_SIZE) return {};
    // The URL functions edit in place, so the string is widened to a full name buffer; the length
    // test above leaves room for at least one terminator.
    out.resize(URL_BUF_SIZE, '\0');
    std::span<char> buf(out.data(), out.size());
    bool ok = true;
    // A failed set is only noted in ok, and the whole result is dropped at the end, so no name
    // with half of its settings gets out.
    auto set = [&](const char* key, std::string_view value, bool escape) {
        if (!value.empty() && url_set_query(buf, key, value, escape, URL_QUERY_SET_NOT_EXIST) != 0) ok = false;
    };
    if (o.image_size > 0) set("fsize", std::to_string(o.image_size), false);
    if (o.sector_size > 0) set("sector_size", std::to_string(o.sector_size), false);
    set("acquiry_soft_ver", o.software, true);
    // One proxy per name: the name's own choice, else the opener's.
    if (!url_has_query(name, "proxy") && !url_has_query(name, "proxy_url")) {
        // With both given by the opener, proxy wins and proxy_url is not added.
        if (!o.proxy.empty())
            set("proxy", o.proxy, true);
        else if (!o.proxy_url.empty() && url_set_query_b64(buf, "proxy_url", o.proxy_url) != 0)
            ok = false;
    }
    if (!ok) return {};
    // Cuts off the zero padding, which would otherwise count as part of the string.
    out.resize(std::strlen(out.c_str()));
    return out;
}

int bd_image_ioctl(dev* d, int code, void* arg, uint32_t info_type, const char* type_name) {
    switch (code) {
    // No compressor is a successful answer of 0, which pack_of keeps apart from its -1 for a
    // failed call.
    case BLOCK_GET_PACK:
        *static_cast<int32_t*>(arg) = 0;
        return 0;
    case BLOCK_GET_DRV_INFO: {
        auto* di = static_cast<drv_info*>(arg);
        *di = drv_info{};
        di->info_type = info_type;
        di->size = d->fsize;
        di->sector_size = d->sector_size;
        std::snprintf(di->desc, sizeof di->desc, "bd_type=%s", type_name);
        return 0;
    }
    default:
        VPERROR_SET(&d->err, QZ_ERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
}

int64_t bd_pread_buf(dev* d, void* buf, size_t len, int64_t off) {
    if (d == nullptr) return -1;
    if (off == -1) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
        return -1;
    }
    // Sector sizes never exceed 4096 (the open normalises them).
    std::array<uint8_t, 4096> sector{};
    const auto ss = static_cast<int64_t>(d->sector_size);
    auto* out = static_cast<uint8_t*>(buf);
    size_t done = 0;
    // With 512-byte sectors, off=1000 and len=100 give skip=488 and pos=512: the first sector
    // yields 24 bytes, the one at 1024 the other 76.
    int64_t skip = off % ss;
    int64_t pos = off - skip;
    while (done < len) {
        int64_t n = bd_pread(d, sector.data(), static_cast<size_t>(ss), pos);
        if (n < 0) return -1;
        // This also keeps n - skip above 0; a negative difference would turn into a huge size_t
        // below.
        if (n <= skip) break;  // the device ends inside the range
        size_t take = std::min(static_cast<size_t>(n - skip), len - done);
        std::memcpy(out + done, sector.data() + skip, take);
        done += take;
        skip = 0;
        pos += ss;
        if (n < ss) break;
    }
    return static_cast<int64_t>(done);
}

// mode is read and written: the caller's block_len and sector_size are offered to a settable
// target, and block_len comes back as the length to use. A return of -1 leaves mode and both
// device flags as they were.
int bd_set_best_pack_mode(dev* src, dev* dst, bd_pack_mode* mode) {
    const int32_t ps = pack_of(src);
    const int32_t pt = pack_of(dst);
    int32_t enabled = 0;
    pack_info si, ti;
    if (compressed(dst) && !compressed(src)) {
        if (get_info(dst, &ti) != 0) return -1;
        if (!ti.settable) {
            enabled = ps != 0 && ps == ti.pack_type;
            mode->block_len = ti.block_len;
        } else {
            // Both 0 (none) and -1 (cannot say) fail this test; the target then keeps its own pack
            // type and takes only the sizes.
            enabled = ps > 0;
            if (enabled) ti.pack_type = ps;
            ti.block_len = mode->block_len;
            ti.sector_size = mode->sector_size;
            if (set_info(dst, &ti) != 0) return -1;
        }
    } else if (compressed(src) && !compressed(dst)) {
        if (get_info(src, &si) != 0) return -1;
        enabled = si.pack_type == pt;
        mode->block_len = si.block_len;
    } else if (compressed(src) && compressed(dst)) {
        if (get_info(src, &si) != 0 || get_info(dst, &ti) != 0) return -1;
        if (!ti.settable) {
            // Blocks of another length would not line up with the target's
            // records.
            enabled = ps == ti.pack_type && si.block_len == ti.block_len;
            mode->block_len = ti.block_len;
        } else {
            ti.pack_type = ps;
            ti.block_len = si.block_len;
            ti.sector_size = mode->sector_size;
            if (set_info(dst, &ti) != 0) return -1;
            enabled = 1;
            mode->block_len = si.block_len;
        }
    } else {
        // Equal answers are not enough: two devices that both say 0, or both fail with -1, have no
        // compressor in common.
        enabled = ps == pt && ps > 0;
    }
    // Only drivers that can move compressed blocks ever get the flags, and
    // only whole, unciphered devices: a compressed transfer bypasses the
    // sector cipher, and a window's offsets are not the image's blocks.
    if (src->drv->bdrv_readz == nullptr || dst->drv->bdrv_writez == nullptr) enabled = 0;
    // Turning the mode off here does not undo a set_info made above, and mode->block_len keeps its
    // new value.
    if (src->cipher || dst->cipher || is_window(src) || is_window(dst)) enabled = 0;
    // Both flags are written on every successful call, so a refused pairing also clears what an
    // earlier one switched on.
    src->readz_on = enabled != 0;
    dst->writez_on = enabled != 0;
    mode->enabled = enabled;
    return 0;
}

void bd_clear_pack_mode(dev* src, dev* dst) {
    if (src) src->readz_on = false;
    if (dst) dst->writez_on = false;
}
