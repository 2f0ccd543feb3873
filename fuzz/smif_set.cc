// Feeds arbitrary names to the segment-set checks of the image-library
// driver: the first line is the named segment, the other lines the names in
// its directory. Checks what must hold for any names: a number and its
// extension name each other, a reported gap names a segment that is not
// there followed by one that is, and the control-character scan agrees with
// a plain reading of the rule.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "libblock/smif_set.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::string_view ext_of(std::string_view leaf) {
    const size_t dot = leaf.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : leaf.substr(dot + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (size_t at = 0; at <= text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    const std::string leaf = lines.front();
    const std::vector<std::string> dir(lines.begin() + 1, lines.end());
    const std::string_view first = ext_of(leaf);

    for (const std::string& name : lines) {
        const std::string_view ext = ext_of(name);
        const int64_t n = smif_segment_number(first, ext);
        if (n >= 0) check(smif_segment_ext(first, n) == ext);
        // The scan finds the first byte the rule refuses, and only such a byte.
        const size_t at = smif_control_at(name);
        const auto refused = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
        const auto it = std::find_if(name.begin(), name.end(), refused);
        check(at == (it == name.end() ? std::string::npos : static_cast<size_t>(it - name.begin())));
    }
    const int64_t named = smif_segment_number(first, first);
    for (int64_t n : {named, named + 1, named + 99, named + 100, named + 775, named + 776}) {
        const std::string ext = smif_segment_ext(first, n);
        if (!ext.empty()) check(smif_segment_number(first, ext) == n);
    }

    const smif_set_fault f = smif_check_set(leaf, dir);
    const auto listed = [&](const std::string& name) { return std::find(dir.begin(), dir.end(), name) != dir.end(); };
    switch (f.what) {
    case smif_set_fault::none: check(f.missing.empty() && f.next.empty()); break;
    case smif_set_fault::gap: {
        check(named >= 0 && !listed(f.missing) && listed(f.next) && f.missing != leaf);
        const int64_t m = smif_segment_number(first, ext_of(f.missing));
        check(m > named && m < smif_segment_number(first, ext_of(f.next)));
        break;
    }
    case smif_set_fault::before_first:
        check(listed(f.missing) && f.next == leaf && smif_segment_number(first, ext_of(f.missing)) < named);
        break;
    }
    return 0;
}
