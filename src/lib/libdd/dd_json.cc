/*
 * Builds one JSON object as text, member by member. The body starts as an opening brace; each
 * adder has key write the separator and quoted name, appends its value and returns the object for
 * chaining. Quoting asks utf8_len which bytes from 0x80 up may pass unchanged. The closing brace
 * goes only into the text handed out, so members can still be added afterwards.
 */
#include "libdd/dd_json.h"

#include <cmath>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and code points past U+10FFFF
// are not valid).
std::size_t utf8_len(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    uint32_t cp = 0;
    // Starting at 0xc2 excludes overlong two-byte forms; longer sequences need the code point test
    // at the end.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    // Has to precede the loop, because b does no bounds check.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3fu);
    }
    // ED A0 80 has proper continuation bytes but decodes to 0xd800, a surrogate, so it is refused.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
        return 0;
    return n;
}

}  // namespace

std::string dd_json_quote(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    char esc[8];
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            if (std::size_t n = utf8_len(s, i)) {
                out.append(s.substr(i, n));
                i += n;
                continue;
            }
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

dd_json_obj& dd_json_obj::key(std::string_view k) {
    // A body longer than its opening brace already has a member and needs a comma. Repeated names
    // are not detected.
    if (body_.size() > 1) body_ += ',';
    body_ += dd_json_quote(k);
    body_ += ':';
    return *this;
}

dd_json_obj& dd_json_obj::str(std::string_view k, std::string_view value) {
    key(k).body_ += dd_json_quote(value);
    return *this;
}

dd_json_obj& dd_json_obj::num(std::string_view k, int64_t value) {
    key(k).body_ += std::to_string(value);
    return *this;
}

dd_json_obj& dd_json_obj::real(std::string_view k, double value) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) return null(k);
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", value);
    key(k).body_ += b;
    return *this;
}

dd_json_obj& dd_json_obj::null(std::string_view k) {
    key(k).body_ += "null";
    return *this;
}

dd_json_obj& dd_json_obj::boolean(std::string_view k, bool value) {
    key(k).body_ += value ? "true" : "false";
    return *this;
}

dd_json_obj& dd_json_obj::raw(std::string_view k, std::string_view json) {
    // The value goes in unchecked: empty or incomplete text would make the whole object invalid.
    key(k).body_ += json;
    return *this;
}
