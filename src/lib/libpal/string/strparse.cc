#include "libpal/string/strparse.h"

#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "liblog/log2.h"

namespace {

struct SizeSuffix {
    std::string_view text;
    uint64_t factor;
};

// Search order matters: the first entry that is a prefix of the remaining
// suffix text wins, so "kB" must come before "k".
constexpr std::array<SizeSuffix, 19> kSizeSuffixes{{
    {"c", 1ULL},
    {"w", 2ULL},
    {"b", 512ULL},
    {"kB", 1000ULL},
    {"kD", 1000ULL},
    {"k", 1024ULL},
    {"KB", 1000ULL},
    {"KD", 1000ULL},
    {"K", 1024ULL},
    {"MB", 1000000ULL},
    {"MD", 1000000ULL},
    {"M", 1048576ULL},
    {"GB", 1000000000ULL},
    {"GD", 1000000000ULL},
    {"G", 1073741824ULL},
    {"TB", 1000000000000ULL},
    {"T", 1099511627776ULL},
    {"PB", 1000000000000000ULL},
    {"P", 1125899906842624ULL},
}};

constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Blank and the codes 9 to 13 (tab, line feed, vertical tab, form feed,
// carriage return), independent of the locale.
constexpr bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Factors of the suffix text in order, or 0 when some part matches no entry.
// Every factor is at least 1, so 0 cannot be a real product.
struct Factors {
    std::array<uint64_t, 2> f{};
    int n = 0;
};

bool suffix_factors(std::string_view suffix, Factors& out) {
    while (!suffix.empty()) {
        const SizeSuffix* hit = nullptr;
        for (const auto& s : kSizeSuffixes) {
            if (suffix.starts_with(s.text)) {
                hit = &s;
                break;
            }
        }
        // At most two letters, each entry consumes at least one.
        if (hit == nullptr || out.n >= 2) return false;
        out.f[out.n++] = hit->factor;
        suffix.remove_prefix(hit->text.size());
    }
    return true;
}

// Digits only: exact 64-bit arithmetic, so sizes above 2^53 are not rounded.
uint64_t size_from_digits(std::string_view digits, const Factors& fs) {
    uint64_t v = 0;
    for (char c : digits) {
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
            return 0;
    }
    for (int i = 0; i < fs.n; ++i)
        if (__builtin_mul_overflow(v, fs.f[i], &v)) return 0;
    return v;
}

// Fractions and exponents: read as a double; anything that is not a finite
// value in [0, 2^64) after scaling gives 0 (converting it would be undefined).
uint64_t size_from_float(std::string_view num, const Factors& fs) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), d, std::chars_format::general);
    if (ec != std::errc{}) return 0;
    for (int i = 0; i < fs.n; ++i) d *= static_cast<double>(fs.f[i]);
    if (!(d >= 0.0) || !(d < 18446744073709551616.0)) return 0;  // also rejects NaN
    return static_cast<uint64_t>(d);
}

// Trailing suffix letters of a size text; 0 when the text is too short to
// hold a number before them.
std::size_t suffix_letters(std::string_view s) {
    std::size_t letters = 0;
    while (letters < s.size() && is_letter(s[s.size() - 1 - letters])) ++letters;
    return letters;
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

}  // namespace

std::optional<uint64_t> str_to_size_checked(std::string_view s) {
    if (s.empty() || s.size() > STR_SIZE_MAX_LEN) return std::nullopt;
    const std::size_t letters = suffix_letters(s);
    if (letters >= 3 || letters == s.size()) return std::nullopt;
    Factors fs;
    if (!suffix_factors(s.substr(s.size() - letters), fs)) return std::nullopt;

    std::string_view num = s.substr(0, s.size() - letters);
    std::string_view whole = num, frac;
    if (std::size_t dot = num.find('.'); dot != std::string_view::npos) {
        whole = num.substr(0, dot);
        frac = num.substr(dot + 1);
        if (frac.empty()) return std::nullopt;
    }
    if (whole.empty() || !all_digits(whole) || !all_digits(frac)) return std::nullopt;
    // Trailing zeros of the fraction do not change the value.
    while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);

    // digits * factors / 10^(fraction digits), exactly, in 128 bits. A text
    // that needs more on the way (some 38 significant fraction digits) is
    // refused rather than rounded.
    using u128 = unsigned __int128;
    u128 v = 0, scale = 1;
    for (std::string_view part : {whole, frac}) {
        for (char c : part)
            if (__builtin_mul_overflow(v, u128{10}, &v) || __builtin_add_overflow(v, u128(c - '0'), &v))
                return std::nullopt;
    }
    for (std::size_t i = 0; i < frac.size(); ++i)
        if (__builtin_mul_overflow(scale, u128{10}, &scale)) return std::nullopt;
    for (int i = 0; i < fs.n; ++i)
        if (__builtin_mul_overflow(v, u128{fs.f[i]}, &v)) return std::nullopt;
    if (v % scale != 0) return std::nullopt;
    v /= scale;
    if (v > UINT64_MAX) return std::nullopt;
    return static_cast<uint64_t>(v);
}

uint64_t str_to_size(const char* text) {
    if (text == nullptr) return 0;
    // strnlen: never look further than one byte past the limit.
    std::size_t len = strnlen(text, STR_SIZE_MAX_LEN + 1);
    if (len == 0 || len > STR_SIZE_MAX_LEN) return 0;
    std::string_view s(text, len);
    if (is_space(s[0]) || s[0] == '+' || s[0] == '-') return 0;

    std::size_t letters = 0;
    while (letters < s.size() && is_letter(s[s.size() - 1 - letters])) ++letters;
    if (letters >= 3 || letters == s.size()) return 0;

    std::string_view num = s.substr(0, s.size() - letters);
    Factors fs;
    if (!suffix_factors(s.substr(s.size() - letters), fs)) return 0;

    bool digits_only = true;
    for (char c : num) digits_only = digits_only && is_digit(c);
    return digits_only ? size_from_digits(num, fs) : size_from_float(num, fs);
}

int32_t str_atoi(const char* text) {
    std::string_view s = text ? std::string_view(text) : std::string_view();
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    if (s.empty()) {
        LOGW("pal", "null str [%s]", text ? text : "");
        return 0;
    }
    bool neg = false;
    std::string_view digits = s;
    if (digits.front() == '+' || digits.front() == '-') {
        neg = digits.front() == '-';
        digits.remove_prefix(1);
    }
    bool ok = !digits.empty();
    for (char c : digits) ok = ok && is_digit(c);
    if (!ok) {
        LOGW("pal", "illegal char [%s]", text);
        return 0;
    }
    // Accumulate as a magnitude in 64 bits and stop as soon as it leaves the
    // 32-bit range; -2147483648 is the one value whose magnitude is 2^31.
    const int64_t limit = neg ? 2147483648LL : 2147483647LL;
    int64_t v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        if (v > limit) {
            LOGE("pal", "overflow [%s]", text);
            return 0;
        }
    }
    return static_cast<int32_t>(neg ? -v : v);
}
