// What a byte-range read needs from the header of an HTTP answer: its
// status, Content-Range and Content-Length, read line by line as the lines
// arrive (the URL driver's header callback runs inside libcurl). Nothing
// here allocates or throws; all text is outside input and may be anything.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

struct http_head {
    bool http = false;            // the last status line seen was HTTP's (not an FTP reply after it)
    long status = 0;              // its status code; 0 when unreadable
    char content_range[96] = {};  // Content-Range value, cut to fit; empty when none
    int64_t content_length = -1;  // -1 when none or unreadable
};

// "bytes FIRST-LAST/TOTAL"; TOTAL -1 for "*".
struct http_byte_range {
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = -1;
};

namespace http_detail {

inline bool iprefix(std::string_view text, std::string_view lower_prefix) {
    return text.size() >= lower_prefix.size() &&
           std::equal(lower_prefix.begin(), lower_prefix.end(), text.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

inline std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}

// A decimal number that fills `v` (at most 18 digits, so it fits); -1 when
// it is not one.
inline int64_t decimal(std::string_view v) {
    if (v.empty() || v.size() > 18) return -1;
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace http_detail

// Takes one header line. A status line ("HTTP/1.1 206 ...") starts a new
// answer (a redirect's target, the answer after a proxy's CONNECT) and
// forgets the headers of the one before. FTP passes its command replies
// through the same callback ("213 1234"): one after a status line says the
// transfer went on in FTP.
inline void http_head_line(http_head& h, std::string_view line) {
    using namespace http_detail;
    line = trimmed(line);
    const auto digit = [&](size_t i) { return line.size() > i && line[i] >= '0' && line[i] <= '9'; };
    if (iprefix(line, "http/")) {
        size_t sp = line.find(' ');
        h.http = true;
        h.status = sp == std::string_view::npos
                       ? 0
                       : static_cast<long>(std::max<int64_t>(0, decimal(trimmed(line.substr(sp + 1, 4)))));
        h.content_range[0] = '\0';
        h.content_length = -1;
    } else if (digit(0) && digit(1) && digit(2) && (line.size() == 3 || line[3] == ' ' || line[3] == '-')) {
        h.http = false;
    } else if (iprefix(line, "content-range:")) {
        std::string_view v = trimmed(line.substr(14));
        size_t k = std::min(v.size(), sizeof h.content_range - 1);
        std::memcpy(h.content_range, v.data(), k);
        h.content_range[k] = '\0';
    } else if (iprefix(line, "content-length:")) {
        h.content_length = decimal(trimmed(line.substr(15)));
    }
}

// Reads a Content-Range value: false for anything but
// "bytes FIRST-LAST/TOTAL" with FIRST <= LAST (and LAST < TOTAL when the
// total is given) or "bytes FIRST-LAST/*".
inline bool http_content_range(std::string_view v, http_byte_range& r) {
    using namespace http_detail;
    if (!iprefix(v, "bytes ")) return false;
    v = trimmed(v.substr(6));
    size_t dash = v.find('-');
    size_t slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    r.first = decimal(v.substr(0, dash));
    r.last = decimal(v.substr(dash + 1, slash - dash - 1));
    std::string_view total = v.substr(slash + 1);
    r.total = total == "*" ? -1 : decimal(total);
    if (r.first < 0 || r.last < r.first) return false;
    return total == "*" || r.total > r.last;
}
