// Drives the server's request handling with arbitrary client frames: the
// head check, then the command with its attributes. The session's root is
// no directory, so nothing reaches the file system; for any input a reply
// is built (or the exit is seen) and the reply is a well-formed message.
// Bit 0 of the last byte agrees on the "lz4" transfer packing first, so
// write data go through the decompressor (the first byte is the frame
// magic; bytes after the last whole frame are not read as a frame).
#include <cstdint>
#include <cstdlib>

#include "qzsd_srv.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static srv_log log;
    static const bool quiet = (log.out = std::fopen("/dev/null", "w")) != nullptr;
    (void)quiet;
    srv_conf conf;
    conf.log = &log;
    conf.need_login = size > 0 && (data[0] & 1);
    conf.users["u"] = "p";
    conf.login_delay_ms = 1;  // wrong logins wait 1, 2, 4 ms, then the session ends
    srv_session s(conf, "fuzz");
    if (size > 0 && (data[size - 1] & 1)) {
        msgbuf m;
        m.reset();
        m.put_int64("fd", 0);
        m.put_int32("cmd", QZSD_IOCTL_SET_PACK);
        m.put_int32("len", 4);
        m.put_binary("data", {reinterpret_cast<const uint8_t*>("lz4"), 4});
        check(s.handle({QZSD_CMD_IOCTL, {m.data().data() + 4, m.data().size() - 4}}));
    }
    // Several frames in a row, as one connection would send them.
    while (size >= QZSD_HEAD_SIZE) {
        const char* why = nullptr;
        int64_t blen = srv_check_head(data, &why);
        if (blen < 0) {
            check(why != nullptr);
            return 0;
        }
        if (static_cast<uint64_t>(blen) > size - QZSD_HEAD_SIZE) return 0;
        size_t root = qzsd_get_be32(data + 4) & QZSD_ATTR_MAX;
        srv_request req{data[3], {data + QZSD_HEAD_SIZE, root - 4}};
        if (!s.handle(req)) return 0;
        auto r = s.reply();
        check(r.size() >= 4 && r.size() % 4 == 0 && attr_len(r.data()) == r.size());
        if (s.end_reason() != nullptr) return 0;  // the connection would end here
        data += QZSD_HEAD_SIZE + blen;
        size -= QZSD_HEAD_SIZE + static_cast<size_t>(blen);
    }
    return 0;
}
