// The fault-injection test device (see bdrv_fault.h).

#include "libblock/bdrv_fault.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libblock/bdrv_file.h"
#include "libblock/block_drivers.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"

namespace {

// Wraps the file driver so that chosen transfers fail or return altered data while the rest behave
// as on a plain file. Opening parses the fault parameters out of the name, strips them and hands
// the remaining path to bdrv_file, whose handle is kept inside this one. Reads and writes first
// pass through inject, which either records an error or lets the transfer go on to the file
// driver; reads may then have bytes inverted. Bad-sector state lives in the handle and ends with
// it, whereas the fail_nth counts sit in one locked map that outlives handles.
constexpr const char* kTag = BD_LOG_TAG;
constexpr std::string_view kScheme = "fault://";
constexpr int32_t kDefaultCode = -250;

// Transfers seen per name, process-wide, so that "fail once" means once
// across reopens.
struct counts {
    std::mutex mu;
    std::map<std::string, uint64_t> by_name;  // guarded by mu
};
// The function-local static is built on first use, and that initialisation is thread-safe; the
// contents still need mu.
counts& all_counts() {
    static counts c;
    return c;
}

struct sector_range {
    int64_t first;
    int64_t last;  // inclusive
};

struct fault_handle final : bdrv_handle {
    std::unique_ptr<bdrv_handle> file;
    std::vector<sector_range> bad;
    std::vector<sector_range> corrupt;
    int32_t code = kDefaultCode;
    uint64_t fail_nth = 0;  // 0: off
    int32_t fail_code = kDefaultCode;
    std::string key;        // name as given: the count's key
    int64_t hash_algos = static_cast<int64_t>(BD_HASH_ALGO_ALL);  // < 0: the query fails
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> wlog{nullptr, std::fclose};
    int64_t heal = 0;                 // 0: bad sectors stay bad
    std::map<int64_t, int64_t> fails;  // heal: failed transfers per bad sector
};

fault_handle* fh(bdrv_handle* h) { return static_cast<fault_handle*>(h); }

// Accepts the text only if the whole of it is a number: "12x" and an empty string both fail.
bool parse_i64(std::string_view s, int64_t* out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Appends one inclusive range per comma-separated item: "10-12,20" gives {10,12} and {20,20}. A
// negative number such as "-5" is refused, because its dash is taken as the separator and leaves
// an empty left side. On failure, items parsed earlier remain in out.
bool parse_bad(std::string_view s, std::vector<sector_range>* out) {
    while (!s.empty()) {
        size_t comma = s.find(',');
        std::string_view item = s.substr(0, comma);
        s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
        size_t dash = item.find('-');
        sector_range r{};
        if (dash == std::string_view::npos) {
            if (!parse_i64(item, &r.first)) return false;
            r.last = r.first;
        } else if (!parse_i64(item.substr(0, dash), &r.first) || !parse_i64(item.substr(dash + 1), &r.last)) {
            return false;
        }
        if (r.first < 0 || r.last < r.first) return false;
        out->push_back(r);
    }
    return !out->empty();
}

// Leaves *out untouched on failure. The range check comes before the narrowing cast, so a value
// below INT32_MIN is refused instead of wrapping.
int status_param(const char* name, const char* key, int32_t def, int32_t* out, vperror* errp) {
    int64_t v = 0;
    if (bd_query_ll(name, key, def, &v, errp) != 0) return -1;
    if (v >= 0 || v < INT32_MIN) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "%s=%lld must be a negative status code", key, static_cast<long long>(v));
        return -1;
    }
    *out = static_cast<int32_t>(v);
    return 0;
}

int fault_probe(std::string_view name, uint32_t, const bd_plug_table*) {
    if (name.size() < kScheme.size()) return 1;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != kScheme[i]) return 1;
    return 0;
}

std::unique_ptr<bdrv_handle> fault_open(const char* name, bd_ctx& ctx) {
    dev* d = ctx.d;
    auto h = std::make_unique<fault_handle>();
    char v[URL_PART_SIZE];
    if (url_get_query_str(name, "bad", "", v) == 0 && v[0] != '\0' && !parse_bad(v, &h->bad)) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "bad=[%s] is not a list of sectors (A-B,C,...)", v);
        return nullptr;
    }
    if (url_get_query_str(name, "corrupt", "", v) == 0 && v[0] != '\0' && !parse_bad(v, &h->corrupt)) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "corrupt=[%s] is not a list of sectors (A-B,C,...)", v);
        return nullptr;
    }
    if (status_param(name, "code", kDefaultCode, &h->code, &d->err) != 0) return nullptr;
    int64_t nth = 0;
    if (bd_query_ll(name, "fail_nth", 0, &nth, &d->err) != 0) return nullptr;
    if (nth < 0) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "fail_nth=%lld must not be negative", static_cast<long long>(nth));
        return nullptr;
    }
    h->fail_nth = static_cast<uint64_t>(nth);
    // Must follow the parsing of code, since h->code is the default here: with code=-254 and no
    // fail_code, both failures report -254.
    if (status_param(name, "fail_code", h->code, &h->fail_code, &d->err) != 0) return nullptr;
    if (bd_query_ll(name, "hash_algos", h->hash_algos, &h->hash_algos, &d->err) != 0) return nullptr;
    if (bd_query_ll(name, "heal", 0, &h->heal, &d->err) != 0) return nullptr;
    if (h->heal < 0) {
        VPERROR_SET(&d->err, QZ_ERR_PARAM, "heal=%lld must not be negative", static_cast<long long>(h->heal));
        return nullptr;
    }
    // Append mode keeps the lines of earlier openings, so a job that reopens its output adds to
    // the same log.
    if (url_get_query_str(name, "wlog", "", v) == 0 && v[0] != '\0') {
        h->wlog.reset(std::fopen(v, "a"));
        if (!h->wlog) {
            VPERROR_SET(&d->err, QZ_ERR_PARAM, "wlog=[%s] cannot be opened for appending", v);
            return nullptr;
        }
    }

    // The wrapped name: the path after the scheme, our keys removed.
    std::vector<char> inner(URL_BUF_SIZE, '\0');
    // Relies on fault_probe having accepted the name: substr throws if the name is shorter than
    // the scheme.
    std::string_view rest = std::string_view(name).substr(kScheme.size());
    // Copying at most size - 1 bytes keeps the final zero of the buffer, which url_del_query and
    // the file driver need as terminator.
    std::copy_n(rest.data(), std::min(rest.size(), inner.size() - 1), inner.begin());
    for (const char* key : {"bad", "corrupt", "code", "fail_nth", "fail_code", "hash_algos", "wlog", "heal"}) (void)url_del_query(inner, key);
    // The file driver also fills in the device here (sector size if still 0, file size, drv_pos),
    // so this driver sets none of them.
    h->file = bdrv_file.bdrv_open(inner.data(), ctx);
    if (h->file == nullptr) return nullptr;
    // Counts are shared by openings whose key is the same string, including two that are open at
    // once.
    h->key = ctx.name != nullptr ? ctx.name : name;
    char shown[URL_BUF_SIZE];
    LOGW(kTag, "fault-injection test device [%s]: %zu bad range(s) code=%d fail_nth=%llu\n",
         url_mask_secrets(name, shown), h->bad.size(), h->code, static_cast<unsigned long long>(h->fail_nth));
    return h;
}

// Closing through the file driver, rather than letting the destructor do it, is what passes its
// result to the caller. The wlog stream closes afterwards, when h is destroyed.
int fault_close(std::unique_ptr<bdrv_handle> h) { return bdrv_file.bdrv_close(std::move(fh(h.get())->file)); }

// 0 to let the transfer through, -1 after recording the injected failure.
int inject(dev* d, fault_handle* h, int64_t off, size_t len, const char* func) {
    // Counting comes before the bad-sector test, so a transfer that then hits a bad sector, or has
    // length 0, still uses up a number. Testing for equality makes the failure happen once: with
    // fail_nth=3 the third transfer fails, while the fourth and later ones pass.
    if (h->fail_nth != 0) {
        counts& c = all_counts();
        std::lock_guard lk(c.mu);
        if (++c.by_name[h->key] == h->fail_nth) {
            vperror_set(&d->err, __FILE__, __LINE__, func, h->fail_code, "fault: transfer %llu fails once",
                        static_cast<unsigned long long>(h->fail_nth));
            return -1;
        }
    }
    if (h->bad.empty() || len == 0) return 0;
    // An offset of -1 means the current position, which has to be known before sectors can be
    // worked out.
    if (off == -1) off = bdrv_file_offset(h->file.get());
    if (off < 0) return 0;  // the file's own read reports that
    int64_t ss = d->sector_size > 0 ? d->sector_size : 512;
    int64_t first = off / ss;
    // The - 1 makes last inclusive. With 512-byte sectors, offset 512 and length 512 touch sector
    // 1 alone; offset 1000 and length 100 end at byte 1099 and touch sectors 1 and 2.
    int64_t last = (off + static_cast<int64_t>(len) - 1) / ss;
    // With heal=2 and bad=10-11, two reads of both sectors fail and the third passes. If sector 10
    // alone had failed twice before, a read of both would still fail, because of sector 11.
    if (h->heal > 0) {
        // Every bad sector of the transfer that has not healed yet counts
        // the failure.
        int64_t at = -1;
        for (const sector_range& r : h->bad)
            for (int64_t s = std::max(first, r.first); s <= std::min(last, r.last); ++s)
                if (h->fails[s] < h->heal) {
                    if (at < 0) at = s;
                    ++h->fails[s];
                }
        if (at < 0) return 0;
        vperror_set(&d->err, __FILE__, __LINE__, func, h->code, "fault: bad sector %lld", static_cast<long long>(at));
        return -1;
    }
    for (const sector_range& r : h->bad) {
        // Two inclusive ranges overlap when each starts no later than the other ends. The sector
        // reported is the first one shared: a transfer of 8-12 against bad=10-20 names sector 10.
        if (r.first <= last && first <= r.last) {
            int64_t at = std::max(first, r.first);
            vperror_set(&d->err, __FILE__, __LINE__, func, h->code, "fault: bad sector %lld",
                        static_cast<long long>(at));
            return -1;
        }
    }
    return 0;
}

int64_t fault_read(dev* d, bdrv_handle* h, int64_t off, void* buf, size_t len) {
    fault_handle* f = fh(h);
    if (inject(d, f, off, len, "bdrv_fault_read") != 0) return -1;
    // Corrupt sectors are located by absolute offset, so the position is fetched before the read
    // can move it.
    if (off == -1 && !f->corrupt.empty()) off = bdrv_file_offset(f->file.get());
    const int64_t n = bdrv_file.bdrv_read(d, f->file.get(), off, buf, len);
    if (n <= 0 || f->corrupt.empty() || off < 0) return n;
    const int64_t ss = d->sector_size > 0 ? d->sector_size : 512;
    auto* bytes = static_cast<uint8_t*>(buf);
    for (const sector_range& r : f->corrupt) {
        const int64_t from = std::max(off, r.first * ss);
        // Bounded by n, not len, so a short read leaves the unfilled part of the buffer alone.
        // Reading 512 bytes at offset 768 with corrupt=1 and 512-byte sectors gives from=768 and
        // to=1024, which inverts the first 256 bytes of the buffer.
        const int64_t to = std::min(off + n, (r.last + 1) * ss);
        for (int64_t at = from; at < to; ++at) bytes[at - off] = static_cast<uint8_t>(~bytes[at - off]);
    }
    return n;
}

int64_t fault_write(dev* d, bdrv_handle* h, int64_t off, const void* buf, size_t len) {
    fault_handle* f = fh(h);
    if (inject(d, f, off, len, "bdrv_fault_write") != 0) return -1;
    int64_t n = bdrv_file.bdrv_write(d, f->file.get(), off, buf, len);
    // Injected and real failures never reach the log, and the length logged is what the file
    // driver reported, not what was asked for. Flushing each line makes it visible to a reader
    // while the device is still open.
    if (n > 0 && f->wlog) {
        std::fprintf(f->wlog.get(), "%lld %lld\n", static_cast<long long>(off), static_cast<long long>(n));
        std::fflush(f->wlog.get());
    }
    return n;
}

int64_t fault_size(dev* d, bdrv_handle* h) { return bdrv_file.bdrv_size(d, fh(h)->file.get()); }

int fault_ioctl(dev* d, bdrv_handle* h, int code, void* arg, size_t len) {
    // Answered here because the file driver refuses this code as not supported; arg must point to
    // a uint64_t. Other codes go to the file driver with its own handle, since it casts what it
    // gets to its own handle type.
    if (code == BLOCK_GET_HASH_ALGO) {
        const int64_t algos = fh(h)->hash_algos;
        if (algos < 0) {
            VPERROR_SET(&d->err, QZ_ERR_NOT_IMPLEMENTED, "fault: no hash algorithms");
            return -1;
        }
        *static_cast<uint64_t*>(arg) = static_cast<uint64_t>(algos);
        return 0;
    }
    return bdrv_file.bdrv_ioctl(d, fh(h)->file.get(), code, arg, len);
}

}  // namespace

// Handles already open look their count up by key on each transfer, so they start again from zero
// and can fail once more.
void bdrv_fault_reset_counts() {
    counts& c = all_counts();
    std::lock_guard lk(c.mu);
    c.by_name.clear();
}

// The entries are positional and must keep the order of drv's members; the empty slots are the
// same ones bdrv_file leaves empty.
const drv bdrv_fault = {
    BD_TYPE_FAULT, nullptr, "fault",     fault_probe, fault_open, fault_close,
    fault_read,    nullptr, fault_write, nullptr,     fault_size, fault_ioctl,
    // It narrows the algorithms offered, standing in for a server that
    // offers fewer.
    {.own_hash_algos = true},
};
