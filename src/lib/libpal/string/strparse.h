// Number parsers for command-line operands and query values.
//
// str_to_size reads sizes with dd-style suffixes ("4k", "1M", "2GB", "3b");
// str_atoi reads strict signed 32-bit integers. Both take a NUL-terminated
// text where null means an absent value, never fail hard and answer 0 for
// anything they cannot read. They hold no state and may be called from any
// thread. Only str_atoi logs (tag "pal"), naming the rejected text.
#pragma once

#include <cstdint>

// Longest text str_to_size reads; longer values give 0.
inline constexpr unsigned STR_SIZE_MAX_LEN = 256;

// Size value: a decimal number (fractions and exponents allowed) followed by
// at most two suffix letters, matched case-sensitively from the start of the
// table: "c" 1, "w" 2, "b" 512, "kB"/"kD"/"KB"/"KD" 1000, "k"/"K" 1024,
// "MB"/"MD" 10^6, "M" 2^20, "GB"/"GD" 10^9, "G" 2^30, "TB" 10^12, "T" 2^40,
// "PB" 10^15, "P" 2^50. The product is truncated to an integer.
//
// Gives 0 for: null; a first character that is white space, "+" or "-"; more
// than STR_SIZE_MAX_LEN characters; three or more trailing letters or only
// letters; suffix text matching no entry; an empty or non-numeric number;
// a result that does not fit in 64 bits. Does not log.
[[nodiscard]] uint64_t str_to_size(const char* text);

// Strict integer: white space around is removed, an optional "+" or "-",
// then decimal digits only. Gives 0 and logs for an empty text (warn
// "null str [%s]"), any other character (warn "illegal char [%s]") and a
// value outside the signed 32-bit range (err "overflow [%s]").
[[nodiscard]] int32_t str_atoi(const char* text);
