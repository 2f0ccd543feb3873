// Opening and positioning both sides, once per attempt of the job thread.
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sysmacros.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libcrypt/dd_crypt.h"
#include "libblock/block_drivers.h"
#include "libdd/dd_ctx.h"
#include "libpal/comm/comm.h"
#include "libpal/comm/version.h"
#include "libpal/os/errno_text.h"
#include "libpal/os/mount_check.h"
#include "libpal/vfile/vfile.h"
#include "liblog/log2.h"
#include "liblog/text_escape.h"

namespace {

// Refused access (a local permission, a remote login) stays refused on a
// retry: a final failure like a missing file.
constexpr int kPermissionDenied = -10;  // "Permission denied."

// Open flags of the block layer.
constexpr uint32_t kOpenRead = 0x1;
constexpr uint32_t kOpenRdwr = 0x4;
constexpr uint32_t kOpenDirect = 0x40;
constexpr uint32_t kOpenSource = 0x80;
constexpr uint32_t kOpenTrunc = 0x20;
constexpr uint32_t kOpenImage = 0x8000;
constexpr uint32_t kOpenVss = 0x10000;
// Output of a copy: write-only, create, append (notrunc) or truncate.
constexpr uint32_t kOutNotrunc = 0x1c;
constexpr uint32_t kOutTrunc = 0x2c;

dev* open_side(const char* path, uint32_t flags, const bd_open_opts& opts, vperror* e) {
    return bd_open_ex(path, flags, opts, e);
}

int open_input(dd_ctx* ctx) {
    uint32_t flags = kOpenRead | kOpenSource;
    if (ctx->has(DD_F_IDIRECT)) flags |= kOpenDirect;
    if (ctx->has(DD_F_IIMAGE)) flags |= kOpenImage;
    if (ctx->has(DD_F_IVSS)) flags |= kOpenVss;
    vperror e;
    if (ctx->read_ahead) ctx->read_ahead->cancel();
    ctx->in_bd.reset(open_side(ctx->in_path, flags, ctx->in_open, &e));
    // A stop request ends an open that waits for its peer (a FIFO).
    if (!ctx->in_bd && ctx->stopping()) return DD_ERR_STOPPED;
    if (!ctx->in_bd) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "open [%s] error: %s\n", ctx->in_name.c_str(), vperror_text(&e));
        LOGD(DD_TAG, "ioerr=%d\n", e.code);
        return (e.code == QZ_ERR_PATH_NOT_FOUND || e.code == QZ_ERR_FILE_NOT_FOUND || e.code == kPermissionDenied)
                   ? DD_ERR_FAIL
                   : DD_ERR_OPEN;
    }
    // Hash and count jobs continue from what earlier attempts computed.
    dev* in = ctx->in_bd.get();
    if (ctx->type == DD_MODE_BCOUNT) {
        ctx->bcount.req.saved_totals = ctx->bcount.counts_text.c_str();
        if (bd_count_init(in, ctx->bcount.req) != 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "bd_count_init [%s] error: %s\n", ctx->in_name.c_str(),
                            bd_last_error(in));
            return DD_ERR_FAIL;
        }
    } else if (ctx->type == DD_MODE_HASH && !ctx->hash_local) {
        ctx->hash.req.saved_state = ctx->hash.state_text.c_str();
        if (bd_hash_init(in, ctx->hash.req) != 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "bd_hash_init [%s] error: %s\n", ctx->in_name.c_str(),
                            bd_last_error(in));
            return DD_ERR_FAIL;
        }
    }
    return 0;
}

// The wipe's pattern writer lives in the output device: set up after every
// opening.
int init_pattern(dd_ctx* ctx) {
    if (ctx->type != DD_MODE_CLEAR) return 0;
    dev* out = ctx->out_bd.get();
    if (bd_pwritex_init(out, ctx->clear.value, ctx->clear.block_len) != 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "bd_pwritex_init [%s] error: %s\n", ctx->out_name.c_str(),
                        bd_last_error(out));
        return DD_ERR_FAIL;
    }
    return 0;
}

// First opening of the input: its size, sector size and the damaged-media
// group length.
int first_input_info(dd_ctx* ctx) {
    dev* in = ctx->in_bd.get();
    if (bd_info(in, &ctx->in_info) < 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "bd_info [%s] error: %s\n", ctx->in_name.c_str(), bd_last_error(in));
        return DD_ERR_FAIL;
    }
    // A directory opens for reading but has no bytes to give: refused
    // before the target is opened (and truncated).
    if (ctx->in_info.info_type == DRV_INFO_DIR) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "open [%s] error: Is a directory\n", ctx->in_name.c_str());
        return DD_ERR_FAIL;
    }
    ctx->in_size_type = static_cast<int32_t>(ctx->in_info.size_type);
    ctx->in_size = ctx->in_info.size;
    ctx->in_sector_size = static_cast<int32_t>(ctx->in_info.sector_size);
    LOGD(DD_TAG, "itype: %d [%s] sector_size=%d info=[%s]\n", static_cast<int>(ctx->in_info.info_type),
         ctx->in_info.type_name, ctx->in_sector_size, ctx->in_info.desc);
    LOGD(DD_TAG, "%s [%s] vol_offset=%lld %lld [%s]\n", ctx->in_name.c_str(), ctx->in_info.size_type_name,
         static_cast<long long>(ctx->in_info.vol_start), static_cast<long long>(ctx->in_info.size),
         ctx->in_info.type_name);
    if (ctx->has(DD_F_BAD_READ)) {
        ctx->bad_read_len = static_cast<int32_t>(
            std::min<int64_t>(int64_t{ctx->bad_skip_sectors} * ctx->in_sector_size, ctx->ibs));
        if (ctx->in_sector_size <= 0 || ctx->ibs % ctx->in_sector_size != 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "ibs=%d ibs must be sector_size (%d) aligned\n",
                            static_cast<int>(ctx->ibs), ctx->in_sector_size);
            return DD_ERR_FAIL;
        }
    }
    return 0;
}

// The same regular file on both sides (by device and inode, whatever the
// names say): a truncating open of the output would empty the input before
// a byte of it is read.
bool same_regular_file(const char* in_path, const char* out_path) {
    if (url_get_type(in_path) != URL_TYPE_FILE || url_get_type(out_path) != URL_TYPE_FILE) return false;
    std::array<char, URL_BUF_SIZE> a{}, b{};
    if (url_get_path(in_path, a) != 0 || url_get_path(out_path, b) != 0) return false;
    struct stat sa {}, sb {};
    if (::stat(a.data(), &sa) != 0 || ::stat(b.data(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A job that writes to a local block device the system is using (mounted,
// swap, under device-mapper or md, or a disk with such a partition) would
// corrupt it under the kernel's feet, and so would one that writes to the
// image file behind a loop device in use, or to a swap file: refused unless
// conv=force. Matched by device number and inode, so any name counts. A
// name opened through a write cache only reads the device.
int check_target_in_use(dd_ctx* ctx) {
    if (ctx->has(DD_F_FORCE) || url_get_type(ctx->out_path) != URL_TYPE_FILE ||
        url_has_query(ctx->out_path, "wcache"))
        return 0;
    std::array<char, URL_BUF_SIZE> path{};
    struct stat st {};
    if (url_get_path(ctx->out_path, path) != 0 || ::stat(path.data(), &st) != 0) return 0;
    std::vector<os_dev_use> uses;
    int rc = 0;
    if (S_ISBLK(st.st_mode))
        rc = os_block_dev_in_use(st.st_rdev, &uses);
    else if (S_ISREG(st.st_mode))
        rc = os_file_in_use({st.st_dev, st.st_ino}, &uses);
    if (rc == 0) return 0;
    if (rc < 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "[%s] is %s and the mount table cannot be read (%s): refusing to write to it "
                        "(conv=force writes anyway)\n",
                        ctx->out_name.c_str(), S_ISBLK(st.st_mode) ? "a block device" : "behind a loop device",
                        os_errno_str(-rc));
        return DD_ERR_FAIL;
    }
    // Mount points are anybody's text: shown with control characters escaped.
    std::string what;
    for (const auto& u : uses) what += (what.empty() ? "" : ", ") + str_escape_ctrl(u.device + " " + u.user);
    dd_colour_print(stderr, DD_COLOUR_ERROR,
                    "[%s] is in use (%s): refusing to write to it (conv=force writes anyway)\n",
                    ctx->out_name.c_str(), what.c_str());
    return DD_ERR_FAIL;
}

// A copy creates its target, and the folders it is to be in.
void make_target_parents(dd_ctx* ctx) {
    if (ctx->type != DD_MODE_COPY || !ctx->opt->out || url_get_type(ctx->out_path) != URL_TYPE_FILE) return;
    std::array<char, URL_BUF_SIZE> path{};
    if (url_get_path(ctx->out_path, path) == 0 && path[0] != '\0') dd_make_parents(path.data(), "of");
}

// The bytes a copy moves when nothing goes wrong: what the input holds past
// skip=, bounded by count=, the last block padded by conv=sync; 0 when
// neither the input's size nor count= tells.
int64_t copy_extent(const dd_ctx* ctx) {
    int64_t n = ctx->in_size > 0 ? std::max<int64_t>(0, ctx->in_size - ctx->skip_bytes) : 0;
    if (ctx->has(DD_F_COUNT)) {
        int64_t budget = 0;
        if (__builtin_mul_overflow(ctx->opt->count, int64_t{ctx->opt->ibs}, &budget)) budget = INT64_MAX;
        n = ctx->in_size > 0 ? std::min(n, budget) : budget;
    }
    const int64_t ibs = ctx->opt->ibs;
    if (ctx->has(DD_F_SYNC) && ibs > 0 && n % ibs != 0 && n <= INT64_MAX - ibs) n += ibs - n % ibs;
    return n;
}

// A compressed image is written from its start, block after block, and
// never in place. A job that would write one anywhere else is refused
// before the target is opened: it creates no file, and an existing image
// stays as it was.
int check_append_only_target(dd_ctx* ctx) {
    if ((ctx->oflags & kOpenImage) == 0) return 0;
    const drv* d = bd_probe_drv(ctx->out_path, ctx->oflags);
    // A streamOptimized VMDK is written in order as well; only a rescue,
    // which writes anywhere, is refused it here.
    if (d == nullptr || !(d->caps.append_only || (ctx->rescue && d->type == BD_TYPE_VMDK2))) return 0;
    const char* what = nullptr;
    const char* instead = nullptr;
    if (ctx->type == DD_MODE_SYNC) {
        what = "sync_mode would rewrite its blocks in place";
        instead = "make a new image with a plain copy, or sync into a raw image";
    } else if (ctx->type == DD_MODE_CLEAR) {
        what = "clear_mode would overwrite its blocks in place";
        instead = "delete the image file, or overwrite its bytes as a plain file with oflag=file";
    } else if (ctx->type == DD_MODE_COPY && ctx->rescue) {
        what = "map= writes its areas in any order and again on later passes";
        instead = "rescue into a raw file or device, then convert it";
    } else if (ctx->type == DD_MODE_COPY && (ctx->seek != 0 || ctx->seek_bytes != 0)) {
        what = "seek= would write it from an offset";
        instead = "leave out seek= (conv=resume continues an unfinished image), or write a raw file with oflag=file";
    } else if (ctx->type == DD_MODE_COPY && ctx->has(DD_F_NOTRUNC) && !ctx->has(DD_F_RESUME)) {
        std::array<char, URL_BUF_SIZE> path{};
        struct stat st {};
        if (url_get_path(ctx->out_path, path) == 0 && ::stat(path.data(), &st) == 0 && st.st_size > 0) {
            what = "conv=notrunc would overwrite its data in place";
            instead = "continue it with conv=resume, or leave out conv=notrunc to write the image afresh";
        }
    }
    if (what == nullptr) return 0;
    dd_colour_print(stderr, DD_COLOUR_ERROR,
                    "[%s] is a compressed image, written only from its start and never in place: %s. Nothing was "
                    "written; %s\n",
                    ctx->out_name.c_str(), what, instead);
    return DD_ERR_FAIL;
}

int first_output(dd_ctx* ctx) {
    if (ctx->has(DD_F_RESUME)) ctx->flags |= DD_F_NOTRUNC;
    if (ctx->type == DD_MODE_COPY && ctx->has_input && !ctx->has(DD_F_NOTRUNC) &&
        same_regular_file(ctx->in_path, ctx->out_path)) {
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "[%s] and [%s] are the same file: truncating the output would destroy the input "
                        "(use conv=notrunc)\n",
                        ctx->in_name.c_str(), ctx->out_name.c_str());
        return DD_ERR_FAIL;
    }
    if (ctx->type == DD_MODE_COPY || ctx->type == DD_MODE_CLEAR || ctx->type == DD_MODE_SYNC) {
        if (int rc = check_target_in_use(ctx)) return rc;
    }
    bool direct = ctx->has(DD_F_ODIRECT);
    if (ctx->type == DD_MODE_CLEAR || ctx->type == DD_MODE_SYNC) {
        // A wipe or a sync overwrites in place; the sync sets the size at
        // its end.
        ctx->flags |= DD_F_NOTRUNC;
        ctx->oflags = kOpenRdwr;
    } else if (ctx->type == DD_MODE_DIFF_HASH || ctx->type == DD_MODE_DIFF_BIN) {
        // A diff never writes to its output.
        ctx->flags |= DD_F_NOTRUNC;
        ctx->oflags = kOpenRead;
        direct = false;
    } else {
        ctx->oflags = ctx->has(DD_F_NOTRUNC) ? kOutNotrunc : kOutTrunc;
    }
    if (direct) ctx->oflags |= kOpenDirect;
    if (ctx->has(DD_F_OIMAGE)) ctx->oflags |= kOpenImage;

    if (ctx->type == DD_MODE_COPY) {
        // Image writers record where their data came from: the size is the
        // copy's extent, the image's whole disk. A value the user gave in
        // the name wins (a sector_size there also sets the window's unit).
        ctx->out_open.image_size = copy_extent(ctx);
        ctx->out_open.sector_size = ctx->in_sector_size;
        ctx->software = std::string("qzdd ") + QZ_VERSION;
        ctx->out_open.software = ctx->software;
    }
    // A seek into an existing file keeps the data before the seek point, as
    // dd does: open without truncating and cut the file at the seek point
    // below.
    if (ctx->seek != 0 && !ctx->has(DD_F_NOTRUNC)) ctx->oflags = (ctx->oflags & ~kOutTrunc) | kOutNotrunc;
    if (int rc = check_append_only_target(ctx)) return rc;

    make_target_parents(ctx);
    vperror e;
    ctx->out_bd.reset(open_side(ctx->out_path, ctx->oflags, ctx->out_open, &e));
    // A resumed copy starts over only on a target that is not there: one
    // that exists but refused to open (a damaged image, an image whose side
    // file belongs to another) is never emptied.
    const bool missing = e.code == QZ_ERR_PATH_NOT_FOUND || e.code == QZ_ERR_FILE_NOT_FOUND;
    if (!ctx->out_bd && ctx->type == DD_MODE_COPY && !ctx->stopping() && (!ctx->has(DD_F_RESUME) || missing)) {
        if (ctx->has(DD_F_RESUME)) ctx->oflags |= kOpenTrunc;
        ctx->out_bd.reset(open_side(ctx->out_path, ctx->oflags, ctx->out_open, &e));
    }
    if (!ctx->out_bd && ctx->stopping()) return DD_ERR_STOPPED;
    if (!ctx->out_bd) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "open [%s] error: %s\n", ctx->out_name.c_str(), vperror_text(&e));
        // A location that asks to be tried again later (a server at its
        // client limit) could not be opened, as it would be as the source.
        return e.code == QZ_ERR_RETRY ? DD_ERR_OPEN : DD_ERR_FAIL;
    }
    dev* out = ctx->out_bd.get();
    if (bd_info(out, &ctx->out_info) < 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "bd_info [%s] error: %s\n", ctx->out_name.c_str(),
                        bd_last_error(out));
        return DD_ERR_FAIL;
    }
    ctx->out_size_type = static_cast<int32_t>(ctx->out_info.size_type);
    ctx->out_size = ctx->out_info.size;
    ctx->out_sector_size = static_cast<int32_t>(ctx->out_info.sector_size);
    if (int rc = init_pattern(ctx)) return rc;
    return 0;
}

// Where a resumed copy continues: the output holds `done` bytes of the job
// already (what lies past the seek point), so both positions move on by
// that much. Without skip and seek that is the output's size on both sides.
int resume_positions(dd_ctx* ctx, int64_t* done) {
    *done = std::max<int64_t>(0, ctx->out_size - ctx->seek_bytes);
    if (__builtin_add_overflow(ctx->skip_bytes, *done, &ctx->in_off) ||
        __builtin_add_overflow(ctx->seek_bytes, *done, &ctx->out_off)) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "conv=resume: offset beyond the largest position\n");
        return DD_ERR_FAIL;
    }
    ctx->resumed_at = ctx->out_off;
    if (ctx->in_off == ctx->in_size && ctx->in_size > 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "file [%s] skip=%lld size=%ldd error: no data to copy\n",
                        ctx->out_name.c_str(), static_cast<long long>(ctx->in_off), static_cast<long>(ctx->in_size));
        return DD_ERR_NOTHING;
    }
    if (ctx->in_off > ctx->in_size && ctx->in_size_type != BLOCK_SIZE_UNLIMITED) {
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "file [%s] skip=%li size=%li error: offset is larger than file size\n",
                        ctx->out_name.c_str(), static_cast<long>(ctx->in_off), static_cast<long>(ctx->in_size));
        return DD_ERR_NOTHING;
    }
    return 0;
}

int64_t ceil_div(int64_t a, int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

// The job's extent: steps to run and bytes to move. A copy's extent is what
// the input holds from its start offset (and count=), never the output's
// size: a target larger than the data is not an unfinished copy, and one
// smaller fills up and fails with "no space". Only a job without input (a
// wipe) takes the output's size.
void count_steps(dd_ctx* ctx, int64_t resumed) {
    ctx->count = -1;
    ctx->total_bytes = -1;
    if (!ctx->has_input) {
        if (ctx->has_output && (ctx->out_size_type == BLOCK_SIZE_FIXED || ctx->type == DD_MODE_CLEAR)) {
            ctx->total_bytes = std::max<int64_t>(0, ctx->out_size - ctx->out_off);
            ctx->count = ceil_div(ctx->total_bytes, ctx->ibs);
        }
    } else if (ctx->in_size != 0 || ctx->diff) {
        // Diffs and syncs always know their length (an empty source included).
        ctx->total_bytes = std::max<int64_t>(0, ctx->in_size - ctx->in_off);
        ctx->count = ceil_div(ctx->total_bytes, ctx->ibs);
        ctx->total_exact = true;
    }
    if (ctx->has(DD_F_COUNT)) {
        // count= bounds the whole job, in blocks of the operands' size (a
        // hash or wipe step spans several); a resumed run has done part of it.
        int64_t budget = 0;
        if (__builtin_mul_overflow(ctx->opt->count, int64_t{ctx->opt->ibs}, &budget)) budget = INT64_MAX;
        budget = std::max<int64_t>(0, budget - resumed);
        const int64_t steps = ceil_div(budget, ctx->ibs);
        ctx->count = ctx->count == -1 ? steps : std::min(ctx->count, steps);
        ctx->total_bytes = ctx->total_bytes == -1 ? budget : std::min(ctx->total_bytes, budget);
    }
    if (ctx->has_input && ctx->total_bytes != -1 && !ctx->diff) {
        if (__builtin_add_overflow(ctx->in_off, ctx->total_bytes, &ctx->in_end)) ctx->in_end = INT64_MAX;
    }
    if (ctx->type == DD_MODE_COPY && ctx->has(DD_F_RESUME)) {
        ctx->off_count = ceil_div(resumed, ctx->ibs);
        if (ctx->count != -1) ctx->all_count = ctx->off_count + ctx->count;
        LOGV(DD_TAG, "all_count=%li off_count=%li\n", static_cast<long>(ctx->all_count),
             static_cast<long>(ctx->off_count));
    }
}

// An input without a size (a pipe, a FIFO, a terminal, standard input
// redirected from a file) may be shared with the commands after this one:
// as with dd, it is left where the job stopped consuming. It moves to the
// start offset now, whatever the job then reads (count=0 reads nothing),
// and each read takes exactly its block from there on.
int position_input(dd_ctx* ctx) {
    dev* in = ctx->in_bd.get();
    if (ctx->in_size != 0 || ctx->diff || !bd_is_file(in) || bd_set_offset(in, ctx->in_off) == 0) return 0;
    if (ctx->stopping()) return DD_ERR_STOPPED;
    if (bd_last_errno(in) == QZ_ERR_EOF) {
        // As dd: a warning, and the job goes on with nothing to read.
        dd_colour_print(stderr, DD_COLOUR_ERROR, "warn: [%s]: cannot skip to offset %lld: %s\n",
                        ctx->in_name.c_str(), static_cast<long long>(ctx->in_off), bd_last_error(in));
        ctx->skip_short = true;
        return 0;
    }
    // Anything else (a pseudo device has no position to take) is left to
    // the reads, which skip on their own and report their failures.
    LOGD(DD_TAG, "position [%s] at %lld: %s\n", ctx->in_name.c_str(), static_cast<long long>(ctx->in_off),
         bd_last_error(in));
    return 0;
}

// The whole disk a block device number belongs to (itself when it is not a
// partition, or when sysfs does not say).
dev_t whole_disk(dev_t rdev) {
    const std::string dir = "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    struct stat st {};
    if (::stat((dir + "/partition").c_str(), &st) != 0) return rdev;
    std::FILE* f = std::fopen((dir + "/../dev").c_str(), "re");
    if (f == nullptr) return rdev;
    unsigned maj = 0, min = 0;
    const bool ok = std::fscanf(f, "%u:%u", &maj, &min) == 2;
    std::fclose(f);
    return ok ? makedev(maj, min) : rdev;
}

// Whether two local names may reach the same storage: one file, one disk
// (a partition and its disk included), a file and the disk its filesystem
// is on, a loop device and its file. What cannot be told counts as may.
bool local_sides_may_overlap(const char* in_path, const char* out_path) {
    std::array<char, URL_BUF_SIZE> a{}, b{};
    struct stat sa {}, sb {};
    if (url_get_path(in_path, a) != 0 || url_get_path(out_path, b) != 0 || ::stat(a.data(), &sa) != 0 ||
        ::stat(b.data(), &sb) != 0)
        return true;
    // A loop device's storage is its file.
    auto backing = [](struct stat& st) {
        if (!S_ISBLK(st.st_mode)) return;
        const std::string link = "/sys/dev/block/" + std::to_string(major(whole_disk(st.st_rdev))) + ":" +
                                 std::to_string(minor(whole_disk(st.st_rdev))) + "/loop/backing_file";
        std::FILE* f = std::fopen(link.c_str(), "re");
        if (f == nullptr) return;
        char name[4096] = {};
        const bool got = std::fgets(name, sizeof name, f) != nullptr;
        std::fclose(f);
        if (!got) return;
        name[std::strcspn(name, "\n")] = '\0';
        struct stat file {};
        if (::stat(name, &file) == 0) st = file;
    };
    backing(sa);
    backing(sb);
    auto disk_of = [](const struct stat& st) { return whole_disk(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev); };
    if (S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (S_ISREG(sa.st_mode) || S_ISBLK(sa.st_mode)) {
        if (S_ISREG(sb.st_mode) || S_ISBLK(sb.st_mode)) return disk_of(sa) == disk_of(sb);
    }
    return true;
}

// A split target's storage is its pieces (NAME.000 on) that exist as the
// job starts; with none of them there, nothing can be told.
bool split_sides_may_overlap(const char* in_path, const char* out_path) {
    std::array<char, URL_BUF_SIZE> base{};
    if (url_get_path(out_path, base) != 0) return true;
    for (int64_t k = 0;; ++k) {
        const std::string piece = bdrv_split_piece_name(base.data(), k);
        if (::access(piece.c_str(), F_OK) != 0) return k == 0;
        if (local_sides_may_overlap(in_path, piece.c_str())) return true;
    }
}

// Whether a target may share the source's storage, so that a write could
// change the source's next block after it was read. Local names are told
// apart by what they are; a target on a network may be a network source
// itself behind another name, so with a network source only local targets
// count as apart.
bool targets_may_share_source(dd_ctx* ctx) {
    const bool network = ctx->in_bd->drv->caps.network;
    auto may_share = [&](dev* out, const char* path, bool split) {
        if (out == nullptr) return false;
        const bool local = out->drv->caps.local_file;
        if (network) return !local;
        if (split) return split_sides_may_overlap(ctx->in_path, path);
        return local && local_sides_may_overlap(ctx->in_path, path);
    };
    if (may_share(ctx->out_bd.get(), ctx->out_path, ctx->opt->split > 0)) return true;
    for (const dd_target& t : ctx->more_out) {
        if (may_share(t.bd.get(), t.path, false)) return true;
    }
    return false;
}

// Reading ahead (dd_read_ahead.h) is for plain copies (a rescue reads in
// its own order), and for hash jobs that digest the data themselves (window
// digests), from a local file or device or over a network, with a size:
// not where a read may fail (a damaged disk would read every bad range
// twice), not while the disk is to rest between stretches, and not where a
// target may share the source's storage.
constexpr int64_t kReadAheadMinBlock = 1 << 20;

void setup_read_ahead(dd_ctx* ctx) {
    ctx->read_ahead.reset();
    dev* in = ctx->in_bd.get();
    const bool copy = ctx->type == DD_MODE_COPY && ctx->out_bd != nullptr;
    const bool digest = ctx->type == DD_MODE_HASH && ctx->hash_local;
    if (!(copy || digest) || ctx->diff || ctx->rescue || in == nullptr) return;
    if (ctx->has(DD_F_NOERROR) || ctx->has(DD_F_BAD_READ) || ctx->cool_down_work_ms != 0) return;
    if (!(in->drv->caps.local_file || in->drv->caps.network) || ctx->in_size <= 0) return;
    // Handing a block between threads costs tens of microseconds: below
    // 1 MiB blocks that is more than the overlap gains (64 KiB blocks
    // copied half as fast again).
    if (ctx->ibs < kReadAheadMinBlock) return;
    if (targets_may_share_source(ctx)) return;
    try {
        ctx->read_ahead = std::make_unique<dd_read_ahead>();
    } catch (const std::bad_alloc&) {
        // Reads one block at a time.
    }
}

// A seek into an existing file cuts it at the seek point, as dd does.
int cut_at_seek(dd_ctx* ctx) {
    if (ctx->has_output && ctx->seek_bytes != 0 && !ctx->has(DD_F_NOTRUNC) &&
        ctx->out_size_type == BLOCK_SIZE_EXTENSIBLE) {
        if (bd_set_size(ctx->out_bd.get(), ctx->seek_bytes) < 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "truncate [%s] error: %s\n", ctx->out_name.c_str(),
                            bd_last_error(ctx->out_bd.get()));
            return DD_ERR_FAIL;
        }
    }
    return 0;
}

// Runs `step` on every further target, swapped into the out_* fields: 0,
// or the first failure's result.
template <typename Fn>
int each_more_target(dd_ctx* ctx, Fn&& step) {
    for (dd_target& t : ctx->more_out) {
        dd_swap_target(ctx, t);
        const int rc = step();
        dd_swap_target(ctx, t);
        if (rc != 0) return rc;
    }
    return 0;
}

// conv=resume continues every target from one offset: they must hold the
// same length, or one of them would get a hole or lose its tail.
int check_resume_lengths(dd_ctx* ctx) {
    if (!ctx->has(DD_F_RESUME)) return 0;
    for (const dd_target& t : ctx->more_out) {
        if (t.size == ctx->out_size) continue;
        dd_colour_print(stderr, DD_COLOUR_ERROR,
                        "conv=resume: [%s] holds %lld bytes and [%s] %lld: targets continued together must hold the "
                        "same length (resume each on its own)\n",
                        ctx->out_name.c_str(), static_cast<long long>(ctx->out_size), t.name.c_str(),
                        static_cast<long long>(t.size));
        return DD_ERR_FAIL;
    }
    return 0;
}

int first_setup(dd_ctx* ctx, int64_t* resumed) {
    int rc = 0;
    if (ctx->has_input && (rc = first_input_info(ctx))) return rc;
    if ((rc = dd_rescue_check_source(ctx))) return rc;
    if (ctx->type == DD_MODE_COPY && (rc = dd_crypt_check_size(ctx->cipher.get(), ctx->in_size))) return rc;
    if (ctx->has_output && (rc = first_output(ctx))) return rc;
    if ((rc = dd_rescue_check_target(ctx))) return rc;
    if ((rc = each_more_target(ctx, [ctx] { return first_output(ctx); }))) return rc;
    if ((rc = check_resume_lengths(ctx))) return rc;

    if ((rc = cut_at_seek(ctx))) return rc;
    if ((rc = each_more_target(ctx, [ctx] { return cut_at_seek(ctx); }))) return rc;
    if (ctx->has_input) ctx->in_off = ctx->skip_bytes;
    if (ctx->has_output) ctx->out_off = ctx->seek_bytes;
    if (ctx->has_input && ctx->has_output && ctx->has(DD_F_RESUME) && (rc = resume_positions(ctx, resumed)))
        return rc;
    LOGV(DD_TAG, "ctx->skip: %li offset=%li\n", static_cast<long>(ctx->skip), static_cast<long>(ctx->in_off));
    LOGV(DD_TAG, "ctx->seek: %li offset=%li\n", static_cast<long>(ctx->seek), static_cast<long>(ctx->out_off));
    if (ctx->cipher && ctx->in_off % 512 != 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "offset=%li crypt must 512 alignment\n", static_cast<long>(ctx->in_off));
        return DD_ERR_FAIL;
    }
    if (ctx->has_input && ctx->in_size != 0 && ctx->in_off > ctx->in_size && !ctx->has(DD_F_RESUME))
        dd_colour_print(stderr, DD_COLOUR_ERROR, "warn: [%s]: skip=%lld bytes is past the end of the input (%lld bytes)\n",
                        ctx->in_name.c_str(), static_cast<long long>(ctx->in_off), static_cast<long long>(ctx->in_size));
    if (ctx->has_input && (rc = position_input(ctx))) return rc;
    setup_read_ahead(ctx);
    return 0;
}

// Why blocks cannot pass through compressed for this copy, or null when
// they may: every block must be moved whole and unchanged, from a block
// boundary on both sides.
const char* pack_obstacle(dd_ctx* ctx) {
    if (ctx->disable_pack_transport) return "disable_pack_transport=1";
    if (ctx->rescue) return "map= reads sector by sector";
    // The digest the user asked for is of the plain data: the blocks have
    // to be decompressed for it.
    if (ctx->has(DD_F_STATUS_MD5) || ctx->has(DD_F_STATUS_SHA1)) return "status=md5/sha1 needs the plain data";
    if (ctx->cipher) return "QZ_CRYPT_NAME enciphers the plain data";
    if (ctx->verify) return "conv=verify digests the plain data";
    if (!ctx->more_out.empty()) return "several targets";
    if (ctx->opt->hash_window > 0) return "hash_window= digests the plain data";
    if (ctx->has(DD_F_SYNC)) return "conv=sync pads plain blocks";
    if (ctx->has(DD_F_COUNT)) return "count= counts blocks of bs";
    if (ctx->ibs != ctx->obs) return "ibs and obs differ";
    return nullptr;
}

// Asks the pair whether compressed blocks can pass and, when they can,
// switches the copy to blocks of their length. False only on a failure
// (printed); pack_on tells whether pass-through is on.
bool pass_through_on(dd_ctx* ctx) {
    dev* in = ctx->in_bd.get();
    dev* out = ctx->out_bd.get();
    bd_pack_mode m{0, ctx->in_sector_size, ctx->obs};
    if (bd_set_best_pack_mode(in, out, &m) != 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "pack mode [%s] -> [%s] error: %s\n", ctx->in_name.c_str(),
                        ctx->out_name.c_str(), bd_last_error(out));
        return false;
    }
    const int64_t bl = m.block_len;
    if (m.enabled && bl > 0 && bl <= INT32_MAX / 2 && ctx->in_off % bl == 0 && ctx->out_off % bl == 0) {
        ctx->ibuf_mem = aligned_buf(static_cast<size_t>(2 * bl));
        if (ctx->ibuf_mem.empty()) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "malloc [%u] fail\n", static_cast<unsigned>(2 * bl));
            return false;
        }
        ctx->ibuf = ctx->obuf = ctx->ibuf_mem.data();
        ctx->ibs = ctx->obs = bl;
        ctx->pack_on = true;
        LOGI(DD_TAG, "pass-through of compressed blocks on: block length %lld\n", static_cast<long long>(bl));
        return true;
    }
    bd_clear_pack_mode(in, out);
    return true;
}

// A compressed target takes writes of exactly its block length, only the
// last one shorter (that one ends the image). A new image gets the copy's
// obs as its block length; an existing one keeps its own, and the copy
// re-blocks its output to it. A source that may return short blocks (a
// pipe) is re-blocked as well.
int fit_compressed_target(dd_ctx* ctx, pack_info ti) {
    dev* out = ctx->out_bd.get();
    if (ti.settable) {
        ti.block_len = ctx->obs;
        ti.sector_size = ctx->in_sector_size;
        if (bd_set_pack_info(out, ti) != 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "image [%s] block length %lld error: %s\n", ctx->out_name.c_str(),
                            static_cast<long long>(ctx->obs), bd_last_error(out));
            return DD_ERR_FAIL;
        }
    }
    if (ti.block_len <= 0 || ti.block_len > INT32_MAX) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "image [%s] has no usable block length (%lld)\n",
                        ctx->out_name.c_str(), static_cast<long long>(ti.block_len));
        return DD_ERR_FAIL;
    }
    if (ti.block_len != ctx->obs) {
        LOGI(DD_TAG, "[%s] holds blocks of %lld bytes: obs=%lld becomes %lld\n", ctx->out_name.c_str(),
             static_cast<long long>(ti.block_len), static_cast<long long>(ctx->obs),
             static_cast<long long>(ti.block_len));
        ctx->obs = ti.block_len;
    }
    const bool short_reads = ctx->in_size_type == BLOCK_SIZE_UNLIMITED;
    if (ctx->ibs == ctx->obs && !short_reads) return 0;
    if (ctx->obuf_mem.size() != static_cast<size_t>(ctx->obs)) {
        ctx->obuf_mem = aligned_buf(static_cast<size_t>(ctx->obs));
        if (ctx->obuf_mem.empty()) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "malloc [%u] fail\n", static_cast<unsigned>(ctx->obs));
            return DD_ERR_FAIL;
        }
    }
    ctx->obuf = ctx->obuf_mem.data();
    ctx->obuf_fill = 0;
    ctx->flags |= DD_F_OBUF;
    return 0;
}

int reopen_output(dd_ctx* ctx) {
    LOGD(DD_TAG, "i_offset=%li\n", static_cast<long>(ctx->in_off));
    ctx->oflags &= ~kOpenTrunc;
    vperror e;
    ctx->out_bd.reset(open_side(ctx->out_path, ctx->oflags, ctx->out_open, &e));
    if (!ctx->out_bd && ctx->stopping()) return DD_ERR_STOPPED;
    if (!ctx->out_bd) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "open [%s] error: %s\n", ctx->out_name.c_str(), vperror_text(&e));
        return DD_ERR_OPEN;
    }
    if (int rc = init_pattern(ctx)) return rc;
    LOGD(DD_TAG, "o_offset=%li\n", static_cast<long>(ctx->out_off));
    return 0;
}

}  // namespace

void dd_make_parents(const char* path, const char* operand, bool raw) {
    std::vector<std::string> created;
    // A folder that cannot be made is the open's to report.
    (void)os_file_make_parents(path, raw ? uint32_t{OS_FILE_RAW_PATH} : 0u, created);
    for (const std::string& dir : created)
        dd_colour_print(stderr, DD_COLOUR_ERROR, "warn: %s=: created the missing folder [%s]\n", operand,
                        str_escape_ctrl(dir).c_str());
}

int dd_init_in_out(dd_ctx* ctx) {
    int rc;
    if (ctx->has_input) {
        if ((rc = open_input(ctx))) return rc;
    } else {
        ctx->in_size_type = BLOCK_SIZE_UNLIMITED;
    }
    int64_t resumed = 0;
    if (!ctx->initialized) {
        if ((rc = first_setup(ctx, &resumed))) return rc;
    } else if (ctx->has_output) {
        if ((rc = reopen_output(ctx))) return rc;
        if ((rc = each_more_target(ctx, [ctx] { return reopen_output(ctx); }))) return rc;
    }
    auto take_size = [ctx]() -> int {
        int64_t size = bd_size(ctx->out_bd.get());
        if (size < 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "size [%s] error: %s\n", ctx->out_name.c_str(),
                            bd_last_error(ctx->out_bd.get()));
            return DD_ERR_FAIL;
        }
        ctx->out_size = size;
        return 0;
    };
    if (ctx->has_output) {
        if ((rc = take_size())) return rc;
        if ((rc = each_more_target(ctx, take_size))) return rc;
    }
    if ((rc = dd_pack_mode(ctx))) return rc;
    if ((rc = dd_diff_prepare(ctx))) return rc;
    if (!ctx->initialized) {
        dd_print_desc(ctx);
        if (ctx->diff && (rc = dd_diff_first_open(ctx))) return rc;
        count_steps(ctx, resumed);
        if (ctx->has(DD_F_RESUME) && resumed > 0 && ctx->count == 0) {
            // count= was reached by the runs before.
            dd_colour_print(stderr, DD_COLOUR_ERROR, "file [%s] skip=%lld size=%ldd error: no data to copy\n",
                            ctx->out_name.c_str(), static_cast<long long>(ctx->in_off),
                            static_cast<long>(ctx->in_size));
            return DD_ERR_NOTHING;
        }
        ctx->initialized = 1;
    }
    return 0;
}

int dd_pack_mode(dd_ctx* ctx) {
    if (ctx->type != DD_MODE_COPY || !ctx->has_input || !ctx->has_output) return 0;
    dev* in = ctx->in_bd.get();
    dev* out = ctx->out_bd.get();
    if (ctx->pack_decided) {
        if (!ctx->out_whole_blocks && !ctx->pack_on) return 0;
        // A reopened pair needs its flags again. Should the devices no
        // longer agree, the copy goes on decompressing and recompressing
        // with the same block size.
        if (ctx->pack_on) {
            bd_pack_mode m{0, ctx->in_sector_size, ctx->obs};
            if (bd_set_best_pack_mode(in, out, &m) == 0 && m.enabled && m.block_len == ctx->ibs) return 0;
            bd_clear_pack_mode(in, out);
        }
        if (!ctx->out_whole_blocks) return 0;
        // An image the attempts before left empty is new again and needs
        // its block length once more; one with data has it already.
        pack_info ti;
        if (bd_get_pack_info(out, &ti) != 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "image [%s] error: %s\n", ctx->out_name.c_str(),
                            bd_last_error(out));
            return DD_ERR_FAIL;
        }
        if (!ti.settable) return 0;
        ti.block_len = ctx->obs;
        ti.sector_size = ctx->in_sector_size;
        if (bd_set_pack_info(out, ti) != 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "image [%s] block length %lld error: %s\n", ctx->out_name.c_str(),
                            static_cast<long long>(ctx->obs), bd_last_error(out));
            return DD_ERR_FAIL;
        }
        return 0;
    }
    ctx->pack_decided = true;
    // Only images of compressed blocks have a block length to agree on; any
    // other target is not asked (a driver logs codes it does not serve), and
    // may still take compressed blocks from a compressed source (a remote
    // file whose transfers are compressed anyway).
    pack_info ti;
    const vperror kept = out->err;
    if (!out->drv->caps.compressed || bd_get_pack_info(out, &ti) != 0) {
        out->err = kept;
        if (out->drv->bdrv_writez == nullptr || in->drv->bdrv_readz == nullptr || pack_obstacle(ctx) != nullptr)
            return 0;
        return pass_through_on(ctx) ? 0 : DD_ERR_FAIL;
    }
    ctx->out_whole_blocks = true;
    if (const char* why = pack_obstacle(ctx)) {
        LOGI(DD_TAG, "pass-through of compressed blocks off: %s\n", why);
    } else {
        if (!pass_through_on(ctx)) return DD_ERR_FAIL;
        if (ctx->pack_on) return 0;
    }
    if (bd_get_pack_info(out, &ti) != 0) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "image [%s] error: %s\n", ctx->out_name.c_str(), bd_last_error(out));
        return DD_ERR_FAIL;
    }
    return fit_compressed_target(ctx, ti);
}

int dd_close_sides(dd_ctx* ctx) {
    int rc = 0;
    if (ctx->read_ahead) ctx->read_ahead->cancel();
    if (ctx->in_bd) {
        const int in_rc = bd_close(ctx->in_bd.release());
        if (in_rc == QZ_ERR_BAD_DATA)
            rc = DD_ERR_READ;
        else if (in_rc < 0)
            dd_colour_print(stderr, DD_COLOUR_ERROR, "close file %s error\n", ctx->in_name.c_str());
    }
    if (ctx->out_bd) {
        LOGD(DD_TAG, "Closing file for writing, please wait...\n");
        if (bd_close(ctx->out_bd.release()) < 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "close file %s error\n", ctx->out_name.c_str());
            rc = -1;  // lost output outweighs a doubtful input
        }
    }
    // Every further target is closed too, whichever failed.
    for (dd_target& t : ctx->more_out) {
        if (t.bd && bd_close(t.bd.release()) < 0) {
            dd_colour_print(stderr, DD_COLOUR_ERROR, "close file %s error\n", t.name.c_str());
            rc = -1;
        }
    }
    return rc;
}

void dd_swap_target(dd_ctx* ctx, dd_target& t) {
    std::swap(ctx->out_path, t.path);
    std::swap(ctx->out_name, t.name);
    std::swap(ctx->out_kind, t.kind);
    std::swap(ctx->out_bd, t.bd);
    std::swap(ctx->out_info, t.info);
    std::swap(ctx->out_size, t.size);
    std::swap(ctx->out_size_type, t.size_type);
    std::swap(ctx->out_sector_size, t.sector_size);
    std::swap(ctx->verify_text, t.verify_text);
}
