/*
 * Collects byte ranges, reads them from a device into memory, and then writes them to a device or
 * compares two sides that read the same ranges. The order of calls matters: file_chain_init builds
 * the sides, file_chain_add fills them and needs a closing call with length 0, and only then do
 * the passes run. A read pass leaves in rlen how much each range got, and writing and comparing
 * use that count, not len. Small ranges share one chained request, while large ones move in direct
 * pieces. Each side owns its ranges, buffers and counters; the settings, the callbacks and err are
 * shared.
 */
#include "libpal/memory/file_chain.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/memory/chain_req.h"

namespace {

constexpr const char* kTag = "pal";

// How a step of an operation ended.
enum class flow {
    go,        // carry on
    stop,      // on_progress asked to stop: the operation succeeds
    dev_fail,  // a device function failed and on_error has been told
    bad,       // a malformed answer or a short write, logged: -1
};

// Bases are device offsets; base + off + len of any range must stay
// representable, and range offsets and lengths are int32.
constexpr int64_t kMaxBase = INT64_MAX - 2 * static_cast<int64_t>(INT32_MAX);

int finish(flow f, int dev_code) {
    switch (f) {
    case flow::go:
    case flow::stop:
        return 0;
    case flow::dev_fail:
        // A failed device function must never look like success, so a code of 0, as when no
        // on_error stored one, becomes -1.
        return dev_code != 0 ? dev_code : -1;
    case flow::bad:
        break;
    }
    return -1;
}

bool stop_asked(file_chain& c, file_chain_side& s) { return c.on_progress != nullptr && c.on_progress(c, s) != 0; }

// Reports a failed device function once; answers the code on_error stored,
// taken at once so that the other side's thread cannot change it first.
int report(file_chain& c, file_chain_side& s, const char* op, int32_t is_read, int64_t off) {
    // The callback receives only the chain and the side, so the failure's details have to be in
    // the side before it runs.
    s.op = op;
    s.err_is_read = is_read;
    s.err_off = off;
    if (c.on_error != nullptr) c.on_error(c, s);
    return c.err.load();
}

// Drops the request's bookkeeping but leaves the ranges and their bytes alone. A req_count of 0 is
// what send_read and send_write take as nothing to send.
void empty_request(file_chain_side& s) {
    s.req_used = 0;
    s.req_count = 0;
    s.res_need = 0;
    s.req_first = 0;
}

int append_range(file_chain& c, int32_t off, int32_t len) {
    for (file_chain_side* s : {c.side_a.get(), c.side_b.get()}) {
        if (s == nullptr) continue;
        file_chain_range r;
        r.off = off;
        r.len = len;
        // Each side gets a buffer of its own, so that file_chain_cmp can hold the bytes of both
        // reads next to each other.
        r.data = aligned_buf(static_cast<size_t>(len));
        if (r.data.empty()) {
            LOGE(kTag, "no memory for a range of %d bytes\n", len);
            return -1;
        }
        s->ranges.push_back(std::move(r));
    }
    return 0;
}

size_t piece_of(const file_chain& c, int64_t left) {
    return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(c.max_req), left));
}

// ---- Reading -----------------------------------------------------------------------

flow read_direct(file_chain& c, file_chain_side& s, file_chain_range& r, int& code) {
    r.rlen = 0;
    int64_t done = 0;
    for (;;) {
        // With max_req 65536, a range of 100000 bytes takes two reads: 65536 bytes, then 34464 at
        // done = 65536.
        size_t piece = piece_of(c, r.len - done);
        int64_t n = c.pread(s.device, r.data.data() + done, piece, s.base + r.off + done);
        if (n < 0) {
            code = report(c, s, "pread", 1, s.base);
            return flow::dev_fail;
        }
        // Negative values are gone by now, so the cast is exact. A larger count would push done
        // and rlen past the range's buffer.
        if (static_cast<uint64_t>(n) > piece) {
            LOGE(kTag, "pread answered %" PRId64 " bytes for a read of %zu\n", n, piece);
            return flow::bad;
        }
        r.rlen += static_cast<int32_t>(n);
        s.read_total += n;
        done += n;
        // A short piece means the end of the data and is a success; rlen then stays below len.
        // Progress is asked here only between pieces, since read_side asks after the last one.
        if (static_cast<size_t>(n) < piece || done == r.len) return flow::go;
        if (stop_asked(c, s)) return flow::stop;
    }
}

// Sends the side's pending chained request through fn; *n receives the
// length of the result, which must fit the result area.
flow exchange(file_chain& c, file_chain_side& s, file_chain_cpio_fn fn, const char* op, int32_t is_read, int& code,
              int64_t* n) {
    *n = fn(s.device, s.req_buf.data(), static_cast<uint64_t>(s.req_used), s.res_buf.data(), c.max_req);
    if (*n < 0) {
        // A request can cover several ranges, so the failure is reported at the base and not at
        // the offset of a single range.
        code = report(c, s, op, is_read, s.base);
        return flow::dev_fail;
    }
    // The callers hand the parsers a span of n bytes over res_buf, so a length beyond max_req
    // would make them read outside it.
    if (static_cast<uint64_t>(*n) > c.max_req) {
        LOGE(kTag, "%s answered %" PRId64 " result bytes, the result area has %" PRIu64 "\n", op, *n, c.max_req);
        return flow::bad;
    }
    return flow::go;
}

// A length field of each range in the pending request, in order.
std::vector<int32_t> pending_lengths(const file_chain_side& s, int32_t file_chain_range::*field) {
    std::vector<int32_t> out;
    out.reserve(static_cast<size_t>(s.req_count));
    // The pending ranges are neighbours in s.ranges because a range that goes direct first sends
    // what is pending. The first index and the count therefore describe the whole request.
    auto first = s.ranges.begin() + s.req_first;
    for (auto it = first; it != first + s.req_count; ++it) out.push_back((*it).*field);
    return out;
}

flow send_read(file_chain& c, file_chain_side& s, int& code) {
    if (s.req_count == 0) return flow::go;
    int64_t n = 0;
    if (flow f = exchange(c, s, c.cpread, "cpread", 1, code, &n); f != flow::go) return f;
    auto first = s.ranges.begin() + s.req_first;
    const std::vector<int32_t> want = pending_lengths(s, &file_chain_range::len);
    std::vector<chain_read_item> items;
    // The whole result is checked before any byte is copied. It guarantees that no entry is longer
    // than its range, which is what bounds the memcpy below.
    if (chain_read_res_parse({s.res_buf.data(), static_cast<size_t>(n)}, want, items, nullptr) != 0) return flow::bad;
    for (size_t k = 0; k < items.size(); ++k) {
        file_chain_range& r = first[static_cast<ptrdiff_t>(k)];
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (items[k].n > 0) std::memcpy(r.data.data(), items[k].data.data(), items[k].data.size());
        r.rlen = items[k].n;
        s.read_total += items[k].n;
    }
    empty_request(s);
    return flow::go;
}

// Points a side at its device and base for one pass, with no request
// pending and no bytes counted yet; false for a base outside the range.
bool start_side(file_chain_side& s, dev* d, int64_t base, int64_t* total) {
    s.device = d;
    empty_request(s);
    s.base = base;
    if (total != nullptr) *total = 0;
    // Offset and length can each reach INT32_MAX; at the largest base allowed, their sum is
    // exactly INT64_MAX, so later additions need no check of their own.
    if (base < 0 || base > kMaxBase) {
        LOGE(kTag, "base=%" PRId64 " outside 0..%" PRId64 "\n", base, kMaxBase);
        return false;
    }
    return true;
}

int read_side(dev* d, file_chain& c, file_chain_side& s, int64_t base, int64_t* total) {
    s.read_total = 0;
    c.err = 0;
    if (!start_side(s, d, base, total)) return -1;
    if (c.pread == nullptr || (c.batch_read != 0 && c.cpread == nullptr)) {
        LOGE(kTag, "the chain has no %s function\n", c.pread == nullptr ? "pread" : "cpread");
        return -1;
    }
    int code = 0;
    flow f = flow::go;
    const auto max_req = static_cast<int64_t>(c.max_req);
    for (size_t i = 0; i < s.ranges.size() && f == flow::go; ++i) {
        file_chain_range& r = s.ranges[i];
        if (c.batch_read == 0) {
            f = read_direct(c, s, r, code);
        } else if (int64_t{r.len} + 4 >= max_req) {
            // Its count and bytes would not fit into a result: a direct read.
            f = send_read(c, s, code);
            // The pending request had to go out first to keep its ranges adjacent. With max_req
            // 65536, a length of 65531 is still batched and 65532 goes direct.
            if (f == flow::go) f = read_direct(c, s, r, code);
        } else {
            // Both the request and its answer must fit into max_req. With 65536, three ranges of
            // 20000 bytes need 60012 result bytes and a fourth would make 80016, so the three are
            // sent first. For ranges under 4 bytes the request fills up sooner, as an entry takes
            // 8 bytes there.
            if (s.req_used + static_cast<int64_t>(CHAIN_ENTRY_SIZE) > max_req || s.res_need + r.len + 4 > max_req)
                f = send_read(c, s, code);
            if (f != flow::go) break;
            std::span<uint8_t> req = s.req_buf.span();
            if (s.req_count == 0) {
                s.req_used = static_cast<int64_t>(chain_req_begin(req, s.base));
                // Answers carry no offsets and are matched by position, so the index of the
                // request's first range has to be kept.
                s.req_first = static_cast<int64_t>(i);
            }
            // Room checked above; max_req >= 16 leaves room for head and entry.
            s.req_used = static_cast<int64_t>(chain_req_add_read(req, static_cast<size_t>(s.req_used), r.off, r.len));
            s.res_need += r.len + 4;
            s.req_count += 1;
        }
        // This also runs after a range that was only added to the request. A stop leaves that
        // request unsent, and its ranges are not in the total.
        if (f == flow::go && stop_asked(c, s)) f = flow::stop;
    }
    if (f == flow::go) {
        f = send_read(c, s, code);
        // The last report of the pass; nothing is left to stop, so the answer is dropped.
        if (f == flow::go) (void)stop_asked(c, s);
    }
    // Stored after a stop or a failure too, so the caller learns how much was read before the pass
    // ended.
    if (total != nullptr) *total = s.read_total;
    return finish(f, code);
}

// ---- Writing -----------------------------------------------------------------------

flow write_direct(file_chain& c, file_chain_side& s, file_chain_range& r, int& code) {
    // The loop runs to rlen, so a range that was read short writes just the bytes it holds, and an
    // empty one makes no call.
    r.wlen = 0;
    int64_t done = 0;
    while (done < r.rlen) {
        size_t piece = piece_of(c, r.rlen - done);
        int64_t at = s.base + r.off + done;
        int64_t n = c.pwrite(s.device, r.data.data() + done, piece, at);
        if (n < 0) {
            // The failed piece's own offset: where an examiner has to look.
            code = report(c, s, "pwrite", 0, at);
            return flow::dev_fail;
        }
        if (static_cast<uint64_t>(n) > piece) {
            LOGE(kTag, "pwrite answered %" PRId64 " bytes for a write of %zu\n", n, piece);
            return flow::bad;
        }
        // Counted before the check for a short write, so wlen and the totals include the part that
        // did land.
        r.wlen += static_cast<int32_t>(n);
        s.written_new += n;
        s.written_total += n;
        done += n;
        if (static_cast<size_t>(n) < piece) {
            // Bytes that were meant to land and did not: never a success.
            LOGE(kTag, "pwrite wrote %" PRId64 " of %zu bytes at offset %" PRId64 "\n", n, piece, at);
            return flow::bad;
        }
        if (done == r.rlen) break;
        if (stop_asked(c, s)) return flow::stop;
    }
    return flow::go;
}

flow send_write(file_chain& c, file_chain_side& s, int& code) {
    if (s.req_count == 0) return flow::go;
    int64_t n = 0;
    if (flow f = exchange(c, s, c.cpwrite, "cpwrite", 0, code, &n); f != flow::go) return f;
    auto first = s.ranges.begin() + s.req_first;
    const std::vector<int32_t> sent = pending_lengths(s, &file_chain_range::rlen);
    std::vector<int32_t> words;
    if (chain_write_res_parse({s.res_buf.data(), static_cast<size_t>(n)}, sent, words, nullptr) != 0) return flow::bad;
    for (size_t k = 0; k < words.size(); ++k) {
        first[static_cast<ptrdiff_t>(k)].wlen = words[k];
        s.written_new += words[k];
        s.written_total += words[k];
    }
    // The iterator first was taken before this reset and the ranges do not move, so it still leads
    // to the right range below.
    empty_request(s);
    // The parser accepts a short word only in last place, so one look at the end is enough. If
    // 100, 200 and 300 bytes were sent and the words are 100 and 150, 250 bytes are counted and
    // the pass fails.
    if (!words.empty() && words.back() < sent[words.size() - 1]) {
        const file_chain_range& r = first[static_cast<ptrdiff_t>(words.size() - 1)];
        LOGE(kTag, "cpwrite wrote %d of %d bytes at offset %" PRId64 "\n", words.back(), r.rlen, s.base + r.off);
        return flow::bad;
    }
    return flow::go;
}

}  // namespace

// Buffers are sized by max_req here, while the passes read c.max_req again for their limits, so it
// must not be raised without another init. A rejected max_req leaves existing sides as they were;
// an accepted one discards them with their ranges.
int file_chain_init(file_chain& c) {
    if (c.max_req < FILE_CHAIN_MIN_REQ || c.max_req > static_cast<uint64_t>(INT32_MAX)) {
        LOGE(kTag, "max_req=%" PRIu64 " outside %" PRIu64 "..%d\n", c.max_req, FILE_CHAIN_MIN_REQ,
             INT32_MAX);
        return -1;
    }
    file_chain_free(c);
    auto make_side = [&c]() -> std::unique_ptr<file_chain_side> {
        auto s = std::make_unique<file_chain_side>();
        s->req_buf = aligned_buf(static_cast<size_t>(c.max_req));
        s->res_buf = aligned_buf(static_cast<size_t>(c.max_req));
        if (s->req_buf.empty() || s->res_buf.empty()) return nullptr;
        s->ranges.reserve(8);
        return s;
    };
    c.side_a = make_side();
    // Without dual there is no second side, and file_chain_pread2 and file_chain_cmp then refuse
    // to run.
    if (c.dual != 0) c.side_b = make_side();
    if (c.side_a == nullptr || (c.dual != 0 && c.side_b == nullptr)) {
        LOGE(kTag, "no memory for buffers of %" PRIu64 " bytes\n", c.max_req);
        file_chain_free(c);
        return -1;
    }
    c.err = 0;
    c.pending_off = 0;
    c.pending_len = 0;
    return 0;
}

void file_chain_free(file_chain& c) {
    c.side_a.reset();
    c.side_b.reset();
}

void file_chain_reset(file_chain& c) {
    c.pending_off = 0;
    c.pending_len = 0;
    for (file_chain_side* s : {c.side_a.get(), c.side_b.get()}) {
        if (s == nullptr) continue;
        empty_request(*s);
        s->ranges.clear();
        // Clearing a vector keeps its capacity, so this matters mainly after file_chain_release
        // has given that up.
        s->ranges.reserve(8);
    }
}

// Holds back the latest range so that the next can extend it. Adding {0,100}, {100,50} and
// {500,10} and then length 0 stores {0,150} and {500,10}, sorted with the 10-byte range first.
// Until that closing call the last range is in no side and a pass would miss it.
int file_chain_add(file_chain& c, int32_t off, int32_t len) {
    if (c.side_a == nullptr) {
        LOGE(kTag, "expr[%s]: chk_assert failed\n", "fctx->side_a!=NULL");
        return -1;
    }
    if (off < 0 || len < 0) {
        LOGE(kTag, "off=%d len=%d, both must be 0 or more\n", off, len);
        return -1;
    }
    if (len == 0) {
        int rc = 0;
        if (c.pending_len > 0) rc = append_range(c, c.pending_off, c.pending_len);
        c.pending_len = 0;
        // Shortest first, so small ranges fill chained requests before the
        // long ones go direct; stable, so equal lengths keep offset order.
        for (file_chain_side* s : {c.side_a.get(), c.side_b.get()}) {
            if (s == nullptr) continue;
            std::stable_sort(s->ranges.begin(), s->ranges.end(),
                             [](const file_chain_range& a, const file_chain_range& b) { return a.len < b.len; });
        }
        return rc;
    }
    // Written as a subtraction because off + len could itself overflow an int32.
    if (off > INT32_MAX - len) {
        LOGE(kTag, "off=%d len=%d ends past %d\n", off, len, INT32_MAX);
        return -1;
    }
    // Only a range that starts exactly where the pending one ends is joined; overlapping ranges,
    // or one that ends at its start, stay separate.
    if (c.pending_len > 0 && c.pending_off + c.pending_len == off) {
        // off + len <= INT32_MAX and pending_off >= 0, so this cannot wrap.
        c.pending_len += len;
        return 0;
    }
    if (c.pending_len > 0 && append_range(c, c.pending_off, c.pending_len) != 0) {
        c.pending_len = 0;
        return -1;
    }
    c.pending_off = off;
    c.pending_len = len;
    return 0;
}

int file_chain_pread(dev* d, file_chain& c, int64_t base, int64_t* total) {
    if (c.side_a == nullptr) {
        LOGE(kTag, "expr[%s]: chk_assert failed\n", "fctx->side_a!=NULL");
        return -1;
    }
    return read_side(d, c, *c.side_a, base, total);
}

int file_chain_pread2(dev* d, file_chain& c, int64_t base, int64_t* total) {
    if (c.side_b == nullptr) {
        LOGE(kTag, "expr[%s]: chk_assert failed\n", "fctx!=NULL");
        return -1;
    }
    return read_side(d, c, *c.side_b, base, total);
}

int file_chain_pwrite(dev* d, file_chain& c, int64_t base, int64_t* total) {
    if (c.side_a == nullptr) {
        LOGE(kTag, "expr[%s]: chk_assert failed\n", "fctx->side_a!=NULL");
        return -1;
    }
    file_chain_side& s = *c.side_a;
    s.written_new = 0;
    s.written_total = 0;
    // A read that was stopped may have left its request pending; it must
    // not travel in front of write entries. And both ways of writing go to
    // the output's base, not to the input's that the read left behind.
    if (!start_side(s, d, base, total)) return -1;
    if (c.pwrite == nullptr || (c.batch_write != 0 && c.cpwrite == nullptr)) {
        LOGE(kTag, "the chain has no %s function\n", c.pwrite == nullptr ? "pwrite" : "cpwrite");
        return -1;
    }
    int code = 0;
    flow f = flow::go;
    const auto max_req = static_cast<int64_t>(c.max_req);
    for (size_t i = 0; i < s.ranges.size() && f == flow::go; ++i) {
        file_chain_range& r = s.ranges[i];
        if (c.batch_write == 0) {
            f = write_direct(c, s, r, code);
        } else if (int64_t{r.rlen} + 16 > max_req) {
            f = send_write(c, s, code);
            // The 16 is the request head plus one entry header. With max_req 65536, 65520 bytes
            // still fill a request exactly and 65521 go direct.
            if (f == flow::go) f = write_direct(c, s, r, code);
        } else {
            // The result needs no check of its own: it takes 4 bytes per entry, and each entry
            // takes at least 8 in the request.
            if (s.req_used + static_cast<int64_t>(CHAIN_ENTRY_SIZE) + r.rlen > max_req) f = send_write(c, s, code);
            if (f != flow::go) break;
            std::span<uint8_t> req = s.req_buf.span();
            if (s.req_count == 0) {
                s.req_used = static_cast<int64_t>(chain_req_begin(req, s.base));
                s.req_first = static_cast<int64_t>(i);
            }
            s.req_used = static_cast<int64_t>(chain_req_add_write(req, static_cast<size_t>(s.req_used), r.off,
                                                                  {r.data.data(), static_cast<size_t>(r.rlen)}));
            s.req_count += 1;
        }
        if (f == flow::go && stop_asked(c, s)) f = flow::stop;
    }
    if (f == flow::go) {
        f = send_write(c, s, code);
        if (f == flow::go) (void)stop_asked(c, s);
    }
    if (total != nullptr) *total = s.written_total;
    return finish(f, code);
}

int file_chain_cmp(file_chain& c, const file_chain_cmp_fn& cmp) {
    if (c.side_a == nullptr || c.side_b == nullptr) {
        LOGE(kTag, "expr[%s]: chk_assert failed\n", "fctx->side_b!=NULL");
        return -1;
    }
    auto by_off = [](const file_chain_range& a, const file_chain_range& b) { return a.off < b.off; };
    std::vector<file_chain_range>& ra = c.side_a->ranges;
    std::vector<file_chain_range>& rb = c.side_b->ranges;
    // The sort by length is undone so that cmp is called with rising offsets. Both sides keep the
    // new order afterwards.
    std::stable_sort(ra.begin(), ra.end(), by_off);
    std::stable_sort(rb.begin(), rb.end(), by_off);
    if (ra.size() != rb.size()) {
        LOGE(kTag, "side A has %zu ranges, side B %zu\n", ra.size(), rb.size());
        return -1;
    }
    for (size_t i = 0; i < ra.size(); ++i) {
        // Pairs before a mismatch have already been passed to cmp when this returns -1.
        if (ra[i].off != rb[i].off || ra[i].len != rb[i].len) {
            LOGE(kTag, "range %zu is {%d,%d} on side A and {%d,%d} on side B\n", i, ra[i].off,
                 ra[i].len, rb[i].off, rb[i].len);
            return -1;
        }
        // Only the bytes each side really read: a side that ended early
        // shows as a shorter range, not as zeros.
        cmp(c.side_a->base + ra[i].off, {ra[i].data.data(), static_cast<size_t>(ra[i].rlen)},
            {rb[i].data.data(), static_cast<size_t>(rb[i].rlen)});
    }
    return 0;
}

// Gives back the memory of the ranges but keeps the sides with their request and result buffers,
// so new ranges can be added without another init.
void file_chain_release(file_chain& c) {
    for (file_chain_side* s : {c.side_a.get(), c.side_b.get()}) {
        if (s == nullptr) continue;
        empty_request(*s);
        s->ranges.clear();
        s->ranges.shrink_to_fit();
    }
}
