// Feeds arbitrary bytes as an existing VMDK image to the writer's reopen:
// the header checks, then (for small disks) a reopen that continues the
// image with one write and a close. Whatever the header, directory and
// tables say, the writer must refuse or continue without crashing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libvmdk/vmdk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        (void)log2_set_level(nullptr, "crit");
        return true;
    }();
    (void)quiet;
    vmdk_header h;
    vperror err;
    if (vmdk_parse_header(data, size, static_cast<int64_t>(size), &h, &err) != 0) return 0;
    // The size is the caller's (the copy source's), not the file's: only
    // small disks are worth continuing here.
    if (h.capacity > 4096) return 0;
    int fd = memfd_create("vmdk", 0);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    std::string name = "/proc/self/fd/" + std::to_string(fd) + "?fsize=" + std::to_string(h.capacity * 512);
    vmdk_ctx* c = vmdk_open(name.c_str(), 0x4, &err);
    if (c != nullptr) {
        std::vector<unsigned char> buf(70000, 0x5A);
        (void)vmdk_pwrite(c, buf.data(), buf.size(), vmdk_size(c));
        (void)vmdk_close(c);
    }
    close(fd);
    return 0;
}
