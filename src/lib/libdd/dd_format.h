// Short texts for sizes, rates and durations shown in progress and summary
// lines. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// 0 -> "0", below 1024 the plain number, otherwise "%llu.%u%c" with one
// rounded decimal and the unit letter K..Y ("1536" -> "1.5K").
std::string size_to_human(int64_t value);
// "%0.3fGB/S", "%0.2fMB/S", "%0.1fKB/S" or "%0.0fB/S".
std::string rate_to_text(double bytes_per_second);
// "1 day 1 hour 0.000 second", "2 minutes", "5.250 seconds".
std::string duration_to_text(double seconds);
// Time left as pv shows it: "H:MM:SS" ("0:01:23", "27:46:40"); negative
// values count as 0.
std::string eta_to_text(double seconds);
// A digest as lower-case hexadecimal, two digits per byte.
std::string digest_hex(std::span<const uint8_t> bytes);
