// Settings formats: the record every format of the settings store fills in.
//
// A store is {format record, format object}. The record says which file
// names the format takes and how to build an object from a file or a text;
// the object does everything else. At most four formats are registered; the
// INI format registers itself on the first call of any loading function.
// Registration is serialised; lookups may run from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/comm/comm.h"

// One loaded settings source. Used by one thread at a time.
class conf_object {
public:
    virtual ~conf_object() = default;

    // Value of a key, or null when the key is missing. Belongs to the object.
    virtual const std::string* get(std::string_view section, std::string_view key) const = 0;
    virtual int set(std::string_view section, std::string_view key, std::string_view value) = 0;
    virtual std::vector<std::string> sections() const = 0;
    virtual std::vector<std::string> keys(std::string_view section) const = 0;
    virtual bool section_exists(std::string_view section) const = 0;
    virtual int del_section(std::string_view section) = 0;
    virtual int del_key(std::string_view section, std::string_view key) = 0;
    virtual int rename_section(std::string_view old_name, std::string_view new_name) = 0;
    virtual int rename_key(std::string_view section, std::string_view old_key, std::string_view new_key) = 0;
    virtual int save(vperror* errp) = 0;
};

struct conf_format {
    int type;
    const char* name;
    bool (*name_test)(std::string_view path);
    // Null on failure, with the reason logged and recorded in errp.
    std::unique_ptr<conf_object> (*load_file)(std::string_view path, bool create, vperror* errp);
    std::unique_ptr<conf_object> (*load_text)(std::string_view text, vperror* errp);
};

inline constexpr int CONF_FORMAT_MAX = 4;

// 0 (also for a record registered already), QZ_ERR_PARAM for a null record,
// QZ_ERR_EXISTS when another record has the type, QZ_ERR_NO_RESOURCES when
// the registry is full.
[[nodiscard]] int conf_register(const conf_format* format);

// The INI format's record (defined in ini.cc).
extern const conf_format conf_ini_format;
