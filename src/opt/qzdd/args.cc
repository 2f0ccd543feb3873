/*
 * Fills a dd_opt record from key=value operands, then lets the caller screen the names in it and
 * blank the secrets in the argument memory. dd_parse_args splits an operand at its first "=",
 * looks the key up in kOperands and runs the function stored there on the record; a false from
 * that function becomes the usage text and args_result::usage. The record is what the steps share:
 * dd_check_names reads the names from it, not from the arguments. dd_scrub_args has to run after
 * parsing, because it overwrites the very bytes the values are copied from. Operands take effect
 * in the order given, so a mode operand also resets tuning fields that an earlier operand has set.
 */
#include "args.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/comm/version.h"
#include "libpal/hash/hash_algo.h"
#include "libpal/string/strparse.h"
#include "libpal/string/url.h"
#include "libqzcli/qz_conf.h"
#include "liblog/log2.h"

namespace {

constexpr const char* kTag = "qzdd";

// The two maxima are documented only; the parser does not enforce them.
constexpr int kMaxBsCount = 4096;
constexpr int kMaxDiffCount = 8192;

// This is a printf format, not plain text: dd_print_usage fills it with the version, the build
// date, kMaxBsCount and kMaxDiffCount, in that order. A new placeholder, or moving the bs_count
// line below the diff_max_count line, needs the same change in that call, and a literal percent
// sign has to be doubled.
constexpr const char* kUsage =
    "qzdd v%s (%s) [little] - convert and copy a file [static]\n"
    "Byte-exact copies of disks, images and remote files; the manual: man qzdd\n"
    "\n"
    "usage: qzdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
    "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
    "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
    "status=[noxfer|none|md5|sha1|progress|json] retry_open=NUM level=[LEVEL]\n"
    "\tbs=BYTES    read and write BYTES bytes at a time\n"
    "\tibs=N       Read N bytes at a time\n"
    "\tobs=N       Write N bytes at a time\n"
    "\tmbs=N       compare N bytes at a time (diff_mode, sync_mode)\n"
    "\tcount=N     copy only N input blocks\n"
    "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
    "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
    "\toffset=N    skip and seek N bytes (N blocks with conv=off_blocks)\n"
    "\tif=FILE     read from FILE instead of stdin\n"
    "\tof=FILE     write to FILE instead of stdout (given again: one more target)\n"
    "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,...]\n"
    "\tconv=notrunc   Don't truncate output file\n"
    "\tconv=noerror   Stop at the first read error, without retries\n"
    "\tconv=bad_read  Re-read a failed block by sector groups, fill only bad groups\n"
    "\tconv=sync      Pad blocks with zeros\n"
    "\tconv=fsync     Physically write data out before finishing\n"
    "\tconv=swab      Accepted for dd compatibility; bytes are not swapped\n"
    "\tconv=resume    Continue writing at the end of the output file\n"
    "\tconv=off_blocks offset=N is in BLOCKS\n"
    "\tconv=verify    Read the written range back and compare it with what was written\n"
    "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
    "\tconv=cal_force_local [hash bcount] force local calculation\n"
    "\tconv=force     Write to a block device even when it is mounted, swap or in use\n"
    "\tiflag=skip_bytes skip=N is in bytes\n"
    "\toflag=seek_bytes seek=N is in bytes\n"
    "\tiflag=direct   use direct I/O for data\n"
    "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
    "\tiflag=vss   use windows shadow copy file\n"
    "\tretry_timeout_minutes=NUM  Reopen and retry for up to NUM minutes\n"
    "\tretry_delay_seconds=NUM  Wait NUM seconds between retries\n"
    "\tbad_fill_str=STR Pattern written for damaged source sectors\n"
    "\tbad_skip_sectors=NUM Sectors per re-read group of conv=bad_read\n"
    "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
    "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
    "\tdisable_pack_transport=[1|0] disable pack transport\n"
    "\tcool_down=[N-N] work N minutes, then rest N minutes, to cool the device\n"
    "\tbs_count=[1-%d] The number of blocks computed in each step\n"
    "\tclear_mode=[00-100] fill with the byte 00-ff (hex), 100 with random data\n"
    "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
    "\tbcount_mode=[u8] Calculate the distribution of data\n"
    "\tdiff_mode=[byte|bs|bin] Compare mode\n"
    "\tdiff_max_count=[1-%d] Record the maximum number of different positions\n"
    "\tsync_mode=[auto] Synchronize file data\n"
    "\tstatus=noxfer  Suppress rate output\n"
    "\tstatus=none    No header, progress or summary: only results and errors\n"
    "\tstatus=md5     output MD5 value of copy data\n"
    "\tstatus=sha1    output SHA-1 value of copy data\n"
    "\tstatus=progress Show the progress line (the default)\n"
    "\tstatus=json    Progress and summary as JSON lines on stderr\n"
    "\thash_log=FILE  Also write the digests to FILE for md5sum -c (FILE.sha1 ... for others)\n"
    "\tmap=FILE       Rescue in passes, keeping a GNU ddrescue mapfile in FILE (resumes from it)\n"
    "\tmap_interval=SECONDS Save the map at least this often (default 30)\n"
    "\tretry_passes=N Read the bad sectors again N times after scraping (default 0)\n"
    "\thash_window=SIZE Also a digest of every SIZE bytes of input (to FILE.windows with hash_log=)\n"
    "\tlog=FILE       Append an acquisition record (source, targets, digests, errors) to FILE\n"
    "\tsplit=SIZE     Write the target as pieces NAME.000, NAME.001, ... of SIZE bytes\n"
    "\tproxy=NAME     proxy NAME of qz_proxy.ini\n"
    "\tproxy_url=URL  proxy as a URL [http|socks4|socks5]\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, noti, warn, err]\n"
    "\n"
    "\n"
    "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n"
    "\n"
    ;

// Flag lists: the n-th name is bit `shift + n`.
constexpr std::array<std::string_view, 12> kConv = {
    "notrunc", "sync", "noerror", "fsync", "swab", "resume", "bad_read", "off_blocks", "cal_one_task", "cal_force_local",
    "force",
    "verify",
};
// Position decides the bit, with shift 16 at the call: "direct" is item 1 and gives bit 17. The
// four names take bits 16 to 19 and oflag starts at 20, so a fifth name would land on the bit of
// "seek_bytes". New names go at the end of a list, since one put in the middle moves the bits of
// those after it.
constexpr std::array<std::string_view, 4> kIflag = {"skip_bytes", "direct", "file", "vss"};
// Used with shift 20, so these names take bits 20 to 22, and one more fits before the status bits
// start at 24.
constexpr std::array<std::string_view, 3> kOflag = {"seek_bytes", "direct", "file"};
// Used with shift 24, giving bits 24 to 27; "md5" is bit 26. The words "progress" and "json" are
// absent on purpose, because apply_status takes them out before the list is looked up.
constexpr std::array<std::string_view, 4> kStatus = {"none", "noxfer", "md5", "sha1"};

// Splits at commas, skipping empty items.
template <typename Fn>
void for_each_item(std::string_view list, Fn&& fn) {
    // For "a,,b" the items are "a" and "b". A trailing comma leaves an empty rest, which ends the
    // loop, and an empty list calls fn not even once, so an operand such as "conv=" is accepted
    // and changes nothing.
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        if (!item.empty()) fn(item);
        // With no comma left, the item was the whole rest. Going on would compute npos + 1, which
        // wraps to 0, and the loop would see the same item again without end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// Adds the bits of a flag list; an unknown item is a crit record, which ends
// the process. Returns whether "file" was among the items.
template <std::size_t N>
bool apply_flag_list(std::string_view value, const std::array<std::string_view, N>& names, int shift,
                     const char* operand, uint32_t& flags) {
    // Reported separately from the bits because iflag and oflag need it for a second step: "file"
    // also has to clear the image flag of its side.
    bool saw_file = false;
    for_each_item(value, [&](std::string_view item) {
        auto it = std::find(names.begin(), names.end(), item);
        if (it == names.end()) {
            std::string text(item);
            LOGC(kTag, "error: invalid arg [%s] in [%s]\n", text.c_str(), operand);
            // Leaves the item before a bit is computed from it. An unknown name has the position
            // one past the list, which for oflag would be 20 + 3 and set bit 23.
            return;
        }
        flags |= 1u << (shift + static_cast<int>(it - names.begin()));
        if (item == "file") saw_file = true;
    });
    return saw_file;
}

// status= takes the flag names, plus "progress" (GNU dd's word for the
// progress line, which is shown anyway) and "json" (a field of its own).
void apply_status(std::string_view value, dd_opt& o) {
    // Rebuilds the list without the two words that have no bit. "json,md5" sets status_json and
    // leaves "md5", which apply_flag_list turns into bit 26; "json" alone leaves an empty list and
    // no bit changes.
    std::string flags;
    for_each_item(value, [&](std::string_view item) {
        if (item == "json") o.status_json = true;
        if (item == "json" || item == "progress") return;
        flags.append(flags.empty() ? "" : ",").append(item);
    });
    apply_flag_list(flags, kStatus, 24, "status", o.flags);
}

// A value that is not a number of the operand's kind is refused, never read
// as 0: the crit record ends the process with status 1 before anything is
// opened. `max` names the limit (in the operand's base) when the number
// itself was well formed.
bool invalid_number(std::string_view operand, const std::string& v, std::optional<uint64_t> max = std::nullopt,
                    int base = 10) {
    // The key is a view without a guaranteed NUL at its end, so it is copied into a string before
    // it goes to a %s.
    const std::string key(operand);
    if (max)
        LOGC(kTag, base == 16 ? "error: invalid number [%s] in [%s] (at most %llx)\n"
                              : "error: invalid number [%s] in [%s] (at most %llu)\n",
             v.c_str(), key.c_str(), static_cast<unsigned long long>(*max));
    else
        LOGC(kTag, "error: invalid number [%s] in [%s]\n", v.c_str(), key.c_str());
    // The result is false in every case, so that a setter can report and refuse in one return
    // statement.
    return false;
}

// Size operands: the suffixes of str_to_size, a whole number of bytes.
template <typename T>
bool set_size(std::string_view operand, const std::string& v, T& out) {
    // The limit comes from the field's own type, so the cast below cannot change the value. For an
    // int64_t field it is 2^63 - 1, and therefore no size stored here is negative.
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
    std::optional<uint64_t> n = str_to_size_checked(v);
    // Both refusals return before the assignment, so the field keeps its earlier value. The first
    // is for text that is no size at all; the second adds the limit to the message, as the number
    // was readable but too big.
    if (!n) return invalid_number(operand, v);
    if (*n > kMax) return invalid_number(operand, v, kMax);
    out = static_cast<T>(*n);
    return true;
}

// Plain counts: decimal digits only (no sign, blanks or suffix), at most
// `max`. Base 16 for the wipe's fill value, with an optional "0x". `shown`
// is the operand's whole value, for the message.
std::optional<uint64_t> read_uint(std::string_view operand, std::string_view text, const std::string& shown,
                                  uint64_t max, int base = 10) {
    // from_chars does not accept a "0x" prefix even in base 16, so it is removed here. A bare "0x"
    // becomes empty text and is refused below.
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
    // Comparing `end` with the end of the text is what refuses suffixes: "12k" parses as 12 but
    // stops at the "k". Signs and blanks fail too, because from_chars for an unsigned type takes
    // neither.
    if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
        invalid_number(operand, shown);
        return std::nullopt;
    }
    // Reached only when the whole text was digits. from_chars consumes the digits of an
    // overflowing number as well, so a number too long for 64 bits gets the message with the
    // limit, just like 3000000000 for an int32_t field, whose limit is 2147483647.
    if (ec == std::errc::result_out_of_range || n > max) {
        invalid_number(operand, shown, max, base);
        return std::nullopt;
    }
    return n;
}

// Counts without a suffix, limited by the type of the field they go to. The field is written only
// on success, and the result lets a table entry chain a further change with && that must not
// happen for a refused value.
template <typename T>
bool set_int(std::string_view operand, const std::string& v, T& out) {
    std::optional<uint64_t> n = read_uint(operand, v, v, static_cast<uint64_t>(std::numeric_limits<T>::max()));
    if (n) out = static_cast<T>(*n);
    return n.has_value();
}

// Acts on the logger at once instead of storing a field, so the level counts for records written
// from this operand on, not for those of operands before it. The results of the calls are dropped
// and the operand reports success whatever they answer.
void set_log_level(const std::string& level) {
    (void)log2_ioctl(nullptr, LOG2_SET_LEVEL_NAME, level.c_str(), level.size());
    // The two most detailed levels also choose which fields each record shows: time, thread and
    // function.
    if (level == "dbg" || level == "verb") {
        const char* fields = "time|tid|func";
        (void)log2_ioctl(nullptr, LOG2_SET_FLAGS_STR, fields, std::strlen(fields));
    }
}

// Sets a text operand that must not be empty.
bool set_text(const std::string& v, std::optional<std::string>& out) {
    // Returning false gives the usage text, so "map=" with nothing after it is an error and not
    // the same as leaving the operand out.
    if (v.empty()) return false;
    out = v;
    return true;
}

// A size operand of at least one byte.
bool set_positive_size(std::string_view key, const std::string& v, int64_t& out) {
    // set_size stores first and the zero check follows, so after a refused 0 the field holds 0.
    // Negative values need no check, since set_size cannot produce them.
    if (!set_size(key, v, out)) return false;
    if (out != 0) return true;
    const std::string name(key);
    LOGC(kTag, "error: invalid number [%s] in [%s] (at least 1 byte)\n", v.c_str(), name.c_str());
    return false;
}

// Work and rest minutes of cool_down=, "W-R" or "W_R".
bool set_cool_down(std::string_view key, const std::string& v, dd_opt& o) {
    // "10-5" and "10_5" both split into 10 and 5 and are stored as 600000 and 300000 ms. Only the
    // first separator counts: "10-5-3" leaves "5-3" for the rest time, which read_uint refuses at
    // the second "-".
    const std::size_t sep = v.find_first_of("-_");
    if (sep == std::string::npos) return false;
    // With minutes limited to 2147483647, the product with 60000 is about 1.3 * 10^14 and fits an
    // int64_t easily.
    constexpr uint64_t kMaxMinutes = std::numeric_limits<int32_t>::max();
    const std::string_view text(v);
    std::optional<uint64_t> work = read_uint(key, text.substr(0, sep), v, kMaxMinutes);
    // The rest time is read only when the work time was good, so one bad operand gives one
    // message. Neither field is written unless both numbers are valid.
    std::optional<uint64_t> rest = work ? read_uint(key, text.substr(sep + 1), v, kMaxMinutes) : std::nullopt;
    if (!rest) return false;
    o.cool_down_work_ms = static_cast<int64_t>(*work) * 60000;
    o.cool_down_rest_ms = static_cast<int64_t>(*rest) * 60000;
    return true;
}

// diff_mode=: byte and bs compare by digest where the sides allow it, bin
// byte by byte.
bool set_diff_mode(const std::string& v, dd_opt& o) {
    if (v == "byte" || v == "bs") {
        o.mode = DD_MODE_DIFF_AUTO;
        o.diff_unit = v == "byte" ? 2 : 4;
    } else if (v == "bin") {
        o.mode = DD_MODE_DIFF_BIN;
        o.diff_unit = 2;
    } else {
        return false;
    }
    // These resets apply to all three values and overwrite what came before. "mbs=4096
    // diff_mode=bin" ends with mbs 65536, while "diff_mode=bin mbs=4096" keeps 4096; the same
    // holds for bs_count= and diff_max_count=. An unknown mode returned above, before anything
    // here changed.
    o.hash_algos = 0;
    o.diff_max_count = 8;
    o.mbs = 65536;
    o.bs_count = 1024;
    return true;
}

// One operand: its key and what its value does to the options; false
// means a usage error.
struct operand {
    std::string_view key;
    // A plain function pointer, so the table can be constexpr and hold both set_cool_down and the
    // lambdas below. Those lambdas must stay without captures, since only such lambdas convert to
    // a function pointer.
    bool (*apply)(std::string_view key, const std::string& v, dd_opt& o);
};

using sv = std::string_view;
using str = const std::string&;

// Keys are compared whole, so "bs" and "bs_count" do not clash and the order of entries does not
// matter. The form `set_x(...) && (change, true)` makes the extra change only after the value was
// accepted: a refused count leaves DD_F_COUNT unset. Entries that share a field follow operand
// order: "bs=4096 ibs=512" gives ibs 512 and obs 4096, in the other order both are 4096, and the
// later of retry_open= and retry_timeout_minutes= decides retry_mode.
constexpr std::array kOperands = {
    operand{"bs", [](sv k, str v, dd_opt& o) { return set_size(k, v, o.ibs) && (o.obs = o.ibs, true); }},
    operand{"mbs", [](sv k, str v, dd_opt& o) { return set_size(k, v, o.mbs); }},
    operand{"count", [](sv k, str v, dd_opt& o) { return set_size(k, v, o.count) && (o.flags |= DD_F_COUNT, true); }},
    operand{"seek", [](sv k, str v, dd_opt& o) { return set_size(k, v, o.seek); }},
    operand{"skip", [](sv k, str v, dd_opt& o) { return set_size(k, v, o.skip); }},
    operand{"offset",
            [](sv k, str v, dd_opt& o) {
                // The number is parsed once into seek and then copied, so both sides move by the
                // same amount. A skip= or seek= given later replaces its half of the pair, but the
                // two byte flags set here remain, so that number counts as bytes too.
                if (!set_size(k, v, o.seek)) return false;
                o.skip = o.seek;
                o.flags |= DD_F_SKIP_BYTES | DD_F_SEEK_BYTES;
                return true;
            }},
    operand{"if", [](sv, str v, dd_opt& o) { return o.in = v, true; }},
    operand{"of",
            [](sv, str v, dd_opt& o) {
                // Given again: one more target of the same copy.
                if (o.out)
                    o.more_out.push_back(v);
                else
                    o.out = v;
                return true;
            }},
    operand{"status", [](sv, str v, dd_opt& o) { return apply_status(v, o), true; }},
    operand{"proxy", [](sv, str v, dd_opt& o) { return o.proxy = v, true; }},
    operand{"proxy_url", [](sv, str v, dd_opt& o) { return o.proxy_url = v, true; }},
    operand{"ibs", [](sv k, str v, dd_opt& o) { return set_size(k, v, o.ibs); }},
    operand{"obs", [](sv k, str v, dd_opt& o) { return set_size(k, v, o.obs); }},
    operand{"conv", [](sv, str v, dd_opt& o) { return apply_flag_list(v, kConv, 0, "conv", o.flags), true; }},
    operand{"iflag",
            [](sv, str v, dd_opt& o) {
                // "direct,file" first adds bits 17 and 18 and then clears DD_F_IIMAGE. The
                // clearing has to come after the list was applied, as only then is it known
                // whether "file" was in it.
                if (apply_flag_list(v, kIflag, 16, "iflag", o.flags)) o.flags &= ~DD_F_IIMAGE;
                return true;
            }},
    operand{"oflag",
            [](sv, str v, dd_opt& o) {
                if (apply_flag_list(v, kOflag, 20, "oflag", o.flags)) o.flags &= ~DD_F_OIMAGE;
                return true;
            }},
    operand{"level", [](sv, str v, dd_opt&) { return set_log_level(v), true; }},
    operand{"retry_open",
            [](sv k, str v, dd_opt& o) { return set_int(k, v, o.retry_open) && (o.retry_mode = 2, true); }},
    operand{"bad_fill_str",
            [](sv, str v, dd_opt& o) {
                // Longer text is cut to what the field holds, with the NUL always written. sizeof
                // gives the size of the buffer only while the field is an array; as a pointer it
                // would give the size of the pointer. The "%s" keeps percent signs in the pattern
                // literal.
                std::snprintf(o.bad_fill_str, sizeof o.bad_fill_str, "%s", v.c_str());
                return true;
            }},
    operand{"bad_skip_sectors", [](sv k, str v, dd_opt& o) { return set_int(k, v, o.bad_skip_sectors); }},
    operand{"bad_retry_count", [](sv k, str v, dd_opt& o) { return set_int(k, v, o.bad_retry_count); }},
    operand{"retry_timeout_minutes",
            [](sv k, str v, dd_opt& o) { return set_int(k, v, o.retry_timeout_minutes) && (o.retry_mode = 1, true); }},
    operand{"retry_delay_seconds", [](sv k, str v, dd_opt& o) { return set_int(k, v, o.retry_delay_seconds); }},
    operand{"disable_os_hibernate", [](sv k, str v, dd_opt& o) { return set_int(k, v, o.disable_os_hibernate); }},
    operand{"disable_pack_transport", [](sv k, str v, dd_opt& o) { return set_int(k, v, o.disable_pack_transport); }},
    operand{"cool_down", set_cool_down},
    operand{"bs_count",
            [](sv k, str v, dd_opt& o) {
                // Parsed into a local first, so the record never holds the raw value: 0 and 1 both
                // become 1, and larger numbers are kept as they are.
                int32_t n = 0;
                if (!set_int(k, v, n)) return false;
                o.bs_count = n < 2 ? 1 : n;
                return true;
            }},
    operand{"clear_mode",
            [](sv k, str v, dd_opt& o) {
                // 00 to ff is the fill byte, 100 pseudo-random data.
                std::optional<uint64_t> fill = read_uint(k, v, v, 0x100, 16);
                // The digits are hexadecimal even without "0x": "10" stores 16, "ff" stores 255
                // and "100" stores 256, one above the largest byte value. Anything above that,
                // such as "101", is refused by read_uint. The mode is set only after the value was
                // accepted.
                if (!fill) return false;
                o.clear_fill = static_cast<int32_t>(*fill);
                o.mode = DD_MODE_CLEAR;
                return true;
            }},
    operand{"hash_mode",
            [](sv, str v, dd_opt& o) {
                // A result of 0 means no algorithm was selected and leads to the usage text with
                // the record unchanged. On success bs_count is replaced, so a bs_count= of the
                // user's own has to follow hash_mode= to have an effect.
                const uint32_t algos = hash_mode_parse(v);
                if (algos == 0) return false;
                o.mode = DD_MODE_HASH;
                o.hash_algos = static_cast<int32_t>(algos);
                o.bs_count = 32;
                return true;
            }},
    operand{"bcount_mode",
            [](sv, str, dd_opt& o) {
                // The value is not looked at: writing the operand selects the mode. bs_count is
                // replaced here as well.
                o.mode = DD_MODE_BCOUNT;
                o.bs_count = 32;
                return true;
            }},
    operand{"diff_mode", [](sv, str v, dd_opt& o) { return set_diff_mode(v, o); }},
    operand{"diff_max_count", [](sv k, str v, dd_opt& o) { return set_int(k, v, o.diff_max_count); }},
    operand{"sync_mode",
            [](sv, str, dd_opt& o) {
                // As with bcount_mode, any value selects the mode. mbs and bs_count get the same
                // settings as in diff_mode, so operands for these two have to come later to count.
                o.mode = DD_MODE_SYNC;
                o.mbs = 65536;
                o.bs_count = 1024;
                return true;
            }},
    operand{"hash_log", [](sv, str v, dd_opt& o) { return set_text(v, o.hash_log); }},
    operand{"map", [](sv, str v, dd_opt& o) { return set_text(v, o.map); }},
    operand{"map_interval", [](sv k, str v, dd_opt& o) { return set_int(k, v, o.map_interval); }},
    operand{"retry_passes", [](sv k, str v, dd_opt& o) { return set_int(k, v, o.retry_passes); }},
    operand{"hash_window", [](sv k, str v, dd_opt& o) { return set_positive_size(k, v, o.hash_window); }},
    operand{"log", [](sv, str v, dd_opt& o) { return set_text(v, o.log); }},
    operand{"split", [](sv k, str v, dd_opt& o) { return set_positive_size(k, v, o.split); }},
};

// Longest path the system opens (PATH_MAX less its NUL). The file driver
// would cut a longer one and open whatever the cut path names.
constexpr std::size_t kPathMax = 4095;
// A name shown in a message is cut to this many bytes.
constexpr std::size_t kShownMax = 256;

// Why a name cannot name anything, or "" when it can. Checked here so that
// such names never reach the block layer, whose own checks speak of
// parameters and buffers rather than of the user's name.
std::string name_problem(std::string_view name) {
    char buf[URL_BUF_SIZE];
    if (name.empty()) return "empty name";
    // Has to come before the url_ calls, whose results go into buffers of URL_BUF_SIZE bytes: a
    // name of URL_BUF_SIZE - 1 bytes plus its NUL just fills one.
    if (name.size() >= URL_BUF_SIZE)
        return "name of " + std::to_string(name.size()) + " bytes is too long (at most " +
               std::to_string(URL_BUF_SIZE - 1) + ")";
    switch (url_get_type(name)) {
        case URL_TYPE_FILE: {
            if (url_get_path(name, buf) != 0) return "no path before the query";
            const std::size_t len = std::strlen(buf);
            // Measures the path alone, without the query, so a name with long query items can pass
            // while its path is within the limit. 4095 bytes pass and 4096 are refused.
            if (len > kPathMax)
                return "path of " + std::to_string(len) + " bytes is too long (at most " + std::to_string(kPathMax) +
                       ")";
            break;
        }
        case URL_TYPE_NAME: {
            char rest[URL_BUF_SIZE];
            (void)url_split_name(name, buf, rest, true);
            if (buf[0] == '\0' && rest[0] == '\0') return "no session name or path after ///";
            // A local session stands for its path: with nothing after the
            // session name it names no file. Other sessions, and names that
            // do not expand, are the block layer's to judge.
            char expanded[URL_BUF_SIZE];
            // Receives the reason when the session name does not expand. It is dropped on purpose,
            // as such a name is not refused here.
            vperror e;
            // The order matters: the configuration has to be located before a name can be
            // expanded, and `expanded` is read only after the expansion succeeded. When one of
            // these conditions does not hold, the function goes on to return "", which means no
            // objection.
            if (qz_conf_locate() == 0 && qz_conf_expand_name(name, expanded, &e) == 0 &&
                url_get_type(expanded) == URL_TYPE_FILE && url_get_path(expanded, buf) != 0)
                return "no path after the session name";
            break;
        }
        default: break;
    }
    return "";
}

}  // namespace

// Stops at the first name with a problem, in the order input, output, further targets, so the user
// sees one message per run.
bool dd_check_names(const dd_opt& opt, std::FILE* err) {
    // Optionals keep two cases apart: a name that was not given is skipped below, while "if=" with
    // nothing after it is a present but empty string and is refused as "empty name".
    std::vector<std::optional<std::string>> names{opt.in, opt.out};
    names.insert(names.end(), opt.more_out.begin(), opt.more_out.end());
    for (const std::optional<std::string>* name = names.data(); name != names.data() + names.size(); ++name) {
        if (!*name) continue;
        const std::string why = name_problem(**name);
        if (why.empty()) continue;
        // Masked like every name the user sees: a password or key in it
        // never shows, and neither do control characters.
        char shown[URL_BUF_SIZE];
        // The name is cut first, then masked, and the dots are added last, judged by the length of
        // the full name. A name of 300 bytes is shown as its first 256 bytes, masked, followed by
        // "...".
        std::string text = url_mask_secrets(std::string_view(**name).substr(0, kShownMax), shown);
        if ((*name)->size() > kShownMax) text += "...";
        std::fprintf(err, "open [%s] error: %s\n", text.c_str(), why.c_str());
        std::fflush(err);
        LOGD(kTag, "open [%s] error: %s\n", text.c_str(), why.c_str());
        return false;
    }
    return true;
}

// Works in place on the caller's strings, so a string has to be writable and nobody may need its
// secret from there any more. The options keep their own copies and are not changed.
void dd_scrub_args(std::span<char* const> args) {
    for (char* arg : args) {
        if (arg == nullptr) continue;
        // Cuts at the first "=", as dd_parse_args does, so both see the same value even when it
        // contains more "=" signs, as a name with a query does. Arguments without one have no
        // value and are left alone.
        char* eq = std::strchr(arg, '=');
        if (eq == nullptr) continue;
        // The value as the block layer would read it: its own length, so
        // nothing past its terminating NUL is touched.
        std::span<char> value(eq + 1, std::strlen(eq + 1) + 1);
        (void)url_scrub_secrets(value, '*');
    }
}

void dd_print_usage(std::FILE* err) {
    std::fprintf(err, kUsage, QZ_VERSION, QZ_BUILD_DATE, kMaxBsCount, kMaxDiffCount);
    std::fflush(err);
}

// Returns ok for an empty argument list too, leaving the record at its defaults. Operands are
// applied one at a time with no undo: when the third is refused, the changes of the first two stay
// in `opt`, so the record is meant for use only after ok.
args_result dd_parse_args(std::span<char* const> args, dd_opt& opt, std::FILE* out, std::FILE* err) {
    // Counts only as the sole argument. Next to others "-v" has no "=" and ends in the usage text
    // like any stray word.
    if (args.size() == 1 && std::strcmp(args[0], "-v") == 0) {
        std::fprintf(out, "%s\n", QZ_VERSION);
        std::fflush(out);
        return args_result::version;
    }
    for (const char* arg : args) {
        std::string_view a(arg);
        // Skipped wherever it stands, and it does not change how the arguments after it are read.
        if (a == "--") continue;
        std::size_t eq = a.find('=');
        if (eq == std::string_view::npos) {
            dd_print_usage(err);
            return args_result::usage;
        }
        const std::string_view key = a.substr(0, eq);
        auto it = std::find_if(kOperands.begin(), kOperands.end(), [key](const operand& op) { return op.key == key; });
        // The lookup is tested first, so `it` is not dereferenced for an unknown key. With "=" as
        // the last character, eq + 1 equals the length, which substr allows, and the function gets
        // an empty string; each entry decides for itself whether that is acceptable.
        if (it == kOperands.end() || !it->apply(it->key, std::string(a.substr(eq + 1)), opt)) {
            dd_print_usage(err);
            return args_result::usage;
        }
    }
    return args_result::ok;
}
