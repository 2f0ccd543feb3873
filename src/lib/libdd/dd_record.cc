// log=FILE: the acquisition record. One plain-text record per job, appended
// to FILE (never truncated, so one file can hold a whole case's jobs), and
// written whatever the job's end: a failed acquisition needs its record
// most. Lines are "KEY: VALUE"; a record starts with "qzdd acquisition
// record" and ends with an empty line:
//
//   qzdd acquisition record
//   command: qzdd if=/dev/sdb of=disk.raw status=md5 log=case.log
//   version: 1.7.7.0
//   host: lab-2
//   user: examiner
//   start: 2026-12-18T02:50:01Z        (UTC, ISO 8601)
//   job: copy
//   source: /dev/sdb
//   source type: block device            (file, block device, image, stream, url, unknown)
//   source device: sdb
//   source model: ...                    (block devices; "unknown" when sysfs has none)
//   source serial: ...
//   source size: 4096000000 bytes
//   source logical sector size: 512
//   source physical sector size: 4096
//   source backing file: /srv/img.raw     (loop devices)
//   source format: ewf                    (images: the driver that read it)
//   source driver: ...                    (the block-layer driver; "unknown" when not opened)
//   source case values: unknown           (images)
//   target: disk.raw
//   target size: 4096000000 bytes
//   target bytes written: 4096000000
//   MD5: ...
//   windows: case.md5.windows (48 lines)
//   bad sectors: 8 (4096 bytes)
//   bad range: 4096-8192 (sectors 8-15)
//   end: 2026-12-18T03:40:11Z
//   exit status: 0 (success)
//
// Every value that cannot be learnt reads "unknown"; values read from the
// system are cut at the first line break and keep printable characters
// only, so a device's odd answer cannot forge a line.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "libdd/dd_ctx.h"
#include "libdd/dd_format.h"
#include "libpal/comm/version.h"
#include "libpal/hash/hash_algo.h"

namespace {

std::string clean(std::string_view v) {
    std::string s;
    for (char c : v) {
        if (c == '\n' || c == '\r' || c == '\0') break;
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) s += c;
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    const auto first = s.find_first_not_of(' ');
    s = first == std::string::npos ? "" : s.substr(first);
    return s.empty() ? "unknown" : s;
}

std::string read_sys(const std::filesystem::path& p) {
    std::ifstream f(p);
    if (!f) return "unknown";
    std::string line;
    std::getline(f, line);
    return clean(line);
}

std::string iso_utc(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    char buf[32];
    if (gmtime_r(&secs, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "unknown";
    return buf;
}

std::string host_name() {
    std::array<char, 256> buf{};
    if (gethostname(buf.data(), buf.size() - 1) != 0) return "unknown";
    return clean(buf.data());
}

std::string user_name() {
    const uid_t uid = geteuid();
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    std::string name = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found ? clean(pw.pw_name)
                                                                                          : "uid " + std::to_string(uid);
    // Acquisitions run as root through sudo: the person is worth naming.
    if (const char* by = std::getenv("SUDO_USER"); by && *by) name += " (sudo by " + clean(by) + ")";
    return name;
}

// The local path a name opens, or "" (a scheme, a saved session, stdin).
std::string local_path(const std::optional<std::string>& given, int kind) {
    if (!given || kind != URL_TYPE_FILE) return "";
    std::array<char, URL_BUF_SIZE> path{};
    if (url_get_path(*given, path) != 0) return "";
    return path.data();
}

// A block device's identity from sysfs; a partition's model, serial and
// sector sizes are its disk's.
void block_identity(std::string& r, dev_t rdev) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path node = fs::canonical(
        "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)), ec);
    if (ec) {
        r += "source device: unknown\n";
        return;
    }
    fs::path disk = node;
    if (fs::exists(node / "partition")) disk = node.parent_path();
    r += "source device: " + clean(node.filename().string()) + "\n";
    if (disk != node) r += "source disk: " + clean(disk.filename().string()) + "\n";
    std::string serial = read_sys(disk / "device" / "serial");
    if (serial == "unknown") serial = read_sys(disk / "serial");
    r += "source model: " + read_sys(disk / "device" / "model") + "\n";
    r += "source serial: " + serial + "\n";
    const std::string sectors = read_sys(node / "size");
    char* end = nullptr;
    const long long n = std::strtoll(sectors.c_str(), &end, 10);
    r += "source size: " + (end && *end == '\0' && n >= 0 ? std::to_string(n * 512) + " bytes" : "unknown") + "\n";
    r += "source logical sector size: " + read_sys(disk / "queue" / "logical_block_size") + "\n";
    r += "source physical sector size: " + read_sys(disk / "queue" / "physical_block_size") + "\n";
    if (fs::exists(disk / "loop")) r += "source backing file: " + read_sys(disk / "loop" / "backing_file") + "\n";
}

void source_identity(std::string& r, dd_ctx* ctx) {
    r += "source: " + (ctx->opt->in ? ctx->in_name : std::string("standard input")) + "\n";
    const std::string path = local_path(ctx->opt->in, ctx->in_kind);
    const bool opened = ctx->in_info.type_name[0] != '\0';
    const std::string driver = opened ? clean(ctx->in_info.type_name) : "unknown";
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        r += "source type: block device\n";
        block_identity(r, st.st_rdev);
    } else {
        const bool image = opened && driver != "file" && driver != "dev" && driver != "bdev" && driver != "disk";
        const bool exists = !path.empty() && ::stat(path.c_str(), &st) == 0;
        const char* type = !ctx->opt->in         ? "stream"
                           : path.empty()         ? "url"
                           : image                ? "image"
                           : !exists              ? "unknown"
                           : S_ISREG(st.st_mode) ? "file"
                                                  : "stream";
        r += std::string("source type: ") + type + "\n";
        if (exists && S_ISREG(st.st_mode) && (!opened || st.st_size != ctx->in_size))
            r += "source file size: " + std::to_string(st.st_size) + " bytes\n";
        r += "source size: " + (opened && ctx->in_size > 0 ? std::to_string(ctx->in_size) + " bytes" : "unknown") +
             "\n";
        r += "source sector size: " +
             (opened && ctx->in_sector_size > 0 ? std::to_string(ctx->in_sector_size) : "unknown") + "\n";
        if (image) {
            r += "source format: " + driver + "\n";
            // The image drivers keep the case header values to themselves.
            r += "source case values: unknown\n";
        }
    }
    r += "source driver: " + driver + "\n";
    if (opened && ctx->in_info.desc[0] != '\0') r += "source description: " + clean(ctx->in_info.desc) + "\n";
    // A partition (vol_idx=) or a window of the named object.
    if (opened && ctx->in_info.vol_start != 0)
        r += "source volume: bytes " + std::to_string(ctx->in_info.vol_start) + "-" +
             std::to_string(ctx->in_info.vol_start + ctx->in_size) + " of the named object\n";
    if (ctx->skip_bytes > 0) r += "source start offset: " + std::to_string(ctx->skip_bytes) + "\n";
}

void target_identity(std::string& r, dd_ctx* ctx, const std::optional<std::string>& given, int64_t written) {
    r += "target: " + (given ? ctx->out_name : std::string("standard output")) + "\n";
    const std::string path = local_path(given, ctx->out_kind);
    struct stat st {};
    int64_t size = -1;
    if (ctx->opt->split > 0 && !path.empty()) {
        // The pieces as split= wrote them, without a gap from NAME.000 on.
        int64_t pieces = 0;
        size = 0;
        for (char ext[24]; std::snprintf(ext, sizeof ext, ".%03lld", static_cast<long long>(pieces)),
                           ::stat((path + ext).c_str(), &st) == 0;
             ++pieces)
            size += st.st_size;
        r += "target pieces: " + std::to_string(pieces) + " of " + std::to_string(ctx->opt->split) + " bytes (" +
             path + ".000 on)\n";
    } else if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) size = st.st_size;
        if (S_ISBLK(st.st_mode)) size = ctx->out_size;
    } else if (ctx->out_bd) {
        size = ctx->out_size;
    }
    r += "target size: " + (size >= 0 ? std::to_string(size) + " bytes" : std::string("unknown")) + "\n";
    if (ctx->seek_bytes > 0) r += "target start offset: " + std::to_string(ctx->seek_bytes) + "\n";
    if (ctx->resumed_at >= 0) r += "target resumed at: " + std::to_string(ctx->resumed_at) + "\n";
    r += "target bytes written: " + std::to_string(written) + "\n";
}

void targets(std::string& r, dd_ctx* ctx) {
    if (!ctx->has_output || ctx->type != DD_MODE_COPY) return;
    target_identity(r, ctx, ctx->opt->out, ctx->bytes_done.load());
    for (std::size_t i = 0; i < ctx->more_out.size(); ++i) {
        dd_target& t = ctx->more_out[i];
        dd_swap_target(ctx, t);
        target_identity(r, ctx, ctx->opt->more_out[i], t.written);
        dd_swap_target(ctx, t);
    }
}

void digests(std::string& r, dd_ctx* ctx) {
    const uint32_t asked = dd_run_algos(ctx);
    bool any = false;
    for (const auto& [bit, text] : ctx->copy_digests) {
        r += std::string(hash_algo_find(bit)->label) + ": " + text + "\n";
        any = true;
    }
    for (const auto& [bit, digest] : ctx->hash.digests) {
        r += std::string(hash_algo_find(bit)->label) + ": " + digest_hex(digest) + "\n";
        any = true;
    }
    if (asked != 0 && !any) r += "digests: none (the job did not complete)\n";
    if (ctx->window) {
        const std::string where = ctx->opt->hash_log ? *ctx->opt->hash_log + ".windows" : "standard output";
        r += "windows: " + where + " (" + std::to_string(ctx->window->lines().size()) + " lines of " +
             std::to_string(ctx->opt->hash_window) + " bytes)\n";
    }
    if (ctx->opt->hash_log) r += "hash log: " + *ctx->opt->hash_log + "\n";
}

void bad_sectors(std::string& r, dd_ctx* ctx) {
    if (ctx->type != DD_MODE_COPY && !ctx->hash_local) return;
    const int64_t sector = ctx->in_sector_size > 0 ? ctx->in_sector_size : 512;
    int64_t sectors = 0;
    std::string ranges;
    for (const auto& [off, len] : ctx->bad_ranges) {
        const int64_t first = off / sector, last = (off + len - 1) / sector;
        sectors += last - first + 1;
        ranges += "bad range: " + std::to_string(off) + "-" + std::to_string(off + len) + " (sectors " +
                  std::to_string(first) + "-" + std::to_string(last) + ")\n";
    }
    r += "bad sectors: " + std::to_string(sectors) + " (" + std::to_string(ctx->bad_bytes.load()) + " bytes, " +
         std::to_string(sector) + "-byte sectors)\n" + ranges;
}

}  // namespace

int dd_record_open(dd_ctx* ctx) {
    ctx->record_start = std::chrono::system_clock::now();
    if (!ctx->opt->log) return 0;
    const std::string& file = *ctx->opt->log;
    dd_make_parents(file.c_str(), "log", true);
    // Opened (and created) before anything is read: a record that cannot be
    // kept is found out before hours of acquisition, not after.
    ctx->record.reset(std::fopen(file.c_str(), "a"));
    if (!ctx->record) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "log [%s] error: cannot open the file for appending\n", file.c_str());
        return 1;
    }
    return 0;
}

const char* dd_exit_meaning(int result) {
    switch (result) {
        case DD_OK: return "success";
        case DD_ERR_FAIL: return "failed: set-up, a missing source or target, or a failure retrying cannot mend";
        case DD_ERR_OPEN: return "the source or target could not be opened as named";
        case DD_ERR_READ: return "read failure";
        case DD_ERR_WRITE: return "write failure";
        case DD_ERR_VERIFY: return "the target read back differs from the data written";
        case DD_ERR_FILLED: return "completed, unreadable input filled";
        case DD_ERR_NOTHING: return "nothing to do";
        case DD_ERR_STOPPED: return "stopped by a signal";
        default: return "failed";
    }
}

int dd_record_write(dd_ctx* ctx, int result) {
    if (!ctx->record) return 0;
    const int status = -result;
    const char* meaning = dd_exit_meaning(result);
    std::string r = "qzdd acquisition record\n";
    r += "command: " + clean(ctx->opt->command_line) + "\n";
    r += std::string("version: ") + QZ_VERSION + "\n";
    r += "host: " + host_name() + "\n";
    r += "user: " + user_name() + "\n";
    r += "start: " + iso_utc(ctx->record_start) + "\n";
    r += std::string("job: ") + dd_job_kind(ctx->type) + "\n";
    if (ctx->has_input) source_identity(r, ctx);
    targets(r, ctx);
    digests(r, ctx);
    bad_sectors(r, ctx);
    if (!ctx->verify_text.empty()) r += "verify: " + clean(ctx->verify_text) + "\n";
    r += "end: " + iso_utc(std::chrono::system_clock::now()) + "\n";
    r += "exit status: " + std::to_string(status) + " (" + meaning + ")\n\n";
    std::FILE* f = ctx->record.release();
    bool ok = std::fwrite(r.data(), 1, r.size(), f) == r.size();
    ok = std::fflush(f) == 0 && ok;
    ok = ::fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        dd_colour_print(stderr, DD_COLOUR_ERROR, "log [%s] error: cannot write the record\n", ctx->opt->log->c_str());
        return DD_ERR_FAIL;
    }
    return 0;
}
