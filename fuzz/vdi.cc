// Feeds arbitrary bytes as a VDI image file: the header checks, then reads
// at the start, the middle and the end of the disk through the block map.
// Whatever the header and map say, the reader must answer a read with the
// requested length or a refusal, never crash or run away.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "liblog/log2.h"
#include "libvdi/vdi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        (void)log2_set_level(nullptr, "crit");
        return true;
    }();
    (void)quiet;
    vdi_header h;
    vperror err;
    if (vdi_parse_header(data, size, static_cast<int64_t>(size), &h, &err) != 0) return 0;
    int fd = memfd_create("vdi", 0);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    vdi_ptr c(vdi_open(path, 0x1, &err));
    if (c != nullptr) {
        std::vector<unsigned char> buf(4096);
        const int64_t disk = vdi_size(c.get());
        for (int64_t at : {int64_t{0}, disk / 2, disk - 1}) {
            if (vdi_seek(c.get(), at, 0) < 0) continue;
            const auto len = static_cast<size_t>(std::min<int64_t>(4096, disk - at));
            int64_t n = vdi_read(c.get(), buf.data(), len);
            if (n != -1 && n != static_cast<int64_t>(len)) std::abort();
        }
    }
    close(fd);
    return 0;
}
