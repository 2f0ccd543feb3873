// Feeds arbitrary text to the size and integer parsers and checks the
// results against an independent reading of the same rules where that is
// cheap: no crash, no read past the text, and strict integers that really
// are integers.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "liblog/log2.h"
#include "libpal/string/strparse.h"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Rejected integers log one line each; keep the console quiet.
    (void)log2_set_level(nullptr, "crit");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy without spare bytes, so AddressSanitizer sees
    // any read past the terminating NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str();

    uint64_t v = str_to_size(s);
    std::optional<uint64_t> c = str_to_size_checked(text);
    // Digits only (after the parser's own rejections): the exact value, and
    // a refusal of the checked reading where it does not fit.
    bool digits = !text.empty() && text.size() <= STR_SIZE_MAX_LEN && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        errno = 0;
        unsigned long long want = std::strtoull(s, nullptr, 10);
        check(v == (errno == ERANGE ? 0 : want));
        check(errno == ERANGE ? !c : c == want);
    }
    if (!text.empty() && (text[0] == '+' || text[0] == '-' || text[0] == ' ')) check(v == 0);
    // The checked reading agrees with str_to_size wherever it gives a value
    // and no fraction is involved (str_to_size reads those as a double), and
    // it never takes a sign, a blank or an exponent.
    if (c && text.find('.') == std::string::npos) check(*c == v);
    if (c) check(text.find_first_of("+- \t\n\v\f\re") == std::string::npos);

    int32_t n = str_atoi(s);
    // Whatever str_atoi accepts must print back to the same number.
    if (n != 0) {
        std::string t(text.c_str());
        size_t b = t.find_first_not_of(" \t\n\v\f\r");
        size_t e = t.find_last_not_of(" \t\n\v\f\r");
        std::string core = t.substr(b, e - b + 1);
        if (core[0] == '+') core.erase(0, 1);
        check(std::strtoll(core.c_str(), nullptr, 10) == n);
        check(core.find_first_not_of("-0123456789") == std::string::npos);
    }
    return 0;
}
