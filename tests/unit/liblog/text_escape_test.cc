#include "liblog/text_escape.h"

#include <gtest/gtest.h>

#include <string>

TEST(TextEscape, ControlCharactersBecomeEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"/dev/sdb", "/dev/sdb"},
        {"C:\\img\\a.raw", "C:\\img\\a.raw"},  // backslashes stay
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},  // so do bytes from 0x80 up
        {"x\n2026-01-01 forged line", "x\\n2026-01-01 forged line"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x7f\x1f", "\\x7f\\x1f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str_escape_ctrl(c.in), c.out) << c.out;
        EXPECT_EQ(str_has_ctrl(c.in), c.in != c.out) << c.out;
    }
}
