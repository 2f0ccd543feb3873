/*
 * Formats numbers and digest bytes as text; the functions do not call one another and keep no
 * state between calls. The numeric ones print into a 64-byte stack buffer and return its content
 * as a string. Sizes are scaled with integer arithmetic and rates with doubles, both in steps of
 * 1024.
 */
#include "libdd/dd_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

std::string size_to_human(int64_t value) {
    if (value == 0) return "0";
    char buf[64];
    if (value > 0 && value < 1024) {
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
        return buf;
    }
    static constexpr char kUnits[] = "KMGTPEZY";
    auto v = static_cast<uint64_t>(value);
    unsigned digit = 0;
    int divisions = 0;
    // The rounded digit belongs to the last division only; it carries into
    // the quotient, never into a further division.
    while (v >= 1024 && divisions < 8) {
        // Each pass overwrites the digit, so only the last remainder is rounded and smaller ones
        // are dropped.
        digit = static_cast<unsigned>(((v % 1024) * 10 + 512) / 1024);
        v /= 1024;
        ++divisions;
    }
    // A remainder of 973 or more rounds to ten tenths: 1048575 ends as 1023 and 10, printed as
    // 1024.0K.
    if (digit == 10) {
        ++v;
        digit = 0;
    }
    std::snprintf(buf, sizeof buf, "%llu.%u%c", static_cast<unsigned long long>(v), digit, kUnits[divisions - 1]);
    return buf;
}

std::string rate_to_text(double r) {
    char buf[64];
    // The thresholds are exclusive: a rate of exactly 1024 prints as 1024B/S.
    if (r > 1073741824.0)
        std::snprintf(buf, sizeof buf, "%0.3fGB/S", r / 1073741824.0);
    else if (r > 1048576.0)
        std::snprintf(buf, sizeof buf, "%0.2fMB/S", r / 1048576.0);
    else if (r > 1024.0)
        std::snprintf(buf, sizeof buf, "%0.1fKB/S", r / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%0.0fB/S", r);
    return buf;
}

std::string duration_to_text(double t) {
    char buf[64];
    int len = 0;
    auto put = [&](const char* fmt, auto... args) {
        if (len < static_cast<int>(sizeof buf)) {
            // snprintf returns the length it wanted, so after a cut len can pass the buffer size,
            // and the test above then drops later pieces.
            int n = std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), fmt, args...);
            if (n > 0) len += n;
        }
    };
    auto s = static_cast<int64_t>(t);
    double fraction = t - static_cast<double>(s);
    // A time of -1 or less matches no branch below and returns this empty text.
    buf[0] = '\0';
    if (s >= 86400) {
        int64_t d = s / 86400;
        put("%d day%s ", static_cast<int>(d), d >= 2 ? "s" : "");
        s %= 86400;
    }
    if (s >= 3600) {
        int64_t h = s / 3600;
        put("%d hour%s ", static_cast<int>(h), h >= 2 ? "s" : "");
        s %= 3600;
    }
    // Seconds show only when less than a minute remains after days and hours: 90 gives "1 minute",
    // 3605 gives "1 hour 5.000 seconds".
    if (s >= 60) {
        int64_t m = s / 60;
        put("%d minute%s", static_cast<int>(m), m >= 2 ? "s" : "");
    } else if (s >= 0) {
        double v = static_cast<double>(s) + fraction;
        put("%0.3f second%s", v, v > 1.0 ? "s" : "");
    }
    return buf;
}

std::string eta_to_text(double seconds) {
    // Rounded to the nearest second: the rate it comes from is a one-second
    // average, so the estimate is no finer than that.
    const double t = seconds > 0 ? std::round(std::min(seconds, 3.6e12)) : 0.0;
    // The cap above keeps this cast in range, infinity included.
    const auto s = static_cast<int64_t>(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%02d:%02d", static_cast<long long>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
    return buf;
}

std::string digest_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t v : bytes) {
        s += kDigits[v >> 4];
        s += kDigits[v & 15];
    }
    return s;
}
