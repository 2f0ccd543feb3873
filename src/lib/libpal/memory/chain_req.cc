/*
 * Builds, checks and carries out chained I/O: one request holds a base offset and many entries,
 * and one result holds a count for each entry that was run. The executors parse the whole request
 * before the first I/O call, so a malformed entry stops the chain before any device access. They
 * then run the entries in order and end the result at the first short count. The result parsers
 * enforce that same rule on the receiving side, against the lengths the caller asked for or sent.
 * Parsed entries and read items are views into the input buffer, which must outlive them.
 */
#include "libpal/memory/chain_req.h"

#include <cinttypes>
#include <cstring>

#include "liblog/log2.h"

namespace {

constexpr const char* kTag = "pal";

// Logs the rejection at err and records it with status -1. The message
// starts with the established text of that failure and goes on with the
// value and the limit it broke.
#define CHAIN_REJECT(errp, ...)                            \
    do {                                                   \
        vperror chain_own_;                                \
        vperror* chain_e_ = (errp) ? (errp) : &chain_own_; \
        VPERROR_SET(chain_e_, QZ_ERR_FAIL, __VA_ARGS__);   \
        LOGE(kTag, "%s\n", chain_e_->message);             \
    } while (0)

// Checks the head of a request and hands back its base.
int parse_head(std::span<const uint8_t> req, chain_request& out, vperror* errp) {
    // Old entries are dropped before the first check, so a reused out never shows those of an
    // earlier request after a failure.
    out.base = 0;
    out.entries.clear();
    if (req.size() < CHAIN_HEAD_SIZE) {
        LOGE(kTag, "lbs=%zu <8\n", req.size());
        VPERROR_SET(errp, QZ_ERR_FAIL, "invalid param lbs=%zu <8", req.size());
        return -1;
    }
    out.base = chain_get_le64(req.data());
    if (out.base < 0) {
        CHAIN_REJECT(errp, "Data may be incorrect: base=%" PRId64 " is below 0", out.base);
        return -1;
    }
    return 0;
}

// An entry's offset and length, checked so that base + off + len is a
// representable device offset.
int check_entry(const chain_request& r, size_t k, int32_t off, int32_t len, vperror* errp) {
    // Both signs are checked before the sum below, which relies on them, and before callers
    // convert len to an unsigned type, where -1 would become a huge length.
    if (off < 0) {
        CHAIN_REJECT(errp, "Data may be incorrect: entry %zu off=%d is below 0", k, off);
        return -1;
    }
    if (len < 0) {
        CHAIN_REJECT(errp, "Data may be incorrect: entry %zu len=%d is below 0", k, len);
        return -1;
    }
    // The limit is reduced instead of adding to base, since base + off + len could itself
    // overflow. With base = INT64_MAX - 10 and off = 8, a len of 2 just fits and a len of 3 is
    // rejected.
    if (r.base > INT64_MAX - off - len) {
        CHAIN_REJECT(errp, "Data may be incorrect: entry %zu (base=%" PRId64 " off=%d len=%d) ends past offset %" PRId64,
                     k, r.base, off, len, INT64_MAX);
        return -1;
    }
    return 0;
}

}  // namespace

// Shifting an unsigned copy gives the same bytes on any host and for negative values: -2 is stored
// as fe ff ff ff. Writing byte by byte also means p needs no alignment.
void chain_put_le32(uint8_t* p, int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

void chain_put_le64(uint8_t* p, int64_t v) {
    auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

int32_t chain_get_le32(const uint8_t* p) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(u);
}

// Each byte is widened before the shift; a plain uint8_t would be promoted to int, which is too
// narrow for shifts of 32 and more.
int64_t chain_get_le64(const uint8_t* p) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(p[i]) << (8 * i);
    return static_cast<int64_t>(u);
}

// ---- Builders -------------------------------------------------------------------

size_t chain_req_begin(std::span<uint8_t> buf, int64_t base) {
    // Returns the number of bytes used, to be passed as used to the first add call, or 0 if the
    // head does not fit. The add calls accept 0 as a position, so the caller must stop at a 0 and
    // not pass it on.
    if (buf.size() < CHAIN_HEAD_SIZE) return 0;
    chain_put_le64(buf.data(), base);
    return CHAIN_HEAD_SIZE;
}

size_t chain_req_add_read(std::span<uint8_t> buf, size_t used, int32_t off, int32_t len) {
    // Testing used first keeps the subtraction from wrapping to a huge amount of free space.
    if (used > buf.size() || buf.size() - used < CHAIN_ENTRY_SIZE) return 0;
    chain_put_le32(buf.data() + used, off);
    chain_put_le32(buf.data() + used + 4, len);
    return used + CHAIN_ENTRY_SIZE;
}

size_t chain_req_add_write(std::span<uint8_t> buf, size_t used, int32_t off, std::span<const uint8_t> data) {
    // The length field is a signed 32-bit value. This bound also keeps the sum in the next check
    // from wrapping.
    if (data.size() > static_cast<size_t>(INT32_MAX)) return 0;
    if (used > buf.size() || buf.size() - used < CHAIN_ENTRY_SIZE + data.size()) return 0;
    chain_put_le32(buf.data() + used, off);
    chain_put_le32(buf.data() + used + 4, static_cast<int32_t>(data.size()));
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty()) std::memcpy(buf.data() + used + CHAIN_ENTRY_SIZE, data.data(), data.size());
    return used + CHAIN_ENTRY_SIZE + data.size();
}

// ---- Request parsers ----------------------------------------------------------------

int chain_read_req_parse(std::span<const uint8_t> req, uint64_t res_size, chain_request& out, vperror* errp) {
    // A request with a head and no entries passes and yields an empty list.
    if (parse_head(req, out, errp) != 0) return -1;
    size_t rest = req.size() - CHAIN_HEAD_SIZE;
    if (rest % CHAIN_ENTRY_SIZE != 0) {
        LOGE(kTag, "lbs=%zu <8\n", rest % CHAIN_ENTRY_SIZE);
        VPERROR_SET(errp, QZ_ERR_FAIL, "invalid param lbs=%zu <8", rest % CHAIN_ENTRY_SIZE);
        out.entries.clear();
        return -1;
    }
    // need counts the result bytes promised to the entries so far and never exceeds room. If room
    // is 20 and two entries ask for 8 bytes each, the first takes 4 + 8 = 12, and the second is
    // rejected because it also needs 12 and 8 are left.
    uint64_t room = res_size < CHAIN_RES_MAX ? res_size : CHAIN_RES_MAX;
    uint64_t need = 0;
    size_t count = rest / CHAIN_ENTRY_SIZE;
    out.entries.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        const uint8_t* p = req.data() + CHAIN_HEAD_SIZE + k * CHAIN_ENTRY_SIZE;
        int32_t off = chain_get_le32(p);
        int32_t len = chain_get_le32(p + 4);
        if (check_entry(out, k, off, len, errp) != 0) {
            out.entries.clear();
            return -1;
        }
        // need <= room <= INT32_MAX, so this sum cannot wrap.
        uint64_t entry_need = CHAIN_COUNT_SIZE + static_cast<uint64_t>(len);
        if (entry_need > room - need) {
            LOGE(kTag, "len=%d error: Data may be incorrect\n", len);
            VPERROR_SET(errp, QZ_ERR_FAIL,
                        "Data may be incorrect: entry %zu needs %" PRIu64 " result bytes, %" PRIu64
                        " are left of %" PRIu64,
                        k, entry_need, room - need, room);
            out.entries.clear();
            return -1;
        }
        need += entry_need;
        // A read entry carries no data, so its span stays empty. The device offset cannot overflow
        // here, as check_entry has passed.
        out.entries.push_back({off, len, out.base + off, {}});
    }
    return 0;
}

int chain_write_req_parse(std::span<const uint8_t> req, uint64_t res_size, chain_request& out, vperror* errp) {
    if (parse_head(req, out, errp) != 0) return -1;
    uint64_t room = res_size < CHAIN_RES_MAX ? res_size : CHAIN_RES_MAX;
    size_t at = CHAIN_HEAD_SIZE;
    // Entries vary in size because their data follows them inline, so their number is known only
    // after walking the request; at is the start of the current entry.
    for (size_t k = 0; at < req.size(); ++k) {
        size_t left = req.size() - at;
        if (left < CHAIN_ENTRY_SIZE) {
            LOGE(kTag, "lbs=%zu <8\n", left);
            VPERROR_SET(errp, QZ_ERR_FAIL, "invalid param lbs=%zu <8", left);
            out.entries.clear();
            return -1;
        }
        // A write answers with just one count per entry, whatever its length. With room for 8
        // bytes two entries pass, and the third, k = 2, needs 12 and is rejected.
        if ((k + 1) * CHAIN_COUNT_SIZE > room) {
            LOGE(kTag, "olen=%" PRIu64 " error: Data may be incorrect\n", res_size);
            VPERROR_SET(errp, QZ_ERR_FAIL,
                        "Data may be incorrect: entry %zu needs result bytes up to %zu, the result area has %" PRIu64,
                        k, (k + 1) * CHAIN_COUNT_SIZE, room);
            out.entries.clear();
            return -1;
        }
        int32_t off = chain_get_le32(req.data() + at);
        int32_t len = chain_get_le32(req.data() + at + 4);
        if (check_entry(out, k, off, len, errp) != 0) {
            out.entries.clear();
            return -1;
        }
        left -= CHAIN_ENTRY_SIZE;
        // Checked before the subspan below, which requires the data to lie inside the request.
        if (static_cast<uint64_t>(len) > left) {
            CHAIN_REJECT(errp, "Data may be incorrect: entry %zu len=%d runs past the request, %zu bytes are left", k, len,
                         left);
            out.entries.clear();
            return -1;
        }
        out.entries.push_back(
            {off, len, out.base + off, req.subspan(at + CHAIN_ENTRY_SIZE, static_cast<size_t>(len))});
        at += CHAIN_ENTRY_SIZE + static_cast<size_t>(len);
    }
    return 0;
}

// ---- Result parsers --------------------------------------------------------------------

int chain_read_res_parse(std::span<const uint8_t> res, std::span<const int32_t> want,
                         std::vector<chain_read_item>& out, vperror* errp) {
    out.clear();
    size_t at = 0;
    bool short_seen = false;
    for (size_t k = 0; at < res.size(); ++k) {
        size_t left = res.size() - at;
        if (left < CHAIN_COUNT_SIZE) {
            CHAIN_REJECT(errp, "blen=%zu error: Not Enough Data, an entry needs %zu bytes for its count", left,
                         CHAIN_COUNT_SIZE);
            out.clear();
            return -1;
        }
        // This must come before want[k] is read further down.
        if (k >= want.size()) {
            CHAIN_REJECT(errp, "idx=%zu error: Too much Data, the request has %zu entries", k, want.size());
            out.clear();
            return -1;
        }
        if (short_seen) {
            CHAIN_REJECT(errp, "idx=%zu error: Too much Data, entry %zu was short and must end the result", k, k - 1);
            out.clear();
            return -1;
        }
        int32_t n = chain_get_le32(res.data() + at);
        left -= CHAIN_COUNT_SIZE;
        // A count may be lower than the length asked for, never higher, so a caller can copy the
        // item into a buffer of want[k] bytes.
        if (n < 0 || n > want[k]) {
            CHAIN_REJECT(errp, "len=%d error: Data may be incorrect or incomplete, entry %zu asked for 0 to %d bytes", n,
                         k, want[k]);
            out.clear();
            return -1;
        }
        if (static_cast<size_t>(n) > left) {
            CHAIN_REJECT(errp, "len=%d error: Data may be incorrect or incomplete, entry %zu has %zu bytes left", n, k,
                         left);
            out.clear();
            return -1;
        }
        out.push_back({n, res.subspan(at + CHAIN_COUNT_SIZE, static_cast<size_t>(n))});
        at += CHAIN_COUNT_SIZE + static_cast<size_t>(n);
        // An entry that asked for 0 bytes and got 0 is not short, so others may follow it.
        short_seen = n < want[k];
    }
    // A result may stop early only after a short entry. For want = {8, 8}, counts of 8 and 3 pass,
    // a single 3 passes with one item, and a single 8 is rejected. An empty result passes only if
    // want is empty.
    if (!short_seen && out.size() < want.size()) {
        CHAIN_REJECT(errp, "blen=0 error: Not Enough Data, the result ends after %zu of %zu entries", out.size(),
                     want.size());
        out.clear();
        return -1;
    }
    return 0;
}

int chain_write_res_parse(std::span<const uint8_t> res, std::span<const int32_t> sent, std::vector<int32_t>& out,
                          vperror* errp) {
    out.clear();
    if (res.size() % CHAIN_COUNT_SIZE != 0) {
        CHAIN_REJECT(errp, "blen=%zu error: Not Enough Data, a result word has %zu bytes", res.size() % CHAIN_COUNT_SIZE,
                     CHAIN_COUNT_SIZE);
        return -1;
    }
    size_t words = res.size() / CHAIN_COUNT_SIZE;
    // From here on words is at most sent.size(), which keeps every index into sent in range.
    if (words > sent.size()) {
        CHAIN_REJECT(errp, "idx=%zu error: Too much Data, the request has %zu entries", sent.size(), sent.size());
        return -1;
    }
    for (size_t k = 0; k < words; ++k) {
        int32_t n = chain_get_le32(res.data() + k * CHAIN_COUNT_SIZE);
        if (n < 0 || n > sent[k]) {
            CHAIN_REJECT(errp, "len=%d error: Data may be incorrect or incomplete, entry %zu sent %d bytes", n, k, sent[k]);
            out.clear();
            return -1;
        }
        // A short count is accepted only as the last word. For sent = {512, 512, 512}, the counts
        // 512, 100 pass and 512, 100, 0 do not.
        if (n < sent[k] && k + 1 < words) {
            CHAIN_REJECT(errp, "idx=%zu error: Too much Data, entry %zu was short and must end the result", k + 1, k);
            out.clear();
            return -1;
        }
        out.push_back(n);
    }
    // out holds one count per entry from the start of sent, so its last element belongs to
    // sent[out.size() - 1]. The test for empty comes first because back() needs an element.
    bool ended_short = !out.empty() && out.back() < sent[out.size() - 1];
    if (!ended_short && out.size() < sent.size()) {
        CHAIN_REJECT(errp, "blen=0 error: Not Enough Data, the result ends after %zu of %zu entries", out.size(),
                     sent.size());
        out.clear();
        return -1;
    }
    return 0;
}

// ---- Executors --------------------------------------------------------------------------

int64_t file_chain_cpread_buf(const file_chain_fns& fns, std::span<const uint8_t> req, std::span<uint8_t> res,
                              vperror* errp) {
    // Only the functions this direction uses are required; pwrite may be unset here.
    if (!fns.pread || !fns.last_error) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "Invalid parameter.");
        return -1;
    }
    chain_request r;
    if (chain_read_req_parse(req, res.size(), r, errp) != 0) return -1;
    size_t at = 0;
    for (const chain_entry& e : r.entries) {
        // The parser has made room for every entry's count and bytes.
        int64_t n = 0;
        // A zero-length entry makes no call but still gets its count of 0, so the counts stay in
        // step with the entries.
        if (e.len > 0) {
            // The bytes go straight to their final place, behind a gap for the count, which is
            // filled in once n is known.
            n = fns.pread(res.data() + at + CHAIN_COUNT_SIZE, static_cast<size_t>(e.len), e.dev_off);
            if (n < 0) {
                fns.last_error(errp);
                // Supplies a message when last_error has left the code at 0, so that a failure
                // does not look like success to the caller.
                if (errp != nullptr && errp->code == 0)
                    VPERROR_SET(errp, QZ_ERR_FAIL, "read failed at offset %" PRId64, e.dev_off);
                return -1;
            }
            // An answer above the request would break the room the parser set aside and push at
            // too far, so it ends the chain before n is used.
            if (n > e.len) {
                VPERROR_SET(errp, QZ_ERR_FAIL, "read answered %" PRId64 " bytes for a read of %d", n, e.len);
                return -1;
            }
        }
        chain_put_le32(res.data() + at, static_cast<int32_t>(n));
        at += CHAIN_COUNT_SIZE + static_cast<size_t>(n);
        if (n < e.len) break;  // end of the data: the result ends here
    }
    return static_cast<int64_t>(at);
}

// Returns the number of result bytes, 4 for each entry run, or -1. On a failure the entries before
// it have already been handed to pwrite and are not undone.
int64_t file_chain_cpwrite_buf(const file_chain_fns& fns, std::span<const uint8_t> req, std::span<uint8_t> res,
                               vperror* errp) {
    if (!fns.pwrite || !fns.last_error) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "Invalid parameter.");
        return -1;
    }
    chain_request r;
    if (chain_write_req_parse(req, res.size(), r, errp) != 0) return -1;
    size_t at = 0;
    for (const chain_entry& e : r.entries) {
        int64_t n = 0;
        if (e.len > 0) {
            n = fns.pwrite(e.data.data(), e.data.size(), e.dev_off);
            if (n < 0) {
                fns.last_error(errp);
                if (errp != nullptr && errp->code == 0)
                    VPERROR_SET(errp, QZ_ERR_FAIL, "write failed at offset %" PRId64, e.dev_off);
                return -1;
            }
            if (n > e.len) {
                VPERROR_SET(errp, QZ_ERR_FAIL, "write answered %" PRId64 " bytes for a write of %d", n, e.len);
                return -1;
            }
        }
        chain_put_le32(res.data() + at, static_cast<int32_t>(n));
        at += CHAIN_COUNT_SIZE;
        // Later entries are not attempted after a short write, and the missing counts tell the
        // caller so. Two writes of 512 bytes, the second ending at 100, give the counts 512 and
        // 100 and a return value of 8.
        if (n < e.len) break;
    }
    return static_cast<int64_t>(at);
}
