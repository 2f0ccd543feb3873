// What the user sees: header, description, progress and summary lines.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libdd/dd_ctx.h"
#include "libdd/dd_format.h"
#include "libdd/dd_json.h"
#include "libpal/hash/hash_algo.h"
#include "libpal/tframe/file_bcount.h"
#include "liblog/log2.h"

namespace {

// Length of the previous progress line; one job per process.
int g_progress_len = 0;
// status=json, for the process; set before the job thread starts.
std::atomic<bool> g_json{false};

// Each byte becomes two lower-case digits with a leading zero, so 0x0a gives "0a" and the text is
// exactly twice as long as the digest. The buffer b holds two digits and the terminating NUL.
std::string hex(std::span<const uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

// Word for the closing "N bytes ..." line of the plain summary. DD_MODE_SYNC has no case here
// because dd_print_result_imp prints a line of its own for a sync and returns before this word is
// needed.
const char* job_word(int type) {
    switch (type) {
        case DD_MODE_CLEAR: return "clear";
        case DD_MODE_HASH: return "hash";
        case DD_MODE_DIFF_HASH: return "diff_hash";
        case DD_MODE_DIFF_BIN: return "diff_bin";
        case DD_MODE_BCOUNT: return "bcount";
        default: return "copied";
    }
}

// The job's kind in JSON lines.
const char* job_kind(int type) {
    // Both diff kinds collapse into "diff" here, unlike in job_word, so a reader of the JSON lines
    // cannot tell a hashed diff from a binary one by this value. A kind without a case is reported
    // as "copy".
    switch (type) {
        case DD_MODE_CLEAR: return "clear";
        case DD_MODE_HASH: return "hash";
        case DD_MODE_DIFF_HASH:
        case DD_MODE_DIFF_BIN: return "diff";
        case DD_MODE_SYNC: return "sync";
        case DD_MODE_BCOUNT: return "bcount";
        default: return "copy";
    }
}

}  // namespace

// job_kind has internal linkage in the unnamed namespace; this wrapper gives other translation
// units the same words, so the kinds are spelled in one place.
const char* dd_job_kind(int type) { return job_kind(type); }

namespace {

// Fixed text for the "status" key of the final JSON object. A code without a case reads "failed",
// so a new result code needs a case here to be told apart from a general failure.
const char* result_word(int result) {
    switch (result) {
        case DD_OK: return "ok";
        case DD_ERR_OPEN: return "open failed";
        case DD_ERR_READ: return "read failed";
        case DD_ERR_WRITE: return "write failed";
        case DD_ERR_VERIFY: return "verify failed";
        case DD_ERR_FILLED: return "completed with unreadable areas filled";
        case DD_ERR_NOTHING: return "nothing to do";
        case DD_ERR_STOPPED: return "stopped";
        default: return "failed";
    }
}

// Which bytes a resumed copy's digests cover: "" for a whole copy.
std::string digest_range(dd_ctx* ctx) {
    // A negative resumed_at marks a copy that was not resumed. Otherwise the range is inclusive at
    // both ends: resumed_at 4096 with 1024 bytes done gives " of bytes 4096-5119". With nothing
    // done there is no last byte to name, hence the separate wording.
    if (ctx->resumed_at < 0) return "";
    const int64_t done = ctx->bytes_done.load(std::memory_order_relaxed);
    return done ? " of bytes " + std::to_string(ctx->resumed_at) + "-" + std::to_string(ctx->resumed_at + done - 1)
                : " of no bytes";
}

// Digest lines, in this order whatever order the set was given in.
constexpr uint32_t kDigestOrder[] = {HASH_MD5,    HASH_PMD5,  HASH_XXH3, HASH_PXXH3, HASH_SHA1,   HASH_PSHA1,
                                     HASH_SHA256, HASH_PSHA256, HASH_SM3, HASH_PSM3, HASH_SHA512, HASH_PSHA512};

// The lookup address of an online malware-scan service for a SHA-256
// digest. QZ_SCAN_URL may replace it; a template must hold exactly one "%s"
// and no other "%", since it is filled in as text, never as a format.
std::string scan_url(const std::string& sha256) {
    std::string tpl = "https://www.virustotal.com/gui/file/%s";
    // A template that fails the test below is dropped without a message and the built-in one stays
    // in use.
    if (const char* env = std::getenv("QZ_SCAN_URL")) {
        std::string_view t(env);
        // The first "%s" must also be the first '%' of the text, and no '%' may follow it. So
        // "a/%s/%s" is refused for its second marker, and "a%20b/%s" because its first '%' is at
        // position 1 while the marker is at 6.
        auto at = t.find("%s");
        if (at != std::string_view::npos && t.find('%', at + 2) == std::string_view::npos &&
            t.find('%') == at)
            tpl = t;
    }
    // The search cannot come back empty: the built-in template holds "%s", and a replacement was
    // accepted only if it does too.
    return tpl.replace(tpl.find("%s"), 2, sha256);
}

// Algorithm names of a diff or sync; none chosen yet: "auto".
const char* algo_names(uint32_t algos) { return algos == 0 ? "auto" : hash_mode_name(algos); }

// The verdict, the kept positions and the count line of a diff, and what
// could not be read: those bytes were not compared, so sides without a
// difference elsewhere are not called the same.
void print_diff_report(dd_ctx* ctx) {
    // Needs ctx->diff and its list to be present, and the job thread to have finished with them;
    // dd_print_result_imp therefore calls this only for the final summary of the two diff kinds.
    const dd_diff_rec& r = *ctx->diff;
    const mem_diff& list = *r.diff_list;
    // The default stands for every list status other than the two tested below. diff_verdict makes
    // the same choice for JSON, so a change to one belongs in the other as well.
    const char* verdict = "diff_same=[NO not same!!!]\n";
    if (mem_diff_status(list) == MEM_DIFF_SAME)
        verdict = r.unreadable_bytes > 0 ? "diff_same=[Unknown, unreadable ranges]\n" : "diff_same=[YES]\n";
    else if (mem_diff_status(list) == MEM_DIFF_UNEQUAL)
        verdict = "diff_same=[Unequal length]\n";
    // These lines go to standard output, which dd_colour_print leaves as plain text even with
    // status=json; only standard error turns into JSON lines.
    dd_colour_print(stdout, DD_COLOUR_RESULT, "%s", verdict);
    const auto items = mem_diff_items(list);
    if (!items.empty()) {
        std::string lines = "Offsets:\n";
        char b[64];
        for (const mem_diff_pos& p : items) {
            // In byte units a position carries the differing byte of each side, input first. A
            // block position stands for a whole block, so only its offset is printed.
            if (r.unit == MEM_DIFF_BYTE)
                std::snprintf(b, sizeof b, "0x%lx:\t %02x %02x\n", static_cast<unsigned long>(p.off), p.in, p.out);
            else
                std::snprintf(b, sizeof b, "0x%lx\n", static_cast<unsigned long>(p.off));
            lines += b;
        }
        dd_colour_print(stdout, DD_COLOUR_RESULT, "%s", lines.c_str());
    }
    if (!r.unreadable.empty()) {
        std::string lines = "Unreadable:\n";
        char b[96];
        for (const dd_unreadable& u : r.unreadable) {
            // The last field tells which side could not be read, so a range that failed on both
            // sides needs one entry for each.
            std::snprintf(b, sizeof b, "0x%llx:\t %lld bytes (%s)\n", static_cast<unsigned long long>(u.off),
                          static_cast<long long>(u.len), u.input ? "in" : "out");
            lines += b;
        }
        dd_colour_print(stdout, DD_COLOUR_RESULT, "%s", lines.c_str());
    }
    // The share is counted in the list's own unit over what was compared:
    // bytes, or the hash blocks that block positions stand for.
    const int64_t count = mem_diff_count(list);
    int64_t units = mem_diff_end(list);
    if (r.unit == MEM_DIFF_BLOCK) {
        // A hash block size of 0 or less means none was set, and the job's own block size takes
        // its place as the divisor.
        const int64_t block = r.hash_bs > 0 ? r.hash_bs : ctx->ibs_orig;
        // Rounded up so that a short last block counts as a whole one. With an end of 5000 bytes
        // and blocks of 2048 that is (5000 + 2047) / 2048 = 3 units, and one differing block is
        // then 33.333%.
        units = (units + block - 1) / block;
    } else {
        // Unreadable bytes were never compared, so they leave the divisor; counting them would
        // make the share of differences look smaller than it is.
        units -= r.unreadable_bytes;
    }
    // Empty inputs, or ones with nothing readable, leave no units; the test avoids a division by
    // zero and reports 0%.
    const double share = units > 0 ? static_cast<double>(count) / static_cast<double>(units) * 100.0 : 0.0;
    // The first number is how many positions were listed above, the second how many differences
    // were counted. They are separate values: the list is limited while the count is not taken
    // from it.
    dd_colour_print(stdout, DD_COLOUR_RESULT, "%d Show, %li (%s) difference(s) found, %0.3f%%\n",
                    static_cast<int>(items.size()), static_cast<long>(count), size_to_human(count).c_str(), share);
    if (r.unreadable_bytes > 0)
        dd_colour_print(stdout, DD_COLOUR_RESULT, "%d Show, %li (%s) unreadable byte(s) in %li range(s), not compared\n",
                        static_cast<int>(r.unreadable.size()), static_cast<long>(r.unreadable_bytes),
                        size_to_human(r.unreadable_bytes).c_str(), static_cast<long>(r.unreadable_ranges));
}

// The outer loop walks the fixed order and the inner one looks for a digest with that bit, so
// algorithms that were not asked for simply print nothing. A bit added to kDigestOrder must be
// known to hash_algo_find, because its label is read straight from the result.
void print_digests(dd_ctx* ctx) {
    std::string sha256;
    for (uint32_t bit : kDigestOrder) {
        for (const auto& [b, digest] : ctx->hash.digests) {
            if (b != bit) continue;
            const std::string text = hex(digest);
            dd_colour_print(stdout, DD_COLOUR_RESULT, "%s: %s\n", hash_algo_find(bit)->label, text.c_str());
            // Kept for the lookup line after the loop. Only HASH_SHA256 sets it; a HASH_PSHA256
            // digest alone gives no lookup line.
            if (bit == HASH_SHA256) sha256 = text;
        }
    }
    if (!sha256.empty()) dd_colour_print(stdout, DD_COLOUR_RESULT, "%s\n", scan_url(sha256).c_str());
}

// The JSON counterpart of the verdict in print_diff_report. "unknown" means that no difference was
// found but some bytes could not be compared.
const char* diff_verdict(const dd_diff_rec& r) {
    switch (mem_diff_status(*r.diff_list)) {
        case MEM_DIFF_SAME: return r.unreadable_bytes > 0 ? "unknown" : "same";
        case MEM_DIFF_UNEQUAL: return "unequal_length";
        default: return "different";
    }
}

std::string records_json(int64_t full, int64_t partial) {
    return dd_json_obj().num("full", full).num("partial", partial).text();
}

// The summary as one JSON object: "result" for the final one, "summary"
// for an interim one (which leaves out what only the finished job knows).
void print_result_json(dd_ctx* ctx, int result, bool final, double elapsed) {
    // Read once, so that "bytes", "rate" and "digest_end" agree with each other even when an
    // interim summary is taken while the job thread is still counting.
    const int64_t done = ctx->bytes_done.load(std::memory_order_relaxed);
    dd_json_obj o;
    o.str("type", final ? "result" : "summary").str("job", job_kind(ctx->type));
    // "result" keeps the internal code and "exit_status" is its negation, so a code of -3 would be
    // shown as 3. An interim object has neither, since the outcome is not known yet.
    if (final) o.num("result", result).num("exit_status", -result).str("status", result_word(result));
    o.num("bytes", done);
    // A negative total means the extent is not known. It is written as null rather than left out,
    // so the key is present in every summary.
    if (ctx->total_bytes >= 0)
        o.num("total", ctx->total_bytes);
    else
        o.null("total");
    // The caller replaces an elapsed time of zero with 0.001 s, so this division needs no test of
    // its own.
    o.real("elapsed", elapsed).real("rate", static_cast<double>(done) / elapsed);
    if (ctx->type == DD_MODE_COPY) {
        o.raw("records_in", records_json(ctx->records_in_full.load(), ctx->records_in_partial.load()));
        o.raw("records_out", records_json(ctx->records_out_full.load(), ctx->records_out_partial.load()));
        o.num("pad_bytes", ctx->pad_bytes.load(std::memory_order_relaxed));
        if (final && ctx->short_by > 0) o.num("short_by", ctx->short_by);
        if (ctx->rescue) dd_rescue_json(ctx, o);
    }
    const int64_t bad_bytes = ctx->bad_bytes.load(std::memory_order_relaxed);
    // The two keys appear when bad-sector handling was asked for, even with a count of zero, or
    // when bad bytes turned up without it. Their absence therefore means that neither was the
    // case.
    if (ctx->has(DD_F_BAD_READ) || bad_bytes != 0) {
        o.num("bad_bytes", bad_bytes);
        const int64_t first = ctx->first_bad_off.load(std::memory_order_relaxed);
        if (first >= 0)
            o.num("first_bad_offset", first);
        else
            o.null("first_bad_offset");
    }
    if (final) {
        dd_json_obj digests;
        bool any = false;
        // Digests taken alongside a copy. They are listed whatever the result is, while those of a
        // hash job below need a result of 0.
        for (const auto& [bit, text] : ctx->copy_digests) {
            digests.str(hash_algo_find(bit)->name, text);
            any = true;
        }
        if (ctx->type == DD_MODE_HASH && result == 0) {
            for (uint32_t bit : kDigestOrder)
                for (const auto& [b, digest] : ctx->hash.digests)
                    if (b == bit) {
                        digests.str(hash_algo_find(bit)->name, hex(digest));
                        any = true;
                    }
        }
        if (any) o.raw("digests", digests.text());
        // Here the end is exclusive, unlike the range in the plain text: resumed_at 4096 with 1024
        // bytes done gives 4096 and 5120, where digest_range prints 4096-5119.
        if (!ctx->copy_digests.empty() && ctx->resumed_at >= 0)
            o.num("digest_from", ctx->resumed_at).num("digest_end", ctx->resumed_at + done);
    }
    // The list belongs to the job thread until it has finished, so an interim object must not walk
    // it.
    if (final && (ctx->type == DD_MODE_DIFF_HASH || ctx->type == DD_MODE_DIFF_BIN)) {
        const dd_diff_rec& r = *ctx->diff;
        std::string offsets = "[";
        for (const mem_diff_pos& p : mem_diff_items(*r.diff_list)) {
            // A length above 1 means that something already follows the opening bracket, so a
            // comma goes before every entry but the first. An empty list gives "[]".
            if (offsets.size() > 1) offsets += ',';
            dd_json_obj pos;
            pos.num("offset", static_cast<int64_t>(p.off));
            if (r.unit == MEM_DIFF_BYTE) pos.num("in", p.in).num("out", p.out);
            offsets += pos.text();
        }
        offsets += ']';
        o.str("diff_verdict", diff_verdict(r))
            .str("diff_unit", r.unit == MEM_DIFF_BYTE ? "byte" : "block")
            .num("diff_count", mem_diff_count(*r.diff_list))
            .raw("diff_offsets", offsets)
            .num("unreadable_bytes", r.unreadable_bytes);
    }
    // An atomic counter, so unlike the diff list it can be read for an interim object too.
    if (ctx->type == DD_MODE_SYNC) o.num("sync_bytes", ctx->diff->sync_bytes.load(std::memory_order_relaxed));
    if (final && ctx->type == DD_MODE_BCOUNT) {
        if (auto report = bcount_report(ctx->bcount.counts_text)) o.str("bcount", *report);
    }
    if (final && ctx->verify) {
        // The result code is tested first: a failed verification reads "failed" whether or not
        // there is a text. Otherwise an empty verify_text means the read-back never reported, for
        // example because the job ended before it.
        o.str("verify", result == DD_ERR_VERIFY ? "failed" : ctx->verify_text.empty() ? "not run" : "ok");
        if (ctx->verify_bad_off >= 0) o.num("verify_first_difference", ctx->verify_bad_off);
    }
    dd_json_emit(o);
}

}  // namespace

// Relaxed order is enough because the flag publishes no other data; it only has to be set before
// the first line is printed.
void dd_json_mode(bool on) { g_json.store(on, std::memory_order_relaxed); }
bool dd_json_on() { return g_json.load(std::memory_order_relaxed); }

void dd_json_emit(const dd_json_obj& o) {
    // The newline is part of the same fwrite. The C library locks the stream for each call, so
    // lines from two threads cannot end up inside one another, which would break a reader that
    // parses line by line.
    const std::string line = o.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

const char* dd_colour(const char* colour) {
    // Read once: the environment does not change while a job runs.
    static const bool off = [] {
        // Only a non-empty NO_COLOR switches colours off; a variable that is set but empty leaves
        // them on.
        const char* v = std::getenv("NO_COLOR");
        return v != nullptr && *v != '\0';
    }();
    // The empty string, not a null pointer, stands for "no colour", so callers can print the
    // result or test its first character without a null check.
    return off ? "" : colour;
}

namespace {

// A message line as a JSON object: every line on standard error is one in
// status=json mode.
void json_message(const char* level, const char* fmt, va_list ap) {
    // A message longer than 4095 bytes is cut off here, not refused. The trailing newlines are
    // then removed because dd_json_emit ends the line itself, while newlines inside the text stay
    // part of it.
    char text[4096];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::string_view t(text);
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    dd_json_emit(dd_json_obj().str("type", "message").str("level", level).str("text", t));
}

}  // namespace

// For messages without a colour. Exactly one branch consumes the argument list, which matters
// because a va_list cannot be walked twice without a copy.
void dd_note(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (dd_json_on())
        json_message("info", fmt, ap);
    else
        std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
}

void dd_colour_print(std::FILE* f, const char* colour, const char* fmt, ...) {
    // Only standard error changes form in JSON mode. Results sent to standard output stay readable
    // as plain lines next to the JSON stream.
    if (f == stderr && dd_json_on()) {
        va_list ap;
        va_start(ap, fmt);
        // Warnings share the error colour; their text says which they are.
        // Colours are compared by text: each translation unit may hold its
        // own copy of the literal.
        const bool error_colour = std::strcmp(colour, DD_COLOUR_ERROR) == 0;
        // The test looks at the format string and not at the finished message: a warning must have
        // "warn" written at the start of fmt. Passed in through "%s" it would be reported as
        // "error".
        const char* level = !error_colour ? "info" : std::strncmp(fmt, "warn", 4) == 0 ? "warn" : "error";
        json_message(level, fmt, ap);
        va_end(ap);
        return;
    }
    std::fputs(dd_colour(colour), f);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputs(dd_colour(DD_COLOUR_RESET), f);
    std::fflush(f);
}

// Needs the names, paths and block sizes of the record to be filled in, since both forms print
// them. With status=none nothing appears, not even the JSON "start" object.
void dd_print_header(dd_ctx* ctx) {
    if (ctx->has(DD_F_STATUS_NONE)) return;
    const std::string& in = ctx->in_name;
    const std::string& out = ctx->out_name;
    if (dd_json_on()) {
        dd_json_obj o;
        o.str("type", "start").str("job", job_kind(ctx->type));
        // A clear job has no input, and hash and count jobs have no output. The same two tests
        // select the lines in the plain form below and in dd_print_desc, so a new job kind has to
        // be weighed in all of them.
        if (ctx->type != DD_MODE_CLEAR) o.str("in", in).str("in_driver", bd_get_drv_name(ctx->in_path));
        if (ctx->type != DD_MODE_HASH && ctx->type != DD_MODE_BCOUNT)
            o.str("out", out).str("out_driver", bd_get_drv_name(ctx->out_path));
        if (ctx->type == DD_MODE_HASH) o.str("hash_mode", hash_mode_name(ctx->hash.req.algos));
        o.num("block_size", ctx->ibs_orig);
        if (ctx->type == DD_MODE_COPY) o.boolean("resume", ctx->has(DD_F_RESUME)).boolean("verify", ctx->has(DD_F_VERIFY));
        dd_json_emit(o);
        return;
    }
    if (ctx->type != DD_MODE_CLEAR) std::fprintf(stderr, "in_file=[%s] dtype=[%s]\n", in.c_str(), bd_get_drv_name(ctx->in_path));
    if (ctx->type != DD_MODE_HASH && ctx->type != DD_MODE_BCOUNT)
        std::fprintf(stderr, "out_file=[%s] dtype=[%s]\n", out.c_str(), bd_get_drv_name(ctx->out_path));
    for (const dd_target& t : ctx->more_out)
        std::fprintf(stderr, "out_file=[%s] dtype=[%s]\n", t.name.c_str(), bd_get_drv_name(t.path));
    switch (ctx->type) {
    case DD_MODE_CLEAR:
        // 0x100 lies just outside the range of a byte and marks random fill; other values are
        // shown as two hex digits, so 0 prints as [00].
        if (ctx->clear.value == 0x100)
            std::fprintf(stderr, "clear_chr=[RANDOM]\n");
        else
            std::fprintf(stderr, "clear_chr=[%02X]\n", static_cast<unsigned>(ctx->clear.value));
        std::fprintf(stderr, "clear_bs_count=[%d]\n", ctx->clear.blocks);
        LOGI(DD_TAG, "out=[%s] bsize=[%d] clear_mode=%d clear_bs_count=[%d]\n", out.c_str(),
             static_cast<int>(ctx->ibs_orig), ctx->clear.value, ctx->clear.blocks);
        break;
    case DD_MODE_HASH:
        std::fprintf(stderr, "hash_mode=[%s]\n", hash_mode_name(ctx->hash.req.algos));
        std::fprintf(stderr, "hash_bs_count=[%d]\n", ctx->hash.req.bs_count);
        LOGI(DD_TAG, "in=[%s] hash_mode=[%s] hash_bs_count=[%d]\n", in.c_str(), hash_mode_name(ctx->hash.req.algos),
             ctx->hash.req.bs_count);
        break;
    case DD_MODE_BCOUNT:
        std::fprintf(stderr, "bcount_mode=u8\n");
        // The number of user-sized blocks in one read: with ibs at 8388608 and ibs_orig at 2097152
        // this prints 4. ibs_orig must not be 0.
        std::fprintf(stderr, "bcount_bs_count=[%d]\n", static_cast<int>(ctx->ibs / ctx->ibs_orig));
        LOGI(DD_TAG, "in=[%s] bcount_mode=[u8] bcount_bs_count=[%d]\n", in.c_str(),
             static_cast<int>(ctx->ibs / ctx->ibs_orig));
        break;
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN: {
        const bool hashed = ctx->type == DD_MODE_DIFF_HASH;
        // opt->mode still holds what was asked for, while ctx->type holds the kind chosen for the
        // run. Both are shown, so an automatic choice can be recognised next to diff_real_mode.
        if (ctx->opt->mode == DD_MODE_DIFF_AUTO) std::fprintf(stderr, "diff_mode=[auto]\n");
        if (hashed) {
            std::fprintf(stderr, "diff_real_mode=[hash]\n");
            std::fprintf(stderr, "diff_hash_mode=[%s]\n", algo_names(ctx->diff->algos_in));
            std::fprintf(stderr, "diff_hash_bs_count=[%d]\n", ctx->diff->bs_count);
            std::fprintf(stderr, "diff_hash_bs=[%d]\n", static_cast<int>(ctx->diff->hash_bs));
        } else {
            std::fprintf(stderr, "diff_real_mode=[bin]\n");
        }
        std::fprintf(stderr, "diff_max=%u\n", ctx->diff->max);
        LOGI(DD_TAG, "in=[%s] out=[%s] diff_mode=[%s] diff_max=%u\n", in.c_str(), out.c_str(), hashed ? "hash" : "bin",
             ctx->diff->max);
        break;
    }
    case DD_MODE_SYNC:
        std::fprintf(stderr, "sync_hash_mode=[%s]\n", algo_names(ctx->diff->algos_in));
        std::fprintf(stderr, "sync_hash_bs_count=[%d]\n", ctx->diff->bs_count);
        std::fprintf(stderr, "sync_hash_bs=[%d]\n", static_cast<int>(ctx->diff->hash_bs));
        LOGI(DD_TAG, "in=[%s] out=[%s] sync_mode\n", in.c_str(), out.c_str());
        break;
    default:
        break;
    }
    std::fprintf(stderr, "block_size=[%d]\n", static_cast<int>(ctx->ibs_orig));
    if (ctx->type == DD_MODE_COPY) {
        int resume = ctx->has(DD_F_RESUME) ? 1 : 0;
        std::fprintf(stderr, "is_contiue=[%d]\n", resume);
        LOGI(DD_TAG, "in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n", in.c_str(), out.c_str(),
             static_cast<int>(ctx->ibs_orig), resume);
    }
    std::fflush(stderr);
}

void dd_print_desc(dd_ctx* ctx) {
    if (ctx->has(DD_F_STATUS_NONE)) return;
    if (dd_json_on()) {
        // One "open" object per side. It carries the same facts as the plain line further down,
        // but with the size as a bare number.
        auto side = [](const char* name, const dev_info& info, int64_t off) {
            dd_json_emit(dd_json_obj()
                             .str("type", "open")
                             .str("side", name)
                             .str("driver", info.type_name)
                             .num("size", info.size)
                             .num("offset", off)
                             .num("sector_size", info.sector_size)
                             .str("desc", info.desc));
        };
        if (ctx->type != DD_MODE_CLEAR) side("in", ctx->in_info, ctx->in_off);
        if (ctx->type != DD_MODE_HASH && ctx->type != DD_MODE_BCOUNT) side("out", ctx->out_info, ctx->out_off);
        return;
    }
    auto line = [](const char* side, const dev_info& info, int64_t off) {
        std::fprintf(stderr, "%s type=[%s] size: %li (%s) offset: %li sector_size: %d [%s]\n", side, info.type_name,
                     static_cast<long>(info.size), size_to_human(info.size).c_str(), static_cast<long>(off),
                     static_cast<int>(info.sector_size), info.desc);
    };
    if (ctx->type != DD_MODE_CLEAR) line("in", ctx->in_info, ctx->in_off);
    if (ctx->type != DD_MODE_HASH && ctx->type != DD_MODE_BCOUNT) line("out", ctx->out_info, ctx->out_off);
    std::fflush(stderr);
}

// total_steps of -1 means the extent is unknown; a negative bad_offset or rest_s means there is no
// bad sector or pause to show. The rate covers the time since the last line shown, not the whole
// run, so it follows the current speed.
void dd_print_progress(dd_ctx* ctx, int64_t total_steps, int64_t bad_offset, int rest_s) {
    if (ctx->has(DD_F_STATUS_NOXFER) || ctx->has(DD_F_STATUS_NONE)) return;
    // Guards the time and byte baseline below and also g_progress_len. Two threads reporting
    // together would otherwise both pass the one-second test or spoil the padding.
    std::lock_guard lock(ctx->progress_mu);
    uint64_t now = dd_now_ms();
    int64_t done = ctx->bytes_done.load(std::memory_order_relaxed);
    // A time of 0 means no baseline yet. The first call only records one, since there is no
    // interval to compute a rate from.
    if (ctx->last_progress_ms == 0) {
        ctx->last_progress_ms = now;
        ctx->last_progress_bytes = done;
        return;
    }
    uint64_t elapsed = now - ctx->last_progress_ms;
    // At most one line per second. The baseline stays as it is on this path, so short intervals
    // add up until the second is full.
    if (elapsed < 1000) return;
    // For example, 50000000 bytes over 1250 ms give 40000000 bytes per second.
    double rate = static_cast<double>(done - ctx->last_progress_bytes) / (static_cast<double>(elapsed) / 1000.0);
    ctx->last_progress_bytes = done;
    ctx->last_progress_ms = now;

    // Time left and share done, when the job's extent is known.
    const bool known = total_steps != -1;
    double remaining = 0;
    int pct = 0;
    if (known) {
        int64_t steps = ctx->steps_done();
        // Steps left are converted to bytes at ibs each: 100 steps of 2097152 bytes at 104857600
        // bytes per second leave 2 seconds. A rate of 0 would divide by zero, so the value stays 0
        // and the output below shows no estimate.
        remaining = rate > 0 ? static_cast<double>(ctx->ibs) * static_cast<double>(total_steps - steps) / rate : 0;
        double pct_done = static_cast<double>(steps);
        double pct_total = static_cast<double>(total_steps);
        // A resumed copy is measured against the whole job, not just this run: 10 steps done with
        // off_count 40 and all_count 100 show 50%. The time left still comes from this run's steps
        // alone.
        if (ctx->has(DD_F_RESUME) && ctx->all_count > 0) {
            pct_done += static_cast<double>(ctx->off_count);
            pct_total = static_cast<double>(ctx->all_count);
        }
        pct = pct_total > 0 ? static_cast<int>(pct_done / pct_total * 100.0) : 0;
    }
    int64_t extra = -1;
    const char* key = nullptr;
    if (ctx->type == DD_MODE_SYNC) {
        extra = ctx->diff->sync_bytes.load(std::memory_order_relaxed);
        key = "sync_bytes";
    } else if (ctx->type == DD_MODE_DIFF_HASH) {
        extra = ctx->diff->diff_count.load(std::memory_order_relaxed);
        key = "diff_count";
    }

    if (dd_json_on()) {
        dd_json_obj o;
        // A pause changes the phase to "rest" instead of naming the job, so a reader can tell a
        // deliberate stop from a stalled device.
        o.str("type", "progress").str("phase", rest_s >= 0 ? "rest" : job_kind(ctx->type)).num("bytes", done);
        if (known && ctx->total_bytes >= 0)
            o.num("total", ctx->total_bytes);
        else
            o.null("total");
        o.real("rate", rate);
        // With no bytes moved in the interval the estimate is null; the 0 held in remaining would
        // read as "finished".
        if (known && rate > 0)
            o.real("eta", remaining);
        else
            o.null("eta");
        if (known) o.num("percent", pct);
        if (key) o.num(key, extra);
        if (bad_offset >= 0) o.num("bad_sector_offset", bad_offset);
        if (rest_s >= 0) o.num("rest_seconds", rest_s);
        dd_json_emit(o);
        // Tells dd_print_result_imp that a line without a newline may be standing on the terminal.
        ctx->progress_shown = 1;
        return;
    }

    char line[192];
    const std::string human = size_to_human(done);
    // The order of the tests is the order of importance: a pause hides a bad sector, and either
    // hides rate and percentage. The JSON form above has room for all of them at once.
    if (rest_s >= 0) {
        std::snprintf(line, sizeof line, "%s%li bytes (%s), SLEEP %dS", "\r", static_cast<long>(done), human.c_str(),
                      rest_s);
    } else if (bad_offset >= 0) {
        std::snprintf(line, sizeof line, "%s%li bytes (%s), bad_sector_offset=%li", "\r", static_cast<long>(done),
                      human.c_str(), static_cast<long>(bad_offset));
    } else if (!known) {
        std::snprintf(line, sizeof line, "%s%li bytes (%s), %s", "\r", static_cast<long>(done), human.c_str(),
                      rate_to_text(rate).c_str());
    } else {
        std::snprintf(line, sizeof line, "%s%li bytes (%s), %s, %s, %d%%", "\r", static_cast<long>(done),
                      human.c_str(), rate_to_text(rate).c_str(), duration_to_text(remaining).c_str(), pct);
        // snprintf terminates the text even when it cuts it, so used is always below the buffer
        // size and the remaining length cannot wrap around.
        size_t used = std::strlen(line);
        if (key)
            std::snprintf(line + used, sizeof line - used, " %s=%li (%s)", key, static_cast<long>(extra),
                          size_to_human(extra).c_str());
        // Without a rate there is no estimate to give.
        used = std::strlen(line);
        if (rate > 0) std::snprintf(line + used, sizeof line - used, " ETA %s", eta_to_text(remaining).c_str());
    }
    // The carriage return is counted in this length and in the previous one, so it cancels out.
    // After a line of 60, one of 52 is followed by 8 spaces; a longer line needs none.
    int len = static_cast<int>(std::strlen(line));
    // Blank out what is left of a longer previous line.
    std::fprintf(stderr, "%s%*s", line, g_progress_len > len ? g_progress_len - len : 0, "");
    std::fflush(stderr);
    g_progress_len = len;
    ctx->progress_shown = 1;
}

// Progress of the read-back after writing. It shares the baseline, the lock and the line length
// with dd_print_progress, and works in bytes rather than steps because the total is known in
// bytes.
void dd_print_verify_progress(dd_ctx* ctx, int64_t done, int64_t total) {
    if (ctx->has(DD_F_STATUS_NOXFER) || ctx->has(DD_F_STATUS_NONE)) return;
    std::lock_guard lock(ctx->progress_mu);
    const uint64_t now = dd_now_ms();
    if (done == 0) {
        // The read-back starts its own rate.
        ctx->last_progress_ms = now;
        // The read-back must begin with a call where done is 0. Without this reset the first rate
        // would subtract the copy's byte count from a small new one and come out negative.
        ctx->last_progress_bytes = 0;
        return;
    }
    const uint64_t elapsed = now - ctx->last_progress_ms;
    if (elapsed < 1000) return;
    const double rate =
        static_cast<double>(done - ctx->last_progress_bytes) / (static_cast<double>(elapsed) / 1000.0);
    ctx->last_progress_bytes = done;
    ctx->last_progress_ms = now;
    const double remaining = rate > 0 ? static_cast<double>(total - done) / rate : 0;
    // An empty range would divide by zero; it is shown as 0%.
    const int pct = total > 0 ? static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0) : 0;
    if (dd_json_on()) {
        dd_json_obj o;
        o.str("type", "progress").str("phase", "verify").num("bytes", done).num("total", total).real("rate", rate);
        if (rate > 0)
            o.real("eta", remaining);
        else
            o.null("eta");
        dd_json_emit(o.num("percent", pct));
    } else {
        char line[192];
        std::snprintf(line, sizeof line, "\rverify %li bytes (%s), %s, %d%%", static_cast<long>(done),
                      size_to_human(done).c_str(), rate_to_text(rate).c_str(), pct);
        const size_t used = std::strlen(line);
        if (rate > 0) std::snprintf(line + used, sizeof line - used, " ETA %s", eta_to_text(remaining).c_str());
        const int len = static_cast<int>(std::strlen(line));
        std::fprintf(stderr, "%s%*s", line, g_progress_len > len ? g_progress_len - len : 0, "");
        std::fflush(stderr);
        g_progress_len = len;
    }
    ctx->progress_shown = 1;
}

// Prints both the interim and the final summary. The order is deliberate: finish the progress
// line, print the results for standard output, then either the JSON object or the plain lines.
// What the job thread still owns is touched only when final is true.
void dd_print_result_imp(dd_ctx* ctx, int result, bool final) {
    // status=none keeps the job's results (digests, a diff's report, a
    // count's distribution, the verify verdict) and its error lines; only
    // the summary itself goes, and an interim one has nothing else.
    const bool quiet = ctx->has(DD_F_STATUS_NONE);
    if (quiet && !final) return;
    uint64_t ms = dd_now_ms() - ctx->start_ms;
    // A job that ends within the same millisecond counts as 0.001 s, which keeps the rate finite
    // here and in print_result_json.
    double elapsed = ms ? static_cast<double>(ms) / 1000.0 : 0.001;
    int64_t done = ctx->bytes_done.load(std::memory_order_relaxed);
    // A job that failed before it read anything has nothing to sum up; one
    // that read and then lost it all (an output that refused its final
    // length) says so.
    if (done == 0 && ctx->steps_done() == 0 && result != 0 && result != DD_ERR_NOTHING) {
        // The JSON reader still learns how the job ended.
        if (final && dd_json_on()) print_result_json(ctx, result, final, elapsed);
        return;
    }
    const bool json = dd_json_on();
    // The progress line ends without a newline, so the summary would otherwise be written onto it.
    // JSON lines carry their own.
    if (ctx->progress_shown && !json) std::fputc('\n', stderr);

    // The job thread took the digests at its end (dd_take_digests); only
    // the final summary shows them.
    if (final) {
        // Empty unless the copy was resumed. The label then reads, for instance, "MD5 of bytes
        // 4096-5119", so the digest is not mistaken for one of the whole target.
        const std::string range = digest_range(ctx);
        for (const auto& [bit, text] : ctx->copy_digests)
            dd_colour_print(stdout, DD_COLOUR_RESULT, "%s%s: %s\n", bit == HASH_MD5 ? "MD5" : "SHA1", range.c_str(),
                            text.c_str());
    }

    // Only a hash job that succeeded has digests worth showing; after a read error they would not
    // cover the whole input.
    if (final && ctx->type == DD_MODE_HASH && result == 0) print_digests(ctx);
    // Without hash_log= the window lines follow the whole digests, plain so
    // that they compare with other tools' lines.
    if (final && ctx->window && !ctx->opt->hash_log) {
        for (const std::string& line : ctx->window->lines()) std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    // The positions and the totals are the job thread's until it has
    // finished: an interim summary leaves them out.
    if (final && (ctx->type == DD_MODE_DIFF_HASH || ctx->type == DD_MODE_DIFF_BIN)) print_diff_report(ctx);
    if (json) {
        // The result object carries results the plain mode prints on their
        // own (a count's distribution, the verify verdict): it stays.
        print_result_json(ctx, result, final, elapsed);
        return;
    }
    if (final && ctx->type == DD_MODE_BCOUNT) {
        if (auto report = bcount_report(ctx->bcount.counts_text)) std::fprintf(stderr, "%s\n", report->c_str());
    }
    if (ctx->type == DD_MODE_COPY && !quiet)
        std::fprintf(stderr, "%li+%li records in\n%li+%li records out\n", static_cast<long>(ctx->records_in_full.load()),
                     static_cast<long>(ctx->records_in_partial.load()), static_cast<long>(ctx->records_out_full.load()),
                     static_cast<long>(ctx->records_out_partial.load()));

    std::string bad;
    int64_t bad_bytes = ctx->bad_bytes.load(std::memory_order_relaxed);
    if (ctx->has(DD_F_BAD_READ) || bad_bytes != 0) {
        char b[160];
        int n = std::snprintf(b, sizeof b, "bad_bytes: %li (%s), ", static_cast<long>(bad_bytes),
                              size_to_human(bad_bytes).c_str());
        const int64_t first = ctx->first_bad_off.load(std::memory_order_relaxed);
        // snprintf returns the length it wanted, which can exceed the buffer, so n is checked
        // before it serves as an offset. A negative first means no position was recorded.
        if (first >= 0 && n > 0 && static_cast<size_t>(n) < sizeof b)
            std::snprintf(b + n, sizeof b - static_cast<size_t>(n), "first_bad_offset: %li, ", static_cast<long>(first));
        // Ends in ", " because it is inserted before the elapsed time in both summary lines; left
        // empty it adds nothing to them.
        bad = b;
    }
    const std::string elapsed_text = duration_to_text(elapsed);
    const std::string rate_text = rate_to_text(static_cast<double>(done) / elapsed);
    if (ctx->type == DD_MODE_SYNC) {
        // A sync ends in this branch either way, so nothing below here applies to it.
        if (quiet) return;
        const int64_t synced = ctx->diff->sync_bytes.load(std::memory_order_relaxed);
        std::fprintf(stderr, "Check %lu (%s) Sync %lu (%s) Bytes, %s[%s], %s\n", static_cast<unsigned long>(done),
                     size_to_human(done).c_str(), static_cast<unsigned long>(synced), size_to_human(synced).c_str(),
                     bad.c_str(), elapsed_text.c_str(), rate_text.c_str());
        std::fflush(stderr);
        return;
    }
    if (final && ctx->short_by > 0)
        dd_colour_print(stderr, DD_COLOUR_ERROR, "need_bytes=%lu error: Unread completed\n",
                        static_cast<unsigned long>(ctx->short_by));
    // The colour is printed by hand as part of one line. With NO_COLOR set it is the empty string,
    // and the reset code is then left out too, so no stray escape reaches the output.
    const char* colour = bad_bytes != 0 ? dd_colour(DD_COLOUR_ERROR) : "";
    if (!quiet)
        std::fprintf(stderr, "%s%lu bytes (%s) %s, %s[%s], %s\n%s", colour, static_cast<unsigned long>(done),
                     size_to_human(done).c_str(), job_word(ctx->type), bad.c_str(), elapsed_text.c_str(),
                     rate_text.c_str(), *colour ? DD_COLOUR_RESET : "");
    if (ctx->rescue && !quiet) dd_rescue_print(ctx);
    if (final && result == DD_ERR_FILLED)
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "completed with unreadable areas filled: %li bytes, the first at offset %li\n",
                        static_cast<long>(bad_bytes), static_cast<long>(ctx->first_bad_off.load()));
    // Several targets: what each one holds of the data, and its read-back.
    if (!ctx->more_out.empty() && !quiet) {
        // The first target is credited with the job's own byte count; each further one keeps its
        // own, which may be lower if it stopped taking data earlier.
        std::fprintf(stderr, "of [%s]: %lld bytes\n", ctx->out_name.c_str(), static_cast<long long>(done));
        for (const dd_target& t : ctx->more_out)
            std::fprintf(stderr, "of [%s]: %lld bytes\n", t.name.c_str(), static_cast<long long>(t.written));
    }
    // The colour follows the job's result here, while for each further target below it follows
    // that target's own text, which must begin with "verify ok" to count as good.
    if (final && !ctx->verify_text.empty())
        dd_colour_print(stderr, result == DD_ERR_VERIFY ? DD_COLOUR_ERROR : DD_COLOUR_RESULT, "%s\n",
                        ctx->verify_text.c_str());
    for (const dd_target& t : ctx->more_out)
        if (final && !t.verify_text.empty())
            dd_colour_print(stderr, t.verify_text.starts_with("verify ok") ? DD_COLOUR_RESULT : DD_COLOUR_ERROR,
                            "[%s] %s\n", t.name.c_str(), t.verify_text.c_str());
    std::fflush(stderr);
}

void dd_print_result(dd_ctx* ctx, int result) {
    // Before the job thread runs, the set-up may still be writing what the
    // summary reads; once it has stopped, the final summary is out.
    if (!ctx->running.load()) return;
    // Always an interim summary: the final one does not go through this function, so the results
    // that belong to the job thread are left out.
    dd_print_result_imp(ctx, result, false);
}
