// Feeds arbitrary bytes as an existing VMDK image to the writer's reopen:
// the header checks, the table entries the header counts, and the walk over
// the grain markers past the header's record that a resume after a crash
// relies on; then (for small disks) the image is continued with one write
// at its end and closed. Whatever the header, directory, tables and grains
// say, the writer must refuse or continue without crashing, and an image
// it continued and closed must open again.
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
        const int64_t held = vmdk_size(c);
        if (held < 0 || held > vmdk_capacity(c)) std::abort();
        std::vector<unsigned char> buf(70000, 0x5A);
        (void)vmdk_pwrite(c, buf.data(), buf.size(), held);
        if (vmdk_close(c) == 0) {
            // What the writer left is an image it can continue (or a finished one).
            vperror again;
            c = vmdk_open(name.c_str(), 0x4, &again);
            if (c == nullptr) {
                std::fprintf(stderr, "reopen after close failed: %s\n", vperror_text(&again));
                std::abort();
            }
            (void)vmdk_close(c);
        }
    }
    close(fd);
    return 0;
}
