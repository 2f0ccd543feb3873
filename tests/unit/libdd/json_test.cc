// JSON lines of status=json: every byte sequence gives a string a strict
// parser takes.
#include <gtest/gtest.h>

#include "libdd/dd_json.h"

TEST(Json, QuoteEscapesWhatJsonForbidsAndKeepsEveryByte) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain/name.img", R"("plain/name.img")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
        {std::string("nul\0esc\x1b\x7f", 9), R"("nul\u0000esc\u001b\u007f")"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x92\xbe", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x92\xbe\""},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
        // form and an encoded surrogate each come out byte by byte.
        {"\x80", R"("\u0080")"},
        {"\xc3", R"("\u00c3")"},
        {"x\xe2\x82", R"("x\u00e2\u0082")"},
        {"\xc0\xaf", R"("\u00c0\u00af")"},
        {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
        {"\xff\xfe", R"("\u00ff\u00fe")"},
    };
    for (const auto& c : cases) EXPECT_EQ(dd_json_quote(c.in), c.out) << c.in;
}

TEST(Json, ObjectKeepsTheOrderOfItsMembers) {
    dd_json_obj o;
    o.str("type", "progress").num("bytes", -5).real("rate", 1.5).real("eta", 1.0 / 0.0).null("total").boolean("ok", true);
    o.raw("records", dd_json_obj().num("full", 2).text());
    EXPECT_EQ(o.text(),
              R"({"type":"progress","bytes":-5,"rate":1.500,"eta":null,"total":null,"ok":true,"records":{"full":2}})");
    EXPECT_EQ(dd_json_obj().text(), "{}");
}
