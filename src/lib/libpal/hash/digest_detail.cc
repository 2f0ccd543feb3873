/*
 * Reads field text from left to right, converting each piece straight into out, so a failed call
 * may leave out partly filled.
 */
#include "libpal/hash/digest_detail.h"

namespace pal_hash_detail {

bool parse_fields(std::string_view text, std::span<uint64_t> out) {
    std::size_t count = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (true) {
        if (count == out.size()) return false;
        const char* comma = std::find(p, end, ',');
        // Sixteen digits just fill a uint64_t, so the conversion cannot overflow; empty text stops
        // here too.
        if (comma == p || comma - p > 16) return false;
        auto r = std::from_chars(p, comma, out[count], 16);
        if (r.ec != std::errc() || r.ptr != comma) return false;
        ++count;
        if (comma == end) break;
        p = comma + 1;
    }
    return count == out.size();
}

}  // namespace pal_hash_detail
