// Segment sets of the images the "smif" driver reads through the libyal
// libraries, and the case values it writes into new EWF images: pure
// functions over file names and texts (the caller lists the directory and
// reports), so that they can be tested and fuzzed on their own.
//
// Naming, as the libraries glob it (case-sensitive, in the case of the
// first segment's extension):
// - EWF "E01", "s01", "L01": 01..99, then three letters from the first one
//   on ("EAA" is 100, "EAB" 101, ... "EZZ" 775, "FAA" 776 ... "ZZZ");
// - EWF "Ex01", "Lx01": 01..99 (later names are not recognised);
// - split raw "000", "001" (any width of digits): the decimal value, of
//   the same width.
// The libraries' globs stop at the first name that does not exist, so a
// set with a missing piece would read as a shorter image; smif_check_set
// finds the pieces the glob would not reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The number of extension `ext` (without the dot) in the naming of the set
// whose named segment has extension `first`, or -1 when `ext` is not a
// name of that naming or `first` is none.
int64_t smif_segment_number(std::string_view first, std::string_view ext);

// The extension of segment `number` in the naming of `first`; empty when
// the naming has no such name.
std::string smif_segment_ext(std::string_view first, int64_t number);

struct smif_set_fault {
    enum kind { none, gap, before_first };
    kind what = none;
    // gap: the first missing segment and the first one present after it;
    // before_first: a segment that comes before the named one, and the
    // named one. Leaf names.
    std::string missing, next;
};

// Looks for the segments of the set of `leaf` (the named segment's file
// name, without directory) among `dir_leaves` (the names in its directory)
// and reports the first fault: a missing segment followed by a present one,
// or a segment present before the named one. Names of other stems or
// namings are ignored.
smif_set_fault smif_check_set(std::string_view leaf, std::span<const std::string> dir_leaves);

// The position of the first control character (0x00-0x1F or 0x7F) of a
// case value, or npos. EWF headers are rows of tab-separated values, so a
// tab or a line end in a value moves every value after it.
size_t smif_control_at(std::string_view value);
