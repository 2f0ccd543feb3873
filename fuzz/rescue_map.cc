// Feeds arbitrary text to the rescue map parser: no crash, and every map it
// accepts writes out as text that reads back to the same areas, which cover
// the map without gaps.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libdd/dd_rescue_map.h"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    rescue_map m;
    std::string why;
    if (!rescue_map::parse(text, &m, &why)) {
        check(!why.empty());
        return 0;
    }
    int64_t end = 0;
    for (const rescue_area& a : m.areas()) {
        check(a.pos == end && a.size > 0);
        end = a.end();
    }
    check(end == m.size());
    rescue_map again;
    check(rescue_map::parse(m.text("# again\n"), &again, &why));
    check(again.areas() == m.areas());
    // Marking keeps the cover whole.
    if (m.size() > 2) {
        m.mark(m.size() / 3, m.size() / 3, '-');
        int64_t bytes = 0;
        for (char s : {'?', '*', '/', '-', '+'}) bytes += m.total(s);
        check(bytes == m.size());
    }
    return 0;
}
