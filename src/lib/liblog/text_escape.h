// Outside text (device names, the command line, environment values, error
// texts of other programs) made safe to show: its control characters become
// escapes, so that it can neither start a line of its own in a log file nor
// drive the terminal it is printed on. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

// True when the text holds a byte below 0x20 or the byte 0x7F.
[[nodiscard]] bool str_has_ctrl(std::string_view text);

// The text with every byte below 0x20 and the byte 0x7F written as an
// escape: "\n", "\r", "\t", and "\xHH" (lower-case hex) for the others, such
// as "\x1b" for ESC. Every other byte is copied as it is (backslashes and
// UTF-8 included), so text without control characters comes back unchanged.
[[nodiscard]] std::string str_escape_ctrl(std::string_view text);
