// Number parsers for command-line operands and query values.
//
// str_to_size reads sizes with dd-style suffixes ("4k", "1M", "2GB", "3b");
// str_atoi reads strict signed 32-bit integers. Both take a NUL-terminated
// text where null means an absent value, never fail hard and answer 0 for
// anything they cannot read. str_to_size_checked reads the same sizes but
// tells a refusal apart from 0, for callers that must not guess. They hold
// no state and may be called from any thread. Only str_atoi logs (tag
// "pal"), naming the rejected text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

// Checked size value: decimal digits, optionally a "." and more digits, then
// at most two suffix letters of the table above. The value must be a whole
// number of bytes ("1.5k" is 1536, "1.3k" is refused) that fits in 64 bits;
// it is computed exactly in 128 bits, and a text that needs more on the way
// is refused rather than rounded. Empty for anything else: an empty text,
// more than STR_SIZE_MAX_LEN characters, blanks, a sign, an exponent
// ("1e3"), an unknown suffix ("1m", "1x"), a value past 2^64 - 1. Does not
// log.
[[nodiscard]] std::optional<uint64_t> str_to_size_checked(std::string_view text);

// Strict integer: white space around is removed, an optional "+" or "-",
// then decimal digits only. Gives 0 and logs for an empty text (warn
// "null str [%s]"), any other character (warn "illegal char [%s]") and a
// value outside the signed 32-bit range (err "overflow [%s]").
[[nodiscard]] int32_t str_atoi(const char* text);
