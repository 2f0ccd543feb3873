/*
 * Finds the uses of a block device or regular file by joining the kernel's mount and swap tables
 * with the sysfs device tree. A device query reads the tables afresh, widens the device number to
 * its partitions or its disk, and checks each one for mounts, swap and holders. A file query
 * compares the file's identity with the swap files, then finds loop devices backed by it and runs
 * the device query on each. Nothing is kept between calls; results go only into the caller's
 * vector, which is cleared first.
 */
#include "libpal/os/mount_check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The kernel writes space, tab, newline and backslash in these tables as
// \ooo.
std::string decode_octal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The first digit stops at 3 so that the value fits in one byte: \040 gives 0*64 + 4*8 + 0
        // = 32, a space, and \377 gives 255. A backslash without three such digits after it is
        // copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The fields are views into the caller's text, which must outlive them. Runs of blanks count as
// one separator, so no field is empty.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> f;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const std::size_t end = line.find_first_of(" \t");
        f.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return f;
}

template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    // A last line without a newline is still passed on, while a newline at the very end adds no
    // empty line after it.
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// "MAJ:MIN" as the kernel writes it.
std::optional<dev_t> parse_dev(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned maj = 0, min = 0;
    const auto a = std::from_chars(s.data(), s.data() + colon, maj);
    const auto b = std::from_chars(s.data() + colon + 1, s.data() + s.size(), min);
    // Both numbers must use up their whole side of the colon, so "8:1" is accepted but "8:1x" and
    // "8:" are not.
    if (a.ec != std::errc{} || a.ptr != s.data() + colon || b.ec != std::errc{} || b.ptr != s.data() + s.size())
        return std::nullopt;
    return makedev(maj, min);
}

// The whole file, or none when it cannot be opened (errno kept for the caller).
std::optional<std::string> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// stat follows symbolic links, so a link and the node it points to give the same number. st_rdev
// is the device the node stands for; st_dev would be the filesystem that holds the node.
std::optional<dev_t> stat_block_dev(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return st.st_rdev;
}

std::optional<os_file_id> stat_regular(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return os_file_id{st.st_dev, st.st_ino};
}

// A device as sysfs shows it; `dir` is empty when sysfs does not know it.
struct sys_dev {
    dev_t dev = 0;
    std::string name;
    fs::path dir;
};

std::string dev_text(dev_t d) { return std::to_string(major(d)) + ":" + std::to_string(minor(d)); }

sys_dev find_sys_dev(dev_t d, const os_dev_tables& t) {
    std::error_code ec;
    // The MAJ:MIN entry is a link; resolving it gives the real device folder, whose last component
    // is the kernel name. When that fails, the number itself serves as the name and the empty
    // folder tells callers to skip the sysfs steps.
    fs::path dir = fs::canonical(fs::path(t.sys_dev_block) / dev_text(d), ec);
    if (ec) return {d, dev_text(d), {}};
    return {d, dir.filename().string(), dir};
}

std::optional<dev_t> dev_file(const fs::path& dir) {
    auto text = slurp((dir / "dev").string());
    return text ? parse_dev(*text) : std::nullopt;
}

bool is_partition(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / "partition", ec);
}

// The device itself, then its partitions (a disk) or its disk (a partition).
std::vector<sys_dev> related_devices(dev_t rdev, const os_dev_tables& t) {
    std::vector<sys_dev> devs{find_sys_dev(rdev, t)};
    // A copy, not a reference: the push_back calls below may reallocate the vector.
    const fs::path dir = devs[0].dir;
    if (dir.empty()) return devs;
    std::error_code ec;
    if (is_partition(dir)) {
        // In the resolved path a partition's folder lies inside its disk's folder, so the parent
        // is the disk. Siblings are not added.
        const fs::path disk = dir.parent_path();
        if (auto d = dev_file(disk)) devs.push_back({*d, disk.filename().string(), disk});
        return devs;
    }
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A disk's folder also has subfolders that are not partitions, such as queue and holders.
        if (!it->is_directory(ec) || !is_partition(it->path())) continue;
        if (auto d = dev_file(it->path())) devs.push_back({*d, it->path().filename().string(), it->path()});
    }
    return devs;
}

// "dm-0 (vg-root)": a device-mapper holder also gives its mapped name.
std::string holder_text(const fs::path& holder) {
    std::string text = holder.filename().string();
    std::error_code ec;
    // The text keeps the link's own name; only the lookup of dm/name goes through the resolved
    // folder.
    const fs::path target = fs::canonical(holder, ec);
    if (ec) return text;
    if (auto name = slurp((target / "dm" / "name").string())) {
        while (!name->empty() && (name->back() == '\n' || name->back() == ' ')) name->pop_back();
        if (!name->empty()) text += " (" + *name + ")";
    }
    return text;
}

}  // namespace

std::vector<os_mount_entry> os_parse_mountinfo(std::string_view text) {
    std::vector<os_mount_entry> entries;
    for_each_line(text, [&](std::string_view line) {
        // id parent MAJ:MIN root mount-point options [optional...] - fstype source super-options
        const auto f = split_spaces(line);
        // Ten is the count without optional fields: six, the "-", and three after it. Each
        // optional field moves the separator on by one, so the source is found relative to it: at
        // f[8] when sep is 6, at f[9] when sep is 7.
        if (f.size() < 10) return;
        std::size_t sep = 6;
        while (sep < f.size() && f[sep] != "-") ++sep;
        if (sep + 2 >= f.size()) return;
        const auto dev = parse_dev(f[2]);
        if (!dev) return;
        entries.push_back({*dev, decode_octal(f[4]), decode_octal(f[sep + 2])});
    });
    return entries;
}

std::vector<std::string> os_parse_swaps(std::string_view text) {
    std::vector<std::string> names;
    bool header = true;
    for_each_line(text, [&](std::string_view line) {
        if (header) {  // "Filename Type Size Used Priority"
            header = false;
            return;
        }
        const auto f = split_spaces(line);
        if (!f.empty()) names.push_back(decode_octal(f[0]));
    });
    return names;
}

int os_block_dev_in_use(dev_t rdev, std::vector<os_dev_use>* uses, const os_dev_tables& t) {
    uses->clear();
    const auto dev_of = t.dev_of ? t.dev_of : stat_block_dev;
    // Cleared so that an old error is not taken for the cause of a failed open; if the open leaves
    // errno at 0, ENOENT stands in.
    errno = 0;
    const auto mountinfo = slurp(t.mountinfo);
    if (!mountinfo) return errno ? -errno : -ENOENT;
    const auto mounts = os_parse_mountinfo(*mountinfo);
    const auto swaps = os_parse_swaps(slurp(t.swaps).value_or(""));

    for (const sys_dev& d : related_devices(rdev, t)) {
        for (const auto& m : mounts) {
            // The number in the table, or the source's own for filesystems
            // that report an anonymous one (btrfs).
            if (m.dev == d.dev || (m.source.starts_with('/') && dev_of(m.source) == d.dev))
                uses->push_back({d.name, "mounted on " + m.mount_point});
        }
        for (const auto& s : swaps) {
            // For a swap file dev_of gives none, which never equals a number, so only swap on a
            // block device matches here.
            if (dev_of(s) == d.dev) uses->push_back({d.name, "swap"});
        }
        if (d.dir.empty()) continue;
        std::error_code ec;
        // A missing holders folder sets ec and ends the loop before its first step, which counts
        // as no holders.
        for (fs::directory_iterator it(d.dir / "holders", ec), end; !ec && it != end; it.increment(ec))
            uses->push_back({d.name, "held by " + holder_text(it->path())});
    }
    return uses->empty() ? 0 : 1;
}

int os_file_in_use(os_file_id id, std::vector<os_dev_use>* uses, const os_dev_tables& t) {
    uses->clear();
    const auto file_id = t.file_id ? t.file_id : stat_regular;
    for (const auto& s : os_parse_swaps(slurp(t.swaps).value_or(""))) {
        if (file_id(s) == id) uses->push_back({s, "swap"});
    }
    int rc = 0;
    std::error_code ec;
    for (fs::directory_iterator it(t.sys_block, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("loop")) continue;
        const auto backing = slurp((it->path() / "loop/backing_file").string());
        if (!backing) continue;  // not bound
        std::string_view file = *backing;
        while (!file.empty() && file.back() == '\n') file.remove_suffix(1);
        if (file.ends_with(" (deleted)") || file_id(std::string(file)) != id) continue;
        const auto dev = dev_file(it->path());
        if (!dev) continue;
        std::vector<os_dev_use> through;
        // The loop device gets the full device query, so a mount of one of its partitions counts
        // as a use of the file too.
        const int r = os_block_dev_in_use(*dev, &through, t);
        if (r < 0) rc = r;
        // Gives, for example, "mounted on /mnt/a through loop0".
        for (auto& u : through) uses->push_back({u.device, u.user + " through " + name});
    }
    // A use that was found outweighs a failed query: the answer is 1 even if another loop device
    // could not be checked. The error is returned only when the list is empty, so that "unknown"
    // is not reported as "free".
    return uses->empty() ? rc : 1;
}
