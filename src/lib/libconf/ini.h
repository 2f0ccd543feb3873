// Settings store: sections, keys and values of a settings file, with the
// comment lines of the file kept so that a file can be read, changed and
// written back without losing them.
//
// The format is chosen by the file name; INI ("*.ini", "*.qzi", "*.inf",
// "*.cfg", "*.dat", letter case ignored) is the one format there is. Names
// are case-sensitive and compared byte for byte. Sections and keys are listed
// and written in insertion order.
//
// Ownership: a store is created by one of the loading functions and owned by
// the caller until `conf_free` (or use `conf_ptr`). Texts returned by
// `conf_get_str` belong to the store and stay valid until the key is changed
// or deleted or the store is freed. Nothing is cached between loads: every
// load reads the file again.
//
// Thread rules: a store is used by one thread at a time. Separate stores,
// even of the same file, are independent. Changes exist only in the store
// until `conf_save`.
//
// Failures are logged with the tag "conf"; the loading functions and
// `conf_save` also fill the optional error record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/comm/comm.h"

struct conf_store;

// Format types of `conf_load_str`.
enum : int {
    CONF_TYPE_INI = 0,
};

// Size of the line buffer of the INI reader: a physical line, its line end
// and the text it continues must fit in it, or the whole load fails.
inline constexpr std::size_t CONF_INI_LINE_SIZE = 1024;

// Loads an existing file; null when no format accepts the name, the file is
// missing or unreadable, a line is too long, or the name ends in ".dat".
[[nodiscard]] conf_store* conf_load(std::string_view path, vperror* errp = nullptr);
// As conf_load, but a missing file is first created empty.
[[nodiscard]] conf_store* conf_create_load(std::string_view path, vperror* errp = nullptr);
// Parses a settings text of the given format type. The store has no path and
// cannot be saved.
[[nodiscard]] conf_store* conf_load_str(std::string_view text, int type = CONF_TYPE_INI, vperror* errp = nullptr);
// Releases the store; null is ignored.
void conf_free(conf_store* store);

struct conf_store_deleter {
    void operator()(conf_store* store) const noexcept { conf_free(store); }
};
using conf_ptr = std::unique_ptr<conf_store, conf_store_deleter>;

// The stored value, or `def` (which may be null) when the key is missing or
// the store is null. A key present with an empty value gives "".
const char* conf_get_str(const conf_store* store, std::string_view section, std::string_view key, const char* def);
// The value as a 32-bit integer: `def` when the key is missing; otherwise the
// value with blanks removed must be an optional sign and decimal digits.
// Empty text, any other character or a value out of range gives 0 (logged).
[[nodiscard]] int32_t conf_get_int(const conf_store* store, std::string_view section, std::string_view key, int32_t def);

// Creates the section when missing, then sets the key (an existing key keeps
// its place and its comment). 0, or QZ_ERR_PARAM for a null store or for a
// name or value that the file format cannot hold (a line end in it, a tab or
// "]" in a section name, "=" in a key, ...), QZ_ERR_BUF_SMALL for a line
// longer than a reader takes.
[[nodiscard]] int conf_set_str(conf_store* store, std::string_view section, std::string_view key,
                               std::string_view value);
// The value written as decimal text.
[[nodiscard]] int conf_set_int(conf_store* store, std::string_view section, std::string_view key, int32_t value);

// Section names in order; keys written before any section belong to the
// section "" but do not make it a listed section.
std::vector<std::string> conf_sections(const conf_store* store);
bool conf_section_exists(const conf_store* store, std::string_view section);
// Key names of a section, in order.
std::vector<std::string> conf_keys(const conf_store* store, std::string_view section);
// Values of the keys of a section that consist of decimal digits only (a
// numbered list), in order.
std::vector<std::string> conf_array(const conf_store* store, std::string_view section);

// Removes the section and every key of it; 0, or QZ_ERR_NOT_FOUND when there
// is no such section and no key of it (QZ_ERR_PARAM for a null store or a
// name no section can have).
[[nodiscard]] int conf_del_section(conf_store* store, std::string_view section);
// 0, or QZ_ERR_NOT_FOUND when there is no such key (QZ_ERR_PARAM for a null
// store).
[[nodiscard]] int conf_del_key(conf_store* store, std::string_view section, std::string_view key);
// Renames the section and all its keys; QZ_ERR_NOT_FOUND when `old_name`
// does not exist, QZ_ERR_EXISTS when `new_name` exists already, QZ_ERR_PARAM
// when it is not a valid section name (or the store is null).
[[nodiscard]] int conf_rename_section(conf_store* store, std::string_view old_name, std::string_view new_name);
// Not available in the INI format: always QZ_ERR_NOT_SUPPORTED.
[[nodiscard]] int conf_rename_key(conf_store* store, std::string_view section, std::string_view old_key,
                                  std::string_view new_key);

// Writes the store back to its file (truncating it): 0; QZ_ERR_PARAM when
// there is no store or it has no path, QZ_ERR_NOMEM when its text cannot be
// made, QZ_ERR_BUF_SMALL when a line would be too long to read back, the
// system's code when the file cannot be opened (the file is untouched in
// all these cases); 1 on a write error. errp says which.
[[nodiscard]] int conf_save(conf_store* store, vperror* errp = nullptr);
