// qzdd: copy, hash, compare, sync, wipe and image data in the manner of dd.
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kVersion = "1.7.7.0";
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("%s\n", kVersion);
        return 0;
    }
    std::fprintf(stderr, "usage: qzdd -v\n");
    return 1;
}
