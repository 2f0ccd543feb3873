// Client settings: where "qz_client.ini" and "qz_proxy.ini" live, the
// default network time-outs of device names, and the expansion of saved
// sessions ("///lab/dev/ada0") into the URL they stand for.
//
// The settings directory is the first of: $QZ_ENV_CONF_DIR (when set and not
// empty), the working directory, the executable's directory, that holds a
// "qz_client.ini" which is not a directory. Locating publishes the proxy
// settings path as $QZ_PROXY_FILE, the file's "cache_dir" as $QZ_CACHE and
// its "ca_file" (the TLS trust store; relative to the settings directory) as
// $QZ_CA_FILE unless that is set already.
// Without a settings directory nothing fails here: time-outs take their
// defaults and only saved-session names fail to expand.
//
// The settings files are only read, and read again on every lookup, so edits
// made while the program runs are seen by the next open.
//
// Thread rules: the two located paths are the only state; they are set by
// qz_conf_locate and read under one mutex, so lookups may run from any
// thread. qz_conf_locate itself writes environment variables and must run
// before other threads start (the block layer's set-up calls it).
//
// Secrets: session passwords end up in expanded names, which therefore go to
// the log only through url_mask_secrets. Error records never carry them.
//
// Log tag "qzcli".
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "libpal/comm/comm.h"

inline constexpr const char* QZ_CLIENT_INI = "qz_client.ini";
inline constexpr const char* QZ_PROXY_INI = "qz_proxy.ini";
// Longest settings path kept; a longer candidate does not qualify (a cut
// path would name another file).
inline constexpr std::size_t QZ_CONF_PATH_MAX = 4095;
// Size of the buffers of expanded names (URL_BUF_SIZE); names of this
// length or longer are refused rather than cut.
inline constexpr std::size_t QZ_CONF_NAME_BUF = 8192;

// Time-outs in seconds used when the settings file has none.
inline constexpr int QZ_CONF_DEF_CONNECT_TIMEOUT = 6;
inline constexpr int QZ_CONF_DEF_READ_TIMEOUT = 15;
inline constexpr int QZ_CONF_DEF_WRITE_TIMEOUT = 8;

// Finds the settings directory. 0 when found (or found earlier: later calls
// return at once), -1 when no candidate qualifies; then the client path is
// empty and a later call searches again.
[[nodiscard]] int qz_conf_locate();
// Forgets the located paths so that the next qz_conf_locate searches again.
// The environment variables already written stay. For tests and for a
// program that changes its settings directory.
void qz_conf_forget();
// The located paths ("" before locating or when nothing qualified).
std::string qz_conf_client_path();
std::string qz_conf_proxy_path();

// Value of a key of section "conf" as a normalised path: blanks trimmed,
// "\" turned into "/", a leading "file://" removed, runs of "/" collapsed.
// For "cache_dir" a set $QZ_CACHE (even empty) wins and is copied unchanged.
// 0; buf holds "" when the file or the key is missing. -1 (buf empty) when
// the value does not fit in buf.
[[nodiscard]] int qz_conf_get_str(std::string_view key, std::span<char> buf);

// Adds connect_timeout, read_timeout and write_timeout to the query of the
// name held in `name` (NUL-terminated) unless the name carries them already,
// with the values of section "conf" or the defaults above. 0, or -1 when the
// result does not fit (name unchanged, errp filled when given).
[[nodiscard]] int qz_conf_add_timeouts(std::span<char> name, vperror* errp);
int qz_conf_add_timeouts(std::span<char> name);

// Expands a saved-session name ("///session/rest") into the URL of the
// session with the rest as its path (and the rest's query merged into the
// URL's query); any other name is returned cleaned: blanks and surrounding
// quotes trimmed, "\" turned into "/". 0, or -1 with errp filled: unknown
// session, unreadable settings file, a session the URL cannot express, or a
// name or result that does not fit in QZ_CONF_NAME_BUF bytes. `out` is
// written only on success.
[[nodiscard]] int qz_conf_expand_name(std::string_view name, std::span<char> out, vperror* errp);
// The same, in place: `name` holds a NUL-terminated name and receives the
// result (unchanged on failure).
[[nodiscard]] int qz_conf_expand_name(std::span<char> name, vperror* errp);

// URL of a saved session (conf_client_get_info, then conf_client_info_to_url).
// An empty session name gives an empty URL. 0, or -1 with errp filled.
[[nodiscard]] int qz_conf_session_url(std::string_view session, std::span<char> out, vperror* errp);
