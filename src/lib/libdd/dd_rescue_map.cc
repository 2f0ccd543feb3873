// The rescue map: parsing, writing, atomic saving and the area queries.
#include "libdd/dd_rescue_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Longest map file read: far beyond any real map (a million areas take
// about 30 MB), and short of exhausting memory on a wrong file.
constexpr int64_t kMaxMapFile = int64_t{256} << 20;
// Longest value quoted in a message.
constexpr std::size_t kShownMax = 40;

// Makes a piece of file text fit to quote in a one-line message: control bytes become '?', and
// anything past kShownMax bytes is cut. A 50-byte value yields its first 40 bytes and "...".
std::string shown(std::string_view v) {
    std::string s(v.substr(0, kShownMax));
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    if (v.size() > kShownMax) s += "...";
    return s;
}

// A C++ integer constant without sign or suffix: decimal, 0x hex or 0 octal.
std::optional<int64_t> read_number(std::string_view t) {
    // The prefix picks the base and is then dropped, so "0x200" is read as "200" in base 16 and
    // gives 512, while "010" gives 8. A lone "0" stays decimal. A bare "0x" is too short for the
    // hex branch, goes to octal as "x" and is rejected.
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    } else if (t.size() > 1 && t[0] == '0') {
        base = 8;
        t.remove_prefix(1);
    }
    // from_chars would itself take a '-', so signs are refused here, after the prefix is gone;
    // "0x-5" fails too. Every number returned is therefore zero or more, which parse relies on.
    if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    // Both trailing characters, as in "12k", and values above the int64_t range are refused.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// The fields of one line, its comment removed.
std::vector<std::string_view> fields_of(std::string_view line) {
    // The fields are views into the caller's line and stay usable only as long as that text does.
    // A '#' inside a field does not end it: "1#2" is one field.
    std::vector<std::string_view> f;
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        // '#' starts a comment at the start of a line or after a blank,
        // which is where a field would start.
        if (c == '#') break;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' && line[j] != '\v' &&
               line[j] != '\f')
            ++j;
        f.push_back(line.substr(i, j - i));
        i = j;
    }
    return f;
}

// Returns false so that parse can report and leave in one statement. A null why drops the message.
bool fail(std::string* why, std::size_t line, const std::string& text) {
    if (why) *why = "line " + std::to_string(line) + ": " + text;
    return false;
}

std::string hex(int64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%08" PRIX64, static_cast<uint64_t>(v));
    return b;
}

}  // namespace

// A map of positive size starts as one untried area. In areas_ the key is an area's start and the
// value holds its end, exclusive. The areas cover 0 to size_ without gaps or overlaps, none is
// empty, and touching areas differ in status; the changes below must keep it so.
rescue_map::rescue_map(int64_t size) : size_(size > 0 ? size : 0) {
    if (size_ > 0) areas_[0] = {size_, RM_NON_TRIED};
}

bool rescue_map::parse(std::string_view text, rescue_map* out, std::string* why) {
    // The map is built in a local and moved to *out only after the last line is accepted, so a
    // failed parse leaves the caller's map as it was.
    rescue_map m;
    bool have_status = false;
    std::size_t lineno = 0;
    int64_t end = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still parsed: substr(0, npos) took all that was left,
        // and text now becomes empty to end the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineno;
        if (line.find('\0') != std::string_view::npos) return fail(why, lineno, "a NUL byte: not a text file");
        const std::vector<std::string_view> f = fields_of(line);
        if (f.empty()) continue;
        if (!have_status) {
            // "POS STATUS [PASS]": maps of ddrescue before 1.20 have no pass.
            if (f.size() < 2 || f.size() > 3)
                return fail(why, lineno, "status line [" + shown(line) +
                                             "] is not 'current_pos current_status current_pass'");
            const std::optional<int64_t> pos = read_number(f[0]);
            if (!pos) return fail(why, lineno, "current_pos [" + shown(f[0]) + "] is not a number");
            if (f[1].size() != 1 || std::string_view("?*/-FG+").find(f[1][0]) == std::string_view::npos)
                return fail(why, lineno, "current_status [" + shown(f[1]) + "] is not one of ? * / - F G +");
            // Stays 1 when the status line has only two fields.
            int pass = 1;
            if (f.size() == 3) {
                auto [p, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), pass);
                if (ec != std::errc() || p != f[2].data() + f[2].size() || pass < 1)
                    return fail(why, lineno, "current_pass [" + shown(f[2]) + "] is not a positive decimal number");
            }
            m.current_pos = *pos;
            m.current_status = f[1][0];
            m.current_pass = pass;
            have_status = true;
            continue;
        }
        // After the first line with fields, which is the status line, every further one must be a
        // block.
        if (f.size() != 3) return fail(why, lineno, "block line [" + shown(line) + "] is not 'pos size status'");
        const std::optional<int64_t> pos = read_number(f[0]);
        if (!pos) return fail(why, lineno, "pos [" + shown(f[0]) + "] is not a number");
        const std::optional<int64_t> size = read_number(f[1]);
        if (!size) return fail(why, lineno, "size [" + shown(f[1]) + "] is not a number");
        if (f[2].size() != 1 || std::string_view("?*/-+").find(f[2][0]) == std::string_view::npos)
            return fail(why, lineno, "status [" + shown(f[2]) + "] is not one of ? * / - +");
        // end starts at 0, so the first block must start at 0 and each later one exactly where its
        // predecessor ended. This rules out gaps, overlaps and unsorted blocks.
        if (*pos != end)
            return fail(why, lineno,
                        "block at " + hex(*pos) + " does not start where the one before ends (" + hex(end) + ")");
        int64_t next_end = 0;
        if (__builtin_add_overflow(*pos, *size, &next_end))
            return fail(why, lineno, "block at " + hex(*pos) + " of size " + hex(*size) + " ends past 2^63");
        // An empty block is checked but not stored, since an area of no length would break the
        // map. Adjoining blocks of equal status become one: 0 to 0x200 and 0x200 to 0x400, both
        // '+', are kept as 0 to 0x400.
        if (*size > 0) {
            m.areas_[*pos] = {next_end, f[2][0]};
            m.merge_around(*pos);
        }
        end = next_end;
    }
    if (!have_status) return fail(why, lineno, "no status line: not a mapfile");
    m.size_ = end;
    *out = std::move(m);
    return true;
}

// Returns 1 when a map was read, 0 when no file exists at path, and -1 with *why set on any other
// failure. With 0, neither *out nor *why is touched. Here why must not be null.
int rescue_map::load(const std::string& path, rescue_map* out, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        *why = std::strerror(errno);
        return -1;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::strerror(errno);
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        // Tested before the append, so text never grows past the limit, even if the file grows
        // while it is read.
        if (static_cast<int64_t>(text.size()) + n > kMaxMapFile) {
            *why = "larger than " + std::to_string(kMaxMapFile) + " bytes: not a mapfile";
            ::close(fd);
            return -1;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse(text, out, why) ? 1 : -1;
}

// Writes the form that parse reads, areas in ascending order. The heading goes first and
// unchanged, so its lines must be blank or start with '#', or parse would take one for the status
// line.
std::string rescue_map::text(std::string_view heading) const {
    std::string t(heading);
    char line[96];
    std::snprintf(line, sizeof line, "# current_pos  current_status  current_pass\n0x%08" PRIX64 "     %c               %d\n",
                  static_cast<uint64_t>(current_pos), current_status, current_pass);
    t += line;
    t += "#      pos        size  status\n";
    for (const auto& [pos, e] : areas_) {
        std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", static_cast<uint64_t>(pos),
                      static_cast<uint64_t>(e.end - pos), e.status);
        t += line;
    }
    return t;
}

// Replaces the map in one step: the data goes to a ".new" file in the same folder, is flushed, and
// is then renamed over path. A reader sees the old map or the new one, never half of one. Failures
// up to the rename remove the new file and leave the old map in place.
bool rescue_map::save(const std::string& path, std::string_view heading, std::string* why) const {
    const std::string tmp = path + ".new";
    const std::string data = text(heading);
    auto failed = [&](const char* step, int err) {
        *why = std::string(step) + " [" + tmp + "]: " + std::strerror(err);
        return false;
    };
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failed("create", errno);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is kept before close and unlink, which may overwrite it. A write that returns
            // 0 sets no errno, so it is reported as a full disk.
            const int err = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(tmp.c_str());
            return failed("write", err);
        }
        done += static_cast<std::size_t>(n);
    }
    // The flush must come before the rename; otherwise a crash could leave path naming a file
    // whose data never reached the disk.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return failed("fsync", err);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return failed("close", err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        *why = "rename [" + tmp + "] to [" + path + "]: " + std::strerror(err);
        return false;
    }
    // The rename itself lasts only once the folder is on disk.
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // From here on the new map is already in place under path, so a false return means only that
    // the rename may not survive a crash.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        *why = "open folder [" + dir + "]: " + std::strerror(errno);
        return false;
    }
    const int rc = ::fsync(dfd);
    const int err = errno;
    ::close(dfd);
    // EINVAL is let through because some file systems do not support fsync on a folder.
    if (rc != 0 && err != EINVAL) {
        *why = "fsync folder [" + dir + "]: " + std::strerror(err);
        return false;
    }
    return true;
}

std::optional<rescue_area> rescue_map::next(char status, int64_t from) const {
    // upper_bound finds the first area starting after from; the one before it may contain from, so
    // the search starts there. With '?' over 0 to 100, next('?', 30) returns position 30 and size
    // 70.
    auto it = areas_.upper_bound(from);
    if (it != areas_.begin()) --it;
    for (; it != areas_.end(); ++it) {
        if (it->second.status != status || it->second.end <= from) continue;
        const int64_t pos = std::max(it->first, from);
        return rescue_area{pos, it->second.end - pos, status};
    }
    return std::nullopt;
}

std::optional<rescue_area> rescue_map::prev(char status, int64_t before) const {
    // Every area ahead of this iterator starts below before, so the clipped result is never empty.
    // With '+' over 100 to 200, prev('+', 150) returns position 100 and size 50.
    auto it = areas_.lower_bound(before);
    while (it != areas_.begin()) {
        --it;
        if (it->second.status != status) continue;
        const int64_t end = std::min(it->second.end, before);
        return rescue_area{it->first, end - it->first, status};
    }
    return std::nullopt;
}

// Makes at an area boundary without changing any status: 0 to 100 split at 40 becomes 0 to 40 and
// 40 to 100. Nothing happens if at is already a boundary or lies outside the map. The halves share
// a status, so the caller must follow with a change and a merge.
void rescue_map::split(int64_t at) {
    auto it = areas_.upper_bound(at);
    if (it == areas_.begin()) return;
    --it;
    if (it->first == at || it->second.end <= at) return;
    // The new half copies the old end, so this must come before the old area is shortened.
    areas_[at] = it->second;
    it->second.end = at;
}

// Joins the area starting at pos with its neighbours of equal status. One on each side is enough,
// because the areas beyond them were already merged.
void rescue_map::merge_around(int64_t pos) {
    auto it = areas_.find(pos);
    if (it == areas_.end()) return;
    if (it != areas_.begin()) {
        auto before = std::prev(it);
        if (before->second.status == it->second.status && before->second.end == it->first) {
            before->second.end = it->second.end;
            areas_.erase(it);
            // The erased iterator is dead; the check on the following area goes on from the joined
            // one.
            it = before;
        }
    }
    auto after = std::next(it);
    if (after != areas_.end() && after->second.status == it->second.status && after->first == it->second.end) {
        it->second.end = after->second.end;
        areas_.erase(after);
    }
}

// Gives a range a new status, whatever it held before. In a '?' map of 0 to 1000, mark(200, 300,
// '+') leaves '?' to 200, '+' to 500 and '?' to 1000. Ranges that are empty, overflow or lie
// outside the map change nothing.
void rescue_map::mark(int64_t pos, int64_t len, char status) {
    int64_t end = 0;
    if (len <= 0 || __builtin_add_overflow(pos, len, &end)) return;
    // end was computed from the unclipped pos, so a range starting below 0 loses only that part:
    // position -10 with length 30 marks 0 to 20.
    pos = std::max<int64_t>(pos, 0);
    end = std::min(end, size_);
    if (pos >= end) return;
    // With both ends made boundaries, the erase removes whole areas only, and the area starting at
    // end survives.
    split(pos);
    split(end);
    areas_.erase(areas_.lower_bound(pos), areas_.lower_bound(end));
    areas_[pos] = {end, status};
    merge_around(pos);
}

// Sums bytes. The areas do not overlap, so the sum cannot exceed size_.
int64_t rescue_map::total(char status) const {
    int64_t n = 0;
    for (const auto& [pos, e] : areas_)
        if (e.status == status) n += e.end - pos;
    return n;
}

// Counts areas, not bytes; since touching areas of equal status are merged, each one is a separate
// stretch.
int64_t rescue_map::count(char status) const {
    int64_t n = 0;
    for (const auto& [pos, e] : areas_)
        if (e.status == status) ++n;
    return n;
}

// Returns a copy in ascending order, with sizes in place of the stored ends; later marks do not
// alter it.
std::vector<rescue_area> rescue_map::areas() const {
    std::vector<rescue_area> v;
    v.reserve(areas_.size());
    for (const auto& [pos, e] : areas_) v.push_back({pos, e.end - pos, e.status});
    return v;
}
