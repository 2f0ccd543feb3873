// A stand-in for libaff4 in tests: the AFF4_* entry points over a raw file
// (the ".aff4" file's bytes are the object's bytes). A file whose name ends
// in "bad.aff4" opens but fails every read with EIO, for the error path.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {
bool failing[1024];
}

extern "C" {

const char* AFF4_version() { return "qzdd test aff4 1.0"; }

void AFF4_init() {}

int AFF4_open(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fd >= 1024) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    size_t n = std::strlen(path);
    failing[fd] = n >= 8 && std::strcmp(path + n - 8, "bad.aff4") == 0;
    return fd;
}

void AFF4_close(int handle) { close(handle); }

uint64_t AFF4_object_size(int handle) {
    struct stat st {};
    return fstat(handle, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

int AFF4_read(int handle, uint64_t offset, void* buffer, int length) {
    if (failing[handle]) {
        errno = EIO;
        return -1;
    }
    ssize_t got = pread(handle, buffer, static_cast<size_t>(length), static_cast<off_t>(offset));
    return static_cast<int>(got);
}
}
