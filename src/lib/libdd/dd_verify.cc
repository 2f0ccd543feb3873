// What a copy leaves to be checked: its digests (and hash_log=, their
// files for md5sum -c and its kin) and conv=verify, the read-back of the
// written range.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "libdd/dd_ctx.h"
#include "libdd/dd_format.h"
#include "libpal/hash/hash_algo.h"

// Written data is digested in chunks of this many output bytes; the
// read-back compares chunk by chunk and names the first that differs. A
// 1 TiB copy keeps 8 MiB of digests.
inline constexpr int64_t kVerifyChunk = int64_t{1} << 20;

struct dd_ctx::verify_rec {
    int64_t from = -1;    // output offset of the first written byte
    int64_t written = 0;  // bytes recorded since `from`
    XXH3_state_t state;   // the current chunk's digest
    std::vector<uint64_t> chunks;  // finished chunks, in order
    // Before the last record, for a write that did not land.
    XXH3_state_t saved_state;
    int64_t saved_from = -1, saved_written = 0;
    size_t saved_chunks = 0;
};

namespace {

// ---- hash_log= ------------------------------------------------------------

// Algorithms that a standard checker verifies from "HEX  NAME" lines, in the
// order that decides which one gets the log's own name; the others get the
// suffix (FILE.sha256 for `sha256sum -c`).
struct log_algo {
    uint32_t bit;
    const char* suffix;
};
constexpr log_algo kLogAlgos[] = {
    {HASH_MD5, "md5"}, {HASH_SHA1, "sha1"}, {HASH_SHA256, "sha256"}, {HASH_SHA512, "sha512"}, {HASH_XXH3, "xxh128"},
};

// The digests this run computes, by algorithm bit.
uint32_t run_algos(const dd_ctx* ctx) {
    if (ctx->type == DD_MODE_HASH) return ctx->hash.req.algos;
    uint32_t algos = 0;
    if (ctx->has(DD_F_STATUS_MD5)) algos |= HASH_MD5;
    if (ctx->has(DD_F_STATUS_SHA1)) algos |= HASH_SHA1;
    return ctx->type == DD_MODE_COPY ? algos : 0;
}

// Bytes a checker reads from `path`: a regular file's size or a block
// device's; -1 for anything else (a pipe, a character device).
int64_t checker_size(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    int64_t size = -1;
    if (::fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode))
            size = st.st_size;
        else if (S_ISBLK(st.st_mode))
            size = ::lseek(fd, 0, SEEK_END);
    }
    ::close(fd);
    return size;
}

// The name a checker opens to read exactly the bytes the digests cover, or
// "" with the reason in *why: a line that names anything else would fail
// (or pass) for reasons that have nothing to do with the data.
std::string checker_name(dd_ctx* ctx, std::string* why) {
    const bool hash = ctx->type == DD_MODE_HASH;
    const std::optional<std::string>& given = hash ? ctx->opt->in : ctx->opt->out;
    if (!given) {
        *why = hash ? "the source is standard input" : "the target is standard output";
        return "";
    }
    // A query (a partition window, driver options) or a scheme other than
    // file:// names something other than the file at that path. The path
    // is the file the layer opened (a backslash is a separator to it).
    std::array<char, URL_BUF_SIZE> path{};
    if (url_get_type(*given) != URL_TYPE_FILE || given->find('?') != std::string::npos ||
        url_get_path(*given, path) != 0) {
        *why = "[" + (hash ? ctx->in_name : ctx->out_name) + "] is not a plain path";
        return "";
    }
    const std::string name = path.data();
    if (ctx->has(hash ? DD_F_IIMAGE : DD_F_OIMAGE) && bd_name_is_image(given->c_str())) {
        *why = "the file holds an image: a checker reads the container, not the data";
        return "";
    }
    const int64_t from = hash ? ctx->skip_bytes : std::max<int64_t>(ctx->seek_bytes, ctx->resumed_at);
    if (from > 0) {
        *why = "the digests cover the bytes from offset " + std::to_string(from) + " on, not the whole file";
        return "";
    }
    const int64_t size = checker_size(name);
    const int64_t done = ctx->digest_bytes >= 0 ? ctx->digest_bytes : ctx->bytes_done.load();
    if (size != done) {
        *why = size < 0 ? "it is neither a regular file nor a block device"
                        : "the file holds " + std::to_string(size) + " bytes, the digests cover " +
                              std::to_string(done);
        return "";
    }
    return name;
}

// One line in the form md5sum writes: a name with a backslash or a line
// break is escaped and the line starts with a backslash, as coreutils does.
std::string log_line(const std::string& digest, const std::string& name) {
    std::string escaped;
    bool marked = false;
    for (char c : name) {
        if (c == '\\') {
            escaped += "\\\\";
            marked = true;
        } else if (c == '\n') {
            escaped += "\\n";
            marked = true;
        } else {
            escaped += c;
        }
    }
    return (marked ? "\\" : "") + digest + "  " + escaped + "\n";
}

// The hex digest of `bit` this run finished, or "".
std::string run_digest(const dd_ctx* ctx, uint32_t bit) {
    for (const auto& [b, text] : ctx->copy_digests)
        if (b == bit) return text;
    for (const auto& [b, digest] : ctx->hash.digests)
        if (b == bit) return digest_hex(digest);
    return "";
}

}  // namespace

uint32_t dd_run_algos(const dd_ctx* ctx) { return run_algos(ctx); }

int dd_write_windows(dd_ctx* ctx) {
    const std::string file = *ctx->opt->hash_log + ".windows";
    dd_make_parents(file.c_str(), "hash_log", true);
    std::FILE* f = std::fopen(file.c_str(), "w");
    bool ok = f != nullptr;
    for (const std::string& line : ctx->window->lines())
        ok = ok && std::fwrite(line.data(), 1, line.size(), f) == line.size();
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "hash_log [%s] error: cannot write the file\n", file.c_str());
        return DD_ERR_FAIL;
    }
    return 0;
}

void dd_take_digests(dd_ctx* ctx, int result) {
    if (result != 0 && result != DD_ERR_FILLED) return;
    if (ctx->md5) ctx->copy_digests.emplace_back(HASH_MD5, digest_hex(ctx->md5->final()));
    if (ctx->sha1) ctx->copy_digests.emplace_back(HASH_SHA1, digest_hex(ctx->sha1->final()));
}

int dd_write_hash_log(dd_ctx* ctx) {
    const std::string& base = *ctx->opt->hash_log;
    const uint32_t algos = run_algos(ctx);
    if (algos == 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "warn: hash_log=: this job computes no digest (status=md5, status=sha1 or hash_mode=)\n");
        return 0;
    }
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if (!(algos & bit)) continue;
        bool logged = false;
        for (const log_algo& a : kLogAlgos) logged |= a.bit == bit;
        if (!logged)
            dd_colour_print(stderr, DD_COLOUR_ERROR, "warn: hash_log=: no standard checker reads %s digests: not logged\n",
                            hash_algo_find(bit)->label);
    }
    std::string why;
    std::string name;
    bool any_digest = false;
    for (const log_algo& a : kLogAlgos) any_digest |= (algos & a.bit) && !run_digest(ctx, a.bit).empty();
    if (any_digest) {
        name = checker_name(ctx, &why);
        if (name.empty())
            dd_colour_print(stderr, DD_COLOUR_ERROR, "warn: hash_log=: no line written: %s\n", why.c_str());
    }
    // Every log of the run is rewritten, an empty one when it has no line:
    // a file left from an earlier run must not vouch for this one.
    bool first = true;
    for (const log_algo& a : kLogAlgos) {
        if (!(algos & a.bit)) continue;
        const std::string file = first ? base : base + "." + a.suffix;
        first = false;
        const std::string digest = run_digest(ctx, a.bit);
        const std::string text = name.empty() || digest.empty() ? "" : log_line(digest, name);
        dd_make_parents(file.c_str(), "hash_log", true);
        std::FILE* f = std::fopen(file.c_str(), "w");
        bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (f != nullptr && std::fclose(f) != 0) ok = false;
        if (!ok) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "hash_log [%s] error: cannot write the file\n", file.c_str());
            return DD_ERR_FAIL;
        }
    }
    return 0;
}

// ---- conv=verify ----------------------------------------------------------

int dd_verify_check_target(dd_ctx* ctx) {
    if (ctx->type != DD_MODE_COPY) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "conv=verify applies to copies only\n");
        return 1;
    }
    const char* what = nullptr;
    if (!ctx->opt->out) {
        what = "standard output";
    } else if (ctx->out_kind == URL_TYPE_FILE) {
        std::array<char, URL_BUF_SIZE> path{};
        struct stat st {};
        if (url_get_path(ctx->out_path, path) == 0 && ::stat(path.data(), &st) == 0) {
            if (S_ISFIFO(st.st_mode))
                what = "a pipe or FIFO";
            else if (S_ISCHR(st.st_mode))
                what = "a character device";
            else if (S_ISSOCK(st.st_mode))
                what = "a socket";
        }
    }
    if (what) {
        // Refused before anything is read or written: the copy would run
        // and the check could never be made.
        dd_colour_print(stderr, DD_COLOUR_ERROR, "conv=verify: [%s] is %s, which cannot be read back\n",
                        ctx->out_name.c_str(), what);
        return 1;
    }
    ctx->verify = {std::make_unique<dd_ctx::verify_rec>().release(),
                   [](dd_ctx::verify_rec* v) { std::default_delete<dd_ctx::verify_rec>()(v); }};
    (void)XXH3_64bits_reset(&ctx->verify->state);
    return 0;
}

void dd_verify_record(dd_ctx* ctx, const uint8_t* buf, int64_t len) {
    dd_ctx::verify_rec& v = *ctx->verify;
    v.saved_state = v.state;
    v.saved_from = v.from;
    v.saved_written = v.written;
    v.saved_chunks = v.chunks.size();
    if (v.from < 0) v.from = ctx->out_off;
    while (len > 0) {
        const int64_t take = std::min(len, kVerifyChunk - v.written % kVerifyChunk);
        (void)XXH3_64bits_update(&v.state, buf, static_cast<size_t>(take));
        v.written += take;
        buf += take;
        len -= take;
        if (v.written % kVerifyChunk == 0) {
            v.chunks.push_back(XXH3_64bits_digest(&v.state));
            (void)XXH3_64bits_reset(&v.state);
        }
    }
}

void dd_verify_undo(dd_ctx* ctx) {
    dd_ctx::verify_rec& v = *ctx->verify;
    v.state = v.saved_state;
    v.from = v.saved_from;
    v.written = v.saved_written;
    v.chunks.resize(v.saved_chunks);
}

bool dd_verify_before_close(dev* out) { return bd_data_goes_with_close(out); }

int dd_verify_read_back(dd_ctx* ctx) {
    dd_ctx::verify_rec& v = *ctx->verify;
    if (v.written == 0) {
        ctx->verify_text = "verify ok: nothing was written";
        return 0;
    }
    // The last, short chunk is finished once (the read-back runs once per
    // target).
    if (v.written % kVerifyChunk != 0 && static_cast<int64_t>(v.chunks.size()) * kVerifyChunk < v.written)
        v.chunks.push_back(XXH3_64bits_digest(&v.state));
    // The target as the copy wrote it: through the same name and driver,
    // so an image is read back as the data it holds.
    dev* out = ctx->out_bd.get();
    dd_dev_ptr reopened;
    if (!out) {
        uint32_t flags = 0x1;  // read
        if (ctx->has(DD_F_OIMAGE)) flags |= 0x8000;
        vperror e;
        bd_open_opts opts;
        opts.stop = &ctx->out_stop;
        opts.stop_fd = ctx->stop_event.fd();  // a stop ends the read-back's waits at once
        reopened.reset(bd_open_ex(ctx->out_path, flags, opts, &e));
        if (!reopened) {
            ctx->verify_text =
                "verify error: [" + ctx->out_name + "] cannot be opened for the read-back: " + vperror_text(&e);
            return DD_ERR_VERIFY;
        }
        out = reopened.get();
    }
    aligned_buf buf(static_cast<size_t>(kVerifyChunk));
    if (buf.empty()) {
        ctx->verify_text = "verify error: no memory for the read-back";
        return DD_ERR_VERIFY;
    }
    dd_print_verify_progress(ctx, 0, v.written);
    for (size_t i = 0; i < v.chunks.size(); ++i) {
        if (ctx->stopping()) return DD_ERR_STOPPED;
        dd_print_verify_progress(ctx, static_cast<int64_t>(i) * kVerifyChunk, v.written);
        const int64_t off = v.from + static_cast<int64_t>(i) * kVerifyChunk;
        const int64_t len = std::min(kVerifyChunk, v.written - static_cast<int64_t>(i) * kVerifyChunk);
        int64_t got = 0;
        while (got < len) {
            const int64_t n = bd_pread(out, buf.data() + got, static_cast<size_t>(len - got), off + got);
            if (n <= 0) {
                ctx->verify_bad_off = off + got;
                ctx->verify_text = "verify error: reading back [" + ctx->out_name + "] at offset " +
                                   std::to_string(off + got) + " failed: " +
                                   (n < 0 ? bd_last_error(out) : "the target ends there");
                return DD_ERR_VERIFY;
            }
            got += n;
        }
        if (XXH3_64bits(buf.data(), static_cast<size_t>(len)) != v.chunks[i]) {
            ctx->verify_bad_off = off;
            ctx->verify_text = "verify error: the target differs from the data written in the " + std::to_string(len) +
                               " bytes at offset " + std::to_string(off);
            return DD_ERR_VERIFY;
        }
    }
    ctx->verify_text = "verify ok: " + std::to_string(v.written) + " bytes read back from offset " +
                       std::to_string(v.from) + " match the data written";
    return 0;
}
