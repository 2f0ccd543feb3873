// Wire format of the remote file service: frames, typed attributes, the
// request builder and the attribute parser. Shared by the client (qzsd_cli.h)
// and the server program (src/opt/qzsd).
//
// A frame is an 8-byte head ("Q", "Z", protocol version, command code) whose
// last 4 bytes are the header word of the message's root attribute, followed
// by the rest of the message. A message is one unnamed root attribute of type
// ATTR_TABLE holding named attributes, each padded to a multiple of 4.
// Integers are big-endian.
//
// Everything received is untrusted: the parser checks every length against
// the bytes it was given before reading, and a parse never reads outside
// [data, data + len). Attributes handed out by the parser point into the
// caller's buffer and are valid as long as that buffer is.
//
// Thread rules: msgbuf is used by one thread at a time; the free functions
// hold no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// ---- Frames ---------------------------------------------------------------

inline constexpr uint8_t QZSD_MAGIC0 = 0x51;  // "Q"
inline constexpr uint8_t QZSD_MAGIC1 = 0x5A;  // "Z"
inline constexpr uint8_t QZSD_PROTO_VERSION = 1;
inline constexpr size_t QZSD_HEAD_SIZE = 8;
// Longest attribute (24-bit length field).
inline constexpr uint32_t QZSD_ATTR_MAX = 0xFFFFFF;

// Commands (frame byte 3).
enum : uint8_t {
    QZSD_CMD_INIT1 = 1,
    QZSD_CMD_EXIT = 2,
    QZSD_CMD_LSBLK = 3,
    QZSD_CMD_INFO = 4,
    QZSD_CMD_STATFS = 5,
    QZSD_CMD_STAT_V1 = 6,
    QZSD_CMD_STAT = 7,
    QZSD_CMD_IOCTL2 = 8,
    QZSD_CMD_PUT_PATH_DATA = 9,
    QZSD_CMD_OPEN = 10,
    QZSD_CMD_CLOSE = 11,
    QZSD_CMD_READ = 12,
    QZSD_CMD_WRITE = 13,
    QZSD_CMD_FSYNC = 14,
    QZSD_CMD_SEEK = 15,
    QZSD_CMD_SET_SIZE = 16,
    QZSD_CMD_GET_INFO = 19,
    QZSD_CMD_IOCTL = 20,
    QZSD_CMD_FSTAT_V1 = 21,
    QZSD_CMD_SET_TIMES_V1 = 22,
    QZSD_CMD_FD_RANGE = 23,
    QZSD_CMD_WOPEN = 24,
    QZSD_CMD_OPEN2 = 25,
    QZSD_CMD_FSTAT = 26,
    QZSD_CMD_SET_TIMES = 27,
    QZSD_CMD_STAT2 = 28,
    QZSD_CMD_PREAD = 29,
    QZSD_CMD_PWRITE = 30,
    QZSD_CMD_OPENDIR = 41,
    QZSD_CMD_READDIR_V1 = 42,
    QZSD_CMD_CLOSEDIR = 43,
    QZSD_CMD_READDIR = 44,
    QZSD_CMD_OPENDIR2 = 45,
    QZSD_CMD_PWRITEX = 50,
    QZSD_CMD_INIT2 = 90,
    QZSD_CMD_INIT3 = 91,
};

// Control codes of QZSD_CMD_IOCTL ...
enum : int32_t {
    QZSD_IOCTL_SET_PACK = 10001,
    QZSD_IOCTL_PING = 10002,
    QZSD_IOCTL_SET_READ_TIMEOUT = 10100,
    QZSD_IOCTL_SET_WRITE_TIMEOUT = 10105,
};
// ... and of QZSD_CMD_IOCTL2 (the same numbers mean other things there).
enum : int32_t {
    QZSD_IOCTL2_HASH_INIT = 10103,
    QZSD_IOCTL2_HASH_CAL = 10104,
    QZSD_IOCTL2_HASH_RESULT = 10105,
    QZSD_IOCTL2_BCOUNT_INIT = 10106,
    QZSD_IOCTL2_BCOUNT_CAL = 10107,
    QZSD_IOCTL2_PWRITEX = 10108,
    QZSD_IOCTL2_PWRITEX_INIT = 10109,
    QZSD_IOCTL2_GET_HASH_ALGO = 10110,
    QZSD_IOCTL2_HASH_GET2 = 10113,
    QZSD_IOCTL2_PASS1 = 10114,
    QZSD_IOCTL2_PASS2 = 10115,
};

// Dotted version a.b.c.d as a comparable number; 0 for texts that are not
// versions (more than four parts, first part 0 or not a number).
[[nodiscard]] uint64_t qzsd_version_num(std::string_view text);

// ---- Attributes -------------------------------------------------------------

enum : uint8_t {
    ATTR_UNSPEC = 0,
    ATTR_ARRAY = 1,
    ATTR_TABLE = 2,
    ATTR_BINARY = 3,
    ATTR_STRING = 4,
    ATTR_INT64 = 5,
    ATTR_INT32 = 6,
    ATTR_INT16 = 7,
    ATTR_INT8 = 8,
    ATTR_TYPE_LAST = ATTR_INT8,
};

inline constexpr size_t qzsd_pad4(size_t n) { return (n + 3) & ~size_t{3}; }
static_assert(qzsd_pad4(5) == 8 && qzsd_pad4(8) == 8);

uint32_t qzsd_get_be32(const uint8_t* p);
uint64_t qzsd_get_be64(const uint8_t* p);
void qzsd_put_be32(uint8_t* p, uint32_t v);
void qzsd_put_be64(uint8_t* p, uint64_t v);

// Header word of an attribute.
inline uint32_t attr_len(const uint8_t* a) { return qzsd_get_be32(a) & QZSD_ATTR_MAX; }
inline uint8_t attr_type(const uint8_t* a) { return static_cast<uint8_t>((qzsd_get_be32(a) >> 24) & 0x7F); }
inline bool attr_named(const uint8_t* a) { return (qzsd_get_be32(a) & 0x80000000u) != 0; }

// Value of an attribute that passed blobmsg_parse (its lengths are checked).
const uint8_t* attr_value(const uint8_t* a);
size_t attr_value_len(const uint8_t* a);
[[nodiscard]] int32_t attr_get_i32(const uint8_t* a);
int64_t attr_get_i64(const uint8_t* a);
// A string attribute's text (without its terminating zero).
std::string_view attr_get_str(const uint8_t* a);

struct attr_policy {
    const char* name;
    uint8_t type;  // 0 matches any type
};

// The slot of the attribute `name` in a policy, found while compiling: a
// name the policy does not hold does not compile.
//   attr_get_i32(s[attr_slot(kRead, "len")])
template <size_t N>
consteval size_t attr_slot(const attr_policy (&policy)[N], std::string_view name) {
    for (size_t i = 0; i < N; ++i) {
        if (std::string_view(policy[i].name) == name) return i;
    }
    throw "the policy holds no attribute of this name";
}
// Every reply starts with these two (the reply rule of cli_blobmsg_parse).
inline constexpr size_t kSlotErrno = 0, kSlotErrnoStr = 1;

// Parses the attributes of data[0, len) against n policy entries: slot i
// receives the first attribute named policy[i].name of a matching type, or
// null. An attribute with an inconsistent length, name or value fails the
// whole parse. 0 or -1.
[[nodiscard]] int blobmsg_parse(const attr_policy* policy, int n, const uint8_t** slots, const uint8_t* data,
                                size_t len);
// blobmsg_parse plus the reply rule: slots 0 ("errno") and 1 ("errno_str")
// present; when errno is 0 every other slot present as well. 0 or -1.
[[nodiscard]] int cli_blobmsg_parse(const attr_policy* policy, int n, const uint8_t** slots, const uint8_t* data,
                                    size_t len);

// Checks a received root header word: type ATTR_TABLE and a length of at
// least 4 and at most max_len. The padded length, or -1.
[[nodiscard]] int64_t qzsd_root_check(uint32_t header, uint32_t max_len);

// ---- Request builder ---------------------------------------------------------

// A message under construction: the root attribute at offset 0 followed by
// its children. Reused between messages; grows, never shrinks.
class msgbuf {
public:
    void reset();
    // Each put appends one named attribute; false when the area cannot grow
    // or the attribute would not fit the length field (the message is then
    // unchanged).
    bool put_int32(std::string_view name, int32_t v);
    bool put_int64(std::string_view name, int64_t v);
    bool put_string(std::string_view name, std::string_view v);
    bool put_binary(std::string_view name, std::span<const uint8_t> v);
    // Appends a binary attribute with room for cap value bytes and returns
    // that room (empty on failure). Valid until the next put.
    std::span<uint8_t> reserve_binary(std::string_view name, size_t cap);
    // Shrinks the attribute of the last reserve_binary to used value bytes.
    void commit_binary(size_t used);

    // The finished message (padded root length).
    [[nodiscard]] std::span<const uint8_t> data() const { return {msg(), root_len()}; }
    [[nodiscard]] size_t capacity() const { return buf_.size() < kPrefix ? 0 : buf_.size() - kPrefix; }
    // The whole frame of command cmd carrying the message, built in place:
    // the head's first four bytes go in front of the message, whose root
    // header completes the head. Valid until the next put or reset.
    [[nodiscard]] std::span<const uint8_t> frame(uint8_t cmd, uint8_t proto = QZSD_PROTO_VERSION);

private:
    // Room kept in front of the message for the frame head.
    static constexpr size_t kPrefix = QZSD_HEAD_SIZE - 4;

    uint8_t* append(std::string_view name, uint8_t type, size_t vlen, bool zero_value = true);
    bool ensure(size_t more);
    [[nodiscard]] uint8_t* msg() { return buf_.data() + kPrefix; }
    [[nodiscard]] const uint8_t* msg() const { return buf_.data() + kPrefix; }
    [[nodiscard]] size_t root_len() const { return attr_len(msg()); }

    std::vector<uint8_t> buf_;
    size_t reserved_ = 0;  // offset of the last reserved attribute
};

// Frame head of a request or response carrying msg.
void qzsd_make_head(uint8_t head[QZSD_HEAD_SIZE], uint8_t cmd, std::span<const uint8_t> msg);
