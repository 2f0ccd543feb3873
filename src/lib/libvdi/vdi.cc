// VDI reader: header checks, the lazily loaded block map, reads.

#include "libvdi/vdi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "liblog/log2.h"
#include "libpal/vfile/vfile.h"

namespace {

constexpr const char* kTag = "vdi";
constexpr uint32_t kEntriesPerPage = 1024;  // one 4 KiB page of the map
constexpr uint32_t kMaxBlockSize = 256u << 20;

struct os_file_closer {
    void operator()(os_file* f) const { (void)os_file_close(f); }
};

uint32_t le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t le64(const unsigned char* p) { return le32(p) | uint64_t{le32(p + 4)} << 32; }

}  // namespace

struct vdi_ctx {
    unsigned char raw_header[VDI_HEADER_SIZE] = {};
    vdi_header h;
    std::unique_ptr<os_file, os_file_closer> file;
    int64_t file_size = 0;
    int64_t position = 0;
    std::vector<uint32_t> map;          // block_count entries, valid where their page is loaded
    std::vector<uint8_t> page_loaded;   // one bit per map page
    vperror own_err;
    vperror* err = &own_err;            // the device's record once the driver sets it
};

int vdi_parse_header(const unsigned char* buf, size_t len, int64_t file_size, vdi_header* out, vperror* errp) {
    if (len < VDI_HEADER_SIZE || le32(buf + 64) != VDI_SIGNATURE) {
        LOGE(kTag, "Unexpected header size or the magic number has lost its magic.\n");
        VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "Invalid file head data.");
        return QZ_ERR_BAD_HEAD;
    }
    vdi_header h;
    h.signature = le32(buf + 64);
    h.map_offset = le32(buf + 340);
    h.data_offset = le32(buf + 344);
    h.disk_size = le64(buf + 368);
    h.block_size = le32(buf + 376);
    h.block_count = le32(buf + 384);
    h.allocated = le32(buf + 388);
    // Every later offset computation relies on these: block offsets are
    // data_offset + entry * block_size with entry < block_count, and each
    // map page lies inside the file.
    if (h.block_size < 512 || h.block_size > kMaxBlockSize || h.block_size % 512 != 0) {
        VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "VDI block size %u is not a multiple of 512 from 512 to %u", h.block_size,
                    kMaxBlockSize);
        return QZ_ERR_BAD_HEAD;
    }
    uint64_t needed = (h.disk_size + h.block_size - 1) / h.block_size;
    if (h.disk_size > static_cast<uint64_t>(INT64_MAX) - h.block_size || needed > h.block_count) {
        VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "VDI disk size %llu needs %llu blocks of %u bytes, the block map has %u",
                    static_cast<unsigned long long>(h.disk_size), static_cast<unsigned long long>(needed),
                    h.block_size, h.block_count);
        return QZ_ERR_BAD_HEAD;
    }
    uint64_t map_end = uint64_t{h.map_offset} + uint64_t{h.block_count} * 4;
    if (h.map_offset < VDI_HEADER_SIZE || map_end > static_cast<uint64_t>(file_size)) {
        VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "VDI block map (%u entries at offset %u) does not lie within the file (%lld bytes)",
                    h.block_count, h.map_offset, static_cast<long long>(file_size));
        return QZ_ERR_BAD_HEAD;
    }
    if (h.data_offset < VDI_HEADER_SIZE || h.data_offset > static_cast<uint64_t>(file_size)) {
        VPERROR_SET(errp, QZ_ERR_BAD_HEAD, "VDI data offset %u is outside the file (%lld bytes)", h.data_offset,
                    static_cast<long long>(file_size));
        return QZ_ERR_BAD_HEAD;
    }
    *out = h;
    return 0;
}

vdi_ctx* vdi_open(const char* path, uint32_t flags, vperror* errp) {
    std::unique_ptr<vdi_ctx> c(new (std::nothrow) vdi_ctx);
    if (c == nullptr) {
        VPERROR_SET(errp, QZ_ERR_NOMEM, "Memory allocation failed.");
        return nullptr;
    }
    c->file.reset(os_file_open(path, flags));
    if (c->file == nullptr) {
        int saved = errno;
        LOGE(kTag, "Error opening file.\n%s\n", os_errno_str(saved));
        vperror_set(errp, __FILE__, __LINE__, "vdi_open", os_verr_get(saved), "%s", os_errno_str(saved));
        return nullptr;
    }
    c->file_size = os_file_size(c->file.get());
    int64_t n = os_file_pread(c->file.get(), c->raw_header, sizeof c->raw_header, 0);
    if (n < 0) {
        int saved = errno;
        vperror_set(errp, __FILE__, __LINE__, "vdi_open", os_verr_get(saved), "%s", os_errno_str(saved));
        return nullptr;
    }
    if (vdi_parse_header(c->raw_header, static_cast<size_t>(n), c->file_size, &c->h, errp) != 0) return nullptr;
    // The header's block count sizes the map: a damaged or hostile image
    // may ask for more than there is.
    if (qz_alloc(errp, "the VDI block map", [&] {
            c->map.assign(c->h.block_count, VDI_UNALLOCATED);
            c->page_loaded.assign((size_t{c->h.block_count} + 8191) / 8192, 0);
        }).failed()) {
        LOGE(kTag, "Error allocating pageMap.\n");
        return nullptr;
    }
    return c.release();
}

int64_t vdi_seek(vdi_ctx* c, int64_t offset, int whence) {
    int64_t base = whence == 0 ? 0 : whence == 1 ? c->position : static_cast<int64_t>(c->h.disk_size);
    if (whence < 0 || whence > 2) return VDI_SEEK_OUTSIDE;
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0 ||
        static_cast<uint64_t>(base + offset) >= c->h.disk_size)
        return VDI_SEEK_OUTSIDE;
    c->position = base + offset;
    return c->position;
}

namespace {

// Sets *off to the file offset of the current position, 0 for an
// unallocated block. Fails, with c->err filled, on a map read failure or a
// map entry that points outside the image.
qz_status locate(vdi_ctx* c, int64_t* off_out) {
    *off_out = 0;
    auto pos = static_cast<uint64_t>(c->position);
    if (pos >= c->h.disk_size) return {};
    auto block = static_cast<uint32_t>(pos / c->h.block_size);
    uint32_t page = block / kEntriesPerPage;
    if ((c->page_loaded[page / 8] & (1u << (page % 8))) == 0) {
        uint32_t first = page * kEntriesPerPage;
        size_t len = std::min<size_t>(kEntriesPerPage, c->h.block_count - first) * 4;
        std::vector<unsigned char> raw(len);
        int64_t n = os_file_pread(c->file.get(), raw.data(), len, c->h.map_offset + int64_t{first} * 4);
        if (n != static_cast<int64_t>(len)) {
            int saved = n < 0 ? errno : EIO;
            vperror_set(c->err, __FILE__, __LINE__, "vdi_read", os_verr_get(saved), "VDI block map page %u: %s",
                        page, n < 0 ? os_errno_str(saved) : "short read");
            return qz_status::recorded(*c->err);
        }
        for (size_t i = 0; i < len / 4; ++i) c->map[first + i] = le32(raw.data() + i * 4);
        c->page_loaded[page / 8] |= static_cast<uint8_t>(1u << (page % 8));
    }
    uint32_t entry = c->map[block];
    if (entry == VDI_UNALLOCATED) return {};
    uint64_t off = c->h.data_offset + uint64_t{entry} * c->h.block_size;
    if (entry >= c->h.block_count || off >= static_cast<uint64_t>(c->file_size)) {
        // Damage in the image, not a failing read: it stays as it is however
        // often it is read, so it is reported as a damaged block (the copy
        // fills it and goes on) rather than as an error worth retrying.
        return QZ_FAIL(c->err, QZ_ERR_BAD_DATA,
                       "VDI map entry %u of block %u points past the image (%u blocks, file of %lld bytes): the "
                       "block at offset %llu is damaged",
                       entry, block, c->h.block_count, static_cast<long long>(c->file_size),
                       static_cast<unsigned long long>(uint64_t{block} * c->h.block_size));
    }
    *off_out = static_cast<int64_t>(off + (pos - uint64_t{block} * c->h.block_size));
    return {};
}

}  // namespace

int64_t vdi_read(vdi_ctx* c, void* buf, size_t len) {
    auto* out = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < len) {
        auto pos = static_cast<uint64_t>(c->position);
        uint64_t in_block = c->h.block_size - pos % c->h.block_size;
        auto piece = static_cast<size_t>(std::min<uint64_t>(in_block, len - done));
        int64_t off = 0;
        if (locate(c, &off).failed()) return VDI_READ_FAILED;
        if (off == 0) {
            std::memset(out + done, 0, piece);
        } else {
            int64_t n = os_file_pread(c->file.get(), out + done, piece, off);
            if (n < 0) {
                int saved = errno;
                vperror_set(c->err, __FILE__, __LINE__, "vdi_read", os_verr_get(saved), "%s", os_errno_str(saved));
                return VDI_READ_FAILED;
            }
            // A block cut off by the end of the file reads as zeros beyond it.
            std::memset(out + done + n, 0, piece - static_cast<size_t>(n));
        }
        c->position += static_cast<int64_t>(piece);
        done += piece;
    }
    return static_cast<int64_t>(done);
}

int64_t vdi_size(const vdi_ctx* c) { return static_cast<int64_t>(c->h.disk_size); }

void vdi_set_error_record(vdi_ctx* c, vperror* errp) { c->err = errp != nullptr ? errp : &c->own_err; }

const vperror* vdi_last_error(const vdi_ctx* c) { return c->err; }

// The reader never changes the map, so there are no dirty pages to write back.
void vdi_close(vdi_ctx* c) { delete c; }
