/*
 * Tests or copies text one byte at a time, with a single predicate deciding for both functions
 * what counts as a control character.
 */
#include "liblog/text_escape.h"

#include <algorithm>

namespace {

// Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
// count as below 0x20.
constexpr bool is_ctrl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

}  // namespace

bool str_has_ctrl(std::string_view text) { return std::any_of(text.begin(), text.end(), is_ctrl); }

std::string str_escape_ctrl(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (!is_ctrl(c)) {
            out += c;
            continue;
        }
        out += '\\';
        switch (c) {
            case '\n': out += 'n'; break;
            case '\r': out += 'r'; break;
            case '\t': out += 't'; break;
            default: {
                const auto b = static_cast<unsigned char>(c);
                out += 'x';
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            }
        }
    }
    return out;
}
