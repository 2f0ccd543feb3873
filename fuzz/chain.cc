// Feeds arbitrary bytes to the parsers of chained requests and results.
// Requests that pass are also executed against a small memory device, and
// what the executor answers must in turn pass the result parser for that
// request: the executing side never produces a result the requesting side
// rejects. Every buffer is an exact-size heap copy, so AddressSanitizer
// sees any access past its end.
//
// Input: byte 0 picks the parser (mode % 4), bytes 1-2 the result area size
// (little-endian); then
//   modes 0, 1: a read / write request;
//   modes 2, 3: a count k (byte 3, k % 33), k little-endian int32 lengths
//               asked or sent, then a read / write result.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "liblog/log2.h"
#include "libpal/memory/chain_req.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A device of at most kCap bytes, holding kInit bytes at the start; writes
// beyond kCap come back short, like a full disk.
struct mem_dev {
    static constexpr int64_t kInit = 4096;
    static constexpr int64_t kCap = 65536;
    std::vector<uint8_t> store = std::vector<uint8_t>(kInit, 0x5A);

    file_chain_fns fns() {
        file_chain_fns f;
        f.pread = [this](void* buf, size_t len, int64_t off) -> int64_t {
            if (off >= static_cast<int64_t>(store.size())) return 0;
            size_t n = std::min(len, store.size() - static_cast<size_t>(off));
            std::memcpy(buf, store.data() + off, n);
            return static_cast<int64_t>(n);
        };
        f.pwrite = [this](const void* buf, size_t len, int64_t off) -> int64_t {
            if (off >= kCap) return 0;
            size_t n = std::min(len, static_cast<size_t>(kCap - off));
            if (store.size() < static_cast<size_t>(off) + n) store.resize(static_cast<size_t>(off) + n);
            std::memcpy(store.data() + off, buf, n);
            return static_cast<int64_t>(n);
        };
        f.last_error = [](vperror* e) { VPERROR_SET(e, -1, "memory device"); };
        return f;
    }
};

void run_request(bool write, std::span<const uint8_t> req, size_t res_size) {
    chain_request r;
    vperror e;
    int rc = write ? chain_write_req_parse(req, res_size, r, &e) : chain_read_req_parse(req, res_size, r, &e);
    if (rc != 0) {
        check(e.code == -1 && e.message[0] != '\0' && r.entries.empty());
        return;
    }
    std::vector<int32_t> lens;
    for (const chain_entry& x : r.entries) {
        check(x.off >= 0 && x.len >= 0 && x.dev_off == r.base + x.off);
        if (write) check(x.data.size() == static_cast<size_t>(x.len) && x.data.data() >= req.data() &&
                         x.data.data() + x.data.size() <= req.data() + req.size());
        lens.push_back(x.len);
    }
    mem_dev d;
    std::vector<uint8_t> res(res_size);
    int64_t n = write ? file_chain_cpwrite_buf(d.fns(), req, res, &e) : file_chain_cpread_buf(d.fns(), req, res, &e);
    check(n >= 0 && static_cast<uint64_t>(n) <= res_size);
    if (write) {
        std::vector<int32_t> words;
        check(chain_write_res_parse({res.data(), static_cast<size_t>(n)}, lens, words, &e) == 0);
    } else {
        std::vector<chain_read_item> items;
        check(chain_read_res_parse({res.data(), static_cast<size_t>(n)}, lens, items, &e) == 0);
    }
}

void run_result(bool write, std::span<const uint8_t> in) {
    if (in.empty()) return;
    size_t k = in[0] % 33;
    in = in.subspan(1);
    if (in.size() < 4 * k) return;
    std::vector<int32_t> lens(k);
    for (size_t i = 0; i < k; ++i) lens[i] = chain_get_le32(in.data() + 4 * i);
    std::vector<uint8_t> res(in.begin() + static_cast<ptrdiff_t>(4 * k), in.end());
    vperror e;
    if (write) {
        std::vector<int32_t> words;
        if (chain_write_res_parse(res, lens, words, &e) != 0) return check(words.empty() && e.code == -1);
        check(words.size() <= k && words.size() * 4 == res.size());
        for (size_t i = 0; i < words.size(); ++i) check(words[i] >= 0 && words[i] <= lens[i]);
    } else {
        std::vector<chain_read_item> items;
        if (chain_read_res_parse(res, lens, items, &e) != 0) return check(items.empty() && e.code == -1);
        check(items.size() <= k);
        size_t total = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            check(items[i].n >= 0 && items[i].n <= lens[i] && items[i].data.size() == static_cast<size_t>(items[i].n));
            check(items[i].data.data() >= res.data() && items[i].data.data() + items[i].data.size() <= res.data() + res.size());
            total += 4 + items[i].data.size();
        }
        check(total == res.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every rejection logs one err line; keep the console quiet.
    (void)log2_set_level(nullptr, "crit");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    int mode = data[0] % 4;
    size_t res_size = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
    std::vector<uint8_t> rest(data + 3, data + size);
    switch (mode) {
    case 0:
    case 1:
        run_request(mode == 1, rest, res_size);
        break;
    default:
        run_result(mode == 3, rest);
        break;
    }
    return 0;
}
