// Feeds arbitrary header text, line by line, to the reader of HTTP answer
// headers that the URL driver's range checks use, and each line's value to
// the Content-Range reader, and checks what must hold for any text: the
// kept Content-Range stays a terminated string inside its field, numbers
// are -1 or not negative, and an accepted range is ordered and inside its
// total.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "libblock/http_answer.h"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy, so AddressSanitizer sees any read past it.
    const std::string text(reinterpret_cast<const char*>(data), size);
    http_head head;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
        rest.remove_prefix(line.size());
        http_head_line(head, line);
        check(std::memchr(head.content_range, '\0', sizeof head.content_range) != nullptr);
        check(head.status >= 0 && head.content_length >= -1);
        http_byte_range r;
        for (std::string_view v : {std::string_view(head.content_range), line}) {
            if (!http_content_range(v, r)) continue;
            check(r.first >= 0 && r.first <= r.last);
            check(r.total == -1 || r.total > r.last);
        }
    }
    return 0;
}
