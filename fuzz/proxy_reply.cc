// Drives the proxy handshakes (HTTP CONNECT, SOCKS4, SOCKS4a, SOCKS5 with
// and without user/password) with arbitrary proxy replies over a memory
// loopback, and checks what must hold for any reply: the handshake ends
// (success or one recorded failure with a message), and no message carries
// the password.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/log2.h"
#include "libnet/proxy.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr const char* kPassword = "fuzz-Secret-77";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)log2_set_level(nullptr, "crit");
    return 0;
}

// Input: one mode byte, then the proxy's reply. Mode: bits 0-1 the proxy
// (HTTP, SOCKS4, SOCKS4a, SOCKS5), bit 2 with a user, bits 3-4 the target
// (a name, an IPv4 address, an IPv6 address). Names are never resolved here:
// plain SOCKS4 always gets an address.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

    proxy_info info;
    static constexpr int kTypes[] = {PROXY_HTTP, PROXY_SOCKS4, PROXY_SOCKS4, PROXY_SOCKS5};
    info.type = kTypes[mode & 3];
    info.resolve_remote = (mode & 3) == 2;
    info.host = "127.0.0.1";
    info.port = 1080;
    if (mode & 4) {
        info.user = "fuzzuser";
        info.password = kPassword;
    }
    static constexpr const char* kTargets[] = {"target.example", "10.1.2.3", "fd00::1", "target.example"};
    const char* target = kTargets[(mode >> 3) & 3];
    if ((mode & 3) == 1 && target[0] == 't') target = "10.1.2.3";

    net_conn conn;
    vperror err;
    check(net_open3(&conn, "net://mem", nullptr, &err) == 0);
    check(net_write(&conn, reply.data(), reply.size()) == static_cast<int64_t>(reply.size()) || reply.empty());
    const int rc = proxy_handshake(&conn, info, target, 443, 1000, &err);
    check(rc == 0 || rc == -1);
    check(std::memchr(err.message, 0, sizeof err.message) != nullptr);
    if (rc != 0) check(err.code != 0 && err.message[0] != '\0');
    check(std::strstr(err.message, kPassword) == nullptr);
    return 0;
}
