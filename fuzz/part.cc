// Feeds arbitrary bytes as a disk image to the partition scan and to every
// scheme reader, and checks what must hold for any image: no read outside
// the device or off a sector boundary, every walk ends, and every entry's
// byte range fits in int64. The first byte picks the sector size.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "liblog/log2.h"
#include "libpart/part_scan.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The in-memory source, refusing (by crashing) any read the readers must
// never issue.
class strict_src final : public part_src {
public:
    strict_src(std::span<const unsigned char> bytes, int32_t ss) : mem_(bytes, ss) {}
    [[nodiscard]] int32_t sector_size() const override { return mem_.sector_size(); }
    [[nodiscard]] int64_t size() const override { return mem_.size(); }
    [[nodiscard]] int64_t read(std::span<unsigned char> buf, int64_t off, vperror* errp) override {
        auto len = static_cast<int64_t>(buf.size());
        check(off >= 0 && len > 0 && off <= size() && len <= size() - off);
        check(off % sector_size() == 0 && len % sector_size() == 0);
        return mem_.read(buf, off, errp);
    }

private:
    part_mem_src mem_;
};

void check_entries(const std::vector<libpart_entry>& entries, int32_t ss) {
    for (const libpart_entry& e : entries) {
        check(e.start <= static_cast<uint64_t>(INT64_MAX / ss));
        check(e.count <= static_cast<uint64_t>(INT64_MAX / ss) - e.start);
        check(e.name.size() <= LIBPART_NAME_MAX);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The readers' warnings would flood the run.
    (void)log2_set_level(nullptr, "crit");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int32_t ss = 512 << (data[0] & 3);
    strict_src src(std::span(data + 1, size - 1), ss);

    libpart_list list;
    std::array<char, LIBPART_MSG_SIZE> msg{};
    check(libpart_scan(src, false, &list, msg) == 0);  // memory never fails a read
    check(list.count == list.entries.size() && list.count >= 1);
    check(list.size == src.size() && list.sector_size == ss);
    check(list.type >= LIBPART_VOLUME && list.type <= LIBPART_DVH);
    check_entries(list.entries, ss);

    for (int (*reader)(part_scan&) : {dvh_get_parts, amiga_get_parts, apple_get_parts, dos_get_parts, gpt_get_parts}) {
        part_scan scan(src);
        int rc = reader(scan);
        check(rc == 0 || rc == -1);
        check_entries(scan.entries, ss);
    }
    return 0;
}
