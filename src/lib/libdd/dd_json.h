// JSON lines of status=json: one object per line on standard error.
//
// Pure text building; writing is the caller's. Keys keep the order they
// were added in. Strings are escaped for any byte sequence: quotes,
// backslashes and control bytes as JSON escapes, valid UTF-8 as it is, and
// each byte that is not part of valid UTF-8 as the code point of the same
// number (\u0080 to \u00ff), so every line parses and no byte is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// `s` as a quoted JSON string.
std::string dd_json_quote(std::string_view s);

class dd_json_obj {
public:
    dd_json_obj& str(std::string_view key, std::string_view value);
    dd_json_obj& num(std::string_view key, int64_t value);
    // Finite values with three decimals; others as null.
    dd_json_obj& real(std::string_view key, double value);
    dd_json_obj& null(std::string_view key);
    dd_json_obj& boolean(std::string_view key, bool value);
    // An object or array already in JSON.
    dd_json_obj& raw(std::string_view key, std::string_view json);
    // The object, without a line end.
    std::string text() const { return body_ + "}"; }

private:
    dd_json_obj& key(std::string_view k);
    std::string body_ = "{";
};
