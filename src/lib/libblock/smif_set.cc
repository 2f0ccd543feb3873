/*
 * Translates between segment file extensions and segment numbers, and uses those numbers to find
 * holes in a set of image files. The extension of the named segment selects the naming, and both
 * directions of the translation depend on it, so they must be changed together. The set check
 * turns the directory's names into sorted numbers, walks them from the named segment on, and turns
 * the numbers at a fault back into names. A separate search finds control characters in case
 * values. Nothing here keeps state or touches the file system.
 */
#include "libblock/smif_set.h"

#include <algorithm>
#include <set>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Digits only: the value, or -1 (also past 18 digits, which no naming uses).
int64_t decimal(std::string_view s) {
    if (s.empty() || s.size() > 18) return -1;
    int64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

enum class naming { none, ewf3, ewf4, raw };

// The naming of the named segment's extension. EWF names start at 01.
naming naming_of(std::string_view first) {
    // Only a first segment selects an EWF naming: "E02" gives none. Either case is accepted here;
    // the callers then hold the other names to the case of this one.
    if (first.size() == 3 && (first[0] == 'E' || first[0] == 'e' || first[0] == 'S' || first[0] == 's' ||
                              first[0] == 'L' || first[0] == 'l') &&
        first.substr(1) == "01")
        return naming::ewf3;
    if (first.size() == 4 && (first[0] == 'E' || first[0] == 'e' || first[0] == 'L' || first[0] == 'l') &&
        (first[1] == 'x' || first[1] == 'X') && first.substr(2) == "01")
        return naming::ewf4;
    if (decimal(first) >= 0) return naming::raw;
    return naming::none;
}

// Three-letter EWF names: the first letter runs from the naming's own to Z.
constexpr int64_t kLetterBase = 100;

}  // namespace

int64_t smif_segment_number(std::string_view first, std::string_view ext) {
    switch (naming_of(first)) {
    case naming::none: return -1;
    // The width has to match: in a set named by "001", "010" is 10 but "10" is no segment.
    case naming::raw: return ext.size() == first.size() ? decimal(ext) : -1;
    case naming::ewf4: {
        if (ext.size() != 4 || ext.substr(0, 2) != first.substr(0, 2)) return -1;
        int64_t n = decimal(ext.substr(2));
        // "00" is not an EWF segment number.
        return n >= 1 ? n : -1;
    }
    case naming::ewf3: break;
    }
    if (ext.size() != 3) return -1;
    if (ext[0] == first[0] && is_digit(ext[1]) && is_digit(ext[2])) {
        int64_t n = decimal(ext.substr(1));
        return n >= 1 ? n : -1;
    }
    const bool upper = is_upper(first[0]);
    auto letter = [upper](char c) { return upper ? is_upper(c) : is_lower(c); };
    // "F01" ends here too for a set named "E01", since its digits fail the letter test. A first
    // letter before the set's own would give a number below 100 and clash with the two-digit
    // names.
    if (!letter(ext[0]) || !letter(ext[1]) || !letter(ext[2]) || ext[0] < first[0]) return -1;
    const char a = upper ? 'A' : 'a';
    // Three letters count in base 26 from the set's first letter: for "E01", "FAB" is 100 + 676 +
    // 0 + 1 = 777.
    return kLetterBase + (ext[0] - first[0]) * 676 + (ext[1] - a) * 26 + (ext[2] - a);
}

std::string smif_segment_ext(std::string_view first, int64_t number) {
    switch (naming_of(first)) {
    case naming::none: return {};
    case naming::raw: {
        if (number < 0) return {};
        std::string s = std::to_string(number);
        // A number wider than the set's extension has no name: with "001", 7 gives "007" and 1000
        // gives nothing.
        if (s.size() > first.size()) return {};
        return std::string(first.size() - s.size(), '0') + s;
    }
    case naming::ewf4: {
        if (number < 1 || number > 99) return {};
        std::string s(first.substr(0, 2));
        s += static_cast<char>('0' + number / 10);
        s += static_cast<char>('0' + number % 10);
        return s;
    }
    case naming::ewf3: break;
    }
    if (number < 1) return {};
    std::string s(1, first[0]);
    if (number < kLetterBase) {
        s += static_cast<char>('0' + number / 10);
        s += static_cast<char>('0' + number % 10);
        return s;
    }
    // Reverses the letter count: 777 leaves 677, whose parts 1, 0 and 1 give "FAB" for a set named
    // "E01".
    const int64_t n = number - kLetterBase;
    const bool upper = is_upper(first[0]);
    const char a = upper ? 'A' : 'a', z = upper ? 'Z' : 'z';
    // Past "ZZZ" there are no names; for "E01" the last number is 14971.
    if (n / 676 > z - first[0]) return {};
    s[0] = static_cast<char>(first[0] + n / 676);
    s += static_cast<char>(a + n / 26 % 26);
    s += static_cast<char>(a + n % 26);
    return s;
}

smif_set_fault smif_check_set(std::string_view leaf, std::span<const std::string> dir_leaves) {
    smif_set_fault fault;
    const size_t dot = leaf.rfind('.');
    if (dot == std::string_view::npos) return fault;
    // The stem keeps its dot, so "disk2.E02" is not taken for a segment of "disk.E01".
    const std::string_view stem = leaf.substr(0, dot + 1), first = leaf.substr(dot + 1);
    // Numbers the named segment in its own naming: 1 for EWF, the decimal value for split raw. A
    // negative result means the file belongs to no known set, which is not a fault.
    const int64_t named = smif_segment_number(first, first);
    if (named < 0) return fault;
    std::set<int64_t> present;
    for (const std::string& name : dir_leaves) {
        std::string_view n(name);
        if (n.size() <= stem.size() || n.substr(0, stem.size()) != stem) continue;
        const int64_t k = smif_segment_number(first, n.substr(stem.size()));
        if (k >= 0) present.insert(k);
    }
    auto leaf_of = [&](int64_t k) { return std::string(stem) + smif_segment_ext(first, k); };
    // Only split raw gets here, as EWF numbering starts at the named segment: opening "001" beside
    // "000" reports "000" in missing and "001" in next.
    if (!present.empty() && *present.begin() < named) {
        fault.what = smif_set_fault::before_first;
        fault.missing = leaf_of(*present.begin());
        fault.next = std::string(leaf);
        return fault;
    }
    present.insert(named);  // the caller opened it
    int64_t expect = named;
    // expect moves in step with the sorted numbers, so the first difference is the first hole:
    // with 1, 2 and 4 present, it is 3 when the walk meets 4.
    for (auto it = present.lower_bound(named); it != present.end(); ++it, ++expect) {
        if (*it == expect) continue;
        fault.what = smif_set_fault::gap;
        fault.missing = leaf_of(expect);
        fault.next = leaf_of(*it);
        return fault;
    }
    return fault;
}

size_t smif_control_at(std::string_view value) {
    auto at = std::find_if(value.begin(), value.end(), [](char c) {
        // As a signed char, bytes from 0x80 up would be negative and count as control characters,
        // which would reject UTF-8 text.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
    return at == value.end() ? std::string_view::npos : static_cast<size_t>(at - value.begin());
}
