#include "libqzsd/qzsd_cli.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "liblog/log2.h"
#include "libpal/string/url.h"
#include "libpwd/pwd.h"
#include "libssl/ssl_cli.h"

namespace {

constexpr const char* kTag = "qzsd";

// Longest response root the client accepts: the attribute length field's
// limit, so one reply is bounded by 16 MiB whatever the peer announces.
constexpr uint32_t kMaxResponse = QZSD_ATTR_MAX;

// ---- Transfer compressors ----------------------------------------------------

// Room for one compressed block of `len` plain bytes, whatever the compressor
// ("none" needs len, "lz4" a little more).
size_t pack_bound(size_t len) {
    return std::max<size_t>(len, static_cast<size_t>(zcomp_bound(static_cast<int64_t>(len))));
}

// Opens the compressor named `name`; false for a name no compressor has.
bool pack_open(zcomp* z, std::string_view name) {
    if (name.size() >= ZCOMP_NAME_SIZE) return false;
    zcomp fresh;
    std::memcpy(fresh.name, name.data(), name.size());
    if (zcomp_open_ex(&fresh) != 0) return false;
    zcomp_close(z);
    std::memcpy(z->name, fresh.name, sizeof z->name);
    z->id = fresh.id;
    return zcomp_open_ex(z) == 0;
}

// ---- Reply policies --------------------------------------------------------------

constexpr attr_policy kErr[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}};
constexpr attr_policy kFd[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"fd", ATTR_INT64}};
constexpr attr_policy kLen[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"len", ATTR_INT32}};
constexpr attr_policy kRead[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"len", ATTR_INT32},
                                 {"flags", ATTR_INT32}, {"data", ATTR_BINARY}};
constexpr attr_policy kSeek[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"offset", ATTR_INT64}};
constexpr attr_policy kInfo[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"type", ATTR_INT32},
                                 {"len", ATTR_INT64},   {"offset", ATTR_INT64},     {"sector_bytes", ATTR_INT32},
                                 {"info", ATTR_STRING}};
constexpr attr_policy kInit1[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"os_type", ATTR_INT32}};
constexpr attr_policy kInit2[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"ver", ATTR_INT32},
                                  {"cert", ATTR_STRING}};
constexpr attr_policy kSrvInfo[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"info", ATTR_STRING}};
constexpr attr_policy kData[] = {{"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"data", ATTR_BINARY}};
#define QZ_STAT_SHORT                                                                                      \
    {"errno", ATTR_INT32}, {"errno_str", ATTR_STRING}, {"type", ATTR_INT32}, {"attrib_mode", ATTR_INT32}, \
        {"uid", ATTR_INT32}, {"gid", ATTR_INT32}, {"len", ATTR_INT64}, {"time_access", ATTR_INT64},       \
        {"time_write", ATTR_INT64}, {"time_create", ATTR_INT64}
constexpr attr_policy kStatShort[] = {QZ_STAT_SHORT};
constexpr attr_policy kStatLong[] = {QZ_STAT_SHORT,
                                     {"time_access_ns", ATTR_INT32},
                                     {"time_write_ns", ATTR_INT32},
                                     {"time_create_ns", ATTR_INT32},
                                     {"st_nlink", ATTR_INT64},
                                     {"st_dev", ATTR_INT64},
                                     {"st_rdev", ATTR_INT64},
                                     {"st_ino", ATTR_INT64},
                                     {"st_blksize", ATTR_INT64},
                                     {"st_blocks", ATTR_INT64}};
#undef QZ_STAT_SHORT

template <size_t N>
int exchange(qzsd_cli_ctx* ctx, uint8_t cmd, const attr_policy (&policy)[N], const uint8_t* (&slots)[N]) {
    return qzsd_exchange(ctx, cmd, policy, static_cast<int>(N), slots);
}
// The reply to a request sent before (pipelined transfers).
template <size_t N>
int reply(qzsd_cli_ctx* ctx, uint8_t cmd, const attr_policy (&policy)[N], const uint8_t* (&slots)[N]) {
    return qzsd_reply(ctx, cmd, policy, static_cast<int>(N), slots);
}

// Fails the operation with a status code of its own (not a transport result).
void set_error(qzsd_cli_ctx* ctx, int code, const char* msg) { VPERROR_SET(ctx->errp, code, "%s", msg); }

// Value of key=[value] in the server information text.
std::string info_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) break;
        std::string_view k = line.substr(0, eq);
        while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.remove_prefix(1);
        while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
        if (k != key) continue;
        std::string_view rest = line.substr(eq + 1);
        size_t a = rest.find('['), b = rest.rfind(']');
        if (a == std::string_view::npos || b == std::string_view::npos || b < a) return {};
        return std::string(rest.substr(a + 1, b - a - 1));
    }
    return {};
}

int timeout_param(std::string_view url, const char* key, const char* log_name, int def) {
    int v = url_get_query_int(url, key, def);
    if (v < 1) {
        LOGW(kTag, "[%s]=%d < min=%d fix=%d\n", log_name, v, 1, def);
        return def;
    }
    if (v > 600) {
        LOGW(kTag, "[%s]=%d > max=%d fix=%d\n", log_name, v, 600, def);
        return def;
    }
    return v;
}

// Login, in the steps the server leads.
//  1. hello: an anonymous QZSD_CMD_INIT1. A server that needs no login
//     accepts it; one that does answers error 1, and the protocol byte of
//     its frames says which login it takes.
//  2. protocol 1: the user and the password's digest in a second INIT1.
//  3. otherwise a challenge (QZSD_CMD_INIT2: the server's certificate text)
//     and the answer (QZSD_CMD_INIT3: a key made from the user, the
//     password and the challenge).
// Each step's result is the exchange's (CLI_OK, CLI_SRV_ERROR with the
// server's error, or a transport failure).
int login_hello(qzsd_cli_ctx* ctx) {
    const uint8_t* s[std::size(kInit1)];
    ctx->req.reset();
    ctx->req.put_string("user", ":");
    ctx->req.put_string("passwd", "");
    return exchange(ctx, QZSD_CMD_INIT1, kInit1, s);
}

int login_with_digest(qzsd_cli_ctx* ctx) {
    const uint8_t* s[std::size(kInit1)];
    ctx->req.reset();
    ctx->req.put_string("user", ctx->user);
    ctx->req.put_string("passwd", pwd_sha_digest(ctx->passwd));
    const int r = exchange(ctx, QZSD_CMD_INIT1, kInit1, s);
    if (r == CLI_OK) ctx->os_type = attr_get_i32(s[attr_slot(kInit1, "os_type")]);
    if (r != CLI_OK && r != CLI_SRV_ERROR) LOGD(kTag, "login with digest ret=%d\n", r);
    return r;
}

int login_challenge(qzsd_cli_ctx* ctx, std::string* challenge) {
    const uint8_t* s[std::size(kInit2)];
    ctx->req.reset();
    ctx->req.put_string("user", ctx->user);
    ctx->req.put_int32("ver", 1);
    const int r = exchange(ctx, QZSD_CMD_INIT2, kInit2, s);
    if (r != CLI_OK) {
        if (r != CLI_SRV_ERROR) LOGD(kTag, "login challenge ret=%d\n", r);
        return r;
    }
    *challenge = attr_get_str(s[attr_slot(kInit2, "cert")]).substr(0, 256);
    return CLI_OK;
}

int login_answer(qzsd_cli_ctx* ctx, std::string_view challenge) {
    std::string key = pwd_login_key(ctx->user, ctx->passwd, challenge);
    const uint8_t* s[std::size(kErr)];
    ctx->req.reset();
    ctx->req.put_string("lkey", key);
    std::fill(key.begin(), key.end(), '\0');
    const int r = exchange(ctx, QZSD_CMD_INIT3, kErr, s);
    if (r != CLI_OK && r != CLI_SRV_ERROR) LOGD(kTag, "login answer ret=%d\n", r);
    return r;
}

int login(qzsd_cli_ctx* ctx) {
    int r = login_hello(ctx);
    if (r != CLI_SRV_ERROR) return r;
    if (ctx->last_srv_err != 1) return CLI_SRV_ERROR;
    if (ctx->srv_proto == 1) return login_with_digest(ctx);
    std::string challenge;
    r = login_challenge(ctx, &challenge);
    if (r != CLI_OK) return r;
    return login_answer(ctx, challenge);
}

}  // namespace

uint32_t qzsd_features(uint64_t version, std::string_view platform) {
    static constexpr struct {
        std::string_view since;
        qzsd_feature feature;
    } kSince[] = {
        {"1.5.2", QZSD_FEAT_FILL},          {"1.5.3", QZSD_FEAT_LONG_STAT},   {"1.5.9", QZSD_FEAT_HASH},
        {"1.6.2", QZSD_FEAT_JOB_CALLS},     {"1.6.3", QZSD_FEAT_HASH_ALGOS},  {"1.6.4", QZSD_FEAT_POSITIONED},
        {"1.6.7", QZSD_FEAT_SHADOW_OPEN},   {"1.6.8", QZSD_FEAT_HASH_BLOCKS}, {"1.8.2", QZSD_FEAT_OPEN_0X100000},
        {"1.8.5", QZSD_FEAT_LISTING_FLAGS},
    };
    uint32_t features = platform == "windows" ? QZSD_FEAT_WINDOWS : 0;
    for (const auto& f : kSince) {
        if (version >= qzsd_version_num(f.since)) features |= f.feature;
    }
    return features;
}

namespace {

int fetch_info(qzsd_cli_ctx* ctx) {
    const uint8_t* s[std::size(kSrvInfo)];
    ctx->req.reset();
    ctx->req.put_string("param", "");
    int r = exchange(ctx, QZSD_CMD_INFO, kSrvInfo, s);
    if (r != CLI_OK) return r;
    std::string_view text = attr_get_str(s[attr_slot(kSrvInfo, "info")]);
    if (text.size() > 4096) text = text.substr(0, 4096);
    ctx->server_version = info_value(text, "ver").substr(0, 31);
    ctx->log_file = info_value(text, "log_file").substr(0, 4095);
    ctx->version = qzsd_version_num(ctx->server_version);
    ctx->features = qzsd_features(ctx->version, info_value(text, "plat"));
    return CLI_OK;
}

int file_ioctl(qzsd_cli_ctx* ctx, int64_t fd, int32_t code, std::span<const uint8_t> arg) {
    const uint8_t* s[std::size(kErr)];
    ctx->req.reset();
    ctx->req.put_int64("fd", fd);
    ctx->req.put_int32("cmd", code);
    ctx->req.put_int32("len", static_cast<int32_t>(arg.size()));
    ctx->req.put_binary("data", arg);
    return exchange(ctx, QZSD_CMD_IOCTL, kErr, s);
}

std::span<const uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sends the read request of len bytes at `at` (positioned) or at the
// server's position, without waiting for its reply.
int send_read(qzsd_file* f, size_t len, int64_t at, bool positioned) {
    qzsd_cli_ctx* ctx = f->ctx;
    ctx->req.reset();
    ctx->req.put_int64("fd", f->fd);
    ctx->req.put_int32("len", static_cast<int32_t>(len));
    if (positioned) ctx->req.put_int64("offset", at);
    if (ctx->req.data().size() < 4) return CLI_MEMORY_ERROR;
    return qzsd_send_request(ctx, positioned ? QZSD_CMD_PREAD : QZSD_CMD_READ);
}

// One read request of len bytes at f->pos (or the server's position) and
// its reply parsed into s; a transport result.
int read_exchange(qzsd_file* f, size_t len, bool positioned, const uint8_t* (&s)[5]) {
    const int r = send_read(f, len, f->pos, positioned);
    return r != CLI_OK ? r : reply(f->ctx, positioned ? QZSD_CMD_PREAD : QZSD_CMD_READ, kRead, s);
}

// The reply to a read of `chunk` bytes, decompressed into out; *got the
// bytes it held.
int read_reply(qzsd_file* f, uint8_t* out, size_t chunk, bool positioned, int64_t* got) {
    qzsd_cli_ctx* ctx = f->ctx;
    const uint8_t* s[std::size(kRead)];
    int r = reply(ctx, positioned ? QZSD_CMD_PREAD : QZSD_CMD_READ, kRead, s);
    if (r != CLI_OK) return r;
    int32_t len = attr_get_i32(s[attr_slot(kRead, "len")]);
    const uint8_t* data_attr = s[attr_slot(kRead, "data")];
    std::span<const uint8_t> data{attr_value(data_attr), attr_value_len(data_attr)};
    // The server cannot hand back more than was asked for.
    if (len < 0 || static_cast<size_t>(len) > chunk) {
        LOGE(kTag, "read reply len=%d > asked=%zu\n", len, chunk);
        return CLI_NET_DATA_ERROR;
    }
    // The block must decompress to exactly the announced length: a shorter or
    // corrupt one is refused, never taken as a short read.
    int64_t n = zcomp_unpack(&ctx->pack, data, {out, static_cast<size_t>(len)});
    if (n != len) {
        LOGE(kTag, "sdcomp_unpack pack_len=%zu buf_len=%zu ret=%lld\n", data.size(), chunk, static_cast<long long>(n));
        return CLI_UNPACK_DATA_ERROR;
    }
    *got = n;
    return CLI_OK;
}

// Transfer of one chunk; answers a transport result and the bytes moved.
int read_chunk(qzsd_file* f, uint8_t* out, size_t chunk, bool positioned, int64_t* got) {
    const int r = send_read(f, chunk, f->pos, positioned);
    return r != CLI_OK ? r : read_reply(f, out, chunk, positioned, got);
}

// Builds the write request of one chunk for offset `at` and sends it.
int send_write(qzsd_file* f, const uint8_t* in, size_t chunk, int64_t at, bool positioned) {
    qzsd_cli_ctx* ctx = f->ctx;
    ctx->req.reset();
    ctx->req.put_int64("fd", f->fd);
    ctx->req.put_int32("flags", 0);
    ctx->req.put_int32("len", static_cast<int32_t>(chunk));
    if (positioned) ctx->req.put_int64("offset", at);
    const size_t bound = pack_bound(chunk);
    std::span<uint8_t> room = ctx->req.reserve_binary("data", bound);
    if (room.size() != bound) return CLI_MEMORY_ERROR;
    // An empty chunk packs to 0 bytes ("none") or one token ("lz4"); any
    // other 0 is a failure.
    int64_t z = zcomp_pack(&ctx->pack, {in, chunk}, room);
    if (z < 0 || (z == 0 && chunk != 0)) return CLI_UNPACK_DATA_ERROR;
    ctx->req.commit_binary(static_cast<size_t>(z));
    return qzsd_send_request(ctx, positioned ? QZSD_CMD_PWRITE : QZSD_CMD_WRITE);
}

// The reply to a write of `chunk` bytes: the bytes the server wrote.
int write_reply(qzsd_file* f, size_t chunk, bool positioned, int64_t* put) {
    const uint8_t* s[std::size(kLen)];
    int r = reply(f->ctx, positioned ? QZSD_CMD_PWRITE : QZSD_CMD_WRITE, kLen, s);
    if (r != CLI_OK) return r;
    int32_t len = attr_get_i32(s[attr_slot(kLen, "len")]);
    if (len < 0 || static_cast<size_t>(len) > chunk) return CLI_NET_DATA_ERROR;
    *put = len;
    return CLI_OK;
}

int write_chunk(qzsd_file* f, const uint8_t* in, size_t chunk, bool positioned, int64_t* put) {
    int r = send_write(f, in, chunk, f->pos, positioned);
    return r != CLI_OK ? r : write_reply(f, chunk, positioned, put);
}

int seek_imp(qzsd_file* f, int64_t off, int whence) {
    qzsd_cli_ctx* ctx = f->ctx;
    LOGV(kTag, "offset=%lld mode=%d\n", static_cast<long long>(off), whence);
    const uint8_t* s[std::size(kSeek)];
    ctx->req.reset();
    ctx->req.put_int64("fd", f->fd);
    ctx->req.put_int64("offset", off);
    ctx->req.put_int64("mode", whence);
    int r = exchange(ctx, QZSD_CMD_SEEK, kSeek, s);
    if (r == CLI_OK) f->pos = attr_get_i64(s[attr_slot(kSeek, "offset")]);
    return r;
}

int fd_only(qzsd_file* f, uint8_t cmd) {
    const uint8_t* s[std::size(kErr)];
    f->ctx->req.reset();
    f->ctx->req.put_int64("fd", f->fd);
    return exchange(f->ctx, cmd, kErr, s);
}

// A reply that could not be read whole, or did not parse, leaves the
// replies behind it unmatched: the connection is of no more use.
bool stream_lost(int r) {
    return r == CLI_NET_ERROR || r == CLI_TIMEOUT_ERROR || r == CLI_DATA_LEN_ERROR || r == CLI_NET_DATA_ERROR ||
           r == CLI_MEMORY_ERROR;
}

// Translates and answers 0 or -1.
int done(qzsd_cli_ctx* ctx, int r) {
    qzsd_cli_set_last_error(ctx, r);
    return r == CLI_OK ? 0 : -1;
}

}  // namespace

const char* qzsd_cli_result_text(int result) {
    switch (result) {
    case CLI_OK: return "ok";
    case CLI_NET_ERROR: return "net error";
    case CLI_NET_DATA_ERROR: return "net data error";
    case CLI_TIMEOUT_ERROR: return "timeout error";
    case CLI_SRV_ERROR: return "qzsd srv error";
    case CLI_MEMORY_ERROR: return "memory error";
    case CLI_USER_STOP_ERROR: return "user stop error";
    case CLI_UNPACK_DATA_ERROR: return "unpack data error";
    case CLI_DATA_LEN_ERROR: return "data len error";
    default: return "unkown error";
    }
}

qzsd_cli_ctx::~qzsd_cli_ctx() {
    (void)net_close(&net);
    std::fill(passwd.begin(), passwd.end(), '\0');
}

int qzsd_cli_init() {
    static std::once_flag once;
    static int rc = 0;
    std::call_once(once, [] { rc = libssl_init(); });
    return rc;
}

void qzsd_cli_cleanup() { libssl_exit(); }

void qzsd_cli_set_last_error(qzsd_cli_ctx* ctx, int result) {
    vperror* e = ctx->errp;
    switch (result) {
    case CLI_OK:
        *e = vperror{};
        return;
    case CLI_NET_ERROR:
        if (ctx->net.err.code != 0)
            vperror_copy(e, &ctx->net.err);
        else
            VPERROR_SET(e, -400, "read data net error");
        return;
    case CLI_NET_DATA_ERROR:
    case CLI_DATA_LEN_ERROR:
        VPERROR_SET(e, -466, "read data content error");
        return;
    case CLI_TIMEOUT_ERROR:
        VPERROR_SET(e, -40, "read data timeout");
        return;
    case CLI_SRV_ERROR:
        VPERROR_SET(e, ctx->last_srv_err, "%s", ctx->last_srv_msg.c_str());
        return;
    case CLI_MEMORY_ERROR:
        VPERROR_SET(e, -8, "memory allocation failed");
        return;
    case CLI_NOT_SUPPORTED:
        VPERROR_SET(e, -37, "Not supported.");
        return;
    default:
        VPERROR_SET(e, -1, "unkown error=%d", result);
        return;
    }
}

int qzsd_send_request(qzsd_cli_ctx* ctx, uint8_t cmd) {
    std::span<const uint8_t> msg = ctx->req.data();
    if (msg.size() < 4) {
        LOGD(kTag, "reqest need len >= 4 [len=%zu]\n", msg.size());
        return CLI_OK;
    }
    // One write for the whole frame: a head sent alone is a small segment
    // that a relay on the way (an HTTP or SOCKS proxy without TCP_NODELAY)
    // holds back with the rest until the peer's delayed acknowledgement,
    // some 40 ms for every exchange.
    std::span<const uint8_t> frame = ctx->req.frame(cmd);
    if (net_write(&ctx->net, frame.data(), frame.size()) != static_cast<int64_t>(frame.size())) {
        LOGV(kTag, "net_write data len=%zu error\n", msg.size());
        // Part of a frame may have gone: the server waits for the rest of
        // it, so this stream can carry no other request. Waiting for a
        // reply would only run into the read time limit.
        ctx->net.closed = true;
        return CLI_NET_ERROR;
    }
    return CLI_OK;
}

namespace {

int recv_imp(qzsd_cli_ctx* ctx) {
    uint8_t head[QZSD_HEAD_SIZE];
    int64_t n = net_read(&ctx->net, head, sizeof head);
    if (n < 0 || (n == 0 && ctx->net.closed)) return CLI_NET_ERROR;
    if (n == 0) return CLI_TIMEOUT_ERROR;
    if (n != static_cast<int64_t>(sizeof head)) {
        LOGD(kTag, "net_read head len=%lld need=%zu\n", static_cast<long long>(n), sizeof head);
        return CLI_DATA_LEN_ERROR;
    }
    if (head[0] != QZSD_MAGIC0 || head[1] != QZSD_MAGIC1) {
        LOGD(kTag, "magic error %02x %02x\n", head[0], head[1]);
        return CLI_NET_DATA_ERROR;
    }
    if (ctx->srv_proto == 0) ctx->srv_proto = head[2];
    uint32_t root = qzsd_get_be32(head + 4);
    int64_t padded = qzsd_root_check(root, kMaxResponse);
    if (padded < 0) {
        LOGE(kTag, "bad reply root header 0x%08x (type 2, length 4..%u)\n", root, kMaxResponse);
        return CLI_NET_DATA_ERROR;
    }
    if (ctx->resp.size() < static_cast<size_t>(padded) + 4) {
        try {
            std::vector<uint8_t> fresh(static_cast<size_t>(padded) + 4);
            ctx->resp.swap(fresh);
        } catch (const std::bad_alloc&) {
            LOGE(kTag, "malloc [%lld] erorr\n", static_cast<long long>(padded + 4));
            ctx->resp.clear();
            return CLI_MEMORY_ERROR;
        }
    }
    size_t need = static_cast<size_t>(padded) - 4;
    n = net_read(&ctx->net, ctx->resp.data() + 4, need);
    if (n < 0) return CLI_NET_ERROR;
    if (static_cast<size_t>(n) != need) {
        LOGD(kTag, "net_read len=%lld need=%zu\n", static_cast<long long>(n), need);
        return ctx->net.closed ? CLI_NET_ERROR : CLI_DATA_LEN_ERROR;
    }
    std::memcpy(ctx->resp.data(), head + 4, 4);
    return CLI_OK;
}

}  // namespace

int client_recv_response(qzsd_cli_ctx* ctx) {
    int r = recv_imp(ctx);
    if (r != CLI_OK && r != CLI_MEMORY_ERROR) LOGD(kTag, "ret=%d error:[%s]\n", r, qzsd_cli_result_text(r));
    return r;
}

int qzsd_reply(qzsd_cli_ctx* ctx, uint8_t cmd, const attr_policy* policy, int n, const uint8_t** slots) {
    int r = client_recv_response(ctx);
    if (r != CLI_OK) return r;
    size_t root = attr_len(ctx->resp.data());
    if (cli_blobmsg_parse(policy, n, slots, ctx->resp.data() + 4, root - 4) != 0) {
        LOGD(kTag, "cli_blobmsg_parse cmd=%d error\n", cmd);
        return CLI_NET_DATA_ERROR;
    }
    int32_t err = attr_get_i32(slots[kSlotErrno]);
    if (err != 0) {
        ctx->last_srv_err = err;
        ctx->last_srv_msg = std::string(attr_get_str(slots[kSlotErrnoStr]).substr(0, 4095));
        return CLI_SRV_ERROR;
    }
    ctx->last_srv_err = 0;
    return CLI_OK;
}

int qzsd_exchange(qzsd_cli_ctx* ctx, uint8_t cmd, const attr_policy* policy, int n, const uint8_t** slots) {
    if (ctx->req.data().size() < 4) return CLI_MEMORY_ERROR;
    if (const int sent = qzsd_send_request(ctx, cmd); sent != CLI_OK) return sent;
    return qzsd_reply(ctx, cmd, policy, n, slots);
}

qzsd_cli_ptr qzsd_cli_connect(std::string_view url, const net_abort_ops* abort_ops, bool login, vperror* errp) {
    str_url_buf u;
    if (url_parser_imp(&u.url, url) != 0 || u.url.host[0] == '\0') {
        VPERROR_SET(errp, -2, "url syntax error");
        return nullptr;
    }
    std::string_view scheme = u.url.protocol;
    bool tls = scheme.size() == 4 && (scheme[3] == 's' || scheme[3] == 'S');
    int port = u.url.port != 0 ? u.url.port : (tls ? 6686 : 6688);
    int conn_to = timeout_param(url, "connect_timeout", "conn_timeout", 6);
    int read_to = timeout_param(url, "read_timeout", "read_timeout", 15);
    int write_to = timeout_param(url, "write_timeout", "write_timeout", 8);

    qzsd_cli_ptr ctx;
    try {
        ctx = std::make_unique<qzsd_cli_ctx>();
    } catch (const std::bad_alloc&) {
        VPERROR_SET(errp, -8, "memory allocation failed");
        return nullptr;
    }
    ctx->errp = errp;
    ctx->net.read_timeout = read_to * 1000;
    // Only the compressors built into this client can be agreed on: another
    // name is the user's mistake, refused before the server is asked.
    char pack_name[ZCOMP_NAME_SIZE] = {};
    // A longer name is cut and then unknown.
    const bool pack_given = url_get_query_str(url, "pack", "lz4", pack_name) == 0;
    if (zcomp probe; !pack_open(&probe, pack_name) || !pack_open(&ctx->pack, "none")) {
        VPERROR_SET(errp, -2, "unknown pack [%s] (none, lz4)", pack_name);
        return nullptr;
    }
    u.url.port = static_cast<uint16_t>(port);
    char rebuilt[URL_BUF_SIZE];
    if (url_to_str(u.url, rebuilt) != 0) {
        VPERROR_SET(errp, -2, "url syntax error");
        return nullptr;
    }
    ctx->url = rebuilt;
    net_opts opts;
    opts.connect_timeout = conn_to * 1000;
    opts.buf_size = 0x200000;
    if (abort_ops != nullptr) opts.abort_ops = *abort_ops;
    if (net_open3(&ctx->net, ctx->url, &opts, errp) != 0) {
        LOGD(kTag, "connect ip=%s port=%d failed\n", u.url.host, port);
        return nullptr;
    }
    // The opts' abort ops end with the connect; the connection's own stay,
    // so that a stop request also ends a wait for a reply.
    if (abort_ops != nullptr) ctx->net.abort_ops = *abort_ops;
    ctx->host = u.url.host;
    ctx->port = port;
    ctx->read_timeout_ms = read_to * 1000;
    ctx->write_timeout_ms = write_to * 1000;
    ctx->user = u.url.user;
    ctx->passwd = u.url.passwd;
    std::fill(u.buf, u.buf + sizeof u.buf, '\0');  // the parsed password
    std::fill(rebuilt, rebuilt + sizeof rebuilt, '\0');

    if (login) {
        int r = ::login(ctx.get());
        if (r != CLI_OK) {
            LOGD(kTag, "cli_init ret=%d\n", r);
            qzsd_cli_set_last_error(ctx.get(), r);
            return nullptr;
        }
    }
    // Until the server has agreed, both sides move plain bytes ("none").
    int r = file_ioctl(ctx.get(), 0, QZSD_IOCTL_SET_PACK, text_bytes(std::string(pack_name) + '\0'));
    // A server without lz4 (an older qzsd) still serves plain transfers when
    // the user did not ask for lz4 by name.
    if (r == CLI_SRV_ERROR && ctx->last_srv_err == -37 && !pack_given) {
        LOGI(kTag, "server refused pack [%s] (%s): transfers go plain\n", pack_name, ctx->last_srv_msg.c_str());
        std::snprintf(pack_name, sizeof pack_name, "none");
        r = file_ioctl(ctx.get(), 0, QZSD_IOCTL_SET_PACK, text_bytes(std::string(pack_name) + '\0'));
    }
    if (r == CLI_OK && !pack_open(&ctx->pack, pack_name)) {
        LOGD(kTag, "cli_ioctl_imp ret=%d\n", CLI_UNPACK_DATA_ERROR);
        r = CLI_UNPACK_DATA_ERROR;
    }
    if (r == CLI_OK) r = fetch_info(ctx.get());
    if (r != CLI_OK) {
        qzsd_cli_set_last_error(ctx.get(), r);
        return nullptr;
    }
    LOGD(kTag, "ip=%s port=%d read_timeout=%d write_timeout=%d pack=[%s]\n", ctx->host.c_str(), ctx->port,
         ctx->read_timeout_ms, ctx->write_timeout_ms, ctx->pack.name);
    *errp = vperror{};
    return ctx;
}

int qzsd_cli_exit(qzsd_cli_ptr ctx, bool send) {
    if (!ctx) return CLI_OK;
    LOGV(kTag, "==>\n");
    bool open = ctx->net.socket.valid() && !ctx->net.closed;
    if (send && open) {
        for (auto& f : ctx->files) (void)fd_only(f.get(), QZSD_CMD_CLOSE);
    }
    ctx->files.clear();
    int r = CLI_OK;
    if (send && open) {
        ctx->req.reset();
        r = qzsd_send_request(ctx.get(), QZSD_CMD_EXIT);
    }
    ctx.reset();
    LOGV(kTag, "<==\n");
    return r;
}

qzsd_file* qzsd_cli_open(qzsd_cli_ctx* ctx, std::string_view path, int32_t flags) {
    if (((flags & 0x10000) && !ctx->has(QZSD_FEAT_SHADOW_OPEN)) ||
        ((flags & 0x100000) && !ctx->has(QZSD_FEAT_OPEN_0X100000))) {
        set_error(ctx, QZSD_ERR_OLD_SERVER, QZSD_MSG_OLD_SERVER);
        return nullptr;
    }
    auto f = std::make_unique<qzsd_file>();
    f->ctx = ctx;
    f->path = path;
    f->flags = flags;
    f->rto_pending = f->wto_pending = ctx->has(QZSD_FEAT_WINDOWS);
    LOGV(kTag, "%s mode=%d\n", f->path.c_str(), flags);
    const uint8_t* s[std::size(kFd)];
    ctx->req.reset();
    ctx->req.put_string("path", path);
    ctx->req.put_int64("mode", flags);
    int r = exchange(ctx, QZSD_CMD_OPEN, kFd, s);
    if (r == CLI_NET_DATA_ERROR) LOGD(kTag, "parse data error\n");
    if (done(ctx, r) != 0) return nullptr;
    f->fd = attr_get_i64(s[attr_slot(kFd, "fd")]);
    ctx->files.push_back(std::move(f));
    return ctx->files.back().get();
}

int qzsd_cli_close(qzsd_file* f) {
    qzsd_cli_ctx* ctx = f->ctx;
    int rc = 0;
    if (ctx->net.socket.valid() && !ctx->net.closed) rc = done(ctx, fd_only(f, QZSD_CMD_CLOSE));
    std::erase_if(ctx->files, [f](const auto& p) { return p.get() == f; });
    return rc;
}

namespace {

// Per-file time-outs, set once before the first transfer on Windows servers.
int pending_timeouts(qzsd_file* f, bool reading) {
    qzsd_cli_ctx* ctx = f->ctx;
    if (reading && f->rto_pending) {
        std::string ms = std::to_string(ctx->read_timeout_ms - 1000);
        if (done(ctx, file_ioctl(ctx, f->fd, QZSD_IOCTL_SET_READ_TIMEOUT, text_bytes(ms + '\0'))) != 0) {
            LOGW(kTag, "warn: set_read_timeout %s\n", ctx->errp->message);
            return -1;
        }
        f->rto_pending = false;
    }
    if (!reading && f->wto_pending) {
        std::string ms = std::to_string(ctx->write_timeout_ms);
        if (done(ctx, file_ioctl(ctx, f->fd, QZSD_IOCTL_SET_WRITE_TIMEOUT, text_bytes(ms + '\0'))) != 0)
            LOGW(kTag, "warn: set_write_timeout %s\n", ctx->errp->message);
        f->wto_pending = false;
    }
    return 0;
}

// The transfer block size, from the round trip measured by pings between
// the transfers: the first before the first transfer, the other two once
// 100 ms have passed since the one before (net_rtt_probe). A context that only runs jobs on
// the server (hash, count, fill) never moves file data in blocks and never
// pings. CLI_OK or CLI_NET_ERROR.
int transfer_size(qzsd_cli_ctx* ctx, size_t* size) {
    if (ctx->rtt.due()) {
        const int r = ctx->rtt.run([ctx]() {
            const int pr = file_ioctl(ctx, 0, QZSD_IOCTL_PING, {});
            // A server without the ping answers "not supported": its round
            // trip was measured all the same. Servers say so by the code;
            // older ones only in the text.
            if (pr == CLI_SRV_ERROR && (ctx->last_srv_err == QZ_ERR_NOT_SUPPORTED ||
                                        ctx->last_srv_msg.find("unsupported") != std::string::npos))
                return 0;
            return pr == CLI_OK ? 0 : -1;
        });
        if (r < 0) return CLI_NET_ERROR;
        ctx->block_size = static_cast<int32_t>(ctx->rtt.block_size());
        if (ctx->rtt.complete())
            LOGD(kTag, "net_measure_rtt_bs=%d rtt_ms=%0.2f\n", ctx->block_size, ctx->rtt.average_ms());
    }
    *size = static_cast<size_t>(ctx->block_size);
    return CLI_OK;
}

// Offset handling shared by reads and writes: older servers seek first.
int position(qzsd_file* f, int64_t off) {
    if (off < 0) return 0;
    if (!f->ctx->has(QZSD_FEAT_POSITIONED) && done(f->ctx, seek_imp(f, off, 0)) != 0) return -1;
    f->pos = off;
    return 0;
}

}  // namespace

namespace {

// Positioned writes of one call go out in pieces with the next piece sent
// before the reply to the one before it: the server's tail of a piece
// (decompressing, writing to its disk, replying) overlaps the client's work
// on the next one instead of leaving both sides waiting in turn. Every reply
// is read before the call returns, so the bytes reported are exact.
constexpr size_t kPipePiece = 512 * 1024;
constexpr int kPipeDepth = 2;

// The outcome of a pipelined call: the bytes of the pieces answered in
// full, then of the first short one; the first failure, if any.
struct pipe_result {
    size_t total = 0;
    int failure = CLI_OK;
};

// Sends pieces of len bytes (send(sent, chunk): the request of the piece
// that starts `sent` bytes into the call) up to `depth` ahead of their
// replies, and takes the replies in order (receive(total, chunk, drop,
// &got): the reply of a chunk-byte piece whose data goes `total` bytes into
// the call, or only read off the stream when `drop`). The first piece that
// fails or comes back short ends the call: no more are sent, and the
// replies behind it are read and dropped, so the stream stays in step. A
// lost stream ends at once. The position moves past what was answered; a
// server's refusal is the first one's.
template <int depth, typename Send, typename Receive>
pipe_result run_pipelined(qzsd_file* f, size_t len, size_t piece, Send send, Receive receive) {
    qzsd_cli_ctx* ctx = f->ctx;
    std::array<size_t, depth> flight{};  // lengths of the pieces awaiting replies, oldest first
    int pending = 0;
    size_t sent = 0;
    pipe_result res;
    bool stop = false;  // a failure or a short piece: send no more, drop what comes
    int32_t srv_err = 0;  // the first failure's server error, kept while the rest drain
    std::string srv_msg;
    while (pending > 0 || (!stop && sent < len)) {
        if (!stop && sent < len && pending < depth) {
            const size_t chunk = std::min(len - sent, piece);
            const int r = send(sent, chunk);
            if (r != CLI_OK) {
                res.failure = r;
                stop = true;
                continue;
            }
            flight[static_cast<size_t>(pending++)] = chunk;
            sent += chunk;
            continue;
        }
        const size_t chunk = flight[0];
        std::rotate(flight.begin(), flight.begin() + 1, flight.end());
        --pending;
        int64_t got = 0;
        const int r = receive(res.total, chunk, stop, &got);
        if (stream_lost(r)) {
            // The replies still on the way cannot be matched any more.
            ctx->net.closed = true;
            res.failure = r;
            break;
        }
        if (stop) continue;  // only draining now
        if (r != CLI_OK) {
            res.failure = r;
            stop = true;
            srv_err = ctx->last_srv_err;
            srv_msg = ctx->last_srv_msg;
            continue;
        }
        res.total += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < chunk) stop = true;
    }
    f->pos += static_cast<int64_t>(res.total);
    if (res.failure == CLI_SRV_ERROR) {
        ctx->last_srv_err = srv_err;
        ctx->last_srv_msg = std::move(srv_msg);
    }
    return res;
}

int64_t pwrite_pipelined(qzsd_file* f, const uint8_t* in, size_t len, size_t piece) {
    const pipe_result res = run_pipelined<kPipeDepth>(
        f, len, piece,
        [&](size_t sent, size_t chunk) {
            return send_write(f, in + sent, chunk, f->pos + static_cast<int64_t>(sent), true);
        },
        [&](size_t, size_t chunk, bool, int64_t* put) { return write_reply(f, chunk, true, put); });
    // As with one request at a time: a failure fails the call.
    if (res.failure != CLI_OK) return done(f->ctx, res.failure);
    return static_cast<int64_t>(res.total);
}

// Positioned reads of one call go out the same way as writes: the requests
// of the next pieces are on the wire before the reply to the first has
// come, so the server reads and packs a piece while the client takes in
// the one before, and a reply never waits for its request's round trip.
// Replies come in the order of their requests. The first piece that comes
// back short (the end of the file) or fails ends the call there: the
// pieces asked for behind it are read and dropped, so the bytes answered
// are always the range's first bytes, and a failure is the first one in
// file order. Every reply is read before the call returns.
constexpr size_t kReadPiece = 512 * 1024;
constexpr int kReadDepth = 3;

int64_t pread_pipelined(qzsd_file* f, uint8_t* out, size_t len, size_t piece) {
    qzsd_cli_ctx* ctx = f->ctx;
    const pipe_result res = run_pipelined<kReadDepth>(
        f, len, piece,
        [&](size_t sent, size_t chunk) { return send_read(f, chunk, f->pos + static_cast<int64_t>(sent), true); },
        [&](size_t total, size_t chunk, bool drop, int64_t* got) {
            if (!drop) return read_reply(f, out + total, chunk, true, got);
            const uint8_t* s[std::size(kRead)];
            const int r = reply(ctx, QZSD_CMD_PREAD, kRead, s);
            return r == CLI_SRV_ERROR ? CLI_OK : r;  // behind the end or the failure: nobody's business
        });
    // As with one request at a time: a failure fails the call.
    if (done(ctx, res.failure) != 0) return -1;
    return static_cast<int64_t>(res.total);
}

}  // namespace

int64_t qzsd_cli_pread(qzsd_file* f, void* buf, size_t len, int64_t off) {
    qzsd_cli_ctx* ctx = f->ctx;
    if (pending_timeouts(f, true) != 0 || position(f, off) != 0) return -1;
    size_t block = 0;
    if (done(ctx, transfer_size(ctx, &block)) != 0) return -1;
    bool positioned = off >= 0 && ctx->has(QZSD_FEAT_POSITIONED);
    auto* out = static_cast<uint8_t*>(buf);
    const size_t piece = std::min(block, kReadPiece);
    if (positioned && len > piece) return pread_pipelined(f, out, len, piece);
    size_t total = 0;
    while (total < len) {
        size_t chunk = std::min(len - total, block);
        int64_t got = 0;
        if (done(ctx, read_chunk(f, out + total, chunk, positioned, &got)) != 0) return -1;
        f->pos += got;
        total += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < chunk) break;
    }
    return static_cast<int64_t>(total);
}

int64_t qzsd_cli_pwrite(qzsd_file* f, const void* buf, size_t len, int64_t off) {
    qzsd_cli_ctx* ctx = f->ctx;
    (void)pending_timeouts(f, false);
    if (position(f, off) != 0) return -1;
    size_t block = 0;
    if (done(ctx, transfer_size(ctx, &block)) != 0) return -1;
    bool positioned = off >= 0 && ctx->has(QZSD_FEAT_POSITIONED);
    const auto* in = static_cast<const uint8_t*>(buf);
    const size_t piece = std::min(block, kPipePiece);
    if (positioned && len > piece) return pwrite_pipelined(f, in, len, piece);
    size_t total = 0;
    while (total < len) {
        size_t chunk = std::min(len - total, block);
        int64_t put = 0;
        if (done(ctx, write_chunk(f, in + total, chunk, positioned, &put)) != 0) return -1;
        f->pos += put;
        total += static_cast<size_t>(put);
        if (static_cast<size_t>(put) < chunk) break;
    }
    return static_cast<int64_t>(total);
}

int64_t qzsd_cli_preadz(qzsd_file* f, void* buf, size_t len, int32_t* zlen, int64_t off) {
    qzsd_cli_ctx* ctx = f->ctx;
    if (len > QZSD_MAX_PASS_BLOCK) {
        VPERROR_SET(ctx->errp, -2, "compressed read of %zu bytes is above %zu", len, QZSD_MAX_PASS_BLOCK);
        return -1;
    }
    if (pending_timeouts(f, true) != 0) return -1;
    if (position(f, off) != 0) return -1;
    bool positioned = off >= 0 && ctx->has(QZSD_FEAT_POSITIONED);
    const uint8_t* s[std::size(kRead)];
    if (done(ctx, read_exchange(f, len, positioned, s)) != 0) return -1;
    int32_t plain = attr_get_i32(s[attr_slot(kRead, "len")]);
    size_t packed = attr_value_len(s[attr_slot(kRead, "data")]);
    if (plain < 0 || static_cast<size_t>(plain) > len) {
        LOGE(kTag, "read reply len=%d > asked=%zu\n", plain, len);
        return done(ctx, CLI_NET_DATA_ERROR);
    }
    // The caller's buffer holds two plain blocks; a longer block is no
    // block of ours.
    if (packed > 2 * len) {
        LOGE(kTag, "pack_len=%zu > 2*len=%zu\n", packed, 2 * len);
        return done(ctx, CLI_UNPACK_DATA_ERROR);
    }
    if (packed != 0) std::memcpy(buf, attr_value(s[attr_slot(kRead, "data")]), packed);
    *zlen = static_cast<int32_t>(packed);
    return plain;
}

int64_t qzsd_cli_pwritez(qzsd_file* f, const void* buf, size_t len, int32_t zlen, int64_t off) {
    qzsd_cli_ctx* ctx = f->ctx;
    if (len > QZSD_MAX_PASS_BLOCK || zlen < 0 || static_cast<size_t>(zlen) > 2 * len + 16) {
        VPERROR_SET(ctx->errp, -2, "compressed write of %zu bytes (%d compressed) is above %zu", len, zlen,
                    QZSD_MAX_PASS_BLOCK);
        return -1;
    }
    (void)pending_timeouts(f, false);
    if (position(f, off) != 0) return -1;
    bool positioned = off >= 0 && ctx->has(QZSD_FEAT_POSITIONED);
    const uint8_t* s[std::size(kLen)];
    ctx->req.reset();
    ctx->req.put_int64("fd", f->fd);
    ctx->req.put_int32("flags", 0);
    ctx->req.put_int32("len", static_cast<int32_t>(len));
    if (positioned) ctx->req.put_int64("offset", f->pos);
    int r = ctx->req.put_binary("data", {static_cast<const uint8_t*>(buf), static_cast<size_t>(zlen)})
                ? exchange(ctx, positioned ? QZSD_CMD_PWRITE : QZSD_CMD_WRITE, kLen, s)
                : CLI_MEMORY_ERROR;
    if (done(ctx, r) != 0) return -1;
    int32_t put = attr_get_i32(s[attr_slot(kLen, "len")]);
    if (put < 0 || static_cast<size_t>(put) > len) return done(ctx, CLI_NET_DATA_ERROR);
    return put;
}

int64_t qzsd_cli_pwritex(qzsd_file* f, int32_t tag, uint32_t len, int64_t off) {
    qzsd_cli_ctx* ctx = f->ctx;
    if (!ctx->has(QZSD_FEAT_FILL)) {
        set_error(ctx, QZSD_ERR_OLD_SERVER, QZSD_MSG_OLD_SERVER);
        return -1;
    }
    if (len > INT32_MAX) {
        VPERROR_SET(ctx->errp, -2, "fill write of %u bytes is above %d", len, INT32_MAX);
        return -1;
    }
    (void)pending_timeouts(f, false);
    if (ctx->has(QZSD_FEAT_JOB_CALLS)) {
        char arg[64];
        const int k = std::snprintf(arg, sizeof arg, "%lld\t%u", static_cast<long long>(off), len);
        std::array<uint8_t, 512> res{};
        const int64_t n = qzsd_cli_ioctl2(f, QZSD_IOCTL2_PWRITEX, {reinterpret_cast<const uint8_t*>(arg), static_cast<size_t>(k) + 1}, res);
        if (n < 0) return -1;
        const std::string_view text(reinterpret_cast<const char*>(res.data()),
                                    std::min<size_t>(static_cast<size_t>(n), res.size()));
        int64_t written = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), written);
        if (ec != std::errc() || written < 0 || written > len) {
            LOGE(kTag, "fill write reply [%.*s] is not a count of at most %u\n", static_cast<int>(std::min<size_t>(text.size(), 32)), text.data(), len);
            return done(ctx, CLI_NET_DATA_ERROR);
        }
        return written;
    }
    // Older servers: the fill value travels with every request.
    const uint8_t* s[std::size(kLen)];
    ctx->req.reset();
    ctx->req.put_int64("fd", f->fd);
    ctx->req.put_int32("mode", tag);
    ctx->req.put_int32("len", static_cast<int32_t>(len));
    ctx->req.put_int64("offset", off);
    if (done(ctx, exchange(ctx, QZSD_CMD_PWRITEX, kLen, s)) != 0) return -1;
    const int32_t written = attr_get_i32(s[attr_slot(kLen, "len")]);
    if (written < 0 || static_cast<uint32_t>(written) > len) return done(ctx, CLI_NET_DATA_ERROR);
    return written;
}

int64_t qzsd_cli_lseek(qzsd_file* f, int64_t off, int whence) {
    if (done(f->ctx, seek_imp(f, off, whence)) != 0) return -1;
    return f->pos;
}

int qzsd_cli_get_info(qzsd_file* f, drv_info* info) {
    qzsd_cli_ctx* ctx = f->ctx;
    const uint8_t* s[std::size(kInfo)];
    ctx->req.reset();
    ctx->req.put_int64("fd", f->fd);
    int r = exchange(ctx, QZSD_CMD_GET_INFO, kInfo, s);
    if (done(ctx, r) != 0) return -1;
    *info = drv_info{};
    info->info_type = static_cast<uint32_t>(attr_get_i32(s[attr_slot(kInfo, "type")]));
    info->size = attr_get_i64(s[attr_slot(kInfo, "len")]);
    info->pos = attr_get_i64(s[attr_slot(kInfo, "offset")]);
    info->sector_size = attr_get_i32(s[attr_slot(kInfo, "sector_bytes")]);
    std::string_view d = attr_get_str(s[attr_slot(kInfo, "info")]);
    d = d.substr(0, sizeof info->desc - 1);
    std::memcpy(info->desc, d.data(), d.size());
    return 0;
}

int64_t qzsd_cli_size(qzsd_file* f) {
    drv_info i;
    return qzsd_cli_get_info(f, &i) == 0 ? i.size : -1;
}

int64_t qzsd_cli_tell(qzsd_file* f) {
    drv_info i;
    return qzsd_cli_get_info(f, &i) == 0 ? i.pos : -1;
}

int qzsd_cli_fsync(qzsd_file* f) { return done(f->ctx, fd_only(f, QZSD_CMD_FSYNC)); }

int qzsd_cli_set_size(qzsd_file* f, int64_t size) {
    qzsd_cli_ctx* ctx = f->ctx;
    const uint8_t* s[std::size(kErr)];
    ctx->req.reset();
    ctx->req.put_int64("fd", f->fd);
    ctx->req.put_int64("len", size);
    // A refused length is a failure: the caller must not believe the target
    // has the size it asked for.
    if (done(ctx, exchange(ctx, QZSD_CMD_SET_SIZE, kErr, s)) != 0) return -1;
    return qzsd_cli_lseek(f, 0, 1) < 0 ? -1 : 0;
}

qz_status qzsd_cli_fstat(qzsd_file* f, qzsd_stat* st) {
    qzsd_cli_ctx* ctx = f->ctx;
    ctx->req.reset();
    ctx->req.put_int64("fd", f->fd);
    *st = qzsd_stat{};
    auto i32 = [](const uint8_t* a) { return attr_get_i32(a); };
    auto i64 = [](const uint8_t* a) { return attr_get_i64(a); };
    // The fields of the short reply: the long reply starts with the same
    // ones in the same slots.
    auto common = [&](const uint8_t* const* s) {
        st->type = i32(s[attr_slot(kStatShort, "type")]);
        st->attrib_mode = i32(s[attr_slot(kStatShort, "attrib_mode")]);
        st->uid = i32(s[attr_slot(kStatShort, "uid")]);
        st->gid = i32(s[attr_slot(kStatShort, "gid")]);
        st->len = i64(s[attr_slot(kStatShort, "len")]);
        st->time_access = i64(s[attr_slot(kStatShort, "time_access")]);
        st->time_write = i64(s[attr_slot(kStatShort, "time_write")]);
        st->time_create = i64(s[attr_slot(kStatShort, "time_create")]);
    };
    if (!ctx->has(QZSD_FEAT_LONG_STAT)) {
        const uint8_t* s[std::size(kStatShort)];
        if (done(ctx, exchange(ctx, QZSD_CMD_FSTAT_V1, kStatShort, s)) != 0) return qz_status::recorded(*ctx->errp);
        common(s);
        return {};
    }
    const uint8_t* s[std::size(kStatLong)];
    if (done(ctx, exchange(ctx, QZSD_CMD_FSTAT, kStatLong, s)) != 0) return qz_status::recorded(*ctx->errp);
    common(s);
    st->time_access_ns = i32(s[attr_slot(kStatLong, "time_access_ns")]);
    st->time_write_ns = i32(s[attr_slot(kStatLong, "time_write_ns")]);
    st->time_create_ns = i32(s[attr_slot(kStatLong, "time_create_ns")]);
    st->nlink = i64(s[attr_slot(kStatLong, "st_nlink")]);
    st->dev = i64(s[attr_slot(kStatLong, "st_dev")]);
    st->rdev = i64(s[attr_slot(kStatLong, "st_rdev")]);
    st->ino = i64(s[attr_slot(kStatLong, "st_ino")]);
    st->blksize = i64(s[attr_slot(kStatLong, "st_blksize")]);
    st->blocks = i64(s[attr_slot(kStatLong, "st_blocks")]);
    return {};
}

qz_status qzsd_cli_set_times(qzsd_file* f, const qzsd_times& t) {
    qzsd_cli_ctx* ctx = f->ctx;
    const bool with_ns = ctx->has(QZSD_FEAT_LONG_STAT);
    ctx->req.reset();
    ctx->req.put_int64("fd", f->fd);
    ctx->req.put_int64("time_access", t.access);
    ctx->req.put_int64("time_write", t.write);
    ctx->req.put_int64("time_create", t.create);
    if (with_ns) {
        ctx->req.put_int32("time_access_ns", t.access_ns);
        ctx->req.put_int32("time_write_ns", t.write_ns);
        ctx->req.put_int32("time_create_ns", t.create_ns);
    }
    const uint8_t* s[std::size(kErr)];
    if (done(ctx, exchange(ctx, with_ns ? QZSD_CMD_SET_TIMES : QZSD_CMD_SET_TIMES_V1, kErr, s)) != 0)
        return qz_status::recorded(*ctx->errp);
    return {};
}

qz_status qzsd_cli_fd_range(qzsd_file* f, uint32_t type, int64_t off, int64_t len) {
    qzsd_cli_ctx* ctx = f->ctx;
    ctx->req.reset();
    ctx->req.put_int64("fd", f->fd);
    ctx->req.put_int32("type", static_cast<int32_t>(type));
    ctx->req.put_int64("offset", off);
    ctx->req.put_int64("len", len);
    const uint8_t* s[std::size(kErr)];
    if (done(ctx, exchange(ctx, QZSD_CMD_FD_RANGE, kErr, s)) != 0) return qz_status::recorded(*ctx->errp);
    return {};
}

int qzsd_cli_error_class(const qzsd_cli_ctx* ctx) {
    const int32_t e = ctx->last_srv_err;
    if (e == 0) return 0;
    // os_type 1: a Windows server, whose codes are the system's: data error
    // (CRC) and I/O device error; file not found and device does not exist.
    if (ctx->os_type == 1) {
        if (e == 23 || e == 1117) return 1;
        if (e == 2 || e == 55) return 2;
        return 3;
    }
    if (e == 5) return 1;  // EIO
    if (e == 6) return 2;  // ENXIO
    return 3;
}

const char* qzsd_cli_strerror(const qzsd_cli_ctx* ctx) {
    return ctx != nullptr && ctx->errp != nullptr ? vperror_text(ctx->errp) : "invalid handle";
}

int qzsd_cli_errno(const qzsd_cli_ctx* ctx) {
    return ctx != nullptr && ctx->errp != nullptr ? ctx->errp->code : QZSD_BAD_HANDLE;
}

int qzsd_cli_ioctl_text(qzsd_cli_ctx* ctx, int64_t fd, int32_t code, std::string_view arg) {
    std::string z(arg);
    z += '\0';
    return done(ctx, file_ioctl(ctx, fd, code, text_bytes(z)));
}

int64_t qzsd_cli_ioctl2(qzsd_file* f, int32_t code, std::span<const uint8_t> arg, std::span<uint8_t> res) {
    qzsd_cli_ctx* ctx = f->ctx;
    const uint8_t* s[std::size(kData)];
    ctx->req.reset();
    ctx->req.put_int64("fd", f->fd);
    ctx->req.put_int32("cmd", code);
    ctx->req.put_binary("data", arg);
    ctx->req.put_int32("olen", static_cast<int32_t>(std::min<size_t>(res.size(), INT32_MAX)));
    if (done(ctx, exchange(ctx, QZSD_CMD_IOCTL2, kData, s)) != 0) return -1;
    size_t n = std::min(res.size(), attr_value_len(s[attr_slot(kData, "data")]));
    if (n != 0) std::memcpy(res.data(), attr_value(s[attr_slot(kData, "data")]), n);
    return static_cast<int64_t>(n);
}
