// The split target: one object written as pieces NAME.000, NAME.001, ...
// of `split_size` bytes each (the last may be shorter), for media and file
// systems that take files of a limited size. Named as a local path with the
// query "split_size=N"; the copy engine adds it for split=N.
//
// Pieces are plain files through the file driver. Piece k holds the bytes
// [k * N, (k + 1) * N); names have three digits, more from piece 1000 on
// (NAME.1000), as split -d and dc3dd number them. Only a set without gaps
// is read: the object ends at the first missing piece, and every piece
// before the last counts as full (a piece is extended to its full length
// before the next one is started, so a set cut short by a crash still
// reads as the bytes written, in place).
//
// Opened with truncation, the existing pieces of the name are removed (a
// stale NAME.007 would read as part of the new set); without it they are
// kept and written in place (conv=notrunc, conv=resume continue in the
// piece that holds the offset).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libblock/block_drivers.h"
#include "libpal/string/url.h"

namespace {

constexpr std::string_view kKey = "split_size";

struct split_handle final : bdrv_handle {
    std::string base;     // NAME
    int64_t piece = 0;    // bytes per piece
    bd_ctx open_ctx;      // the open's context, for pieces opened later
    uint32_t flags = 0;   // the pieces' open flags (no truncation after the open)
    // Open pieces by number; a null entry is a piece not opened yet.
    std::vector<std::unique_ptr<bdrv_handle>> pieces;
    int64_t count = 0;    // pieces that exist, from 0 on without a gap
};

split_handle* sh(bdrv_handle* h) { return static_cast<split_handle*>(h); }

std::string piece_name(const std::string& base, int64_t k) { return bdrv_split_piece_name(base, k); }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Removes the pieces of the name numbered `from` on (NAME. and three or
// more digits), gaps and all: the split-raw reader refuses a set with a
// gap, and a stale piece after one would make the new set unreadable.
void remove_pieces(const std::string& base, int64_t from) {
    namespace fs = std::filesystem;
    const fs::path p(base);
    const std::string stem = p.filename().string() + ".";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p.has_parent_path() ? p.parent_path() : fs::path("."), ec)) {
        const std::string leaf = e.path().filename().string();
        if (leaf.size() < stem.size() + 3 || leaf.compare(0, stem.size(), stem) != 0) continue;
        const std::string digits = leaf.substr(stem.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) continue;
        if (std::stoll(digits) >= from) ::unlink(e.path().c_str());
    }
}

int split_probe(std::string_view name, uint32_t, const bd_plug_table*) {
    if (url_get_type(name) != URL_TYPE_FILE) return 1;
    char v[64];
    return url_get_query_str(name, kKey, "", v) == 0 && v[0] != '\0' ? 0 : 1;
}

// Closes the open pieces other than piece 0 (which answers for the set)
// and `keep`: a set of thousands of pieces must not hold thousands of
// descriptors. A written piece first takes the length of its highest
// write (a zero tail skipped as a hole). 0, or -1 when a piece failed to
// close (its data may not have landed).
int park_others(dev* d, split_handle* s, int64_t keep) {
    int rc = 0;
    for (std::size_t i = 1; i < s->pieces.size(); ++i) {
        if (static_cast<int64_t>(i) == keep || !s->pieces[i]) continue;
        if (bdrv_file.bdrv_ioctl(d, s->pieces[i].get(), BLOCK_TRUNCATE_WRITTEN, nullptr, 0) != 0) rc = -1;
        if (bdrv_file.bdrv_close(std::move(s->pieces[i])) != 0) {
            VPERROR_SET(&d->err, QZ_ERR_IO, "closing piece %s failed", piece_name(s->base, static_cast<int64_t>(i)).c_str());
            rc = -1;
        }
    }
    return rc;
}

// Opens (creating when asked) piece k; null with d->err filled.
bdrv_handle* open_piece(dev* d, split_handle* s, int64_t k) {
    if (static_cast<int64_t>(s->pieces.size()) <= k) s->pieces.resize(static_cast<size_t>(k + 1));
    if (s->pieces[static_cast<size_t>(k)]) return s->pieces[static_cast<size_t>(k)].get();
    if (park_others(d, s, k) != 0) return nullptr;
    bd_ctx c = s->open_ctx;
    c.flags = s->flags;
    const std::string name = piece_name(s->base, k);
    const int32_t sector = d->sector_size;
    std::unique_ptr<bdrv_handle> p = bdrv_file.bdrv_open(name.c_str(), c);
    d->sector_size = sector;
    if (!p) return nullptr;
    s->pieces[static_cast<size_t>(k)] = std::move(p);
    s->count = std::max(s->count, k + 1);
    return s->pieces[static_cast<size_t>(k)].get();
}

int64_t piece_size(dev* d, split_handle* s, int64_t k) {
    bdrv_handle* p = open_piece(d, s, k);
    return p ? bdrv_file.bdrv_size(d, p) : -1;
}

// Makes the pieces before piece k full, so that the set reads as one
// object even when the next piece is all a crash leaves. The pieces before
// the last one there are full already.
int fill_before(dev* d, split_handle* s, int64_t k) {
    for (int64_t i = std::max<int64_t>(0, s->count - 1); i < k; ++i) {
        bdrv_handle* p = open_piece(d, s, i);
        if (!p) return -1;
        const int64_t n = bdrv_file.bdrv_size(d, p);
        if (n < 0) return -1;
        if (n < s->piece) {
            int64_t want = s->piece;
            if (bdrv_file.bdrv_ioctl(d, p, BLOCK_SET_SIZE, &want, sizeof want) != 0) return -1;
        }
    }
    return 0;
}

std::unique_ptr<bdrv_handle> split_open(const char* name, bd_ctx& ctx) {
    dev* d = ctx.d;
    auto s = std::make_unique<split_handle>();
    if (bd_query_ll(name, std::string(kKey).c_str(), 0, &s->piece, &d->err) != 0) return nullptr;
    if (s->piece <= 0) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "split_size=%lld must be at least 1", static_cast<long long>(s->piece));
        return nullptr;
    }
    char path[URL_PART_SIZE];
    if (url_get_path(name, path) != 0 || path[0] == '\0') {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "Invalid parameter.");
        return nullptr;
    }
    s->base = path;
    s->open_ctx = ctx;
    const bool write = (ctx.flags & (BD_O_WRONLY | BD_O_RDWR)) != 0;
    if (write && (ctx.flags & BD_O_TRUNC) != 0) remove_pieces(s->base, 1);
    s->flags = ctx.flags & ~BD_O_TRUNC;
    while (exists(piece_name(s->base, s->count))) ++s->count;
    // Piece 0 answers for the set: it is created by a writer, and its
    // absence is the set's ("No such file or directory").
    bd_ctx c = ctx;
    std::unique_ptr<bdrv_handle> first = bdrv_file.bdrv_open(piece_name(s->base, 0).c_str(), c);
    if (!first) return nullptr;
    ctx.flags = c.flags;
    s->flags = c.flags & ~BD_O_TRUNC;
    s->pieces.resize(1);
    s->pieces[0] = std::move(first);
    if (s->count == 0) s->count = 1;
    const int64_t last = piece_size(d, s.get(), s->count - 1);
    if (last < 0) return nullptr;
    d->fsize = (s->count - 1) * s->piece + last;
    d->drv_pos = false;
    return s;
}

int split_close(std::unique_ptr<bdrv_handle> h) {
    int rc = 0;
    for (auto& p : sh(h.get())->pieces)
        if (p && bdrv_file.bdrv_close(std::move(p)) != 0) rc = -1;
    return rc;
}

int64_t split_read(dev* d, bdrv_handle* h, int64_t off, void* buf, size_t len) {
    split_handle* s = sh(h);
    auto* out = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < len) {
        const int64_t at = off + static_cast<int64_t>(done);
        const int64_t k = at / s->piece;
        if (k >= s->count) break;
        bdrv_handle* p = open_piece(d, s, k);
        if (!p) return -1;
        const int64_t in_piece = at - k * s->piece;
        const size_t want = static_cast<size_t>(std::min<int64_t>(s->piece - in_piece, static_cast<int64_t>(len - done)));
        const int64_t n = bdrv_file.bdrv_read(d, p, in_piece, out + done, want);
        if (n < 0) return -1;
        done += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < want) {
            // A short piece before the last reads as zeros up to its end.
            if (k + 1 >= s->count) break;
            std::fill(out + done, out + done + (want - static_cast<size_t>(n)), 0);
            done += want - static_cast<size_t>(n);
        }
    }
    return static_cast<int64_t>(done);
}

int64_t split_write(dev* d, bdrv_handle* h, int64_t off, const void* buf, size_t len) {
    split_handle* s = sh(h);
    const auto* in = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < len) {
        const int64_t at = off + static_cast<int64_t>(done);
        const int64_t k = at / s->piece;
        if (k >= s->count && fill_before(d, s, k) != 0) return done ? static_cast<int64_t>(done) : -1;
        bdrv_handle* p = open_piece(d, s, k);
        if (!p) return done ? static_cast<int64_t>(done) : -1;
        const int64_t in_piece = at - k * s->piece;
        const size_t want = static_cast<size_t>(std::min<int64_t>(s->piece - in_piece, static_cast<int64_t>(len - done)));
        const int64_t n = bdrv_file.bdrv_write(d, p, in_piece, in + done, want);
        if (n < 0) return done ? static_cast<int64_t>(done) : -1;
        done += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < want) break;
    }
    return static_cast<int64_t>(done);
}

int64_t split_size(dev* d, bdrv_handle* h) {
    split_handle* s = sh(h);
    const int64_t last = piece_size(d, s, s->count - 1);
    return last < 0 ? -1 : (s->count - 1) * s->piece + last;
}

// BLOCK_SET_SIZE: the set holds exactly `size` bytes; pieces past it go.
int set_size(dev* d, split_handle* s, int64_t size) {
    const int64_t keep = std::max<int64_t>(1, (size + s->piece - 1) / s->piece);
    for (int64_t k = keep; k < static_cast<int64_t>(s->pieces.size()); ++k)
        if (s->pieces[static_cast<size_t>(k)]) (void)bdrv_file.bdrv_close(std::move(s->pieces[static_cast<size_t>(k)]));
    remove_pieces(s->base, keep);
    if (static_cast<int64_t>(s->pieces.size()) > keep) s->pieces.resize(static_cast<size_t>(keep));
    s->count = std::min(s->count, keep);
    if (fill_before(d, s, keep - 1) != 0) return -1;
    bdrv_handle* p = open_piece(d, s, keep - 1);
    if (!p) return -1;
    int64_t last = size - (keep - 1) * s->piece;
    return bdrv_file.bdrv_ioctl(d, p, BLOCK_SET_SIZE, &last, sizeof last);
}

int split_ioctl(dev* d, bdrv_handle* h, int code, void* arg, size_t len) {
    split_handle* s = sh(h);
    switch (code) {
    case BLOCK_FLUSH:
    case BLOCK_TRUNCATE_WRITTEN:
        for (auto& p : s->pieces)
            if (p && bdrv_file.bdrv_ioctl(d, p.get(), code, arg, len) != 0) return -1;
        return 0;
    case BLOCK_SET_SIZE:
        return set_size(d, s, *static_cast<int64_t*>(arg));
    case BLOCK_GET_PACK:
        *static_cast<int32_t*>(arg) = 0;
        return 0;
    case BLOCK_GET_DRV_INFO: {
        if (bdrv_file.bdrv_ioctl(d, s->pieces[0].get(), code, arg, len) != 0) return -1;
        auto* di = static_cast<drv_info*>(arg);
        const int64_t size = split_size(d, h);
        if (size < 0) return -1;
        di->size = size;
        di->pos = 0;
        std::snprintf(di->desc, sizeof di->desc, "split into pieces of %lld bytes", static_cast<long long>(s->piece));
        return 0;
    }
    default:
        VPERROR_SET(&d->err, QZ_ERR_NOT_SUPPORTED, "Not supported.");
        return -1;
    }
}

}  // namespace

std::string bdrv_split_piece_name(const std::string& base, int64_t k) {
    char ext[24];
    std::snprintf(ext, sizeof ext, ".%03lld", static_cast<long long>(k));
    return base + ext;
}

const drv bdrv_split = {
    BD_TYPE_SPLIT, nullptr,     "split",     split_probe, split_open, split_close,
    split_read,    nullptr,     split_write, nullptr,     split_size, split_ioctl,
    {.local_file = true, .partition_scan = false},
};
