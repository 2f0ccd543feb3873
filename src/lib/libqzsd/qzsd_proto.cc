/*
 * Builds and reads the messages of the wire format. On the sending side msgbuf::reset lays down an
 * empty root, each put goes through append, which grows the buffer and then the root length, and
 * frame adds the head in front. On the receiving side qzsd_root_check judges the root header word,
 * blobmsg_parse fills one slot per policy entry with pointers into the input, and the attr_
 * accessors decode those slots. The accessors check nothing themselves, so they depend on the
 * parse having accepted the attribute with the type they read.
 */
#include "libqzsd/qzsd_proto.h"

#include <charconv>
#include <cstring>
#include <new>

#include "liblog/log2.h"

namespace {

constexpr const char* kTag = "qzsd";

// Name part of a named attribute: 16-bit length, the name, a zero byte,
// padding to 4.
constexpr size_t name_part(size_t n) { return qzsd_pad4(2 + n + 1); }

// Checks one child attribute of `len` bytes at a (len is its length field,
// already known to fit the input). Every child is read as named.
bool attr_valid(const uint8_t* a, size_t len) {
    if (len < 6) return false;
    size_t nlen = (static_cast<size_t>(a[4]) << 8) | a[5];
    // The zero after the name must lie inside the attribute too.
    if (nlen < 1 || nlen + 7 > len) return false;
    // In bounds because the test above covers the 4-byte header, the 2-byte name length, the name
    // and this zero.
    if (a[6 + nlen] != 0) return false;
    uint8_t type = attr_type(a);
    if (type > ATTR_TYPE_LAST) return false;
    // Containers are accepted without looking at their children; whoever descends into one has to
    // parse its contents.
    if (type == ATTR_ARRAY || type == ATTR_TABLE) return true;
    size_t voff = attr_named(a) ? 4 + name_part(nlen) : 4;
    // Padding after the name can pass the end even when the name fits: a 2-byte name in a 9-byte
    // attribute puts the value at 4 + 8 = 12.
    if (voff > len) return false;
    size_t vlen = len - voff;
    const uint8_t* v = a + voff;
    switch (type) {
    case ATTR_STRING:
        // attr_get_str drops the last byte as the terminator, so a string without one is refused
        // here.
        return vlen >= 1 && v[vlen - 1] == 0;
    case ATTR_INT64:
        return vlen == 8;
    case ATTR_INT32:
        return vlen == 4;
    case ATTR_INT16:
        return vlen == 2;
    case ATTR_INT8:
        return vlen == 1;
    default:
        return true;
    }
}

}  // namespace

uint32_t qzsd_get_be32(const uint8_t* p) {
    // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or
    // more would shift into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t qzsd_get_be64(const uint8_t* p) { return (uint64_t{qzsd_get_be32(p)} << 32) | qzsd_get_be32(p + 4); }

void qzsd_put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void qzsd_put_be64(uint8_t* p, uint64_t v) {
    qzsd_put_be32(p, static_cast<uint32_t>(v >> 32));
    qzsd_put_be32(p + 4, static_cast<uint32_t>(v));
}

// For a named attribute "len" the name part takes pad4(2 + 3 + 1) = 8 bytes, so the value starts
// at offset 12.
const uint8_t* attr_value(const uint8_t* a) {
    if (!attr_named(a)) return a + 4;
    size_t nlen = (static_cast<size_t>(a[4]) << 8) | a[5];
    return a + 4 + name_part(nlen);
}

size_t attr_value_len(const uint8_t* a) { return attr_len(a) - static_cast<size_t>(attr_value(a) - a); }

int32_t attr_get_i32(const uint8_t* a) { return static_cast<int32_t>(qzsd_get_be32(attr_value(a))); }

int64_t attr_get_i64(const uint8_t* a) { return static_cast<int64_t>(qzsd_get_be64(attr_value(a))); }

std::string_view attr_get_str(const uint8_t* a) {
    size_t n = attr_value_len(a);
    return {reinterpret_cast<const char*>(attr_value(a)), n == 0 ? 0 : n - 1};
}

// An attribute is validated only when an entry shares its type and name length; others are stepped
// over. The check precedes the name comparison, which keeps memcmp inside the attribute.
int blobmsg_parse(const attr_policy* policy, int n, const uint8_t** slots, const uint8_t* data, size_t len) {
    for (int i = 0; i < n; ++i) slots[i] = nullptr;
    size_t pos = 0;
    while (len - pos >= 4) {
        const uint8_t* a = data + pos;
        size_t alen = attr_len(a);
        // A zero length or one running past the input ends the walk without failing it, and slots
        // found so far stay filled. It also keeps pos at or below len, so len - pos cannot wrap.
        if (alen == 0 || qzsd_pad4(alen) > len - pos) break;
        // The name length is only looked at when the attribute can hold it.
        size_t nlen = alen >= 6 ? ((static_cast<size_t>(a[4]) << 8) | a[5]) : SIZE_MAX;
        for (int i = 0; i < n; ++i) {
            if (policy[i].type != 0 && policy[i].type != attr_type(a)) continue;
            size_t plen = std::strlen(policy[i].name);
            if (plen != nlen) continue;
            if (!attr_valid(a, alen)) return -1;
            // The first attribute of a name wins; later duplicates are ignored.
            if (slots[i] != nullptr || std::memcmp(a + 6, policy[i].name, plen) != 0) continue;
            slots[i] = a;
        }
        pos += qzsd_pad4(alen);
    }
    return 0;
}

int cli_blobmsg_parse(const attr_policy* policy, int n, const uint8_t** slots, const uint8_t* data, size_t len) {
    if (n < 2 || blobmsg_parse(policy, n, slots, data, len) != 0) return -1;
    for (int i = 0; i < 2; ++i) {
        if (slots[i] == nullptr) {
            LOGE(kTag, "ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    // On a refusal the remaining slots may be null although the result is 0, so callers must look
    // at errno before using them.
    if (attr_get_i32(slots[0]) != 0) return 0;
    for (int i = 2; i < n; ++i) {
        if (slots[i] == nullptr) {
            LOGE(kTag, "ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    return 0;
}

int64_t qzsd_root_check(uint32_t header, uint32_t max_len) {
    uint32_t len = header & QZSD_ATTR_MAX;
    if (((header >> 24) & 0x7F) != ATTR_TABLE || len < 4 || len > max_len) return -1;
    return static_cast<int64_t>(qzsd_pad4(len));
}

// A failed allocation leaves the capacity at 0, which makes the following puts fail too.
void msgbuf::reset() {
    if (capacity() < 4 && !ensure(4)) return;
    qzsd_put_be32(msg(), (uint32_t{ATTR_TABLE} << 24) | 4);
}

bool msgbuf::ensure(size_t more) {
    size_t used = capacity() < 4 ? 0 : root_len();
    size_t room = capacity() - used;
    if (more <= room) return true;
    size_t shortfall = more - room;
    try {
        // Grows in steps of 256 bytes beyond the shortfall: the first 4-byte request on an empty
        // buffer gives 4 + 256 = 260 bytes. The resize may move the storage, so earlier pointers
        // into the message become invalid.
        buf_.resize(std::max(buf_.size(), kPrefix) + (shortfall / 256 + 1) * 256, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Returns the start of the new attribute, or null with the message unchanged, because the root
// length is written last. Needs a root from reset.
uint8_t* msgbuf::append(std::string_view name, uint8_t type, size_t vlen, bool zero_value) {
    if (capacity() < 4 || name.size() > 0xFFFF) return nullptr;
    size_t alen = 4 + name_part(name.size()) + vlen;
    size_t used = root_len();
    if (alen > QZSD_ATTR_MAX || used + qzsd_pad4(alen) > QZSD_ATTR_MAX) return nullptr;
    if (!ensure(qzsd_pad4(alen))) return nullptr;
    // Taken only after ensure, which may have moved the buffer.
    uint8_t* a = msg() + used;
    if (zero_value) {
        std::memset(a, 0, qzsd_pad4(alen));
    } else {
        // The caller fills the value: only the name part and the padding.
        std::memset(a, 0, alen - vlen);
        std::memset(a + alen, 0, qzsd_pad4(alen) - alen);
    }
    qzsd_put_be32(a, 0x80000000u | (uint32_t{type} << 24) | static_cast<uint32_t>(alen));
    a[4] = static_cast<uint8_t>(name.size() >> 8);
    a[5] = static_cast<uint8_t>(name.size());
    std::memcpy(a + 6, name.data(), name.size());
    qzsd_put_be32(msg(), (uint32_t{ATTR_TABLE} << 24) | static_cast<uint32_t>(used + qzsd_pad4(alen)));
    return a;
}

bool msgbuf::put_int32(std::string_view name, int32_t v) {
    uint8_t* a = append(name, ATTR_INT32, 4);
    if (a == nullptr) return false;
    qzsd_put_be32(a + 4 + name_part(name.size()), static_cast<uint32_t>(v));
    return true;
}

bool msgbuf::put_int64(std::string_view name, int64_t v) {
    uint8_t* a = append(name, ATTR_INT64, 8);
    if (a == nullptr) return false;
    qzsd_put_be64(a + 4 + name_part(name.size()), static_cast<uint64_t>(v));
    return true;
}

bool msgbuf::put_string(std::string_view name, std::string_view v) {
    // The extra byte is the terminating zero, already cleared by append.
    uint8_t* a = append(name, ATTR_STRING, v.size() + 1);
    if (a == nullptr) return false;
    if (!v.empty()) std::memcpy(a + 4 + name_part(name.size()), v.data(), v.size());
    return true;
}

bool msgbuf::put_binary(std::string_view name, std::span<const uint8_t> v) {
    uint8_t* a = append(name, ATTR_BINARY, v.size());
    if (a == nullptr) return false;
    if (!v.empty()) std::memcpy(a + 4 + name_part(name.size()), v.data(), v.size());
    return true;
}

// The room may hold bytes of an earlier message, so the caller must fill everything it commits.
std::span<uint8_t> msgbuf::reserve_binary(std::string_view name, size_t cap) {
    uint8_t* a = append(name, ATTR_BINARY, cap, false);
    if (a == nullptr) return {};
    reserved_ = static_cast<size_t>(a - msg());
    return {a + 4 + name_part(name.size()), cap};
}

// Call before any other put, since the root is cut at its end. With name "data", cap 10 and used
// 5, the length goes from 22 to 17 and the root shrinks by 24 - 20 = 4.
void msgbuf::commit_binary(size_t used) {
    uint8_t* a = msg() + reserved_;
    size_t old_len = attr_len(a);
    size_t new_len = old_len - attr_value_len(a) + used;
    if (new_len > old_len) return;  // a commit only shrinks
    qzsd_put_be32(a, (qzsd_get_be32(a) & 0xFF000000u) | static_cast<uint32_t>(new_len));
    size_t root = root_len() - (qzsd_pad4(old_len) - qzsd_pad4(new_len));
    // Zero the new padding so the message carries no stale bytes.
    std::memset(a + new_len, 0, qzsd_pad4(new_len) - new_len);
    qzsd_put_be32(msg(), (uint32_t{ATTR_TABLE} << 24) | static_cast<uint32_t>(root));
}

std::span<const uint8_t> msgbuf::frame(uint8_t cmd, uint8_t proto) {
    uint8_t head[QZSD_HEAD_SIZE];
    qzsd_make_head(head, cmd, data());
    head[2] = proto;
    // Only the first four head bytes are copied; the last four are the root header already in
    // place behind them.
    std::memcpy(buf_.data(), head, kPrefix);
    return {buf_.data(), kPrefix + root_len()};
}

void qzsd_make_head(uint8_t head[QZSD_HEAD_SIZE], uint8_t cmd, std::span<const uint8_t> msg) {
    head[0] = QZSD_MAGIC0;
    head[1] = QZSD_MAGIC1;
    head[2] = QZSD_PROTO_VERSION;
    head[3] = cmd;
    std::memcpy(head + 4, msg.data(), 4);
}

uint64_t qzsd_version_num(std::string_view text) {
    uint64_t parts[4] = {};
    int n = 0;
    while (true) {
        size_t dot = text.find('.');
        std::string_view p = text.substr(0, dot);
        if (n == 4) return 0;
        unsigned v = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        // The 16-bit limit keeps a part from spilling into its neighbour's field, and the end
        // check refuses trailing text such as "6rc".
        if (ec != std::errc() || end != p.data() + p.size() || p.empty() || v > 0xFFFF) return 0;
        parts[n++] = v;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (parts[0] == 0) return 0;
    return (parts[0] << 48) | (parts[1] << 32) | (parts[2] << 16) | parts[3];
}
