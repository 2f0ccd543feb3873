// Device URLs: splitting a name into its parts, typed access to its query,
// editing the query in place, value escaping and the masked display forms.
//
// A name is a plain path ("C:\img\a.raw?sector_size=4096", "/dev/ada0") or a
// URL ("qzps://user:pwd@[fe80::1]:6686/dev/ada0?vol_idx=2#x"), or a saved
// session name ("///lab/dev/ada0"). The user information ends at the last
// "@" before the first "/", "?" or "#"; user and password are %XX-decoded
// ("p%40ss" is "p@ss"). Query items are key=value pairs joined by "&";
// values may be %XX-escaped.
//
// Contract:
// - The functions hold no state and may be called from any thread.
// - Read-only texts are string_views; a view is also cut at its first NUL,
//   so a C buffer may be passed whole. Names are at most URL_BUF_SIZE - 1
//   bytes; longer input is cut.
// - Every output goes to a caller buffer given as a span and is always
//   NUL-terminated when the span is not empty; a result longer than its
//   buffer is cut to fit. Nothing is written past the span.
// - Names edited in place live in a span (normally URL_BUF_SIZE bytes)
//   holding a NUL-terminated text; a failed edit leaves the name unchanged.
// - Accessors answer -1 (or the caller's default) and never log. The only log
//   lines are the parser's programming-error line (record without buffer)
//   and the err line of a refused url_set_query; passwords and the values of
//   "key" and "password" items never appear in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Size of the buffer a parsed record points into, and of names edited in
// place.
inline constexpr std::size_t URL_BUF_SIZE = 8192;
// Usual size of the result buffers of the part accessors.
inline constexpr std::size_t URL_PART_SIZE = 4096;

// Scheme classes (url_get_type), from a case-insensitive protocol match.
enum : int {
    URL_TYPE_UNKNOWN = 0,  // any other protocol, or an unparsable name
    URL_TYPE_FILE = 1,     // plain paths and "file"
    URL_TYPE_HTTP = 3,     // "http", "https"
    URL_TYPE_QZP = 4,      // "qzp", "qzps"
    URL_TYPE_FTP = 5,      // "ftp", "ftps"
    URL_TYPE_DEV = 8,      // "dev"
    URL_TYPE_NET = 9,      // "net"
    URL_TYPE_NAME = 16,    // "///session/..." saved-session names
};

// Modes of url_set_query.
enum : int {
    URL_QUERY_SET_ALWAYS = 1,     // "set_always": replace every occurrence, else append
    URL_QUERY_SET_NOT_EXIST = 2,  // "set_not_exist": append only when absent
    URL_QUERY_SET_EXIST = 3,      // "set_exist": replace every occurrence, else nothing
    URL_QUERY_DEL_EXIST = 4,      // "del_exist": remove every occurrence
};

// A parsed name. Every text points into `buf` (NUL-terminated, empty when
// the part is absent). The caller sets buf and buf_size before parsing; the
// record owns nothing.
struct str_url {
    char* protocol = nullptr;  // before "://"; "file" for plain paths, "name" for "///..."
    char* user = nullptr;
    char* passwd = nullptr;
    char* host = nullptr;      // IPv6 brackets removed
    uint16_t port = 0;         // 0 when absent
    char* path = nullptr;      // "/" when a URL has none
    char* query = nullptr;     // after "?" up to "#", without the "?"
    char* hash = nullptr;      // after "#", only when a query precedes it
    char* buf = nullptr;       // the caller's buffer
    uint64_t buf_size = 0;     // URL_BUF_SIZE
};

// Owns the buffer of a record; for callers that do not keep one themselves.
// Not copyable (the record points into the buffer).
struct str_url_buf {
    str_url url;
    char buf[URL_BUF_SIZE];
    str_url_buf() : url{}, buf{} {
        url.buf = buf;
        url.buf_size = sizeof buf;
    }
    str_url_buf(const str_url_buf&) = delete;
    str_url_buf& operator=(const str_url_buf&) = delete;
};

// --- Parsing and parts ------------------------------------------------------

// Fills the record from the name. Fails (-1) when the record is null or has
// no buffer, a programming error that is logged, and when the port does not
// fit 16 bits (the record is filled, with port 0): a port must never wrap
// into another one.
[[nodiscard]] int url_parser_imp(str_url* url, std::string_view name);

// Protocol of the name ("file" for plain paths). 0, or -1 when unparsable.
[[nodiscard]] int url_get_protocol(std::string_view name, std::span<char> buf);
// Scheme class of the name (URL_TYPE_*).
[[nodiscard]] int url_get_type(std::string_view name);
// Host (brackets removed). 0, or -1 when the host is empty.
[[nodiscard]] int url_get_host(std::string_view name, std::span<char> buf);
// Path; for a plain path the text before the first "?". 0, or -1 when empty.
[[nodiscard]] int url_get_path(std::string_view name, std::span<char> buf);

// Rebuilds a name from a record: protocol "://" [user[:passwd]@] host
// [:port] path [?query] [#hash]; a host holding ":" (IPv6) is put back in
// brackets. A "file" record is written as its path and "?query" (a plain
// path), which parses back to the same record. 0, or -1 when the record has
// no protocol. User and password are written escaped
// (url_escape_userinfo).
[[nodiscard]] int url_to_str(const str_url& url, std::span<char> out);

// Splits a "///session/rest" name. With keep_slash the rest starts with the
// "/" after the session; without, it starts after it. "///session" alone
// gives an empty rest (keep_slash) or "/". Any other name gives an empty
// session and the whole name as rest. Always 0.
[[nodiscard]] int url_split_name(std::string_view name, std::span<char> session, std::span<char> rest, bool keep_slash);

// Inserts a path before the query of the name (with a "/" when the path
// starts with neither "/" nor "\"); without a query the path is appended as
// it is. 0, or -1 when the result would not fit (name unchanged).
[[nodiscard]] int url_append_path(std::span<char> name, std::string_view path);
// Appends "?" or "&" (whichever fits the name) and the text. 0, or -1 when
// the result would not fit (name unchanged).
[[nodiscard]] int url_append_query(std::span<char> name, std::string_view text);

// Both display forms below show a secret value as one "_", whatever its
// length, and control characters as escapes ("\n", "\x1b", see
// str_escape_ctrl), so that a shown name can neither reveal a secret nor
// break a log line or drive a terminal.
//
// Display shape: protocol (or "///"), then the literal placeholders
// "user:pwd@" / "user@", "host", ":port" in place of the real values, the
// path, the query with the values of "key" and "password" items shown as "_",
// and "#hash". Writes "url parser error" when the name cannot be parsed.
// Returns out.data() (or "" for an empty span), so it can be used as a %s
// argument directly.
const char* url_safe_hide_fmt(std::string_view name, std::span<char> out);

// Log form of a name: the name as given, with its user-information password,
// the values of its "key", "password", "passwd" and "proxy_url" query items,
// and the password of a URL given as a query value ("?proxy=socks5://u:pw@p",
// also when %XX-escaped: then the whole value) replaced by "_"; user, host,
// port and path stay readable. Every name a message or log line shows goes
// through here. Returns out.data() (or "").
const char* url_mask_secrets(std::string_view name, std::span<char> out);

// Overwrites, in the NUL-terminated text, every byte of the secrets that
// url_mask_secrets hides with `fill`, keeping the text's length (for the
// process's own argument memory, which others can read). The number of
// bytes overwritten.
std::size_t url_scrub_secrets(std::span<char> text, char fill);

// --- Query values -----------------------------------------------------------
// The query is the text after the first "?" of the name; a name without "?"
// is searched as a whole. Keys compare case-sensitively; the first item with
// the key wins; an item without "=" is skipped (a bare flag does not hide the
// items after it).

// Decoded value of the key, or the default. 0 when the key was found, -1
// when the default was used.
[[nodiscard]] int url_get_query_str(std::string_view name, std::string_view key, std::string_view def, std::span<char> buf);
// Typed values. A key that is absent, has an empty value, or a value that is
// not a whole number in range gives the default.
[[nodiscard]] int32_t url_get_query_int(std::string_view name, std::string_view key, int32_t def);
[[nodiscard]] int64_t url_get_query_ll(std::string_view name, std::string_view key, int64_t def);
// Size value with the suffixes of str_to_size ("4k", "1M", "2GB"...); a
// value str_to_size reads as 0 gives 0, an absent or empty one the default.
[[nodiscard]] uint64_t url_get_query_size(std::string_view name, std::string_view key, uint64_t def);
// Value written by url_set_query_b64, decoded; the default when absent or
// not valid in that form. 0 when decoded, -1 when the default was used.
[[nodiscard]] int url_get_query_b64(std::string_view name, std::string_view key, std::string_view def, std::span<char> buf);
// True when an item "key=..." is present (the value may be empty).
[[nodiscard]] bool url_has_query(std::string_view name, std::string_view key);

// --- Editing (in place) -----------------------------------------------------

// Sets, adds or removes key=value in the name according to mode
// (URL_QUERY_*). A default-constructed view for key or val counts as absent
// ("key or val cannot be null"). Keys may not contain ;/\"'?:@# &= nor
// control bytes. With escape the value is %XX-escaped; without it the value
// must not contain "&" or NUL. Items are matched by the same trimmed key the
// readers use. 0, or -1 with one err log line and the name unchanged (also
// when the result would not fit the span).
[[nodiscard]] int url_set_query(std::span<char> name, std::string_view key, std::string_view val, bool escape, int mode);
// Convenience forms.
[[nodiscard]] int url_set_query_int(std::span<char> name, std::string_view key, int32_t val, int mode);   // "%d"
int url_set_query_ll(std::span<char> name, std::string_view key, int64_t val, int mode);    // "%li"
[[nodiscard]] int url_set_query_str(std::span<char> name, std::string_view key, std::string_view val);    // escaped, mode 1
int url_set_query_raw(std::span<char> name, std::string_view key, std::string_view val);    // unescaped, mode 1
// "key=value" split at its first "=" (no "=": an empty value).
[[nodiscard]] int url_set_query_kv(std::span<char> name, std::string_view kv, bool escape = true, int mode = URL_QUERY_SET_ALWAYS);
// Removes every item with the key (mode 4).
[[nodiscard]] int url_del_query(std::span<char> name, std::string_view key);
// Sets the value to the base64url form ("-", "_", padding ",") of the text
// and its terminating NUL, escaped, mode 1.
[[nodiscard]] int url_set_query_b64(std::span<char> name, std::string_view key, std::string_view text);

// --- Value escaping and base64 ---------------------------------------------

// %XX-escapes bytes below 0x20, from 0x7F up, and " #%&+;=?". Returns the
// length written, or -1 when the escaped text does not fit (out then holds
// an empty text).
[[nodiscard]] int url_escape_val(std::string_view in, std::span<char> out);
// %XX-escapes every byte of a user name or password but letters, digits and
// "-._~", so that it parses back to itself. Returns the length written, or -1
// when the escaped text does not fit (out then holds an empty text).
[[nodiscard]] int url_escape_userinfo(std::string_view in, std::span<char> out);
// Turns "%" and two hex digits (either case) into the byte; copies the rest.
// Returns the length written; the result is cut to fit.
[[nodiscard]] int url_unescape_val(std::string_view in, std::span<char> out);
// base64url with "," padding. Encode returns the length, or -1 when it does
// not fit; decode returns the byte count, or -1 on a character outside the
// alphabet, a bad length or an output that does not fit.
[[nodiscard]] int url_b64_encode(std::span<const unsigned char> in, std::span<char> out);
int url_b64_decode(std::string_view in, std::span<unsigned char> out);
