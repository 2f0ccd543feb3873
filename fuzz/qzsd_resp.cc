// Drives the client's response reading and reply parsing with arbitrary
// server bytes over a memory loopback. For any input the receive ends with
// one transport result, and a parsed reply's attributes lie inside the
// response buffer with the lengths their types demand; a read reply's data
// unpack ("lz4", as the client does) to no more than the announced length.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include "liblog/log2.h"
#include "libqzsd/qzsd_cli.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr attr_policy kRead[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"len", ATTR_INT32},
                                 {"flags", ATTR_INT32}, {"data", ATTR_BINARY},     {"offset", ATTR_INT64}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)log2_set_level(nullptr, "crit");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qzsd_cli_ctx ctx;
    vperror err;
    ctx.errp = &err;
    ctx.net.type = NET_CONN_MEM;
    ctx.net.mem.assign(data, data + size);
    int r = client_recv_response(&ctx);
    check(r >= CLI_OK && r <= CLI_NOT_SUPPORTED);
    qzsd_cli_set_last_error(&ctx, r);
    if (r != CLI_OK) return 0;
    size_t root = attr_len(ctx.resp.data());
    check(root >= 4 && root <= ctx.resp.size());
    const uint8_t* s[6];
    if (blobmsg_parse(kRead, 6, s, ctx.resp.data() + 4, root - 4) != 0) return 0;
    const uint8_t* end = ctx.resp.data() + root;
    for (const uint8_t* a : s) {
        if (a == nullptr) continue;
        check(a >= ctx.resp.data() + 4 && attr_value(a) + attr_value_len(a) <= end);
    }
    if (s[0] != nullptr) check(attr_value_len(s[0]) == 4);
    if (s[1] != nullptr) check(attr_get_str(s[1]).size() + 1 == attr_value_len(s[1]));
    if (s[5] != nullptr) check(attr_value_len(s[5]) == 8);
    if (s[2] != nullptr && s[4] != nullptr) {
        int32_t len = attr_get_i32(s[2]);
        if (len < 0 || len > (1 << 20)) return 0;
        static zcomp lz4 = [] {
            zcomp z;
            std::snprintf(z.name, sizeof z.name, "lz4");
            check(zcomp_open_ex(&z) == 0);
            return z;
        }();
        std::vector<uint8_t> out(static_cast<size_t>(len));
        int64_t n = zcomp_unpack(&lz4, {attr_value(s[4]), attr_value_len(s[4])}, out);
        check(n <= len);
    }
    return 0;
}
