// The partition reader over this layer's devices.
#include "libblock/block_part.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/string/url.h"

namespace {

constexpr const char* kTag = "part";

// The text is cut to fit and stays terminated; an empty msg means the caller gets no text.
void copy_msg(std::span<char> msg, const char* text) {
    if (msg.empty()) return;
    std::snprintf(msg.data(), msg.size(), "%s", text);
}

// The block layer's device as a sector source.
class bd_src final : public part_src {
public:
    bd_src(dev* d, int32_t sector_size, int64_t size) : d_(d), sector_size_(sector_size), size_(size) {}
    [[nodiscard]] int32_t sector_size() const override { return sector_size_; }
    [[nodiscard]] int64_t size() const override { return size_; }
    [[nodiscard]] int64_t read(std::span<unsigned char> buf, int64_t off, vperror* errp) override {
        int64_t n = bd_pread(d_, buf.data(), buf.size(), off);
        // The scan sees only this interface, so the device's own error is carried over into errp;
        // a short count passes through unchanged.
        if (n < 0) VPERROR_SET(errp, bd_last_errno(d_), "%s", bd_last_error(d_));
        return n;
    }

private:
    dev* d_;
    int32_t sector_size_;
    int64_t size_;
};

}  // namespace

int bd_part_scan(dev* d, libpart_list* list, std::span<char> msg) {
    if (d == nullptr || list == nullptr) {
        copy_msg(msg, "Invalid parameter.");
        return -1;
    }
    dev_info info;
    if (bd_info(d, &info) != 0) {
        copy_msg(msg, bd_last_error(d));
        return -1;
    }
    // An object must hold at least one whole sector: with 512-byte sectors a size of 512 passes
    // and 511 is refused.
    if (info.size <= 0 || static_cast<int64_t>(info.sector_size) > info.size) {
        LOGD(kTag, "size=%llu sector_bytes=%u\n", static_cast<unsigned long long>(info.size), info.sector_size);
        copy_msg(msg, "invalid image file size");
        return -1;
    }
    bd_src src(d, static_cast<int32_t>(info.sector_size), info.size);
    // Some devices hold no table worth a scan (reading a kernel memory disk
    // could be costly); they are one volume.
    bool skip = d->drv != nullptr && !d->drv->caps.partition_scan;
    // The scan fills a local list, so the caller's list stays as it was when the scan fails.
    libpart_list out;
    if (int rc = libpart_scan(src, skip, &out, msg); rc != 0) return rc;
    // Equal sizes let memcpy move the whole field without running past either one; the terminator
    // written after it covers a description that fills the field.
    static_assert(sizeof out.desc == sizeof info.desc);
    std::memcpy(out.desc, info.desc, sizeof out.desc);
    out.desc[sizeof out.desc - 1] = '\0';
    *list = std::move(out);
    return 0;
}

int libpart_get(const char* name, libpart_list* list, std::span<char> msg) {
    if (name == nullptr || list == nullptr) {
        copy_msg(msg, "Invalid parameter.");
        return -1;
    }
    // The reason goes to a buffer of its own first, so the log gets it even when the caller passed
    // an empty or short msg.
    std::array<char, LIBPART_MSG_SIZE> open_msg{};
    dev_ptr d(bd_open(name, BD_O_RDONLY | BD_O_PROBE, nullptr, open_msg));
    if (d == nullptr) {
        std::array<char, URL_BUF_SIZE> shown{};
        LOGD(kTag, "open [%s] error: %s\n", url_mask_secrets(name, shown), open_msg.data());
        copy_msg(msg, open_msg.data());
        return -1;
    }
    return bd_part_scan(d.get(), list, msg);
}

// Every scan failure comes back as -1 here: the -2 that libpart_get gives for a read failure is
// not passed on.
int libpart_get_vol(const char* name, int vol_idx, libpart_vol* vol, std::span<char> msg) {
    if (vol == nullptr) {
        copy_msg(msg, "Invalid parameter.");
        return -1;
    }
    libpart_list list;
    if (libpart_get(name, &list, msg) != 0) return -1;
    return libpart_vol_of(list, vol_idx, vol, msg);
}
